/* Serial ports: open by name, line settings, purge, writes and reads with
 * bounded waits. Shared by every serial network.
 *
 * A name "COM<n>" (n >= 1) means the n-th serial port of the machine; any
 * other name is a device path (a USB adapter, a pseudo-terminal). On
 * Windows a port is a COM port opened with CreateFileW, its settings a DCB,
 * its waits the port's COMMTIMEOUTS.
 *
 * Ports are opened exclusively: a second open of a line that is already open
 * (in this or another process) fails with EBUSY. The lock goes with the
 * process, so a line whose holder was killed opens and works again. Closing
 * restores the line settings the port had before it was opened.
 *
 * Thread rules: a port has no lock; one thread at a time per port.
 */
#ifndef QV_PLATFORM_SERIAL_H
#define QV_PLATFORM_SERIAL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PlatSerial PlatSerial;

enum { PLAT_PARITY_NONE = 0, PLAT_PARITY_EVEN = 1, PLAT_PARITY_ODD = 2 };

typedef struct PlatSerialConfig {
    int baud;      /* one of 50..4000000 standard rates; a pseudo-terminal ignores it */
    int parity;    /* PLAT_PARITY_*; a byte received with a parity error is
                      passed on as it came, never replaced or dropped */
    int stop_bits; /* 1 or 2 */
    int data_bits; /* 5 to 8 */
} PlatSerialConfig;

/* Writes the device path for a port name into buf ("COM3" gives the third
 * serial port; any other name is copied). 0, or ENAMETOOLONG. */
int plat_serial_device_path(const char* name, char* buf, size_t size);

/* Opens and locks the port; the line is put into raw mode (no echo, no
 * translation, no flow control) with its current speed and format.
 * 0 and *out set, or an errno value (ENOENT, EBUSY, ENOTTY, ...). */
int plat_serial_open(const char* name, PlatSerial** out);

/* Restores the settings found at open, unlocks and closes. Null is ignored. */
void plat_serial_close(PlatSerial* port);

/* Sets speed and format. 0, or EINVAL for a value outside the ranges above,
 * or the errno of the failed call. */
int plat_serial_configure(PlatSerial* port, const PlatSerialConfig* config);

/* Reads back the speed and format the device reports. A pseudo-terminal
 * reports 8 data bits without parity whatever was set. 0, or the errno of
 * the failed call. */
int plat_serial_get_config(PlatSerial* port, PlatSerialConfig* out);

/* Sets any speed the device's driver accepts, standard or not (20000 for
 * an adapter that needs it); the format stays. 0, EINVAL for a speed below
 * 1, or the errno of the failed call. A pseudo-terminal takes and ignores it. */
int plat_serial_set_custom_baud(PlatSerial* port, int baud);

/* Drops what was received and not yet read (PLAT_PURGE_INPUT) and/or what
 * was written and not yet sent (PLAT_PURGE_OUTPUT). On a pseudo-terminal,
 * output counts as unsent until the other side has read it. */
enum { PLAT_PURGE_INPUT = 1, PLAT_PURGE_OUTPUT = 2 };
int plat_serial_purge(PlatSerial* port, int what);

/* Waits until everything written has left the port, at most timeout_ms. */
int plat_serial_drain(PlatSerial* port, int timeout_ms);

/* Writes up to size bytes, waiting at most timeout_ms in total for room.
 * Returns the number of bytes accepted (fewer on time-out), or -1 on error
 * (the error is kept, see plat_serial_clear_error). */
long plat_serial_write(PlatSerial* port, const void* data, size_t size, int timeout_ms);

/* Reads up to size bytes.
 *   total_ms == 0: returns at once with whatever has arrived (maybe 0).
 *   total_ms > 0: returns when size bytes have arrived or total_ms has passed
 *                 since the call, with what has arrived by then; when
 *                 interval_ms > 0 it also returns once some bytes have arrived
 *                 and no further byte came within interval_ms.
 * Returns the count, or -1 on error; a line that has gone away (device
 * removed, the other end of a pseudo-terminal closed) is an error. */
long plat_serial_read(PlatSerial* port, void* buf, size_t size, int total_ms, int interval_ms);

/* The errno of the last failed read or write (0 when none), which is then
 * cleared. */
int plat_serial_clear_error(PlatSerial* port);

#ifdef __cplusplus
}
#endif

#endif
