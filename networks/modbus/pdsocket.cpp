// TCP client layer over the platform's sockets: the platform's error
// classes become this layer's status codes and error records.
//
// Decisions where the behaviour was open:
// - A background connect that finished is checked for its outcome (a
//   refused or unreachable peer also makes the socket writable); a failure
//   there is 3 with a system record, not a success.
// - A receive on a handle that is not a socket returns -3 (never a count).
// - Socket start-up needs nothing on this platform, so there is no retry
//   after "not initialised".
#include "networks/modbus/pdsocket.h"
#include "platform/socket.h"

#include <stdlib.h>
#include <string.h>

#include <cstdio>

namespace {

char* dup_text(const char* t) {
    if (!t) return nullptr;
    size_t n = strlen(t) + 1;
    char* c = static_cast<char*>(malloc(n));
    if (c) memcpy(c, t, n);
    return c;
}

void make_record(pdsocket_error** err, int kind, int code, const char* text, const char* where) {
    if (!err) return;
    auto* e = static_cast<pdsocket_error*>(calloc(1, sizeof(pdsocket_error)));
    if (!e) {
        *err = nullptr;
        return;
    }
    e->kind = kind;
    e->code = code;
    e->text = dup_text(text ? text : "No error description");
    e->where = dup_text(where);
    *err = e;
}

void own_record(pdsocket_error** err, int code, const char* text, const char* where) {
    make_record(err, PDSOCKET_KIND_OWN, code, text, where);
}

void system_record(pdsocket_error** err, int sys, const char* where) {
    if (err) make_record(err, PDSOCKET_KIND_SYSTEM, sys, plat_socket_error_text(sys), where);
}

void errno_record(pdsocket_error** err, int sys, const char* where) {
    if (!err) return;
    const char* text = plat_socket_error_text(sys);
    make_record(err, PDSOCKET_KIND_ERRNO, sys, text[0] ? text : "strerror_s failed", where);
}

// The layer's codes by the platform's error class, one table per call;
// a class not listed is 3.
struct ClassCode {
    int cls;
    int code;
};

constexpr ClassCode send_codes[] = {
    {PLAT_SOCKET_ERR_WOULDBLOCK, PDSOCKET_EWOULDBLOCK}, {PLAT_SOCKET_ERR_ABORTED, PDSOCKET_ECONNLOST},
    {PLAT_SOCKET_ERR_RESET, PDSOCKET_ECONNLOST},        {PLAT_SOCKET_ERR_NOTCONN, PDSOCKET_ENOTCONN},
    {PLAT_SOCKET_ERR_SHUTDOWN, PDSOCKET_ENOTCONN},      {PLAT_SOCKET_ERR_TIMEDOUT, PDSOCKET_ETIMEOUT}};

// A shut-down socket is "not connected" for a send only; a receive or an
// option call lists only the not-connected error itself.
constexpr ClassCode recv_codes[] = {
    {PLAT_SOCKET_ERR_NETRESET, PDSOCKET_ECONNLOST}, {PLAT_SOCKET_ERR_ABORTED, PDSOCKET_ECONNLOST},
    {PLAT_SOCKET_ERR_RESET, PDSOCKET_ECONNLOST},    {PLAT_SOCKET_ERR_NOTCONN, PDSOCKET_ENOTCONN},
    {PLAT_SOCKET_ERR_TIMEDOUT, PDSOCKET_ETIMEOUT}};

constexpr ClassCode option_codes[] = {{PLAT_SOCKET_ERR_NETRESET, PDSOCKET_ECONNLOST},
                                      {PLAT_SOCKET_ERR_NOTCONN, PDSOCKET_ENOTCONN}};

template <size_t N>
int code_of(const ClassCode (&table)[N], int cls) {
    for (const ClassCode& c : table)
        if (c.cls == cls) return c.code;
    return PDSOCKET_EFAIL;
}

} // namespace

extern "C" {

int pdsocket_code_of(int call, int error_class) {
    switch (call) {
    case PDSOCKET_CALL_SEND: return code_of(send_codes, error_class);
    case PDSOCKET_CALL_RECV: return code_of(recv_codes, error_class);
    default: return code_of(option_codes, error_class);
    }
}

void pdsocket_error_free(pdsocket_error* e) {
    if (!e) return;
    free(e->text);
    free(e->where);
    free(e);
}

void pdsocket_init(pdsocket_t* s) { *s = PDSOCKET_INVALID; }

int pdsocket_close(pdsocket_t* s) {
    int rc = *s == PDSOCKET_INVALID ? -1 : plat_socket_close(*s);
    *s = PDSOCKET_INVALID;
    return rc;
}

int pdsocket_wait(pdsocket_t* s, int mode, int timeout_ms, pdsocket_error** err) {
    PlatSocketError e{};
    // Time-out 0 waits without limit.
    int rc = plat_socket_wait(*s, mode, timeout_ms > 0 ? timeout_ms : -1, &e);
    if (rc > 0) return PDSOCKET_OK;
    if (rc == 0) return PDSOCKET_ETIMEOUT;
    if (e.cls == PLAT_SOCKET_ERR_NOTSOCK) return -1;
    system_record(err, e.sys, "select");
    return PDSOCKET_EFAIL;
}

// A connect without blocking, and a wait of at most timeout_ms for its
// outcome. Failures of switching the blocking mode are ignored: the connect
// or the wait reports what matters.
static int connect_bounded(pdsocket_t* s, const PlatSocketAddress* addr, int timeout_ms, pdsocket_error** err) {
    PlatSocketError e{};
    (void)plat_socket_set_nonblocking(*s, 1);
    int result = PDSOCKET_OK;
    if (plat_socket_connect(*s, addr, &e) != 0) {
        if (e.cls == PLAT_SOCKET_ERR_INPROGRESS || e.cls == PLAT_SOCKET_ERR_WOULDBLOCK) {
            result = pdsocket_wait(s, 2, timeout_ms, err);
            if (result == PDSOCKET_OK && plat_socket_connect_result(*s, &e) != 0) {
                system_record(err, e.sys, "pdsocket_connect");
                result = PDSOCKET_EFAIL;
            }
        } else {
            system_record(err, e.sys, "pdsocket_connect");
            result = PDSOCKET_EFAIL;
        }
    }
    (void)plat_socket_set_nonblocking(*s, 0);
    return result;
}

int pdsocket_connect(pdsocket_t* s, const char* host, unsigned int port, int timeout_ms,
                     pdsocket_error** err) {
    if (port > 65535u) {
        own_record(err, PDSOCKET_EBADPORT, "Invalid port", "pdsocket_connect");
        return PDSOCKET_EBADPORT;
    }
    char port_text[14];
    if (snprintf(port_text, sizeof(port_text), "%u", port) <= 0) return PDSOCKET_EFAIL;

    PlatSocketAddress addr{};
    PlatSocketError e{};
    if (plat_tcp_resolve_first(host, port_text, &addr, &e) != 0) {
        if (err) make_record(err, PDSOCKET_KIND_SYSTEM, e.sys, plat_tcp_resolve_text(e.sys), "getaddrinfo");
        return PDSOCKET_EFAIL;
    }
    *s = plat_socket_open(&addr, &e);
    if (*s == PDSOCKET_INVALID) {
        own_record(err, PDSOCKET_EFAIL, "Failed to create socket", "socket");
        return PDSOCKET_EFAIL;
    }
    if (timeout_ms != 0) return connect_bounded(s, &addr, timeout_ms, err);
    if (plat_socket_connect(*s, &addr, &e) != 0) {
        errno_record(err, e.sys, "pdsocket_connect");
        return PDSOCKET_EFAIL;
    }
    return PDSOCKET_OK;
}

long pdsocket_send(pdsocket_t* s, const void* data, long length, pdsocket_error** err) {
    PlatSocketError e{};
    long n = plat_socket_send(*s, data, length > 0 ? static_cast<size_t>(length) : 0, &e);
    if (n >= 0) return n;
    const int code = pdsocket_code_of(PDSOCKET_CALL_SEND, e.cls);
    if (code != PDSOCKET_EWOULDBLOCK && code != PDSOCKET_ETIMEOUT) system_record(err, e.sys, "pdsocket_send");
    return -code;
}

int pdsocket_send_all(pdsocket_t* s, const void* data, long length, pdsocket_error** err) {
    const auto* p = static_cast<const unsigned char*>(data);
    long offset = 0;
    while (offset < length) {
        long n = pdsocket_send(s, p + offset, length - offset, err);
        if (n < 0) return static_cast<int>(-n);
        offset += n;
    }
    return PDSOCKET_OK;
}

long pdsocket_recv(pdsocket_t* s, void* buffer, long size, int timeout_ms, pdsocket_error** err) {
    const size_t room = size > 0 ? static_cast<size_t>(size) : 0;
    PlatSocketError e{};
    long n;
    if (timeout_ms != 0) {
        // Bytes already there are taken at once; only an empty socket is
        // waited on. The outcome is that of a wait followed by a receive,
        // with one system call fewer when the reply is in.
        n = plat_socket_recv_nowait(*s, buffer, room, &e);
        if (n < 0 && e.cls == PLAT_SOCKET_ERR_NOTSOCK) return -PDSOCKET_EFAIL; // as the wait would say
        if (n < 0 && e.cls == PLAT_SOCKET_ERR_WOULDBLOCK) {
            int w = pdsocket_wait(s, 1, timeout_ms, err);
            if (w == -1) return -PDSOCKET_EFAIL;
            if (w != 0) return -w;
            n = plat_socket_recv(*s, buffer, room, &e);
        }
    } else {
        n = plat_socket_recv(*s, buffer, room, &e);
    }
    if (n > 0) return n;
    // The peer's orderly close (or no room at all) is a lost connection, without a record.
    if (n == 0 || e.cls == PLAT_SOCKET_ERR_CLOSED) return -PDSOCKET_ECONNLOST;
    const int code = pdsocket_code_of(PDSOCKET_CALL_RECV, e.cls);
    if (code != PDSOCKET_ETIMEOUT)
        system_record(err, e.sys, code == PDSOCKET_ENOTCONN ? "psocket_recv" : "pdsocket_recv");
    return -code;
}

static int set_option(pdsocket_t* s, int (*fn)(PlatSocket, int, PlatSocketError*), int on, pdsocket_error** err) {
    PlatSocketError e{};
    if (fn(*s, on ? 1 : 0, &e) == 0) return PDSOCKET_OK;
    const int code = pdsocket_code_of(PDSOCKET_CALL_OPTION, e.cls);
    if (code == PDSOCKET_EFAIL) system_record(err, e.sys, "setsockopt");
    return code;
}

int pdsocket_set_nodelay(pdsocket_t* s, int on, pdsocket_error** err) {
    return set_option(s, plat_socket_set_nodelay, on, err);
}

int pdsocket_set_keepalive(pdsocket_t* s, int on, pdsocket_error** err) {
    return set_option(s, plat_socket_set_keepalive, on, err);
}

} // extern "C"
