// The database network: emulates a field network with an INI database file.
// A device is a section named by its hardware text, an item a key of that
// section; the flag text is not used. Writes change the database in memory,
// reads answer from it; the file is saved by the first flush after a write,
// then at most once per 16 seconds of flushes, and at disconnect.
//
// Decisions:
// - A negative "delay" counts as no delay.
// - destroy of a network whose database is still open saves and frees it
//   (the host normally disconnects first), so nothing written is lost.
// - write_buf takes the data up to its first zero byte but never beyond the
//   given length, so data without a terminator is not read past its end.
// - The accessors format numbers into local buffers, so different database
//   networks may run on different threads at once.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>

#include "networks/db/pd_ini.h"
#include "platform/clock.h"
#include "base/text.h"
#include "plugin/kit.h"

namespace {

HostApi g_host;

struct DbNetwork {
    pd_ini* database = nullptr;
    char* file_name = nullptr;
    int delay = 0;
    int64_t last_save = 0; // seconds since 1970
    int written = 0;
    char* describe_text = nullptr;
};

struct DbNetworkRecord {
    Network net;
    DbNetwork* state;
};

// Wall clock in seconds and the sleep of a flush; a test build may replace them.
int64_t system_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}
void platform_sleep(unsigned ms) { plat_sleep_ms(ms); }
int64_t (*g_now)() = system_seconds;
void (*g_sleep_ms)(unsigned) = platform_sleep;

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

extern "C" {

// Reads are answered from the database at result time.
Status db_request(Network*, Device*, const char*, const char*) { return g_host.status_ok(); }
Status db_request_buf(Network*, Device*, const char*, const char*, int) { return g_host.status_ok(); }

Status db_write_integer(Network* net, Device* dev, const char* item, const char*, int value) {
    DbNetwork* st = state_of(net);
    if (st->database) {
        pd_ini_set_int(st->database, section_of(dev), text_or_empty(item), value);
        st->written = 1;
    }
    return g_host.status_ok();
}

Status db_write_float(Network* net, Device* dev, const char* item, const char*, double value) {
    DbNetwork* st = state_of(net);
    if (st->database) {
        pd_ini_set_double(st->database, section_of(dev), text_or_empty(item), value);
        st->written = 1;
    }
    return g_host.status_ok();
}

Status db_write_buf(Network* net, Device* dev, const char* item, const char*, const void* data, int length) {
    DbNetwork* st = state_of(net);
    if (st->database) {
        std::string text;
        if (data && length > 0) {
            const char* p = static_cast<const char*>(data);
            text.assign(p, strnlen(p, static_cast<size_t>(length)));
        }
        pd_ini_set_string(st->database, section_of(dev), text_or_empty(item), text.c_str());
        st->written = 1;
    }
    return g_host.status_ok();
}

Status db_flush(Network* net) {
    DbNetwork* st = state_of(net);
    if (st->database && st->written) {
        int64_t now = g_now();
        if (now - st->last_save > 15) {
            pd_ini_save(st->database, text_or_empty(st->file_name), nullptr);
            st->last_save = g_now(); // the time the save ended
        }
    }
    if (st->delay > 0) {
        uint64_t ms = static_cast<uint64_t>(st->delay) * 1000u;
        g_sleep_ms(ms > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(ms));
    }
    return g_host.status_ok();
}

Status db_result_integer(Network* net, Device* dev, const char* item, const char*, int* out) {
    DbNetwork* st = state_of(net);
    int value = st->database ? pd_ini_get_int(st->database, section_of(dev), text_or_empty(item), 0) : 0;
    if (out) *out = value;
    return g_host.status_ok();
}

Status db_result_float(Network* net, Device* dev, const char* item, const char*, double* out) {
    DbNetwork* st = state_of(net);
    double value = st->database ? pd_ini_get_double(st->database, section_of(dev), text_or_empty(item), 0.0) : 0.0;
    if (out) *out = value;
    return g_host.status_ok();
}

Status db_result_buf(Network* net, Device* dev, const char* item, const char*, void* out, int size) {
    DbNetwork* st = state_of(net);
    const char* value = st->database ? pd_ini_get_string(st->database, section_of(dev), text_or_empty(item), "") : "";
    if (out && size > 0) std::strncpy(static_cast<char*>(out), value, static_cast<size_t>(size));
    return g_host.status_ok();
}

void close_database(DbNetwork* st, bool save) {
    if (!st->database) return;
    if (save) pd_ini_save(st->database, text_or_empty(st->file_name), nullptr);
    pd_ini_free(st->database);
    st->database = nullptr;
}

void db_destroy(Network* net) {
    DbNetwork* st = state_of(net);
    if (!st) return;
    close_database(st, true);
    std::free(st->file_name);
    std::free(st->describe_text);
    delete st;
    reinterpret_cast<DbNetworkRecord*>(net)->state = nullptr;
}

Status db_connect(Network* net) {
    DbNetwork* st = state_of(net);
    close_database(st, false); // unsaved writes are dropped, as on a reconnect of a field network
    if (st->file_name && st->file_name[0]) {
        st->database = pd_ini_new();
        if (st->database) pd_ini_load(st->database, st->file_name, nullptr);
    }
    return g_host.status_ok();
}

Status db_disconnect(Network* net) {
    close_database(state_of(net), true);
    return g_host.status_ok();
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
    reinterpret_cast<DbNetworkRecord*>(net)->state = new DbNetwork();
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

#ifdef QV_DB_TEST_HOOKS
// Test builds only: replace the wall clock and the sleep of a flush
// (null restores the real one).
QV_EXPORT void drv_db_set_test_hooks(int64_t (*now)(), void (*sleep_ms)(unsigned)) {
    g_now = now ? now : system_seconds;
    g_sleep_ms = sleep_ms ? sleep_ms : platform_sleep;
}
#endif

} // extern "C"
