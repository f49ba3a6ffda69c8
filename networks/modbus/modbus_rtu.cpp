// MODBUS RTU transport: a frame is the unit, the PDU and a CRC-16 (low byte
// first); frames are set apart by at least 3.5 characters of silence.
//
// - Before a request the transport waits until the line has been quiet for
//   the silence time after the previous frame, and drops whatever was
//   received in between (garbage, a late reply).
// - A reply has no length field: its length follows from the function code
//   (and the byte count of a read reply). Bytes are read to that length
//   within the reply time-out: nothing is 10, part of a frame 11.
// - A CRC error is 23, a whole frame from another unit 22, a function code
//   no reply carries 20; after any of these and after a partial frame the
//   line is resynchronised: bytes are read and dropped until it is silent.
// - Unit 0 is a broadcast: no reply comes; a write is taken as answered
//   (the echo of the request) after the line's turnaround delay, a read
//   gives 10 at once.
// - A line that fails (a removed adapter, a closed pseudo-terminal) marks
//   the transport unconnected: 30, and the plugin's flush reopens it.
#include <stdlib.h>
#include <string.h>

#include "networks/modbus/modbus.h"
#include "platform/clock.h"
#include "platform/serial.h"

namespace {

constexpr int kTurnaroundMs = 100; // after a broadcast, for the units to act on it

modbus_rtu_transport* rtu(modbus_tcp_transport* t) { return reinterpret_cast<modbus_rtu_transport*>(t); }

void line_lost(modbus_rtu_transport* r) {
    plat_serial_close(r->port);
    r->port = nullptr;
    r->base.connected = 0;
}

// The line stays quiet for the silence time from now on.
void mark_quiet(modbus_rtu_transport* r, int extra_ms) {
    r->quiet_at = plat_monotonic_ms() + static_cast<uint64_t>(r->silence_ms + extra_ms);
}

// Reads and drops bytes until the line is silent, within deadline.
void resynchronise(modbus_rtu_transport* r, uint64_t deadline) {
    uint8_t junk[64];
    for (;;) {
        int wait = plat_deadline_left_ms(deadline);
        if (wait > r->silence_ms || wait < 0) wait = r->silence_ms;
        const long n = plat_serial_read(r->port, junk, sizeof(junk), wait, 0);
        if (n < 0) return line_lost(r);
        if (n == 0 || plat_deadline_left_ms(deadline) == 0) break;
    }
    mark_quiet(r, 0);
}

int rtu_send(modbus_tcp_transport* t, int unit, const uint8_t* pdu, int length) {
    modbus_rtu_transport* r = rtu(t);
    if (!t->connected || !r->port) return MODBUS_ENOTCONN;
    if (length < 1 || length > MODBUS_MAX_PDU) return MODBUS_ESEND;
    const int wait = plat_deadline_left_ms(r->quiet_at);
    if (wait > 0) plat_sleep_ms(static_cast<unsigned>(wait));
    plat_serial_purge(r->port, PLAT_PURGE_INPUT);
    uint8_t frame[MODBUS_FRAME_SIZE];
    frame[0] = static_cast<uint8_t>(unit);
    memcpy(frame + 1, pdu, static_cast<size_t>(length));
    const uint16_t crc = modbus_crc16(frame, length + 1);
    frame[length + 1] = static_cast<uint8_t>(crc);
    frame[length + 2] = static_cast<uint8_t>(crc >> 8);
    const long sent = plat_serial_write(r->port, frame, static_cast<size_t>(length + 3), t->timeout_ms);
    if (sent < 0) {
        line_lost(r);
        return MODBUS_ENOTCONN;
    }
    memcpy(r->request, pdu, static_cast<size_t>(length));
    r->request_length = length;
    mark_quiet(r, 0);
    return sent == length + 3 ? MODBUS_OK : MODBUS_ESEND;
}

// A broadcast gets no reply: a write counts as answered with its echo.
int broadcast_reply(modbus_rtu_transport* r, uint8_t* pdu, int capacity, int* pdu_length) {
    const uint8_t function = r->request_length > 0 ? r->request[0] : 0;
    if (function != 5 && function != 6 && function != 15 && function != 16) return MODBUS_ENOREPLY;
    if (plat_serial_drain(r->port, r->base.timeout_ms) != 0) {
        line_lost(r);
        return MODBUS_ENOTCONN;
    }
    mark_quiet(r, kTurnaroundMs);
    if (capacity < 5 || r->request_length < 5) return MODBUS_ESHORT;
    memcpy(pdu, r->request, 5);
    *pdu_length = 5;
    return MODBUS_OK;
}

int rtu_recv(modbus_tcp_transport* t, int unit, uint8_t* pdu, int capacity, int* pdu_length) {
    modbus_rtu_transport* r = rtu(t);
    *pdu_length = 0;
    if (!t->connected || !r->port) return MODBUS_ENOTCONN;
    if (unit == 0) return broadcast_reply(r, pdu, capacity, pdu_length);
    const uint64_t deadline = plat_deadline_in(t->timeout_ms > 0 ? t->timeout_ms : 0);
    uint8_t frame[MODBUS_FRAME_SIZE];
    int have = 0;
    for (;;) {
        const int want = rtu_reply_length(frame, have);
        if (want < 0) {
            resynchronise(r, deadline);
            return t->connected ? MODBUS_EFUNCTION : MODBUS_ENOTCONN;
        }
        if (have >= want) break;
        const int left = plat_deadline_left_ms(deadline);
        const long n = left == 0 ? 0 : plat_serial_read(r->port, frame + have, static_cast<size_t>(want - have), left, 0);
        if (n < 0) {
            line_lost(r);
            return MODBUS_ENOTCONN;
        }
        have += static_cast<int>(n);
        if (have < want && plat_deadline_left_ms(deadline) == 0) {
            if (have == 0) return MODBUS_ENOREPLY;
            resynchronise(r, plat_deadline_in(t->timeout_ms));
            return t->connected ? MODBUS_ESHORT : MODBUS_ENOTCONN;
        }
    }
    const int rc = rtu_parse_reply(frame, have, unit, pdu, capacity, pdu_length);
    if (rc == MODBUS_ECRC || rc == MODBUS_EUNIT) {
        resynchronise(r, plat_deadline_in(t->timeout_ms));
        if (!t->connected) return MODBUS_ENOTCONN;
    } else {
        mark_quiet(r, 0);
    }
    return rc;
}

void rtu_close_base(modbus_tcp_transport* t) { rtu_close(rtu(t)); }
void rtu_delete_nothing(modbus_tcp_transport*) {}

} // namespace

extern "C" {

uint16_t modbus_crc16(const uint8_t* data, int length) {
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

int rtu_reply_length(const uint8_t* frame, int have) {
    if (have < 2) return 5;
    const uint8_t function = frame[1];
    if (function & 0x80) return 5;
    if (function >= 1 && function <= 4) return have < 3 ? 5 : 5 + frame[2];
    if (function == 5 || function == 6 || function == 15 || function == 16) return 8;
    return -1;
}

int rtu_parse_reply(const uint8_t* frame, int length, int unit, uint8_t* pdu, int capacity, int* pdu_length) {
    *pdu_length = 0;
    if (length < 5) return MODBUS_ESHORT;
    const uint16_t crc = modbus_crc16(frame, length - 2);
    if (frame[length - 2] != static_cast<uint8_t>(crc) || frame[length - 1] != static_cast<uint8_t>(crc >> 8))
        return MODBUS_ECRC;
    if (frame[0] != static_cast<uint8_t>(unit)) return MODBUS_EUNIT;
    const int n = length - 3;
    if (n > capacity) return MODBUS_ESHORT;
    memcpy(pdu, frame + 1, static_cast<size_t>(n));
    *pdu_length = n;
    return (pdu[0] & 0x80) ? modbus_exception_code(pdu[1]) : MODBUS_OK;
}

modbus_rtu_transport* rtu_new(void) {
    auto* r = static_cast<modbus_rtu_transport*>(calloc(1, sizeof(modbus_rtu_transport)));
    if (!r) return nullptr;
    r->base.close = rtu_close_base;
    r->base.recv = rtu_recv;
    r->base.send = rtu_send;
    r->base.del = rtu_delete_nothing;
    r->base.timeout_ms = MODBUS_REPLY_TIMEOUT_MS;
    r->silence_ms = 2;
    return r;
}

int rtu_open(modbus_rtu_transport* r, const char* line, const modbus_rtu_settings* s) {
    rtu_close(r);
    PlatSerial* port = nullptr;
    if (!line || plat_serial_open(line, &port) != 0) return MODBUS_ENOTCONN;
    const PlatSerialConfig config = {s->baud, s->parity, s->stop_bits, 8};
    if (s->baud < 1 || plat_serial_configure(port, &config) != 0) {
        plat_serial_close(port);
        return MODBUS_ENOTCONN;
    }
    plat_serial_purge(port, PLAT_PURGE_INPUT | PLAT_PURGE_OUTPUT);
    r->port = port;
    r->base.connected = 1;
    r->base.timeout_ms = s->timeout_ms > 0 ? s->timeout_ms : MODBUS_REPLY_TIMEOUT_MS;
    // 3.5 characters of start, 8 data, parity and stop bits; above 19200
    // baud a fixed 1.75 ms. Never below 2 ms (the read waits count whole ms).
    const int bits = 1 + 8 + (s->parity != PLAT_PARITY_NONE ? 1 : 0) + s->stop_bits;
    const long micros = s->baud > 19200 ? 1750 : 3500L * bits * 1000 / s->baud;
    r->silence_ms = micros < 2000 ? 2 : static_cast<int>((micros + 999) / 1000);
    r->quiet_at = 0;
    return MODBUS_OK;
}

void rtu_close(modbus_rtu_transport* r) {
    if (!r) return;
    plat_serial_close(r->port);
    r->port = nullptr;
    r->base.connected = 0;
}

void rtu_free(modbus_rtu_transport* r) {
    if (!r) return;
    rtu_close(r);
    free(r);
}

} // extern "C"
