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
// - Unload stays bounded when the daemon accepts the connection and then
//   never answers: each blocking client call of the watcher runs with a
//   duplicate of the client's socket held, and unload shuts that socket
//   down when the watcher has not ended after a grace period (the call then
//   fails like a lost connection, and an exchange is answered with "Quarvo
//   error"). A watcher still stuck after that (in the login, whose socket
//   only the client library knows) is left behind: unload returns, the
//   watcher logs nothing more and frees the bridge when its call returns;
//   the plugin file stays mapped for it (linked with -z nodelete).
// - Once unload has asked the watcher to stop, further request flags of the
//   same batch of changes are not handled, so unload waits for at most the
//   exchange already running.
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
#include <new>

#include "client/quarvo_shutdown.h"
#include "base/exchange.h"
#include "base/qini.h"
#include "platform/watch.h"
#include "base/text.h"
#include "platform/utf8.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace {

constexpr int kConnectRetryMs = 100;
constexpr int kWaitSliceMs = 100;
// Request lines are read in pieces of at most 159 characters.
constexpr int kLineBuffer = 160;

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

// Deletes a file; a missing one is no error, and failures are ignored.
void remove_quietly(const char* path) {
    if (path) std::remove(path);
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

void visit_added(void* user, const char* name) {
    Bridge& b = *static_cast<Bridge*>(user);
    if (b.stop.load()) return;
    if (std::strlen(name) < 12) return;
    int n = match_flag_name(name);
    if (n >= 0) handle_exchange(b, n);
}

// Logs in and introduces the client; true once connected, false when
// asked to stop first.
bool connect_loop(Bridge& b) {
    for (;;) {
        int rc = quarvo_connect_with_challenge(b.client, b.port);
        if (rc != QUARVO_SUCCESS) {
            BRIDGE_ERROR(b, "Connection failed: %s. Will retry.", quarvo_error_string(rc));
        } else {
            BRIDGE_INFO(b, "Connection established");
            rc = client_call(b, [&] { return quarvo_send_client_info(b.client, FLAGPOST_CLIENT_INFO); });
            if (rc == QUARVO_SUCCESS) {
                client_call(b, [&] { return quarvo_sync_devicelist(b.client); });
                return true;
            }
            BRIDGE_ERROR(b, "%s", quarvo_error_string(rc));
            quarvo_disconnect(b.client);
        }
        if (b.stop.load()) return false;
        plat_sleep_ms(kConnectRetryMs);
    }
}

void watcher_thread(Bridge* bp) {
    Bridge& b = *bp;
    connect_loop(b);
    bool killed = false;
    PlatWatch* watch = plat_watch_open(b.directory.c_str());
    if (!watch) {
        BRIDGE_ERROR(b, "Failed to monitor directory");
        killed = true;
    }
    while (!killed && !b.stop.load()) {
        int w = plat_watch_wait(watch, kWaitSliceMs);
        if (w == PLAT_WATCH_TIMEOUT) continue;
        if (w != PLAT_WATCH_READY) {
            BRIDGE_ERROR(b, "Something unexpected happened while monitoring directory");
            killed = true;
            break;
        }
        int r = plat_watch_read(watch, visit_added, &b);
        if (r == PLAT_WATCH_FAILED) {
            BRIDGE_ERROR(b, "Failed to read changes to directory");
            killed = true;
        } else if (r == PLAT_WATCH_OVERFLOW) {
            BRIDGE_ERROR(b, "Too many changes");
        }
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

int bridge_port_from_env(void) {
    const char* text = std::getenv("QV_PORT");
    if (!text || !*text) return QUARVO_DEFAULT_PORT;
    long port = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return QUARVO_DEFAULT_PORT;
        port = port * 10 + (*p - '0');
        if (port > 65535) return QUARVO_DEFAULT_PORT;
    }
    return port > 0 ? static_cast<int>(port) : QUARVO_DEFAULT_PORT;
}

int bridge_read_config(Bridge& b, const char* path) {
    ConfigReader reader{&b};
    QiniError* error = nullptr;
    int rc = qini_read(path, config_key, &reader, &error);
    if (rc != 0) {
        BRIDGE_ERROR(b, "Failed to read config: %s",
                     error && error->message ? error->message : "(no error description)");
    }
    qini_error_free(error);
    return rc;
}

const NodeMapping* bridge_find_mapping(const Bridge& b, int node) {
    for (auto it = b.mappings.rbegin(); it != b.mappings.rend(); ++it)
        if (it->node == node) return &*it;
    return nullptr;
}

int read_request_file(Bridge& b, const char* path) {
    FILE* f = path ? fopen_utf8(path, "r") : nullptr;
    if (!f) {
        BRIDGE_ERROR(b, "Failed to open request file");
        return 2;
    }
    int rc = 0;
    try {
        b.requests.clear();
        if (b.requests.capacity() < 8) b.requests.reserve(8);
        char line[kLineBuffer];
        while (std::fgets(line, sizeof line, f)) {
            ExchangeRequestLine r;
            if (!exchange_parse_request(line, &r)) continue;
            b.requests.push_back(ExchangeRequest{r.node, r.flag, std::string(r.setpoint, r.setpoint_length),
                                                 r.operation, r.operation == QV_READ ? 0.0 : r.value, 0,
                                                 LOCAL_OK});
        }
    } catch (const std::bad_alloc&) {
        // A request file too large for memory is not answered at all.
        b.requests.clear();
        rc = 3;
    }
    std::fclose(f);
    return rc;
}

int process_requests(Bridge& b) {
    quarvo_reset(b.client);
    for (ExchangeRequest& r : b.requests) {
        const char flag_text[2] = {r.flag, '\0'};
        char shown = r.flag ? r.flag : 'x';
        if (r.operation == QV_READ)
            BRIDGE_INFO(b, "Processing rdop '%d', setp '%s', flag '%c'", r.node, r.setpoint.c_str(), shown);
        else
            BRIDGE_INFO(b, "Processing wrop '%d', setp '%s', flag '%c', value '%g'", r.node,
                        r.setpoint.c_str(), shown, r.value);
        r.status = QUARVO_SUCCESS;
        r.local_error = LOCAL_OK;
        const NodeMapping* m = bridge_find_mapping(b, r.node);
        if (!m) {
            r.local_error = LOCAL_NO_MAPPING;
            continue;
        }
        // The queue status is not kept: a device the daemon does not list
        // shows up as "Device not found" in the results.
        if (r.operation == QV_READ)
            quarvo_request_float(b.client, m->device.c_str(), r.setpoint.c_str(), flag_text);
        else
            quarvo_write_float(b.client, m->device.c_str(), r.setpoint.c_str(), flag_text, r.value);
    }
    int rc = client_call(b, [&] { return quarvo_flush(b.client); });
    if (rc != QUARVO_SUCCESS) BRIDGE_ERROR(b, "Failed to process request: %s", quarvo_error_string(rc));
    for (ExchangeRequest& r : b.requests) {
        if (r.local_error == LOCAL_NO_MAPPING) continue;
        if (rc != QUARVO_SUCCESS) {
            // Nothing came back from the daemon for this request.
            r.local_error = LOCAL_NO_ANSWER;
            continue;
        }
        const NodeMapping* m = bridge_find_mapping(b, r.node);
        const char flag_text[2] = {r.flag, '\0'};
        double value = 0.0;
        r.status = quarvo_result_float(b.client, m->device.c_str(), r.setpoint.c_str(), flag_text, &value);
        if (r.operation == QV_READ) r.value = value;
    }
    quarvo_reset(b.client);
    return 0;
}

int write_result_file(Bridge& b, const char* path) {
    FILE* f = path ? fopen_utf8(path, "wb") : nullptr;
    if (!f) return 1;
    // A setpoint is at most one 159-character line piece; reasons are short.
    char line[512];
    bool ok = true;
    for (const ExchangeRequest& r : b.requests) {
        int n;
        if (r.status == QUARVO_SUCCESS && r.local_error == LOCAL_OK)
            n = exchange_format_result(line, sizeof line, r.node, r.flag, r.setpoint.c_str(), r.value);
        else
            n = exchange_format_failure(line, sizeof line, r.node, r.flag, r.setpoint.c_str(),
                                        r.local_error == LOCAL_NO_MAPPING  ? "Invalid node"
                                        : r.local_error == LOCAL_NO_ANSWER ? "Quarvo error"
                                                                           : quarvo_error_string(r.status));
        if (n > 0 && std::fwrite(line, 1, static_cast<size_t>(n), f) != static_cast<size_t>(n)) ok = false;
    }
    if (std::ferror(f)) ok = false;
    if (std::fclose(f) != 0) ok = false;
    return ok ? 0 : 1;
}

void handle_exchange(Bridge& b, int n) {
    char* request = exchange_path(b, EXCHANGE_REQUEST, n);
    char* request_flag = exchange_path(b, EXCHANGE_REQUEST_FLAG, n);
    char* result = exchange_path(b, EXCHANGE_RESULT, n);
    char* result_temp = exchange_path(b, EXCHANGE_RESULT_TEMP, n);
    char* result_flag = exchange_path(b, EXCHANGE_RESULT_FLAG, n);
    do {
        int rc = read_request_file(b, request);
        if (rc != 0) {
            BRIDGE_ERROR(b, "Failed to read request file (%d)", rc);
            break;
        }
        rc = process_requests(b);
        if (rc != 0) {
            BRIDGE_ERROR(b, "Failed to process requests (%d)", rc);
            break;
        }
        rc = write_result_file(b, result);
        if (rc != 0) {
            BRIDGE_ERROR(b, "Failed to write result file (%d)", rc);
            break;
        }
        remove_quietly(request_flag);
        remove_quietly(request);
        FILE* flag = result_temp ? fopen_utf8(result_temp, "wb") : nullptr;
        if (!flag) {
            BRIDGE_ERROR(b, "Failed to create flag file %s: %s", result_temp ? result_temp : "",
                         std::strerror(errno));
        } else {
            std::fclose(flag);
            std::rename(result_temp, result_flag);
        }
        BRIDGE_INFO(b, "Request handled successfully!");
    } while (false);
    std::free(request);
    std::free(request_flag);
    std::free(result);
    std::free(result_temp);
    std::free(result_flag);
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
