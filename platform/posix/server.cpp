// Server-process services on POSIX.
#include "../server.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {
// Callback for nftw. With FTW_DEPTH a directory's entries are visited before the directory itself,
// so std::remove can delete files first and then each directory once it is empty. It always
// returns 0, so the walk goes on past an entry that could not be removed.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    std::remove(path);
    return 0;
}

// Both plat_stop_signals_block and plat_stop_signal_wait build their set here, so the signals
// waited for are exactly the ones blocked.
void stop_set(sigset_t* set) {
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
}
}  // namespace

extern "C" {

// Blocks SIGINT and SIGTERM in the calling thread. Threads started later inherit this mask, so it
// must run before they are created if sigtimedwait is to be the only taker. Ignoring SIGPIPE makes
// a write to a closed peer fail with EPIPE instead of ending the process. Returns -1 only when
// pthread_sigmask fails.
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
    return 0;
}

// Requires the signals to be blocked already. For example, 2500 ms becomes 2 s and 500000000 ns.
// Returns 1 when a stop signal was taken, which also consumes it, and 0 on time-out or on any
// other failure of sigtimedwait.
int plat_stop_signal_wait(int timeout_ms) {
    sigset_t set;
    stop_set(&set);
    timespec ts{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    return sigtimedwait(&set, nullptr, &ts) > 0 ? 1 : 0;
}

int plat_socket_nodelay(int socket) {
    int one = 1;
    return setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 ? 0 : -1;
}

// For example, 1500 ms becomes 1 s and 500000 us. Once the time runs out, a receive fails with
// EAGAIN or EWOULDBLOCK.
int plat_socket_recv_timeout(int socket, int timeout_ms) {
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    return setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 ? 0 : -1;
}

int plat_socket_send_timeout(int socket, int timeout_ms) {
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    return setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 ? 0 : -1;
}

// getrandom may fill fewer bytes than asked or be interrupted by a signal, so it is called until
// all n bytes are filled. A zero n returns 0 without a call.
int plat_random_bytes(void* buffer, size_t n) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (n > 0) {
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return 0;
}

// With TMPDIR unset and prefix "job", out becomes "/tmp/jobXXXXXX", and mkdtemp then replaces the
// six X in place. A result of n >= cap means the text plus its NUL did not fit.
int plat_private_dir(const char* prefix, char* out, size_t cap) {
    const char* tmp = std::getenv("TMPDIR");
    if (!tmp || !*tmp) tmp = "/tmp";
    int n = std::snprintf(out, cap, "%s/%sXXXXXX", tmp, prefix ? prefix : "");
    if (n < 0 || static_cast<size_t>(n) >= cap) return -1;
    // mkdtemp creates the directory with mode 0700.
    return mkdtemp(out) ? 0 : -1;
}

// O_EXCL makes this fail when the name already exists. On a write error the partly written file is
// unlinked. A failed close returns -1 but leaves the file in place.
int plat_write_private_file(const char* path, const void* data, size_t n) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            close(fd);
            unlink(path);
            return -1;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return close(fd) == 0 ? 0 : -1;
}

void plat_remove_path(const char* path) {
    if (path && std::remove(path) != 0) {
        // Nothing to do: the caller only tidies up.
    }
}
// FTW_PHYS removes a symbolic link itself, not what it points to. 16 bounds the directory
// descriptors nftw keeps open. A null or empty path does nothing.
void plat_remove_tree(const char* path) {
    if (path && *path) nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}
// Builds the path as text, without resolving links or "..". With a working directory of "/home/u",
// "./a/b" gives "/home/u/a/b", "././x" gives "/home/u/x" and "." gives "/home/u". Returns -1 when
// the result with its NUL does not fit in cap.
int plat_absolute_path(const char* path, char* out, size_t cap) {
    if (!path || !out || cap == 0) return -1;
    if (path[0] == '/') {
        if (std::strlen(path) >= cap) return -1;
        std::strcpy(out, path);
        return 0;
    }
    // A working directory longer than this buffer makes getcwd fail, so the call returns -1.
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return -1;
    while (path[0] == '.' && (path[1] == '/' || path[1] == '\0')) path += path[1] ? 2 : 1;
    int n = path[0] ? std::snprintf(out, cap, "%s/%s", cwd, path) : std::snprintf(out, cap, "%s", cwd);
    return n >= 0 && static_cast<size_t>(n) < cap ? 0 : -1;
}

int plat_change_dir(const char* path) { return chdir(path) == 0 ? 0 : -1; }
}
