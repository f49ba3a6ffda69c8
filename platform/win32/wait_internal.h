/* The bounded wait of the Win32 backend on a waitable handle (the directory
 * watch's event, an overlapped operation's event), against a deadline of
 * platform/clock.h. Sockets wait through select in socket.cpp, since a
 * socket is no waitable handle there.
 *
 * WaitForSingleObject takes a DWORD of milliseconds and is not cut short by
 * signals as poll is; a long wait is still handed what is left of its
 * deadline in pieces below INFINITE, so "no limit" stays exact and a finite
 * wait never outlasts its deadline. */
#ifndef QV_PLATFORM_WIN32_WAIT_INTERNAL_H
#define QV_PLATFORM_WIN32_WAIT_INTERNAL_H

#include <windows.h>

#include <stdint.h>

#include "platform/clock.h"

/* Waits until h is signalled or the deadline passes. 1 signalled, 0
 * time-out, -1 failure (GetLastError tells). */
static inline int plat_win_wait_handle(HANDLE h, uint64_t deadline) {
    for (;;) {
        const int left = plat_deadline_left_ms(deadline);
        const DWORD ms = left < 0 ? INFINITE : static_cast<DWORD>(left);
        const DWORD r = WaitForSingleObject(h, ms);
        if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return 1;
        if (r != WAIT_TIMEOUT) return -1;
        if (plat_deadline_left_ms(deadline) == 0) return 0;
    }
}

/* The same with a time-out: negative waits without limit, 0 only looks. */
static inline int plat_win_wait_handle_for(HANDLE h, int timeout_ms) {
    return plat_win_wait_handle(h, plat_deadline_in(timeout_ms));
}

#endif
