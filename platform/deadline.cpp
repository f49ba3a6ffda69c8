// Deadlines on the monotonic clock, the same on every system.
#include "platform/clock.h"

#include <climits>

extern "C" {

uint64_t plat_deadline_in(int timeout_ms) {
    if (timeout_ms < 0) return PLAT_NO_DEADLINE;
    return plat_monotonic_ms() + static_cast<uint64_t>(timeout_ms);
}

int plat_deadline_left_ms(uint64_t deadline) {
    if (deadline == PLAT_NO_DEADLINE) return -1;
    uint64_t now = plat_monotonic_ms();
    if (now >= deadline) return 0;
    uint64_t left = deadline - now;
    return left > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
}

}  // extern "C"
