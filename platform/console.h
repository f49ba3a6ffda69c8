/* The user's terminal: reading a secret (a password) without echo. */
#ifndef QV_PLATFORM_CONSOLE_H
#define QV_PLATFORM_CONSOLE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes prompt to the terminal and reads one line from it with echo off;
 * the line end is dropped and the text cut to cap - 1 bytes. 0, or -1 when
 * the process has no terminal or the read fails. */
int plat_read_secret(const char* prompt, char* out, size_t cap);

#ifdef __cplusplus
}
#endif

#endif /* QV_PLATFORM_CONSOLE_H */
