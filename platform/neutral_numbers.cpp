// Conversions under the neutral locale, the same on every system; the
// backend switches the calling thread's locale (numbers_internal.h).
#include "platform/numbers.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/numbers_internal.h"

namespace {
struct NeutralLocale {
    uintptr_t token = plat_neutral_locale_enter();
    NeutralLocale() = default;
    ~NeutralLocale() { plat_neutral_locale_leave(token); }
    NeutralLocale(const NeutralLocale&) = delete;
    NeutralLocale& operator=(const NeutralLocale&) = delete;
};
}  // namespace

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

}  // extern "C"
