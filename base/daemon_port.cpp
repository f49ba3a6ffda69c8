// The daemon's port from the environment.
#include "base/daemon_port.h"

#include <cstdlib>

extern "C" {

// Digits only, so a sign, a blank or a trailing letter gives fallback: "8080" gives 8080, while
// "+80", " 80" and "80x" give fallback.
int port_from_text(const char* text, int fallback) {
    if (text == nullptr || *text == '\0') return fallback;
    long port = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return fallback;
        port = port * 10 + (*p - '0');
        // Checked after each digit, so a long digit string stops at once and the long never
        // overflows.
        if (port > 65535) return fallback;
    }
    // Zero, "000" included, is not a port.
    return port >= 1 ? static_cast<int>(port) : fallback;
}

int daemon_port_from_env(void) { return port_from_text(std::getenv("QV_PORT"), 7878); }

}  // extern "C"
