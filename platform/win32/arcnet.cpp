// The ARCNET driver on Windows: the interface is the driver's device
// "\\.\<name>", opened with CreateFileW; the three requests go through
// DeviceIoControl, packets through ReadFile and WriteFile, all synchronous.
// The driver's error codes come from the system's last error unchanged.
#include "platform/arcnet.h"

#include <cstring>
#include <new>
#include <string>

#include "platform/utf8.h"
#include "win_internal.h"

// Holds the device handle from CreateFileW; plat_arcnet_open hands out a card only after that open
// succeeded, and plat_arcnet_close closes the handle and frees the card together.
struct PlatArcnet {
    HANDLE h = INVALID_HANDLE_VALUE;
};

namespace {

// Refuses null, empty, invalid UTF-8, any slash or backslash, and "." or "..", so the name
// appended to "\\.\" names one device and no path: "arc0" becomes "\\.\arc0", while "a\b" is
// refused.
bool name_ok(const char* name) {
    if (!name || !*name || !utf8_valid(name) || std::strpbrk(name, "/\\")) return false;
    return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// A failed call that left no last error still gives a nonzero code, because callers of ioctl, read
// and write read 0 as success.
uint32_t last_error() {
    DWORD e = GetLastError();
    return e ? static_cast<uint32_t>(e) : PLAT_ARCNET_ERR_INVALID_HANDLE;
}

} // namespace

extern "C" {

int plat_arcnet_bus_dir(const char*, char*, size_t) {
    return -1; // the bus is the driver's: there is no bus directory
}

PlatArcnet* plat_arcnet_open(const char* name, uint32_t* error) {
    std::wstring wide;
    // A bad name is reported as NOT_STARTED before any system call is made.
    if (!name_ok(name) || !qvwin::widen((std::string("\\\\.\\") + name).c_str(), &wide)) {
        if (error) *error = PLAT_ARCNET_ERR_NOT_STARTED;
        return nullptr;
    }
    // Share mode 0 opens the device exclusively, so a second open while this one is held fails
    // with the system's error.
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    uint32_t e = h == INVALID_HANDLE_VALUE ? last_error() : 0;
    // If the card cannot be allocated, the opened handle is closed again and NOT_STARTED is
    // reported, so no handle is left behind; on success *error gets 0.
    auto* card = h == INVALID_HANDLE_VALUE ? nullptr : new (std::nothrow) PlatArcnet;
    if (card) card->h = h;
    else if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        e = PLAT_ARCNET_ERR_NOT_STARTED;
    }
    if (error) *error = e;
    return card;
}

void plat_arcnet_close(PlatArcnet* card) {
    if (!card) return;
    CloseHandle(card->h);
    delete card;
}

uint32_t plat_arcnet_ioctl(PlatArcnet* card, uint32_t code, const void* in, size_t in_size, void* out,
                           size_t out_size, size_t* returned) {
    // Zeroed first so that every failing path, including a null card, reports 0 bytes returned.
    if (returned) *returned = 0;
    if (!card) return PLAT_ARCNET_ERR_INVALID_HANDLE;
    DWORD n = 0;
    if (!DeviceIoControl(card->h, code, const_cast<void*>(in), static_cast<DWORD>(in_size), out,
                         static_cast<DWORD>(out_size), &n, nullptr))
        return last_error();
    if (returned) *returned = n;
    return 0;
}

uint32_t plat_arcnet_read(PlatArcnet* card, void* buf, size_t size, size_t* got) {
    if (got) *got = 0;
    if (!card) return PLAT_ARCNET_ERR_INVALID_HANDLE;
    DWORD n = 0;
    if (!ReadFile(card->h, buf, static_cast<DWORD>(size), &n, nullptr)) return last_error();
    if (got) *got = n;
    return 0;
}

uint32_t plat_arcnet_write(PlatArcnet* card, const void* packet, size_t size, size_t* written) {
    if (written) *written = 0;
    if (!card) return PLAT_ARCNET_ERR_INVALID_HANDLE;
    // The length is checked before any system call: from the header size up to the maximum packet
    // size, both inclusive.
    if (!packet || size < PLAT_ARCNET_HEADER_SIZE || size > PLAT_ARCNET_MAX_PACKET)
        return PLAT_ARCNET_ERR_PACKET_LENGTH;
    DWORD n = 0;
    if (!WriteFile(card->h, packet, static_cast<DWORD>(size), &n, nullptr)) return last_error();
    if (written) *written = n;
    return 0;
}

} // extern "C"
