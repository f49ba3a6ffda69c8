/* The serial port layer under the XKV serial protocol: opens a port with a
 * fixed line format, drops stale data, writes whole buffers, waits a bounded
 * time for the first byte of an answer and then takes whatever else has
 * arrived. One byte of look-ahead lets waiting and reading be separate calls.
 *
 * Thread rules: a port has no lock; its user serialises the calls. */
#ifndef QV_XKVSERIAL_COMLIB_H
#define QV_XKVSERIAL_COMLIB_H

#include "platform/serial.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SerialPort {
    PlatSerial* handle;  /* null when none */
    unsigned char peek;  /* one byte read ahead by comlib_wait */
    int has_peek;        /* non-zero while peek holds a byte not yet handed out */
} SerialPort;

/* Line setting selectors. */
enum { COMLIB_PARITY_EVEN = 0, COMLIB_PARITY_ODD = 1, COMLIB_PARITY_NONE = 2 };
enum { COMLIB_STOPBITS_ONE = 0, COMLIB_STOPBITS_TWO = 2 };
enum { COMLIB_DATABITS_7 = 0, COMLIB_DATABITS_8 = 1 };

/* Opens a port by UTF-8 name at one of 1200, 2400, 4800, 9600, 19200 or
 * 38400 baud. Null on failure; bad settings are reported on standard error. */
SerialPort* comlib_open_serial(const char* name, int baud, int parity, int stopbits, int databits);
void comlib_close(SerialPort* port);
/* Drops everything unsent and unread (the peek byte stays). */
void comlib_purge(SerialPort* port);
/* 1 when a byte is available (held or just read), 0 when none came within
 * timeout_ms, -1 on a read error. */
int comlib_wait(SerialPort* port, int timeout_ms);
/* Bytes placed in buf (held byte first), never waits; -1 on a read error. */
int comlib_read(SerialPort* port, void* buf, int size);
/* Bytes the port accepted, or -1. */
int comlib_write(SerialPort* port, const void* data, int length);
/* length once everything is written, or -1 as soon as one write fails. */
int comlib_write_all(SerialPort* port, const void* data, int length);

#ifdef __cplusplus
}
#endif

#endif
