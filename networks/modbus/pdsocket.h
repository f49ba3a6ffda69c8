/* A small TCP client layer for the MODBUS transport: connect with a
 * time-out, bounded waits, send and receive with status codes, and optional
 * heap error records that describe a failure in words.
 *
 * Routines that return a count return the negated status code on failure;
 * the others return the code itself. Where a routine takes an error-record
 * place (`err`), a record is built only when the place is given; the caller
 * frees it with pdsocket_error_free. One socket variable is used by one
 * thread at a time. */
#ifndef QV_MODBUS_PDSOCKET_H
#define QV_MODBUS_PDSOCKET_H

#include "platform/socket.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef PlatSocket pdsocket_t;
#define PDSOCKET_INVALID PLAT_NO_SOCKET

enum {
    PDSOCKET_OK = 0,
    PDSOCKET_EFAIL = 3,         /* resolution, socket, connect, wait, send, receive, option */
    PDSOCKET_ETIMEOUT = 106,    /* the time-out passed, or the stack timed out */
    PDSOCKET_EBADPORT = 201,    /* port number above 65535 */
    PDSOCKET_EWOULDBLOCK = 202, /* a send would block */
    PDSOCKET_ECONNLOST = 203,   /* reset, aborted or closed by the peer */
    PDSOCKET_ENOTCONN = 204     /* not connected (or, for a send, shut down) */
};

enum {
    PDSOCKET_KIND_SYSTEM = 0, /* system error, text from the system */
    PDSOCKET_KIND_ERRNO = 1,  /* runtime library error number */
    PDSOCKET_KIND_OWN = 2     /* the layer's own error, fixed text */
};

typedef struct pdsocket_error {
    int kind;
    int code;
    char* text;  /* owned, UTF-8 */
    char* where; /* owned, or null: the failing operation */
} pdsocket_error;

void pdsocket_error_free(pdsocket_error* e);

void pdsocket_init(pdsocket_t* s);
/* 0, 3, 106, 201, or -1 when the wait found no socket. On failure after the
 * socket was created it stays in *s; closing it is the caller's business. */
int pdsocket_connect(pdsocket_t* s, const char* host, unsigned int port, int timeout_ms,
                     pdsocket_error** err);
int pdsocket_close(pdsocket_t* s);
/* mode bit 0: readable, bit 1: writable; 0 ready, 106 time-out, 3 failure,
 * -1 the handle is not a socket. */
int pdsocket_wait(pdsocket_t* s, int mode, int timeout_ms, pdsocket_error** err);
long pdsocket_send(pdsocket_t* s, const void* data, long length, pdsocket_error** err);
int pdsocket_send_all(pdsocket_t* s, const void* data, long length, pdsocket_error** err);
/* Bytes received (1..size), or a negated code. A handle that is not a
 * socket gives -3. */
long pdsocket_recv(pdsocket_t* s, void* buffer, long size, int timeout_ms, pdsocket_error** err);
int pdsocket_set_nodelay(pdsocket_t* s, int on, pdsocket_error** err);
int pdsocket_set_keepalive(pdsocket_t* s, int on, pdsocket_error** err);

/* The status code a failed call of one kind gives for a platform error class
 * (PLAT_SOCKET_ERR_*): only a send counts a shut-down socket as not
 * connected (204); for a receive or a socket option it is a failure (3). */
enum { PDSOCKET_CALL_SEND = 0, PDSOCKET_CALL_RECV = 1, PDSOCKET_CALL_OPTION = 2 };
int pdsocket_code_of(int call, int error_class);

#ifdef __cplusplus
}
#endif

#endif
