// The XKV link over an in-memory line: each request the link sends is
// answered with the next answer of the input (a length byte, then that many
// bytes), handed out a few bytes per read; what is left of an answer is
// dropped when the next request goes out (the port's purge). Once the
// answers run out the line stays silent: the wait times out at once. Reads
// and writes of two departments are queued and flushed, and every result is
// read back.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "networks/xkvserial/xkvser.h"

namespace {

struct Device {
    const uint8_t* data;
    size_t size;
    size_t next;        // start of the next answer's length byte
    const uint8_t* at;  // the answer being handed out
    size_t left;
};

int device_write(void* ctx, const void*, int length) {
    auto* d = static_cast<Device*>(ctx);
    d->left = 0;
    if (d->next < d->size) {
        size_t n = std::min<size_t>(d->data[d->next], d->size - d->next - 1);
        d->at = d->data + d->next + 1;
        d->left = n;
        d->next += 1 + n;
    }
    return length;
}

int device_wait(void* ctx, int) { return static_cast<Device*>(ctx)->left > 0 ? 1 : 0; }

int device_read(void* ctx, void* buf, int size) {
    auto* d = static_cast<Device*>(ctx);
    size_t n = std::min<size_t>({d->left, static_cast<size_t>(size > 0 ? size : 0), 7});
    std::memcpy(buf, d->at, n);
    d->at += n;
    d->left -= n;
    return static_cast<int>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static XkvSerialLink* link = [] {
        XkvSerialLink* l = xkvser_link_new();
        XkvSerialTiming t{0, 0, 20};
        xkvser_set_timing(l, &t);
        return l;
    }();
    Device device{data, size, 0, data, 0};
    const XkvSerialLine line{&device, device_write, device_wait, device_read};
    xkvser_set_line(link, &line);
    xkvser_reset(link);
    xkvser_queue_read(link, 'A', 5);
    xkvser_queue_write_integer(link, 'A', 7, 3);
    xkvser_queue_write_float(link, 'B', 8, 1.5);
    xkvser_queue_read(link, 'B', 636);
    xkvser_queue_read(link, 'A', 5);
    xkvser_flush(link);
    double v = 0;
    int i = 0;
    (void)xkvser_result(link, 'A', 5, &v);
    (void)xkvser_result_integer(link, 'A', 7, &i);
    (void)xkvser_result(link, 'B', 8, &v);
    (void)xkvser_result(link, 'B', 636, &v);
    (void)xkvser_result(link, 'C', 1, &v);
    xkvser_reset(link);
    xkvser_set_line(link, nullptr);
    return 0;
}
