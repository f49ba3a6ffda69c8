/* TCP sockets: the few blocking calls the client library (and test daemons)
 * need. Failures of send and receive are reported as error classes that the
 * client maps to its own results. */
#ifndef QV_PLATFORM_SOCKET_H
#define QV_PLATFORM_SOCKET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int PlatSocket;
#define PLAT_NO_SOCKET (-1)

/* Error classes of a failed send or receive. */
#define PLAT_SOCK_TIMEOUT (-1)  /* the stack's time-out expired */
#define PLAT_SOCK_LOST    (-2)  /* network down or reset, connection aborted, not connected, shut down, host unreachable */
#define PLAT_SOCK_FAILED  (-99) /* anything else: reset by the peer, broken pipe, orderly close on receive */

/* The loopback address 127.0.0.1 in network byte order. */
uint32_t plat_loopback_ipv4(void);

/* A new blocking IPv4 TCP socket, or PLAT_NO_SOCKET (errno set). */
PlatSocket plat_tcp_socket(void);

/* Resolves a dotted IPv4 address or a host name to its first IPv4 address
 * (network byte order). 0 on success, -1 when nothing was found. */
int plat_resolve_ipv4(const char* host, uint32_t* addr);

/* Connects to addr:port. 0, or the errno of the failed connect. The
 * connection sends small writes at once (no Nagle delay): exchanges are
 * short request/answer steps. Keep-alive probes end a receive that waits
 * on a daemon whose machine or path has vanished (about 50 s). */
int plat_tcp_connect(PlatSocket s, uint32_t addr, int port);

/* One send call (never raises SIGPIPE): the count it reports, or an error class. */
long plat_send(PlatSocket s, const void* data, size_t n);

/* One receive call: the count (> 0), or an error class; an orderly close by
 * the peer gives PLAT_SOCK_FAILED. */
long plat_recv(PlatSocket s, void* buffer, size_t n);

/* Error class of a POSIX error number. */
int plat_socket_error_class(int err);

/* Text of a POSIX error number (static, never null). */
const char* plat_error_text(int err);

void plat_close_socket(PlatSocket s);

/* Closes with a reset instead of an orderly close: the peer's next send or
 * receive fails as reset by the peer. */
void plat_reset_socket(PlatSocket s);

/* A listening socket bound to addr (network order) and port (0: any free
 * port); the bound port in *bound_port. PLAT_NO_SOCKET on failure. */
PlatSocket plat_tcp_listen(uint32_t addr, int port, int* bound_port);

/* Waits at most timeout_ms for a connection, then accepts it.
 * PLAT_NO_SOCKET on time-out or failure. */
PlatSocket plat_tcp_accept(PlatSocket listener, int timeout_ms);

/* 1 when data (or end of stream) can be received within timeout_ms, 0 on
 * time-out, -1 on failure. */
int plat_wait_readable(PlatSocket s, int timeout_ms);

/* Shuts both directions down without closing the handle, so a thread
 * blocked on the socket returns. */
void plat_shutdown_socket(PlatSocket s);

#ifdef __cplusplus
}
#endif

#endif
