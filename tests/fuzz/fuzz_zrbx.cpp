// ZRBX responses as they come from the adapter: the bytes arrive on a
// pseudo-terminal that stands in for the adapter and are taken frame by
// frame by the link's receive; every frame taken is looked at as a read
// response for the items the first four bytes name, the way the result
// lookup does.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "networks/zrbx/zrbx_link.h"
#include "platform/pty.h"

namespace {

struct Adapter {
    PlatPty pty{-1, -1, {}};
    ZrbxLink* link = nullptr;
    Adapter() {
        if (plat_pty_open(&pty) != 0) std::abort();
        setenv("QV_FTDI_PORT", pty.slave_path, 1);
        link = zrbx_link_new();
        if (link->ops->connect(link) != ZRBX_OK) std::abort();
        link->ops->set_timeout(link, 5);
    }
};

void look_at(const ZrbxFrame* f, uint32_t item) {
    ZrbxValue v{};
    (void)zrbx_response_status(f);
    if (zrbx_find_value(f, item, &v) >= 0) {
        (void)zrbx_value_int(v);
        (void)zrbx_value_float(v);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Adapter adapter;
    if (size < 4 || size > 4096) return 0;
    uint32_t item = 0;
    std::memcpy(&item, data, 4);
    // The bytes as a frame already in its room.
    ZrbxFrame direct{};
    std::memcpy(direct.bytes, data + 4, std::min(size - 4, sizeof direct.bytes));
    look_at(&direct, item);
    // The bytes through the link.
    if (plat_pty_write(&adapter.pty, data + 4, size - 4, 1000) != static_cast<long>(size - 4)) std::abort();
    ZrbxLink* link = adapter.link;
    for (int i = 0; i < 16; i++) {
        ZrbxFrame f;
        std::memset(&f, 0x5A, sizeof f);
        if (link->ops->receive(link, &f) != ZRBX_OK) break;
        look_at(&f, item);
    }
    link->ops->check(link);
    return 0;
}
