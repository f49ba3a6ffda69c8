// DirectNET master: what a slave sends during one exchange. The first byte
// chooses read or write and the entry's size; the rest is the line's bytes,
// handed out as the exchange reads them (a read past the end times out).
#include <algorithm>
#include <cstring>

#include "networks/directnet/dquarvo.h"

namespace {

struct MemoryLine {
    const uint8_t* data;
    size_t size;
    size_t at;
};

long mem_read(void* ctx, void* buf, size_t n, int, int) {
    auto* m = static_cast<MemoryLine*>(ctx);
    const size_t take = std::min(n, m->size - m->at);
    std::memcpy(buf, m->data + m->at, take);
    m->at += take;
    return static_cast<long>(take);
}
long mem_write(void*, const void*, size_t n, int) { return static_cast<long>(n); }
void mem_nothing(void*) {}
int mem_no_error(void*) { return 0; }

const DnetIo kMemoryIo = {mem_read, mem_write, mem_nothing, mem_nothing, mem_no_error};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    MemoryLine line{data + 1, size - 1, 0};
    DnetConn c;
    c.io = &kMemoryIo;
    c.io_ctx = &line;
    const bool write = data[0] & 0x80;
    const int words = 1 + (data[0] & 0x7F) * 2; // up to 255 words: several blocks
    if (write) {
        std::vector<uint8_t> bytes(static_cast<size_t>(words) * 2, 0x5A);
        dnet_queue_write(&c, 1, '1', 0x401, bytes.data(), static_cast<int>(bytes.size()));
    } else {
        dnet_queue_read(&c, 1, '1', 0x401, words * 2);
    }
    dnet_flush(&c);
    std::vector<uint8_t> out(static_cast<size_t>(words) * 2);
    (void)dnet_lookup(&c, 1, '1', 0x401, out.data(), static_cast<int>(out.size()));
    return 0;
}
