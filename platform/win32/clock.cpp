// The clock on Windows: GetTickCount64, Sleep, GetLocalTime.
#include "platform/clock.h"

#include "win_internal.h"

extern "C" {

uint64_t plat_monotonic_ms(void) { return static_cast<uint64_t>(GetTickCount64()); }

void plat_sleep_ms(unsigned ms) {
    // Sleep may end a little early by the timer's granularity: sleep again
    // for what is left, so that callers get at least what they asked for.
    uint64_t until = plat_monotonic_ms() + ms;
    for (;;) {
        uint64_t now = plat_monotonic_ms();
        if (now >= until) return;
        Sleep(static_cast<DWORD>(until - now));
    }
}

void plat_local_time(PlatLocalTime* out) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    out->year = st.wYear;
    out->month = st.wMonth;
    out->day = st.wDay;
    out->hour = st.wHour;
    out->minute = st.wMinute;
    out->second = st.wSecond;
    out->weekday = st.wDayOfWeek;
}

}  // extern "C"
