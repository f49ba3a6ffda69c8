/* Pseudo-terminal pairs, for simulated field devices and tests: the master
 * side plays the device, the slave path is opened as a serial port.
 *
 * The pair keeps its own descriptor of the slave open (in raw mode), so the
 * master never sees a hang-up while a user of the slave closes and reopens
 * it. Closing the pair makes the slave vanish for its users: their reads
 * fail. */
#ifndef QV_PLATFORM_PTY_H
#define QV_PLATFORM_PTY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PlatPty {
    int master;           /* descriptor of the master side (non-blocking) */
    int slave;            /* the pair's own descriptor of the slave side */
    char slave_path[128]; /* path a user opens, e.g. /dev/pts/3 */
} PlatPty;

/* Creates a pair. 0, or an errno value (then *pty holds -1 descriptors). */
int plat_pty_open(PlatPty* pty);

/* Closes both descriptors. Safe on a pair that failed to open or is closed. */
void plat_pty_close(PlatPty* pty);

/* Reads up to size bytes from the master side, waiting at most timeout_ms
 * for the first byte (0: do not wait). Returns the count (0 on time-out), or
 * -1 on error. */
long plat_pty_read(PlatPty* pty, void* buf, size_t size, int timeout_ms);

/* Writes all bytes to the master side, waiting at most timeout_ms for room.
 * Returns the count written, or -1 on error. */
long plat_pty_write(PlatPty* pty, const void* data, size_t size, int timeout_ms);

/* Makes link_path a symbolic link to the slave path, so that users can open
 * the pair under a fixed name; a symbolic link already at link_path is
 * replaced, any other file is left alone (EEXIST). 0, or an errno value. */
int plat_pty_link(const PlatPty* pty, const char* link_path);

#ifdef __cplusplus
}
#endif

#endif
