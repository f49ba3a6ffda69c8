/* UTF-8 names: validation, conversion to the wide names of the Windows
 * API, and opening files by UTF-8 name. An invalid name is refused before
 * anything is opened. */
#ifndef QV_PLATFORM_UTF8_H
#define QV_PLATFORM_UTF8_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the NUL-terminated text is well-formed UTF-8 (no overlong forms,
 * no surrogates, nothing above U+10FFFF), else 0. A null text is invalid. */
int utf8_valid(const char* text);

/* Newly allocated (malloc) UTF-16 copy including the terminator, or null
 * when text is not valid UTF-8 or memory runs out. The caller frees it. */
uint16_t* utf8_to_wide(const char* text);

/* Opens a file or device by UTF-8 name: POSIX open(2) flags and mode.
 * Returns the descriptor, or -1 (errno EILSEQ) for a name that is not valid
 * UTF-8, without opening anything. */
int open_file_utf8(const char* name, int flags, int mode);

/* fopen(3) by UTF-8 name; the name and the mode must both be valid UTF-8,
 * otherwise null is returned and nothing is opened. */
FILE* fopen_utf8(const char* name, const char* mode);

#ifdef __cplusplus
}
#endif

#endif /* QV_PLATFORM_UTF8_H */
