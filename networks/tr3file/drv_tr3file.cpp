// The "tr3" network type: the daemon's reads and writes go out as request
// files in an exchange directory and come back from the answer files of the
// program that watches it (trcom.cpp). The device's hardware text is the
// node name written into the request lines.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "networks/tr3file/trcom.h"
#include "base/text.h"
#include "plugin/plugin_api.h"

namespace {

constexpr int kErrorDomain = 4;
constexpr const char* kTypeName = "tr3";
constexpr const char* kDefaultPath = "/var/lib/xkvsys30/";

HostApi g_host;

struct Tr3State {
    char* path;
    int flag;
    int timeout;
    char* description;
    Tr3Engine* engine;
};

struct Tr3Network {
    Network net;
    Tr3State* state;
};

Tr3State* state_of(Network* net) { return reinterpret_cast<Tr3Network*>(net)->state; }

Status result_of(int code) {
    return code == TRCOM_DONE ? g_host.status_ok() : g_host.status_error(kErrorDomain, code);
}

void rebuild_description(Tr3State* s) {
    const char* path = text_or_empty(s->path);
    int n = std::snprintf(nullptr, 0, "%s, flag %d", path, s->flag);
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (!text) return;
    std::snprintf(text, static_cast<size_t>(n) + 1, "%s, flag %d", path, s->flag);
    std::free(s->description);
    s->description = text;
}

const char* hardware_of(const Device* dev) { return dev && dev->hardware ? dev->hardware : ""; }
char letter_of(const char* flag) { return flag ? flag[0] : 0; }

Status queue(Network* net, Device* dev, const char* item, const char* flag, int operation, double value) {
    Tr3State* s = state_of(net);
    // Only allocation can fail here; the request then never reaches a file
    // and its result reads as not in this batch.
    trcom_queue(s->engine, hardware_of(dev), decimal_to_int(item), letter_of(flag), operation, value);
    return g_host.status_ok();
}

Status op_request(Network* net, Device* dev, const char* item, const char* flag) {
    return queue(net, dev, item, flag, TRCOM_READ, 0.0);
}

Status op_write_integer(Network* net, Device* dev, const char* item, const char* flag, int value) {
    return queue(net, dev, item, flag, TRCOM_WRITE, static_cast<double>(value));
}

Status op_write_float(Network* net, Device* dev, const char* item, const char* flag, double value) {
    return queue(net, dev, item, flag, TRCOM_WRITE, value);
}

Status op_flush(Network* net) { return result_of(trcom_flush(state_of(net)->engine)); }

Status op_result_float(Network* net, Device* dev, const char* item, const char* flag, double* out) {
    double value = 0.0;
    int code = trcom_lookup(state_of(net)->engine, hardware_of(dev), decimal_to_int(item), letter_of(flag), &value);
    if (code != TRCOM_DONE) return result_of(code);
    if (out) *out = value;
    return g_host.status_ok();
}

Status op_result_integer(Network* net, Device* dev, const char* item, const char* flag, int* out) {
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

Status op_reset(Network* net) {
    trcom_reset(state_of(net)->engine);
    return g_host.status_ok();
}

void op_destroy(Network* net) {
    Tr3State* s = state_of(net);
    if (!s) return;
    trcom_free(s->engine);
    std::free(s->path);
    std::free(s->description);
    std::free(s);
    reinterpret_cast<Tr3Network*>(net)->state = nullptr;
}

Status op_connect(Network* net) {
    Tr3State* s = state_of(net);
    if (g_host.network_is_connected && g_host.network_is_connected(net) && g_host.network_disconnect)
        g_host.network_disconnect(net);
    trcom_configure(s->engine, text_or_empty(s->path), s->flag, s->timeout);
    return g_host.status_ok();
}

Status op_disconnect(Network*) { return g_host.status_ok(); }

const char* op_describe(Network* net) { return text_or_empty(state_of(net)->description); }
const char* op_type_name(Network*) { return kTypeName; }

void set_integer(Network* net, const char* key, int value) {
    Tr3State* s = state_of(net);
    if (same_text(key, "flag")) s->flag = value;
    else if (same_text(key, "timeout")) s->timeout = value;
    else return;
    rebuild_description(s);
}

void set_string(Network* net, const char* key, const char* value) {
    Tr3State* s = state_of(net);
    if (!same_text(key, "path")) return;
    set_text(&s->path, value);
    rebuild_description(s);
}

void get_integer(Network* net, const char* key, int* out) {
    Tr3State* s = state_of(net);
    if (!out) return;
    if (same_text(key, "flag")) *out = s->flag;
    else if (same_text(key, "timeout")) *out = s->timeout;
}

void get_string(Network* net, const char* key, const char** out) {
    if (out && same_text(key, "path")) *out = text_or_empty(state_of(net)->path);
}

const OptionDesc kOptions[] = {
    {"path", "Place for TR3 file communication", QV_OPTION_STRING},
    {"flag", "File communication flag", QV_OPTION_INTEGER},
    {"timeout", "TR3 response timeout", QV_OPTION_INTEGER},
    {nullptr, nullptr, 0},
};

NetworkType g_type = {kOptions, 0, set_integer, set_string, nullptr, get_integer, get_string, nullptr};

Network* factory(void* host_handle) {
    Network* net = g_host.network_alloc(static_cast<int>(sizeof(Tr3Network)));
    if (!net) return nullptr;
    g_host.network_init(net, host_handle, &g_type);
    Tr3State* s = static_cast<Tr3State*>(std::calloc(1, sizeof(Tr3State)));
    reinterpret_cast<Tr3Network*>(net)->state = s;
    if (s) {
        s->flag = 1;
        s->timeout = 20;
        set_text(&s->path, kDefaultPath);
        s->engine = trcom_new();
        rebuild_description(s);
    }
    if (!s || !s->engine || !s->path || !s->description) {
        // Out of memory: a record whose operations cannot run would crash
        // at the first call, so give none.
        op_destroy(net);
        return nullptr;
    }
    net->request_integer = op_request;
    net->write_integer = op_write_integer;
    net->request_float = op_request;
    net->write_float = op_write_float;
    net->flush = op_flush;
    net->result_integer = op_result_integer;
    net->result_float = op_result_float;
    net->reset = op_reset;
    net->destroy = op_destroy;
    net->connect = op_connect;
    net->disconnect = op_disconnect;
    net->describe = op_describe;
    net->type_name = op_type_name;
    return net;
}

}  // namespace

extern "C" {
QV_EXPORT int plugin_init(HostApi host);
QV_EXPORT int plugin_unload(void);
}

namespace {

// init and unload are the exported plugin_init and plugin_unload.
const PluginInfo kInfo = {"network-tr3com", "Tavrion network", "Tavrion network", plugin_init, plugin_unload};

int tr3_init(HostApi host) {
    g_host = host;
    g_type.type_cookie = host.type_cookie;
    g_host.register_network_type(kTypeName, factory);
    return 1;
}

int tr3_unload(void) {
    g_host.unregister_network_type(kTypeName);
    return 1;
}

}  // namespace

extern "C" {

QV_EXPORT const PluginInfo* get_plugin_info(void) { return &kInfo; }
QV_EXPORT int plugin_init(HostApi host) { return tr3_init(host); }
QV_EXPORT int plugin_unload(void) { return tr3_unload(); }

}  // extern "C"
