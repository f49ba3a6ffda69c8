// ZRBX frame coding; every access is checked against the 512-byte room.
#include "networks/zrbx/zrbx_frame.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "base/wire.h"

namespace {

// Little-endian: 0x1234 is stored as 34 then 12.
void set_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Low half first, so the four bytes are little-endian as well.
void set_u32(uint8_t* p, uint32_t v) {
    set_u16(p, static_cast<uint16_t>(v));
    set_u16(p + 2, static_cast<uint16_t>(v >> 16));
}

// The payload length, never more than the room holds.
size_t payload_in_room(const ZrbxFrame* f) {
    // Clamps the length field so that a frame with a larger length never leads any scan past the
    // room.
    size_t len = zrbx_frame_length(f);
    return len > kZrbxMaxPayload ? kZrbxMaxPayload : len;
}

// The payload starts after the head; byte 0 of the head is the kind and bytes 1 and 2 are the
// payload length.
uint8_t* payload(ZrbxFrame* f) { return f->bytes + kZrbxHead; }
const uint8_t* payload(const ZrbxFrame* f) { return f->bytes + kZrbxHead; }

// Read requests use the shorter entry; every other kind uses the value-entry layout.
size_t entry_size(uint8_t kind) { return kind == ZRBX_READ_REQUEST ? kZrbxReadEntry : kZrbxValueEntry; }

// The value bytes as they go on the line: the low 1, 2 or 4 bytes.
uint32_t coded(ZrbxValue v) {
    // Only the bytes of the type's width are kept. Example: an S8 with raw 0xFFFFFF85 goes out as
    // 0x85.
    switch (v.type) {
    case ZRBX_S8:
    case ZRBX_U8: return v.raw & 0xffu;
    case ZRBX_S16:
    case ZRBX_U16: return v.raw & 0xffffu;
    default: return v.raw;
    }
}

} // namespace

uint8_t zrbx_frame_kind(const ZrbxFrame* f) { return f->bytes[0]; }
uint16_t zrbx_frame_length(const ZrbxFrame* f) { return wire::get_u16(f->bytes + 1); }
// Total bytes on the line: head, payload length and trailer.
size_t zrbx_frame_size(const ZrbxFrame* f) { return zrbx_frame_length(f) + kZrbxHead + kZrbxTrailer; }
// The node follows payload byte 0, which zrbx_start_request leaves zero.
uint32_t zrbx_request_node(const ZrbxFrame* f) { return wire::get_u32(payload(f) + 1); }

// Counts only whole entries after the request head, using the clamped length; a payload shorter
// than the head gives 0.
int zrbx_request_entries(const ZrbxFrame* f) {
    size_t len = payload_in_room(f);
    if (len < kZrbxRequestHead) return 0;
    return static_cast<int>((len - kZrbxRequestHead) / entry_size(zrbx_frame_kind(f)));
}

void zrbx_start_request(ZrbxFrame* f, uint8_t kind, uint32_t node) {
    // Clearing the whole frame leaves payload byte 0 and every unused byte zero. The length then
    // covers just the request head.
    std::memset(f->bytes, 0, sizeof f->bytes);
    f->bytes[0] = kind;
    set_u16(f->bytes + 1, kZrbxRequestHead);
    set_u32(payload(f) + 1, node);
}

int zrbx_add_entry(ZrbxFrame* f, uint32_t item, ZrbxValue value) {
    uint8_t kind = zrbx_frame_kind(f);
    size_t len = zrbx_frame_length(f);
    // The limits keep a request well inside its room.
    if ((kind == ZRBX_READ_REQUEST && len > 260) || (kind != ZRBX_READ_REQUEST && len > 319)) return ZRBX_FRAME_FULL;
    // Only writes have their type checked; a read stores whatever type it asks for.
    if (kind == ZRBX_WRITE_REQUEST && !zrbx_type_valid(value.type)) return ZRBX_BAD_TYPE;
    uint8_t* e = payload(f) + len;
    size_t size = entry_size(kind);
    // Clears the entry and the trailer bytes after it, so byte 5 of a write entry, its status,
    // stays zero.
    std::memset(e, 0, size + kZrbxTrailer);
    set_u32(e, item);
    e[4] = value.type;
    if (kind == ZRBX_WRITE_REQUEST) set_u32(e + 6, coded(value));
    // Growing the length is the last step, so a rejected entry leaves the frame unchanged.
    set_u16(f->bytes + 1, static_cast<uint16_t>(len + size));
    return ZRBX_OK;
}

// Linear scan of the whole entries; a true result means some entry has this item.
bool zrbx_request_holds(const ZrbxFrame* f, uint32_t item) {
    size_t size = entry_size(zrbx_frame_kind(f));
    int n = zrbx_request_entries(f);
    for (int i = 0; i < n; i++)
        if (wire::get_u32(payload(f) + kZrbxRequestHead + i * size) == item) return true;
    return false;
}

// A response holds entries from payload offset 0. A write request holds them after its head, so
// the written values can be read back from it.
int zrbx_find_value(const ZrbxFrame* f, uint32_t item, ZrbxValue* out) {
    size_t start;
    if (zrbx_frame_kind(f) == ZRBX_READ_RESPONSE)
        start = 0;
    else if (zrbx_frame_kind(f) == ZRBX_WRITE_REQUEST)
        start = kZrbxRequestHead;
    else
        return ZRBX_WRONG_KIND;
    size_t len = payload_in_room(f);
    const uint8_t* p = payload(f);
    // An entry counts once its item number lies in the payload.
    for (size_t at = start; at + 4 <= len; at += kZrbxValueEntry) {
        if (wire::get_u32(p + at) != item) continue;
        if (at + 5 > len) return ZRBX_BAD_ENTRY;
        if (!zrbx_type_valid(p[at + 4])) return ZRBX_BAD_TYPE;
        if (at + kZrbxValueEntry > len) return ZRBX_BAD_ENTRY;
        out->type = p[at + 4];
        out->raw = wire::get_u32(p + at + 6);
        // The entry's status byte is the result. In a write request that byte was zeroed by
        // zrbx_add_entry, so the result is 0.
        return p[at + 5];
    }
    return ZRBX_BAD_ENTRY;
}

// Read and write responses are 0. Error numbers 1 to 7 map to consecutive codes counting down from
// ZRBX_NOT_FLUSHED; for example, 3 gives ZRBX_NOT_FLUSHED - 2. Number 100 has its own code, and
// anything else, or a payload under 2 bytes, is ZRBX_OTHER_RESPONSE.
int zrbx_response_status(const ZrbxFrame* f) {
    switch (zrbx_frame_kind(f)) {
    case ZRBX_READ_RESPONSE:
    case ZRBX_WRITE_RESPONSE: return ZRBX_OK;
    case ZRBX_ERROR_RESPONSE: break;
    default: return ZRBX_OTHER_RESPONSE;
    }
    if (payload_in_room(f) < 2) return ZRBX_OTHER_RESPONSE;
    uint16_t number = wire::get_u16(payload(f));
    if (number >= 1 && number <= 7) return ZRBX_NOT_FLUSHED - (number - 1);
    return number == 100 ? ZRBX_ERROR_100 : ZRBX_OTHER_RESPONSE;
}

// Small signed types are sign-extended: S8 0xFF gives -1, while U8 0xFF gives 255. Any other type
// reads raw as an int32, so 0xFFFFFFFF gives -1.
int zrbx_value_int(ZrbxValue v) {
    switch (v.type) {
    case ZRBX_S8: return static_cast<int8_t>(v.raw & 0xffu);
    case ZRBX_U8: return static_cast<int>(v.raw & 0xffu);
    case ZRBX_S16: return static_cast<int16_t>(v.raw & 0xffffu);
    case ZRBX_U16: return static_cast<int>(v.raw & 0xffffu);
    case ZRBX_FLOAT: {
        float x = wire::float_from_bits(v.raw);
        if (std::isnan(x)) return 0;
        // 2147483648.0f is exactly 2^31, since a float cannot hold 2147483647. Values from 2^31 up
        // saturate, and -2^31 itself converts exactly.
        if (x >= 2147483648.0f) return INT_MAX;
        if (x < -2147483648.0f) return INT_MIN;
        return static_cast<int>(x); // toward zero
    }
    default: return static_cast<int32_t>(v.raw);
    }
}

float zrbx_value_float(ZrbxValue v) {
    switch (v.type) {
    // U32 converts as unsigned, so 0xFFFFFFFF gives about 4.29e9 rather than -1.
    case ZRBX_U32: return static_cast<float>(v.raw);
    case ZRBX_FLOAT: return wire::float_from_bits(v.raw);
    default: return static_cast<float>(zrbx_value_int(v));
    }
}
