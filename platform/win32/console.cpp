// The user's console on Windows: CONIN$ with line input but no echo, the
// prompt on CONOUT$, so a redirected standard input or output does not
// matter (as /dev/tty on POSIX).
#include "platform/console.h"

#include <cstring>
#include <string>

#include "win_internal.h"

namespace {

// Converts the UTF-8 text to UTF-16 for WriteConsoleW; text that cannot be converted, or is empty,
// writes nothing, and the count written is not checked.
void write_text(HANDLE out, const char* text) {
    std::wstring wide;
    if (!qvwin::widen(text, &wide) || wide.empty()) return;
    DWORD written = 0;
    WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

// One line from the console, without its line end.
bool read_line(HANDLE in, std::wstring* line) {
    // Reads in chunks of 256 characters and keeps looping until a newline, so a longer line is
    // gathered whole; "\r" is dropped, so typing "abc" then Enter gives "abc".
    wchar_t buf[256];
    for (;;) {
        DWORD got = 0;
        if (!ReadConsoleW(in, buf, sizeof buf / sizeof buf[0], &got, nullptr)) return false;
        if (got == 0) return true;
        for (DWORD i = 0; i < got; ++i) {
            if (buf[i] == L'\n') return true;
            if (buf[i] != L'\r') line->push_back(buf[i]);
        }
    }
}

}  // namespace

extern "C" int plat_read_secret(const char* prompt, char* out, size_t cap) {
    if (!out || cap == 0) return -1;
    out[0] = '\0';
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return -1;
    // Not having an output console is not fatal: the prompt and the closing line end are then
    // simply not written.
    HANDLE con = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    DWORD saved = 0;
    if (!GetConsoleMode(in, &saved)) {
        CloseHandle(in);
        if (con != INVALID_HANDLE_VALUE) CloseHandle(con);
        return -1;
    }
    // Echo off and line input on, so the secret is not shown and the read ends at Enter; the saved
    // mode is restored right after the read, whether or not it succeeded.
    SetConsoleMode(in, (saved | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    if (con != INVALID_HANDLE_VALUE) write_text(con, prompt ? prompt : "");
    std::wstring line;
    bool ok = read_line(in, &line);
    SetConsoleMode(in, saved);
    if (con != INVALID_HANDLE_VALUE) {
        // Moves the cursor to a new line, since the Enter key was not echoed.
        write_text(con, "\r\n");
        CloseHandle(con);
    }
    CloseHandle(in);
    if (!ok) return -1;
    std::string text = qvwin::narrow(line.c_str());
    // Cut to fit with its terminator: with cap 8, a 10-byte text keeps 7 bytes and then the NUL.
    size_t n = text.size() < cap - 1 ? text.size() : cap - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return 0;
}
