// A serial line a program serves: a device or its own pseudo-terminal.
#include "platform/line.h"

#include <cerrno>
#include <new>
#include <string>

#include "platform/paths.h"
#include "platform/pty.h"

struct PlatLine {
    PlatPty pty{-1, -1, {}};
    PlatSerial* dev = nullptr;
    std::string path;
    std::string link; // made by us, removed on close
};

namespace {

// Opens the named device, applies the serial settings, then sets a free baud rate only when
// custom_baud is positive. Each step runs only if the one before succeeded, and path is set only
// on full success. On failure line->dev may already be open; the caller's plat_line_close releases
// it.
int open_device(PlatLine* line, const PlatLineConfig* c) {
    int err = plat_serial_open(c->device, &line->dev);
    if (!err) err = plat_serial_configure(line->dev, &c->serial);
    if (!err && c->custom_baud > 0) err = plat_serial_set_custom_baud(line->dev, c->custom_baud);
    if (!err) line->path = c->device;
    return err;
}

// Opens a pseudo-terminal and, when config gives a link path, links that path to the slave. link
// is recorded only after linking succeeded. The path handed out is the slave's, so another program
// opens that end while this line serves the master.
int open_pty(PlatLine* line, const PlatLineConfig* c) {
    int err = plat_pty_open(&line->pty);
    if (!err && c->link) err = plat_pty_link(&line->pty, c->link);
    if (err) return err;
    if (c->link) line->link = c->link;
    line->path = line->pty.slave_path;
    return 0;
}

} // namespace

extern "C" {

// A non-null config->device selects a real serial device; otherwise the line is a pseudo-terminal
// of its own. On any failure the half-opened line goes through plat_line_close, which copes with
// either kind. Null is returned with *err holding the errno-style code.
PlatLine* plat_line_serve(const PlatLineConfig* config, int* err) {
    PlatLine* line = new (std::nothrow) PlatLine;
    if (!line) {
        *err = ENOMEM;
        return nullptr;
    }
    *err = config->device ? open_device(line, config) : open_pty(line, config);
    if (*err) {
        plat_line_close(line);
        return nullptr;
    }
    return line;
}

// The text belongs to the line and stays valid until plat_line_close.
const char* plat_line_path(const PlatLine* line) { return line->path.c_str(); }

long plat_line_read(PlatLine* line, void* buf, size_t size, int timeout_ms, int interval_ms) {
    if (line->dev) return plat_serial_read(line->dev, buf, size, timeout_ms, interval_ms);
    return plat_pty_read(&line->pty, buf, size, timeout_ms);
}

// A zero-length write returns 0 without reaching either backend.
long plat_line_write(PlatLine* line, const void* data, size_t size, int timeout_ms) {
    if (size == 0) return 0;
    if (line->dev) return plat_serial_write(line->dev, data, size, timeout_ms);
    return plat_pty_write(&line->pty, data, size, timeout_ms);
}

// plat_serial_close returns at once on a null device. The pty descriptors start at -1, so one
// close path serves both kinds of line.
void plat_line_close(PlatLine* line) {
    if (!line) return;
    plat_serial_close(line->dev);
    if (!line->link.empty()) plat_remove_path(line->link.c_str());
    plat_pty_close(&line->pty);
    delete line;
}

} // extern "C"
