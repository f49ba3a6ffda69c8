// The database network: emulates a field network with an INI database file.
// A device is a section named by its hardware text, an item a key of that
// section; the flag text is not used. Writes change the database in memory,
// reads answer from it; the file is saved by the first flush after a write,
// then at most once per 16 seconds of flushes, and at disconnect.
//
// Nothing written is lost without a word:
// - Unsaved writes are saved within 16 seconds of the last save even when no
//   further batch comes: a saver thread per connected network waits for that
//   moment and saves under the network lock (network_lock), between batches.
// - A failed save is logged with the system's reason; the flush whose save
//   failed reports the failure, and so do the results of the batch's writes,
//   so a client knows those values are not on disk. While saves fail, every
//   batch that writes tries again; the saver retries every 16 seconds. A
//   failed save at disconnect is logged and reported by disconnect.
// - A file that did not load fully (a bad line, a read error) is logged with
//   its line and kept beside as <file>.bad (.bad2...) before it is first
//   overwritten; when it cannot be kept, nothing is saved over it.
// Failures are reported with the domain kDomain and the database library's
// result code of the failed save, or kKeepFailed.
//
// Decisions:
// - A negative "delay" counts as no delay.
// - destroy of a network whose database is still open saves and frees it
//   (the host normally disconnects first), so nothing written is lost.
// - write_buf takes the data up to its first zero byte but never beyond the
//   given length, so data without a terminator is not read past its end.
// - The accessors format numbers into local buffers, so different database
//   networks may run on different threads at once.
// - A wall clock that went back counts as a save being due, so a clock step
//   never stops the saves until it catches up again.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "networks/db/pd_ini.h"
#include "platform/clock.h"
#include "base/text.h"
#include "plugin/kit.h"

namespace {

HostApi g_host;

constexpr int kDomain = 11;
constexpr int kKeepFailed = 30; // the file that did not load fully could not be kept
constexpr int64_t kSaveEvery = 16; // seconds

// The thread that saves pending writes when no batch does.
struct Saver {
    std::thread thread;
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    int64_t due = 0; // wall-clock second when pending writes are saved; 0: none
};

struct DbNetwork {
    pd_ini* database = nullptr;
    char* file_name = nullptr;
    int delay = 0;
    int64_t last_save = 0; // seconds since 1970
    int written = 0;
    char* describe_text = nullptr;
    // Below: under the network lock, like the fields above.
    Network* net = nullptr;
    bool dirty = false;       // writes not yet saved
    bool save_failed = false; // the last save failed
    bool keep_first = false;  // the file did not load fully: keep it before the next save
    bool in_results = false;  // the batch's flush came; the next request or write starts a batch
    int batch_failure = 0;    // code of the failed save of this batch's flush
    // Owned; pointers keep this record standard-layout for its option rows.
    std::set<std::pair<std::string, std::string>>* batch_writes = nullptr; // section, key
    Saver* saver = nullptr;
};

struct DbNetworkRecord {
    Network net;
    DbNetwork* state;
};

// Wall clock in seconds and the sleep of a flush; a test build may replace
// them. With a replaced clock the saver looks at it every 10 ms.
int64_t system_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}
void platform_sleep(unsigned ms) { plat_sleep_ms(ms); }
int64_t (*g_now)() = system_seconds;
void (*g_sleep_ms)(unsigned) = platform_sleep;
std::chrono::milliseconds g_saver_look{kSaveEvery * 1000}; // longest wait before the saver looks again

constexpr const char* kTypeName = "db";

DbNetwork* state_of(Network* net) { return reinterpret_cast<DbNetworkRecord*>(net)->state; }

const char* section_of(Device* dev) { return dev ? text_or_empty(dev->hardware) : ""; }

// The description is the file name.
void filename_changed(void* state) {
    auto* st = static_cast<DbNetwork*>(state);
    set_text(&st->describe_text, text_or_empty(st->file_name));
}

void* option_state(Network* net) { return state_of(net); }

constexpr KitOption kOptionRows[] = {
    {.key = "filename", .description = "Database file name", .kind = QV_OPTION_STRING,
     .field = offsetof(DbNetwork, file_name), .changed = filename_changed},
    {.key = "delay", .description = "Response delay to emulate slow network", .kind = QV_OPTION_INTEGER,
     .field = offsetof(DbNetwork, delay)},
};
NetworkType g_type = kit_network_type<kOptionRows, option_state>();

std::string os_text(int e) {
    try {
        return std::error_code(e, std::generic_category()).message();
    } catch (...) {
        return "error " + std::to_string(e);
    }
}

const char* file_of(const DbNetwork* st) { return text_or_empty(st->file_name); }

// A request or write after the batch's results starts the next batch.
void begin_queue(DbNetwork* st) {
    if (!st->in_results) return;
    st->in_results = false;
    st->batch_failure = 0;
    st->batch_writes->clear();
}

void note_write(DbNetwork* st, Device* dev, const char* item) {
    st->written = 1;
    st->dirty = true;
    try {
        st->batch_writes->emplace(section_of(dev), text_or_empty(item));
    } catch (...) {
        // out of memory: the write's result cannot report a failed save
    }
}

// A file that did not load fully is kept beside before it is overwritten;
// false (logged) when it cannot be.
bool keep_bad_file(DbNetwork* st) {
    char* kept = nullptr;
    int e = pd_ini_keep_file(file_of(st), &kept);
    if (e == ENOENT) e = 0; // gone meanwhile: nothing to keep
    if (e) {
        g_host.log_error("database file '%s' did not load fully and cannot be kept beside it (%s); not saved",
                         file_of(st), os_text(e).c_str());
        return false;
    }
    if (kept) g_host.log_info("database file '%s' did not load fully; kept as '%s'", file_of(st), kept);
    std::free(kept);
    st->keep_first = false;
    return true;
}

// Saves the database; 0, or the failure's code (logged with its reason).
int save_now(DbNetwork* st) {
    if (st->keep_first && !keep_bad_file(st)) {
        st->save_failed = true;
        return kKeepFailed;
    }
    pd_ini_detail d{};
    int rc = pd_ini_save_detail(st->database, file_of(st), nullptr, &d);
    if (rc != PD_OK) {
        g_host.log_error("database file '%s' not saved: %s (%s)", file_of(st), pd_ini_result_text(rc),
                         os_text(d.os_error).c_str());
        st->save_failed = true;
        return rc;
    }
    if (st->save_failed) g_host.log_info("database file '%s' saved again", file_of(st));
    st->save_failed = false;
    st->dirty = false;
    return 0;
}

bool save_due(const DbNetwork* st, int64_t now) {
    return now - st->last_save >= kSaveEvery || now < st->last_save;
}

// Tells the saver when the pending writes are due (none when all are saved).
void schedule(DbNetwork* st) {
    std::lock_guard<std::mutex> g(st->saver->m);
    st->saver->due = st->database && st->dirty ? std::max<int64_t>(st->last_save + kSaveEvery, 1) : 0;
    st->saver->cv.notify_all();
}

// The saver's step, under the network lock.
void save_pending(DbNetwork* st) {
    if (st->database && st->dirty && save_due(st, g_now())) {
        save_now(st);
        st->last_save = g_now();
    }
    schedule(st);
}

void saver_run(DbNetwork* st) {
    Saver& s = *st->saver;
    std::unique_lock<std::mutex> lk(s.m);
    while (!s.stop) {
        int64_t now = g_now();
        int64_t left = s.due ? s.due - now : kSaveEvery;
        bool clock_back = s.due && now < s.due - kSaveEvery; // before the last save
        if (!s.due || (left > 0 && !clock_back)) {
            auto wait = std::min<std::chrono::milliseconds>(std::chrono::seconds(std::clamp<int64_t>(left, 1, kSaveEvery)),
                                                            g_saver_look);
            s.cv.wait_for(lk, wait);
            continue;
        }
        lk.unlock();
        g_host.network_lock(st->net, 10);
        save_pending(st);
        g_host.network_unlock(st->net);
        lk.lock();
    }
}

void start_saver(DbNetwork* st) {
    st->saver->stop = false;
    st->saver->due = 0;
    try {
        st->saver->thread = std::thread(saver_run, st);
    } catch (...) {
        g_host.log_error("database file '%s': no thread for timed saves; writes are saved by flushes only",
                         file_of(st));
    }
}

void stop_saver(DbNetwork* st) {
    if (!st->saver->thread.joinable()) return;
    {
        std::lock_guard<std::mutex> g(st->saver->m);
        st->saver->stop = true;
        st->saver->cv.notify_all();
    }
    st->saver->thread.join();
}

// A write's result reports the failed save of its batch.
Status item_status(DbNetwork* st, Device* dev, const char* item) {
    if (st->batch_failure && st->in_results &&
        st->batch_writes->count({section_of(dev), text_or_empty(item)}))
        return g_host.status_error(kDomain, st->batch_failure);
    return g_host.status_ok();
}

extern "C" {

// Reads are answered from the database at result time.
Status db_request(Network* net, Device*, const char*, const char*) {
    begin_queue(state_of(net));
    return g_host.status_ok();
}
Status db_request_buf(Network* net, Device*, const char*, const char*, int) {
    begin_queue(state_of(net));
    return g_host.status_ok();
}

Status db_write_integer(Network* net, Device* dev, const char* item, const char*, int value) {
    DbNetwork* st = state_of(net);
    begin_queue(st);
    if (st->database) {
        pd_ini_set_int(st->database, section_of(dev), text_or_empty(item), value);
        note_write(st, dev, item);
    }
    return g_host.status_ok();
}

Status db_write_float(Network* net, Device* dev, const char* item, const char*, double value) {
    DbNetwork* st = state_of(net);
    begin_queue(st);
    if (st->database) {
        pd_ini_set_double(st->database, section_of(dev), text_or_empty(item), value);
        note_write(st, dev, item);
    }
    return g_host.status_ok();
}

Status db_write_buf(Network* net, Device* dev, const char* item, const char*, const void* data, int length) {
    DbNetwork* st = state_of(net);
    begin_queue(st);
    if (st->database) {
        std::string text;
        if (data && length > 0) {
            const char* p = static_cast<const char*>(data);
            text.assign(p, strnlen(p, static_cast<size_t>(length)));
        }
        pd_ini_set_string(st->database, section_of(dev), text_or_empty(item), text.c_str());
        note_write(st, dev, item);
    }
    return g_host.status_ok();
}

// Saves when due, or at once when the last save failed and this batch wrote.
Status db_flush(Network* net) {
    DbNetwork* st = state_of(net);
    begin_queue(st); // a flush without requests or writes is a batch of its own
    if (st->database && st->written) {
        bool retry = st->save_failed && !st->batch_writes->empty();
        if (save_due(st, g_now()) || retry) {
            st->batch_failure = save_now(st);
            st->last_save = g_now(); // the time the save ended
        }
        schedule(st);
    }
    st->in_results = true;
    if (st->delay > 0) {
        uint64_t ms = static_cast<uint64_t>(st->delay) * 1000u;
        g_sleep_ms(ms > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(ms));
    }
    return st->batch_failure ? g_host.status_error(kDomain, st->batch_failure) : g_host.status_ok();
}

Status db_result_integer(Network* net, Device* dev, const char* item, const char*, int* out) {
    DbNetwork* st = state_of(net);
    int value = st->database ? pd_ini_get_int(st->database, section_of(dev), text_or_empty(item), 0) : 0;
    if (out) *out = value;
    return item_status(st, dev, item);
}

Status db_result_float(Network* net, Device* dev, const char* item, const char*, double* out) {
    DbNetwork* st = state_of(net);
    double value = st->database ? pd_ini_get_double(st->database, section_of(dev), text_or_empty(item), 0.0) : 0.0;
    if (out) *out = value;
    return item_status(st, dev, item);
}

Status db_result_buf(Network* net, Device* dev, const char* item, const char*, void* out, int size) {
    DbNetwork* st = state_of(net);
    const char* value = st->database ? pd_ini_get_string(st->database, section_of(dev), text_or_empty(item), "") : "";
    if (out && size > 0) std::strncpy(static_cast<char*>(out), value, static_cast<size_t>(size));
    return item_status(st, dev, item);
}

// Stops the saver, then saves (when asked) and frees the database; the
// save's failure code, 0 when saved or not asked.
int close_database(DbNetwork* st, bool save) {
    stop_saver(st);
    if (!st->database) return 0;
    int rc = save ? save_now(st) : 0;
    if (rc) g_host.log_error("database file '%s': the final save failed; values written since the last save are lost",
                             file_of(st));
    pd_ini_free(st->database);
    st->database = nullptr;
    st->dirty = false;
    st->save_failed = false;
    st->in_results = true; // the next batch starts afresh
    return rc;
}

void db_destroy(Network* net) {
    DbNetwork* st = state_of(net);
    if (!st) return;
    close_database(st, true);
    std::free(st->file_name);
    std::free(st->describe_text);
    delete st->batch_writes;
    delete st->saver;
    delete st;
    reinterpret_cast<DbNetworkRecord*>(net)->state = nullptr;
}

// Loads the file; a file that did not load fully is logged and kept beside
// before the next save. A missing file is a new, empty database.
void open_database(DbNetwork* st) {
    st->database = pd_ini_new();
    if (!st->database) return;
    pd_ini_detail d{};
    int rc = pd_ini_load_detail(st->database, st->file_name, nullptr, &d);
    st->keep_first = rc != PD_OK && !(rc == PD_ERR_OPEN_READ && d.os_error == ENOENT);
    if (!st->keep_first) return;
    if (d.line > 0)
        g_host.log_error("database file '%s' did not load fully: line %d: %s; the lines from there on are not "
                         "in the database, and the file is kept beside it before it is saved",
                         file_of(st), d.line, pd_ini_result_text(rc));
    else
        g_host.log_error("database file '%s' did not load: %s (%s); it is kept beside it before it is saved",
                         file_of(st), pd_ini_result_text(rc), os_text(d.os_error).c_str());
}

Status db_connect(Network* net) {
    DbNetwork* st = state_of(net);
    close_database(st, false); // unsaved writes are dropped, as on a reconnect of a field network
    if (st->file_name && st->file_name[0]) {
        open_database(st);
        if (st->database) start_saver(st);
    }
    return g_host.status_ok();
}

Status db_disconnect(Network* net) {
    int rc = close_database(state_of(net), true);
    return rc ? g_host.status_error(kDomain, rc) : g_host.status_ok();
}

const char* db_describe(Network* net) {
    DbNetwork* st = state_of(net);
    if (!st->describe_text) set_text(&st->describe_text, text_or_empty(st->file_name));
    return text_or_empty(st->describe_text);
}

const char* db_type_name(Network*) { return kTypeName; }

} // extern "C"

// The type has no reset.
const NetworkOps kOps = {
    .request_integer = db_request, .write_integer = db_write_integer, .request_float = db_request,
    .write_float = db_write_float, .request_buf = db_request_buf, .write_buf = db_write_buf, .flush = db_flush,
    .result_integer = db_result_integer, .result_float = db_result_float, .result_buf = db_result_buf,
    .destroy = db_destroy, .connect = db_connect, .disconnect = db_disconnect, .describe = db_describe,
    .type_name = db_type_name, .null_slots = slot_bit(SLOT_RESET)};

Network* db_factory(void* host_handle) {
    Network* net = kit_network_create(g_host, host_handle, &g_type, kOps, sizeof(DbNetworkRecord));
    DbNetwork* st = new DbNetwork();
    st->net = net;
    st->batch_writes = new std::set<std::pair<std::string, std::string>>();
    st->saver = new Saver();
    reinterpret_cast<DbNetworkRecord*>(net)->state = st;
    return net;
}

// The type cookie is in place before the type is registered.
const KitPlugin kPlugin = {&g_host, &g_type, kTypeName, db_factory, KIT_COOKIE_THEN_REGISTER, nullptr};

int db_init(HostApi host) { return kit_plugin_init(kPlugin, host); }
int db_unload(void) { return kit_plugin_unload(kPlugin); }

// The long description is the short one.
constexpr const char* kDescription = "Database network";
const PluginInfo kInfo = kit_plugin_info("network-db", kDescription, kDescription, db_init, db_unload);

} // namespace

extern "C" {

QV_EXPORT const PluginInfo* get_plugin_info(void) { return &kInfo; }

// The words of the database's result codes, for the daemon's log.
QV_EXPORT const char* plugin_status_text(int domain, int code) {
    if (domain != kDomain) return nullptr;
    if (code == kKeepFailed) return "the file that did not load fully could not be kept beside it";
    return pd_ini_result_text(code);
}

#ifdef QV_DB_TEST_HOOKS
// Test builds only: replace the wall clock and the sleep of a flush
// (null restores the real one).
// Set them before a network connects.
QV_EXPORT void drv_db_set_test_hooks(int64_t (*now)(), void (*sleep_ms)(unsigned)) {
    g_now = now ? now : system_seconds;
    g_sleep_ms = sleep_ms ? sleep_ms : platform_sleep;
    g_saver_look = std::chrono::milliseconds(now ? 10 : kSaveEvery * 1000);
}
#endif

} // extern "C"
