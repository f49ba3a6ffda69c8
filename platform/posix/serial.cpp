// Serial ports on POSIX: termios for the line settings, poll for every wait.
//
// The port is opened non-blocking (O_NOCTTY so it never becomes our
// controlling terminal, O_CLOEXEC so children do not inherit it), then
// locked with flock so two programs never share a line. Reads run with
// VMIN = VTIME = 0, so read(2) never blocks; every wait is a poll bounded by
// one deadline per call on the monotonic clock, retried on EINTR.
//
// A program killed while it holds a line leaves it as it was: the flock goes
// with the process, but the line settings stay, and so would the terminal's
// exclusive flag (TIOCEXCL), which is why it is not used: while anyone else
// holds the line open (the other end of a pseudo-terminal), it would keep
// every non-root user out for good. The settings left behind are harmless
// once apply_settings below accepts a device that does not carry part of
// the character format.
#include "../serial.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/serial_rates_internal.h"
#include "platform/file.h"
#include "poll_internal.h"

struct PlatSerial {
    int fd = -1;
    struct termios saved {};
    int last_error = 0;
};

namespace {

speed_t speed_of(int baud) {
    switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return 0;
    }
}

// The kernel's termios with free input and output speeds (termios2), which
// <termios.h> does not declare; TCGETS2 and TCSETS2 name it.
struct termios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};
using KernelTermios2 = struct termios2;
static_assert(sizeof(KernelTermios2) == 44, "the kernel's termios2 layout");
constexpr tcflag_t kOtherBaud = 0010000; // BOTHER: the speed is in c_ospeed
#ifndef IBSHIFT
#define IBSHIFT 16
#endif

// Applies t. A pseudo-terminal always keeps 8 bits without parity; the C
// library then reports EINVAL when the call changed nothing else it could
// see (a line whose other settings were already as asked, as a killed
// program leaves it), although the device took every setting it carries.
// So on EINVAL the line is read back, and it counts as set when it differs
// from t in the character size and parity only.
int apply_settings(int fd, const struct termios& t) {
    if (::tcsetattr(fd, TCSANOW, &t) == 0) return 0;
    int e = errno;
    struct termios got {};
    if (e != EINVAL || ::tcgetattr(fd, &got) != 0) return e;
    const tcflag_t format = CSIZE | PARENB | PARODD;
    bool carried = got.c_iflag == t.c_iflag && got.c_oflag == t.c_oflag && got.c_lflag == t.c_lflag &&
                   (got.c_cflag & ~format) == (t.c_cflag & ~format) && ::cfgetispeed(&got) == ::cfgetispeed(&t) &&
                   ::cfgetospeed(&got) == ::cfgetospeed(&t) && got.c_cc[VMIN] == t.c_cc[VMIN] &&
                   got.c_cc[VTIME] == t.c_cc[VTIME];
    return carried ? 0 : e;
}

// Takes whatever the driver holds, without waiting. Count, or -1 with errno.
long read_available(int fd, char* buf, size_t size) {
    short rev = 0;
    if (plat_poll_for(fd, POLLIN, 0, &rev) < 0) return -1;
    if (rev & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    if (rev & POLLIN) {
        for (;;) {
            ssize_t r = ::read(fd, buf, size);
            if (r > 0) return r;
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            break;
        }
        // Readable but nothing to read: the line has gone away.
        errno = EIO;
        return -1;
    }
    if (rev & (POLLHUP | POLLERR)) {
        errno = EIO;
        return -1;
    }
    return 0;
}

} // namespace

extern "C" {

int plat_serial_device_path(const char* name, char* buf, size_t size) {
    if (!name) name = "";
    // "COM<n>" with n >= 1 and nothing but digits after "COM".
    if (std::strncmp(name, "COM", 3) == 0 && name[3] >= '1' && name[3] <= '9') {
        const char* p = name + 3;
        long n = 0;
        while (*p >= '0' && *p <= '9' && n < 1000000) n = n * 10 + (*p++ - '0');
        if (*p == '\0' && n < 1000000) {
            int w = std::snprintf(buf, size, "/dev/ttyS%ld", n - 1);
            return w < 0 || static_cast<size_t>(w) >= size ? ENAMETOOLONG : 0;
        }
    }
    size_t len = std::strlen(name);
    if (len >= size) return ENAMETOOLONG;
    std::memcpy(buf, name, len + 1);
    return 0;
}

int plat_serial_open(const char* name, PlatSerial** out) {
    *out = nullptr;
    char path[4096];
    int err = plat_serial_device_path(name, path, sizeof path);
    if (err) return err;
    if (path[0] == '\0') return ENOENT;
    int fd = plat_open(path, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    if (fd < 0) return errno;
    auto fail = [fd](int e) {
        ::close(fd);
        return e;
    };
    struct termios saved {};
    if (::tcgetattr(fd, &saved) != 0) return fail(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno == EWOULDBLOCK ? EBUSY : errno);
    // An exclusive flag that a killed program of an earlier build left on
    // the line would keep non-root users out: the line is ours now.
    ::ioctl(fd, TIOCNXCL);

    // Raw line: no echo, no line editing, no signals, no translation of CR
    // or NL, no software or hardware flow control; the receiver is on and
    // modem status lines are ignored. VMIN = VTIME = 0: read never blocks.
    struct termios t = saved;
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~CRTSCTS;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (int e = apply_settings(fd, t)) return fail(e);
    auto* port = new PlatSerial;
    port->fd = fd;
    port->saved = saved;
    *out = port;
    return 0;
}

void plat_serial_close(PlatSerial* port) {
    if (!port) return;
    if (port->fd >= 0) {
        apply_settings(port->fd, port->saved);
        ::close(port->fd);
    }
    delete port;
}

int plat_serial_configure(PlatSerial* port, const PlatSerialConfig* c) {
    speed_t speed = speed_of(c->baud);
    if (speed == 0) return EINVAL;
    if (c->parity < PLAT_PARITY_NONE || c->parity > PLAT_PARITY_ODD) return EINVAL;
    if (c->stop_bits != 1 && c->stop_bits != 2) return EINVAL;
    tcflag_t size;
    switch (c->data_bits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return EINVAL;
    }
    struct termios t {};
    if (::tcgetattr(port->fd, &t) != 0) return errno;
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    t.c_cflag = (t.c_cflag & ~CSIZE) | size;
    // Parity: generated on output and expected on input for even and odd.
    // A byte received with a parity error is passed on as it came. Linux
    // cannot check parity and still do that: with INPCK it hands such a
    // byte over as \0 (or, with PARMRK, marked by two extra bytes) or drops
    // it (IGNPAR). Nothing here consumes a parity error report, so input
    // checking stays off and the bytes arrive as received.
    t.c_cflag &= ~(PARENB | PARODD);
    t.c_iflag &= ~(INPCK | IGNPAR | PARMRK);
    if (c->parity != PLAT_PARITY_NONE) {
        t.c_cflag |= PARENB;
        if (c->parity == PLAT_PARITY_ODD) t.c_cflag |= PARODD;
    }
    if (c->stop_bits == 2)
        t.c_cflag |= CSTOPB;
    else
        t.c_cflag &= ~CSTOPB;
    return apply_settings(port->fd, t);
}

int plat_serial_get_config(PlatSerial* port, PlatSerialConfig* out) {
    struct termios t {};
    if (::tcgetattr(port->fd, &t) != 0) return errno;
    out->baud = 0;
    for (int r : qvserial::kStandardRates)
        if (speed_of(r) == ::cfgetospeed(&t)) out->baud = r;
    const tcflag_t size = t.c_cflag & CSIZE;
    out->data_bits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
    out->parity = !(t.c_cflag & PARENB) ? PLAT_PARITY_NONE : (t.c_cflag & PARODD) ? PLAT_PARITY_ODD : PLAT_PARITY_EVEN;
    out->stop_bits = (t.c_cflag & CSTOPB) ? 2 : 1;
    return 0;
}

int plat_serial_set_custom_baud(PlatSerial* port, int baud) {
    if (baud < 1) return EINVAL;
    KernelTermios2 t {};
    if (::ioctl(port->fd, TCGETS2, &t) != 0) return errno;
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CBAUD)) | kOtherBaud;
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD << IBSHIFT); // input speed follows the output speed
    t.c_ispeed = t.c_ospeed = static_cast<speed_t>(baud);
    return ::ioctl(port->fd, TCSETS2, &t) == 0 ? 0 : errno;
}

int plat_serial_purge(PlatSerial* port, int what) {
    int queue = (what & PLAT_PURGE_INPUT) && (what & PLAT_PURGE_OUTPUT) ? TCIOFLUSH
                : (what & PLAT_PURGE_OUTPUT)                            ? TCOFLUSH
                                                                         : TCIFLUSH;
    if (!(what & (PLAT_PURGE_INPUT | PLAT_PURGE_OUTPUT))) return 0;
    return ::tcflush(port->fd, queue) == 0 ? 0 : errno;
}

int plat_serial_drain(PlatSerial* port, int timeout_ms) {
    // tcdrain(3) has no time-out; watch the output queue instead.
    uint64_t deadline = plat_deadline_in(std::max(timeout_ms, 0));
    for (;;) {
        int pending = 0;
        if (::ioctl(port->fd, TIOCOUTQ, &pending) != 0) return errno == ENOTTY ? 0 : errno;
        if (pending <= 0) return 0;
        if (plat_deadline_left_ms(deadline) == 0) return ETIMEDOUT;
        plat_sleep_ms(2);
    }
}

long plat_serial_write(PlatSerial* port, const void* data, size_t size, int timeout_ms) {
    const char* p = static_cast<const char*>(data);
    uint64_t deadline = plat_deadline_in(std::max(timeout_ms, 0));
    size_t sent = 0;
    while (sent < size) {
        ssize_t w = ::write(port->fd, p + sent, size - sent);
        if (w > 0) {
            sent += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            port->last_error = errno;
            return -1;
        }
        if (plat_deadline_left_ms(deadline) == 0) break;
        short rev = 0;
        int r = plat_poll_until(port->fd, POLLOUT, deadline, &rev);
        if (r < 0 || (rev & (POLLERR | POLLHUP | POLLNVAL))) {
            port->last_error = r < 0 ? errno : EIO;
            return -1;
        }
    }
    return static_cast<long>(sent);
}

long plat_serial_read(PlatSerial* port, void* buf, size_t size, int total_ms, int interval_ms) {
    char* b = static_cast<char*>(buf);
    if (size == 0) return 0;
    uint64_t deadline = plat_deadline_in(std::max(total_ms, 0));
    size_t got = 0;
    for (;;) {
        long r = read_available(port->fd, b + got, size - got);
        if (r < 0) {
            port->last_error = errno;
            return -1;
        }
        got += static_cast<size_t>(r);
        if (got == size || total_ms <= 0) break;
        int left = plat_deadline_left_ms(deadline);
        if (left == 0) break;
        bool by_interval = interval_ms > 0 && got > 0 && interval_ms < left;
        int w = by_interval ? plat_poll_for(port->fd, POLLIN, interval_ms, nullptr)
                            : plat_poll_until(port->fd, POLLIN, deadline, nullptr);
        if (w < 0) {
            port->last_error = errno;
            return -1;
        }
        if (w == 0 && by_interval) break;
    }
    return static_cast<long>(got);
}

int plat_serial_clear_error(PlatSerial* port) {
    int e = port->last_error;
    port->last_error = 0;
    return e;
}

} // extern "C"
