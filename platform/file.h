/* Files: the few file services every module needs. */
#ifndef QV_PLATFORM_FILE_H
#define QV_PLATFORM_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* open(2)/fopen(3) of a name already checked to be valid UTF-8. */
int plat_open(const char* name, int flags, int mode);
FILE* plat_fopen(const char* name, const char* mode);

/* Replaces path with the given bytes safely: write to path + suffix,
 * fsync, rename over path, fsync the directory. 0 on success, else errno. */
int plat_save_file(const char* path, const char* temp_suffix, const void* data, size_t size);

/* 1 when the path exists (any kind of file). */
int plat_file_exists(const char* path);

#ifdef __cplusplus
}
#endif

#endif
