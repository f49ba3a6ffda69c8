// Paths and private files on Windows. Private directories are made under
// the user's own temporary folder (GetTempPathW), which only that user (and
// administrators) may enter, so the new directory's inherited permissions
// keep it private.
#include "platform/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <direct.h>

#include "platform/random.h"
#include "win_internal.h"

namespace {

// When GetTempPathW fails (0) or needs more room than the buffer (n > MAX_PATH), ".\" is used, so
// callers still get a prefix that ends in a separator.
std::wstring temp_dir() {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH) return L".\\";
    return std::wstring(buf, n);  // ends in a backslash
}

// Converts to UTF-8 and copies it with its terminator; an empty result or one that does not fit
// fails, so with cap 10 at most 9 bytes of text fit.
bool copy_out(const std::wstring& path, char* out, size_t cap) {
    std::string text = qvwin::narrow(path.c_str());
    if (text.empty() || text.size() + 1 > cap) return false;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

// Creates <temp><name>XXXXXX with six random letters in place of the Xs.
int make_dir(const std::string& name, char* out, size_t cap) {
    std::wstring base;
    if (!out || cap == 0 || !qvwin::widen(name.c_str(), &base)) return -1;
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // Only a name that already exists leads to a new attempt with fresh random letters, up to 100
    // tries; any other error ends the search at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char r[6];
        if (plat_random_bytes(r, sizeof r) != 0) return -1;
        std::wstring path = temp_dir() + base;
        for (unsigned char c : r) path.push_back(static_cast<wchar_t>(letters[c % 36]));
        // Null security attributes: the directory takes the permissions it inherits from the
        // user's temporary folder.
        if (CreateDirectoryW(path.c_str(), nullptr)) return copy_out(path, out, cap) ? 0 : -1;
        if (GetLastError() != ERROR_ALREADY_EXISTS) return -1;
    }
    return -1;
}

// Only ERROR_INVALID_PARAMETER from OpenProcess counts as no such process; any other failure, such
// as access denied, counts as alive, so a directory is kept when in doubt. An open handle that is
// already signalled belongs to a process that has ended.
bool process_gone(DWORD pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
    bool gone = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return gone;
}

// Whether the process of a directory name <prefix><pid>-... is gone.
bool owner_gone(const std::string& name, size_t prefix_len) {
    // Parses the decimal pid that follows the prefix: with prefix "qv", the name "qv1234-ab12cd"
    // gives pid 1234 followed by '-'. No digits, a missing '-', pid 0 or the caller's own pid all
    // give false. Parsing stops once the value reaches 100000000.
    const char* p = name.c_str() + prefix_len;
    const char* digits = p;
    unsigned long pid = 0;
    while (*p >= '0' && *p <= '9' && pid < 100000000) pid = pid * 10 + static_cast<unsigned long>(*p++ - '0');
    if (p == digits || *p != '-' || pid == 0 || pid == GetCurrentProcessId()) return false;
    return process_gone(static_cast<DWORD>(pid));
}

void remove_tree(const std::wstring& path) {
    // Read-only is cleared first so that the delete can succeed. Children are removed depth first,
    // because RemoveDirectoryW removes only an empty directory; failures are ignored.
    DWORD a = GetFileAttributesW(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return;
    if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
        DeleteFileW(path.c_str());
        return;
    }
    // A link to a directory (a junction or symbolic link) is removed, not
    // followed.
    if (!(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW((path + L"\\*").c_str(), &fd);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                if (std::wcscmp(fd.cFileName, L".") != 0 && std::wcscmp(fd.cFileName, L"..") != 0)
                    remove_tree(path + L"\\" + fd.cFileName);
            } while (FindNextFileW(h, &fd));
            FindClose(h);
        }
    }
    RemoveDirectoryW(path.c_str());
}

}  // namespace

extern "C" {

int plat_private_dir(const char* prefix, char* out, size_t cap) { return make_dir(prefix ? prefix : "", out, cap); }

int plat_private_dir_of_process(const char* prefix, char* out, size_t cap) {
    // Builds prefix, pid and "-" before the random letters, the form owner_gone parses: prefix
    // "qv" in process 1234 gives "qv1234-" plus six letters.
    return make_dir(std::string(prefix ? prefix : "") + std::to_string(GetCurrentProcessId()) + "-", out, cap);
}

int plat_remove_orphaned_dirs(const char* prefix) {
    // An empty prefix would match every entry in the temporary folder, so nothing is done.
    if (!prefix || !*prefix) return 0;
    std::wstring wprefix;
    if (!qvwin::widen(prefix, &wprefix)) return 0;
    const std::wstring dir = temp_dir();
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((dir + wprefix + L"*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return 0;
    int removed = 0;
    do {
        // Junctions and directory links are skipped; the prefix length is the UTF-8 byte length,
        // matching the narrowed name.
        bool real_dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
        if (!real_dir || !owner_gone(qvwin::narrow(fd.cFileName), std::strlen(prefix))) continue;
        remove_tree(dir + fd.cFileName);
        removed++;
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    // Counts each directory handed to remove_tree, whether or not all of it could be removed.
    return removed;
}

int plat_set_env(const char* name, const char* value) {
    std::wstring wname, wvalue;
    // A name containing '=' is refused, since the entry is built as "name=value".
    if (!name || !value || !*name || std::strchr(name, '=') || !qvwin::widen(name, &wname) ||
        !qvwin::widen(value, &wvalue))
        return -1;
    // The C runtime keeps its own copy for getenv: _wputenv changes both it
    // and the process's environment that children inherit. An empty value
    // would remove the variable there, so the process's block is set too.
    std::wstring entry = wname + L"=" + wvalue;
    if (_wputenv(entry.c_str()) != 0) return -1;
    return SetEnvironmentVariableW(wname.c_str(), wvalue.c_str()) ? 0 : -1;
}

int plat_write_private_file(const char* path, const void* data, size_t n) {
    std::wstring wide;
    if (!qvwin::widen(path, &wide)) return -1;
    // CREATE_NEW fails when the name exists, so an existing file or link is never written through;
    // share mode 0 keeps others out while it is written.
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    const char* p = static_cast<const char*>(data);
    bool ok = true;
    // Writes chunks of at most 0x10000000 bytes; a write that moves zero bytes ends the loop as a
    // failure.
    while (ok && n > 0) {
        DWORD written = 0;
        DWORD chunk = n > 0x10000000u ? 0x10000000u : static_cast<DWORD>(n);
        ok = WriteFile(h, p, chunk, &written, nullptr) && written > 0;
        p += written;
        n -= written;
    }
    // The handle is closed even after a failed write, and the file is then deleted, so no partial
    // file remains.
    ok = CloseHandle(h) && ok;
    if (!ok) DeleteFileW(wide.c_str());
    return ok ? 0 : -1;
}

void plat_remove_path(const char* path) {
    std::wstring wide;
    if (!qvwin::widen(path, &wide)) return;
    // Tries the name as a file, then as an empty directory; errors are ignored.
    if (!DeleteFileW(wide.c_str())) RemoveDirectoryW(wide.c_str());
}

void plat_remove_tree(const char* path) {
    std::wstring wide;
    if (path && *path && qvwin::widen(path, &wide)) remove_tree(wide);
}

int plat_absolute_path(const char* path, char* out, size_t cap) {
    std::wstring wide;
    if (!path || !*path || !out || cap == 0 || !qvwin::widen(path, &wide)) return -1;
    wchar_t buf[32768];
    // GetFullPathNameW gives the size it needs when the buffer is too small, so n at or above the
    // buffer's length means failure.
    DWORD n = GetFullPathNameW(wide.c_str(), sizeof buf / sizeof buf[0], buf, nullptr);
    if (n == 0 || n >= sizeof buf / sizeof buf[0]) return -1;
    return copy_out(std::wstring(buf, n), out, cap) ? 0 : -1;
}

int plat_change_dir(const char* path) {
    std::wstring wide;
    return qvwin::widen(path, &wide) && _wchdir(wide.c_str()) == 0 ? 0 : -1;
}

int plat_program_dir(char* out, size_t cap) {
    if (!out || cap == 0) return -1;
    wchar_t buf[32768];
    // A result that fills the whole buffer may have been cut short, so it counts as failure.
    DWORD n = GetModuleFileNameW(nullptr, buf, sizeof buf / sizeof buf[0]);
    if (n == 0 || n >= sizeof buf / sizeof buf[0]) return -1;
    std::wstring exe(buf, n);
    size_t slash = exe.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return -1;
    // The root of a drive keeps its backslash ("C:\").
    exe.resize(slash == 2 && exe[1] == L':' ? 3 : slash);
    return copy_out(exe, out, cap) ? 0 : -1;
}

int plat_is_directory(const char* path) {
    std::wstring wide;
    if (!path || !qvwin::widen(path, &wide)) return 0;
    DWORD a = GetFileAttributesW(wide.c_str());
    // Anything whose attributes include the directory flag counts, including a link to a
    // directory.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
}

}  // extern "C"
