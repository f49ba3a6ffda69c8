// XKV packets: building, encoding, decoding and entry values. Decoding
// checks every length against the received bytes; values are read only
// from inside the data that a packet holds.
#include "networks/arcnet/xkv.h"

#include <cmath>
#include <climits>
#include <cstring>
#include <new>

#include "networks/arcnet/arcnet.h"

namespace {

// Stores the low 16 bits of v little-endian, low byte first; higher bits are dropped, so put16(at,
// 0x12345) writes 0x45, 0x23.
void put16(unsigned char* at, unsigned v) {
    at[0] = static_cast<unsigned char>(v);
    at[1] = static_cast<unsigned char>(v >> 8);
}
// Two little-endian halves, low half first, so 0x11223344 goes out as 44 33 22 11; get32 below
// reads the same order back.
void put32(unsigned char* at, uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
}
uint16_t get16(const unsigned char* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
uint32_t get32(const unsigned char* at) { return get16(at) | static_cast<uint32_t>(get16(at + 2)) << 16; }

// Clamps setp_count into 0..XKV_MAX_ENTRIES so every loop over entries stays inside the array,
// even when a caller left a negative or too large count.
int count_of(const xkv_packet* p) {
    return p->setp_count < 0 ? 0 : (p->setp_count > XKV_MAX_ENTRIES ? XKV_MAX_ENTRIES : p->setp_count);
}

// Where entry index's value is stored by xkv_set_value: after the values of
// the entries before it.
int stored_place(const xkv_packet* p, int index) {
    // Example: entries INT16, FLOAT, INT32 give entry 2 the place 2 + 4 = 6; an entry with an
    // unknown format adds 0.
    int place = 0;
    for (int i = 0; i < index; i++) place += xkv_format_size(p->entries[i].fmt);
    return place;
}

} // namespace

void xkv_packet_clear(xkv_packet* p) {
    std::memset(p, 0, sizeof *p);
    p->owner_handle = -1; // 0xFFFF
    // A built packet counts the whole data area as held, so xkv_get_setpoint accepts any place
    // inside it; arcnet_raw_to_xkv_packet lowers data_length to what arrived.
    p->data_length = XKV_DATA_SIZE;
}

xkv_request* xkv_request_new() {
    auto* r = new (std::nothrow) xkv_request;
    if (!r) return nullptr;
    xkv_packet_clear(&r->request);
    xkv_packet_clear(&r->response);
    r->status = 0;
    return r;
}

// Bytes of an entry's value in the data area; an unknown format gives 0 and so takes no room in
// offsets, places or dumps.
int xkv_format_size(int fmt) {
    switch (fmt) {
    case XKV_INT16:
    case XKV_UINT16: return 2;
    case XKV_FLOAT:
    case XKV_INT32:
    case XKV_UINT32: return 4;
    default: return 0;
    }
}

const char* xkv_format_name(int fmt) {
    switch (fmt) {
    case XKV_INT16: return "INT16";
    case XKV_UINT16: return "UINT16";
    case XKV_FLOAT: return "FLOAT";
    case XKV_INT32: return "INT32";
    case XKV_UINT32: return "UINT32";
    default: return "???";
    }
}

int xkv_add_setpoint(xkv_packet* p, int fmt, int setpoint) {
    const int n = count_of(p);
    // Checked against XKV_REQUEST_LIMIT rather than the array size, so xkv_find_request opens a
    // new packet once this one is full.
    if (n >= XKV_REQUEST_LIMIT) return ARCNET_REQUEST_LIMIT;
    // The offset stays 0xFFFF until xkv_compute_offsets runs before sending; the entry status
    // starts as XKV_STATUS_REQUEST.
    p->entries[n] = xkv_setpoint{8, 2, static_cast<uint8_t>(fmt), 0, XKV_STATUS_REQUEST,
                                 static_cast<uint16_t>(setpoint), 0xFFFF};
    p->setp_count = static_cast<int16_t>(n + 1);
    return ARCNET_OK;
}

int xkv_set_value(xkv_packet* p, int index, int status, XkvValueForm form, int32_t integer, float real) {
    if (index < 0 || index >= count_of(p)) return ARCNET_SETPOINT_NOT_FOUND;
    // The status is stored before the room check, so an entry whose value would not fit still gets
    // the new status while the call reports ARCNET_SETPOINT_NOT_FOUND.
    p->entries[index].status = static_cast<uint16_t>(status);
    const int place = stored_place(p, index);
    // The width follows the value form, not the entry's format, while the place follows the
    // earlier entries' formats: after one INT16 entry, index 1 written as INT32 fills data bytes
    // 2..5.
    const int width = form == XKV_VALUE_INT16 ? 2 : 4;
    if (place + width > XKV_DATA_SIZE) return ARCNET_SETPOINT_NOT_FOUND;
    unsigned char* at = p->data + place;
    if (form == XKV_VALUE_INT16) {
        put16(at, static_cast<uint32_t>(integer) & 0xFFFF);
    } else if (form == XKV_VALUE_INT32) {
        put32(at, static_cast<uint32_t>(integer));
    } else {
        // The float's bit pattern is copied, not converted, so 1.0f goes out as 00 00 80 3F.
        uint32_t bits;
        std::memcpy(&bits, &real, sizeof bits);
        put32(at, bits);
    }
    return ARCNET_OK;
}

void xkv_set_addresses(xkv_packet* p, int own_node, int dest_node, int command) {
    // Both the one-byte address and the 32-bit name take the node number, so node 42 gives source
    // 42 and source name 42.
    p->source = static_cast<uint8_t>(own_node);
    p->source_name = own_node;
    p->dest = static_cast<uint8_t>(dest_node);
    p->dest_name = dest_node;
    p->command = static_cast<int16_t>(command);
}

void xkv_compute_offsets(xkv_packet* p) {
    const int n = count_of(p);
    int sum = 0;
    for (int i = 0; i < n; i++) {
        // Example: two entries, INT32 then INT16, get 6 + 2 * XKV_ENTRY_SIZE and that plus 4;
        // xkv_get_setpoint subtracts the same 6 + XKV_ENTRY_SIZE * n to find a value.
        p->entries[i].offset = static_cast<uint16_t>(6 + XKV_ENTRY_SIZE * n + sum);
        sum += xkv_format_size(p->entries[i].fmt);
    }
}

int arcnet_xkv_to_raw_packet(const xkv_packet* p, unsigned char* b) {
    arcnet_trace(100, "...", 0, "arcnet_xkv_to_raw_packet");
    const int n = count_of(p);
    // Bytes of the fixed part not written below, such as 2..5, go out as zero.
    std::memset(b, 0, XKV_FIXED_SIZE);
    b[0] = p->source;
    b[1] = p->dest;
    b[6] = p->owner;
    b[7] = p->owner_task;
    put16(b + 8, static_cast<uint16_t>(p->command));
    put16(b + 10, static_cast<uint16_t>(p->handle));
    put16(b + 12, static_cast<uint16_t>(p->owner_handle));
    // The 32-bit name fields are filled from the one-byte addresses, not from source_name and
    // dest_name.
    put32(b + 14, p->source);
    put32(b + 18, p->dest);
    put16(b + 22, static_cast<uint16_t>(p->setp_command));
    put16(b + 24, static_cast<uint16_t>(n));
    unsigned char* e = b + XKV_FIXED_SIZE;
    for (int i = 0; i < n; i++, e += XKV_ENTRY_SIZE) {
        const xkv_setpoint& s = p->entries[i];
        e[0] = s.fixed0;
        e[1] = s.fixed1;
        e[2] = s.fmt;
        e[3] = s.reserved;
        put16(e + 4, s.status);
        put16(e + 6, s.setpoint);
        put16(e + 8, s.offset);
    }
    // Copies 4 bytes per entry whatever the formats; callers hand the returned count to
    // arcnet_send_packet as the payload length, and b must hold XKV_MAX_RAW bytes as the callers'
    // buffers do.
    std::memcpy(e, p->data, static_cast<size_t>(4 * n));
    return 22 + 14 * n;
}

int arcnet_raw_to_xkv_packet(const unsigned char* raw, int length, xkv_packet* p) {
    arcnet_trace(1000, "...", 0, "arcnet_raw_to_xkv_packet");
    // Clearing first and then zeroing data_length leaves every failure return with no entries and
    // no held data, so a later place lookup finds nothing in it.
    xkv_packet_clear(p);
    p->data_length = 0;
    if (!raw || length < XKV_FIXED_SIZE) return ARCNET_ILLEGAL_PACKET;
    p->source = raw[0];
    p->dest = raw[1];
    p->offset = get16(raw + 2);
    p->owner = raw[6];
    p->owner_task = raw[7];
    p->command = static_cast<int16_t>(get16(raw + 8));
    p->handle = static_cast<int16_t>(get16(raw + 10));
    p->owner_handle = static_cast<int16_t>(get16(raw + 12));
    p->source_name = static_cast<int32_t>(get32(raw + 14));
    p->dest_name = static_cast<int32_t>(get32(raw + 18));
    p->setp_command = static_cast<int16_t>(get16(raw + 22));
    // Read as signed, so a count of 0x8000 or more turns negative and is refused like a count
    // above XKV_MAX_ENTRIES or entries that do not fit in length.
    const int n = static_cast<int16_t>(get16(raw + 24));
    if (n < 0 || n > XKV_MAX_ENTRIES || length < XKV_FIXED_SIZE + XKV_ENTRY_SIZE * n) return ARCNET_ILLEGAL_PACKET;
    const unsigned char* e = raw + XKV_FIXED_SIZE;
    for (int i = 0; i < n; i++, e += XKV_ENTRY_SIZE)
        p->entries[i] = xkv_setpoint{e[0], e[1], e[2], e[3], get16(e + 4), get16(e + 6), get16(e + 8)};
    // Everything after the entries is data; it may be 0 bytes, and more than XKV_DATA_SIZE is kept
    // only up to that size.
    int data = length - (XKV_FIXED_SIZE + XKV_ENTRY_SIZE * n);
    if (data > XKV_DATA_SIZE) data = XKV_DATA_SIZE; // bytes beyond the data area are cut
    std::memcpy(p->data, e, static_cast<size_t>(data));
    p->data_length = data;
    p->setp_count = static_cast<int16_t>(n);
    return ARCNET_OK;
}

int xkv_get_setpoint(const xkv_packet* p, int index, int* setpoint, int* fmt, int* status, const uint8_t** place) {
    const int n = count_of(p);
    if (index < 0 || index >= n) return ARCNET_SETPOINT_NOT_FOUND;
    const xkv_setpoint& s = p->entries[index];
    if (setpoint) *setpoint = s.setpoint;
    if (fmt) *fmt = s.fmt;
    if (status) *status = s.status;
    if (place) {
        // The inverse of xkv_compute_offsets; place is null when the value would start before the
        // data area or run past the bytes held, yet the call still returns ARCNET_OK, so callers
        // check place.
        const int at = s.offset - 6 - XKV_ENTRY_SIZE * n;
        const int limit = p->data_length < XKV_DATA_SIZE ? p->data_length : XKV_DATA_SIZE;
        *place = at >= 0 && at + xkv_format_size(s.fmt) <= limit ? p->data + at : nullptr;
    }
    return ARCNET_OK;
}

int xkv_find_setpoint(const xkv_packet* p, int setpoint) {
    const int n = count_of(p);
    // The first entry with that setpoint wins; -1 when none has it.
    for (int i = 0; i < n; i++)
        if (p->entries[i].setpoint == setpoint) return i;
    return -1;
}

double xkv_decode_value_float(const uint8_t* place, int fmt) {
    // A null place or an unknown format gives -1.0; INT16 and INT32 bytes are taken as signed, so
    // FF FF decodes as -1.
    if (!place) return -1.0;
    switch (fmt) {
    case XKV_INT16: return static_cast<int16_t>(get16(place));
    case XKV_UINT16: return get16(place);
    case XKV_INT32: return static_cast<int32_t>(get32(place));
    case XKV_UINT32: return get32(place);
    case XKV_FLOAT: {
        uint32_t bits = get32(place);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    default: return -1.0;
    }
}

int32_t xkv_decode_value_int(const uint8_t* place, int fmt) {
    if (!place) return -1;
    switch (fmt) {
    case XKV_INT16: return static_cast<int16_t>(get16(place));
    case XKV_UINT16: return get16(place);
    case XKV_INT32:
    case XKV_UINT32: return static_cast<int32_t>(get32(place)); // UINT32 kept in 32 bits
    // Float bytes are rounded through arcnet_xkv_round, so 2.5 gives 3.
    case XKV_FLOAT: return arcnet_xkv_round(static_cast<float>(xkv_decode_value_float(place, fmt)));
    default: return -1;
    }
}

// The nearest integer, halves toward the larger; saturated, 0 for NaN.
int arcnet_xkv_round(float x) {
    if (std::isnan(x)) return 0;
    // Rounds in double: -2.5 becomes floor(-2.0) = -2 and 2.4 becomes 2; values beyond the int
    // range clamp to INT_MAX or INT_MIN.
    const double r = std::floor(static_cast<double>(x) + 0.5);
    if (r >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (r <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(r);
}

namespace {

void dump_value(FILE* out, const uint8_t* place, int fmt) {
    if (xkv_format_size(fmt) == 0) return; // no value part and no line end
    // A value outside the held data prints an empty value part and only ends the line.
    if (!place) {
        std::fprintf(out, "\n");
        return;
    }
    switch (fmt) {
    case XKV_INT16: std::fprintf(out, "Value: %d\n", static_cast<int16_t>(get16(place))); break;
    case XKV_UINT16: std::fprintf(out, "Value: %u\n", get16(place)); break;
    case XKV_FLOAT: std::fprintf(out, "Value: %g\n", xkv_decode_value_float(place, fmt)); break;
    case XKV_INT32: std::fprintf(out, "Value: %d\n", static_cast<int32_t>(get32(place))); break;
    // Only UINT32 reaches here, since every other format of nonzero size has its own case.
    default: std::fprintf(out, "Value: %u\n", get32(place)); break;
    }
}

} // namespace

void xkv_dump_packet(FILE* out, const xkv_packet* p) {
    std::fprintf(out, "Source: %u\n", p->source);
    std::fprintf(out, "Dest: %u\n", p->dest);
    std::fprintf(out, "Offset: %u\n", p->offset);
    std::fprintf(out, "\n");
    std::fprintf(out, "Owner (not length?!): %d\n", p->owner);
    std::fprintf(out, "Owner task: 0x%x\n", p->owner_task);
    std::fprintf(out, "Command: 0x%x\n", static_cast<unsigned>(p->command));
    std::fprintf(out, "Handle: 0x%x\n", static_cast<unsigned>(p->handle));
    std::fprintf(out, "Owner handle: 0x%x\n", static_cast<unsigned>(p->owner_handle));
    std::fprintf(out, "Source name (32bit): %d\n", p->source_name);
    std::fprintf(out, "Dest name (32bit): %d\n", p->dest_name);
    std::fprintf(out, "\n");
    const char* kind = p->setp_command == 1 ? "read" : (p->setp_command == 2 ? "write " : "???");
    std::fprintf(out, "Setp command: %s (0x%d)\n", kind, p->setp_command);
    std::fprintf(out, "Setp count: %d\n", p->setp_count);
    // Lists entries up to the clamped count even when the printed setp count is out of range; each
    // line's end comes from dump_value.
    for (int i = 0; i < count_of(p); i++) {
        int setpoint = 0, fmt = 0, status = 0;
        const uint8_t* place = nullptr;
        xkv_get_setpoint(p, i, &setpoint, &fmt, &status, &place);
        std::fprintf(out, "  %d. Setp: %d, status: 0x%x, fmt: %s, offset: %d, ", i + 1, setpoint,
                     static_cast<unsigned>(status), xkv_format_name(fmt), p->entries[i].offset);
        dump_value(out, place, fmt);
    }
}
