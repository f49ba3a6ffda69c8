// The client-daemon wire protocol: record layouts and little-endian fields.
#include "base/wire.h"

#include <cstring>

namespace wire {

// Low byte first: 0x1234 goes out as 0x34, 0x12.
void put_u16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
}

void put_f32(Bytes& out, float v) { put_u32(out, float_bits(v)); }

// A null text is written as a single NUL byte.
void put_text(Bytes& out, const char* text) { put_text(out, std::string_view(text ? text : "")); }

void put_text(Bytes& out, std::string_view text) {
    put_bytes(out, text.data(), text.size());
    out.push_back(0);
}

void put_bytes(Bytes& out, const void* bytes, size_t n) {
    // Returns before any pointer work, so a null bytes with n 0 is never used.
    if (n == 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    out.insert(out.end(), p, p + n);
}

float get_f32(const uint8_t* p) { return float_from_bits(get_u32(p)); }

size_t text_chunk(const uint8_t* p, size_t n, bool* ended) {
    // "ab\0cd" with n 5 gives 3 and ended true. "abc" with n 3 gives 3 and ended false, so the
    // caller keeps reading. With n 0, memchr is skipped and the result is 0.
    const void* nul = n ? std::memchr(p, 0, n) : nullptr;
    *ended = nul != nullptr;
    return nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) + 1 : n;
}

}  // namespace wire
