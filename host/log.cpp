// The host's log. Each call formats its whole entry first and writes it with
// one call under a mutex, so entries of different threads never mix. Line
// breaks inside an entry become blanks: one call, one line.
#include "log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/clock.h"

namespace {
std::mutex log_mutex;

// Control bytes other than a tab (and, when asked, the backslash) as \xNN.
std::string escape(std::string_view text, bool backslash) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto b = static_cast<unsigned char>(ch);
        if ((b < 0x20 && b != '\t') || b == 0x7f || (backslash && b == '\\')) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        } else {
            out += ch;
        }
    }
    return out;
}
}  // namespace

std::string log_text(std::string_view text) { return escape(text, true); }

void host_log_v(bool error, const char* fmt, va_list args) {
    char small[512];
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, fmt ? fmt : "", copy);
    va_end(copy);
    std::string text;
    if (n < 0) {
        text = "(unprintable log entry)";
    } else if (static_cast<size_t>(n) < sizeof small) {
        text.assign(small, static_cast<size_t>(n));
    } else {
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), fmt, args);
        text.resize(static_cast<size_t>(n));
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    // No other control byte reaches the log raw (a terminal would act on it).
    text = escape(text, false);

    PlatLocalTime t;
    plat_local_time(&t);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d %s ", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, error ? "ERROR" : "INFO");
    std::string line = stamp + text + "\n";
    std::lock_guard<std::mutex> lock(log_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void host_log_error(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    host_log_v(true, fmt, args);
    va_end(args);
}

void host_log_info(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    host_log_v(false, fmt, args);
    va_end(args);
}
