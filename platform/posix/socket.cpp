// POSIX backend of platform/socket.h (BSD sockets).
#include "platform/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {

uint32_t plat_loopback_ipv4(void) { return htonl(INADDR_LOOPBACK); }

PlatSocket plat_tcp_socket(void) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return s < 0 ? PLAT_NO_SOCKET : s;
}

int plat_resolve_ipv4(const char* host, uint32_t* addr) {
    if (!host || !addr) return -1;
    in_addr a{};
    if (inet_pton(AF_INET, host, &a) == 1) {
        *addr = a.s_addr;
        return 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return -1;
    int rc = -1;
    for (addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(sockaddr_in)) {
            *addr = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
            rc = 0;
            break;
        }
    }
    freeaddrinfo(res);
    return rc;
}

int plat_tcp_connect(PlatSocket s, uint32_t addr, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = addr;
    int rc;
    do {
        rc = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return errno;
    // Exchanges are small request/answer steps: do not hold small writes back.
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Receives block without a time-out, since a batch on a slow field network
    // may take minutes. Keep-alive probes bound the wait when the daemon's
    // machine or the path to it is gone: after 30 s of silence, 4 probes 5 s
    // apart; the pending receive then fails with ETIMEDOUT (class timeout).
    int idle = 30, interval = 5, count = 4;
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    return 0;
}

int plat_socket_error_class(int err) {
    switch (err) {
    case ENETDOWN:
    case ENETRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case ESHUTDOWN:
    case EHOSTUNREACH:
        return PLAT_SOCK_LOST;
    case ETIMEDOUT:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return PLAT_SOCK_TIMEOUT;
    default:  // ECONNRESET and EPIPE (reset) included
        return PLAT_SOCK_FAILED;
    }
}

long plat_send(PlatSocket s, const void* data, size_t n) {
    ssize_t rc;
    do {
        rc = send(s, data, n, MSG_NOSIGNAL);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return plat_socket_error_class(errno);
    return static_cast<long>(rc);
}

long plat_recv(PlatSocket s, void* buffer, size_t n) {
    ssize_t rc;
    do {
        rc = recv(s, buffer, n, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return plat_socket_error_class(errno);
    if (rc == 0) return n == 0 ? 0 : PLAT_SOCK_FAILED;
    return static_cast<long>(rc);
}

const char* plat_error_text(int err) { return strerror(err); }

void plat_close_socket(PlatSocket s) {
    if (s != PLAT_NO_SOCKET) close(s);
}

void plat_reset_socket(PlatSocket s) {
    if (s == PLAT_NO_SOCKET) return;
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;  // discard unsent data and send RST
    setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(s);
}

PlatSocket plat_tcp_listen(uint32_t addr, int port, int* bound_port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) return PLAT_NO_SOCKET;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = addr;
    socklen_t len = sizeof sa;
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 16) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        close(s);
        return PLAT_NO_SOCKET;
    }
    if (bound_port) *bound_port = ntohs(sa.sin_port);
    return s;
}

int plat_wait_readable(PlatSocket s, int timeout_ms) {
    pollfd p{};
    p.fd = s;
    p.events = POLLIN;
    int rc;
    do {
        rc = poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return -1;
    return rc > 0 ? 1 : 0;
}

PlatSocket plat_tcp_accept(PlatSocket listener, int timeout_ms) {
    if (plat_wait_readable(listener, timeout_ms) != 1) return PLAT_NO_SOCKET;
    int s;
    do {
        s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0) return PLAT_NO_SOCKET;
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

void plat_shutdown_socket(PlatSocket s) {
    if (s != PLAT_NO_SOCKET) shutdown(s, SHUT_RDWR);
}

}  // extern "C"
