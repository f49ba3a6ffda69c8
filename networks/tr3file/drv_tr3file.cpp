// The "tr3" network type: the daemon's reads and writes go out as request
// files in an exchange directory and come back from the answer files of the
// program that watches it (trcom.cpp). The device's hardware text is the
// node name written into the request lines.
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "networks/tr3file/trcom.h"
#include "base/text.h"
#include "platform/paths.h"
#include "plugin/kit.h"

namespace {

// Every failure status carries this domain with the trcom outcome code unchanged.
constexpr int kErrorDomain = 4;
constexpr const char* kTypeName = "tr3";
constexpr const char* kDefaultPath = PLAT_DEFAULT_EXCHANGE_DIR;

HostApi g_host;

// The option table writes path, flag and timeout through offsetof. The engine, path and
// description are owned here and freed by tr3_destroy.
struct Tr3State {
    char* path;
    // This becomes the engine's file number on connect, so it selects which exchange files are
    // used.
    int flag;
    // In seconds. trcom_configure turns negative values into 0 and multiplies by 1000, saturating
    // at INT_MAX.
    int timeout;
    char* description;
    Tr3Engine* engine;
};

// Network comes first, so the Network pointer the host holds can be cast to reach state.
struct Tr3Network {
    Network net;
    Tr3State* state;
};

Tr3State* state_of(Network* net) { return reinterpret_cast<Tr3Network*>(net)->state; }

Status result_of(int code) {
    return code == TRCOM_DONE ? g_host.status_ok() : g_host.status_error(kErrorDomain, code);
}

// The first snprintf only measures the text. For path "/x/" and flag 1 it gives "/x/, flag 1", so
// n = 11 and 12 bytes are allocated. If allocation fails, the old description stays.
void rebuild_description(Tr3State* s) {
    const char* path = text_or_empty(s->path);
    int n = std::snprintf(nullptr, 0, "%s, flag %d", path, s->flag);
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (!text) return;
    std::snprintf(text, static_cast<size_t>(n) + 1, "%s, flag %d", path, s->flag);
    std::free(s->description);
    s->description = text;
}

// A null device or null hardware text queues the request under an empty name.
const char* hardware_of(const Device* dev) { return dev && dev->hardware ? dev->hardware : ""; }
// Only the first character of flag is used. A null flag gives letter 0, which also matches results
// stored with letter 0.
char letter_of(const char* flag) { return flag ? flag[0] : 0; }

Status queue(Network* net, Device* dev, const char* item, const char* flag, QvOperation operation, double value) {
    Tr3State* s = state_of(net);
    // Only allocation can fail here; the request then never reaches a file
    // and its result reads as not in this batch.
    trcom_queue(s->engine, hardware_of(dev), decimal_to_int(item), letter_of(flag), operation, value);
    return g_host.status_ok();
}

Status tr3_request(Network* net, Device* dev, const char* item, const char* flag) {
    // Reads are queued with the value 0.0, and the answer's value replaces it in
    // trcom_take_answer.
    return queue(net, dev, item, flag, QV_READ, 0.0);
}

Status tr3_write_integer(Network* net, Device* dev, const char* item, const char* flag, int value) {
    return queue(net, dev, item, flag, QV_WRITE, static_cast<double>(value));
}

Status tr3_write_float(Network* net, Device* dev, const char* item, const char* flag, double value) {
    return queue(net, dev, item, flag, QV_WRITE, value);
}

// Queued requests reach the files only here. Results are looked up afterwards.
Status tr3_flush(Network* net) { return result_of(trcom_flush(state_of(net)->engine)); }

Status tr3_result_float(Network* net, Device* dev, const char* item, const char* flag, double* out) {
    double value = 0.0;
    // When the lookup does not give TRCOM_DONE, *out is left unchanged and the code becomes the
    // error.
    int code = trcom_lookup(state_of(net)->engine, hardware_of(dev), decimal_to_int(item), letter_of(flag), &value);
    if (code != TRCOM_DONE) return result_of(code);
    if (out) *out = value;
    return g_host.status_ok();
}

Status tr3_result_integer(Network* net, Device* dev, const char* item, const char* flag, int* out) {
    double value = 0.0;
    int code = trcom_lookup(state_of(net)->engine, hardware_of(dev), decimal_to_int(item), letter_of(flag), &value);
    if (code != TRCOM_DONE) return result_of(code);
    // Truncated toward zero; out-of-range answers saturate instead of
    // overflowing the conversion.
    int v = 0;
    if (std::isnan(value)) v = 0;
    else if (value >= static_cast<double>(INT_MAX)) v = INT_MAX;
    else if (value <= static_cast<double>(INT_MIN)) v = INT_MIN;
    else v = static_cast<int>(value);
    if (out) *out = v;
    return g_host.status_ok();
}

Status tr3_reset(Network* net) {
    // This frees every pending, sent and result request, so later lookups give TRCOM_NOT_IN_BATCH.
    trcom_reset(state_of(net)->engine);
    return g_host.status_ok();
}

void tr3_destroy(Network* net) {
    // tr3_destroy also handles the partly built state from factory: trcom_free returns on null,
    // and free ignores null.
    Tr3State* s = state_of(net);
    if (!s) return;
    trcom_free(s->engine);
    std::free(s->path);
    std::free(s->description);
    std::free(s);
    // Clearing the pointer makes a second destroy return early.
    reinterpret_cast<Tr3Network*>(net)->state = nullptr;
}

Status tr3_connect(Network* net) {
    Tr3State* s = state_of(net);
    if (g_host.network_is_connected && g_host.network_is_connected(net) && g_host.network_disconnect)
        g_host.network_disconnect(net);
    // Connecting only reconfigures the engine and opens no file. Option changes reach the engine
    // at the next connect.
    trcom_configure(s->engine, text_or_empty(s->path), s->flag, s->timeout);
    return g_host.status_ok();
}

// There is nothing to release, because the engine holds no open file between flushes.
Status tr3_disconnect(Network*) { return g_host.status_ok(); }

const char* tr3_describe(Network* net) { return text_or_empty(state_of(net)->description); }
const char* tr3_type_name(Network*) { return kTypeName; }

void description_changed(void* state) { rebuild_description(static_cast<Tr3State*>(state)); }

void* option_state(Network* net) { return state_of(net); }

// Every option is part of the description.
constexpr KitOption kOptionRows[] = {
    {.key = "path", .description = "Place for TR3 file communication", .kind = QV_OPTION_STRING,
     .field = offsetof(Tr3State, path), .changed = description_changed},
    {.key = "flag", .description = "File communication flag", .kind = QV_OPTION_INTEGER,
     .field = offsetof(Tr3State, flag), .changed = description_changed},
    {.key = "timeout", .description = "TR3 response timeout", .kind = QV_OPTION_INTEGER,
     .field = offsetof(Tr3State, timeout), .changed = description_changed},
};
// Both handlers for each option kind come from the table above.
NetworkType g_type = kit_network_type<kOptionRows, option_state>();

const NetworkOps kOps = {
    .request_integer = tr3_request, .write_integer = tr3_write_integer, .request_float = tr3_request,
    .write_float = tr3_write_float, .flush = tr3_flush, .result_integer = tr3_result_integer,
    .result_float = tr3_result_float, .reset = tr3_reset, .destroy = tr3_destroy, .connect = tr3_connect,
    .disconnect = tr3_disconnect, .describe = tr3_describe, .type_name = tr3_type_name};

Network* factory(void* host_handle) {
    // The size passed here leaves room for the state pointer after Network.
    Network* net = kit_network_create(g_host, host_handle, &g_type, kOps, sizeof(Tr3Network));
    if (!net) return nullptr;
    // calloc leaves every pointer null, so tr3_destroy frees only what was set.
    Tr3State* s = static_cast<Tr3State*>(std::calloc(1, sizeof(Tr3State)));
    // The state is stored before the checks so that tr3_destroy can find it and free it.
    reinterpret_cast<Tr3Network*>(net)->state = s;
    if (s) {
        // The defaults are file flag 1 and a 20 s answer time-out.
        s->flag = 1;
        s->timeout = 20;
        set_text(&s->path, kDefaultPath);
        s->engine = trcom_new();
        rebuild_description(s);
    }
    if (!s || !s->engine || !s->path || !s->description) {
        // Out of memory: a record whose operations cannot run would crash
        // at the first call, so give none.
        tr3_destroy(net);
        return nullptr;
    }
    return net;
}

// The type cookie is in place before the type is registered.
const KitPlugin kPlugin = {&g_host, &g_type, kTypeName, factory, KIT_COOKIE_THEN_REGISTER, nullptr};

}  // namespace

// The plugin name and the two descriptions are given to the host at load.
KIT_PLUGIN_ENTRY_POINTS(kPlugin, "network-tr3com", "Tavrion network", "Tavrion network")
