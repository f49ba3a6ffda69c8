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

/* The steps of a safe save, as plat_save_file reports the one that failed. */
enum {
    PLAT_SAVE_OPEN = 1, /* creating the temporary file (an existing name: EEXIST) */
    PLAT_SAVE_WRITE,    /* writing the bytes */
    PLAT_SAVE_SYNC,     /* committing them to the disk (fsync) */
    PLAT_SAVE_CLOSE,    /* closing the temporary file */
    PLAT_SAVE_RENAME,   /* moving it over path */
    PLAT_SAVE_SYNC_DIR  /* committing the move (fsync of the directory) */
};

/* Replaces path with the given bytes safely: create path + suffix (never
 * through a link, never an existing file), write, fsync, rename over path,
 * fsync the directory. The new file keeps the mode and, where permitted, the
 * owner of the file it replaces. 0 on success, else errno, with the failed
 * step in *step (may be null). A failure before the rename removes the
 * temporary file and leaves path as it was; a failure of the directory's
 * fsync comes after path was replaced. */
int plat_save_file(const char* path, const char* temp_suffix, const void* data, size_t size, int* step);

/* Keeps the file at path beside it under keep_path, which must not exist:
 * a hard link where the file system allows one, else a committed copy with
 * the same mode. 0, or errno (EEXIST when keep_path exists). */
int plat_keep_file(const char* path, const char* keep_path);

/* 1 when the path exists (any kind of file). */
int plat_file_exists(const char* path);

#ifdef __cplusplus
}
#endif

#endif
