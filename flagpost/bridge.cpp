// The file communication bridge. A watcher thread logs in to the daemon,
// watches the exchange directory for request flags and answers each exchange
// with one batch of float reads and writes.
//
// Decisions where the behaviour was open:
// - A batch exchange that fails as a whole (no connection, socket errors)
//   marks every mapped request with LOCAL_NO_ANSWER: its result line reads
//   "Quarvo error" and the exchange is completed as usual, so the requester
//   gets a definite answer at once instead of waiting for its time-out.
// - The watcher waits for changes in slices of 100 ms (well inside the one
//   second bound), so unload returns quickly.
// - Flags that stand in the directory when the watch begins, and flags lost
//   when the system's queue of changes overflows ("Too many changes"), are
//   answered by a scan of the directory; a change record is handled only
//   while its flag is still there, so an exchange found by both the scan
//   and the watch is answered once.
// - Only names that are not directories start an exchange.
// - Every record of a batch of changes is handled before the stop flag is
//   looked at. That stays bounded: a batch is one read of a 4 KiB buffer,
//   a record whose flag is gone costs nothing, and once unload has cut the
//   connection (below) an exchange needs no answer from the daemon.
// - Files in the exchange directory are read only when they are regular
//   files (a named pipe would block the watcher), and written only under
//   fresh names: the result file is written beside its name and renamed
//   into place, the result flag is created anew; a link standing under
//   either name is replaced, never written through.
// - When the daemon drops the connection (seen while idle, or as a failed
//   batch exchange) the watcher logs in again: between exchanges, every
//   100 ms until it succeeds, and once at the start of an exchange. A run
//   of failed attempts logs its first failure and then one line per 10 s.
// - A request file is answered in batches of at most 4096 requests (the
//   daemon bounds what one batch may hold, and a batch holds its networks
//   while it runs); it is read and its result file written a batch at a
//   time, so memory stays bounded whatever its size. The first 16
//   requests of an exchange are logged one by one, a larger exchange gets
//   one summary line. After a failed batch exchange the rest of that
//   exchange is answered "Quarvo error" without asking the daemon.
// - Request lines are read whole up to the longest line a requester
//   writes; a longer line is ignored (logged), not read as several.
// - Unload stays bounded when the daemon accepts the connection and then
//   never answers: each blocking client call of the watcher runs with a
//   duplicate of the client's socket held, and unload shuts that socket
//   down when the watcher has not ended after a grace period (the call then
//   fails like a lost connection, and an exchange is answered with "Quarvo
//   error"). A watcher still stuck after that (in the login, whose socket
//   only the client library knows) is left behind: unload returns, the
//   watcher logs nothing more and frees the bridge when its call returns;
//   the plugin file stays mapped for it (linked with -z nodelete).
// - A watched directory that is deleted or moved away ends the thread as
//   killed with "Failed to read changes to directory".
// - A request line whose node number does not fit an int is ignored (it
//   could not be echoed as written).
// - A result file that cannot be written out completely (a failed write or
//   close, such as a full disk) counts as not written: no result flag is
//   raised for a cut answer, and the request files stay.
#include "bridge.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <new>

#include "client/quarvo_shutdown.h"
#include "base/exchange.h"
#include "base/qini.h"
#include "platform/watch.h"
#include "base/text.h"
#include "platform/utf8.h"
#include "platform/clock.h"
#include "platform/shared_file.h"
#include "platform/socket.h"

namespace {

constexpr int kConnectRetryMs = 100;
constexpr int kWaitSliceMs = 100;
// Requests of one exchange that are logged one by one.
constexpr size_t kLoggedRequests = 16;

struct ConfigReader {
    Bridge* bridge;
};

void config_key(const char* section, const char* key, const char* value, void* user) {
    Bridge& b = *static_cast<ConfigReader*>(user)->bridge;
    if (!section || !key || !value) return;
    try {
        if (std::strcmp(section, "setup") == 0) {
            if (same_text(key, "path")) b.directory = value;
        } else if (std::strcmp(section, "map") == 0) {
            int node = decimal_to_int(key);
            b.mappings.push_back(NodeMapping{value, node});
            BRIDGE_INFO(b, "Mapped node %d to '%s'", node, value);
        }
    } catch (const std::bad_alloc&) {
        // Out of memory: the key is dropped rather than ending the process.
    }
}

char* exchange_path(const Bridge& b, ExchangeFile file, int n) {
    char name[64];
    if (exchange_file_name(name, sizeof name, "", file, n) < 0) return nullptr;
    return path_join(b.directory.c_str(), name);
}

// Runs one client call that may block on the daemon, with the client's
// socket held so that unload can cut the call short.
template <class Call>
int client_call(Bridge& b, Call call) {
    {
        std::lock_guard<std::mutex> lock(b.mu);
        // The watcher owns the client: reading its socket here is no race.
        b.held_socket = plat_watch_hold_socket(quarvo_socket_for_shutdown(b.client));
        if (b.cut) plat_socket_shutdown(b.held_socket);
    }
    int rc = call();
    std::lock_guard<std::mutex> lock(b.mu);
    plat_watch_release_socket(b.held_socket);
    b.held_socket = PLAT_NO_SOCKET;
    return rc;
}

// "Connection failed" for the first failure of a run, then once per
// retry_log_ms: a daemon that stays away does not flood the log.
void log_connect_failure(Bridge& b, int rc) {
    uint64_t now = plat_monotonic_ms();
    if (b.retry_logged && now - b.retry_logged_at < static_cast<uint64_t>(b.retry_log_ms)) return;
    BRIDGE_ERROR(b, "Connection failed: %s. Will retry.", quarvo_error_string(rc));
    b.retry_logged = true;
    b.retry_logged_at = now;
}

// One attempt to log in and introduce the client; true when connected.
bool connect_once(Bridge& b) {
    int rc = quarvo_connect_with_challenge(b.client, b.port);
    if (rc != QUARVO_SUCCESS) {
        log_connect_failure(b, rc);
        return false;
    }
    b.retry_logged = false;
    BRIDGE_INFO(b, "Connection established");
    rc = client_call(b, [&] { return quarvo_send_client_info(b.client, FLAGPOST_CLIENT_INFO); });
    if (rc == QUARVO_SUCCESS) {
        client_call(b, [&] { return quarvo_sync_devicelist(b.client); });
        return true;
    }
    BRIDGE_ERROR(b, "%s", quarvo_error_string(rc));
    quarvo_disconnect(b.client);
    return false;
}

// Logs in, repeating every 100 ms; true once connected, false when asked
// to stop first.
bool connect_loop(Bridge& b) {
    for (;;) {
        if (connect_once(b)) return true;
        if (b.stop.load()) return false;
        plat_sleep_ms(kConnectRetryMs);
    }
}

// The daemon sends nothing unasked: a connection that becomes readable
// between exchanges was closed or broken by the daemon, and is dropped so
// that the watcher logs in again.
void drop_closed_connection(Bridge& b) {
    if (!quarvo_has_connection(b.client)) return;
    PlatSocket s = quarvo_socket_for_shutdown(b.client);
    if (s != PLAT_NO_SOCKET && plat_socket_wait_readable(s, 0) == 0) return;
    BRIDGE_ERROR(b, "Connection to the daemon lost. Logging in again.");
    quarvo_disconnect(b.client);
}

// A name of the exchange directory: the exchange number it flags, or -1.
int flag_number(const char* name) {
    if (std::strlen(name) < 12) return -1;
    return match_flag_name(name);
}

void visit_added(void* user, const char* name) {
    Bridge& b = *static_cast<Bridge*>(user);
    int n = flag_number(name);
    if (n < 0) return;
    // Answered already (by a scan), or taken back by the requester.
    char* flag = path_join(b.directory.c_str(), name);
    bool present = flag && plat_name_present(flag);
    std::free(flag);
    if (present) handle_exchange(b, n);
}

void visit_present(void* user, const char* name) {
    int n = flag_number(name);
    if (n >= 0) *static_cast<unsigned*>(user) |= 1u << n;
}

// Waits for changes and handles them until stopped or the watch fails;
// true when the watch failed (the thread ends as killed).
bool watch_loop(Bridge& b, PlatWatch* watch) {
    uint64_t last_attempt = 0;
    while (!b.stop.load()) {
        drop_closed_connection(b);
        if (!quarvo_has_connection(b.client) && plat_monotonic_ms() - last_attempt >= kConnectRetryMs) {
            last_attempt = plat_monotonic_ms();
            connect_once(b);
        }
        int w = plat_watch_wait(watch, kWaitSliceMs);
        if (w == PLAT_WATCH_TIMEOUT) continue;
        if (w != PLAT_WATCH_READY) {
            BRIDGE_ERROR(b, "Something unexpected happened while monitoring directory");
            return true;
        }
        int r = plat_watch_read(watch, visit_added, &b);
        if (r == PLAT_WATCH_FAILED) {
            BRIDGE_ERROR(b, "Failed to read changes to directory");
            return true;
        }
        if (r == PLAT_WATCH_OVERFLOW) {
            BRIDGE_ERROR(b, "Too many changes");
            answer_present_flags(b);
        }
    }
    return false;
}

void watcher_thread(Bridge* bp) {
    Bridge& b = *bp;
    connect_loop(b);
    b.relogin = true;
    bool killed = false;
    PlatWatch* watch = plat_watch_open(b.directory.c_str());
    if (!watch) {
        BRIDGE_ERROR(b, "Failed to monitor directory");
        killed = true;
    } else {
        answer_present_flags(b);  // the watch is on: nothing falls between
        killed = watch_loop(b, watch);
    }
    plat_watch_close(watch);
    quarvo_disconnect(b.client);
    if (killed)
        BRIDGE_INFO(b, "Flagpost thread killed.");
    else
        BRIDGE_INFO(b, "File communication stopped.");
    bool owner;
    {
        std::lock_guard<std::mutex> lock(b.mu);
        b.ended = true;
        owner = b.abandoned;
        b.ended_cv.notify_all();
    }
    // Left behind by unload: nobody else frees the bridge now.
    if (owner) {
        quarvo_delete(b.client);
        delete bp;
    }
}

// Appends up to max accepted lines of f to the request table; the number
// of lines read (accepted or not) is not bounded, the table is. Throws
// std::bad_alloc.
size_t read_requests(Bridge& b, FILE* f, size_t max, size_t* skipped) {
    char line[EXCHANGE_REQUEST_TEXT_MAX + 2];
    size_t added = 0;
    while (added < max && exchange_read_line(f, line, skipped)) {
        ExchangeRequestLine r;
        if (!exchange_parse_request(line, &r)) continue;
        b.requests.push_back(ExchangeRequest{r.node, r.flag, std::string(r.setpoint, r.setpoint_length),
                                             r.operation, r.operation == QV_READ ? 0.0 : r.value, 0, LOCAL_OK});
        ++added;
    }
    return added;
}

void log_request(Bridge& b, const ExchangeRequest& r) {
    if (b.exchange_requests++ >= kLoggedRequests) return;
    char shown = r.flag ? r.flag : 'x';
    if (r.operation == QV_READ)
        BRIDGE_INFO(b, "Processing rdop '%d', setp '%s', flag '%c'", r.node, r.setpoint.c_str(), shown);
    else
        BRIDGE_INFO(b, "Processing wrop '%d', setp '%s', flag '%c', value '%g'", r.node, r.setpoint.c_str(),
                    shown, r.value);
}

// One batch: requests [from, to) of the table. The queue status is not
// kept: a device the daemon does not list shows up as "Device not found".
void process_batch(Bridge& b, size_t from, size_t to) {
    quarvo_reset(b.client);
    std::vector<const NodeMapping*> maps(to - from, nullptr);
    bool any = false;
    for (size_t i = from; i < to; ++i) {
        ExchangeRequest& r = b.requests[i];
        log_request(b, r);
        r.status = QUARVO_SUCCESS;
        r.local_error = LOCAL_OK;
        const NodeMapping* m = maps[i - from] = bridge_find_mapping(b, r.node);
        if (!m) {
            r.local_error = LOCAL_NO_MAPPING;
            continue;
        }
        any = true;
        if (b.exchange_failed) continue;
        const char flag_text[2] = {r.flag, '\0'};
        if (r.operation == QV_READ)
            quarvo_request_float(b.client, m->device.c_str(), r.setpoint.c_str(), flag_text);
        else
            quarvo_write_float(b.client, m->device.c_str(), r.setpoint.c_str(), flag_text, r.value);
    }
    if (any && !b.exchange_failed) {
        int rc = client_call(b, [&] { return quarvo_flush(b.client); });
        if (rc != QUARVO_SUCCESS) {
            BRIDGE_ERROR(b, "Failed to process request: %s", quarvo_error_string(rc));
            // The stream is out of step or gone: the next exchange logs in anew.
            if (b.relogin) quarvo_disconnect(b.client);
            b.exchange_failed = true;
        }
    }
    for (size_t i = from; i < to; ++i) {
        ExchangeRequest& r = b.requests[i];
        const NodeMapping* m = maps[i - from];
        if (!m) continue;
        if (b.exchange_failed) {
            r.local_error = LOCAL_NO_ANSWER;  // nothing came back for it
            continue;
        }
        const char flag_text[2] = {r.flag, '\0'};
        double value = 0.0;
        r.status = quarvo_result_float(b.client, m->device.c_str(), r.setpoint.c_str(), flag_text, &value);
        if (r.operation == QV_READ) r.value = value;
    }
    quarvo_reset(b.client);
}

// The result lines of the request table; false when a write fails.
bool write_results(const Bridge& b, FILE* f) {
    // A setpoint is at most one request line; reasons are short.
    char line[EXCHANGE_REQUEST_TEXT_MAX + 256];
    for (const ExchangeRequest& r : b.requests) {
        int n;
        if (r.status == QUARVO_SUCCESS && r.local_error == LOCAL_OK)
            n = exchange_format_result(line, sizeof line, r.node, r.flag, r.setpoint.c_str(), r.value);
        else
            n = exchange_format_failure(line, sizeof line, r.node, r.flag, r.setpoint.c_str(),
                                        r.local_error == LOCAL_NO_MAPPING  ? "Invalid node"
                                        : r.local_error == LOCAL_NO_ANSWER ? "Quarvo error"
                                                                           : quarvo_error_string(r.status));
        if (n > 0 && std::fwrite(line, 1, static_cast<size_t>(n), f) != static_cast<size_t>(n)) return false;
    }
    return true;
}

// What answering a request file gave.
struct Answered {
    int read_rc = 0;     // read_request_file's codes
    bool written = true; // every result line was written
    size_t requests = 0, reads = 0, failed = 0, skipped = 0;
};

// Reads, answers and writes the request file a batch at a time.
Answered answer_requests(Bridge& b, FILE* in, FILE* out) {
    Answered a;
    b.exchange_requests = 0;
    b.exchange_failed = false;
    // A failed exchange of an earlier request file: log in again first.
    if (b.relogin && !b.stop.load() && !quarvo_has_connection(b.client)) connect_once(b);
    for (;;) {
        size_t got = 0;
        try {
            b.requests.clear();
            got = read_requests(b, in, b.batch_items ? b.batch_items : 1, &a.skipped);
        } catch (const std::bad_alloc&) {
            a.read_rc = 3;
            break;
        }
        if (std::ferror(in)) {
            a.read_rc = 4;
            break;
        }
        if (got == 0) break;
        process_requests(b);
        if (!write_results(b, out)) a.written = false;
        for (const ExchangeRequest& r : b.requests) {
            a.requests++;
            if (r.operation == QV_READ) a.reads++;
            if (r.status != QUARVO_SUCCESS || r.local_error != LOCAL_OK) a.failed++;
        }
        if (!a.written) break;
    }
    b.requests.clear();
    return a;
}

// Raises the result flag of exchange n.
void raise_result_flag(Bridge& b, int n) {
    char* temp = exchange_path(b, EXCHANGE_RESULT_TEMP, n);
    char* flag = exchange_path(b, EXCHANGE_RESULT_FLAG, n);
    int err = temp ? plat_create_empty(temp) : ENOMEM;
    if (err != 0)
        BRIDGE_ERROR(b, "Failed to create flag file %s: %s", temp ? temp : "", std::strerror(err));
    else
        std::rename(temp, flag);
    std::free(temp);
    std::free(flag);
}

}  // namespace

char* path_join(const char* directory, const char* name) {
    if (!directory || !name) return nullptr;
    std::string joined;
    if (!*directory) {
        joined = name;
    } else if (!*name) {
        joined = directory;
    } else {
        size_t dlen = std::strlen(directory);
        if (directory[dlen - 1] == '/') --dlen;
        if (*name == '/') ++name;
        joined.assign(directory, dlen);
        joined += '/';
        joined += name;
    }
    char* out = static_cast<char*>(std::malloc(joined.size() + 1));
    if (out) std::memcpy(out, joined.c_str(), joined.size() + 1);
    return out;
}

namespace {

// Logs and frees what the INI reader gave back; rc.
int config_read(Bridge& b, int rc, QiniError* error) {
    if (rc != 0) {
        BRIDGE_ERROR(b, "Failed to read config: %s",
                     error && error->message ? error->message : "(no error description)");
    }
    qini_error_free(error);
    return rc;
}

}  // namespace

int bridge_read_config(Bridge& b, const char* path) {
    ConfigReader reader{&b};
    QiniError* error = nullptr;
    int rc = qini_read(path, config_key, &reader, &error);
    return config_read(b, rc, error);
}

int bridge_read_config_text(Bridge& b, const char* text, size_t size) {
    ConfigReader reader{&b};
    QiniError* error = nullptr;
    int rc = qini_read_text(text, size, config_key, &reader, &error);
    return config_read(b, rc, error);
}

const NodeMapping* bridge_find_mapping(const Bridge& b, int node) {
    for (auto it = b.mappings.rbegin(); it != b.mappings.rend(); ++it)
        if (it->node == node) return &*it;
    return nullptr;
}

int read_request_file(Bridge& b, const char* path) {
    FILE* f = path ? plat_open_regular(path) : nullptr;
    if (!f) {
        BRIDGE_ERROR(b, "Failed to open request file");
        return 2;
    }
    int rc = 0;
    size_t skipped = 0;
    b.exchange_requests = 0;
    b.exchange_failed = false;
    try {
        b.requests.clear();
        read_requests(b, f, SIZE_MAX, &skipped);
        if (std::ferror(f)) rc = 4;
    } catch (const std::bad_alloc&) {
        // A request file too large for memory is not answered at all.
        rc = 3;
    }
    if (rc != 0) b.requests.clear();
    std::fclose(f);
    return rc;
}

int process_requests(Bridge& b) {
    const size_t step = b.batch_items ? b.batch_items : 1;
    for (size_t from = 0; from < b.requests.size(); from += step)
        process_batch(b, from, std::min(b.requests.size(), from + step));
    return 0;
}

int write_result_file(Bridge& b, const char* path) {
    PlatReplacement out;
    if (!path || plat_replace_begin(&out, path) != 0) return 1;
    if (!write_results(b, out.file)) {
        plat_replace_abort(&out);
        return 1;
    }
    return plat_replace_commit(&out) == 0 ? 0 : 1;
}

int answer_request_stream(Bridge& b, FILE* in, FILE* out) {
    Answered a = answer_requests(b, in, out);
    if (a.read_rc != 0) return a.read_rc;
    return a.written ? 0 : 1;
}

void handle_exchange(Bridge& b, int n) {
    char* request = exchange_path(b, EXCHANGE_REQUEST, n);
    char* result = exchange_path(b, EXCHANGE_RESULT, n);
    FILE* in = request ? plat_open_regular(request) : nullptr;
    PlatReplacement out{};
    if (!in) {
        BRIDGE_ERROR(b, "Failed to open request file");
        BRIDGE_ERROR(b, "Failed to read request file (%d)", 2);
    } else if (!result || plat_replace_begin(&out, result) != 0) {
        // Nothing was read or sent yet: the exchange stays as it is.
        BRIDGE_ERROR(b, "Failed to write result file (%d)", 1);
    } else {
        Answered a = answer_requests(b, in, out.file);
        if (a.skipped)
            BRIDGE_ERROR(b, "Ignored %zu request lines longer than %d characters", a.skipped,
                         EXCHANGE_REQUEST_TEXT_MAX);
        if (a.read_rc != 0) {
            BRIDGE_ERROR(b, "Failed to read request file (%d)", a.read_rc);
            plat_replace_abort(&out);
        } else if (!a.written || plat_replace_commit(&out) != 0) {
            plat_replace_abort(&out);
            BRIDGE_ERROR(b, "Failed to write result file (%d)", 1);
        } else {
            char* request_flag = exchange_path(b, EXCHANGE_REQUEST_FLAG, n);
            if (request_flag) plat_remove_name(request_flag);
            plat_remove_name(request);
            std::free(request_flag);
            raise_result_flag(b, n);
            if (a.requests > kLoggedRequests)
                BRIDGE_INFO(b, "Processed %zu requests of exchange %d: %zu reads, %zu writes, %zu failed",
                            a.requests, n, a.reads, a.requests - a.reads, a.failed);
            BRIDGE_INFO(b, "Request handled successfully!");
        }
    }
    if (in) std::fclose(in);
    std::free(request);
    std::free(result);
}

void answer_present_flags(Bridge& b) {
    unsigned present = 0;
    if (plat_watch_scan(b.directory.c_str(), visit_present, &present) != PLAT_WATCH_OK) return;
    for (int n = 0; n <= 9 && !b.stop.load(); ++n)
        if (present & (1u << n)) handle_exchange(b, n);
}

void bridge_start(Bridge& b) {
    b.stop.store(0);
    b.ended = b.cut = b.abandoned = false;
    try {
        b.thread = std::thread(watcher_thread, &b);
        b.thread_started = true;
    } catch (...) {
        BRIDGE_ERROR(b, "Failed to start the watcher thread");
    }
}

bool bridge_stop(Bridge& b) {
    if (!b.thread_started) return true;
    b.stop.store(1);
    std::unique_lock<std::mutex> lock(b.mu);
    auto ended = [&] { return b.ended; };
    if (!b.ended_cv.wait_for(lock, std::chrono::milliseconds(b.unload_grace_ms), ended)) {
        // The daemon does not answer a call of the watcher: cut the connection.
        b.cut = true;
        plat_socket_shutdown(b.held_socket);
        if (!b.ended_cv.wait_for(lock, std::chrono::milliseconds(b.unload_cut_wait_ms), ended)) {
            b.abandoned = true;
            b.thread.detach();
            b.thread_started = false;
            return false;
        }
    }
    lock.unlock();
    b.thread.join();
    b.thread_started = false;
    return true;
}
