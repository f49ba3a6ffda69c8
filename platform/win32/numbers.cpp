// Neutral-locale conversions on Windows: the C runtime's per-thread locale
// is switched to "C" for the calling thread around each conversion, never
// the process-wide one (plugins run on several threads).
#include "platform/numbers.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <locale.h>

namespace {

struct NeutralLocale {
    int old_mode;
    std::string old_numeric;  // empty when the thread's locale was "C" already
    NeutralLocale() : old_mode(_configthreadlocale(_ENABLE_PER_THREAD_LOCALE)) {
        const char* now = std::setlocale(LC_NUMERIC, nullptr);
        if (now && std::strcmp(now, "C") != 0) {
            old_numeric = now;
            std::setlocale(LC_NUMERIC, "C");
        }
    }
    ~NeutralLocale() {
        if (!old_numeric.empty()) std::setlocale(LC_NUMERIC, old_numeric.c_str());
        if (old_mode == _DISABLE_PER_THREAD_LOCALE) _configthreadlocale(_DISABLE_PER_THREAD_LOCALE);
    }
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
