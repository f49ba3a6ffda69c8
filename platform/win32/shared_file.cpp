// Files in a shared directory on Windows. Reading opens with CreateFileW
// and checks the opened object (a directory cannot be opened as a file, a
// device or pipe is not a disk file); writing creates names with
// CREATE_NEW (never an existing file, never through a link) and moves them
// into place with MoveFileExW, which replaces a link itself.
#include "platform/shared_file.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <io.h>

#include "platform/shared_file_internal.h"
#include "platform/utf8.h"
#include "win_internal.h"

namespace {

const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A C stream on an open handle (the handle is closed when that fails).
FILE* stream_of(HANDLE h, int flags, const char* mode) {
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
        return nullptr;
    }
    FILE* f = _fdopen(fd, mode);
    if (!f) {
        int err = errno;
        _close(fd);
        errno = err;
    }
    return f;
}

// Opens path for reading; a final link is followed unless no_link, in
// which case a link itself is refused (EPERM).
HANDLE open_for_reading(const char* path, bool no_link) {
    std::wstring wide;
    if (!path || !qvwin::widen(path, &wide)) {
        errno = EILSEQ;
        return INVALID_HANDLE_VALUE;
    }
    DWORD flags = FILE_ATTRIBUTE_NORMAL | (no_link ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        // A directory cannot be opened as a file: it is not a regular file.
        errno = e == ERROR_ACCESS_DENIED && GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES &&
                        (GetFileAttributesW(wide.c_str()) & FILE_ATTRIBUTE_DIRECTORY)
                    ? EINVAL
                    : qvwin::errno_of(e);
    }
    return h;
}

// The opened object is a plain file on a disk (not a directory, device or
// pipe; with no_link, not a link either), of at most max_size bytes.
bool regular_file(HANDLE h, bool no_link, long max_size) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info)) return false;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    if (no_link && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    if (max_size >= 0 && (info.nFileSizeHigh != 0 || info.nFileSizeLow > static_cast<DWORD>(max_size))) return false;
    return true;
}

// The directory of path is a real directory, not a link to one.
bool real_directory_of(const char* path) {
    std::string dir = path;
    size_t slash = dir.find_last_of("\\/");
    dir = slash == std::string::npos ? "." : dir.substr(0, slash == 0 || (slash == 2 && dir[1] == ':') ? slash + 1 : slash);
    std::wstring wide;
    if (!qvwin::widen(dir.c_str(), &wide)) return false;
    DWORD a = GetFileAttributesW(wide.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

HANDLE create_new(const std::wstring& path) {
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

}  // namespace

extern "C" {

FILE* plat_open_regular(const char* path) {
    HANDLE h = open_for_reading(path, false);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    if (!regular_file(h, false, -1)) {
        CloseHandle(h);
        errno = EINVAL;
        return nullptr;
    }
    // Bytes as they are on disk (the readers take CR LF and LF alike).
    return stream_of(h, _O_RDONLY | _O_BINARY, "rb");
}

// Windows has no world-writable bits: the checks that remain are the file's
// kind and size and that neither it nor its directory is a link; the
// private directory itself is made under the user's own temporary folder
// (platform/paths.h).
FILE* plat_open_private_file(const char* path, long max_size) {
    HANDLE h = open_for_reading(path, true);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    if (!regular_file(h, true, max_size) || !real_directory_of(path)) {
        CloseHandle(h);
        errno = EPERM;
        return nullptr;
    }
    return stream_of(h, _O_RDONLY | _O_BINARY, "rb");
}

int plat_replace_begin(PlatReplacement* r, const char* path) {
    if (!r) return EINVAL;
    r->file = nullptr;
    r->temp = r->path = nullptr;
    if (!path || !utf8_valid(path)) return EILSEQ;
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = std::string(path) + ".new" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(counter.fetch_add(1));
        std::wstring wide;
        qvwin::widen(temp.c_str(), &wide);
        HANDLE h = create_new(wide);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD e = GetLastError();
            if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) continue;
            return qvwin::errno_of(e);
        }
        if (!plat_replacement_fill(r, stream_of(h, _O_WRONLY | _O_BINARY, "wb"), temp, path)) {
            DeleteFileW(wide.c_str());
            return ENOMEM;
        }
        return 0;
    }
    return EEXIST;
}

int plat_replace_commit(PlatReplacement* r) {
    if (!r || !r->file) return EINVAL;
    int err = plat_replacement_close(r);
    std::wstring temp, path;
    qvwin::widen(r->temp, &temp);
    qvwin::widen(r->path, &path);
    if (!err && !MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) err = qvwin::errno_of(GetLastError());
    if (err) DeleteFileW(temp.c_str());
    plat_replacement_clear(r);
    return err;
}

void plat_replace_abort(PlatReplacement* r) {
    if (!r || !r->temp) return;
    if (r->file) std::fclose(r->file);
    std::wstring temp;
    qvwin::widen(r->temp, &temp);
    DeleteFileW(temp.c_str());
    plat_replacement_clear(r);
}

int plat_create_empty(const char* path) {
    std::wstring wide;
    if (!path || !qvwin::widen(path, &wide)) return EILSEQ;
    plat_remove_name(path);
    HANDLE h = create_new(wide);
    if (h == INVALID_HANDLE_VALUE) return qvwin::errno_of(GetLastError());
    return CloseHandle(h) ? 0 : qvwin::errno_of(GetLastError());
}

int plat_remove_name(const char* path) {
    std::wstring wide;
    if (!path || !qvwin::widen(path, &wide)) return EILSEQ;
    DWORD a = GetFileAttributesW(wide.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return qvwin::errno_of(GetLastError());
    if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) return EISDIR;
    // A link to a directory is removed as a directory entry; a read-only
    // file is removed as unlink would remove it.
    if (a & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryW(wide.c_str()) ? 0 : qvwin::errno_of(GetLastError());
    if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(wide.c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    return DeleteFileW(wide.c_str()) ? 0 : qvwin::errno_of(GetLastError());
}

int plat_name_present(const char* path) {
    std::wstring wide;
    if (!path || !qvwin::widen(path, &wide)) return 0;
    DWORD a = GetFileAttributesW(wide.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (!(a & FILE_ATTRIBUTE_DIRECTORY) || (a & FILE_ATTRIBUTE_REPARSE_POINT));
}

}  // extern "C"
