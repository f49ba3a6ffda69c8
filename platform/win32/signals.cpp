// Stop requests on Windows: the console's control events (Ctrl+C,
// Ctrl+Break, closing the window, log-off, shut-down) and the process's own
// stop event (stop_internal.h), which plat_process_terminate of another
// process sets. Both set one event that the main thread waits on, or call
// the program's handler.
#include "platform/signals.h"

#include <atomic>
#include <csignal>
#include <string>

#include "stop_internal.h"
#include "win_internal.h"

namespace {

HANDLE stop_event = nullptr;    // named, set by another process's terminate
HANDLE console_event = nullptr; // set by a console control event
std::atomic<void (*)(int)> stop_handler{nullptr};

BOOL WINAPI on_console_event(DWORD type) {
    void (*handler)(int) = stop_handler.load();
    if (handler) handler(type == CTRL_C_EVENT ? SIGINT : SIGTERM);
    if (console_event) SetEvent(console_event);
    // Closing the window ends the process when this returns: give the main
    // thread a moment for its clean stop first.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) Sleep(4000);
    return TRUE;
}

bool open_events() {
    if (!console_event) console_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!stop_event)
        stop_event = CreateEventW(nullptr, FALSE, FALSE, qvwin::stop_event_name(GetCurrentProcessId()).c_str());
    return console_event && stop_event;
}

// Calls the handler of plat_on_stop_signals when another process asks this
// one to stop; runs for the life of the process.
DWORD WINAPI stop_event_thread(void*) {
    for (;;) {
        if (WaitForSingleObject(stop_event, INFINITE) != WAIT_OBJECT_0) return 0;
        void (*handler)(int) = stop_handler.load();
        if (handler) handler(SIGTERM);
    }
}

}  // namespace

extern "C" {

int plat_stop_signals_block(void) {
    if (!open_events()) return -1;
    return SetConsoleCtrlHandler(on_console_event, TRUE) ? 0 : -1;
}

int plat_stop_signal_wait(int timeout_ms) {
    if (!open_events()) return 0;
    HANDLE both[2] = {stop_event, console_event};
    DWORD r = WaitForMultipleObjects(2, both, FALSE, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    return r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1 ? 1 : 0;
}

int plat_on_stop_signals(void (*handler)(int)) {
    if (!handler || !open_events()) return -1;
    bool first = stop_handler.exchange(handler) == nullptr;
    if (first) {
        HANDLE t = CreateThread(nullptr, 0, stop_event_thread, nullptr, 0, nullptr);
        if (!t) return -1;
        CloseHandle(t);
    }
    return SetConsoleCtrlHandler(on_console_event, TRUE) ? 0 : -1;
}

}  // extern "C"
