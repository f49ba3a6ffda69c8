// Win32 backend of platform/socket.h: WinSock 2, started once per process,
// select for every bounded wait, ioctlsocket FIONBIO for non-blocking
// connects. The system error numbers handed out (PlatSocketError.sys, the
// results of plat_tcp_connect and plat_tcp_bind_ipv4) are WinSock codes
// (WSAGetLastError), and their texts come from the system message table.
//
// Handles: a SOCKET is an unsigned pointer-sized number, PlatSocket an int.
// WinSock's socket handles are kernel handle values, far below 2^31 (the
// handle table ends at 2^24 entries), so a live socket fits in an int as a
// positive number, and INVALID_SOCKET (all bits set) becomes -1, which is
// PLAT_NO_SOCKET. The API keeps int; native() and wrap() convert at the
// system calls.
#include "platform/socket.h"
#include "platform/socket_internal.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <limits.h>
#include <string.h>

#include <string>

#include "platform/clock.h"
#include "win_internal.h"

namespace {

SOCKET native(PlatSocket s) {
    return s == PLAT_NO_SOCKET ? INVALID_SOCKET : static_cast<SOCKET>(static_cast<unsigned int>(s));
}

PlatSocket wrap(SOCKET s) { return s == INVALID_SOCKET ? PLAT_NO_SOCKET : static_cast<PlatSocket>(s); }

// Starts WinSock once per process (a function-local static is initialised
// once even when several threads get here together); a failure is shown in
// a message box, once, and the caller carries on without sockets. Version
// 2.2: getaddrinfo and the calls on socket handles used here are WinSock 2.
// It is never cleaned up: sockets may live until the process ends. 0 or the
// start-up's error.
int winsock_started() {
    static const int result = [] {
        WSADATA data;
        const int rc = WSAStartup(MAKEWORD(2, 2), &data);
        if (rc != 0) MessageBoxW(nullptr, L"Cannot initialize WinSock!", L"WSAStartup", MB_OK);
        return rc;
    }();
    return result;
}

bool start_winsock() {
    const int rc = winsock_started();
    if (rc != 0) WSASetLastError(rc);
    return rc == 0;
}

// A new socket that child processes do not inherit (the close-on-exec of
// POSIX), or INVALID_SOCKET with the error set.
SOCKET new_socket(int family, int type, int protocol) {
    if (!start_winsock()) return INVALID_SOCKET;
    SOCKET s = socket(family, type, protocol);
    if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return s;
}

// Whether a socket time-out (SO_RCVTIMEO or SO_SNDTIMEO) is set on s.
bool has_time_option(SOCKET s, int name) {
    DWORD ms = 0;
    int len = sizeof ms;
    return getsockopt(s, SOL_SOCKET, name, reinterpret_cast<char*>(&ms), &len) == 0 && ms > 0;
}

// Keep-alive probes: after 30 s of silence, probes 5 s apart. Windows
// sends 10 probes unless the count option (Windows 10 and later) takes 4,
// so a vanished peer ends a pending receive after 50 s, or 80 s on an older
// system.
void set_keepalive_probes(SOCKET s) {
    tcp_keepalive vals{};
    vals.onoff = 1;
    vals.keepalivetime = 30000;
    vals.keepaliveinterval = 5000;
    DWORD returned = 0;
    WSAIoctl(s, SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &returned, nullptr, nullptr);
    const int tcp_keepcnt = 16;  // TCP_KEEPCNT of ws2ipdef.h, missing from older headers
    const int count = 4;
    setsockopt(s, IPPROTO_TCP, tcp_keepcnt, reinterpret_cast<const char*>(&count), sizeof count);
}

void set_nodelay(SOCKET s) {
    const int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// The wait of select on one socket, against a deadline: 1 ready, 0 time-out,
// -1 with the WinSock error in *wsa. The exception set is always given,
// since a failed background connect is reported there and nowhere else;
// an error counts as ready, for the next call to report it. select may
// return a little early, so a time-out before the deadline waits again.
int wait_until(SOCKET s, int mode, uint64_t deadline, int* wsa) {
    for (;;) {
        fd_set rd, wr, ex;
        FD_ZERO(&rd);
        FD_ZERO(&wr);
        FD_ZERO(&ex);
        if (mode & PLAT_SOCKET_READABLE) FD_SET(s, &rd);
        if (mode & PLAT_SOCKET_WRITABLE) FD_SET(s, &wr);
        FD_SET(s, &ex);
        const int left = plat_deadline_left_ms(deadline);
        timeval tv{left / 1000, (left % 1000) * 1000};
        const int r = select(0, &rd, &wr, &ex, left < 0 ? nullptr : &tv);
        if (r == SOCKET_ERROR) {
            *wsa = WSAGetLastError();
            return -1;
        }
        if (r > 0) return 1;
        if (plat_deadline_left_ms(deadline) == 0) return 0;
    }
}

// A send or receive's count, or its folded failure. A socket time-out
// (SO_RCVTIMEO, SO_SNDTIMEO) expires as WSAETIMEDOUT here; it is class
// WOULDBLOCK, as on POSIX, when the socket has that time-out set.
long transfer(SOCKET s, int rc, size_t n, bool receiving, PlatSocketError* err) {
    if (rc == SOCKET_ERROR) {
        const int timeout_option = receiving ? SO_RCVTIMEO : SO_SNDTIMEO;
        const int e = WSAGetLastError();
        int cls = plat_socket_error(e);
        if (e == WSAETIMEDOUT && has_time_option(s, timeout_option)) cls = PLAT_SOCKET_ERR_WOULDBLOCK;
        plat_socket_report(err, cls, e);
        return plat_socket_fold(cls);
    }
    if (rc == 0 && n > 0 && receiving) {
        plat_socket_report(err, PLAT_SOCKET_ERR_CLOSED, 0);
        return PLAT_SOCK_FAILED;
    }
    plat_socket_ok(err);
    return rc;
}

// One call moves at most INT_MAX bytes.
int chunk(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

} // namespace

int plat_socket_int_option(PlatSocket s, int level, int name, int value, PlatSocketError* err) {
    if (setsockopt(native(s), level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0)
        return plat_socket_fail(err, WSAGetLastError());
    plat_socket_ok(err);
    return 0;
}

// Socket time-outs are a DWORD of milliseconds here.
int plat_socket_time_option(PlatSocket s, int name, int timeout_ms) {
    DWORD ms = timeout_ms > 0 ? static_cast<DWORD>(timeout_ms) : 0;
    return setsockopt(native(s), SOL_SOCKET, name, reinterpret_cast<const char*>(&ms), sizeof ms) == 0 ? 0 : -1;
}

extern "C" {

int plat_socket_error(int sys) {
    switch (sys) {
    case 0: return PLAT_SOCKET_ERR_NONE;
    case WSAEWOULDBLOCK: return PLAT_SOCKET_ERR_WOULDBLOCK;
    case WSAEINPROGRESS: return PLAT_SOCKET_ERR_INPROGRESS;
    case WSAENETDOWN: return PLAT_SOCKET_ERR_NETDOWN;
    case WSAENETRESET: return PLAT_SOCKET_ERR_NETRESET;
    case WSAECONNABORTED: return PLAT_SOCKET_ERR_ABORTED;
    case WSAECONNRESET: return PLAT_SOCKET_ERR_RESET;
    case WSAENOTCONN: return PLAT_SOCKET_ERR_NOTCONN;
    case WSAESHUTDOWN: return PLAT_SOCKET_ERR_SHUTDOWN;
    case WSAEHOSTUNREACH: return PLAT_SOCKET_ERR_HOSTUNREACH;
    case WSAETIMEDOUT: return PLAT_SOCKET_ERR_TIMEDOUT;
    case WSAEBADF:
    case WSAENOTSOCK: return PLAT_SOCKET_ERR_NOTSOCK;
    default: return PLAT_SOCKET_ERR_OTHER;
    }
}

// The system's text of a WinSock (or resolver) error, in UTF-8.
const char* plat_socket_error_text(int sys) {
    static thread_local std::string text;
    try {
        text = qvwin::error_text(static_cast<DWORD>(sys));
    } catch (...) {
        return "Unknown error";  // out of memory for the text
    }
    return text.c_str();
}

int plat_socket_startup(void) { return winsock_started(); }

uint32_t plat_tcp_loopback_ipv4(void) { return htonl(INADDR_LOOPBACK); }

PlatSocket plat_tcp_socket(void) { return wrap(new_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)); }

int plat_tcp_connect(PlatSocket s, uint32_t addr, int port) {
    sockaddr_in sa = plat_socket_ipv4_address(addr, port);
    if (connect(native(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return WSAGetLastError();
    // Exchanges are small request/answer steps: do not hold small writes back.
    set_nodelay(native(s));
    // Receives block without a time-out, since a batch on a slow field network
    // may take minutes. Keep-alive probes bound the wait when the daemon's
    // machine or the path to it is gone.
    set_keepalive_probes(native(s));
    return 0;
}

PlatSocket plat_tcp_listen(uint32_t addr, int port, int* bound_port) {
    return plat_tcp_listen_backlog(addr, port, 16, bound_port);
}

PlatSocket plat_tcp_listen_backlog(uint32_t addr, int port, int backlog, int* bound_port) {
    SOCKET s = new_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return PLAT_NO_SOCKET;
    // Rebinding a port whose old connections linger is allowed here without
    // an option; SO_REUSEADDR would let a second listener take a port in
    // use. Exclusive use makes a taken port fail the bind, as on POSIX.
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in sa = plat_socket_ipv4_address(addr, port);
    int len = sizeof sa;
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, backlog > 0 ? backlog : 1) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        const int e = WSAGetLastError();
        closesocket(s);
        WSASetLastError(e);
        return PLAT_NO_SOCKET;
    }
    if (bound_port) *bound_port = ntohs(sa.sin_port);
    return wrap(s);
}

// Accepts a connection once the listener is readable (at most timeout_ms),
// with the peer's address in *sa; INVALID_SOCKET on time-out or failure.
static SOCKET accept_within(PlatSocket listener, int timeout_ms, sockaddr_storage* sa) {
    if (plat_socket_wait_readable(listener, timeout_ms) != 1) return INVALID_SOCKET;
    int len = sizeof *sa;
    SOCKET s = accept(native(listener), reinterpret_cast<sockaddr*>(sa), &len);
    if (s == INVALID_SOCKET) return s;
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    set_nodelay(s);
    return s;
}

PlatSocket plat_tcp_accept(PlatSocket listener, int timeout_ms) {
    sockaddr_storage sa{};
    return wrap(accept_within(listener, timeout_ms, &sa));
}

PlatSocket plat_tcp_accept_peer(PlatSocket listener, int timeout_ms, uint32_t* peer_addr) {
    if (peer_addr) *peer_addr = 0;
    sockaddr_storage sa{};
    SOCKET s = accept_within(listener, timeout_ms, &sa);
    if (s == INVALID_SOCKET) return PLAT_NO_SOCKET;
    if (peer_addr && sa.ss_family == AF_INET) *peer_addr = reinterpret_cast<sockaddr_in*>(&sa)->sin_addr.s_addr;
    set_keepalive_probes(s);
    return wrap(s);
}

int plat_tcp_bind_ipv4(PlatSocket s, uint32_t addr) {
    sockaddr_in sa = plat_socket_ipv4_address(addr, 0);
    return bind(native(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : WSAGetLastError();
}

const char* plat_tcp_ipv4_text(uint32_t addr, char* out, size_t cap) {
    in_addr a{};
    a.s_addr = addr;
    if (!out || cap == 0) return "";
    if (!inet_ntop(AF_INET, &a, out, cap)) out[0] = '\0';
    return out;
}

// The resolver's errors are WinSock codes here, with texts in the same table.
const char* plat_tcp_resolve_text(int sys) { return plat_socket_error_text(sys); }

PlatSocket plat_socket_open(const PlatSocketAddress* addr, PlatSocketError* err) {
    SOCKET s = new_socket(addr->family, addr->socktype, addr->protocol);
    if (s == INVALID_SOCKET) {
        plat_socket_fail(err, WSAGetLastError());
        return PLAT_NO_SOCKET;
    }
    plat_socket_ok(err);
    return wrap(s);
}

int plat_socket_set_nonblocking(PlatSocket s, int on) {
    u_long mode = on ? 1 : 0;
    return ioctlsocket(native(s), FIONBIO, &mode) == 0 ? 0 : -1;
}

int plat_socket_connect(PlatSocket s, const PlatSocketAddress* addr, PlatSocketError* err) {
    if (connect(native(s), reinterpret_cast<const sockaddr*>(addr->addr), static_cast<int>(addr->length)) != 0)
        return plat_socket_fail(err, WSAGetLastError());
    plat_socket_ok(err);
    return 0;
}

int plat_socket_connect_result(PlatSocket s, PlatSocketError* err) {
    int value = 0;
    int len = sizeof value;
    if (getsockopt(native(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&value), &len) != 0)
        return plat_socket_fail(err, WSAGetLastError());
    if (value != 0) return plat_socket_fail(err, value);
    plat_socket_ok(err);
    return 0;
}

int plat_socket_wait(PlatSocket s, int mode, int timeout_ms, PlatSocketError* err) {
    if (s == PLAT_NO_SOCKET) return plat_socket_fail(err, WSAENOTSOCK);
    int e = 0;
    int rc = wait_until(native(s), mode, plat_deadline_in(timeout_ms), &e);
    if (rc < 0) return plat_socket_fail(err, e);
    plat_socket_ok(err);
    return rc;
}

long plat_socket_send(PlatSocket s, const void* data, size_t n, PlatSocketError* err) {
    SOCKET h = native(s);
    int rc = send(h, static_cast<const char*>(data), chunk(n), 0);
    return transfer(h, rc, n, false, err);
}

long plat_socket_recv(PlatSocket s, void* buffer, size_t n, PlatSocketError* err) {
    SOCKET h = native(s);
    int rc = recv(h, static_cast<char*>(buffer), chunk(n), 0);
    return transfer(h, rc, n, true, err);
}

// WinSock has no per-call "do not wait" flag, and the blocking mode of a
// socket cannot be read back to restore it. A look with select tells
// whether a receive would wait: readable means data, the peer's close or an
// error is there, and one socket is used by one thread at a time, so the
// receive that follows returns at once.
long plat_socket_recv_nowait(PlatSocket s, void* buffer, size_t n, PlatSocketError* err) {
    int e = 0;
    int ready = s == PLAT_NO_SOCKET ? -1 : wait_until(native(s), PLAT_SOCKET_READABLE, plat_deadline_in(0), &e);
    if (s == PLAT_NO_SOCKET) e = WSAENOTSOCK;
    if (ready < 0) {
        plat_socket_report(err, plat_socket_error(e), e);
        return plat_socket_fold(plat_socket_error(e));
    }
    if (ready == 0) {
        plat_socket_report(err, PLAT_SOCKET_ERR_WOULDBLOCK, WSAEWOULDBLOCK);
        return PLAT_SOCK_TIMEOUT;
    }
    return plat_socket_recv(s, buffer, n, err);
}

// A shutdown alone does not end a receive that another thread has pending
// on this socket under Windows; cancelling the socket's pending operations
// does, as the shutdown does on POSIX.
void plat_socket_shutdown(PlatSocket s) {
    if (s == PLAT_NO_SOCKET) return;
    shutdown(native(s), SD_BOTH);
    CancelIoEx(reinterpret_cast<HANDLE>(native(s)), nullptr);
}

int plat_socket_close(PlatSocket s) { return s == PLAT_NO_SOCKET ? -1 : (closesocket(native(s)) == 0 ? 0 : -1); }

void plat_socket_reset(PlatSocket s) {
    if (s == PLAT_NO_SOCKET) return;
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;  // discard unsent data and send RST
    setsockopt(native(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    closesocket(native(s));
}

} // extern "C"
