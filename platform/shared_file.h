/* Files in a directory that other programs write too (an exchange
 * directory): whatever stands under a name there may be a link, a named
 * pipe, a device or a directory instead of the file expected. Reading takes
 * only regular files and never blocks on opening; writing never goes through
 * a link and never into a file that was already there. */
#ifndef QV_PLATFORM_SHARED_FILE_H
#define QV_PLATFORM_SHARED_FILE_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens path (UTF-8) for reading when it is a regular file (a link to one
 * counts); a named pipe, device or directory is refused without waiting
 * for a writer. Null with errno set (EINVAL for what is not a regular file,
 * EILSEQ for a name that is not valid UTF-8). */
FILE* plat_open_regular(const char* path);

/* Opens path for reading only when it is a regular file that is not a link,
 * holds at most max_size bytes, and stands in a directory that is not a
 * link, belongs to root or to this process's user and that nobody else may
 * write: a file that only this user (or root) could have placed there.
 * Null with errno set (ENOENT when nothing is there, EPERM when something
 * other than such a file is). */
FILE* plat_open_private_file(const char* path, long max_size);

/* A file written under a fresh name beside its final path, then renamed
 * over it: a link or a file under the final name is replaced, never written
 * through. */
typedef struct PlatReplacement {
    FILE* file;   /* write here */
    char* temp;   /* the fresh name */
    char* path;   /* the final name */
} PlatReplacement;

/* Creates the fresh file: 0, or the errno of the failure (r is then empty). */
int plat_replace_begin(PlatReplacement* r, const char* path);
/* Writes out and closes the file and renames it over the final name:
 * 0, or the errno of the first step that failed (the fresh file is then
 * removed and the final name left as it was). Empties r either way. */
int plat_replace_commit(PlatReplacement* r);
/* Closes and removes the fresh file; an empty r is ignored. */
void plat_replace_abort(PlatReplacement* r);

/* Creates an empty file at path, removing first whatever file or link
 * stands there (a directory stays, and the creation then fails): 0 or the
 * errno of the creation. */
int plat_create_empty(const char* path);

/* Removes the name when it is not a directory (a link is removed, not
 * what it points to). 0 or errno. */
int plat_remove_name(const char* path);

/* 1 when something other than a directory stands at path (a link is not
 * followed), else 0. */
int plat_name_present(const char* path);

#ifdef __cplusplus
}
#endif

#endif
