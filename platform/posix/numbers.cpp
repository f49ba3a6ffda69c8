// Neutral-locale conversions with a per-thread uselocale, never the
// process-wide setlocale (plugins run on several threads).
#include "../numbers.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace {

locale_t c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

struct NeutralLocale {
    locale_t old;
    NeutralLocale() : old(uselocale(c_locale())) {}
    ~NeutralLocale() { uselocale(old); }
};

} // namespace

extern "C" {

int plat_format_c(char* buf, size_t size, const char* fmt, ...) {
    NeutralLocale scope;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

double plat_strtod_c(const char* text, char** end) {
    NeutralLocale scope;
    return std::strtod(text, end);
}

} // extern "C"
