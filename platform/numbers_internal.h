/* The neutral ("C") locale for the calling thread around one conversion
 * (numbers.h): each backend's way to enter it and to go back. Only files of
 * platform/ include it. */
#ifndef QV_PLATFORM_NUMBERS_INTERNAL_H
#define QV_PLATFORM_NUMBERS_INTERNAL_H

#include <stdint.h>

/* Switches the calling thread to the neutral locale; the token restores
 * what was there. */
uintptr_t plat_neutral_locale_enter(void);
void plat_neutral_locale_leave(uintptr_t token);

#endif
