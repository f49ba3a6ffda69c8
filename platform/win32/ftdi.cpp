// The FTDI adapter calls on Windows: the vendor's D2XX library FTD2XX.dll,
// loaded at the first call and reached by ordinal. Without the library (or
// with one that lacks a call) there are no devices: the count is 0 and every
// open fails with DEVICE_NOT_FOUND. The library's codes are the ones of
// platform/ftdi.h.
#include "../ftdi.h"

#include <windows.h>

#include <new>

struct PlatFtdi {
    void* handle = nullptr; // the library's device handle
};

namespace {

using Status = ULONG;
using ListFn = Status(WINAPI*)(void*, void*, DWORD);
using OpenFn = Status(WINAPI*)(int, void**);
using CloseFn = Status(WINAPI*)(void*);
using ReadFn = Status(WINAPI*)(void*, void*, DWORD, DWORD*);
using WriteFn = Status(WINAPI*)(void*, const void*, DWORD, DWORD*);
using BaudFn = Status(WINAPI*)(void*, ULONG);
using PurgeFn = Status(WINAPI*)(void*, ULONG);
using TimeoutsFn = Status(WINAPI*)(void*, ULONG, ULONG);

constexpr DWORD kListNumberOnly = 0x80000000u;

struct D2xx {
    ListFn list = nullptr;
    OpenFn open = nullptr;
    CloseFn close = nullptr;
    ReadFn read = nullptr;
    WriteFn write = nullptr;
    BaudFn baud = nullptr;
    PurgeFn purge = nullptr;
    TimeoutsFn timeouts = nullptr;
    bool ok = false;
};

template <typename F> bool find(HMODULE lib, int ordinal, F* fn) {
    FARPROC p = GetProcAddress(lib, MAKEINTRESOURCEA(ordinal));
    *fn = reinterpret_cast<F>(reinterpret_cast<void*>(p));
    return p != nullptr;
}

D2xx load() {
    D2xx d;
    HMODULE lib = LoadLibraryW(L"FTD2XX.dll");
    if (!lib) return d;
    d.ok = find(lib, 28, &d.list) && find(lib, 1, &d.open) && find(lib, 2, &d.close) && find(lib, 3, &d.read) &&
           find(lib, 4, &d.write) && find(lib, 7, &d.baud) && find(lib, 16, &d.purge) && find(lib, 17, &d.timeouts);
    if (!d.ok) FreeLibrary(lib);
    return d;
}

// The library, loaded once per process (kept loaded until the process ends).
const D2xx& lib() {
    static const D2xx d = load();
    return d;
}

// The library waits for ever on a time-out of 0; its shortest wait is 1 ms.
ULONG wait_of(int ms) { return ms > 0 ? static_cast<ULONG>(ms) : 1; }

int code(Status s) { return static_cast<int>(s); }

} // namespace

extern "C" {

int plat_ftdi_count(unsigned* count) {
    if (!count) return PLAT_FTDI_INVALID_PARAMETER;
    *count = 0;
    if (!lib().ok) return PLAT_FTDI_OK;
    DWORD n = 0;
    Status s = lib().list(&n, nullptr, kListNumberOnly);
    if (s == 0) *count = n;
    return code(s);
}

int plat_ftdi_open(int index, PlatFtdi** out) {
    if (!out) return PLAT_FTDI_INVALID_PARAMETER;
    *out = nullptr;
    if (!lib().ok || index < 0) return PLAT_FTDI_DEVICE_NOT_FOUND;
    void* handle = nullptr;
    Status s = lib().open(index, &handle);
    if (s != 0) return code(s);
    auto* dev = new (std::nothrow) PlatFtdi;
    if (!dev || lib().timeouts(handle, wait_of(0), wait_of(0)) != 0) {
        lib().close(handle);
        delete dev;
        return PLAT_FTDI_DEVICE_NOT_OPENED;
    }
    dev->handle = handle;
    *out = dev;
    return PLAT_FTDI_OK;
}

int plat_ftdi_purge(PlatFtdi* dev, int mask) {
    if (!dev) return PLAT_FTDI_INVALID_HANDLE;
    return code(lib().purge(dev->handle, static_cast<ULONG>(mask & (PLAT_FTDI_PURGE_RX | PLAT_FTDI_PURGE_TX))));
}

int plat_ftdi_set_baud_rate(PlatFtdi* dev, int baud) {
    if (!dev) return PLAT_FTDI_INVALID_HANDLE;
    if (baud < 1) return PLAT_FTDI_INVALID_BAUD_RATE;
    return code(lib().baud(dev->handle, static_cast<ULONG>(baud)));
}

int plat_ftdi_set_timeouts(PlatFtdi* dev, int read_ms, int write_ms) {
    if (!dev) return PLAT_FTDI_INVALID_HANDLE;
    return code(lib().timeouts(dev->handle, wait_of(read_ms), wait_of(write_ms)));
}

int plat_ftdi_write(PlatFtdi* dev, const void* data, unsigned count, unsigned* written) {
    if (written) *written = 0;
    if (!dev) return PLAT_FTDI_INVALID_HANDLE;
    if (!data && count > 0) return PLAT_FTDI_INVALID_PARAMETER;
    DWORD n = 0;
    Status s = lib().write(dev->handle, data, count, &n);
    if (written) *written = n;
    return code(s);
}

int plat_ftdi_read(PlatFtdi* dev, void* buf, unsigned count, unsigned* got) {
    if (got) *got = 0;
    if (!dev) return PLAT_FTDI_INVALID_HANDLE;
    if (!buf && count > 0) return PLAT_FTDI_INVALID_PARAMETER;
    DWORD n = 0;
    Status s = lib().read(dev->handle, buf, count, &n);
    if (got) *got = n;
    return code(s);
}

int plat_ftdi_close(PlatFtdi* dev) {
    if (!dev) return PLAT_FTDI_INVALID_HANDLE;
    Status s = lib().close(dev->handle);
    delete dev;
    return code(s);
}

} // extern "C"
