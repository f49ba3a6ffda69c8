/* What the Windows backend files share: UTF-8 names to the wide names of
 * the Windows calls and back, and Windows error codes as the errno values
 * the platform headers promise. Only files of platform/win32/ include it. */
#ifndef QV_PLATFORM_WIN32_WIN_INTERNAL_H
#define QV_PLATFORM_WIN32_WIN_INTERNAL_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace qvwin {

/* The UTF-16 form of a UTF-8 text; false (out emptied) when text is null or
 * not valid UTF-8. */
bool widen(const char* text, std::wstring* out);

/* The UTF-8 form of a UTF-16 text ("" for null). */
std::string narrow(const wchar_t* text);

/* The errno value of a Windows error code (EIO for one without a match). */
int errno_of(DWORD error);

/* Sets errno from GetLastError() and gives it. */
int set_errno_from_last_error(void);

/* The system's text for a Windows error code, in UTF-8, without the line
 * end. */
std::string error_text(DWORD error);

/* Reads the attributes of path without following a final link; false
 * when nothing is there (errno set). */
bool attributes_of(const std::wstring& path, WIN32_FILE_ATTRIBUTE_DATA* out);

}  // namespace qvwin

#endif
