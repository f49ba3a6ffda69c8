/* The one bounded wait of the POSIX backend: poll one descriptor against a
 * deadline, polling again with the time that is left when a signal ends the
 * call early. Serial ports, pseudo-terminals, sockets and directory watches
 * all wait through it. */
#ifndef QV_PLATFORM_POSIX_POLL_INTERNAL_H
#define QV_PLATFORM_POSIX_POLL_INTERNAL_H

#include <stdint.h>

/* Waits until one of events (POLLIN, POLLOUT) is reported for fd or the
 * deadline (platform/clock.h) passes. 1 ready, with the reported events in
 * *revents (an error, hang-up or invalid-handle report counts as ready, so
 * that the caller's next call or a look at *revents tells it); 0 time-out;
 * -1 failure with errno set. revents may be null. */
int plat_poll_until(int fd, short events, uint64_t deadline, short* revents);

/* The same with a time-out: negative waits without limit, 0 only looks. */
int plat_poll_for(int fd, short events, int timeout_ms, short* revents);

#endif
