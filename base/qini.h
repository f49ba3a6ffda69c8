/* A strict reader for small INI-style configuration files: every key line is
 * reported with its section to a callback, in file order; the first
 * malformed line stops reading with an error record. Keeps nothing itself. */
#ifndef QV_QINI_H
#define QV_QINI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    QINI_OK = 0,
    QINI_OPEN_FAILED = 1,       /* name not valid UTF-8, or the file does not open */
    QINI_INVALID_SECTION = 2,   /* "Invalid section" */
    QINI_INVALID_KEY = 3,       /* "Invalid key" */
    QINI_GARBAGE_AFTER_SECTION = 4, /* "Garbage after section" */
    QINI_EXPECTED_EQUAL = 5     /* "Expected equal sign" */
};

/* Given back for results 2 to 5 when the caller asks for it; free it with
 * qini_error_free. */
typedef struct QiniError {
    int error_class; /* always 2 for this reader */
    int code;        /* same as the result */
    char* message;
    char* source;    /* "qini_read" */
} QiniError;

/* Called once per key line. section is null before the first header. The
 * texts are valid only during the call. */
typedef void (*qini_handler)(const char* section, const char* key, const char* value, void* user);

int qini_read(const char* path, qini_handler handler, void* user, QiniError** error);
/* The same for a file's bytes already in memory (size bytes, any content). */
int qini_read_text(const char* text, size_t size, qini_handler handler, void* user, QiniError** error);
void qini_error_free(QiniError* error);

#ifdef __cplusplus
}
#endif

#endif
