// Run-time loading of DLLs: LoadLibraryExW with the UTF-8 path converted,
// GetProcAddress, FreeLibrary; the system's message for a failure.
#include "platform/dynlib.h"

#include <string>

#include "win_internal.h"

namespace {
thread_local std::string last_error;

// The loader's failure in the words the POSIX loader uses where the cause is
// the same (a missing file), else the system's text.
void remember_error(const char* path, const std::wstring& wide) {
    DWORD e = GetLastError();
    bool missing = GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES;
    last_error = std::string(path) + ": " + (missing ? "No such file or directory" : qvwin::error_text(e));
}

// Records a failure of this thread's last call; gives null for the caller.
void* failed(std::string text) {
    last_error = std::move(text);
    return nullptr;
}
}  // namespace

extern "C" {

void* plat_dynlib_open(const char* path) {
    last_error.clear();
    std::wstring wide;
    if (!path) return failed("no library path");
    if (!qvwin::widen(path, &wide)) return failed("library path is not valid UTF-8");
    // A library given with its folder finds the DLLs it needs beside it;
    // a missing DLL fails the call instead of opening an error box.
    DWORD flags = wide.find_first_of(L"\\/") != std::wstring::npos ? LOAD_WITH_ALTERED_SEARCH_PATH : 0;
    UINT old_mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    SetErrorMode(old_mode | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE lib = LoadLibraryExW(wide.c_str(), nullptr, flags);
    if (!lib) remember_error(path, wide);
    SetErrorMode(old_mode);
    return reinterpret_cast<void*>(lib);
}

void* plat_dynlib_symbol(void* lib, const char* name) {
    last_error.clear();
    if (!lib || !name) return failed("no library or symbol name");
    FARPROC sym = GetProcAddress(static_cast<HMODULE>(lib), name);
    return sym ? reinterpret_cast<void*>(sym) : failed(std::string("undefined symbol: ") + name);
}

const char* plat_dynlib_error(void) { return last_error.c_str(); }

void plat_dynlib_close(void* lib) {
    if (lib) FreeLibrary(static_cast<HMODULE>(lib));
}

int plat_dynlib_pin_self(void) {
    HMODULE self = nullptr;
    auto address = reinterpret_cast<LPCWSTR>(reinterpret_cast<uintptr_t>(&plat_dynlib_pin_self));
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN, address, &self)
               ? 0
               : -1;
}

}  // extern "C"
