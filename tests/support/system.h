// What a test needs of the system it runs on: the numbers of socket errors,
// named once for both systems (QV_SYS(ECONNRESET) is WinSock's
// WSAECONNRESET on Windows and the errno value ECONNRESET elsewhere; EPIPE
// and EAGAIN have no WinSock twin), whether a Windows program runs under
// wine (whose few gaps some tests skip with the reason), this process's
// environment and its number of threads.
#ifndef QV_TEST_SYSTEM_H
#define QV_TEST_SYSTEM_H

#include <cstdlib>
#include <cstddef>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
#define QV_SYS(e) WSA##e
#else
#include <dirent.h>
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

// Sets the variable for getenv, or removes it when value is null.
inline void set_env(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value ? value : "");  // an empty value removes it
#else
    if (value) setenv(name, value, 1);
    else unsetenv(name);
#endif
}

// The threads of this process.
inline size_t thread_count() {
    size_t n = 0;
#ifdef _WIN32
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 t{};
    t.dwSize = sizeof t;
    for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t))
        n += t.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(snap);
#else
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
#endif
    return n;
}

} // namespace qvtest

#endif
