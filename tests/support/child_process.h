// Ending a program a test started (platform/process.h): asked to stop, and
// killed when it has not ended within ten seconds.
#ifndef QV_TESTS_SUPPORT_CHILD_PROCESS_H
#define QV_TESTS_SUPPORT_CHILD_PROCESS_H

#include "platform/process.h"

namespace qvtest {

// Ends the process and waits for it; its exit status (see plat_process_wait).
inline int end_process(long pid) {
    int status = 0;
    if (pid <= 0) return 0;
    plat_process_terminate(pid);
    if (plat_process_wait(pid, 10000, &status) != 1) {
        plat_process_kill(pid);
        plat_process_wait(pid, -1, &status);
    }
    return status;
}

} // namespace qvtest

#endif
