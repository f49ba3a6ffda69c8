// TCP client layer over the platform's bounded-wait sockets.
//
// Decisions where the behaviour was open:
// - A background connect that finished is checked for its outcome (a
//   refused or unreachable peer also makes the socket writable); a failure
//   there is 3 with a system record, not a success.
// - A receive on a handle that is not a socket returns -3 (never a count).
// - Socket start-up needs nothing on this platform, so there is no retry
//   after "not initialised".
#include "networks/modbus/pdsocket.h"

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
    if (!err) return;
    char text[256];
    nbs_error_text(sys, text, sizeof(text));
    make_record(err, PDSOCKET_KIND_SYSTEM, sys, text, where);
}

void errno_record(pdsocket_error** err, int sys, const char* where) {
    if (!err) return;
    char text[200];
    nbs_error_text(sys, text, sizeof(text));
    make_record(err, PDSOCKET_KIND_ERRNO, sys, text[0] ? text : "strerror_s failed", where);
}

} // namespace

extern "C" {

void pdsocket_error_free(pdsocket_error* e) {
    if (!e) return;
    free(e->text);
    free(e->where);
    free(e);
}

void pdsocket_init(pdsocket_t* s) { *s = PDSOCKET_INVALID; }

int pdsocket_close(pdsocket_t* s) {
    int rc = *s == PDSOCKET_INVALID ? -1 : nbs_close(*s);
    *s = PDSOCKET_INVALID;
    return rc;
}

int pdsocket_wait(pdsocket_t* s, int mode, int timeout_ms, pdsocket_error** err) {
    NbsError e{};
    int rc = nbs_wait(*s, mode, timeout_ms, &e);
    if (rc > 0) return PDSOCKET_OK;
    if (rc == 0) return PDSOCKET_ETIMEOUT;
    if (e.cls == NBS_NOTSOCK) return -1;
    system_record(err, e.sys, "select");
    return PDSOCKET_EFAIL;
}

int pdsocket_connect(pdsocket_t* s, const char* host, unsigned int port, int timeout_ms,
                     pdsocket_error** err) {
    if (port > 65535u) {
        own_record(err, PDSOCKET_EBADPORT, "Invalid port", "pdsocket_connect");
        return PDSOCKET_EBADPORT;
    }
    char port_text[14];
    if (snprintf(port_text, sizeof(port_text), "%u", port) <= 0) return PDSOCKET_EFAIL;

    NbsAddress addr{};
    NbsError e{};
    if (nbs_resolve_first(host, port_text, &addr, &e) != 0) {
        if (err) make_record(err, PDSOCKET_KIND_SYSTEM, e.sys, nbs_resolve_text(e.sys), "getaddrinfo");
        return PDSOCKET_EFAIL;
    }
    *s = nbs_socket(&addr, &e);
    if (*s == PDSOCKET_INVALID) {
        own_record(err, PDSOCKET_EFAIL, "Failed to create socket", "socket");
        return PDSOCKET_EFAIL;
    }
    if (timeout_ms == 0) {
        if (nbs_connect(*s, &addr, &e) != 0) {
            errno_record(err, e.sys, "pdsocket_connect");
            return PDSOCKET_EFAIL;
        }
        return PDSOCKET_OK;
    }
    // Failures of switching the blocking mode are ignored: the connect or
    // the wait reports what matters.
    (void)nbs_set_nonblocking(*s, 1);
    int result = PDSOCKET_OK;
    if (nbs_connect(*s, &addr, &e) != 0) {
        if (e.cls == NBS_INPROGRESS || e.cls == NBS_WOULDBLOCK) {
            result = pdsocket_wait(s, 2, timeout_ms, err);
            if (result == PDSOCKET_OK && nbs_connect_result(*s, &e) != 0) {
                system_record(err, e.sys, "pdsocket_connect");
                result = PDSOCKET_EFAIL;
            }
        } else {
            system_record(err, e.sys, "pdsocket_connect");
            result = PDSOCKET_EFAIL;
        }
    }
    (void)nbs_set_nonblocking(*s, 0);
    return result;
}

long pdsocket_send(pdsocket_t* s, const void* data, long length, pdsocket_error** err) {
    NbsError e{};
    long n = nbs_send(*s, data, length > 0 ? static_cast<size_t>(length) : 0, &e);
    if (n >= 0) return n;
    switch (e.cls) {
    case NBS_WOULDBLOCK: return -PDSOCKET_EWOULDBLOCK;
    case NBS_CONNABORTED:
        system_record(err, e.sys, "pdsocket_send");
        return -PDSOCKET_ECONNLOST;
    case NBS_NOTCONN:
        system_record(err, e.sys, "pdsocket_send");
        return -PDSOCKET_ENOTCONN;
    case NBS_TIMEDOUT: return -PDSOCKET_ETIMEOUT;
    default:
        system_record(err, e.sys, "pdsocket_send");
        return -PDSOCKET_EFAIL;
    }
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
    NbsError e{};
    long n;
    if (timeout_ms != 0) {
        // Bytes already there are taken at once; only an empty socket is
        // waited on. The outcome is that of a wait followed by a receive,
        // with one system call fewer when the reply is in.
        n = nbs_recv_nowait(*s, buffer, room, &e);
        if (n < 0 && e.cls == NBS_NOTSOCK) return -PDSOCKET_EFAIL; // as the wait would say
        if (n < 0 && e.cls == NBS_WOULDBLOCK) {
            int w = pdsocket_wait(s, 1, timeout_ms, err);
            if (w == -1) return -PDSOCKET_EFAIL;
            if (w != 0) return -w;
            n = nbs_recv(*s, buffer, room, &e);
        }
    } else {
        n = nbs_recv(*s, buffer, room, &e);
    }
    if (n > 0) return n;
    if (n == 0) return -PDSOCKET_ECONNLOST;
    switch (e.cls) {
    case NBS_NETRESET:
    case NBS_CONNABORTED:
        system_record(err, e.sys, "pdsocket_recv");
        return -PDSOCKET_ECONNLOST;
    case NBS_NOTCONN:
        system_record(err, e.sys, "psocket_recv");
        return -PDSOCKET_ENOTCONN;
    case NBS_TIMEDOUT: return -PDSOCKET_ETIMEOUT;
    default:
        system_record(err, e.sys, "pdsocket_recv");
        return -PDSOCKET_EFAIL;
    }
}

static int set_option(pdsocket_t* s, int (*fn)(NbSocket, int, NbsError*), int on, pdsocket_error** err) {
    NbsError e{};
    if (fn(*s, on ? 1 : 0, &e) == 0) return PDSOCKET_OK;
    if (e.cls == NBS_NETRESET) return PDSOCKET_ECONNLOST;
    if (e.cls == NBS_NOTCONN) return PDSOCKET_ENOTCONN;
    system_record(err, e.sys, "setsockopt");
    return PDSOCKET_EFAIL;
}

int pdsocket_set_nodelay(pdsocket_t* s, int on, pdsocket_error** err) {
    return set_option(s, nbs_set_nodelay, on, err);
}

int pdsocket_set_keepalive(pdsocket_t* s, int on, pdsocket_error** err) {
    return set_option(s, nbs_set_keepalive, on, err);
}

} // extern "C"
