/* A serial line a program serves, as a simulated field device does: either
 * a serial device opened with fixed line settings, or a pseudo-terminal the
 * program creates (whose slave path its users open as their serial port).
 * Windows has no pseudo-terminals: there a line is always a device (a COM
 * port), and asking for a pseudo-terminal fails with ENOSYS.
 */
#ifndef QV_PLATFORM_LINE_H
#define QV_PLATFORM_LINE_H

#include <stddef.h>

#include "platform/serial.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PlatLine PlatLine;

/* How to serve a line. */
typedef struct PlatLineConfig {
    const char* device;      /* serial device to serve; null: a new pseudo-terminal */
    PlatSerialConfig serial; /* speed and format of the device */
    int custom_baud;         /* > 0: then sets this speed on the device, standard or not */
    const char* link;        /* pseudo-terminal only, may be null: a symbolic link made to
                                its slave path (see plat_pty_link), removed on close */
} PlatLineConfig;

/* Opens the line. The line, or null with *err set to an errno value. */
PlatLine* plat_line_serve(const PlatLineConfig* config, int* err);

/* Opens the line as plat_line_serve does and says so the way every
 * simulator does: "<prog>: serving <path>" on standard output (flushed), or
 * on failure "<prog>: cannot open <device>: <reason>" or "<prog>: cannot
 * create a pseudo-terminal[ at <link>]: <reason>" on standard error. */
PlatLine* plat_line_serve_announced(const char* prog, const PlatLineConfig* config);

/* The path users open: the device, or the slave path of the pseudo-terminal. */
const char* plat_line_path(const PlatLine* line);

/* Reads up to size bytes, waiting at most timeout_ms for them; a device also
 * returns once some bytes have come and none followed within interval_ms
 * (see plat_serial_read), a pseudo-terminal as soon as some have come.
 * The count (0 on time-out), or -1 with errno set. */
long plat_line_read(PlatLine* line, void* buf, size_t size, int timeout_ms, int interval_ms);

/* Writes the bytes, waiting at most timeout_ms for room. The count written,
 * or -1 on error. Nothing to write returns 0 at once. */
long plat_line_write(PlatLine* line, const void* data, size_t size, int timeout_ms);

/* Closes the line (and removes its link). Null is ignored. */
void plat_line_close(PlatLine* line);

#ifdef __cplusplus
}
#endif

#endif
