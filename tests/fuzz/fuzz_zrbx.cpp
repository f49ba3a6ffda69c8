// ZRBX responses as they come from the adapter: the bytes are taken frame
// by frame the way the link's receive takes them (an in-memory adapter
// hands them out, fewer than asked once they run out, as a read that times
// out does), and every frame taken is looked at as a read response for the
// items the first four bytes name, the way the result lookup does.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "networks/zrbx/zrbx_link.h"

namespace {

struct Adapter {
    const uint8_t* at;
    size_t left;
};

bool adapter_read(void* ctx, uint8_t* buf, unsigned n, unsigned* got) {
    auto* a = static_cast<Adapter*>(ctx);
    size_t take = std::min<size_t>(n, a->left);
    std::memcpy(buf, a->at, take);
    a->at += take;
    a->left -= take;
    *got = static_cast<unsigned>(take);
    return true;
}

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
    if (size < 4 || size > 4096) return 0;
    uint32_t item = 0;
    std::memcpy(&item, data, 4);
    // The bytes as a frame already in its room.
    ZrbxFrame direct{};
    std::memcpy(direct.bytes, data + 4, std::min(size - 4, sizeof direct.bytes));
    look_at(&direct, item);
    // The bytes as the adapter delivers them.
    Adapter adapter{data + 4, size - 4};
    for (int i = 0; i < 16; i++) {
        ZrbxFrame f;
        std::memset(&f, 0x5A, sizeof f);
        if (zrbx_receive_frame(adapter_read, &adapter, &f) != ZRBX_OK) break;
        look_at(&f, item);
    }
    return 0;
}
