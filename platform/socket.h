/* TCP sockets: connecting (blocking, or without blocking and a bounded wait
 * for the outcome), listening and accepting, bounded waits, single send and
 * receive calls, socket options, and one classification of what a failed
 * call means.
 *
 * A failed call reports its error class (PLAT_SOCKET_ERR_*) and the system's
 * error number in a PlatSocketError when the caller gives one; each caller
 * maps the classes to its own codes. Send and receive also fold the class
 * into one of three results (PLAT_SOCK_*) for callers that only tell a
 * time-out from a lost connection. Sends never raise a signal. Nothing waits
 * longer than the time-out it is given, except the calls documented as
 * blocking. One socket is used by one thread at a time. */
#ifndef QV_PLATFORM_SOCKET_H
#define QV_PLATFORM_SOCKET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int PlatSocket;
#define PLAT_NO_SOCKET (-1)

/* Error classes: the meaning of a failed call, one per condition that a
 * caller tells apart, independent of the system's numbers. */
enum {
    PLAT_SOCKET_ERR_NONE = 0,
    PLAT_SOCKET_ERR_WOULDBLOCK = 1,  /* a non-blocking call would wait, or a socket time-out expired */
    PLAT_SOCKET_ERR_INPROGRESS = 2,  /* a non-blocking connect goes on in the background */
    PLAT_SOCKET_ERR_NETDOWN = 3,     /* the network is down */
    PLAT_SOCKET_ERR_NETRESET = 4,    /* the network dropped the connection (keep-alive) */
    PLAT_SOCKET_ERR_ABORTED = 5,     /* the connection was aborted on this side */
    PLAT_SOCKET_ERR_RESET = 6,       /* reset by the peer, or broken pipe */
    PLAT_SOCKET_ERR_NOTCONN = 7,     /* not connected */
    PLAT_SOCKET_ERR_SHUTDOWN = 8,    /* shut down */
    PLAT_SOCKET_ERR_HOSTUNREACH = 9, /* no route to the host */
    PLAT_SOCKET_ERR_TIMEDOUT = 10,   /* the stack's own time-out expired (keep-alive, retransmission) */
    PLAT_SOCKET_ERR_NOTSOCK = 11,    /* the handle is not an open socket */
    PLAT_SOCKET_ERR_CLOSED = 12,     /* a receive found the peer's orderly close */
    PLAT_SOCKET_ERR_OTHER = 13       /* anything else */
};

/* Error class and system error number of a failed call (sys 0 when the
 * class needs none, as for PLAT_SOCKET_ERR_CLOSED). */
typedef struct PlatSocketError {
    int cls;
    int sys;
} PlatSocketError;

/* The error class of a POSIX error number. */
int plat_socket_error(int sys);

/* Folded results of a failed send or receive: the three outcomes a
 * request/answer stream tells apart. */
#define PLAT_SOCK_TIMEOUT (-1)  /* WOULDBLOCK (a socket time-out), TIMEDOUT */
#define PLAT_SOCK_LOST    (-2)  /* NETDOWN, NETRESET, ABORTED, NOTCONN, SHUTDOWN, HOSTUNREACH */
#define PLAT_SOCK_FAILED  (-99) /* anything else: RESET, CLOSED, NOTSOCK, OTHER */

/* The folded result of a POSIX error number. */
int plat_socket_error_class(int sys);

/* Text of a POSIX error number (never null; kept per thread until the
 * thread's next call). */
const char* plat_socket_error_text(int sys);

/* Starts the system's sockets once per process (every other call here also
 * does, before it needs them); later calls only give the first outcome.
 * 0, or the system's error. On Windows a failed start is also shown to the
 * user once, in a message box "Cannot initialize WinSock!". */
int plat_socket_startup(void);

/* ---- TCP endpoints ---- */

/* The loopback address 127.0.0.1 in network byte order. */
uint32_t plat_tcp_loopback_ipv4(void);

/* Resolves a dotted IPv4 address or a host name to its first IPv4 address
 * (network byte order). 0 on success, -1 when nothing was found. */
int plat_tcp_resolve_ipv4(const char* host, uint32_t* addr);

/* A new blocking IPv4 TCP socket, or PLAT_NO_SOCKET (errno set). */
PlatSocket plat_tcp_socket(void);

/* Connects to addr:port, blocking. 0, or the errno of the failed connect.
 * The connection sends small writes at once (no Nagle delay): exchanges are
 * short request/answer steps. Keep-alive probes end a receive that waits on
 * a daemon whose machine or path has vanished (about 50 s). */
int plat_tcp_connect(PlatSocket s, uint32_t addr, int port);

/* A listening socket bound to addr (network order) and port (0: any free
 * port); the bound port in *bound_port. PLAT_NO_SOCKET on failure. */
PlatSocket plat_tcp_listen(uint32_t addr, int port, int* bound_port);

/* Waits at most timeout_ms for a connection, then accepts it (small writes
 * go out at once on it). PLAT_NO_SOCKET on time-out or failure. */
PlatSocket plat_tcp_accept(PlatSocket listener, int timeout_ms);

/* plat_tcp_listen with a queue of backlog connections not yet accepted
 * (the system caps it), so that a burst of clients is not refused while
 * the server is busy. */
PlatSocket plat_tcp_listen_backlog(uint32_t addr, int port, int backlog, int* bound_port);

/* plat_tcp_accept that also gives the peer's IPv4 address (network order;
 * 0 for another family) and turns keep-alive probes on, so that a peer
 * whose machine or path vanished frees the connection (about 50 s). */
PlatSocket plat_tcp_accept_peer(PlatSocket listener, int timeout_ms, uint32_t* peer_addr);

/* Binds s to the local IPv4 address addr (network order) and any port
 * before it connects, so its connections come from that address. 0 or
 * the errno. */
int plat_tcp_bind_ipv4(PlatSocket s, uint32_t addr);

/* Dotted text of an IPv4 address (network order) into out; out. */
const char* plat_tcp_ipv4_text(uint32_t addr, char* out, size_t cap);

/* The first address that host and port resolve to for a TCP stream (any
 * address family); a name with several addresses is not tried further. */
typedef struct PlatSocketAddress {
    int family;
    int socktype;
    int protocol;
    uint32_t length;
    unsigned char addr[128];
} PlatSocketAddress;

/* 0, or -1 with the resolver's error in err->sys (class OTHER; its text
 * from plat_tcp_resolve_text). */
int plat_tcp_resolve_first(const char* host, const char* port, PlatSocketAddress* out, PlatSocketError* err);
const char* plat_tcp_resolve_text(int sys);

/* ---- Calls on a socket ---- */

/* A new socket for the address (close-on-exec), or PLAT_NO_SOCKET. */
PlatSocket plat_socket_open(const PlatSocketAddress* addr, PlatSocketError* err);

/* Switches the socket between blocking (0) and non-blocking (1). 0 or -1. */
int plat_socket_set_nonblocking(PlatSocket s, int on);

/* One connect call: 0 when connected, -1 otherwise (class INPROGRESS or
 * WOULDBLOCK when a non-blocking connect goes on in the background). */
int plat_socket_connect(PlatSocket s, const PlatSocketAddress* addr, PlatSocketError* err);

/* Outcome of a finished background connect: 0 connected, -1 failed. */
int plat_socket_connect_result(PlatSocket s, PlatSocketError* err);

/* plat_socket_wait modes. */
#define PLAT_SOCKET_READABLE 1
#define PLAT_SOCKET_WRITABLE 2

/* Waits until the socket is readable or writable (mode bits), at most
 * timeout_ms (negative: no limit, 0: only looks). An error or hang-up
 * condition counts as ready, so that the next call reports it. 1 ready,
 * 0 time-out, -1 failure (class NOTSOCK for a handle that is not open). */
int plat_socket_wait(PlatSocket s, int mode, int timeout_ms, PlatSocketError* err);

/* plat_socket_wait for reading without an error record: 1, 0 or -1. */
int plat_socket_wait_readable(PlatSocket s, int timeout_ms);

/* One send call: the count it reports, or a folded result (PLAT_SOCK_*). */
long plat_socket_send(PlatSocket s, const void* data, size_t n, PlatSocketError* err);

/* One receive call: the count (> 0), or a folded
 * result; the peer's orderly close is class CLOSED (PLAT_SOCK_FAILED). */
long plat_socket_recv(PlatSocket s, void* buffer, size_t n, PlatSocketError* err);

/* The same without waiting, even on a blocking socket: class WOULDBLOCK
 * (PLAT_SOCK_TIMEOUT) when nothing is there yet. */
long plat_socket_recv_nowait(PlatSocket s, void* buffer, size_t n, PlatSocketError* err);

/* Options: small writes at once (no Nagle delay), keep-alive probes. 0 or -1. */
int plat_socket_set_nodelay(PlatSocket s, int on, PlatSocketError* err);
int plat_socket_set_keepalive(PlatSocket s, int on, PlatSocketError* err);

/* A receive or send time-out (0 = none), so that a silent peer, or one that
 * never reads, cannot hold the call forever; it expires as class
 * WOULDBLOCK. 0 or -1. */
int plat_socket_set_recv_timeout(PlatSocket s, int timeout_ms);
int plat_socket_set_send_timeout(PlatSocket s, int timeout_ms);

/* Shuts both directions down without closing the handle, so a thread
 * blocked on the socket returns. */
void plat_socket_shutdown(PlatSocket s);

/* Closes the socket (nothing for PLAT_NO_SOCKET); the system call's result
 * (0 or -1). */
int plat_socket_close(PlatSocket s);

/* Closes with a reset instead of an orderly close: the peer's next send or
 * receive fails as reset by the peer. */
void plat_socket_reset(PlatSocket s);

#ifdef __cplusplus
}
#endif

#endif
