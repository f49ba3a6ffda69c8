// Run-time loading of DLLs: LoadLibraryExW with the UTF-8 path converted,
// GetProcAddress, FreeLibrary; the system's message for a failure.
#include "platform/dynlib.h"

#include <string>

#include "win_internal.h"

namespace {
thread_local std::string last_error;

void remember_error(const char* what) {
    DWORD e = GetLastError();
    last_error = std::string(what) + ": " + qvwin::error_text(e);
}
}  // namespace

extern "C" {

void* plat_dynlib_open(const char* path) {
    last_error.clear();
    if (!path) {
        last_error = "no library path";
        return nullptr;
    }
    std::wstring wide;
    if (!qvwin::widen(path, &wide)) {
        last_error = "library path is not valid UTF-8";
        return nullptr;
    }
    // A library given with its folder finds the DLLs it needs beside it;
    // a missing DLL fails the call instead of opening an error box.
    DWORD flags = wide.find_first_of(L"\\/") != std::wstring::npos ? LOAD_WITH_ALTERED_SEARCH_PATH : 0;
    UINT old_mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    SetErrorMode(old_mode | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE lib = LoadLibraryExW(wide.c_str(), nullptr, flags);
    if (!lib) remember_error(path);
    SetErrorMode(old_mode);
    return reinterpret_cast<void*>(lib);
}

void* plat_dynlib_symbol(void* lib, const char* name) {
    last_error.clear();
    if (!lib || !name) {
        last_error = "no library or symbol name";
        return nullptr;
    }
    FARPROC sym = GetProcAddress(static_cast<HMODULE>(lib), name);
    if (!sym) {
        last_error = std::string("symbol not found: ") + name;
        return nullptr;
    }
    return reinterpret_cast<void*>(sym);
}

const char* plat_dynlib_error(void) { return last_error.c_str(); }

void plat_dynlib_close(void* lib) {
    if (lib) FreeLibrary(static_cast<HMODULE>(lib));
}

}  // extern "C"
