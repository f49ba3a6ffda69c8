/* Watching one directory (not its subtree) for names other than
 * directories that come into being in it: created there, or moved in by a
 * rename. Names that existed before the watch was opened are never
 * reported by the watch; plat_watch_scan lists them.
 *
 * One watch is used by one thread at a time. */
#ifndef QV_PLATFORM_WATCH_H
#define QV_PLATFORM_WATCH_H

#include "platform/socket.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PlatWatch PlatWatch;

/* plat_watch_wait results. */
enum {
    PLAT_WATCH_FAILED = -1, /* the wait itself failed */
    PLAT_WATCH_TIMEOUT = 0, /* nothing happened within the time */
    PLAT_WATCH_READY = 1    /* change records can be read */
};

/* plat_watch_read results (besides PLAT_WATCH_FAILED). */
enum {
    PLAT_WATCH_OK = 0,      /* every record read was handed to the visitor */
    PLAT_WATCH_OVERFLOW = 2 /* too many changes: the system dropped some */
};

/* Called once per added name that is not a directory, in the order the
 * changes happened. */
typedef void (*PlatWatchVisit)(void* user, const char* name);

/* Starts watching the directory at path (UTF-8). Null when the name is not
 * valid UTF-8, is not a directory, or cannot be watched. */
PlatWatch* plat_watch_open(const char* path);

/* Waits at most timeout_ms milliseconds (0: just look) for changes. */
int plat_watch_wait(PlatWatch* watch, int timeout_ms);

/* Reads one batch of pending change records (as many as one read of a
 * bounded buffer gives) without blocking and hands every added name to
 * visit; records left pending are read by the next call. Gives
 * PLAT_WATCH_OK (also when nothing was pending), PLAT_WATCH_OVERFLOW when
 * the system's queue overflowed (names read before the overflow were still
 * handed over), or PLAT_WATCH_FAILED when reading failed or the directory
 * itself went away (deleted, moved or unmounted); a failed watch stays
 * failed. */
int plat_watch_read(PlatWatch* watch, PlatWatchVisit visit, void* user);

/* Hands every name in the directory at path that is not a directory to
 * visit (in no particular order; "." and ".." are not names). Gives
 * PLAT_WATCH_OK, or PLAT_WATCH_FAILED when the directory cannot be read. */
int plat_watch_scan(const char* path, PlatWatchVisit visit, void* user);

/* Ends the watch; null is ignored. */
void plat_watch_close(PlatWatch* watch);

/* A watcher thread that also blocks in socket calls (a client of a daemon
 * that may stop answering) can be woken from another thread: it holds a
 * duplicate of its socket while the call runs, and the other thread shuts
 * the held handle down with plat_shutdown_socket, which ends the blocked
 * call at once. The duplicate keeps the socket's number from being reused
 * even when the call closes its own handle meanwhile, so the shutdown never
 * reaches another connection of the process.
 * plat_watch_hold_socket gives the duplicate, or PLAT_NO_SOCKET when s is
 * none or cannot be duplicated; plat_watch_release_socket closes it (none
 * is ignored). */
PlatSocket plat_watch_hold_socket(PlatSocket s);
void plat_watch_release_socket(PlatSocket held);

#ifdef __cplusplus
}
#endif

#endif
