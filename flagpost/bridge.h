// The file communication bridge: configuration, node mappings, the watcher
// thread and the handling of one exchange. Internal to flagpost (and its
// tests); the plugin entry points are in flagpost.cpp.
#ifndef QV_FLAGPOST_BRIDGE_H
#define QV_FLAGPOST_BRIDGE_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/operation.h"
#include "client/quarvo.h"
#include "platform/paths.h"
#include "plugin/plugin_api.h"

// The exchange directory until the configuration sets one.
#define FLAGPOST_DEFAULT_DIRECTORY PLAT_DEFAULT_EXCHANGE_DIR
#define FLAGPOST_CLIENT_INFO "TR flagpost"

struct NodeMapping {
    std::string device;
    int node;
};

// Local errors of a request, besides the daemon's status.
enum { LOCAL_OK = 0, LOCAL_NO_MAPPING = 1, LOCAL_NO_ANSWER = 2 };

// One accepted request line of the exchange being handled.
struct ExchangeRequest {
    int node;
    char flag;             // 0 when the line has none
    std::string setpoint;  // the digits as written
    QvOperation operation;
    double value;          // the value to write; for a read, the value read
    int status;            // client library status code
    int local_error;       // LOCAL_*
};

struct Bridge {
    HostApi host{};
    QuarvoClient* client = nullptr;
    std::string directory = FLAGPOST_DEFAULT_DIRECTORY;
    std::vector<NodeMapping> mappings;  // file order; the last one of a node wins
    std::vector<ExchangeRequest> requests;
    int port = QUARVO_DEFAULT_PORT;
    std::atomic<int> stop{0};

    // Requests sent to the daemon in one batch: a large request file goes
    // out in several, each small enough for the daemon to take, and no
    // batch holds a network for long.
    size_t batch_items = 4096;
    // Set once the watcher has logged in: from then on a lost connection
    // is logged in again.
    bool relogin = false;
    // "Connection failed" is logged for the first failure of a run and then
    // at most once per this many milliseconds.
    int retry_log_ms = 10000;
    bool retry_logged = false;
    uint64_t retry_logged_at = 0;
    // The exchange being handled: requests seen so far (the first few are
    // logged one by one), and whether its batch exchange failed (the rest
    // of it then gets no answer from the daemon).
    size_t exchange_requests = 0;
    bool exchange_failed = false;
    bool thread_started = false;
    std::thread thread;

    // How long unload waits for the watcher before it cuts the connection
    // to the daemon, and then before it leaves the watcher behind.
    int unload_grace_ms = 2000;
    int unload_cut_wait_ms = 1000;

    // Shared by the watcher and unload, under mu.
    std::mutex mu;
    std::condition_variable ended_cv;
    bool ended = false;      // the watcher has run to its end
    bool cut = false;        // unload shut the connection down
    bool abandoned = false;  // unload returned without the watcher: it frees
                             // the bridge itself and logs nothing more
    int held_socket = -1;    // duplicate of the client's socket during a call
};

// Log through the host's services (printf-style, one entry per call);
// quiet when the host gives none, and once unload has left the watcher
// behind (the host may be gone by then).
#define BRIDGE_LOG(b, fn, ...)                                          \
    do {                                                                \
        std::lock_guard<std::mutex> bridge_log_lock_((b).mu);           \
        if (!(b).abandoned && (b).host.fn) (b).host.fn(__VA_ARGS__);    \
    } while (0)
#define BRIDGE_INFO(b, ...) BRIDGE_LOG(b, log_info, __VA_ARGS__)
#define BRIDGE_ERROR(b, ...) BRIDGE_LOG(b, log_error, __VA_ARGS__)

// directory and name joined with exactly one '/' between them; a copy of
// the other when one is empty; null when either is null. Free with free().
char* path_join(const char* directory, const char* name);


// Reads flagpost.ini at path into the bridge; 0, or the reader's result
// (logged as "Failed to read config: %s").
int bridge_read_config(Bridge& b, const char* path);
// The same for the file's bytes already in memory.
int bridge_read_config_text(Bridge& b, const char* text, size_t size);

// Maps a node number to a device name, or null.
const NodeMapping* bridge_find_mapping(const Bridge& b, int node);

// Fills the request table with the accepted lines of a request file: 0,
// 2 when it is not a regular file that opens, 3 when its requests do not
// fit in memory, 4 when reading it fails.
int read_request_file(Bridge& b, const char* path);
// Answers the request table through the client, in batches of at most
// batch_items requests; 0.
int process_requests(Bridge& b);
// Writes the result file for the request table (under a fresh name, then
// renamed into place, so a link there is replaced, never written through);
// 0, or 1 when it cannot be created or written completely.
int write_result_file(Bridge& b, const char* path);
// What handle_exchange does between the exchange's files: reads the
// requests of in, answers them and writes their result lines to out, a
// batch at a time; 0, read_request_file's 3 or 4, or 1 when a result line
// is not written.
int answer_request_stream(Bridge& b, FILE* in, FILE* out);
// The whole exchange n in the exchange directory. Large request files are
// read, answered and written a batch at a time.
void handle_exchange(Bridge& b, int n);
// Answers every exchange whose request flag stands in the directory (the
// flags that came before the watch, or that a "too many changes" overflow
// lost), in the order of their numbers, until asked to stop.
void answer_present_flags(Bridge& b);

// Starts and stops the watcher thread. bridge_stop gives true when the
// watcher has ended (the caller frees the bridge), false when it was left
// behind in a client call the daemon never answers: the watcher then frees
// the bridge and its client when that call returns.
void bridge_start(Bridge& b);
bool bridge_stop(Bridge& b);

#endif
