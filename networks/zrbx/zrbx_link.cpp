// The adapter link over the platform's FTDI calls.
//
// Decisions:
// - Running the connect steps again after a failure first closes the handle
//   the link holds, so no adapter handle is ever left open behind it.
// - The purge inside the connect steps does not start another connect when
//   it fails (that would go round for ever): the link closes the device and
//   reports -14.
// - A response whose length field is beyond the 512-byte room (L above 506)
//   is refused with -16; what the device sends of it is read away (within
//   one time-out) so the next frame starts clean, and nothing of it is stored.
#include "networks/zrbx/zrbx_link.h"

#include <cstdio>
#include <vector>


namespace {

void link_close(ZrbxLink* link) {
    if (!link->connected) return;
    plat_ftdi_close(link->handle);
    link->handle = nullptr;
    link->connected = 0;
}

// The connect steps; a handle still held is closed first.
int connect_steps(ZrbxLink* link) {
    if (link->handle) link_close(link);
    unsigned count = 0;
    plat_ftdi_count(&count);
    if (plat_ftdi_open(0, &link->handle) != PLAT_FTDI_OK) {
        link->handle = nullptr;
        return ZRBX_OPEN_FAILED;
    }
    link->connected = 1;
    if (plat_ftdi_purge(link->handle, PLAT_FTDI_PURGE_RX | PLAT_FTDI_PURGE_TX) != PLAT_FTDI_OK) {
        link_close(link);
        return ZRBX_PURGE_FAILED;
    }
    if (plat_ftdi_set_baud_rate(link->handle, kZrbxBaud) != PLAT_FTDI_OK) {
        link_close(link);
        return ZRBX_SETUP_FAILED;
    }
    plat_ftdi_set_timeouts(link->handle, link->timeout_ms, link->timeout_ms);
    link->connected = 1;
    return ZRBX_OK;
}

int link_connect(ZrbxLink* link) { return connect_steps(link); }

// After a failed transfer: the connect steps again; the caller's code stands.
int reconnect_with(ZrbxLink* link, int code) {
    connect_steps(link);
    return code;
}

int link_check(ZrbxLink* link) {
    if (!link->connected) return ZRBX_OK;
    if (plat_ftdi_purge(link->handle, PLAT_FTDI_PURGE_RX | PLAT_FTDI_PURGE_TX) != PLAT_FTDI_OK)
        return reconnect_with(link, ZRBX_PURGE_FAILED);
    return ZRBX_OK;
}

bool ensure_connected(ZrbxLink* link) {
    if (!link->connected && link->auto_reconnect) connect_steps(link);
    return link->connected != 0;
}

int link_send(ZrbxLink* link, const ZrbxFrame* frame) {
    if (!ensure_connected(link)) return ZRBX_NOT_CONNECTED;
    size_t size = zrbx_frame_size(frame);
    if (size > kZrbxFrameRoom) return ZRBX_WRITE_FAILED;
    unsigned written = 0;
    if (plat_ftdi_write(link->handle, frame->bytes, static_cast<unsigned>(size), &written) != PLAT_FTDI_OK)
        return reconnect_with(link, ZRBX_WRITE_FAILED);
    return written == size ? ZRBX_OK : ZRBX_WRITE_FAILED;
}

bool adapter_read(void* ctx, uint8_t* buf, unsigned n, unsigned* got) {
    return plat_ftdi_read(static_cast<ZrbxLink*>(ctx)->handle, buf, n, got) == PLAT_FTDI_OK;
}

int link_receive(ZrbxLink* link, ZrbxFrame* frame) {
    if (!link->connected) {
        std::fputs("not connected. connecting\n", stdout);
        std::fflush(stdout);
        if (link->auto_reconnect) connect_steps(link);
        if (!link->connected) return ZRBX_NOT_CONNECTED;
    }
    int rc = zrbx_receive_frame(adapter_read, link, frame);
    return rc == ZRBX_READ_FAILED ? reconnect_with(link, rc) : rc;
}

void link_set_timeout(ZrbxLink* link, int ms) {
    link->timeout_ms = ms;
    if (link->connected) plat_ftdi_set_timeouts(link->handle, ms, ms);
}

const ZrbxLinkOps kLinkOps = {link_close, link_check, link_send, link_receive,
                              link_connect, link_close, link_set_timeout};

} // namespace

int zrbx_receive_frame(ZrbxRead read, void* ctx, ZrbxFrame* frame) {
    unsigned got = 0;
    if (!read(ctx, frame->bytes, kZrbxHead, &got)) return ZRBX_READ_FAILED;
    if (got < kZrbxHead) return ZRBX_SHORT_READ;
    size_t rest = size_t{zrbx_frame_length(frame)} + kZrbxTrailer;
    if (rest > kZrbxMaxPayload + kZrbxTrailer) {
        // Too long for the room: the rest is read and dropped.
        std::vector<uint8_t> scratch(rest);
        (void)read(ctx, scratch.data(), static_cast<unsigned>(rest), &got);
        return ZRBX_SHORT_READ;
    }
    if (!read(ctx, frame->bytes + kZrbxHead, static_cast<unsigned>(rest), &got)) return ZRBX_READ_FAILED;
    return got < rest ? ZRBX_SHORT_READ : ZRBX_OK;
}

ZrbxLink* zrbx_link_new() { return new ZrbxLink{0, &kLinkOps, kZrbxDefaultTimeout, 1, nullptr}; }

void zrbx_link_free(ZrbxLink* link) {
    if (!link) return;
    link->ops->close(link);
    delete link;
}
