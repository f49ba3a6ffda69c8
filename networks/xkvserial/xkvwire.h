/* The XKV serial wire format: the texts the PC sends (read requests,
 * addressed writes, broadcasts), the parser of a controller's answer, and
 * the outcome codes of an exchange with their texts. Pure text work: no
 * port, no queue, no waiting (the exchange engine is xkvser.h). */
#ifndef QV_XKVSERIAL_XKVWIRE_H
#define QV_XKVSERIAL_XKVWIRE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Outcome codes of an exchange (error domain 10 of the plugin). */
enum {
    XKVSER_OK = 0,
    XKVSER_DISCONNECTED = 1,
    XKVSER_UNHANDLED = 2,
    XKVSER_INCOMPLETE = 3,
    XKVSER_BAD_RESPONSE = 4,
    XKVSER_UNEXPECTED_NODE = 5,
    XKVSER_UNEXPECTED_SETPOINT = 6,
    XKVSER_UNAVAILABLE = 7,
    XKVSER_TIMEOUT = 8,
    XKVSER_NOT_REQUESTED = 9,
    XKVSER_WRITE_FAILED = 10,
    XKVSER_READ_FAILED = 11,
    XKVSER_IMPLEMENT_ME = 999
};

const char* xkvser_error_text(int code);

/* Message texts. Each returns the length written, or -1 when buf is too
 * small. kind is 'i' for an integer write, 'f' otherwise. */
int xkvser_format_read(char* buf, size_t size, char department, int setpoint);
int xkvser_format_write(char* buf, size_t size, char department, int setpoint, double value, char kind);
int xkvser_format_broadcast(char* buf, size_t size, int setpoint, double value, char kind);

/* Parses one answer text (NUL-terminated) to a request for setpoint of
 * department; 0 and *out set, or an outcome code (3 while no line end).
 * A malformed answer is also reported on standard error. */
int xkvser_parse_answer(int setpoint, const char* text, char department, double* out);

#ifdef __cplusplus
}
#endif

#endif
