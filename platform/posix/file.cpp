// Files on POSIX.
#include "../file.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {

int plat_open(const char* name, int flags, int mode) {
    int fd;
    do {
        fd = ::open(name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

FILE* plat_fopen(const char* name, const char* mode) {
    // Text and binary modes are the same here; 'e' keeps the descriptor
    // out of child processes.
    std::string m(mode);
    m += 'e';
    return std::fopen(name, m.c_str());
}

static int write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

static std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

static int fsync_directory(const std::string& path) {
    // A directory that cannot be opened or committed this way (no read
    // permission, some file systems) is not a failure of the save: only an
    // error of the commit itself is.
    int dfd = plat_open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (dfd < 0) return 0;
    int err = ::fsync(dfd) != 0 ? errno : 0;
    ::close(dfd);
    return err == EINVAL || err == EROFS ? 0 : err;
}

// Creates the temporary file exclusively; it takes over the mode and owner
// of the file it will replace (the owner only where permitted).
static int create_temp(const char* path, const std::string& tmp) {
    struct stat old;
    bool replace = ::stat(path, &old) == 0 && S_ISREG(old.st_mode);
    int fd = plat_open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, replace ? 0600 : 0666);
    if (fd < 0 || !replace) return fd;
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        // not permitted: the file belongs to whoever saves it
    }
    if (::fchmod(fd, old.st_mode & 07777) != 0) {
        // the mode of a new file stays
    }
    return fd;
}

static int save_step(int* step, int which, int err) {
    if (step) *step = which;
    return err;
}

int plat_save_file(const char* path, const char* temp_suffix, const void* data, size_t size, int* step) {
    if (step) *step = 0;
    std::string tmp = std::string(path) + temp_suffix;
    int fd = create_temp(path, tmp);
    if (fd < 0) return save_step(step, PLAT_SAVE_OPEN, errno);
    int which = PLAT_SAVE_WRITE;
    int err = write_all(fd, static_cast<const char*>(data), size);
    if (!err && ::fsync(fd) != 0) {
        which = PLAT_SAVE_SYNC;
        err = errno;
    }
    if (::close(fd) != 0 && !err) {
        which = PLAT_SAVE_CLOSE;
        err = errno;
    }
    if (!err && ::rename(tmp.c_str(), path) != 0) {
        which = PLAT_SAVE_RENAME;
        err = errno;
    }
    if (err) {
        ::unlink(tmp.c_str());
        return save_step(step, which, err);
    }
    err = fsync_directory(path);
    return err ? save_step(step, PLAT_SAVE_SYNC_DIR, err) : 0;
}

// Copies from to a new file to (same mode), committed to the disk.
static int copy_file(const char* from, const char* to) {
    int in = plat_open(from, O_RDONLY, 0);
    if (in < 0) return errno;
    struct stat st;
    int err = ::fstat(in, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
    if (err) {
        ::close(in);
        return err;
    }
    int out = plat_open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<int>(st.st_mode & 07777));
    if (out < 0) {
        err = errno;
        ::close(in);
        return err;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : 0;
            break;
        }
        if ((err = write_all(out, buf, static_cast<size_t>(n))) != 0) break;
    }
    if (!err && ::fsync(out) != 0) err = errno;
    if (::close(out) != 0 && !err) err = errno;
    ::close(in);
    if (err) ::unlink(to);
    return err;
}

int plat_keep_file(const char* path, const char* keep_path) {
    int err = ::link(path, keep_path) == 0 ? 0 : errno;
    if (err == EXDEV || err == EPERM || err == EMLINK || err == EOPNOTSUPP || err == ENOSYS)
        err = copy_file(path, keep_path);
    if (err) return err;
    return fsync_directory(keep_path);
}

int plat_file_exists(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

} // extern "C"
