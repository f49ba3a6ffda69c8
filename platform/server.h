/* What this header held now has a header per job: platform/signals.h,
 * platform/random.h, platform/paths.h and the socket options of
 * platform/socket.h. Kept until all callers moved. */
#ifndef QV_PLATFORM_SERVER_H
#define QV_PLATFORM_SERVER_H

#include "platform/paths.h"
#include "platform/random.h"
#include "platform/signals.h"
#include "platform/socket.h"

#ifdef __cplusplus
/* Former names of the socket options. */
inline int plat_socket_nodelay(int socket) { return plat_socket_set_nodelay(socket, 1, nullptr); }
inline int plat_socket_recv_timeout(int socket, int timeout_ms) { return plat_socket_set_recv_timeout(socket, timeout_ms); }
inline int plat_socket_send_timeout(int socket, int timeout_ms) { return plat_socket_set_send_timeout(socket, timeout_ms); }
#endif

#endif
