// The clock on POSIX: clock_gettime, nanosleep, localtime_r.
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

extern "C" {

uint64_t plat_monotonic_ms(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds from the monotonic clock, which is not moved by changes to the wall-clock
    // time.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void plat_sleep_ms(unsigned ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time left back into ts, so an interrupted sleep resumes with the
    // remainder instead of starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void plat_local_time(PlatLocalTime* out) {
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    // struct tm counts years from 1900 and months from 0; both are shifted to calendar numbers.
    out->year = tm.tm_year + 1900;
    out->month = tm.tm_mon + 1;
    out->day = tm.tm_mday;
    out->hour = tm.tm_hour;
    out->minute = tm.tm_min;
    out->second = tm.tm_sec;
    out->weekday = tm.tm_wday;
}

} // extern "C"
