/* Fixed diagnostic texts of the engines (a bad answer, a request file
 * sent, a byte-order mark skipped). They go to standard output or standard
 * error, never to the daemon's log. Each module declares its own sink with
 * DIAG_SINK and prints only through it, so every text a module prints
 * leaves through one routine. Standard output is flushed after each text,
 * so a log collector sees it at once. */
#ifndef QV_BASE_DIAG_H
#define QV_BASE_DIAG_H

#include <stdarg.h>
#include <stdio.h>

typedef enum DiagStream { DIAG_STDOUT, DIAG_STDERR } DiagStream;

static inline void diag_vprint(DiagStream stream, const char* format, va_list args) {
    FILE* f = stream == DIAG_STDOUT ? stdout : stderr;
    vfprintf(f, format, args);
    if (stream == DIAG_STDOUT) fflush(f);
}

/* Defines the module's sink: static void name(DiagStream, format, ...). */
#define DIAG_SINK(name)                                                                   \
    __attribute__((format(gnu_printf, 2, 3))) static void name(DiagStream stream, const char* format, ...); \
    static void name(DiagStream stream, const char* format, ...) {                        \
        va_list args;                                                                     \
        va_start(args, format);                                                           \
        diag_vprint(stream, format, args);                                                \
        va_end(args);                                                                     \
    }

#endif
