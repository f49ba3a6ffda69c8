// Item types of register tables, named by the flag text: the parser of
// "type[:order][*scale]" and the conversion between a value and its
// registers.
//
// Orders: the value's bytes big-endian are "abcd..."; "cdab" reverses the
// register order (for 64-bit values too: the lowest register holds the
// least significant word), "badc" swaps the two bytes of each register,
// "dcba" does both. A 16-bit type takes only the byte swap.
#include <float.h>
#include <math.h>
#include <string.h>

#include <charconv>

#include "networks/modbus/modbus.h"

namespace {

struct TypeName {
    const char* name;
    int kind;
    int registers;
};

constexpr TypeName kTypes[] = {
    {"u16", MODBUS_T_U16, 1}, {"i16", MODBUS_T_I16, 1}, {"u32", MODBUS_T_U32, 2}, {"i32", MODBUS_T_I32, 2},
    {"f32", MODBUS_T_F32, 2}, {"u64", MODBUS_T_U64, 4}, {"i64", MODBUS_T_I64, 4}, {"f64", MODBUS_T_F64, 4},
};

constexpr int kMaxFlag = 64;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Text [p, end) equals word (lower case), letters compared without case.
bool same(const char* p, const char* end, const char* word) {
    const size_t n = strlen(word);
    if (static_cast<size_t>(end - p) != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (lower(p[i]) != word[i]) return false;
    return true;
}

bool parse_order(const char* p, const char* end, modbus_type* t) {
    static constexpr const char* orders[] = {"abcd", "cdab", "badc", "dcba"};
    for (int i = 0; i < 4; ++i) {
        if (!same(p, end, orders[i])) continue;
        t->swap_words = i == 1 || i == 3;
        t->swap_bytes = i == 2 || i == 3;
        return true;
    }
    return false;
}

bool parse_scale(const char* p, const char* end, double* scale) {
    double v = 0;
    auto r = std::from_chars(p, end, v);
    if (r.ec != std::errc() || r.ptr != end || !isfinite(v) || v == 0) return false;
    *scale = v;
    return true;
}

// The value's bits, most significant word first, from or to the registers
// in address order.
uint64_t gather(const modbus_type* t, const uint16_t* regs) {
    uint64_t raw = 0;
    for (int i = 0; i < t->registers; ++i) {
        uint16_t w = regs[t->swap_words ? t->registers - 1 - i : i];
        if (t->swap_bytes) w = static_cast<uint16_t>((w >> 8) | (w << 8));
        raw = (raw << 16) | w;
    }
    return raw;
}

void scatter(const modbus_type* t, uint64_t raw, uint16_t* regs) {
    for (int i = t->registers - 1; i >= 0; --i) {
        uint16_t w = static_cast<uint16_t>(raw);
        raw >>= 16;
        if (t->swap_bytes) w = static_cast<uint16_t>((w >> 8) | (w << 8));
        regs[t->swap_words ? t->registers - 1 - i : i] = w;
    }
}

// An integer type's value rounded into raw bits; false outside the type.
bool integer_bits(int kind, double x, uint64_t* raw) {
    if (!isfinite(x)) return false;
    const double r = round(x);
    double low = 0, high = 0; // high is one past the largest value
    switch (kind) {
    case MODBUS_T_U16: high = 65536.0; break;
    case MODBUS_T_I16: low = -32768.0, high = 32768.0; break;
    case MODBUS_T_U32: high = 4294967296.0; break;
    case MODBUS_T_I32: low = -2147483648.0, high = 2147483648.0; break;
    case MODBUS_T_U64: high = 18446744073709551616.0; break;
    default: low = -9223372036854775808.0, high = 9223372036854775808.0; break;
    }
    if (r < low || r >= high) return false;
    if (r >= 0) *raw = static_cast<uint64_t>(r);
    else *raw = static_cast<uint64_t>(static_cast<int64_t>(r));
    return true;
}

} // namespace

extern "C" {

int modbus_parse_flag(const char* flag, modbus_type* t) {
    *t = modbus_type{MODBUS_T_DEFAULT, 1, 0, 0, 1.0};
    if (!flag || !flag[0]) return MODBUS_OK;
    const size_t length = strnlen(flag, kMaxFlag + 1);
    if (length > kMaxFlag) return MODBUS_EITEM;
    const char* end = flag + length;
    const char* star = static_cast<const char*>(memchr(flag, '*', length));
    const char* type_end = star ? star : end;
    const char* colon = static_cast<const char*>(memchr(flag, ':', static_cast<size_t>(type_end - flag)));
    const char* name_end = colon ? colon : type_end;
    bool known = false;
    for (const TypeName& n : kTypes) {
        if (!same(flag, name_end, n.name)) continue;
        t->kind = n.kind;
        t->registers = n.registers;
        known = true;
    }
    if (!known || (colon && !parse_order(colon + 1, type_end, t)) || (star && !parse_scale(star + 1, end, &t->scale))) {
        *t = modbus_type{MODBUS_T_DEFAULT, 1, 0, 0, 1.0};
        return MODBUS_EITEM;
    }
    return MODBUS_OK;
}

double modbus_decode(const modbus_type* t, const uint16_t* regs) {
    const uint64_t raw = gather(t, regs);
    double v;
    switch (t->kind) {
    case MODBUS_T_I16: v = static_cast<int16_t>(raw); break;
    case MODBUS_T_I32: v = static_cast<int32_t>(raw); break;
    case MODBUS_T_I64: v = static_cast<double>(static_cast<int64_t>(raw)); break;
    case MODBUS_T_F32: {
        const uint32_t bits = static_cast<uint32_t>(raw);
        float f;
        memcpy(&f, &bits, sizeof(f));
        v = f;
        break;
    }
    case MODBUS_T_F64: memcpy(&v, &raw, sizeof(v)); break;
    default: v = static_cast<double>(raw); break;
    }
    return v * t->scale;
}

int modbus_encode(const modbus_type* t, double value, uint16_t* regs) {
    const double x = value / t->scale;
    uint64_t raw;
    if (t->kind == MODBUS_T_F32) {
        if (isfinite(value) && !(fabs(x) <= FLT_MAX)) return MODBUS_EVALUE;
        const float f = static_cast<float>(x);
        uint32_t bits;
        memcpy(&bits, &f, sizeof(bits));
        raw = bits;
    } else if (t->kind == MODBUS_T_F64) {
        if (isfinite(value) && !isfinite(x)) return MODBUS_EVALUE;
        memcpy(&raw, &x, sizeof(raw));
    } else if (!integer_bits(t->kind, x, &raw)) {
        return MODBUS_EVALUE;
    }
    scatter(t, raw, regs);
    return MODBUS_OK;
}

} // extern "C"
