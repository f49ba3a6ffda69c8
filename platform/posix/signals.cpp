// Stop signals on POSIX: blocked in every thread, taken with sigtimedwait.
#include "platform/signals.h"

#include <ctime>

#include <pthread.h>
#include <signal.h>

namespace {
void stop_set(sigset_t* set) {
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
    // A closed terminal or a service manager's reload must not end the
    // process without its clean stop (saving what the networks hold).
    sigaddset(set, SIGHUP);
}
}  // namespace

extern "C" {

int plat_stop_signals_block(void) {
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    stop_set(&set);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
    // A shell starts background jobs with interrupts ignored, and an ignored
    // signal is discarded even while blocked: restore the default (blocked
    // already, so it cannot end the process here).
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    // A hang-up ignored on purpose (nohup) stays ignored.
    return 0;
}

int plat_stop_signal_wait(int timeout_ms) {
    sigset_t set;
    stop_set(&set);
    timespec ts{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    return sigtimedwait(&set, nullptr, &ts) > 0 ? 1 : 0;
}

int plat_on_stop_signals(void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    signal(SIGPIPE, SIG_IGN);
    if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) return -1;
    return 0;
}

}  // extern "C"
