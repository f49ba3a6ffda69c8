// The service manager's notify socket: a Unix datagram socket whose path is
// in NOTIFY_SOCKET ('@' first names an abstract socket). The protocol is
// small enough to speak directly, so no library is needed.
#include "platform/notify.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

extern "C" int plat_notify_service(const char* state) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || (path[0] != '/' && path[0] != '@') || !state) return 0;
    size_t len = std::strlen(path);
    struct sockaddr_un addr;
    if (len >= sizeof addr.sun_path) return -1;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, len);
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    socklen_t size = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len);
    ssize_t sent = ::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL,
                            reinterpret_cast<struct sockaddr*>(&addr), size);
    ::close(fd);
    return sent < 0 ? -1 : 1;
}
