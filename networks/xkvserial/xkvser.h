/* The XKV serial protocol engine: three queues of pending exchanges (reads,
 * addressed writes, broadcasts), carried out one by one on a flush, each
 * exchange's outcome and value kept until the next reset. The texts on the
 * line and the outcome codes are in xkvwire.h.
 *
 * Thread rules: a link has no lock; its user serialises the calls. */
#ifndef QV_XKVSERIAL_XKVSER_H
#define QV_XKVSERIAL_XKVSER_H

#include "xkvwire.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct XkvSerialLink XkvSerialLink;

/* Waits of an exchange. The defaults are what the controllers need; tests
 * shorten them. */
typedef struct XkvSerialTiming {
    int read_delay_ms;     /* before a read request: 100 */
    int write_delay_ms;    /* before a write or broadcast: 250 */
    int answer_timeout_ms; /* for each byte of an answer: 2000 */
} XkvSerialTiming;

XkvSerialLink* xkvser_link_new(void);
void xkvser_link_free(XkvSerialLink* link);
void xkvser_set_timing(XkvSerialLink* link, const XkvSerialTiming* timing);

/* A line in place of the serial port, for tests and fuzzing: the calls
 * mean what comlib_write_all, comlib_wait and comlib_read mean (comlib.h).
 * The link keeps the pointer; null goes back to the port. */
typedef struct XkvSerialLine {
    void* ctx;
    int (*write)(void* ctx, const void* data, int length);
    int (*wait)(void* ctx, int timeout_ms);
    int (*read)(void* ctx, void* buf, int size);
} XkvSerialLine;
void xkvser_set_line(XkvSerialLink* link, const XkvSerialLine* line);

/* Opens the port (7 data bits, even parity, two stop bits); 0, or 1 when it
 * cannot be opened. Any port already open is closed first. */
int xkvser_open(XkvSerialLink* link, const char* port_name, int baud);
void xkvser_close(XkvSerialLink* link);
int xkvser_is_open(const XkvSerialLink* link);

void xkvser_queue_read(XkvSerialLink* link, char department, int setpoint);
void xkvser_queue_write_integer(XkvSerialLink* link, char department, int setpoint, int value);
void xkvser_queue_write_float(XkvSerialLink* link, char department, int setpoint, double value);
void xkvser_queue_broadcast(XkvSerialLink* link, int setpoint, double value);

void xkvser_flush(XkvSerialLink* link);
int xkvser_result(XkvSerialLink* link, char department, int setpoint, double* out);
int xkvser_result_integer(XkvSerialLink* link, char department, int setpoint, int* out);
void xkvser_reset(XkvSerialLink* link);

#ifdef __cplusplus
}
#endif

#endif
