// MODBUS master (request PDUs, reply checks) and the block queue.
//
// Decisions where the behaviour was open:
// - Read replies are checked in the protocol's order and with its codes
//   (length below 2: 11; length below byte count + 1: 11; registers: byte
//   count other than 2 x count: 21), then by these added checks, which
//   keep every read inside the reply's data:
//   - the PDU must also hold the last announced byte (length below byte
//     count + 2: 11); the protocol's own check lets a reply one byte short
//     through and would hand back a byte the reply never carried;
//   - a bit reply must announce at least ceil(count / 8) bytes, else 21: the
//     items past the announced bytes would be read from bytes the reply
//     never carried and reported as good values;
//   - a bit reply must announce no more than the destination holds, else
//     21, so nothing is copied past the destination buffer.
// - Reads are refused with 40 before anything is sent when the count is
//   outside what one reply can carry (bits 1..2000, registers 1..125) or
//   does not fit the destination.
// - Block buffers are zeroed when a block is created or reused and when
//   they grow, and the spare bits of the last byte of a multiple-coil write
//   are cleared, so nothing stale goes on the wire.
// - Unit identifiers are 0..255: a unit outside that range is refused with
//   41 by queueing and result lookup, so a device can never address another
//   unit through the low 8 bits.
// - A write to an input register keeps its own table type in the write list
//   (the flush gives it 42 without traffic), so its result is 42 like a
//   write to a discrete input, not "never requested".
// - Blocks and their buffers are freed with the master.
// - Before a block is grown for an item, the whole list is searched for a
//   block that already holds it. Blocks of one list therefore never overlap,
//   and a later write to an item always replaces the earlier value: were
//   the item in two blocks, the older block, which goes out later, would
//   write the earlier value over the later one.
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "networks/modbus/modbus.h"
#include "platform/clock.h"

namespace {

void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint16_t load_host16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

void store_host16(uint8_t* p, uint16_t v) { memcpy(p, &v, sizeof(v)); }

int guarded_send(modbus_master* m, int unit, int length) {
    modbus_tcp_transport* t = m->transport;
    if (!t || !t->connected) return MODBUS_ENOTCONN;
    return t->send(t, unit, m->pdu, length);
}

int guarded_recv(modbus_master* m, int unit, int* length) {
    modbus_tcp_transport* t = m->transport;
    if (!t || !t->connected) return MODBUS_ENOTCONN;
    return t->recv(t, unit, m->pdu, MODBUS_PDU_SIZE, length);
}

void request5(modbus_master* m, int function, uint16_t a, uint16_t b) {
    m->pdu[0] = static_cast<uint8_t>(function);
    put16(m->pdu + 1, a);
    put16(m->pdu + 3, b);
}

// Checks the echo of a write reply (address/start and value/count).
int check_echo(modbus_master* m, int reply_length, uint16_t a, uint16_t b) {
    if (reply_length < 5) return MODBUS_ESHORT;
    if (get16(m->pdu + 1) != a || get16(m->pdu + 3) != b) return MODBUS_EMISMATCH;
    return MODBUS_OK;
}

// The protocol's length checks of a read reply.
int check_read_length(modbus_master* m, int reply_length) {
    if (reply_length < 2) return MODBUS_ESHORT;
    if (static_cast<uint32_t>(reply_length) < m->pdu[1] + 1u) return MODBUS_ESHORT;
    return MODBUS_OK;
}

// Added check: the reply holds every byte it announces.
int check_read_bytes(modbus_master* m, int reply_length) {
    return static_cast<uint32_t>(reply_length) < m->pdu[1] + 2u ? MODBUS_ESHORT : MODBUS_OK;
}

uint32_t bit_bytes(uint32_t count) { return (count + 7) / 8; }

bool is_bit_table(int type) { return type == MODBUS_COILS || type == MODBUS_DISCRETE_INPUTS; }

// The checks of a bit read reply in m->pdu, then its bytes into dest.
int finish_read_bits(modbus_master* m, int length, uint32_t count, uint8_t* dest, uint32_t dest_size) {
    int rc = check_read_length(m, length);
    if (rc == MODBUS_OK) rc = check_read_bytes(m, length);
    if (rc != MODBUS_OK) return rc;
    const uint32_t byte_count = m->pdu[1];
    if (byte_count < bit_bytes(count) || byte_count > dest_size) return MODBUS_EMISMATCH;
    memcpy(dest, m->pdu + 2, byte_count);
    return MODBUS_OK;
}

// The checks of a register read reply in m->pdu, then its registers into dest.
int finish_read_registers(modbus_master* m, int length, uint32_t count, uint8_t* dest, uint32_t) {
    int rc = check_read_length(m, length);
    if (rc != MODBUS_OK) return rc;
    if (m->pdu[1] != 2 * count) return MODBUS_EMISMATCH;
    rc = check_read_bytes(m, length);
    if (rc != MODBUS_OK) return rc;
    for (uint32_t i = 0; i < count; ++i) store_host16(dest + 2 * i, get16(m->pdu + 2 + 2 * i));
    return MODBUS_OK;
}

// Function 15 into m->pdu (spare bits of the last byte cleared); its length.
int build_multiple_coils(modbus_master* m, uint16_t start, uint32_t count, const uint8_t* bits) {
    const uint32_t bytes = bit_bytes(count);
    request5(m, 15, start, static_cast<uint16_t>(count));
    m->pdu[5] = static_cast<uint8_t>(bytes);
    memcpy(m->pdu + 6, bits, bytes);
    if (count % 8) m->pdu[5 + bytes] &= static_cast<uint8_t>((1u << (count % 8)) - 1);
    return static_cast<int>(6 + bytes);
}

// Function 16 into m->pdu; its length.
int build_multiple_registers(modbus_master* m, uint16_t start, uint32_t count, const uint8_t* values) {
    request5(m, 16, start, static_cast<uint16_t>(count));
    m->pdu[5] = static_cast<uint8_t>(2 * count);
    for (uint32_t i = 0; i < count; ++i) put16(m->pdu + 6 + 2 * i, load_host16(values + 2 * i));
    return static_cast<int>(6 + 2 * count);
}

// Makes sure the block's buffer holds its items; new bytes are zero.
bool ensure_buffer(modbus_block* b) {
    uint32_t need, size;
    if (is_bit_table(b->type)) {
        need = bit_bytes(b->count);
        size = 2 * (b->count / 8);
        if (size < need) size = need;
    } else {
        need = 2 * b->count;
        size = need;
    }
    if (b->capacity >= need) return true;
    auto* grown = static_cast<uint8_t*>(realloc(b->data, size));
    if (!grown) return false;
    memset(grown + b->capacity, 0, size - b->capacity);
    b->data = grown;
    b->capacity = size;
    return true;
}

modbus_block** list_of(modbus_master* m, QvOperation mode) {
    return mode == QV_WRITE ? &m->write_list : &m->read_list;
}

void free_blocks(modbus_block* b) {
    while (b) {
        modbus_block* next = b->next;
        free(b->data);
        free(b);
        b = next;
    }
}

bool valid_unit(int unit) { return unit >= 0 && unit <= 255; }

// The block is of the table and unit and start <= a < start + count.
inline bool covers(const modbus_block* b, int unit, int table_type, uint32_t a) {
    return b->type == table_type && b->unit == unit && a - b->start < b->count;
}

int run_write(modbus_master* m, modbus_block* b) {
    if (b->type == MODBUS_COILS) {
        if (b->count == 1) return modbus_write_single_coil(m, b->unit, b->start, b->data[0] & 1);
        return modbus_write_multiple_coils(m, b->unit, b->start, b->count, b->data);
    }
    if (b->type == MODBUS_HOLDING_REGISTERS) {
        if (b->count == 1) return modbus_write_single_register(m, b->unit, b->start, load_host16(b->data));
        return modbus_write_multiple_registers(m, b->unit, b->start, b->count, b->data);
    }
    return MODBUS_EREADONLY;
}

int run_read(modbus_master* m, modbus_block* b) {
    if (is_bit_table(b->type)) {
        const int function = b->type == MODBUS_COILS ? 1 : 2;
        if (b->count == 1) {
            int r = modbus_read_single_bit(m, b->unit, function, b->start);
            if (r == 1 || r == 2) {
                b->data[0] = r == 1 ? 1 : 0;
                return MODBUS_OK;
            }
            return r;
        }
        return modbus_read_bits(m, b->unit, function, b->start, b->count, b->data, b->capacity);
    }
    const int function = b->type == MODBUS_HOLDING_REGISTERS ? 3 : 4;
    return modbus_read_registers(m, b->unit, function, b->start, b->count, b->data, b->capacity);
}

// ---- Pipelined flush ----

// A request sent and not yet answered.
struct InFlight {
    modbus_block* block;
    uint16_t transaction;
    uint8_t function;
    uint16_t echo; // the value or count a write reply echoes
    uint64_t deadline;
};

// The request of block b into m->pdu: its length, or 0 with *status set
// when the block goes out without traffic.
int block_request(modbus_master* m, modbus_block* b, bool write, uint16_t* echo, int* status) {
    *echo = 0;
    if (!write) {
        const bool bits = is_bit_table(b->type);
        const int function = bits ? (b->type == MODBUS_COILS ? 1 : 2) : (b->type == MODBUS_HOLDING_REGISTERS ? 3 : 4);
        request5(m, function, b->start, static_cast<uint16_t>(b->count));
        return 5;
    }
    if (b->type == MODBUS_COILS) {
        if (b->count > 1) {
            *echo = static_cast<uint16_t>(b->count);
            return build_multiple_coils(m, b->start, b->count, b->data);
        }
        *echo = (b->data[0] & 1) ? 0xFF00 : 0x0000;
        request5(m, 5, b->start, *echo);
        return 5;
    }
    if (b->type == MODBUS_HOLDING_REGISTERS) {
        if (b->count > 1) {
            *echo = static_cast<uint16_t>(b->count);
            return build_multiple_registers(m, b->start, b->count, b->data);
        }
        *echo = load_host16(b->data);
        request5(m, 6, b->start, *echo);
        return 5;
    }
    *status = MODBUS_EREADONLY;
    return 0;
}

// The status of the reply in m->pdu to request f.
int block_reply(modbus_master* m, const InFlight& f, int unit, int length) {
    modbus_block* b = f.block;
    if (unit != b->unit) return MODBUS_EUNIT;
    if (m->pdu[0] & 0x80) return length < 2 ? MODBUS_ESHORT : modbus_exception_code(m->pdu[1]);
    if (m->pdu[0] != f.function) return MODBUS_EFUNCTION;
    if (f.function >= 5) return check_echo(m, length, b->start, f.echo);
    if (f.function <= 2) return finish_read_bits(m, length, b->count, b->data, b->capacity);
    return finish_read_registers(m, length, b->count, b->data, b->capacity);
}

// Gives every request in flight the status and forgets them.
void settle_all(InFlight* flight, int* n, int status) {
    for (int i = 0; i < *n; ++i) flight[i].block->status = status;
    *n = 0;
}

// Waits for the next reply and settles the request it answers, or those
// whose time ran out. Lost connection: 30.
int settle_next(modbus_master* m, InFlight* flight, int* n) {
    modbus_tcp_transport* t = m->transport;
    uint64_t soonest = flight[0].deadline;
    for (int i = 1; i < *n; ++i)
        if (flight[i].deadline < soonest) soonest = flight[i].deadline;
    int length, unit;
    uint16_t transaction;
    const int rc = t->recv_any(t, soonest, m->pdu, MODBUS_PDU_SIZE, &length, &transaction, &unit);
    if (rc == MODBUS_ENOTCONN || !t->connected) return MODBUS_ENOTCONN;
    if (rc == MODBUS_ENOREPLY) {
        for (int i = *n - 1; i >= 0; --i) {
            if (plat_deadline_left_ms(flight[i].deadline) != 0) continue;
            flight[i].block->status = MODBUS_ENOREPLY;
            flight[i] = flight[--*n];
        }
        return MODBUS_OK;
    }
    // A broken frame was thrown away with whatever followed it.
    if (rc != MODBUS_OK) {
        settle_all(flight, n, rc);
        return MODBUS_OK;
    }
    for (int i = 0; i < *n; ++i) {
        if (flight[i].transaction != transaction) continue;
        flight[i].block->status = block_reply(m, flight[i], unit, length);
        flight[i] = flight[--*n];
        break;
    }
    return MODBUS_OK; // a reply that matches nothing in flight is a late one: dropped
}

// The connection broke: the requests in flight and the blocks not yet sent get 30.
int connection_lost(InFlight* flight, int n, modbus_block* unsent) {
    settle_all(flight, &n, MODBUS_ENOTCONN);
    for (; unsent; unsent = unsent->next) unsent->status = MODBUS_ENOTCONN;
    return MODBUS_ENOTCONN;
}

// Runs one list with up to max_outstanding requests in flight; 30 when the
// connection was lost (every block not yet answered then has 30).
int run_pipelined(modbus_master* m, modbus_block* list, bool write) {
    modbus_tcp_transport* t = m->transport;
    const int window = m->max_outstanding > 16 ? 16 : m->max_outstanding;
    InFlight flight[16];
    int n = 0;
    for (modbus_block* next = list;;) {
        while (n < window && next) {
            modbus_block* b = next;
            next = next->next;
            InFlight f = {b, 0, 0, 0, 0};
            const int length = block_request(m, b, write, &f.echo, &b->status);
            if (length == 0) continue;
            f.function = m->pdu[0];
            b->status = t->connected ? t->send(t, b->unit, m->pdu, length) : MODBUS_ENOTCONN;
            if (b->status == MODBUS_ENOTCONN) return connection_lost(flight, n, next);
            if (b->status != MODBUS_OK) continue;
            b->status = MODBUS_EPENDING;
            f.transaction = t->transaction;
            f.deadline = plat_deadline_in(t->timeout_ms > 0 ? t->timeout_ms : 0);
            flight[n++] = f;
        }
        if (n == 0) break;
        if (settle_next(m, flight, &n) == MODBUS_ENOTCONN) return connection_lost(flight, n, next);
    }
    return t->connected ? MODBUS_OK : MODBUS_ENOTCONN;
}

// Writes, then reads (each list pipelined; the reads start once every
// write is answered); the last failing block's status, in flush order.
int flush_pipelined(modbus_master* m) {
    const bool lost = run_pipelined(m, m->write_list, true) == MODBUS_ENOTCONN;
    if (lost) {
        for (modbus_block* b = m->read_list; b; b = b->next) b->status = MODBUS_ENOTCONN;
    } else {
        run_pipelined(m, m->read_list, false);
    }
    int last = MODBUS_OK;
    for (modbus_block* list : {m->write_list, m->read_list})
        for (modbus_block* b = list; b; b = b->next)
            if (b->status != MODBUS_OK) last = b->status;
    return last;
}

} // namespace

extern "C" {

modbus_master* modbus_master_new(modbus_tcp_transport* transport) {
    auto* m = static_cast<modbus_master*>(calloc(1, sizeof(modbus_master)));
    if (m) m->transport = transport;
    return m;
}

void modbus_master_free(modbus_master* m) {
    if (!m) return;
    free_blocks(m->free_list);
    free_blocks(m->read_list);
    free_blocks(m->write_list);
    free(m);
}

int modbus_transact(modbus_master* m, int unit, int request_length, int* reply_length) {
    *reply_length = 0;
    const uint8_t function = m->pdu[0];
    int rc = guarded_send(m, unit, request_length);
    if (rc != MODBUS_OK) return rc;
    rc = guarded_recv(m, unit, reply_length);
    if (rc != MODBUS_OK) return rc;
    return m->pdu[0] == function ? MODBUS_OK : MODBUS_EFUNCTION;
}

int modbus_read_bits(modbus_master* m, int unit, int function, uint16_t start, uint32_t count,
                     uint8_t* dest, uint32_t dest_size) {
    if (count < 1 || count > 2000 || dest_size < bit_bytes(count)) return MODBUS_ECOUNT;
    request5(m, function, start, static_cast<uint16_t>(count));
    int length;
    int rc = modbus_transact(m, unit, 5, &length);
    return rc != MODBUS_OK ? rc : finish_read_bits(m, length, count, dest, dest_size);
}

int modbus_read_registers(modbus_master* m, int unit, int function, uint16_t start, uint32_t count,
                          uint8_t* dest, uint32_t dest_size) {
    if (count < 1 || count > 125 || dest_size < 2 * count) return MODBUS_ECOUNT;
    request5(m, function, start, static_cast<uint16_t>(count));
    int length;
    int rc = modbus_transact(m, unit, 5, &length);
    return rc != MODBUS_OK ? rc : finish_read_registers(m, length, count, dest, dest_size);
}

int modbus_read_single_bit(modbus_master* m, int unit, int function, uint16_t address) {
    uint8_t byte = 0;
    int rc = modbus_read_bits(m, unit, function, address, 1, &byte, 1);
    if (rc != MODBUS_OK) return rc;
    return (byte & 1) ? 1 : 2;
}

int modbus_write_single_coil(modbus_master* m, int unit, uint16_t address, int on) {
    const uint16_t value = on ? 0xFF00 : 0x0000;
    request5(m, 5, address, value);
    int length;
    int rc = modbus_transact(m, unit, 5, &length);
    return rc != MODBUS_OK ? rc : check_echo(m, length, address, value);
}

int modbus_write_single_register(modbus_master* m, int unit, uint16_t address, uint16_t value) {
    request5(m, 6, address, value);
    int length;
    int rc = modbus_transact(m, unit, 5, &length);
    return rc != MODBUS_OK ? rc : check_echo(m, length, address, value);
}

int modbus_write_multiple_coils(modbus_master* m, int unit, uint16_t start, uint32_t count,
                                const uint8_t* bits) {
    if (count < 1 || count > 1968) return MODBUS_ECOUNT;
    const int request_length = build_multiple_coils(m, start, count, bits);
    int length;
    int rc = modbus_transact(m, unit, request_length, &length);
    return rc != MODBUS_OK ? rc : check_echo(m, length, start, static_cast<uint16_t>(count));
}

// At most 120 registers per write (not the protocol's 123).
int modbus_write_multiple_registers(modbus_master* m, int unit, uint16_t start, uint32_t count,
                                    const uint8_t* values) {
    if (count < 1 || count > 120) return MODBUS_ECOUNT;
    const int request_length = build_multiple_registers(m, start, count, values);
    int length;
    int rc = modbus_transact(m, unit, request_length, &length);
    return rc != MODBUS_OK ? rc : check_echo(m, length, start, static_cast<uint16_t>(count));
}

// Names are read in one pass that never looks past the terminating NUL or
// past the seventh character: up to six leading decimal digits, then what
// follows them decides the form. The names other than six digits are read
// here, out of line, so that the usual name needs no stack frame.
[[gnu::noinline]] static int parse_item_other(const unsigned char* p, int* table_type, uint16_t* address) {
    // The digits are gathered first and combined afterwards, so that the
    // usual six-digit name needs no chain of multiply-adds.
    uint32_t d[6];
    int i = 0;
    for (; i < 6; ++i) {
        d[i] = static_cast<uint32_t>(p[i]) - '0';
        if (d[i] > 9) break;
    }
    int type;
    uint32_t value;
    if (i == 6 && p[6] == '\0') {
        // Six digits: the table, then the address.
        type = static_cast<int>(d[0]);
        value = d[1] * 10000u + d[2] * 1000u + d[3] * 100u + d[4] * 10u + d[5];
    } else if (i <= 5 && p[i] == '\0') {
        // Up to five digits (none included): a holding register.
        type = MODBUS_HOLDING_REGISTERS;
        value = 0;
        for (int k = 0; k < i; ++k) value = value * 10 + d[k];
    } else if (i == 1 && (p[1] == 'x' || p[1] == 'X')) {
        // The table, 'x', four hexadecimal digits.
        type = p[0] - '0';
        value = 0;
        for (int k = 2; k < 6; ++k) {
            const unsigned char c = p[k];
            uint32_t digit;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10u;
            else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10u;
            else return MODBUS_EITEM;
            value = value * 16 + digit;
        }
        if (p[6] != '\0') return MODBUS_EITEM;
    } else {
        return MODBUS_EITEM;
    }
    if (type == 2 || type > 4 || value > 65535) return MODBUS_EITEM;
    *table_type = type;
    *address = static_cast<uint16_t>(value);
    return MODBUS_OK;
}

// Inlined into the per-item routines, which run once per item and slot:
// the usual name, six digits, is read in registers only, each character
// only after the one before it was a digit.
static inline __attribute__((always_inline)) int parse_item(const char* name, int* table_type,
                                                            uint16_t* address) {
    if (!name) return MODBUS_EITEM;
    const auto* p = reinterpret_cast<const unsigned char*>(name);
    const uint32_t d0 = static_cast<uint32_t>(p[0]) - '0';
    if (d0 > 9) return parse_item_other(p, table_type, address);
    const uint32_t d1 = static_cast<uint32_t>(p[1]) - '0';
    if (d1 > 9) return parse_item_other(p, table_type, address);
    const uint32_t d2 = static_cast<uint32_t>(p[2]) - '0';
    if (d2 > 9) return parse_item_other(p, table_type, address);
    const uint32_t d3 = static_cast<uint32_t>(p[3]) - '0';
    if (d3 > 9) return parse_item_other(p, table_type, address);
    const uint32_t d4 = static_cast<uint32_t>(p[4]) - '0';
    if (d4 > 9) return parse_item_other(p, table_type, address);
    const uint32_t d5 = static_cast<uint32_t>(p[5]) - '0';
    if (d5 > 9 || p[6] != '\0') return parse_item_other(p, table_type, address);
    const uint32_t value = d1 * 10000u + d2 * 1000u + d3 * 100u + d4 * 10u + d5;
    if (d0 == 2 || d0 > 4 || value > 65535) return MODBUS_EITEM;
    *table_type = static_cast<int>(d0);
    *address = static_cast<uint16_t>(value);
    return MODBUS_OK;
}

int modbus_parse_item(const char* name, int* table_type, uint16_t* address) {
    return parse_item(name, table_type, address);
}

// A register block stops at 115 registers; a bit block grown one item at a
// time stops at 1841 bits.
int modbus_block_full(const modbus_block* b) {
    if (is_bit_table(b->type)) return b->count % 7 == 0 && b->count + 1 > 1840;
    return 2 * b->count + 2 > 230;
}

// Grows block b by address a, at its end or (down) in front of its start;
// false when its buffer cannot grow.
static bool grow_block(modbus_block* b, uint32_t a, bool down) {
    b->count += 1;
    if (!ensure_buffer(b)) {
        b->count -= 1;
        return false;
    }
    if (!down) return true;
    // Items are kept by position from start: move the held values up one slot.
    b->start = static_cast<uint16_t>(a);
    if (is_bit_table(b->type)) {
        for (uint32_t i = b->count - 1; i > 0; --i) {
            const int bit = (b->data[(i - 1) / 8] >> ((i - 1) % 8)) & 1;
            const uint8_t mask = static_cast<uint8_t>(1u << (i % 8));
            b->data[i / 8] = static_cast<uint8_t>(bit ? (b->data[i / 8] | mask) : (b->data[i / 8] & ~mask));
        }
        b->data[0] &= static_cast<uint8_t>(~1u);
    } else {
        memmove(b->data + 2, b->data, 2 * (b->count - 1));
        store_host16(b->data, 0);
    }
    return true;
}

// A block of one item at the front of list, from the free list or new;
// null when memory runs out.
static modbus_block* new_block(modbus_master* m, modbus_block** list, int unit, int table_type, uint16_t address) {
    modbus_block* b = m->free_list;
    if (b) {
        m->free_list = b->next;
    } else {
        b = static_cast<modbus_block*>(calloc(1, sizeof(modbus_block)));
        if (!b) return nullptr;
    }
    if (b->capacity < 8) {
        auto* data = static_cast<uint8_t*>(realloc(b->data, 8));
        if (!data) {
            b->next = m->free_list;
            m->free_list = b;
            return nullptr;
        }
        b->data = data;
        b->capacity = 8;
    }
    memset(b->data, 0, b->capacity);
    b->unit = static_cast<uint8_t>(unit);
    b->start = address;
    b->count = 1;
    b->type = table_type;
    b->status = MODBUS_EPENDING;
    b->next = *list;
    *list = b;
    return b;
}

modbus_block* modbus_add_block(modbus_master* m, int unit, QvOperation mode, int table_type, uint16_t address) {
    modbus_block** list = list_of(m, mode);
    modbus_block** hint = mode == QV_WRITE ? &m->write_hint : &m->read_hint;
    uint32_t* list_end = mode == QV_WRITE ? &m->write_end : &m->read_end;
    const uint32_t a = address;
    modbus_block* h = *hint;
    if (h && covers(h, unit, table_type, a)) return h;

    // Find the block that holds the item, else the first one (from the
    // front) that can grow by it. Past the end of every block of the list,
    // only the block holding a - 1 can grow by a: when that is the hint,
    // the scan is not needed.
    modbus_block* grow = nullptr;
    bool down = false;
    if (h && a >= *list_end && a > 0 && covers(h, unit, table_type, a - 1)) {
        if (!modbus_block_full(h)) grow = h;
    } else {
        for (modbus_block* b = *list; b; b = b->next) {
            if (b->type != table_type || b->unit != unit) continue;
            const uint32_t start = b->start;
            if (a - start < b->count) {
                *hint = b;
                return b;
            }
            if (grow || modbus_block_full(b)) continue;
            if (a == start + b->count) {
                grow = b;
            } else if (mode == QV_READ && a + 1 == start) {
                grow = b;
                down = true;
            }
        }
    }

    modbus_block* b = grow ? (grow_block(grow, a, down) ? grow : nullptr)
                           : new_block(m, list, unit, table_type, address);
    if (!b) return nullptr;
    if (a + 1 > *list_end) *list_end = a + 1;
    *hint = b;
    return b;
}

// Blocks of one list never overlap, so the hint, when it holds the item,
// is the block the search from the front would find.
modbus_block* modbus_find_block(modbus_master* m, int unit, int table_type, uint16_t address) {
    const uint32_t a = address;
    modbus_block** hints[2] = {&m->read_hint, &m->write_hint};
    modbus_block* lists[2] = {m->read_list, m->write_list};
    for (int i = 0; i < 2; ++i) {
        modbus_block* h = *hints[i];
        if (h && covers(h, unit, table_type, a)) return h;
        for (modbus_block* b = lists[i]; b; b = b->next) {
            if (covers(b, unit, table_type, a)) {
                *hints[i] = b;
                return b;
            }
        }
    }
    return nullptr;
}

// Largest register block (the bound modbus_block_full keeps).
constexpr uint32_t kMaxRegisters = 115;

// Grows block b to hold [start, end), which holds the block; false (b
// unchanged) when its buffer cannot grow.
static bool stretch_block(modbus_block* b, uint32_t start, uint32_t end) {
    const uint32_t count = b->count;
    b->count = end - start;
    const bool room = ensure_buffer(b);
    b->count = count;
    if (!room) return false;
    for (uint32_t a = b->start + b->count; a < end; ++a) grow_block(b, a, false);
    for (uint32_t a = b->start; a > start; --a) grow_block(b, a - 1, true);
    return true;
}

// Places registers [a, a + n) in one block of the list: the block that
// already holds any of them grows to hold them all (41 past the last
// address, 45 when two blocks hold some or the block would exceed the
// bound), else the first neighbour with room grows (a read block at either
// end, a write block at its end), else a new block holds them. *out is
// null when memory runs out (the item then stays unqueued).
static int place_span(modbus_master* m, int unit, QvOperation mode, int type, uint32_t a, uint32_t n,
                      modbus_block** out) {
    *out = nullptr;
    const uint32_t end = a + n;
    if (end > 65536) return MODBUS_EITEM;
    modbus_block* held = nullptr;
    modbus_block* neighbour = nullptr;
    for (modbus_block* b = *list_of(m, mode); b; b = b->next) {
        if (b->type != type || b->unit != unit) continue;
        const uint32_t bs = b->start, be = bs + b->count;
        if (bs < end && a < be) {
            if (held) return MODBUS_ESPAN;
            held = b;
        } else if (!neighbour && (be == a || (mode == QV_READ && end == bs)) && b->count + n <= kMaxRegisters) {
            neighbour = b;
        }
    }
    modbus_block* b = held ? held : neighbour;
    if (b) {
        const uint32_t start = a < b->start ? a : b->start;
        const uint32_t stop = end > b->start + b->count ? end : b->start + b->count;
        if (stop - start > kMaxRegisters) return MODBUS_ESPAN;
        if (!stretch_block(b, start, stop)) return MODBUS_OK;
    } else {
        b = new_block(m, list_of(m, mode), unit, type, static_cast<uint16_t>(a));
        if (!b) return MODBUS_OK;
        if (!stretch_block(b, a, end)) {
            // Back to the free list: a lone zero register must never be written.
            *list_of(m, mode) = b->next;
            b->next = m->free_list;
            m->free_list = b;
            return MODBUS_OK;
        }
    }
    uint32_t* list_end = mode == QV_WRITE ? &m->write_end : &m->read_end;
    if (end > *list_end) *list_end = end;
    *(mode == QV_WRITE ? &m->write_hint : &m->read_hint) = b;
    *out = b;
    return MODBUS_OK;
}

// Parses a typed item: a register table, its registers within the table.
static int typed_item(int unit, const char* name, const modbus_type* t, int* type, uint16_t* address) {
    if (!valid_unit(unit) || parse_item(name, type, address) != MODBUS_OK || is_bit_table(*type)) return MODBUS_EITEM;
    return static_cast<uint32_t>(*address) + t->registers > 65536 ? MODBUS_EITEM : MODBUS_OK;
}

int modbus_queue_read_typed(modbus_master* m, int unit, const char* name, const modbus_type* t) {
    int type;
    uint16_t address;
    int rc = typed_item(unit, name, t, &type, &address);
    modbus_block* b;
    return rc != MODBUS_OK ? rc : place_span(m, unit, QV_READ, type, address, static_cast<uint32_t>(t->registers), &b);
}

int modbus_queue_write_typed(modbus_master* m, int unit, const char* name, const modbus_type* t, double value) {
    int type;
    uint16_t address;
    int rc = typed_item(unit, name, t, &type, &address);
    if (rc != MODBUS_OK) return rc;
    uint16_t regs[4];
    rc = modbus_encode(t, value, regs);
    if (rc != MODBUS_OK) return rc;
    modbus_block* b;
    rc = place_span(m, unit, QV_WRITE, type, address, static_cast<uint32_t>(t->registers), &b);
    if (rc != MODBUS_OK || !b) return rc;
    const uint32_t i = static_cast<uint32_t>(address - b->start);
    for (int k = 0; k < t->registers; ++k) store_host16(b->data + 2 * (i + k), regs[k]);
    return MODBUS_OK;
}

int modbus_get_result_typed(modbus_master* m, int unit, const char* name, const modbus_type* t, double* value) {
    *value = 0;
    int type;
    uint16_t address;
    int rc = typed_item(unit, name, t, &type, &address);
    if (rc != MODBUS_OK) return rc;
    modbus_block* b = modbus_find_block(m, unit, type, address);
    // The item was queued with fewer registers (another flag): never requested as this type.
    if (!b || !covers(b, unit, type, static_cast<uint32_t>(address) + t->registers - 1)) return MODBUS_ENOTREQUESTED;
    uint16_t regs[4];
    const uint32_t i = static_cast<uint32_t>(address - b->start);
    for (int k = 0; k < t->registers; ++k) regs[k] = load_host16(b->data + 2 * (i + k));
    *value = modbus_decode(t, regs);
    return b->status;
}

// The item in a block found or made by the full search; out of line so that
// the usual item needs no stack frame. Out of memory leaves the item
// unqueued; its result is then 43.
[[gnu::noinline]] static int queue_read_other(modbus_master* m, int unit, int type, uint16_t address) {
    (void)modbus_add_block(m, unit, QV_READ, type, address);
    return MODBUS_OK;
}

// The item's value from block b, which holds it, and the block's code.
static inline int block_value(const modbus_block* b, int type, uint16_t address, int16_t* value) {
    const uint32_t i = static_cast<uint32_t>(address - b->start);
    if (is_bit_table(type)) {
        if (b->status != MODBUS_OK) return b->status;
        *value = (b->data[i / 8] >> (i % 8)) & 1;
        return MODBUS_OK;
    }
    *value = static_cast<int16_t>(load_host16(b->data + 2 * i));
    return b->status;
}

// The result of an item outside the read hint, after the full search.
[[gnu::noinline]] static int result_other(modbus_master* m, int unit, int type, uint16_t address, int16_t* value) {
    const modbus_block* b = modbus_find_block(m, unit, type, address);
    return b ? block_value(b, type, address, value) : MODBUS_ENOTREQUESTED;
}

int modbus_queue_read(modbus_master* m, int unit, const char* name) {
    int type;
    uint16_t address;
    if (!valid_unit(unit) || parse_item(name, &type, &address) != MODBUS_OK) return MODBUS_EITEM;
    // The usual case without a call: the item is in the hint, or comes just
    // after it, past every block of the list, with room in the buffer (the
    // same choice modbus_add_block makes).
    modbus_block* h = m->read_hint;
    if (h && h->type == type && h->unit == unit) {
        const uint32_t offset = static_cast<uint32_t>(address) - h->start;
        if (offset < h->count) return MODBUS_OK;
        if (offset == h->count && address >= m->read_end && !modbus_block_full(h) &&
            (is_bit_table(type) ? bit_bytes(h->count + 1) : 2 * (h->count + 1)) <= h->capacity) {
            h->count += 1;
            m->read_end = static_cast<uint32_t>(address) + 1;
            return MODBUS_OK;
        }
    }
    return queue_read_other(m, unit, type, address);
}

int modbus_queue_write(modbus_master* m, int unit, const char* name, int value) {
    int type;
    uint16_t address;
    if (!valid_unit(unit) || parse_item(name, &type, &address) != MODBUS_OK) return MODBUS_EITEM;
    modbus_block* b = modbus_add_block(m, unit, QV_WRITE, type, address);
    if (!b) return MODBUS_OK;
    const uint32_t i = static_cast<uint32_t>(address - b->start);
    const uint16_t v = static_cast<uint16_t>(value & 0xFFFF);
    if (type == MODBUS_COILS) {
        const uint8_t mask = static_cast<uint8_t>(1u << (i % 8));
        if (v) b->data[i / 8] |= mask;
        else b->data[i / 8] &= static_cast<uint8_t>(~mask);
    } else if (type == MODBUS_HOLDING_REGISTERS) {
        store_host16(b->data + 2 * i, v);
    }
    return MODBUS_OK;
}

int modbus_get_result(modbus_master* m, int unit, const char* name, int16_t* value) {
    *value = 0;
    int type;
    uint16_t address;
    if (!valid_unit(unit) || parse_item(name, &type, &address) != MODBUS_OK) return MODBUS_EITEM;
    const modbus_block* b = m->read_hint;
    if (!b || !covers(b, unit, type, address)) return result_other(m, unit, type, address, value);
    return block_value(b, type, address, value);
}

uint16_t modbus_block_register(const modbus_block* b, uint32_t i) { return load_host16(b->data + 2 * i); }

int modbus_flush(modbus_master* m) {
    if (m->max_outstanding > 1 && m->transport && m->transport->recv_any) return flush_pipelined(m);
    int last = MODBUS_OK;
    for (modbus_block* b = m->write_list; b; b = b->next) {
        b->status = run_write(m, b);
        if (b->status != MODBUS_OK) last = b->status;
    }
    for (modbus_block* b = m->read_list; b; b = b->next) {
        b->status = run_read(m, b);
        if (b->status != MODBUS_OK) last = b->status;
    }
    return last;
}

void modbus_reset(modbus_master* m) {
    m->read_hint = m->write_hint = nullptr;
    m->read_end = m->write_end = 0;
    for (modbus_block** list : {&m->read_list, &m->write_list}) {
        while (*list) {
            modbus_block* b = *list;
            *list = b->next;
            b->next = m->free_list;
            m->free_list = b;
        }
    }
}

} // extern "C"
