/* Number conversions under the neutral ("C") locale, whatever the process
 * locale is: '.' is always the decimal point. Thread-safe (the neutral
 * locale is applied to the calling thread only, around each conversion). */
#ifndef QV_PLATFORM_NUMBERS_H
#define QV_PLATFORM_NUMBERS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* snprintf under the neutral locale; same result as snprintf. */
int plat_format_c(char* buf, size_t size, const char* fmt, ...)
    __attribute__((format(gnu_printf, 3, 4)));

/* strtod under the neutral locale. */
double plat_strtod_c(const char* text, char** end);

#ifdef __cplusplus
}
#endif

#endif
