// The neutral locale on Windows: the C runtime's locale of the calling
// thread (per-thread mode) is switched to "C" and back, never the
// process-wide one (plugins run on several threads).
#include "platform/numbers_internal.h"

#include <clocale>
#include <cstring>
#include <string>

#include <locale.h>

namespace {
// The thread's numeric locale before the switch ("" when it was "C").
thread_local std::string saved_numeric;
constexpr uintptr_t kSwitched = 0x100;
}  // namespace

uintptr_t plat_neutral_locale_enter(void) {
    uintptr_t token = static_cast<uintptr_t>(_configthreadlocale(_ENABLE_PER_THREAD_LOCALE)) & 0xff;
    const char* now = std::setlocale(LC_NUMERIC, nullptr);
    if (now && std::strcmp(now, "C") != 0) {
        saved_numeric = now;
        std::setlocale(LC_NUMERIC, "C");
        token |= kSwitched;
    }
    return token;
}

void plat_neutral_locale_leave(uintptr_t token) {
    if (token & kSwitched) std::setlocale(LC_NUMERIC, saved_numeric.c_str());
    if (static_cast<int>(token & 0xff) == _DISABLE_PER_THREAD_LOCALE) _configthreadlocale(_DISABLE_PER_THREAD_LOCALE);
}
