// Serial port layer of the XKV serial network, over the platform's serial ports.
#include "comlib.h"

#include "base/diag.h"
#include "platform/utf8.h"

namespace {

// A write may wait 1 ms per byte for room (the port's write time-out:
// multiplier 1, constant 0). The kernel takes whole messages into its
// buffer at once, so a write only waits when the line is stuck.
constexpr int kWriteMsPerByte = 1;
// Bound on letting queued output leave the port before a purge.
constexpr int kDrainMs = 1000;

DIAG_SINK(comlib_print)

// Reports a line setting the port cannot take and closes the port.
SerialPort* refuse(PlatSerial* h, const char* what, int value) {
    comlib_print(DIAG_STDERR, "comlib_open_serial: %s: %d\n", what, value);
    plat_serial_close(h);
    return nullptr;
}

} // namespace

extern "C" {

SerialPort* comlib_open_serial(const char* name, int baud, int parity, int stopbits, int databits) {
    if (!name || !utf8_valid(name)) return nullptr;
    PlatSerial* h = nullptr;
    if (plat_serial_open(name, &h) != 0) return nullptr;

    PlatSerialConfig cfg{};
    switch (baud) {
    case 1200: case 2400: case 4800: case 9600: case 19200: case 38400:
        cfg.baud = baud;
        break;
    default:
        return refuse(h, "unsupported baud-rate", baud);
    }
    switch (parity) {
    case COMLIB_PARITY_EVEN: cfg.parity = PLAT_PARITY_EVEN; break;
    case COMLIB_PARITY_ODD: cfg.parity = PLAT_PARITY_ODD; break;
    case COMLIB_PARITY_NONE: cfg.parity = PLAT_PARITY_NONE; break;
    default:
        return refuse(h, "invalid parity", parity);
    }
    switch (stopbits) {
    case COMLIB_STOPBITS_ONE: cfg.stop_bits = 1; break;
    case COMLIB_STOPBITS_TWO: cfg.stop_bits = 2; break;
    default:
        return refuse(h, "invalid stopbits", stopbits);
    }
    switch (databits) {
    case COMLIB_DATABITS_7: cfg.data_bits = 7; break;
    case COMLIB_DATABITS_8: cfg.data_bits = 8; break;
    default:
        return refuse(h, "invalid data bits", databits);
    }
    // Binary raw line, no flow control of any kind (set at open), then the
    // speed and format chosen here.
    if (plat_serial_configure(h, &cfg) != 0) {
        plat_serial_close(h);
        return nullptr;
    }
    auto* port = new SerialPort{h, 0, 0};
    comlib_purge(port);
    return port;
}

void comlib_close(SerialPort* port) {
    if (!port) return;
    plat_serial_close(port->handle);
    delete port;
}

void comlib_purge(SerialPort* port) {
    // Let what was written leave the port, then drop stale input. Output is
    // dropped only when it could not leave in time: once drained there is
    // nothing left to drop on a real line, while on a pseudo-terminal an
    // output purge would throw away a message the other side has not read
    // yet (a broadcast followed at once by the next exchange).
    int what = PLAT_PURGE_INPUT;
    if (plat_serial_drain(port->handle, kDrainMs) != 0) what |= PLAT_PURGE_OUTPUT;
    plat_serial_purge(port->handle, what);
    plat_serial_drain(port->handle, kDrainMs);
}

int comlib_wait(SerialPort* port, int timeout_ms) {
    if (port->has_peek) return 1;
    long n = plat_serial_read(port->handle, &port->peek, 1, timeout_ms > 0 ? timeout_ms : 0, 0);
    if (n < 0) {
        plat_serial_clear_error(port->handle);
        port->has_peek = 0;
        return -1;
    }
    if (n == 0) return 0;
    port->has_peek = 1;
    return 1;
}

int comlib_read(SerialPort* port, void* buf, int size) {
    if (size <= 0) return 0;
    auto* b = static_cast<unsigned char*>(buf);
    int from_peek = 0;
    if (port->has_peek) {
        b[0] = port->peek;
        from_peek = 1;
    }
    long n = 0;
    if (size > from_peek) {
        n = plat_serial_read(port->handle, b + from_peek, static_cast<size_t>(size - from_peek), 0, 0);
        if (n < 0) {
            plat_serial_clear_error(port->handle);
            port->has_peek = 0;
            return -1;
        }
    }
    port->has_peek = 0;
    return static_cast<int>(n) + from_peek;
}

int comlib_write(SerialPort* port, const void* data, int length) {
    if (length <= 0) return 0;
    long n = plat_serial_write(port->handle, data, static_cast<size_t>(length), length * kWriteMsPerByte);
    if (n < 0) plat_serial_clear_error(port->handle);
    return n < 0 ? -1 : static_cast<int>(n);
}

int comlib_write_all(SerialPort* port, const void* data, int length) {
    const char* p = static_cast<const char*>(data);
    int total = 0;
    while (total < length) {
        int n = comlib_write(port, p + total, length - total);
        if (n < 0) return -1;
        // A write that takes nothing within its time-out ends the attempt
        // rather than looping on a stuck line.
        if (n == 0) return total;
        total += n;
    }
    return length;
}

} // extern "C"
