/* Loading shared libraries (plugins) at run time. */
#ifndef QV_PLATFORM_DYNLIB_H
#define QV_PLATFORM_DYNLIB_H

/* The file name ending of a loadable library (a plugin file is
 * <plugin_dir>/<name> PLAT_DYNLIB_SUFFIX). */
#ifdef _WIN32
#define PLAT_DYNLIB_SUFFIX ".dll"
#else
#define PLAT_DYNLIB_SUFFIX ".so"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Loads the library at path; NULL on failure (see plat_dynlib_error). */
void* plat_dynlib_open(const char* path);

/* Address of an exported symbol, or NULL when the library lacks it. */
void* plat_dynlib_symbol(void* lib, const char* name);

/* Text of the last loader failure in this thread ("" when none); valid
 * until the next plat_dynlib_* call of this thread. */
const char* plat_dynlib_error(void);

/* Unloads a library returned by plat_dynlib_open; NULL is ignored. */
void plat_dynlib_close(void* lib);

/* Keeps the library that holds the calling code loaded until the process
 * ends, whatever closes it (a thread it started may outlive its unload).
 * On POSIX the library is linked for that (-z nodelete) and this does
 * nothing. 0, or -1. */
int plat_dynlib_pin_self(void);

#ifdef __cplusplus
}
#endif

#endif
