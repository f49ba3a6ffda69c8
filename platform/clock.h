/* Time: the monotonic clock for deadlines, sleeping, and the local time of
 * day. A deadline is a point on the monotonic clock; every wait that has a
 * time-out computes one deadline and hands what is left of it to each
 * system call, so that signals and partial results never stretch the wait. */
#ifndef QV_PLATFORM_CLOCK_H
#define QV_PLATFORM_CLOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Monotonic milliseconds, for deadlines. */
uint64_t plat_monotonic_ms(void);

/* Sleeps at least ms milliseconds (retries on signals). */
void plat_sleep_ms(unsigned ms);

/* Local wall-clock time broken down. */
typedef struct PlatLocalTime {
    int year, month, day;  /* month 1..12 */
    int hour, minute, second;
    int weekday;           /* 0 = Sunday */
} PlatLocalTime;
void plat_local_time(PlatLocalTime* out);

/* A deadline that never passes. */
#define PLAT_NO_DEADLINE UINT64_MAX

/* The deadline timeout_ms from now; a negative time-out gives
 * PLAT_NO_DEADLINE. */
uint64_t plat_deadline_in(int timeout_ms);

/* Milliseconds left until the deadline: 0 once it has passed, -1 for
 * PLAT_NO_DEADLINE (the "no limit" of poll and its kin). */
int plat_deadline_left_ms(uint64_t deadline);

#ifdef __cplusplus
}
#endif

#endif
