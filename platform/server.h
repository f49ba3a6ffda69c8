/* Services of a long-running server process: stop signals, tuning of
 * accepted sockets, random bytes and private files (for the challenge
 * login). Socket I/O itself is in platform/socket.h. */
#ifndef QV_PLATFORM_SERVER_H
#define QV_PLATFORM_SERVER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Blocks the stop signals (interrupt, terminate) in the calling thread and
 * every thread it starts later, and ignores broken-pipe signals. Call it
 * first in main. 0 on success. */
int plat_stop_signals_block(void);

/* Waits at most timeout_ms for a blocked stop signal. 1 when one arrived
 * (it is consumed), 0 otherwise. */
int plat_stop_signal_wait(int timeout_ms);

/* Sends small writes at once (no Nagle delay). 0 on success. */
int plat_socket_nodelay(int socket);

/* Gives a socket a receive time-out (0 = none), so that a silent peer
 * cannot hold a receive forever. 0 on success. */
int plat_socket_recv_timeout(int socket, int timeout_ms);

/* Gives a socket a send time-out (0 = none), so that a peer that never
 * reads cannot hold a send forever. 0 on success. */
int plat_socket_send_timeout(int socket, int timeout_ms);

/* Fills buffer with n bytes from the system's random source. 0 on success. */
int plat_random_bytes(void* buffer, size_t n);

/* Creates a fresh directory that only this user can enter, under the
 * system's temporary directory; its path goes to out (capacity cap).
 * 0 on success. */
int plat_private_dir(const char* prefix, char* out, size_t cap);

/* Creates the new file path (it must not exist) readable and writable only
 * by this user and writes the n bytes into it. 0 on success. */
int plat_write_private_file(const char* path, const void* data, size_t n);

/* Makes path absolute (taken from the current directory when relative);
 * does not require it to exist. 0 on success. */
int plat_absolute_path(const char* path, char* out, size_t cap);

/* Makes path the process's working directory. 0 on success. */
int plat_change_dir(const char* path);

/* Removes a file or an empty directory; errors are ignored. */
void plat_remove_path(const char* path);

/* Removes a directory with everything in it (symbolic links are removed,
 * not followed); errors are ignored. */
void plat_remove_tree(const char* path);

#ifdef __cplusplus
}
#endif

#endif
