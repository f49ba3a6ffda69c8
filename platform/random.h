/* Random bytes from the system's source (challenge login secrets). */
#ifndef QV_PLATFORM_RANDOM_H
#define QV_PLATFORM_RANDOM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fills buffer with n bytes from the system's random source. 0 on success. */
int plat_random_bytes(void* buffer, size_t n);

#ifdef __cplusplus
}
#endif

#endif
