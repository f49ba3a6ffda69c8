// The host's log: one line per entry on standard error, with a timestamp and
// ERROR or INFO. Safe to call from any thread.
#ifndef QV_HOST_LOG_H
#define QV_HOST_LOG_H

#include <cstdarg>
#include <string>
#include <string_view>

void host_log_v(bool error, const char* fmt, va_list args);
void host_log_error(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
void host_log_info(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));

// A client's text for the log: control bytes (and the backslash) written
// as \xNN, so that a client can neither break a line nor forge one.
std::string log_text(std::string_view text);

#endif
