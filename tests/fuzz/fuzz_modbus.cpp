// MODBUS replies. The first byte chooses the layer:
// - even: the master over a transport that hands out the rest of the bytes
//   as reply PDUs, each a length byte followed by that many bytes;
// - odd: the master over the real MBAP transport, fed the rest of the bytes
//   as the reply stream in memory (the socket is the normal tests'
//   business); with bit 1 set, up to four requests are in flight (replies
//   matched by transaction).
// A fixed set of reads and writes is queued and flushed, and the results are
// read back.
#include <cstring>

#include "networks/modbus/modbus.h"

namespace {

struct Chunks {
    modbus_tcp_transport base;
    const uint8_t* data;
    size_t size;
    size_t pos;
};

int chunk_recv(modbus_tcp_transport* t, int, uint8_t* pdu, int capacity, int* pdu_length) {
    Chunks* c = reinterpret_cast<Chunks*>(t);
    if (c->pos >= c->size) return MODBUS_ESHORT;
    size_t n = c->data[c->pos++];
    if (n > c->size - c->pos) n = c->size - c->pos;
    if (n > static_cast<size_t>(capacity)) n = static_cast<size_t>(capacity);
    std::memcpy(pdu, c->data + c->pos, n);
    c->pos += n;
    *pdu_length = static_cast<int>(n);
    return MODBUS_OK;
}
int chunk_send(modbus_tcp_transport*, int, const uint8_t*, int) { return MODBUS_OK; }
void chunk_nothing(modbus_tcp_transport*) {}

void exercise(modbus_master* m) {
    const char* reads[] = {"00001", "00017", "10001", "10002", "30001", "30010", "40001", "40002", "40125"};
    for (const char* r : reads) {
        (void)modbus_queue_read(m, 1, r);
        (void)modbus_queue_read(m, 2, r);
    }
    (void)modbus_queue_write(m, 1, "00005", 1);
    (void)modbus_queue_write(m, 1, "00006", 0);
    (void)modbus_queue_write(m, 1, "40005", 1234);
    (void)modbus_queue_write(m, 1, "40006", -2);
    (void)modbus_queue_write(m, 1, "40100", 7);
    (void)modbus_flush(m);
    for (const char* r : reads) {
        int16_t v = 0;
        (void)modbus_get_result(m, 1, r, &v);
        (void)modbus_get_result(m, 2, r, &v);
    }
    modbus_reset(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if ((data[0] & 1) == 0) {
        Chunks c{};
        c.base.close = chunk_nothing;
        c.base.recv = chunk_recv;
        c.base.send = chunk_send;
        c.base.del = chunk_nothing;
        c.base.connected = 1;
        c.data = data + 1;
        c.size = size - 1;
        modbus_master* m = modbus_master_new(&c.base);
        if (!m) return 0;
        exercise(m);
        modbus_master_free(m);
        return 0;
    }
    modbus_tcp_transport* tr = tcp_new();
    if (!tr) return 0;
    tcp_feed(tr, data + 1, size - 1);
    modbus_master* m = modbus_master_new(tr);
    if (m) {
        m->max_outstanding = (data[0] & 2) ? 4 : 1; // pipelined replies too
        exercise(m);
        modbus_master_free(m);
    }
    tcp_free(tr);
    return 0;
}
