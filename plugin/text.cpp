// Text helpers: owned texts and UTF-8 validation/conversion.
#include "helpers.h"

#include <cstdlib>
#include <cstring>

namespace {

// Decodes one UTF-8 sequence at s; returns its length, 0 when malformed.
int decode_utf8(const unsigned char* s, uint32_t* cp) {
    // The lead byte picks the sequence length and its payload bits. For "é" (C3 A9): C3 & 0xE0 is
    // 0xC0, so len is 2 and cp is 0x03. A9 then makes (0x03 << 6) | 0x29 = 0xE9, which is at least
    // min 0x80, so 2 is returned.
    unsigned char c = s[0];
    if (c < 0x80) { *cp = c; return 1; }
    int len;
    uint32_t min;
    if ((c & 0xE0) == 0xC0) { len = 2; *cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; *cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { len = 4; *cp = c & 0x07; min = 0x10000; }
    else return 0;
    for (int i = 1; i < len; i++) {
        // A NUL terminator fails this test, so we never read past it.
        if ((s[i] & 0xC0) != 0x80) return 0;
        *cp = (*cp << 6) | (s[i] & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values above U+10FFFF, and
    // UTF-16 surrogate values.
    if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
    return len;
}

} // namespace

extern "C" {

// Null gives 0, and an empty string gives 1.
int utf8_valid(const char* text) {
    if (!text) return 0;
    auto* s = reinterpret_cast<const unsigned char*>(text);
    while (*s) {
        uint32_t cp;
        int n = decode_utf8(s, &cp);
        if (!n) return 0;
        s += n;
    }
    return 1;
}

uint16_t* utf8_to_wide(const char* text) {
    if (!utf8_valid(text)) return nullptr;
    // First pass: count UTF-16 units; second: convert.
    auto* s = reinterpret_cast<const unsigned char*>(text);
    // Starts at 1 to count the terminator. Each code point from 0x10000 up takes two units, a
    // surrogate pair.
    size_t units = 1;
    for (const unsigned char* p = s; *p;) {
        uint32_t cp;
        int n = decode_utf8(p, &cp);
        units += cp >= 0x10000 ? 2 : 1;
        p += n;
    }
    // The caller owns the result and releases it with free.
    auto* out = static_cast<uint16_t*>(std::malloc(units * sizeof(uint16_t)));
    if (!out) return nullptr;
    size_t i = 0;
    for (const unsigned char* p = s; *p;) {
        uint32_t cp;
        int n = decode_utf8(p, &cp);
        if (cp >= 0x10000) {
            // For U+1F600: cp - 0x10000 is 0xF600. 0xF600 >> 10 is 0x3D, giving 0xD83D, and 0xF600
            // & 0x3FF is 0x200, giving 0xDE00.
            cp -= 0x10000;
            out[i++] = static_cast<uint16_t>(0xD800 + (cp >> 10));
            out[i++] = static_cast<uint16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out[i++] = static_cast<uint16_t>(cp);
        }
        p += n;
    }
    out[i] = 0;
    return out;
}

// Two nulls compare equal; a null and a non-null never do.
int same_text(const char* a, const char* b) {
    if (!a || !b) return a == b;
    return std::strcmp(a, b) == 0;
}

void set_text(char** field, const char* text) {
    // Returning early when both are the same pointer avoids freeing the text before copying it.
    if (*field == text) return;
    std::free(*field);
    *field = text ? strdup(text) : nullptr;
}

const char* text_or_empty(const char* text) {
    return text ? text : "";
}

// Skips leading whitespace (space and \t through \r), takes one optional sign, then reads digits
// up to the first non-digit. Null or no digits gives 0.
int decimal_to_int(const char* text) {
    if (!text) return 0;
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + (*p - '0');
        // Saturating at 2147483648 lets "-2147483648" yield INT_MIN. A larger value like
        // "99999999999" clamps to 2147483647, and with a minus sign to INT_MIN.
        if (v > 2147483648LL) v = 2147483648LL; // saturate, never overflow
    }
    if (negative) return static_cast<int>(-v);
    return v > 2147483647LL ? 2147483647 : static_cast<int>(v);
}

} // extern "C"
