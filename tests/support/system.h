// What a test needs to know of the system it runs on: the numbers of socket
// errors, named once for both systems (QV_SYS(ECONNRESET) is WinSock's
// WSAECONNRESET on Windows and the errno value ECONNRESET elsewhere; EPIPE
// and EAGAIN have no WinSock twin), and whether a Windows program runs
// under wine, whose few gaps some tests skip with the reason.
#ifndef QV_TEST_SYSTEM_H
#define QV_TEST_SYSTEM_H

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#define QV_SYS(e) WSA##e
#else
#include <errno.h>
#define QV_SYS(e) e
#endif

namespace qvtest {

inline bool under_wine() {
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

} // namespace qvtest

#endif
