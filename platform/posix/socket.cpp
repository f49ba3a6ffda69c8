// POSIX backend of platform/socket.h: BSD sockets, getaddrinfo, fcntl
// O_NONBLOCK, and poll through the backend's one bounded wait.
#include "platform/socket.h"
#include "platform/socket_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "poll_internal.h"

namespace {

// A send or receive's count, or its folded failure; retries after signals.
template <typename Call>
long transfer(Call call, size_t n, bool closed_fails, PlatSocketError* err) {
    // The call is repeated while a signal interrupts it.
    ssize_t rc;
    do {
        rc = call();
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        // errno is saved before any other call can change it, then reported into err and folded
        // into the return value.
        const int e = errno;
        plat_socket_report(err, plat_socket_error(e), e);
        return plat_socket_fold(plat_socket_error(e));
    }
    // A zero count for a non-empty receive means the peer closed the connection in order, so it
    // becomes a closed failure. Sends pass closed_fails as false, and a zero-length request always
    // counts as success.
    if (rc == 0 && n > 0 && closed_fails) {
        plat_socket_report(err, PLAT_SOCKET_ERR_CLOSED, 0);
        return PLAT_SOCK_FAILED;
    }
    plat_socket_ok(err);
    return static_cast<long>(rc);
}

// Keep-alive probes: after 30 s of silence, 4 probes 5 s apart; a pending
// receive on a peer that no longer answers then fails with ETIMEDOUT.
void set_keepalive_probes(int s) {
    // Failures to set these options are ignored. A peer that has gone silent is found about 30 + 4
    // × 5 = 50 s after the last traffic.
    plat_socket_int_option(s, SOL_SOCKET, SO_KEEPALIVE, 1, nullptr);
    plat_socket_int_option(s, IPPROTO_TCP, TCP_KEEPIDLE, 30, nullptr);
    plat_socket_int_option(s, IPPROTO_TCP, TCP_KEEPINTVL, 5, nullptr);
    plat_socket_int_option(s, IPPROTO_TCP, TCP_KEEPCNT, 4, nullptr);
}

} // namespace

// Callers in this file pass a null err and ignore the result when an option is only a best effort.
int plat_socket_int_option(PlatSocket s, int level, int name, int value, PlatSocketError* err) {
    if (setsockopt(s, level, name, &value, sizeof(value)) < 0) return plat_socket_fail(err, errno);
    plat_socket_ok(err);
    return 0;
}

// name is the option to set, such as SO_RCVTIMEO or SO_SNDTIMEO. For example, 250 ms becomes 0 s
// and 250000 us.
int plat_socket_time_option(PlatSocket s, int name, int timeout_ms) {
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    return setsockopt(s, SOL_SOCKET, name, &tv, sizeof tv) == 0 ? 0 : -1;
}

extern "C" {

// Maps an errno value to a portable code. EAGAIN and EWOULDBLOCK are equal on many systems, so the
// second label is compiled only when they differ, which avoids a duplicate case. EPIPE counts as a
// reset because it comes from sending to a peer that has closed. Any unlisted value maps to
// PLAT_SOCKET_ERR_OTHER.
int plat_socket_error(int sys) {
    switch (sys) {
    case 0: return PLAT_SOCKET_ERR_NONE;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return PLAT_SOCKET_ERR_WOULDBLOCK;
    case EINPROGRESS: return PLAT_SOCKET_ERR_INPROGRESS;
    case ENETDOWN: return PLAT_SOCKET_ERR_NETDOWN;
    case ENETRESET: return PLAT_SOCKET_ERR_NETRESET;
    case ECONNABORTED: return PLAT_SOCKET_ERR_ABORTED;
    case ECONNRESET:
    case EPIPE: return PLAT_SOCKET_ERR_RESET;
    case ENOTCONN: return PLAT_SOCKET_ERR_NOTCONN;
    case ESHUTDOWN: return PLAT_SOCKET_ERR_SHUTDOWN;
    case EHOSTUNREACH: return PLAT_SOCKET_ERR_HOSTUNREACH;
    case ETIMEDOUT: return PLAT_SOCKET_ERR_TIMEDOUT;
    case EBADF:
    case ENOTSOCK: return PLAT_SOCKET_ERR_NOTSOCK;
    default: return PLAT_SOCKET_ERR_OTHER;
    }
}

const char* plat_socket_error_text(int sys) {
    // Being thread_local, the returned text stays valid until the same thread calls again.
    static thread_local char text[256];
    // The GNU strerror_r may return a static text instead of filling text.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    const char* t = strerror_r(sys, text, sizeof text);
#else
    // This strerror_r returns 0 on success. Any failure falls back to "Unknown error".
    const char* t = strerror_r(sys, text, sizeof text) == 0 ? text : nullptr;
#endif
    return t ? t : "Unknown error";
}

int plat_socket_startup(void) { return 0; }  // POSIX sockets need no start

uint32_t plat_tcp_loopback_ipv4(void) { return htonl(INADDR_LOOPBACK); }

PlatSocket plat_tcp_socket(void) {
    // SOCK_CLOEXEC keeps the socket out of any program this process starts later.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return s < 0 ? PLAT_NO_SOCKET : s;
}

// Unlike most calls here, this returns 0 or the errno value, not -1. The socket options are set
// only after a successful connect.
int plat_tcp_connect(PlatSocket s, uint32_t addr, int port) {
    sockaddr_in sa = plat_socket_ipv4_address(addr, port);
    int rc;
    do {
        rc = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return errno;
    // Exchanges are small request/answer steps: do not hold small writes back.
    plat_socket_int_option(s, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
    // Receives block without a time-out, since a batch on a slow field network
    // may take minutes. Keep-alive probes bound the wait when the daemon's
    // machine or the path to it is gone.
    set_keepalive_probes(s);
    return 0;
}

PlatSocket plat_tcp_listen(uint32_t addr, int port, int* bound_port) {
    return plat_tcp_listen_backlog(addr, port, 16, bound_port);
}

PlatSocket plat_tcp_listen_backlog(uint32_t addr, int port, int backlog, int* bound_port) {
    // SO_REUSEADDR lets the port be bound again while old connections on it linger. With port 0
    // the system picks a free port, and getsockname reads back the real one for bound_port. A
    // backlog of zero or less becomes 1. Every failure closes the socket.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) return PLAT_NO_SOCKET;
    plat_socket_int_option(s, SOL_SOCKET, SO_REUSEADDR, 1, nullptr);
    sockaddr_in sa = plat_socket_ipv4_address(addr, port);
    socklen_t len = sizeof sa;
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, backlog > 0 ? backlog : 1) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        close(s);
        return PLAT_NO_SOCKET;
    }
    if (bound_port) *bound_port = ntohs(sa.sin_port);
    return s;
}

// Any wait result other than 1, whether a time-out or a failure, returns no socket without calling
// accept. The accepted socket gets no keep-alive probes, unlike plat_tcp_accept_peer.
PlatSocket plat_tcp_accept(PlatSocket listener, int timeout_ms) {
    if (plat_socket_wait_readable(listener, timeout_ms) != 1) return PLAT_NO_SOCKET;
    int s;
    do {
        s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0) return PLAT_NO_SOCKET;
    plat_socket_int_option(s, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
    return s;
}

PlatSocket plat_tcp_accept_peer(PlatSocket listener, int timeout_ms, uint32_t* peer_addr) {
    // Zeroed first, so it stays 0 on every failure and for non-IPv4 peers. Otherwise it holds the
    // address in network byte order.
    if (peer_addr) *peer_addr = 0;
    if (plat_socket_wait_readable(listener, timeout_ms) != 1) return PLAT_NO_SOCKET;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    int s;
    do {
        s = accept4(listener, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0) return PLAT_NO_SOCKET;
    if (peer_addr && sa.ss_family == AF_INET) *peer_addr = reinterpret_cast<sockaddr_in*>(&sa)->sin_addr.s_addr;
    plat_socket_int_option(s, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
    set_keepalive_probes(s);
    return s;
}

// Port 0 lets the system choose the local port. Returns the errno value on failure.
int plat_tcp_bind_ipv4(PlatSocket s, uint32_t addr) {
    sockaddr_in sa = plat_socket_ipv4_address(addr, 0);
    return bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
}

const char* plat_tcp_ipv4_text(uint32_t addr, char* out, size_t cap) {
    in_addr a{};
    a.s_addr = addr;
    if (!out || cap == 0) return "";
    if (!inet_ntop(AF_INET, &a, out, static_cast<socklen_t>(cap))) out[0] = '\0';
    return out;
}

// sys is a getaddrinfo error code, not an errno value.
const char* plat_tcp_resolve_text(int sys) { return gai_strerror(sys); }

PlatSocket plat_socket_open(const PlatSocketAddress* addr, PlatSocketError* err) {
    int s = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (s < 0) {
        plat_socket_fail(err, errno);
        return PLAT_NO_SOCKET;
    }
    plat_socket_ok(err);
    return s;
}

// Reading the flags first keeps every other status flag unchanged.
int plat_socket_set_nonblocking(PlatSocket s, int on) {
    int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0) return -1;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(s, F_SETFL, flags) < 0 ? -1 : 0;
}

// On a non-blocking socket this usually fails with EINPROGRESS. The caller then waits for the
// socket to be writable and calls plat_socket_connect_result.
int plat_socket_connect(PlatSocket s, const PlatSocketAddress* addr, PlatSocketError* err) {
    int rc;
    do {
        rc = connect(s, reinterpret_cast<const sockaddr*>(addr->addr), addr->length);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return plat_socket_fail(err, errno);
    plat_socket_ok(err);
    return 0;
}

int plat_socket_connect_result(PlatSocket s, PlatSocketError* err) {
    int value = 0;
    socklen_t len = sizeof(value);
    // SO_ERROR holds the outcome of a pending connect, and a nonzero value is an errno code.
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &value, &len) < 0) return plat_socket_fail(err, errno);
    if (value != 0) return plat_socket_fail(err, value);
    plat_socket_ok(err);
    return 0;
}

// Returns the poll count: 0 on time-out and positive when ready. POLLNVAL means the descriptor is
// not open. An error or hang-up with the socket ready still returns the count, so the next send or
// receive reports it.
int plat_socket_wait(PlatSocket s, int mode, int timeout_ms, PlatSocketError* err) {
    if (s < 0) return plat_socket_fail(err, EBADF);
    short events = 0;
    if (mode & PLAT_SOCKET_READABLE) events |= POLLIN;
    if (mode & PLAT_SOCKET_WRITABLE) events |= POLLOUT;
    short revents = 0;
    int rc = plat_poll_for(s, events, timeout_ms, &revents);
    if (rc < 0) return plat_socket_fail(err, errno);
    if (rc > 0 && (revents & POLLNVAL)) return plat_socket_fail(err, EBADF);
    plat_socket_ok(err);
    return rc;
}

long plat_socket_send(PlatSocket s, const void* data, size_t n, PlatSocketError* err) {
    // MSG_NOSIGNAL turns a send to a closed peer into EPIPE rather than SIGPIPE.
    return transfer([&] { return send(s, data, n, MSG_NOSIGNAL); }, n, false, err);
}

long plat_socket_recv(PlatSocket s, void* buffer, size_t n, PlatSocketError* err) {
    return transfer([&] { return recv(s, buffer, n, 0); }, n, true, err);
}

long plat_socket_recv_nowait(PlatSocket s, void* buffer, size_t n, PlatSocketError* err) {
    // MSG_DONTWAIT makes only this call non-blocking, whatever the socket's mode. An empty buffer
    // gives PLAT_SOCKET_ERR_WOULDBLOCK.
    return transfer([&] { return recv(s, buffer, n, MSG_DONTWAIT); }, n, true, err);
}

void plat_socket_shutdown(PlatSocket s) {
    // Ends both directions but keeps the descriptor open. It still has to be closed.
    if (s != PLAT_NO_SOCKET) shutdown(s, SHUT_RDWR);
}

int plat_socket_close(PlatSocket s) { return s == PLAT_NO_SOCKET ? -1 : close(s); }

// A failure to set SO_LINGER is ignored, and the descriptor is closed either way.
void plat_socket_reset(PlatSocket s) {
    if (s == PLAT_NO_SOCKET) return;
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;  // discard unsent data and send RST
    setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(s);
}

} // extern "C"
