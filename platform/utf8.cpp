// UTF-8 names: validation, conversion to UTF-16, and opening files by name.
#include "platform/utf8.h"

#include <cerrno>
#include <cstdlib>

#include "platform/file.h"

namespace {

// Decodes one UTF-8 sequence at s; returns its length, 0 when malformed.
int decode_utf8(const unsigned char* s, uint32_t* cp) {
    // A byte below 0x80 is a one-byte sequence.
    unsigned char c = s[0];
    if (c < 0x80) { *cp = c; return 1; }
    int len;
    uint32_t min;
    // The lead byte fixes the length and the smallest value that length may encode. A continuation
    // byte (0x80 to 0xBF) or a lead byte of 0xF8 and above is malformed.
    if ((c & 0xE0) == 0xC0) { len = 2; *cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; *cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { len = 4; *cp = c & 0x07; min = 0x10000; }
    else return 0;
    for (int i = 1; i < len; i++) {
        // A NUL terminator fails this test, so we never read past it.
        if ((s[i] & 0xC0) != 0x80) return 0;
        *cp = (*cp << 6) | (s[i] & 0x3F);
    }
    // Refuses overlong forms, values above U+10FFFF and surrogates. For example, C0 80 decodes to
    // 0, below the minimum 0x80, and ED A0 80 decodes to 0xD800, a surrogate.
    if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
    return len;
}

} // namespace

extern "C" {

// A null text is invalid. An empty text is valid, because the loop never runs.
int utf8_valid(const char* text) {
    if (!text) return 0;
    auto* s = reinterpret_cast<const unsigned char*>(text);
    while (*s) {
        uint32_t cp = 0;
        int n = decode_utf8(s, &cp);
        if (!n) return 0;
        s += n;
    }
    return 1;
}

// The text is validated first, so neither pass below can meet a malformed sequence with length 0.
// units starts at 1 for the terminator.
uint16_t* utf8_to_wide(const char* text) {
    if (!utf8_valid(text)) return nullptr;
    // First pass: count UTF-16 units; second: convert.
    auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t units = 1;
    for (const unsigned char* p = s; *p;) {
        uint32_t cp = 0;
        int n = decode_utf8(p, &cp);
        units += cp >= 0x10000 ? 2 : 1;
        p += n;
    }
    auto* out = static_cast<uint16_t*>(std::malloc(units * sizeof(uint16_t)));
    if (!out) return nullptr;
    size_t i = 0;
    for (const unsigned char* p = s; *p;) {
        uint32_t cp = 0;
        int n = decode_utf8(p, &cp);
        // Code points above U+FFFF take two units. For example, U+1F600 minus 0x10000 is 0xF600,
        // which gives 0xD800+0x3D = D83D and 0xDC00+0x200 = DE00.
        if (cp >= 0x10000) {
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

// EILSEQ is set only for a name that is not valid UTF-8; any other failure and its errno come from
// plat_open.
int open_file_utf8(const char* name, int flags, int mode) {
    if (!utf8_valid(name)) {
        errno = EILSEQ;
        return -1;
    }
    return plat_open(name, flags, mode);
}

// The mode string is validated as well as the name.
FILE* fopen_utf8(const char* name, const char* mode) {
    if (!utf8_valid(name) || !utf8_valid(mode)) {
        errno = EILSEQ;
        return nullptr;
    }
    return plat_fopen(name, mode);
}

} // extern "C"
