/* The FTDI USB serial adapter: the eight calls the ZRBX network makes of the
 * adapter's library (count, open by index, purge, baud rate, time-outs,
 * write, read with time-out, close). On Windows they are the calls of the
 * vendor's library FTD2XX.dll, loaded at the first call (without it: no
 * devices, and every open fails with DEVICE_NOT_FOUND). On POSIX they are
 * carried out over a serial device:
 *
 * Device 0 is the path in the environment variable QV_FTDI_PORT when it is
 * set and not empty, else the first /dev/serial/by-id/usb-FTDI* (in name
 * order), else /dev/ttyUSB0. Further indexes are the further by-id names.
 * A pseudo-terminal serves as a device (it ignores the baud rate).
 *
 * Every call returns PLAT_FTDI_OK (0) or one of the other codes below.
 * Thread rules: one thread at a time per handle.
 */
#ifndef QV_PLATFORM_FTDI_H
#define QV_PLATFORM_FTDI_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PlatFtdi PlatFtdi;

enum {
    PLAT_FTDI_OK = 0,
    PLAT_FTDI_INVALID_HANDLE = 1,
    PLAT_FTDI_DEVICE_NOT_FOUND = 2,
    PLAT_FTDI_DEVICE_NOT_OPENED = 3,
    PLAT_FTDI_IO_ERROR = 4,
    PLAT_FTDI_INVALID_PARAMETER = 6,
    PLAT_FTDI_INVALID_BAUD_RATE = 7,
};

enum { PLAT_FTDI_PURGE_RX = 1, PLAT_FTDI_PURGE_TX = 2 };

/* How many devices there are (index 0 counts when its path exists). */
int plat_ftdi_count(unsigned* count);

/* Opens device `index`; *out is the handle, or null on failure
 * (DEVICE_NOT_FOUND: no such device; DEVICE_NOT_OPENED: it would not open,
 * for instance because another program holds it). The read and write
 * time-outs start at 0: a read returns what has arrived. */
int plat_ftdi_open(int index, PlatFtdi** out);

/* Drops unread input (PURGE_RX) and unsent output (PURGE_TX). */
int plat_ftdi_purge(PlatFtdi* dev, int mask);

/* Sets the line speed; any speed the device accepts, 8 data bits, no
 * parity, one stop bit. */
int plat_ftdi_set_baud_rate(PlatFtdi* dev, int baud);

/* Time-outs in milliseconds (negative counts as 0) of every later read and
 * write. */
int plat_ftdi_set_timeouts(PlatFtdi* dev, int read_ms, int write_ms);

/* Writes count bytes, waiting at most the write time-out; *written is what
 * went out (fewer on time-out). IO_ERROR when the line failed. */
int plat_ftdi_write(PlatFtdi* dev, const void* data, unsigned count, unsigned* written);

/* Reads count bytes, waiting at most the read time-out in all; *got is what
 * arrived (fewer on time-out). IO_ERROR when the line failed (the device
 * went away). */
int plat_ftdi_read(PlatFtdi* dev, void* buf, unsigned count, unsigned* got);

/* Closes the handle. Null is INVALID_HANDLE. */
int plat_ftdi_close(PlatFtdi* dev);

#ifdef __cplusplus
}
#endif

#endif
