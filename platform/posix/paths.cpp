// Paths and private files on POSIX.
#include "platform/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// nftw callback. It ignores failures and returns 0 so the walk covers the whole tree. With
// FTW_DEPTH each directory comes after its contents, so std::remove deletes it once they are gone.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    std::remove(path);
    return 0;
}

// Uses TMPDIR only when it is set and non-empty.
const char* temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// Whether the process of a directory name <prefix><pid>-... is gone; false
// for names of another shape, and while the process (or one that took its
// id since) runs.
bool owner_gone(const char* name, size_t prefix_len) {
    // The digit cap stops pid from overflowing. Example: prefix "qv" and name "qv1234-ab" give pid
    // 1234. Our own pid never counts as gone. kill with signal 0 only probes: ESRCH means gone,
    // and EPERM (another user's process) counts as alive.
    const char* p = name + prefix_len;
    long pid = 0;
    const char* digits = p;
    while (*p >= '0' && *p <= '9' && pid < 100000000) pid = pid * 10 + (*p++ - '0');
    if (p == digits || *p != '-' || pid <= 0 || pid == static_cast<long>(getpid())) return false;
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}
}  // namespace

extern "C" {

// The template is <tmp>/<prefix>XXXXXX. Truncation returns -1 before mkdtemp runs, and on success
// out holds the created path.
int plat_private_dir(const char* prefix, char* out, size_t cap) {
    int n = std::snprintf(out, cap, "%s/%sXXXXXX", temp_dir(), prefix ? prefix : "");
    if (n < 0 || static_cast<size_t>(n) >= cap) return -1;
    // mkdtemp creates the directory with mode 0700.
    return mkdtemp(out) ? 0 : -1;
}

// The pid in the name lets plat_remove_orphaned_dirs find the directory once this process has
// exited. Example: prefix "qv" and pid 42 give /tmp/qv42-XXXXXX.
int plat_private_dir_of_process(const char* prefix, char* out, size_t cap) {
    int n = std::snprintf(out, cap, "%s/%s%ld-XXXXXX", temp_dir(), prefix ? prefix : "",
                          static_cast<long>(getpid()));
    if (n < 0 || static_cast<size_t>(n) >= cap) return -1;
    return mkdtemp(out) ? 0 : -1;
}

// An empty prefix returns at once, since it would match every entry. The count is of directories
// whose removal was started; nftw's own result is not checked.
int plat_remove_orphaned_dirs(const char* prefix) {
    if (!prefix || !*prefix) return 0;
    const size_t len = std::strlen(prefix);
    DIR* d = opendir(temp_dir());
    if (!d) return 0;
    int removed = 0;
    while (dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, prefix, len) != 0 || !owner_gone(e->d_name, len)) continue;
        std::string path = std::string(temp_dir()) + "/" + e->d_name;
        struct stat st {};
        // Only real directories of this user: never follow a planted link.
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) continue;
        // FTW_PHYS removes links inside the tree instead of following them; 16 bounds the
        // descriptors nftw keeps open.
        nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        removed++;
    }
    closedir(d);
    return removed;
}

int plat_set_env(const char* name, const char* value) {
    return name && value && setenv(name, value, 1) == 0 ? 0 : -1;
}

// O_EXCL with O_NOFOLLOW fails if the path already exists, a symlink included. The file is created
// 0600. Short writes continue from where they stopped, and a write failure removes the file. A
// failing close returns -1 but keeps the file.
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

// An absolute path is copied as is. Otherwise leading "./" parts are dropped and the rest is
// joined to the working directory; ".." is not collapsed. Example: cwd /home/x and "./a/b" give
// /home/x/a/b, and "." gives /home/x.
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

// Reads the executable path from /proc/self/exe and cuts it at the last slash. For a program
// directly under the root the directory becomes empty and "/" is written instead.
int plat_program_dir(char* out, size_t cap) {
    if (!out || cap == 0) return -1;
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return -1;
    exe[n] = '\0';
    char* slash = std::strrchr(exe, '/');
    if (!slash) return -1;
    *slash = '\0';
    if (std::strlen(exe) + 1 > cap) return -1;
    std::strcpy(out, exe[0] ? exe : "/");
    return 0;
}

// stat follows links, so a link to a directory counts as a directory.
int plat_is_directory(const char* path) {
    struct stat st;
    return path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

}  // extern "C"
