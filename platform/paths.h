/* Paths and private files: a directory and files only this user can read
 * (the challenge login's secret), absolute paths, the working directory,
 * and removal of files and trees. */
#ifndef QV_PLATFORM_PATHS_H
#define QV_PLATFORM_PATHS_H

#include <stddef.h>

/* The exchange directory of the supervisory program's files until a
 * configuration names one (with its final separator). */
#ifdef _WIN32
#define PLAT_DEFAULT_EXCHANGE_DIR "C:\\XKVSYS30\\"
#else
#define PLAT_DEFAULT_EXCHANGE_DIR "/var/lib/xkvsys30/"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Creates a fresh directory that only this user can enter, under the
 * system's temporary directory; its path goes to out (capacity cap).
 * 0 on success. */
int plat_private_dir(const char* prefix, char* out, size_t cap);

/* Like plat_private_dir, with this process's id in the name
 * (<prefix><pid>-XXXXXX), so that a later process can tell whether the
 * directory's owner still runs. 0 on success. */
int plat_private_dir_of_process(const char* prefix, char* out, size_t cap);

/* Removes, with everything in them, this user's directories named
 * <prefix><pid>-... under the system's temporary directory whose process
 * no longer runs (left behind by a process that was killed). Gives the
 * number removed. */
int plat_remove_orphaned_dirs(const char* prefix);

/* Sets a variable of this process's environment (seen by libraries it
 * loads and programs it starts later). Call it before starting threads.
 * 0 on success. */
int plat_set_env(const char* name, const char* value);

/* Creates the new file path (it must not exist) readable and writable only
 * by this user and writes the n bytes into it. 0 on success. */
int plat_write_private_file(const char* path, const void* data, size_t n);

/* Makes path absolute (taken from the current directory when relative);
 * does not require it to exist. 0 on success. */
int plat_absolute_path(const char* path, char* out, size_t cap);

/* Makes path the process's working directory. 0 on success. */
int plat_change_dir(const char* path);

/* The directory of the running program's file, absolute. 0, or -1. */
int plat_program_dir(char* out, size_t cap);

/* 1 when path names a directory. */
int plat_is_directory(const char* path);

/* Removes a file or an empty directory; errors are ignored. */
void plat_remove_path(const char* path);

/* Removes a directory with everything in it (symbolic links are removed,
 * not followed); errors are ignored. */
void plat_remove_tree(const char* path);

#ifdef __cplusplus
}
#endif

#endif
