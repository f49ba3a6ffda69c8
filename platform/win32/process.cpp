// Child processes on Windows: CreateProcessW with a quoted command line and
// a UTF-16 environment block. A stop request sets the child's stop event
// (stop_internal.h); a child that takes none is ended at once instead, as
// an unhandled terminate signal would end it. Exit codes: an ended child
// reports minus the "signal" (-15 terminate, -2 interrupt, -9 kill), as on
// POSIX.
#include "platform/process.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <cwchar>

#include "stop_internal.h"
#include "win_internal.h"

namespace {

std::mutex children_mutex;
std::map<long, HANDLE> children;  // process handles of the children started here

// One argument quoted so that the child's command-line parser gives it back
// unchanged (backslashes count only before a quote).
std::wstring quoted(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

std::wstring name_of(const std::wstring& entry) {
    size_t eq = entry.find(L'=', 1);  // "=C:=C:\\dir" entries start with '='
    return entry.substr(0, eq);
}

bool same_name(const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) == 0; }

// The environment block: this process's variables, those of env_add in
// place of any of the same name, sorted as Windows expects.
bool environment_block(const char* const* env_add, std::vector<wchar_t>* block) {
    std::vector<std::wstring> vars;
    if (wchar_t* env = GetEnvironmentStringsW()) {
        for (wchar_t* p = env; *p; p += std::wcslen(p) + 1) vars.emplace_back(p);
        FreeEnvironmentStringsW(env);
    }
    for (const char* const* a = env_add; a && *a; ++a) {
        std::wstring add;
        if (!qvwin::widen(*a, &add)) return false;
        std::wstring name = name_of(add);
        std::erase_if(vars, [&](const std::wstring& v) { return same_name(name_of(v), name); });
        vars.push_back(add);
    }
    std::sort(vars.begin(), vars.end(),
              [](const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; });
    for (const auto& v : vars) block->insert(block->end(), v.c_str(), v.c_str() + v.size() + 1);
    block->push_back(L'\0');
    return true;
}

// The program file: argv[0], or argv[0] with ".exe" when only that exists.
std::wstring program_file(const std::wstring& path) {
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return path;
    std::wstring exe = path + L".exe";
    return GetFileAttributesW(exe.c_str()) != INVALID_FILE_ATTRIBUTES ? exe : path;
}

HANDLE open_log(const char* log_path) {
    std::wstring wide;
    if (!qvwin::widen(log_path, &wide)) return INVALID_HANDLE_VALUE;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(wide.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The files a child's standard output and error go to (inheritable), closed
// here once the child has its own copies.
struct StdHandles {
    HANDLE out = nullptr;
    HANDLE err = nullptr;
    bool open(const char* out_path, const char* err_path) {
        if (out_path && (out = open_log(out_path)) == INVALID_HANDLE_VALUE) out = nullptr;
        if (out_path && !out) return false;
        if (err_path && out_path && std::string(err_path) == out_path) return true;
        if (err_path && (err = open_log(err_path)) == INVALID_HANDLE_VALUE) err = nullptr;
        return !err_path || err;
    }
    ~StdHandles() {
        if (out) CloseHandle(out);
        if (err) CloseHandle(err);
    }
};

HANDLE child_handle(long pid, bool* owned) {
    {
        std::lock_guard<std::mutex> lock(children_mutex);
        auto it = children.find(pid);
        if (it != children.end()) {
            *owned = false;
            return it->second;
        }
    }
    *owned = true;
    return OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                       static_cast<DWORD>(pid));
}

int end_process(long pid, int code) {
    bool owned = false;
    HANDLE h = child_handle(pid, &owned);
    if (!h) return -1;
    int rc = TerminateProcess(h, static_cast<UINT>(code)) ? 0 : -1;
    if (owned) CloseHandle(h);
    return rc;
}

// Sets the stop event of pid, or ends the process when it has none (a
// child that has only just started gets half a second to make its event).
int ask_to_stop(long pid, int code) {
    std::wstring name = qvwin::stop_event_name(static_cast<unsigned long>(pid));
    HANDLE e = nullptr;
    for (int tries = 0; !e && tries < 25; ++tries) {
        e = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
        if (!e) Sleep(20);
    }
    if (!e) return end_process(pid, code);
    int rc = SetEvent(e) ? 0 : -1;
    CloseHandle(e);
    return rc;
}

}  // namespace

extern "C" {

long plat_process_start(const char* const* argv, const char* const* env_add, const char* log_path) {
    return plat_process_start_io(argv, env_add, log_path, log_path);
}

long plat_process_start_io(const char* const* argv, const char* const* env_add, const char* out_path,
                           const char* err_path) {
    if (!argv || !argv[0]) return -1;
    std::wstring program, line;
    for (const char* const* a = argv; *a; ++a) {
        std::wstring arg;
        if (!qvwin::widen(*a, &arg)) return -1;
        if (a == argv) program = program_file(arg);
        if (!line.empty()) line += L' ';
        line += quoted(arg);
    }
    std::vector<wchar_t> env;
    if (!environment_block(env_add, &env)) return -1;
    StdHandles io;
    if (!io.open(out_path, err_path)) return -1;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (out_path || err_path) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = io.out ? io.out : GetStdHandle(STD_OUTPUT_HANDLE);
        // One file for both when the two paths are the same.
        si.hStdError = io.err ? io.err : err_path ? io.out : GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                             env.data(), nullptr, &si, &pi);
    if (!ok) return -1;
    CloseHandle(pi.hThread);
    long pid = static_cast<long>(pi.dwProcessId);
    std::lock_guard<std::mutex> lock(children_mutex);
    children[pid] = pi.hProcess;
    return pid;
}

int plat_process_terminate(long pid) { return ask_to_stop(pid, -15); }
int plat_process_interrupt(long pid) { return ask_to_stop(pid, -2); }
int plat_process_kill(long pid) { return end_process(pid, -9); }

int plat_process_wait(long pid, int timeout_ms, int* status) {
    bool owned = false;
    HANDLE h = child_handle(pid, &owned);
    if (!h) return -1;
    DWORD r = WaitForSingleObject(h, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    int rc = r == WAIT_OBJECT_0 ? 1 : r == WAIT_TIMEOUT ? 0 : -1;
    if (rc == 1) {
        DWORD code = 0;
        GetExitCodeProcess(h, &code);
        if (status) *status = static_cast<int>(code);
        if (!owned) {
            std::lock_guard<std::mutex> lock(children_mutex);
            children.erase(pid);
        }
        CloseHandle(h);
    } else if (owned) {
        CloseHandle(h);
    }
    return rc;
}

}  // extern "C"
