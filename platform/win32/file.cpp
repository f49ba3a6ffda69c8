// Files on Windows: UTF-8 names converted to UTF-16 for _wopen, _wfopen and
// CreateFileW; the safe save writes a fresh file, commits it with
// FlushFileBuffers and moves it over the old one with MoveFileExW.
#include "platform/file.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "win_internal.h"

namespace {

// The handle of a file we create: CREATE_NEW never opens an existing file
// nor follows a link standing under the name.
HANDLE create_new(const std::wstring& path, DWORD attributes) {
    return CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr);
}

int write_all(HANDLE h, const char* p, size_t n) {
    while (n > 0) {
        DWORD chunk = n > 0x10000000u ? 0x10000000u : static_cast<DWORD>(n);
        DWORD written = 0;
        if (!WriteFile(h, p, chunk, &written, nullptr)) return qvwin::errno_of(GetLastError());
        if (written == 0) return EIO;
        p += written;
        n -= written;
    }
    return 0;
}

// Moves the committed temporary file over path. Another program that has
// path open for a moment (a reader, a virus scanner, the indexer) makes the
// move fail with a sharing or access error: it is tried again for about a
// second before the save counts as failed.
bool move_into_place(const std::wstring& temp, const std::wstring& path) {
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
        DWORD e = GetLastError();
        bool busy = e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED || e == ERROR_LOCK_VIOLATION;
        DWORD a = GetFileAttributesW(path.c_str());
        if (attempt >= 40 || !busy || (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY))) {
            SetLastError(e);
            return false;
        }
        Sleep(25);
    }
}

int save_step(int* step, int which, int err) {
    if (step) *step = which;
    return err;
}

// The attributes a replacement takes over from the file it replaces (a
// read-only file is replaced by a writable one, as the move requires).
DWORD kept_attributes(const std::wstring& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY)) return FILE_ATTRIBUTE_NORMAL;
    a &= FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    return a ? a : FILE_ATTRIBUTE_NORMAL;
}

}  // namespace

extern "C" {

int plat_open(const char* name, int flags, int mode) {
    std::wstring wide;
    if (!qvwin::widen(name, &wide)) {
        errno = EILSEQ;
        return -1;
    }
    // The descriptor stays out of child processes, as O_CLOEXEC does on POSIX.
    int pmode = (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
    return _wopen(wide.c_str(), flags | _O_NOINHERIT, pmode);
}

FILE* plat_fopen(const char* name, const char* mode) {
    std::wstring wide, wmode;
    if (!qvwin::widen(name, &wide) || !qvwin::widen(mode, &wmode)) {
        errno = EILSEQ;
        return nullptr;
    }
    // 'N': the stream's handle is not inherited by child processes.
    wmode += L'N';
    return _wfopen(wide.c_str(), wmode.c_str());
}

int plat_save_file(const char* path, const char* temp_suffix, const void* data, size_t size, int* step) {
    if (step) *step = 0;
    std::wstring wpath, wtemp;
    if (!qvwin::widen(path, &wpath) || !qvwin::widen((std::string(path) + temp_suffix).c_str(), &wtemp))
        return save_step(step, PLAT_SAVE_OPEN, EILSEQ);
    HANDLE h = create_new(wtemp, kept_attributes(wpath));
    if (h == INVALID_HANDLE_VALUE) return save_step(step, PLAT_SAVE_OPEN, qvwin::errno_of(GetLastError()));
    int which = PLAT_SAVE_WRITE;
    int err = write_all(h, static_cast<const char*>(data), size);
    if (!err && !FlushFileBuffers(h)) {
        which = PLAT_SAVE_SYNC;
        err = qvwin::errno_of(GetLastError());
    }
    if (!CloseHandle(h) && !err) {
        which = PLAT_SAVE_CLOSE;
        err = qvwin::errno_of(GetLastError());
    }
    // The move is committed before MoveFileExW returns (write-through), so
    // there is no separate step for the directory.
    if (!err && !move_into_place(wtemp, wpath)) {
        which = PLAT_SAVE_RENAME;
        err = qvwin::errno_of(GetLastError());
    }
    if (err) {
        DeleteFileW(wtemp.c_str());
        return save_step(step, which, err);
    }
    return 0;
}

int plat_keep_file(const char* path, const char* keep_path) {
    std::wstring from, to;
    if (!qvwin::widen(path, &from) || !qvwin::widen(keep_path, &to)) return EILSEQ;
    if (GetFileAttributesW(to.c_str()) != INVALID_FILE_ATTRIBUTES) return EEXIST;
    if (CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) return 0;
    DWORD e = GetLastError();
    if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) return EEXIST;
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return ENOENT;
    // No hard links on this volume: a committed copy.
    if (!CopyFileW(from.c_str(), to.c_str(), TRUE)) return qvwin::errno_of(GetLastError());
    HANDLE h = CreateFileW(to.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    int err = FlushFileBuffers(h) ? 0 : qvwin::errno_of(GetLastError());
    CloseHandle(h);
    if (err) DeleteFileW(to.c_str());
    return err;
}

int plat_file_exists(const char* path) {
    std::wstring wide;
    return qvwin::widen(path, &wide) && GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // extern "C"
