// The user's terminal on POSIX: /dev/tty with ECHO cleared for the read.
#include "platform/console.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

void write_all(int fd, const char* text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t n = ::write(fd, text, left);
        if (n < 0 && errno == EINTR) continue;
        // A write error or a zero-byte write ends the output silently; the prompt is best effort.
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

// One line, byte by byte, so nothing after the line end is consumed.
int read_line(int fd, char* out, size_t cap) {
    size_t len = 0;
    for (;;) {
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0 || c == '\n') break;
        // Carriage returns are dropped, and bytes beyond cap-1 are read but discarded, so the
        // whole line is still consumed.
        if (c != '\r' && len + 1 < cap) out[len++] = c;
    }
    out[len] = '\0';
    return 0;
}

}  // namespace

extern "C" int plat_read_secret(const char* prompt, char* out, size_t cap) {
    if (!out || cap == 0) return -1;
    out[0] = '\0';
    // The terminal itself is used, so the prompt and the secret bypass redirected standard input
    // and output.
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct termios saved;
    bool restore = ::tcgetattr(fd, &saved) == 0;
    if (restore) {
        struct termios quiet = saved;
        // Only echo is cleared; TCSAFLUSH also discards any input typed before the prompt.
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    write_all(fd, prompt ? prompt : "");
    int rc = read_line(fd, out, cap);
    if (restore) ::tcsetattr(fd, TCSAFLUSH, &saved);
    // The user's Enter was not echoed, so a newline is written to end the prompt line.
    write_all(fd, "\n");
    ::close(fd);
    return rc;
}
