/* What the backends' shared-directory files (shared_file.h) have in common:
 * filling, emptying and closing the record of a replacement. Only files of
 * platform/ include it. */
#ifndef QV_PLATFORM_SHARED_FILE_INTERNAL_H
#define QV_PLATFORM_SHARED_FILE_INTERNAL_H

#include <string>

#include "platform/shared_file.h"

/* Fills r with the stream and copies of both names: true, or false when a
 * piece is missing (file null or no memory); r is then empty and file, if
 * any, closed. The fresh file on disk stays the caller's to remove. */
bool plat_replacement_fill(PlatReplacement* r, FILE* file, const std::string& temp, const char* path);

/* Frees the names and empties r (its stream must be closed already). */
void plat_replacement_clear(PlatReplacement* r);

/* Writes out and closes r's stream: 0, or the errno of the first failure. */
int plat_replacement_close(PlatReplacement* r);

#endif
