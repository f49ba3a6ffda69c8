// MBAP transport: frames a PDU with the 7-byte MODBUS/TCP header and reads
// replies in two stages (header, then the announced PDU length), through a
// small receive buffer so that a whole reply usually takes one receive call.
//
// Decisions where the behaviour was open:
// - One deadline (the reply time-out) covers the whole reply: a reply that
//   TCP delivers in pieces is read on to its announced length. Each of the
//   two stages (header, then PDU) ends by the deadline with 10 when nothing
//   of it came and with 11 when only part of it came.
// - Announced lengths below 2 (no function code) or above the protocol's
//   253-byte PDU are refused with 11 before anything is read into the PDU
//   buffer; whatever is already waiting in the socket is then discarded so
//   the next reply starts on a frame boundary.
// - The transaction identifier of a reply is compared with the request's:
//   a frame with another identifier is a late reply to an earlier request;
//   it is read whole and dropped, and the wait goes on for the real reply
//   within the same deadline. The protocol identifier is not examined.
// - The unit identifier is checked right after the header, before the
//   length (22 comes first). What is left of that frame in the socket is
//   then discarded, so the next reply starts on a frame boundary.
// - An exception reply without its exception code is 11: the code would be
//   read from outside the reply.
// - tcp_connect closes whatever socket the transport holds (also one that
//   was only marked unconnected) and closes the new socket when the connect
//   fails; tcp_free closes it too.
#include "networks/modbus/modbus.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "base/diag.h"
#include "platform/clock.h"

namespace {

enum ReadResult { READ_OK, READ_TIMEOUT, READ_LOST, READ_FAILED };

// One receive of at most n bytes from the socket, or from the fed stream
// (whose end is a closed connection): pdsocket_recv's results.
long receive(modbus_tcp_transport* t, uint8_t* buf, long n, int timeout_ms) {
    if (!t->feed) return pdsocket_recv(&t->sock, buf, n, timeout_ms, nullptr);
    if (t->feed_left == 0) return -PDSOCKET_ECONNLOST;
    const size_t take = t->feed_left < static_cast<size_t>(n) ? t->feed_left : static_cast<size_t>(n);
    memcpy(buf, t->feed, take);
    t->feed += take;
    t->feed_left -= take;
    return static_cast<long>(take);
}

// Receives until the buffer holds at least n bytes or the deadline passes.
ReadResult fill(modbus_tcp_transport* t, int n, uint64_t deadline) {
    while (t->rx_length < n) {
        const int remaining = plat_deadline_left_ms(deadline);
        if (remaining == 0) return READ_TIMEOUT;
        long r = receive(t, t->rx + t->rx_length, static_cast<long>(sizeof(t->rx)) - t->rx_length, remaining);
        if (r > 0) {
            t->rx_length += static_cast<int>(r);
            continue;
        }
        if (r == -PDSOCKET_ETIMEOUT) return READ_TIMEOUT;
        if (r == -PDSOCKET_ECONNLOST || r == -PDSOCKET_ENOTCONN) return READ_LOST;
        return READ_FAILED;
    }
    return READ_OK;
}

// Takes the first n buffered bytes away.
void consume(modbus_tcp_transport* t, int n) {
    memmove(t->rx, t->rx + n, static_cast<size_t>(t->rx_length - n));
    t->rx_length -= n;
}

// Throws away what is buffered and what is already waiting in the socket
// (a broken frame's rest), bounded.
void drain(modbus_tcp_transport* t) {
    t->rx_length = 0;
    uint8_t tmp[256];
    for (int i = 0; i < 64; ++i) {
        long r = receive(t, tmp, sizeof(tmp), 1);
        if (r > 0) continue;
        if (r == -PDSOCKET_ECONNLOST || r == -PDSOCKET_ENOTCONN) t->connected = 0;
        break;
    }
}

// `stage_start` is how many buffered bytes came before the stage that
// failed: none of the stage's bytes by the deadline is 10, some is 11.
int failed_read(modbus_tcp_transport* t, ReadResult r, int stage_start) {
    switch (r) {
    case READ_TIMEOUT: {
        const bool partial = t->rx_length > stage_start;
        if (t->rx_length > 0) drain(t);
        return partial ? MODBUS_ESHORT : MODBUS_ENOREPLY;
    }
    case READ_LOST:
        t->rx_length = 0;
        t->connected = 0;
        return MODBUS_ENOTCONN;
    default: return MODBUS_ERECV;
    }
}

// The PDU of the frame whose header is buffered: an announced body outside
// 1..253 or the capacity is 11 (the stream is drained), else it is read by
// the deadline and the frame taken out of the buffer.
int take_body(modbus_tcp_transport* t, int body, int capacity, uint64_t deadline, uint8_t* pdu) {
    if (body < 1 || body > MODBUS_MAX_PDU || body > capacity) {
        drain(t);
        return MODBUS_ESHORT;
    }
    ReadResult r = fill(t, MODBUS_MBAP_LENGTH + body, deadline);
    if (r != READ_OK) return failed_read(t, r, MODBUS_MBAP_LENGTH);
    memcpy(pdu, t->rx + MODBUS_MBAP_LENGTH, static_cast<size_t>(body));
    consume(t, MODBUS_MBAP_LENGTH + body);
    return MODBUS_OK;
}

void close_op(modbus_tcp_transport* t) { tcp_close(t); }
void delete_op(modbus_tcp_transport* t) { tcp_delete(t); }

std::atomic<bool> delete_reported{false};

DIAG_SINK(modbus_tcp_print)

} // namespace

extern "C" {

modbus_tcp_transport* tcp_new(void) {
    auto* t = static_cast<modbus_tcp_transport*>(calloc(1, sizeof(modbus_tcp_transport)));
    if (!t) return nullptr;
    t->close = close_op;
    t->recv = tcp_recv;
    t->send = tcp_send;
    t->recv_any = tcp_recv_any;
    t->del = delete_op;
    t->connected = 0;
    pdsocket_init(&t->sock);
    t->transaction = 0;
    t->timeout_ms = MODBUS_REPLY_TIMEOUT_MS;
    return t;
}

int tcp_connect(modbus_tcp_transport* t, const char* host, int port, int timeout_ms) {
    t->connected = 0;
    t->rx_length = 0;
    if (t->sock != PDSOCKET_INVALID) pdsocket_close(&t->sock);
    // A negative port is as invalid as one above 65535.
    unsigned int p = port < 0 ? 65536u : static_cast<unsigned int>(port);
    if (pdsocket_connect(&t->sock, host ? host : "", p, timeout_ms, nullptr) != PDSOCKET_OK) {
        if (t->sock != PDSOCKET_INVALID) pdsocket_close(&t->sock);
        return MODBUS_ENOTCONN;
    }
    (void)pdsocket_set_nodelay(&t->sock, 1, nullptr);
    (void)pdsocket_set_keepalive(&t->sock, 1, nullptr);
    t->connected = 1;
    return MODBUS_OK;
}

void tcp_close(modbus_tcp_transport* t) {
    t->connected = 0;
    t->rx_length = 0;
    t->feed = nullptr;
    t->feed_left = 0;
    if (t->sock != PDSOCKET_INVALID) pdsocket_close(&t->sock);
}

void tcp_feed(modbus_tcp_transport* t, const uint8_t* data, size_t size) {
    tcp_close(t);
    t->feed = data;
    t->feed_left = size;
    t->connected = 1;
}

void tcp_mark_unconnected(modbus_tcp_transport* t) { t->connected = 0; }

int tcp_send(modbus_tcp_transport* t, int unit, const uint8_t* pdu, int pdu_length) {
    if (pdu_length < 1 || pdu_length > MODBUS_FRAME_SIZE - MODBUS_MBAP_LENGTH) return MODBUS_ESEND;
    t->transaction = static_cast<uint16_t>(t->transaction + 1);
    uint8_t* f = t->frame;
    f[0] = static_cast<uint8_t>(t->transaction >> 8);
    f[1] = static_cast<uint8_t>(t->transaction);
    f[2] = 0;
    f[3] = 0;
    f[4] = static_cast<uint8_t>((pdu_length + 1) >> 8);
    f[5] = static_cast<uint8_t>(pdu_length + 1);
    f[6] = static_cast<uint8_t>(unit);
    memcpy(f + MODBUS_MBAP_LENGTH, pdu, static_cast<size_t>(pdu_length));
    int rc = t->feed ? PDSOCKET_OK : pdsocket_send_all(&t->sock, f, MODBUS_MBAP_LENGTH + pdu_length, nullptr);
    if (rc == PDSOCKET_OK) return MODBUS_OK;
    if (rc == PDSOCKET_ECONNLOST || rc == PDSOCKET_ENOTCONN) {
        t->connected = 0;
        return MODBUS_ENOTCONN;
    }
    return MODBUS_ESEND;
}

int tcp_recv(modbus_tcp_transport* t, int unit, uint8_t* pdu, int capacity, int* pdu_length) {
    *pdu_length = 0;
    const uint64_t deadline = plat_deadline_in(t->timeout_ms > 0 ? t->timeout_ms : 0);
    for (;;) {
        ReadResult r = fill(t, MODBUS_MBAP_LENGTH, deadline);
        if (r != READ_OK) return failed_read(t, r, 0);
        const uint8_t* head = t->rx;
        const int length = (head[4] << 8) | head[5];
        const int body = length - 1;
        const bool late = static_cast<uint16_t>((head[0] << 8) | head[1]) != t->transaction;
        if (!late && head[6] != static_cast<uint8_t>(unit)) {
            drain(t);
            return MODBUS_EUNIT;
        }
        const int rc = take_body(t, body, capacity, deadline, pdu);
        if (rc != MODBUS_OK) return rc;
        if (late) continue; // a late reply to an earlier request
        *pdu_length = body;
        if (pdu[0] & 0x80) {
            if (body < 2) return MODBUS_ESHORT;
            return modbus_exception_code(pdu[1]);
        }
        return MODBUS_OK;
    }
}

int tcp_recv_any(modbus_tcp_transport* t, uint64_t deadline, uint8_t* pdu, int capacity, int* pdu_length,
                 uint16_t* transaction, int* unit) {
    *pdu_length = 0;
    ReadResult r = fill(t, MODBUS_MBAP_LENGTH, deadline);
    if (r != READ_OK) return failed_read(t, r, 0);
    const uint8_t* head = t->rx;
    const int body = ((head[4] << 8) | head[5]) - 1;
    *transaction = static_cast<uint16_t>((head[0] << 8) | head[1]);
    *unit = head[6];
    const int rc = take_body(t, body, capacity, deadline, pdu);
    if (rc != MODBUS_OK) return rc;
    *pdu_length = body;
    return MODBUS_OK;
}

void tcp_delete(modbus_tcp_transport*) {
    if (!delete_reported.exchange(true)) {
        modbus_tcp_print(DIAG_STDOUT, "IMPL: %s\n", "tcp_delete");
    }
}

void tcp_free(modbus_tcp_transport* t) {
    if (!t) return;
    tcp_mark_unconnected(t);
    t->close(t);
    t->del(t);
    free(t);
}

int modbus_exception_code(int exception) {
    switch (exception) {
    case 1: case 2: case 3: case 4: case 5: case 6: return MODBUS_EEXCEPTION + exception;
    case 8: return 1007;
    case 10: return 1008;
    case 11: return 1009;
    default: return MODBUS_EEXCEPTION;
    }
}

} // extern "C"
