// The adapter link: the FTDI adapter that carries ZRBX frames, with its
// connect steps and auto-reconnect. A failed adapter read, write or purge
// closes the handle and runs the connect steps again at once; the failing
// operation still reports its code.
#ifndef QV_ZRBX_LINK_H
#define QV_ZRBX_LINK_H

#include "networks/zrbx/zrbx_frame.h"
#include "platform/ftdi.h"

struct ZrbxLink;

// The link's operations; every int result is 0 or a ZrbxCode.
struct ZrbxLinkOps {
    void (*close)(ZrbxLink* link);
    int (*check)(ZrbxLink* link);                         // purge both buffers when connected
    int (*send)(ZrbxLink* link, const ZrbxFrame* frame);  // L + 6 bytes
    int (*receive)(ZrbxLink* link, ZrbxFrame* frame);     // one whole frame into the room
    int (*connect)(ZrbxLink* link);
    void (*disconnect)(ZrbxLink* link);
    void (*set_timeout)(ZrbxLink* link, int ms);
};

struct ZrbxLink {
    int connected;
    const ZrbxLinkOps* ops;
    int timeout_ms;      // read and write time-out of the adapter
    int auto_reconnect;  // always on
    PlatFtdi* handle;
};

constexpr int kZrbxBaud = 20000;
constexpr int kZrbxDefaultTimeout = 2500;

// Where a frame's bytes come from: up to n bytes into buf, their count in
// *got (fewer when the time-out ends the read); false when the read fails.
using ZrbxRead = bool (*)(void* ctx, uint8_t* buf, unsigned n, unsigned* got);
// How receive takes one frame from a connected adapter: the head, then the
// rest its length names (a rest too long for the room is read and
// dropped). ZRBX_OK, ZRBX_SHORT_READ, or ZRBX_READ_FAILED when read fails.
int zrbx_receive_frame(ZrbxRead read, void* ctx, ZrbxFrame* frame);

// A link that is not connected, with the default time-out.
ZrbxLink* zrbx_link_new();
// Closes and frees the link. Null is ignored.
void zrbx_link_free(ZrbxLink* link);

#endif
