// Helpers of the Windows backend (win_internal.h).
#include "win_internal.h"

#include <cerrno>
#include <cstdlib>

#include "platform/utf8.h"

namespace qvwin {

// Copies each UTF-16 unit of the malloc'd buffer from utf8_to_wide into out up to its terminator,
// then frees the buffer; out is cleared first, so a null or invalid text leaves it empty.
bool widen(const char* text, std::wstring* out) {
    out->clear();
    uint16_t* wide = utf8_to_wide(text);
    if (!wide) return false;
    for (const uint16_t* p = wide; *p; ++p) out->push_back(static_cast<wchar_t>(*p));
    std::free(wide);
    return true;
}

// With a length of -1, WideCharToMultiByte counts the terminating NUL, so n is one more than the
// UTF-8 length: L"ab" gives n = 3, the buffer gets "ab\0", and the resize keeps "ab". An n of 0
// (failure) or 1 (only the NUL) gives "".
std::string narrow(const wchar_t* text) {
    if (!text || !*text) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

// Several Windows codes share one errno value; malformed or too-long names count as missing
// (ENOENT), and any code not listed becomes EIO.
int errno_of(DWORD error) {
    switch (error) {
    case ERROR_SUCCESS: return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_MOD_NOT_FOUND: return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE: return ENOENT;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION: return ENOSYS;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return EPIPE;
    default: return EIO;
    }
}

// Reads GetLastError before anything else can overwrite it, and returns the same value it stores
// in errno.
int set_errno_from_last_error(void) {
    errno = errno_of(GetLastError());
    return errno;
}

// FormatMessageW returns the number of characters written, or 0 on failure. Trailing CR, LF and
// spaces are cut before NUL-terminating. An empty result falls back to "Windows error " and the
// number, e.g. "Windows error 5".
std::string error_text(DWORD error) {
    wchar_t buf[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                             0, buf, sizeof buf / sizeof buf[0], nullptr);
    while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
    buf[n] = L'\0';
    std::string text = narrow(buf);
    return text.empty() ? "Windows error " + std::to_string(error) : text;
}

// On failure errno is set from GetLastError, e.g. ENOENT for a missing file.
bool attributes_of(const std::wstring& path, WIN32_FILE_ATTRIBUTE_DATA* out) {
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, out)) return true;
    set_errno_from_last_error();
    return false;
}

}  // namespace qvwin
