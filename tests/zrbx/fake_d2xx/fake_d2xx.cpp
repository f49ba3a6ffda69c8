// A stand-in for the FTDI adapter's D2XX library (FTD2XX.dll) for the tests
// of the Windows build: the eight calls the ZRBX network imports by ordinal
// (see fake_d2xx.def), carried out over a serial port as the POSIX backend
// of platform/ftdi.h does (device 0 is the port named in QV_FTDI_PORT, a
// COM port of a null-modem pair under wine).
#include <windows.h>

#include "platform/ftdi.h"

namespace {

ULONG code(int c) { return static_cast<ULONG>(c); }
PlatFtdi* dev(void* handle) { return static_cast<PlatFtdi*>(handle); }

} // namespace

extern "C" {

ULONG WINAPI d2xx_list(void* count, void*, DWORD) {
    unsigned n = 0;
    int c = plat_ftdi_count(&n);
    if (count) *static_cast<DWORD*>(count) = n;
    return code(c);
}

ULONG WINAPI d2xx_open(int index, void** handle) {
    PlatFtdi* d = nullptr;
    int c = plat_ftdi_open(index, &d);
    *handle = d;
    return code(c);
}

ULONG WINAPI d2xx_close(void* handle) { return code(plat_ftdi_close(dev(handle))); }

ULONG WINAPI d2xx_read(void* handle, void* buf, DWORD count, DWORD* got) {
    unsigned n = 0;
    int c = plat_ftdi_read(dev(handle), buf, count, &n);
    *got = n;
    return code(c);
}

ULONG WINAPI d2xx_write(void* handle, const void* data, DWORD count, DWORD* written) {
    unsigned n = 0;
    int c = plat_ftdi_write(dev(handle), data, count, &n);
    *written = n;
    return code(c);
}

ULONG WINAPI d2xx_set_baud(void* handle, ULONG baud) { return code(plat_ftdi_set_baud_rate(dev(handle), (int)baud)); }

ULONG WINAPI d2xx_purge(void* handle, ULONG mask) { return code(plat_ftdi_purge(dev(handle), (int)mask)); }

ULONG WINAPI d2xx_set_timeouts(void* handle, ULONG read_ms, ULONG write_ms) {
    return code(plat_ftdi_set_timeouts(dev(handle), (int)read_ms, (int)write_ms));
}

} // extern "C"
