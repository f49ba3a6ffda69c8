// The neutral locale on POSIX: a per-thread uselocale, never the
// process-wide setlocale (plugins run on several threads).
#include "platform/numbers_internal.h"

#include <clocale>
#include <locale.h>

namespace {
locale_t c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}
}  // namespace

uintptr_t plat_neutral_locale_enter(void) { return reinterpret_cast<uintptr_t>(uselocale(c_locale())); }

void plat_neutral_locale_leave(uintptr_t token) { uselocale(reinterpret_cast<locale_t>(token)); }
