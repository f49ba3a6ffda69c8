/* What the two backends of platform/socket.h share: the folding of error
 * classes and the filling of error records (socket_common.cpp), and the
 * two option calls each backend makes its own way. */
#ifndef QV_PLATFORM_SOCKET_INTERNAL_H
#define QV_PLATFORM_SOCKET_INTERNAL_H

#include "platform/socket.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#endif

/* The folded result (PLAT_SOCK_*) of an error class. */
long plat_socket_fold(int cls);

/* Fills err (when given) with the class and the system's error number. */
void plat_socket_report(PlatSocketError* err, int cls, int sys);

/* Records the class of the system error e; -1 for the caller to return. */
int plat_socket_fail(PlatSocketError* err, int e);

/* Records success. */
void plat_socket_ok(PlatSocketError* err);

/* The socket address of an IPv4 address (network order) and port. */
sockaddr_in plat_socket_ipv4_address(uint32_t addr, int port);

/* Each backend's: sets an int option (0, or -1 with err filled), and a
 * receive or send time-out option in milliseconds (0: none; 0 or -1). */
int plat_socket_int_option(PlatSocket s, int level, int name, int value, PlatSocketError* err);
int plat_socket_time_option(PlatSocket s, int name, int timeout_ms);

#endif
