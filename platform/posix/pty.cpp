// Pseudo-terminal pairs on POSIX.
#include "../pty.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "poll_internal.h"

extern "C" {

// Both fields are reset first so a failed open leaves a pair that plat_pty_close handles. Returns
// 0 or the errno of the failing step, closing the master on any failure after it was opened.
int plat_pty_open(PlatPty* pty) {
    pty->master = -1;
    pty->slave = -1;
    pty->slave_path[0] = '\0';
    int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0) return errno;
    if (::grantpt(m) != 0 || ::unlockpt(m) != 0 ||
        ::ptsname_r(m, pty->slave_path, sizeof pty->slave_path) != 0) {
        int e = errno;
        ::close(m);
        return e;
    }
    int s = ::open(pty->slave_path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (s < 0) {
        int e = errno;
        ::close(m);
        return e;
    }
    // Raw slave until its user sets its own line: no echo of what the
    // device side writes, no CR/NL translation.
    struct termios t {};
    if (::tcgetattr(s, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(s, TCSANOW, &t);
    }
    ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
    pty->master = m;
    pty->slave = s;
    return 0;
}

// Resetting to -1 makes a second close do nothing.
void plat_pty_close(PlatPty* pty) {
    if (pty->slave >= 0) ::close(pty->slave);
    if (pty->master >= 0) ::close(pty->master);
    pty->slave = -1;
    pty->master = -1;
}

// A negative timeout is clamped to 0, which only looks. Returns 0 on time-out or when no data is
// there after all, and -1 on failure.
long plat_pty_read(PlatPty* pty, void* buf, size_t size, int timeout_ms) {
    if (size == 0) return 0;
    short rev = 0;
    int r = plat_poll_for(pty->master, POLLIN, std::max(timeout_ms, 0), &rev);
    if (r < 0) return -1;
    if (r == 0) return 0;
    for (;;) {
        ssize_t n = ::read(pty->master, buf, size);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

// Writes everything, waiting for room whenever the master is full. The time-out applies to each
// wait, not the whole call. On time-out the bytes sent so far are returned, possibly fewer than
// size.
long plat_pty_write(PlatPty* pty, const void* data, size_t size, int timeout_ms) {
    const char* p = static_cast<const char*>(data);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = ::write(pty->master, p + sent, size - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        short rev = 0;
        int r = plat_poll_for(pty->master, POLLOUT, std::max(timeout_ms, 0), &rev);
        if (r <= 0) return r < 0 ? -1 : static_cast<long>(sent);
    }
    return static_cast<long>(sent);
}

// Points link_path at the slave. An existing symlink is replaced, while any other existing file is
// refused with EEXIST. Returns 0 or an errno.
int plat_pty_link(const PlatPty* pty, const char* link_path) {
    if (!pty || !link_path || !*link_path || !pty->slave_path[0]) return EINVAL;
    struct stat st {};
    if (::lstat(link_path, &st) == 0) {
        if (!S_ISLNK(st.st_mode)) return EEXIST;
        if (::unlink(link_path) != 0) return errno;
    }
    return ::symlink(pty->slave_path, link_path) == 0 ? 0 : errno;
}

} // extern "C"
