// DirectNET port setup and the line primitives every exchange uses.
#include <cerrno>
#include <cstring>

#include "base/diag.h"
#include "dquarvo.h"
#include "platform/utf8.h"

namespace {

DIAG_SINK(port_print)

// Bound on letting queued output leave the port.
constexpr int kDrainMs = 1000;

PlatSerial* port_of(void* ctx) { return static_cast<PlatSerial*>(ctx); }

long serial_read(void* ctx, void* buf, size_t n, int total_ms, int interval_ms) {
    return plat_serial_read(port_of(ctx), buf, n, total_ms, interval_ms);
}
long serial_write(void* ctx, const void* data, size_t n, int timeout_ms) {
    return plat_serial_write(port_of(ctx), data, n, timeout_ms);
}
void serial_drain(void* ctx) { plat_serial_drain(port_of(ctx), kDrainMs); }
// Drops stale input; output only when it could not leave in time, since on a
// pseudo-terminal unread output (the final EOT) counts as unsent.
void serial_purge(void* ctx) {
    int what = PLAT_PURGE_INPUT;
    if (plat_serial_drain(port_of(ctx), kDrainMs) != 0) what |= PLAT_PURGE_OUTPUT;
    plat_serial_purge(port_of(ctx), what);
}
int serial_clear_error(void* ctx) { return plat_serial_clear_error(port_of(ctx)); }

const DnetIo kSerialIo = {serial_read, serial_write, serial_drain, serial_purge, serial_clear_error};

const DnetIo* io_of(const DnetConn* c, void** ctx) {
    if (c->io) {
        *ctx = c->io_ctx;
        return c->io;
    }
    *ctx = c->port;
    return c->port ? &kSerialIo : nullptr;
}

int fail_open(DnetConn* c, PlatSerial* h, int code) {
    plat_serial_close(h);
    return c->last_error = code;
}

// The settings as the platform takes them, or the code of the bad one.
int line_config(int baud, int parity, int stop_bits, int data_bits, PlatSerialConfig* cfg) {
    switch (baud) {
    case 300: case 600: case 1200: case 2400: case 4800: case 9600: case 19200: case 38400: break;
    default: return DNET_BAD_BAUD;
    }
    switch (parity) {
    case DNET_PARITY_ODD: cfg->parity = PLAT_PARITY_ODD; break;
    case DNET_PARITY_NONE: cfg->parity = PLAT_PARITY_NONE; break;
    case DNET_PARITY_EVEN: cfg->parity = PLAT_PARITY_EVEN; break;
    default: return DNET_BAD_PARITY;
    }
    if (stop_bits != 1 && stop_bits != 2) return DNET_BAD_STOPBITS;
    if (data_bits != 7 && data_bits != 8) return DNET_BAD_DATABITS;
    cfg->baud = baud;
    cfg->stop_bits = stop_bits;
    cfg->data_bits = data_bits;
    return 0;
}

} // namespace

int dnet_open(DnetConn* c, const char* port, int baud, int parity, int stop_bits, int data_bits, int mode) {
    dnet_close(c);
    PlatSerial* h = nullptr;
    if (!port || !utf8_valid(port) || plat_serial_open(port, &h) != 0) return c->last_error = DNET_OPEN_FAILED;
    PlatSerialConfig cfg{};
    int code = line_config(baud, parity, stop_bits, data_bits, &cfg);
    if (code) return fail_open(c, h, code);
    // Raw binary line without flow control (set at open); speed and format here.
    if (plat_serial_configure(h, &cfg) != 0) return fail_open(c, h, DNET_SETTINGS_FAILED);
    // The read and write time-outs are carried by every read and write call.
    c->port = h;
    dnet_purge(c);
    c->mode = mode;
    return c->last_error = 0;
}

void dnet_close(DnetConn* c) {
    plat_serial_close(c->port);
    c->port = nullptr;
}

int dnet_read_safe(DnetConn* c, void* buf, int n) {
    void* ctx = nullptr;
    const DnetIo* io = io_of(c, &ctx);
    if (!io) return 1;
    const DnetTimeouts& t = c->timeouts;
    long got = io->read(ctx, buf, static_cast<size_t>(n), t.constant_ms + t.per_byte_ms * n, t.interval_ms);
    if (got < 0) {
        io->clear_error(ctx);
        return 1;
    }
    return got == n ? 0 : 2;
}

int dnet_write(DnetConn* c, const void* data, int n) {
    void* ctx = nullptr;
    const DnetIo* io = io_of(c, &ctx);
    if (!io) {
        port_print(DIAG_STDERR, "WriteFile error: %d\n", EBADF);
        return -1;
    }
    const DnetTimeouts& t = c->timeouts;
    long put = io->write(ctx, data, static_cast<size_t>(n), t.constant_ms + t.per_byte_ms * n);
    if (put < 0) {
        port_print(DIAG_STDERR, "WriteFile error: %d\n", io->clear_error(ctx));
        return -1;
    }
    return static_cast<int>(put);
}

void dnet_drain(DnetConn* c) {
    void* ctx = nullptr;
    if (const DnetIo* io = io_of(c, &ctx)) io->drain(ctx);
}

void dnet_purge(DnetConn* c) {
    void* ctx = nullptr;
    const DnetIo* io = io_of(c, &ctx);
    if (!io) return;
    io->drain(ctx);
    io->purge(ctx);
    io->drain(ctx);
}
