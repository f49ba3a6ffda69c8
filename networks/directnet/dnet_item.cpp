// DirectNET item names and value codings.
#include "dnet_item.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Digits of a base from p, up to the first other character; -1 when none.
// Large numbers saturate (the caller rejects addresses beyond the line's).
long number(const char* p, int base) {
    long n = -1;
    for (; *p; ++p) {
        int d = *p - '0';
        if (d < 0 || d >= base) break;
        n = n < 0 ? d : (n < 0x1000000 ? n * base + d : n);
    }
    return n;
}

bool prefix(const char* text, const char* p) { return strncasecmp(text, p, strlen(p)) == 0; }

long octal_or_zero(const char* p) {
    long n = number(p, 8);
    return n < 0 ? 0 : n;
}

struct Rule {
    const char* prefix;
    long base_address; // added to the number
    int divisor;       // number / divisor
};

// V-memory word rules with a prefix; V alone follows them.
constexpr Rule kRules[] = {
    {"CTA", 0x200 + 1, 1}, {"TA", 1, 1}, {"VX", 0x4100 + 1, 16}, {"VY", 0x4140 + 1, 16}, {"VC", 0x4180 + 1, 16},
};

long address_of(const char* text, int* type) {
    if (prefix(text, "Q")) {
        *type = 'A';
        return number(text + 1, 10);
    }
    *type = '1';
    for (const Rule& r : kRules)
        if (prefix(text, r.prefix)) return r.base_address + octal_or_zero(text + strlen(r.prefix)) / r.divisor;
    if (!prefix(text, "V")) return LONG_MIN;
    if (text[1] >= '0' && text[1] <= '9') return octal_or_zero(text + 1) + 1;
    return 0;
}

} // namespace

bool dnet_parse_item(const char* text, DnetItem* out) {
    if (!text) return false;
    int type = 0;
    long address = address_of(text, &type);
    // Only addresses the header's four hex digits can carry are items.
    if (address < 0 || address > 0xFFFF) return false;
    *out = DnetItem{type, static_cast<int>(address)};
    return true;
}

DnetCoding dnet_coding(const char* flag, int type) {
    if (!flag || !*flag) flag = type == 'A' ? "R" : "H";
    DnetCoding c{false, false, false};
    for (const char* p = flag; *p; ++p) {
        switch (*p) {
        case 'r': case 'R': c.ieee = true; break;
        case 'd': case 'D': c.wide = true; break;
        case 'b': case 'B': c.binary = true; break;
        default: break;
        }
    }
    return c;
}

void dnet_encode_int(int value, const DnetCoding& coding, uint8_t* out) {
    const int n = coding.wide ? 4 : 2;
    if (coding.binary) {
        const uint32_t v = static_cast<uint32_t>(value);
        for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
        return;
    }
    // BCD of the magnitude, two digits a byte, units first; higher digits dropped.
    uint32_t v = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    for (int i = 0; i < n; ++i) {
        const uint32_t units = v % 10, tens = (v / 10) % 10;
        out[i] = static_cast<uint8_t>(tens << 4 | units);
        v /= 100;
    }
}

int dnet_decode_int(const uint8_t* bytes, const DnetCoding& coding) {
    const int n = coding.wide ? 4 : 2;
    if (coding.binary) {
        if (n == 2) return bytes[0] | bytes[1] << 8;
        return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                                    static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
    }
    // Nibbles above 9 count as they are.
    int64_t v = 0, scale = 1;
    for (int i = 0; i < n; ++i) {
        v += (bytes[i] & 0xF) * scale + (bytes[i] >> 4) * scale * 10;
        scale *= 100;
    }
    return static_cast<int>(v);
}

void dnet_encode_float(float value, uint8_t out[4]) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
}

float dnet_decode_float(const uint8_t bytes[4]) {
    const uint32_t bits = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                          static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    float f = 0;
    std::memcpy(&f, &bits, 4);
    return f;
}

int dnet_truncate(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return INT_MAX;
    if (value <= -2147483648.0) return INT_MIN;
    return static_cast<int>(value);
}
