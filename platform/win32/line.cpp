// A serial line a program serves, on Windows: always a COM port (the
// system has no pseudo-terminals; the far end of a null-modem pair or of a
// virtual port pair plays the users' side).
#include "platform/line.h"

#include <cerrno>
#include <new>
#include <string>

struct PlatLine {
    PlatSerial* dev = nullptr;
    std::string path;
};

extern "C" {

PlatLine* plat_line_serve(const PlatLineConfig* config, int* err) {
    if (!config->device) {
        *err = ENOSYS; // a pseudo-terminal cannot be made here
        return nullptr;
    }
    PlatLine* line = new (std::nothrow) PlatLine;
    if (!line) {
        *err = ENOMEM;
        return nullptr;
    }
    *err = plat_serial_open(config->device, &line->dev);
    if (!*err) *err = plat_serial_configure(line->dev, &config->serial);
    if (!*err && config->custom_baud > 0) *err = plat_serial_set_custom_baud(line->dev, config->custom_baud);
    if (*err) {
        plat_line_close(line);
        return nullptr;
    }
    line->path = config->device;
    return line;
}

const char* plat_line_path(const PlatLine* line) { return line->path.c_str(); }

long plat_line_read(PlatLine* line, void* buf, size_t size, int timeout_ms, int interval_ms) {
    return plat_serial_read(line->dev, buf, size, timeout_ms, interval_ms);
}

long plat_line_write(PlatLine* line, const void* data, size_t size, int timeout_ms) {
    if (size == 0) return 0;
    return plat_serial_write(line->dev, data, size, timeout_ms);
}

void plat_line_close(PlatLine* line) {
    if (!line) return;
    plat_serial_close(line->dev);
    delete line;
}

} // extern "C"
