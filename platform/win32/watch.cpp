// Directory watching over ReadDirectoryChangesW on the directory opened
// with CreateFileW, for changes of file names in the directory alone.
//
// One overlapped read of change records is pending at all times from the
// open on: the system gathers changes only while a read is armed (or
// between two reads, in a buffer of the first read's size). Its buffer has
// 2000 bytes. When more changes come than fit, the read completes with no
// records at all (or with ERROR_NOTIFY_ENUM_DIR): that is "too many
// changes", and the names of that read are lost; the watch re-arms and goes
// on. FILE_ACTION_ADDED and FILE_ACTION_RENAMED_NEW_NAME are the added
// names; one that names a directory is left out.
//
// A vanished directory: a pending read on a deleted directory fails, and a
// watch that times out makes sure its directory is not being deleted and
// its path still leads to it (same volume and file index), which also
// catches a rename or an unmount that the change records do not tell.
// Either way the watch fails and stays failed.
#include "platform/watch.h"

#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <new>
#include <string>

#include "wait_internal.h"
#include "win_internal.h"

namespace {

constexpr DWORD kBufferSize = 2000;
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME;
// The fixed head of a FILE_NOTIFY_INFORMATION record, before its name.
constexpr size_t kRecordHead = offsetof(FILE_NOTIFY_INFORMATION, FileName);
// Room for a name of a record (at most 255 UTF-16 units and a NUL).
constexpr size_t kNameUnits = 512;

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The wide form of a UTF-8 path without trailing separators (a drive's
// root keeps its one); false for a name that is not valid UTF-8.
bool wide_path(const char* path, std::wstring& out) {
    if (!qvwin::widen(path, &out)) return false;
    while (out.size() > 1 && is_separator(out.back()) && out[out.size() - 2] != L':') out.pop_back();
    return !out.empty();
}

// path + one separator + name.
std::wstring child(const std::wstring& dir, const wchar_t* name) {
    std::wstring p = dir;
    if (!is_separator(p.back())) p += L'\\';
    p += name;
    return p;
}

bool is_directory(const std::wstring& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Volume and file index: what tells one directory from another.
struct Identity {
    DWORD volume = 0, high = 0, low = 0;
    bool operator==(const Identity&) const = default;
};

bool identity_of(HANDLE h, Identity& id) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return false;
    id = Identity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return true;
}

HANDLE open_directory(const std::wstring& path, DWORD access, DWORD flags) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

} // namespace

struct PlatWatch {
    std::wstring path;
    HANDLE dir = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    OVERLAPPED ov{};
    Identity id;
    bool armed = false;  // a read of change records is pending or done
    bool failed = false;
    alignas(DWORD) unsigned char buffer[kBufferSize];  // the pending read's
    alignas(DWORD) unsigned char batch[kBufferSize];   // the records being handed over
};

namespace {

// Starts the next read of change records; false (and failed) when the
// directory cannot be read any more.
bool arm(PlatWatch* w) {
    ResetEvent(w->event);
    w->ov = OVERLAPPED{};
    w->ov.hEvent = w->event;
    w->armed = ReadDirectoryChangesW(w->dir, w->buffer, kBufferSize, FALSE, kFilter, nullptr, &w->ov, nullptr);
    if (!w->armed) w->failed = true;
    return w->armed;
}

// Whether the path still leads to the directory the watch opened, and that
// directory is not being deleted (a deleted directory that is still open
// lingers until its last handle closes).
bool still_there(const PlatWatch* w) {
    FILE_STANDARD_INFO standard{};
    if (GetFileInformationByHandleEx(w->dir, FileStandardInfo, &standard, sizeof standard) && standard.DeletePending)
        return false;
    HANDLE h = open_directory(w->path, FILE_READ_ATTRIBUTES, 0);
    if (h == INVALID_HANDLE_VALUE) return false;
    Identity now;
    bool same = identity_of(h, now) && now == w->id;
    CloseHandle(h);
    return same;
}

// Hands the added names of n bytes of records in w->batch to visit, in
// order. false for a record that does not fit in what was read.
bool visit_records(const PlatWatch* w, DWORD n, PlatWatchVisit visit, void* user) {
    size_t pos = 0;
    for (;;) {
        if (pos + kRecordHead > n) return false;
        FILE_NOTIFY_INFORMATION rec;
        std::memcpy(&rec, w->batch + pos, kRecordHead);
        const size_t name_at = pos + kRecordHead;
        if (rec.FileNameLength % sizeof(wchar_t) != 0 || rec.FileNameLength > n - name_at) return false;
        const size_t units = rec.FileNameLength / sizeof(wchar_t);
        const bool added = rec.Action == FILE_ACTION_ADDED || rec.Action == FILE_ACTION_RENAMED_NEW_NAME;
        if (added && units > 0 && units < kNameUnits) {
            wchar_t name[kNameUnits];
            std::memcpy(name, w->batch + name_at, rec.FileNameLength);
            name[units] = L'\0';
            if (!is_directory(child(w->path, name)) && visit) visit(user, qvwin::narrow(name).c_str());
        }
        if (rec.NextEntryOffset == 0) return true;
        // Windows puts records on DWORD boundaries, wine right after the
        // name; either way the next one starts after this one's name.
        if (rec.NextEntryOffset < kRecordHead + rec.FileNameLength) return false;
        pos += rec.NextEntryOffset;
    }
}

// Takes the outcome of the completed read: the number of bytes of records
// now in w->batch (0: too many changes), or -1 when the read failed; the
// next read is armed either way unless the watch failed.
long harvest(PlatWatch* w) {
    DWORD n = 0;
    w->armed = false;
    if (!GetOverlappedResult(w->dir, &w->ov, &n, FALSE)) {
        if (GetLastError() != ERROR_NOTIFY_ENUM_DIR) {
            w->failed = true;
            return -1;
        }
        n = 0;
    }
    if (n > kBufferSize) n = 0;  // never expected: as good as lost
    std::memcpy(w->batch, w->buffer, n);
    arm(w);  // the records are copied: the next read may fill the buffer
    return static_cast<long>(n);
}

bool read_pending(const PlatWatch* w) { return w->armed && !HasOverlappedIoCompleted(&w->ov); }

// Opens the directory and arms the first read; false when path is not a
// directory that can be watched.
bool start(PlatWatch* w, const char* path) {
    if (!wide_path(path, w->path) || !is_directory(w->path)) return false;
    w->dir = open_directory(w->path, FILE_LIST_DIRECTORY, FILE_FLAG_OVERLAPPED);
    if (w->dir == INVALID_HANDLE_VALUE || !identity_of(w->dir, w->id)) return false;
    w->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return w->event && arm(w);
}

} // namespace

extern "C" {

PlatWatch* plat_watch_open(const char* path) {
    PlatWatch* w = new (std::nothrow) PlatWatch;
    if (!w) return nullptr;
    bool started = false;
    try {
        started = start(w, path);
    } catch (...) {
        started = false;  // out of memory for the path
    }
    if (started) return w;
    plat_watch_close(w);
    return nullptr;
}

int plat_watch_wait(PlatWatch* w, int timeout_ms) {
    if (!w) return PLAT_WATCH_FAILED;
    if (w->failed) return PLAT_WATCH_READY;  // the read reports it
    if (timeout_ms < 0) timeout_ms = 0;
    int r = plat_win_wait_handle_for(w->event, timeout_ms);
    if (r > 0) return PLAT_WATCH_READY;
    if (r < 0) return PLAT_WATCH_FAILED;
    if (!still_there(w)) {
        w->failed = true;
        return PLAT_WATCH_READY;
    }
    return PLAT_WATCH_TIMEOUT;
}

int plat_watch_read(PlatWatch* w, PlatWatchVisit visit, void* user) {
    if (!w || w->failed) return PLAT_WATCH_FAILED;
    if (read_pending(w)) return PLAT_WATCH_OK;
    long n = harvest(w);
    if (n < 0) return PLAT_WATCH_FAILED;
    if (n == 0) return PLAT_WATCH_OVERFLOW;
    bool whole = false;
    try {
        whole = visit_records(w, static_cast<DWORD>(n), visit, user);
    } catch (...) {
        whole = false;  // out of memory for a path: the batch cannot be told
    }
    if (!whole) {
        w->failed = true;
        return PLAT_WATCH_FAILED;
    }
    return PLAT_WATCH_OK;
}

int plat_watch_scan(const char* path, PlatWatchVisit visit, void* user) {
    HANDLE h = INVALID_HANDLE_VALUE;
    int result = PLAT_WATCH_OK;
    try {
        std::wstring dir;
        if (!wide_path(path, dir) || !is_directory(dir)) return PLAT_WATCH_FAILED;
        WIN32_FIND_DATAW found;
        h = FindFirstFileExW(child(dir, L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_NOT_FOUND) return PLAT_WATCH_OK;  // nothing in it
            return PLAT_WATCH_FAILED;
        }
        do {
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;  // also "." and ".."
            if (visit) visit(user, qvwin::narrow(found.cFileName).c_str());
        } while (FindNextFileW(h, &found));
    } catch (...) {
        result = PLAT_WATCH_FAILED;  // out of memory for a name
    }
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
    return result;
}

void plat_watch_close(PlatWatch* w) {
    if (!w) return;
    if (w->dir != INVALID_HANDLE_VALUE) {
        // The pending read writes into the watch: end it before freeing.
        if (read_pending(w)) {
            CancelIoEx(w->dir, &w->ov);
            DWORD n = 0;
            GetOverlappedResult(w->dir, &w->ov, &n, TRUE);
        }
        CloseHandle(w->dir);
    }
    if (w->event) CloseHandle(w->event);
    delete w;
}

// The duplicate is a second WinSock handle of the same socket in this
// process; shutting it down ends a call blocked on the original.
PlatSocket plat_watch_hold_socket(PlatSocket s) {
    if (s == PLAT_NO_SOCKET) return PLAT_NO_SOCKET;
    SOCKET original = static_cast<SOCKET>(static_cast<unsigned int>(s));
    WSAPROTOCOL_INFOW info;
    if (WSADuplicateSocketW(original, GetCurrentProcessId(), &info) != 0) return PLAT_NO_SOCKET;
    SOCKET held = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, WSA_FLAG_OVERLAPPED);
    if (held == INVALID_SOCKET) return PLAT_NO_SOCKET;
    SetHandleInformation(reinterpret_cast<HANDLE>(held), HANDLE_FLAG_INHERIT, 0);  // as every socket here
    return static_cast<PlatSocket>(held);
}

void plat_watch_release_socket(PlatSocket held) {
    if (held != PLAT_NO_SOCKET) closesocket(static_cast<SOCKET>(static_cast<unsigned int>(held)));
}

}  // extern "C"
