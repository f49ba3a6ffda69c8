/* TCP client sockets with bounded waits: name resolution (first address
 * only), a connect that may run without blocking, poll-based waits, single
 * send and receive calls, and the two socket options the field protocols use.
 *
 * Failures come back as an error class (NBS_*) that callers map to their own
 * codes, plus the system's error number for a text. Nothing here blocks
 * longer than the time-out it is given, except the calls documented as
 * blocking. One socket is used by one thread at a time. */
#ifndef QV_PLATFORM_NBSOCKET_H
#define QV_PLATFORM_NBSOCKET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int NbSocket;
#define NBS_NO_SOCKET (-1)

/* Error classes: the meaning of a failed call, independent of the system. */
enum {
    NBS_OK = 0,
    NBS_WOULDBLOCK = 1,   /* a non-blocking call would have to wait */
    NBS_INPROGRESS = 2,   /* a non-blocking connect is under way */
    NBS_NETRESET = 3,     /* the network dropped the connection (keep-alive, reset) */
    NBS_CONNABORTED = 4,  /* connection aborted or reset by the peer, broken pipe */
    NBS_NOTCONN = 5,      /* not connected, or shut down */
    NBS_TIMEDOUT = 6,     /* the stack's own time-out expired */
    NBS_NOTSOCK = 7,      /* the handle is not a socket */
    NBS_OTHER = 8         /* anything else */
};

/* Result of a failed call: class and system error number (0 when none). */
typedef struct NbsError {
    int cls;
    int sys;
} NbsError;

/* The first address that host and port resolve to for a TCP stream
 * (any address family). */
typedef struct NbsAddress {
    int family;
    int socktype;
    int protocol;
    uint32_t length;
    unsigned char addr[128];
} NbsAddress;

/* 0, or -1 with the resolver's error in err->sys (text: nbs_resolve_text). */
int nbs_resolve_first(const char* host, const char* port, NbsAddress* out, NbsError* err);
const char* nbs_resolve_text(int sys);

/* A new socket for the address (close-on-exec), or NBS_NO_SOCKET. */
NbSocket nbs_socket(const NbsAddress* addr, NbsError* err);

/* Switches the socket between blocking (0) and non-blocking (1). 0 or -1. */
int nbs_set_nonblocking(NbSocket s, int on);

/* One connect call: 0 when connected, -1 otherwise (class NBS_INPROGRESS
 * when a non-blocking connect goes on in the background). */
int nbs_connect(NbSocket s, const NbsAddress* addr, NbsError* err);

/* Outcome of a finished background connect: 0 connected, -1 failed. */
int nbs_connect_result(NbSocket s, NbsError* err);

/* Waits until the socket is readable (mode bit 0) or writable (bit 1), at
 * most timeout_ms (0: no limit). An error or hang-up condition counts as
 * ready, so that the next call reports it. 1 ready, 0 time-out, -1 failure
 * (class NBS_NOTSOCK for a handle that is not an open socket). */
int nbs_wait(NbSocket s, int mode, int timeout_ms, NbsError* err);

/* One send call (never raises a signal): the count, or -1. */
long nbs_send(NbSocket s, const void* data, size_t length, NbsError* err);

/* One receive call: the count (0 when the peer closed), or -1. */
long nbs_recv(NbSocket s, void* buffer, size_t size, NbsError* err);

/* One receive call that never waits, even on a blocking socket: the count
 * (0 when the peer closed), or -1 (class NBS_WOULDBLOCK when nothing is
 * there yet). */
long nbs_recv_nowait(NbSocket s, void* buffer, size_t size, NbsError* err);

/* Options: 4-byte integer 0 or 1. 0 or -1. */
int nbs_set_nodelay(NbSocket s, int on, NbsError* err);
int nbs_set_keepalive(NbSocket s, int on, NbsError* err);

/* Closes the socket; the system call's result (0 or -1). */
int nbs_close(NbSocket s);

/* Text of a system error number into buf (always terminated). */
void nbs_error_text(int sys, char* buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
