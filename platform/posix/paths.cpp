// Paths and private files on POSIX.
#include "platform/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    std::remove(path);
    return 0;
}
}  // namespace

extern "C" {

int plat_private_dir(const char* prefix, char* out, size_t cap) {
    const char* tmp = std::getenv("TMPDIR");
    if (!tmp || !*tmp) tmp = "/tmp";
    int n = std::snprintf(out, cap, "%s/%sXXXXXX", tmp, prefix ? prefix : "");
    if (n < 0 || static_cast<size_t>(n) >= cap) return -1;
    // mkdtemp creates the directory with mode 0700.
    return mkdtemp(out) ? 0 : -1;
}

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

void plat_remove_tree(const char* path) {
    if (path && *path) nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

int plat_absolute_path(const char* path, char* out, size_t cap) {
    if (!path || !out || cap == 0) return -1;
    if (path[0] == '/') {
        if (std::strlen(path) >= cap) return -1;
        std::strcpy(out, path);
        return 0;
    }
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return -1;
    while (path[0] == '.' && (path[1] == '/' || path[1] == '\0')) path += path[1] ? 2 : 1;
    int n = path[0] ? std::snprintf(out, cap, "%s/%s", cwd, path) : std::snprintf(out, cap, "%s", cwd);
    return n >= 0 && static_cast<size_t>(n) < cap ? 0 : -1;
}

int plat_change_dir(const char* path) { return chdir(path) == 0 ? 0 : -1; }

}  // extern "C"
