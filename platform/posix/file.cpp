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

int plat_save_file(const char* path, const char* temp_suffix, const void* data, size_t size) {
    std::string tmp = std::string(path) + temp_suffix;
    int fd = plat_open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return errno;
    int err = write_all(fd, static_cast<const char*>(data), size);
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(tmp.c_str(), path) != 0) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        return err;
    }
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    int dfd = plat_open(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return 0;
}

int plat_file_exists(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

} // extern "C"
