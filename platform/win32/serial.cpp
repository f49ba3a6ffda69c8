// Serial ports on Windows: a COM port opened with CreateFileW, its line
// settings in a DCB, every wait carried out by the port's COMMTIMEOUTS.
//
// The time-outs of each call are those of the serial layer of the XKV
// network: a read that waits sets read interval 0 (or the caller's gap),
// total multiplier 0 and total constant the wait; a read that must not wait
// sets interval MAXDWORD with multiplier and constant 0 ("return at once
// with what the driver holds"); writes keep multiplier 1 and constant 0 (one
// millisecond per byte) unless a caller asks for another total.
//
// Windows opens a COM port for one handle only (no sharing). A named object
// per port keeps that rule where the system does not (wine on a
// pseudo-terminal): a second open of the same port fails with EBUSY.
#include "../serial.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <string>

#include "platform/clock.h"
#include "platform/serial_rates_internal.h"
#include "win_internal.h"

struct PlatSerial {
    HANDLE h = INVALID_HANDLE_VALUE;
    HANDLE claim = nullptr; // the port's named object, held while open
    DCB saved{};
    COMMTIMEOUTS timeouts{};
    bool timeouts_set = false;
    int last_error = 0;
};

namespace {

// The errno value of a Windows error; a port that another handle holds
// (access denied) is busy, as on POSIX.
int errno_of(DWORD e) {
    if (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION || e == ERROR_BUSY) return EBUSY;
    return qvwin::errno_of(e);
}

// Keeps the error of a failed read or write for plat_serial_clear_error and
// in errno. Returns -1.
long failed(PlatSerial* port) {
    port->last_error = errno_of(GetLastError());
    errno = port->last_error;
    return -1;
}

// More than any serial driver queues.
constexpr DWORD kQueueLimit = 1u << 20;

bool standard_baud(int baud) {
    for (int r : qvserial::kStandardRates)
        if (r == baud) return true;
    return false;
}

// A DCB that SetCommState can take back (a pseudo-terminal under wine
// reports speed and character size 0 until they are set).
bool usable(const DCB& d) { return d.BaudRate > 0 && d.ByteSize >= 5 && d.ByteSize <= 8; }

// Claims the port by a named object of this session; false when another
// handle (in any process) holds it.
bool claim_port(PlatSerial* port, const char* path) {
    std::wstring name = L"Local\\quarvo-serial-";
    for (const char* p = path; *p; p++) {
        wchar_t c = static_cast<wchar_t>(static_cast<unsigned char>(*p));
        name += c == L'\\' ? L'_' : static_cast<wchar_t>(std::towupper(c));
    }
    port->claim = CreateMutexW(nullptr, FALSE, name.c_str());
    if (port->claim && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(port->claim);
        port->claim = nullptr;
        return false;
    }
    return true; // no object to be had: the system's own rule stands
}

// Binary raw line with the port's DTR and RTS control kept; no CTS, DSR or
// XON/XOFF flow control, no null stripping, no abort on error, no error
// character (a byte with a parity error is passed on as it came).
void make_raw(DCB* d) {
    d->DCBlength = sizeof *d;
    d->fBinary = TRUE;
    d->fNull = FALSE;
    d->fAbortOnError = FALSE;
    d->fErrorChar = FALSE;
    d->fOutxCtsFlow = FALSE;
    d->fOutxDsrFlow = FALSE;
    d->fDsrSensitivity = FALSE;
    d->fOutX = FALSE;
    d->fInX = FALSE;
    if (!usable(*d)) { // nothing usable to keep: 9600 baud, 8N1
        d->BaudRate = CBR_9600;
        d->ByteSize = 8;
        d->Parity = NOPARITY;
        d->StopBits = ONESTOPBIT;
    }
    d->fParity = d->Parity != NOPARITY;
}

// Sets the port's time-outs when they differ from what it has.
bool set_timeouts(PlatSerial* port, const COMMTIMEOUTS& t) {
    const COMMTIMEOUTS& c = port->timeouts;
    if (port->timeouts_set && c.ReadIntervalTimeout == t.ReadIntervalTimeout &&
        c.ReadTotalTimeoutMultiplier == t.ReadTotalTimeoutMultiplier &&
        c.ReadTotalTimeoutConstant == t.ReadTotalTimeoutConstant &&
        c.WriteTotalTimeoutMultiplier == t.WriteTotalTimeoutMultiplier &&
        c.WriteTotalTimeoutConstant == t.WriteTotalTimeoutConstant)
        return true;
    COMMTIMEOUTS copy = t;
    if (!SetCommTimeouts(port->h, &copy)) {
        port->timeouts_set = false;
        return false;
    }
    port->timeouts = t;
    port->timeouts_set = true;
    return true;
}

void close_handles(PlatSerial* port) {
    if (port->h != INVALID_HANDLE_VALUE) CloseHandle(port->h);
    if (port->claim) CloseHandle(port->claim);
    delete port;
}

} // namespace

extern "C" {

int plat_serial_device_path(const char* name, char* buf, size_t size) {
    if (!name) name = "";
    // "COM<n>" (n >= 1) goes through the device namespace, the one spelling
    // that reaches COM10 and above as well as COM1 to COM9.
    const char* p = name + 3;
    bool com = std::strncmp(name, "COM", 3) == 0 && *p >= '1' && *p <= '9';
    while (com && *p >= '0' && *p <= '9') p++;
    int w = com && *p == '\0' && p - name <= 9 ? std::snprintf(buf, size, "\\\\.\\%s", name)
                                               : std::snprintf(buf, size, "%s", name);
    return w < 0 || static_cast<size_t>(w) >= size ? ENAMETOOLONG : 0;
}

int plat_serial_open(const char* name, PlatSerial** out) {
    *out = nullptr;
    char path[1024];
    if (int err = plat_serial_device_path(name, path, sizeof path)) return err;
    if (path[0] == '\0') return ENOENT;
    std::wstring wide;
    if (!qvwin::widen(path, &wide)) return EILSEQ;
    auto* port = new PlatSerial;
    port->h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (port->h == INVALID_HANDLE_VALUE) {
        int e = errno_of(GetLastError());
        close_handles(port);
        return e;
    }
    port->saved.DCBlength = sizeof port->saved;
    if (!GetCommState(port->h, &port->saved)) {
        close_handles(port);
        return ENOTTY; // a file or a device that is no serial port
    }
    if (!claim_port(port, path)) {
        close_handles(port);
        return EBUSY;
    }
    DCB raw = port->saved;
    make_raw(&raw);
    if (!SetCommState(port->h, &raw) || !set_timeouts(port, COMMTIMEOUTS{MAXDWORD, 0, 0, 1, 0})) {
        int e = errno_of(GetLastError());
        close_handles(port);
        return e;
    }
    *out = port;
    return 0;
}

void plat_serial_close(PlatSerial* port) {
    if (!port) return;
    if (usable(port->saved)) SetCommState(port->h, &port->saved);
    close_handles(port);
}

int plat_serial_configure(PlatSerial* port, const PlatSerialConfig* c) {
    if (!standard_baud(c->baud)) return EINVAL;
    if (c->parity < PLAT_PARITY_NONE || c->parity > PLAT_PARITY_ODD) return EINVAL;
    if (c->stop_bits != 1 && c->stop_bits != 2) return EINVAL;
    if (c->data_bits < 5 || c->data_bits > 8) return EINVAL;
    DCB d{};
    d.DCBlength = sizeof d;
    if (!GetCommState(port->h, &d)) return errno_of(GetLastError());
    d.BaudRate = static_cast<DWORD>(c->baud);
    d.ByteSize = static_cast<BYTE>(c->data_bits);
    d.Parity = c->parity == PLAT_PARITY_EVEN ? EVENPARITY : c->parity == PLAT_PARITY_ODD ? ODDPARITY : NOPARITY;
    d.StopBits = c->stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    make_raw(&d);
    return SetCommState(port->h, &d) ? 0 : errno_of(GetLastError());
}

int plat_serial_get_config(PlatSerial* port, PlatSerialConfig* out) {
    DCB d{};
    d.DCBlength = sizeof d;
    if (!GetCommState(port->h, &d)) return errno_of(GetLastError());
    out->baud = static_cast<int>(d.BaudRate);
    out->data_bits = d.ByteSize;
    out->parity = d.Parity == EVENPARITY ? PLAT_PARITY_EVEN : d.Parity == ODDPARITY ? PLAT_PARITY_ODD : PLAT_PARITY_NONE;
    out->stop_bits = d.StopBits == TWOSTOPBITS ? 2 : 1;
    return 0;
}

int plat_serial_set_custom_baud(PlatSerial* port, int baud) {
    if (baud < 1) return EINVAL;
    DCB d{};
    d.DCBlength = sizeof d;
    if (!GetCommState(port->h, &d)) return errno_of(GetLastError());
    d.BaudRate = static_cast<DWORD>(baud);
    make_raw(&d);
    return SetCommState(port->h, &d) ? 0 : errno_of(GetLastError());
}

int plat_serial_purge(PlatSerial* port, int what) {
    DWORD flags = 0;
    if (what & PLAT_PURGE_INPUT) flags |= PURGE_RXABORT | PURGE_RXCLEAR;
    if (what & PLAT_PURGE_OUTPUT) flags |= PURGE_TXABORT | PURGE_TXCLEAR;
    if (!flags) return 0;
    return PurgeComm(port->h, flags) ? 0 : errno_of(GetLastError());
}

int plat_serial_drain(PlatSerial* port, int timeout_ms) {
    // FlushFileBuffers has no time-out: it is called once the driver's
    // output queue is empty, which is watched until the deadline.
    uint64_t deadline = plat_deadline_in(timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        DWORD errors = 0;
        COMSTAT st{};
        if (!ClearCommError(port->h, &errors, &st)) return errno_of(GetLastError());
        // A count no driver's queue can hold is a report gone wrong (wine has
        // been seen to hand one back): then the flush alone decides.
        if (st.cbOutQue == 0 || st.cbOutQue > kQueueLimit)
            return FlushFileBuffers(port->h) ? 0 : errno_of(GetLastError());
        if (plat_deadline_left_ms(deadline) == 0) return ETIMEDOUT;
        plat_sleep_ms(2);
    }
}

long plat_serial_write(PlatSerial* port, const void* data, size_t size, int timeout_ms) {
    if (size == 0) return 0;
    if (size > MAXDWORD / 2) size = MAXDWORD / 2;
    // Both write fields 0 would mean "no time-out": the shortest wait is 1 ms.
    DWORD total = timeout_ms > 0 ? static_cast<DWORD>(timeout_ms) : 1;
    COMMTIMEOUTS t = port->timeouts;
    t.WriteTotalTimeoutMultiplier = total == size ? 1 : 0;
    t.WriteTotalTimeoutConstant = total == size ? 0 : total;
    if (!set_timeouts(port, t)) return failed(port);
    DWORD written = 0;
    if (!WriteFile(port->h, data, static_cast<DWORD>(size), &written, nullptr)) return failed(port);
    return static_cast<long>(written);
}

long plat_serial_read(PlatSerial* port, void* buf, size_t size, int total_ms, int interval_ms) {
    if (size == 0) return 0;
    if (size > MAXDWORD / 2) size = MAXDWORD / 2;
    COMMTIMEOUTS t = port->timeouts;
    t.ReadTotalTimeoutMultiplier = 0;
    if (total_ms > 0) {
        t.ReadIntervalTimeout = interval_ms > 0 ? static_cast<DWORD>(interval_ms) : 0;
        t.ReadTotalTimeoutConstant = static_cast<DWORD>(total_ms);
    } else {
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutConstant = 0;
    }
    if (!port->timeouts_set) t.WriteTotalTimeoutMultiplier = 1, t.WriteTotalTimeoutConstant = 0;
    if (!set_timeouts(port, t)) return failed(port);
    DWORD got = 0;
    if (!ReadFile(port->h, buf, static_cast<DWORD>(size), &got, nullptr)) return failed(port);
    return static_cast<long>(got);
}

int plat_serial_clear_error(PlatSerial* port) {
    // Clears the driver's error state too, so that the port reads again.
    DWORD errors = 0;
    ClearCommError(port->h, &errors, nullptr);
    int e = port->last_error;
    port->last_error = 0;
    return e;
}

} // extern "C"
