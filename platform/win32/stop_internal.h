/* The stop request of a process on Windows, which has no signals: a named
 * event per process, "Local\qvstop-<pid>", that the process creates when it
 * takes stop requests (platform/signals.h) and that plat_process_terminate
 * and plat_process_interrupt of another process set. */
#ifndef QV_PLATFORM_WIN32_STOP_INTERNAL_H
#define QV_PLATFORM_WIN32_STOP_INTERNAL_H

#include <string>

namespace qvwin {

/* The name of the stop event of process pid. */
inline std::wstring stop_event_name(unsigned long pid) { return L"Local\\qvstop-" + std::to_wstring(pid); }

}  // namespace qvwin

#endif
