// The bounded wait of the POSIX backend (poll_internal.h).
#include "poll_internal.h"

#include <cerrno>

#include <poll.h>

#include "platform/clock.h"

// Each pass asks for the time left until the deadline, so retries after EINTR never stretch the
// total wait. *revents is zeroed on time-out and on failure.
int plat_poll_until(int fd, short events, uint64_t deadline, short* revents) {
    for (;;) {
        struct pollfd p {fd, events, 0};
        int r = ::poll(&p, 1, plat_deadline_left_ms(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (revents) *revents = r > 0 ? p.revents : 0;
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
}

// Turns the relative time-out into a deadline with plat_deadline_in.
int plat_poll_for(int fd, short events, int timeout_ms, short* revents) {
    return plat_poll_until(fd, events, plat_deadline_in(timeout_ms), revents);
}
