/* Starting and stopping child processes (used by test fixtures that run a
 * program of this build). */
#ifndef QV_PLATFORM_PROCESS_H
#define QV_PLATFORM_PROCESS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Starts argv[0] (a path) with the arguments argv (null-terminated), the
 * current environment plus env_add ("NAME=value" texts, null-terminated,
 * may be null), standard output and error appended to log_path (null: kept).
 * The child's process id, or -1. */
long plat_process_start(const char* const* argv, const char* const* env_add, const char* log_path);

/* The same with standard output appended to out_path and standard error to
 * err_path, each kept when null; the same path for both gives one file. */
long plat_process_start_io(const char* const* argv, const char* const* env_add, const char* out_path,
                           const char* err_path);

/* Asks the process to stop (terminate or interrupt signal), or ends it at
 * once (kill). */
int plat_process_terminate(long pid);
int plat_process_interrupt(long pid);
int plat_process_kill(long pid);

/* Waits at most timeout_ms (negative: without limit) for the process to
 * end. 1 when it ended: *status is its exit code, or minus the signal that
 * ended it; 0 on time-out; -1 on failure. */
int plat_process_wait(long pid, int timeout_ms, int* status);

#ifdef __cplusplus
}
#endif

#endif
