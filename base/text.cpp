// Text helpers: owned texts and decimal item numbers.
#include "base/text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/file.h"

extern "C" {

int same_text(const char* a, const char* b) {
    if (!a || !b) return a == b;
    return std::strcmp(a, b) == 0;
}

void set_text(char** field, const char* text) {
    // Freeing first would free text before strdup copies it, whenever text is the field's own
    // text.
    if (*field == text) return;
    std::free(*field);
    *field = text ? strdup(text) : nullptr;
}

const char* text_or_empty(const char* text) {
    return text ? text : "";
}

int decimal_to_int(const char* text) {
    if (!text) return 0;
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + (*p - '0');
        // Capped one past INT_MAX, so "-2147483648" gives INT_MIN exactly, while "99999999999"
        // gives INT_MAX and "-99999999999" gives INT_MIN.
        if (v > 2147483648LL) v = 2147483648LL; // saturate, never overflow
    }
    if (negative) return static_cast<int>(-v);
    return v > 2147483647LL ? 2147483647 : static_cast<int>(v);
}

int text_to_long_in_range(const char* text, long lo, long hi, long* out) {
    char* end = nullptr;
    // Cleared first, so an ERANGE left by an earlier call is not mistaken for this one. text must
    // not be null. strtol skips leading white space itself, but "12 " is refused because of its
    // blank.
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < lo || v > hi) return 0;
    *out = v;
    return 1;
}

int table_file_lines(const char* path, void (*fn)(void* ctx, char* line, int lineno), void* ctx) {
    FILE* f = plat_fopen(path, "r");
    if (!f) return errno;
    char line[512];
    int lineno = 0;
    // A line longer than 511 bytes arrives as several pieces, each with its own number. A piece
    // keeps its '\n' when one was read, and a read error simply ends the loop, which still gives
    // 0.
    while (std::fgets(line, sizeof line, f)) {
        if (char* hash = std::strchr(line, '#')) *hash = '\0';
        fn(ctx, line, ++lineno);
    }
    std::fclose(f);
    return 0;
}

} // extern "C"
