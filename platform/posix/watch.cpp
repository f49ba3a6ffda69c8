// Directory watching over inotify. The watch covers the directory alone;
// IN_CREATE and IN_MOVED_TO without IN_ISDIR are the added names.
// IN_Q_OVERFLOW is the "too many changes" case: inotify drops what does not
// fit in its queue and keeps the watch armed, so there is no re-arm step
// and nothing to do but tell the caller (who can scan the directory). When the directory is deleted, moved away or
// unmounted the kernel drops the watch, and every later read fails, so the
// caller learns that nothing more will come.
#include "../watch.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/utf8.h"
#include "poll_internal.h"

struct PlatWatch {
    int fd = -1;
    int wd = -1;
    bool failed = false;
};

extern "C" {

PlatWatch* plat_watch_open(const char* path) {
    if (!path || !utf8_valid(path)) return nullptr;
    struct stat st;
    if (::stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
    PlatWatch* w = new (std::nothrow) PlatWatch;
    if (!w) return nullptr;
    w->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w->fd < 0) {
        delete w;
        return nullptr;
    }
    const uint32_t mask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    w->wd = ::inotify_add_watch(w->fd, path, mask);
    if (w->wd < 0) {
        ::close(w->fd);
        delete w;
        return nullptr;
    }
    return w;
}

int plat_watch_wait(PlatWatch* w, int timeout_ms) {
    if (!w) return PLAT_WATCH_FAILED;
    if (w->failed) return PLAT_WATCH_READY;  // the read reports it
    if (timeout_ms < 0) timeout_ms = 0;
    short revents = 0;
    int r = plat_poll_for(w->fd, POLLIN, timeout_ms, &revents);
    if (r > 0) return (revents & POLLIN) ? PLAT_WATCH_READY : PLAT_WATCH_FAILED;
    return r == 0 ? PLAT_WATCH_TIMEOUT : PLAT_WATCH_FAILED;
}

int plat_watch_read(PlatWatch* w, PlatWatchVisit visit, void* user) {
    if (!w || w->failed) return PLAT_WATCH_FAILED;
    // One batch: what one read gives; records are never split between reads.
    alignas(struct inotify_event) char buffer[4096];
    ssize_t n;
    do {
        n = ::read(w->fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return PLAT_WATCH_OK;
        w->failed = true;
        return PLAT_WATCH_FAILED;
    }
    int result = PLAT_WATCH_OK;
    size_t pos = 0;
    const size_t total = static_cast<size_t>(n);
    while (pos + sizeof(struct inotify_event) <= total) {
        struct inotify_event ev;
        std::memcpy(&ev, buffer + pos, sizeof ev);
        const size_t name_at = pos + sizeof ev;
        if (ev.len > total - name_at) {  // a torn record: never expected
            w->failed = true;
            return PLAT_WATCH_FAILED;
        }
        if (ev.mask & IN_Q_OVERFLOW) result = PLAT_WATCH_OVERFLOW;
        if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
            w->failed = true;
            return PLAT_WATCH_FAILED;
        }
        if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) && !(ev.mask & IN_ISDIR) && ev.len > 0) {
            // The name is NUL-padded inside its len bytes; bound it anyway.
            const char* name = buffer + name_at;
            size_t len = strnlen(name, ev.len);
            if (len < ev.len && len > 0 && visit) visit(user, name);
        }
        pos = name_at + ev.len;
    }
    return result;
}

int plat_watch_scan(const char* path, PlatWatchVisit visit, void* user) {
    if (!path || !utf8_valid(path)) return PLAT_WATCH_FAILED;
    DIR* d = ::opendir(path);
    if (!d) return PLAT_WATCH_FAILED;
    const int dfd = ::dirfd(d);
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        bool dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {  // some file systems do not tell
            struct stat st;
            dir = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (!dir && visit) visit(user, e->d_name);
    }
    ::closedir(d);
    return PLAT_WATCH_OK;
}

void plat_watch_close(PlatWatch* w) {
    if (!w) return;
    if (w->fd >= 0) ::close(w->fd);
    delete w;
}

PlatSocket plat_watch_hold_socket(PlatSocket s) {
    if (s == PLAT_NO_SOCKET) return PLAT_NO_SOCKET;
    int held = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
    return held < 0 ? PLAT_NO_SOCKET : held;
}

void plat_watch_release_socket(PlatSocket held) {
    if (held != PLAT_NO_SOCKET) ::close(held);
}

}  // extern "C"
