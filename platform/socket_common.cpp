// What both backends of platform/socket.h share: the folding of error
// classes, error records, the wait for reading, the option calls, and
// address resolution through getaddrinfo, which both systems have.
#include "platform/socket_internal.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <string.h>

// Maps a class to one of the three folded results. WOULDBLOCK and TIMEDOUT count as a time-out.
// RESET, CLOSED, NOTSOCK, INPROGRESS, NONE, OTHER and any unknown class fall to PLAT_SOCK_FAILED.
long plat_socket_fold(int cls) {
    switch (cls) {
    case PLAT_SOCKET_ERR_NETDOWN:
    case PLAT_SOCKET_ERR_NETRESET:
    case PLAT_SOCKET_ERR_ABORTED:
    case PLAT_SOCKET_ERR_NOTCONN:
    case PLAT_SOCKET_ERR_SHUTDOWN:
    case PLAT_SOCKET_ERR_HOSTUNREACH: return PLAT_SOCK_LOST;
    case PLAT_SOCKET_ERR_TIMEDOUT:
    case PLAT_SOCKET_ERR_WOULDBLOCK: return PLAT_SOCK_TIMEOUT;
    default: return PLAT_SOCK_FAILED;
    }
}

// err may be null, for callers that want no error record.
void plat_socket_report(PlatSocketError* err, int cls, int sys) {
    if (err) {
        err->cls = cls;
        err->sys = sys;
    }
}

// e is the system's error number: the class is derived from it by plat_socket_error, and e is kept
// as sys.
int plat_socket_fail(PlatSocketError* err, int e) {
    plat_socket_report(err, plat_socket_error(e), e);
    return -1;
}

void plat_socket_ok(PlatSocketError* err) { plat_socket_report(err, PLAT_SOCKET_ERR_NONE, 0); }

// addr is stored as given, already in network order; only the port goes through htons. The port is
// cast to 16 bits, so 65536 would become 0.
sockaddr_in plat_socket_ipv4_address(uint32_t addr, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = addr;
    return sa;
}

extern "C" {

// Chains number to class to folded result.
int plat_socket_error_class(int sys) { return static_cast<int>(plat_socket_fold(plat_socket_error(sys))); }

// Passes no error record, so a failure gives -1 without a class.
int plat_socket_wait_readable(PlatSocket s, int timeout_ms) {
    return plat_socket_wait(s, PLAT_SOCKET_READABLE, timeout_ms, nullptr);
}

// Any non-zero on is passed to the option as 1.
int plat_socket_set_nodelay(PlatSocket s, int on, PlatSocketError* err) {
    return plat_socket_int_option(s, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, err);
}

int plat_socket_set_keepalive(PlatSocket s, int on, PlatSocketError* err) {
    return plat_socket_int_option(s, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0, err);
}

// The backend converts milliseconds to the system's form; 0 means no time-out.
int plat_socket_set_recv_timeout(PlatSocket s, int timeout_ms) {
    return plat_socket_time_option(s, SO_RCVTIMEO, timeout_ms);
}

int plat_socket_set_send_timeout(PlatSocket s, int timeout_ms) {
    return plat_socket_time_option(s, SO_SNDTIMEO, timeout_ms);
}

// Sockets are started before the resolver is used. Dotted text is parsed directly without a
// lookup. Otherwise only IPv4 entries are asked for, and the first one long enough to be a
// sockaddr_in is taken. *addr is left untouched on failure.
int plat_tcp_resolve_ipv4(const char* host, uint32_t* addr) {
    if (!host || !addr || plat_socket_startup() != 0) return -1;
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

int plat_tcp_resolve_first(const char* host, const char* port, PlatSocketAddress* out, PlatSocketError* err) {
    const int started = plat_socket_startup();
    if (started != 0) {
        plat_socket_report(err, PLAT_SOCKET_ERR_OTHER, started);
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    // A null host is passed as an empty name. The resolver's own code goes into sys, not an errno,
    // and an empty result list is reported as EAI_NONAME.
    int rc = getaddrinfo(host ? host : "", port, &hints, &list);
    if (rc != 0 || !list) {
        plat_socket_report(err, PLAT_SOCKET_ERR_OTHER, rc != 0 ? rc : EAI_NONAME);
        if (list) freeaddrinfo(list);
        return -1;
    }
    const addrinfo* first = list;
    // An address larger than the 128-byte buffer is refused with EAI_FAMILY rather than cut short.
    if (first->ai_addrlen > sizeof(out->addr)) {
        freeaddrinfo(list);
        plat_socket_report(err, PLAT_SOCKET_ERR_OTHER, EAI_FAMILY);
        return -1;
    }
    out->family = first->ai_family;
    out->socktype = first->ai_socktype;
    out->protocol = first->ai_protocol;
    out->length = static_cast<uint32_t>(first->ai_addrlen);
    // Only the first entry is copied; the rest of the list is freed unread.
    memcpy(out->addr, first->ai_addr, first->ai_addrlen);
    freeaddrinfo(list);
    plat_socket_ok(err);
    return 0;
}

} // extern "C"
