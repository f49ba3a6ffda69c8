// TCP client sockets on BSD sockets: getaddrinfo, fcntl O_NONBLOCK, poll.
#include "platform/nbsocket.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "platform/file.h"

namespace {

// Maps an errno value onto the NBS error classes. The EWOULDBLOCK label exists only where it
// differs from EAGAIN, since a duplicate case label would not compile. EPIPE falls in with the
// resets as an aborted connection.
int error_class(int e) {
    switch (e) {
    case 0: return NBS_OK;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return NBS_WOULDBLOCK;
    case EINPROGRESS: return NBS_INPROGRESS;
    case ENETRESET: return NBS_NETRESET;
    case ECONNABORTED:
    case ECONNRESET:
    case EPIPE: return NBS_CONNABORTED;
    case ENOTCONN:
    case ESHUTDOWN: return NBS_NOTCONN;
    case ETIMEDOUT: return NBS_TIMEDOUT;
    case EBADF:
    case ENOTSOCK: return NBS_NOTSOCK;
    default: return NBS_OTHER;
    }
}

// Records the class and the raw code when err is non-null and returns -1, so callers can end with
// return fail(...).
int fail(NbsError* err, int e) {
    if (err) {
        err->cls = error_class(e);
        err->sys = e;
    }
    return -1;
}

void ok(NbsError* err) {
    if (err) {
        err->cls = NBS_OK;
        err->sys = 0;
    }
}

} // namespace

extern "C" {

// A null host is passed to getaddrinfo as an empty string. On failure err->sys holds a getaddrinfo
// code, not an errno, so its text comes from nbs_resolve_text, not nbs_error_text. An empty result
// list is reported as EAI_NONAME.
int nbs_resolve_first(const char* host, const char* port, NbsAddress* out, NbsError* err) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host ? host : "", port, &hints, &list);
    if (rc != 0 || !list) {
        if (err) {
            err->cls = NBS_OTHER;
            err->sys = rc != 0 ? rc : EAI_NONAME;
        }
        if (list) freeaddrinfo(list);
        return -1;
    }
    // Only the first address is used; a name with several is not tried further.
    const addrinfo* first = list;
    // An address longer than out->addr is refused with EAI_FAMILY rather than cut short.
    if (first->ai_addrlen > sizeof(out->addr)) {
        freeaddrinfo(list);
        if (err) {
            err->cls = NBS_OTHER;
            err->sys = EAI_FAMILY;
        }
        return -1;
    }
    out->family = first->ai_family;
    out->socktype = first->ai_socktype;
    out->protocol = first->ai_protocol;
    out->length = static_cast<uint32_t>(first->ai_addrlen);
    memcpy(out->addr, first->ai_addr, first->ai_addrlen);
    freeaddrinfo(list);
    ok(err);
    return 0;
}

const char* nbs_resolve_text(int sys) { return gai_strerror(sys); }

NbSocket nbs_socket(const NbsAddress* addr, NbsError* err) {
    // SOCK_CLOEXEC is OR-ed into the type so the descriptor is not inherited across exec.
    int s = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (s < 0) {
        fail(err, errno);
        return NBS_NO_SOCKET;
    }
    ok(err);
    return s;
}

// Keeps every other file flag and only sets or clears O_NONBLOCK. Failure returns -1 with errno
// alone, since there is no NbsError here.
int nbs_set_nonblocking(NbSocket s, int on) {
    int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0) return -1;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(s, F_SETFL, flags) < 0 ? -1 : 0;
}

// Retries on EINTR. On a non-blocking socket this returns -1 with class NBS_INPROGRESS. The caller
// then waits for writability with nbs_wait and reads the outcome with nbs_connect_result.
int nbs_connect(NbSocket s, const NbsAddress* addr, NbsError* err) {
    int rc;
    do {
        rc = connect(s, reinterpret_cast<const sockaddr*>(addr->addr), addr->length);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return fail(err, errno);
    ok(err);
    return 0;
}

// SO_ERROR holds the pending error of a non-blocking connect. A non-zero value is reported as a
// failure carrying that code.
int nbs_connect_result(NbSocket s, NbsError* err) {
    int value = 0;
    socklen_t len = sizeof(value);
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &value, &len) < 0) return fail(err, errno);
    if (value != 0) return fail(err, value);
    ok(err);
    return 0;
}

// mode bit 1 asks for readable, bit 2 for writable. The result is 1 ready, 0 time-out, -1 failure.
// A timeout_ms of 0 or less waits without limit. Example: with 500 ms and a signal at 200 ms, the
// next poll gets about 300 ms.
int nbs_wait(NbSocket s, int mode, int timeout_ms, NbsError* err) {
    if (s < 0) return fail(err, EBADF);
    pollfd p{};
    p.fd = s;
    if (mode & 1) p.events |= POLLIN;
    if (mode & 2) p.events |= POLLOUT;
    // One deadline for the whole wait; a signal only shortens the next poll.
    const uint64_t deadline = plat_monotonic_ms() + static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        int wait_ms = -1;
        if (timeout_ms > 0) {
            uint64_t now = plat_monotonic_ms();
            wait_ms = now >= deadline ? 0 : static_cast<int>(deadline - now);
        }
        p.revents = 0;
        int rc = poll(&p, 1, wait_ms);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return fail(err, errno);
        }
        if (rc == 0) {
            ok(err);
            return 0;
        }
        // Only an invalid descriptor is a failure; error or hang-up reports return 1, and the
        // following send or recv shows them.
        if (p.revents & POLLNVAL) return fail(err, EBADF);
        ok(err);
        return 1;
    }
}

// MSG_NOSIGNAL turns a write to a closed peer into EPIPE (NBS_CONNABORTED) instead of SIGPIPE. The
// count returned may be below length.
long nbs_send(NbSocket s, const void* data, size_t length, NbsError* err) {
    ssize_t n;
    do {
        n = send(s, data, length, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(err, errno);
    ok(err);
    return static_cast<long>(n);
}

// Returns 0 when the peer has closed its side in order.
long nbs_recv(NbSocket s, void* buffer, size_t size, NbsError* err) {
    ssize_t n;
    do {
        n = recv(s, buffer, size, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(err, errno);
    ok(err);
    return static_cast<long>(n);
}

// MSG_DONTWAIT makes only this call non-blocking. With no data waiting it gives -1 with class
// NBS_WOULDBLOCK.
long nbs_recv_nowait(NbSocket s, void* buffer, size_t size, NbsError* err) {
    ssize_t n;
    do {
        n = recv(s, buffer, size, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(err, errno);
    ok(err);
    return static_cast<long>(n);
}

static int set_int_option(NbSocket s, int level, int name, int on, NbsError* err) {
    int value = on ? 1 : 0;
    if (setsockopt(s, level, name, &value, sizeof(value)) < 0) return fail(err, errno);
    ok(err);
    return 0;
}

int nbs_set_nodelay(NbSocket s, int on, NbsError* err) {
    return set_int_option(s, IPPROTO_TCP, TCP_NODELAY, on, err);
}

int nbs_set_keepalive(NbSocket s, int on, NbsError* err) {
    return set_int_option(s, SOL_SOCKET, SO_KEEPALIVE, on, err);
}

int nbs_close(NbSocket s) { return close(s); }

// Copies the errno text into buf, truncated to size and always terminated. An empty buffer is left
// untouched.
void nbs_error_text(int sys, char* buf, size_t size) {
    if (!buf || size == 0) return;
    char tmp[200];
    // The GNU strerror_r may return a static text instead of filling tmp.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    const char* text = strerror_r(sys, tmp, sizeof(tmp));
#else
    // The XSI variant returns 0 on success and fills tmp; on any failure the fixed fallback text
    // is used.
    const char* text = strerror_r(sys, tmp, sizeof(tmp)) == 0 ? tmp : nullptr;
#endif
    if (!text) text = "Unknown error";
    snprintf(buf, size, "%s", text);
}

} // extern "C"
