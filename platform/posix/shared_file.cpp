// Files in a shared directory on POSIX. Reading opens without blocking (a
// named pipe would otherwise wait for a writer) and checks the opened
// object; writing creates names exclusively (O_EXCL never follows a link
// nor opens an existing file) and renames, which replaces a link itself.
#include "../shared_file.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.h"
#include "platform/shared_file_internal.h"
#include "platform/utf8.h"

namespace {

// A stream on a regular file opened without blocking: reads of a regular
// file never wait, so the usual blocking mode is restored. Null (the file
// closed, errno kept) when no stream can be made.
FILE* blocking_stream(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* f = ::fdopen(fd, "r");
    if (!f) {
        int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}

}  // namespace

extern "C" {

FILE* plat_open_regular(const char* path) {
    if (!path || !utf8_valid(path)) {
        errno = EILSEQ;
        return nullptr;
    }
    int fd = plat_open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    return blocking_stream(fd);
}

namespace {

// The directory of path is a real directory of root or this user that no
// one else may write.
bool private_directory_of(const char* path) {
    std::string dir = path;
    size_t slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

FILE* plat_open_private_file(const char* path, long max_size) {
    if (!path || !utf8_valid(path)) {
        errno = EILSEQ;
        return nullptr;
    }
    struct stat st;
    if (::lstat(path, &st) != 0) return nullptr;  // errno from lstat (ENOENT)
    if (!S_ISREG(st.st_mode) || st.st_size > max_size || !private_directory_of(path)) {
        errno = EPERM;
        return nullptr;
    }
    int fd = plat_open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, 0);
    if (fd < 0) return nullptr;
    struct stat opened;
    // The name may have been replaced between the look and the open.
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino ||
        opened.st_dev != st.st_dev || opened.st_size > max_size) {
        ::close(fd);
        errno = EPERM;
        return nullptr;
    }
    return blocking_stream(fd);
}

int plat_replace_begin(PlatReplacement* r, const char* path) {
    if (!r) return EINVAL;
    r->file = nullptr;
    r->temp = r->path = nullptr;
    if (!path || !utf8_valid(path)) return EILSEQ;
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = std::string(path) + ".new" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1));
        int fd = plat_open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return errno;
        }
        FILE* file = ::fdopen(fd, "wb");
        if (!file) ::close(fd);
        if (!plat_replacement_fill(r, file, temp, path)) {
            ::unlink(temp.c_str());
            return ENOMEM;
        }
        return 0;
    }
    return EEXIST;
}

int plat_replace_commit(PlatReplacement* r) {
    if (!r || !r->file) return EINVAL;
    int err = plat_replacement_close(r);
    if (!err && ::rename(r->temp, r->path) != 0) err = errno;
    if (err) ::unlink(r->temp);
    plat_replacement_clear(r);
    return err;
}

void plat_replace_abort(PlatReplacement* r) {
    if (!r || !r->temp) return;
    if (r->file) std::fclose(r->file);
    ::unlink(r->temp);
    plat_replacement_clear(r);
}

int plat_create_empty(const char* path) {
    if (!path || !utf8_valid(path)) return EILSEQ;
    plat_remove_name(path);
    int fd = plat_open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0666);
    if (fd < 0) return errno;
    return ::close(fd) == 0 ? 0 : errno;
}

int plat_remove_name(const char* path) {
    if (!path || !utf8_valid(path)) return EILSEQ;
    struct stat st;
    if (::lstat(path, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    return ::unlink(path) == 0 ? 0 : errno;
}

int plat_name_present(const char* path) {
    struct stat st;
    return path && ::lstat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // extern "C"
