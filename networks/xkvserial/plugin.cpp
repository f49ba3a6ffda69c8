// drv_xkvserial: the "xkv-serial" network type. Each network is one serial
// line of RCX7700 controllers, driven by the protocol engine, with a
// broadcast thread while connected.
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "plugin/plugin_api.h"
#include "xkvbcast.h"
#include "xkvser.h"

namespace {

constexpr int kDomain = 10;
constexpr const char* kTypeName = "xkv-serial";

HostApi g_api;

struct XkvState {
    XkvSerialLink* link;
    char* port;
    int baudrate;
    XkvBcast* bcast;
};

typedef struct {
    Network net;
    void* state;
} XkvNetwork;

XkvState* state_of(Network* net) { return static_cast<XkvState*>(reinterpret_cast<XkvNetwork*>(net)->state); }

Status result(int code) { return code == 0 ? g_api.status_ok() : g_api.status_error(kDomain, code); }

char department_of(const Device* dev) { return dev && dev->hardware ? dev->hardware[0] : '\0'; }

// Hooks of the broadcast thread: the daemon's lock and log.
void hook_lock(void* ctx) { g_api.network_lock(static_cast<Network*>(ctx), 10); }
void hook_unlock(void* ctx) { g_api.network_unlock(static_cast<Network*>(ctx)); }
void hook_log(void*, int is_error, const char* text) {
    if (is_error)
        g_api.log_error("%s", text);
    else
        g_api.log_info("%s", text);
}

Status op_request(Network* net, Device* dev, const char* item, const char*) {
    xkvser_queue_read(state_of(net)->link, department_of(dev), decimal_to_int(item));
    return g_api.status_ok();
}

Status op_write_integer(Network* net, Device* dev, const char* item, const char*, int value) {
    xkvser_queue_write_integer(state_of(net)->link, department_of(dev), decimal_to_int(item), value);
    return g_api.status_ok();
}

Status op_write_float(Network* net, Device* dev, const char* item, const char*, double value) {
    xkvser_queue_write_float(state_of(net)->link, department_of(dev), decimal_to_int(item), value);
    return g_api.status_ok();
}

Status op_flush(Network* net) {
    xkvser_flush(state_of(net)->link);
    return g_api.status_ok();
}

Status op_result_integer(Network* net, Device* dev, const char* item, const char*, int* out) {
    int v = 0;
    int rc = xkvser_result_integer(state_of(net)->link, department_of(dev), decimal_to_int(item), &v);
    if (rc == 0 && out) *out = v;
    return result(rc);
}

Status op_result_float(Network* net, Device* dev, const char* item, const char*, double* out) {
    double v = 0;
    int rc = xkvser_result(state_of(net)->link, department_of(dev), decimal_to_int(item), &v);
    if (rc == 0 && out) *out = v;
    return result(rc);
}

Status op_reset(Network* net) {
    xkvser_reset(state_of(net)->link);
    return g_api.status_ok();
}

void disconnect_steps(XkvState* s) {
    xkvbcast_stop(s->bcast);
    xkvser_close(s->link);
}

Status op_connect(Network* net) {
    XkvState* s = state_of(net);
    disconnect_steps(s);
    if (xkvser_open(s->link, s->port, s->baudrate) != 0) return g_api.status_error(kDomain, XKVSER_DISCONNECTED);
    if (xkvbcast_start(s->bcast) != 0) {
        // No thread means no broadcast work: report the line as not usable.
        xkvser_close(s->link);
        return g_api.status_error(kDomain, XKVSER_DISCONNECTED);
    }
    return g_api.status_ok();
}

Status op_disconnect(Network* net) {
    disconnect_steps(state_of(net));
    return g_api.status_ok();
}

void op_destroy(Network* net) {
    XkvState* s = state_of(net);
    if (!s) return;
    xkvbcast_free(s->bcast); // stops the thread first
    xkvser_link_free(s->link);
    std::free(s->port);
    delete s;
    reinterpret_cast<XkvNetwork*>(net)->state = nullptr;
}

const char* op_describe(Network*) { return ""; }
const char* op_type_name(Network*) { return kTypeName; }

void set_integer(Network* net, const char* key, int value) {
    XkvState* s = state_of(net);
    if (same_text(key, "baudrate"))
        s->baudrate = value;
    else if (same_text(key, "enable_co2"))
        xkvbcast_set_enable_co2(s->bcast, value != 0);
    else if (same_text(key, "co2_one_off_error"))
        xkvbcast_set_one_off(s->bcast, value != 0);
    else if (same_text(key, "enable_sync_clock"))
        xkvbcast_set_sync_clock(s->bcast, value != 0);
}

void set_string(Network* net, const char* key, const char* value) {
    if (same_text(key, "port")) set_text(&state_of(net)->port, value);
}

void get_integer(Network* net, const char* key, int* out) {
    XkvState* s = state_of(net);
    if (same_text(key, "baudrate"))
        *out = s->baudrate;
    else if (same_text(key, "enable_co2"))
        *out = xkvbcast_enable_co2(s->bcast);
    else if (same_text(key, "co2_one_off_error"))
        *out = xkvbcast_one_off(s->bcast);
    else if (same_text(key, "enable_sync_clock"))
        *out = xkvbcast_sync_clock(s->bcast);
}

void get_string(Network* net, const char* key, const char** out) {
    if (same_text(key, "port")) *out = text_or_empty(state_of(net)->port);
}

const OptionDesc kOptions[] = {
    {"port", "Serial port", QV_OPTION_STRING},
    {"baudrate", "Baudrate", QV_OPTION_INTEGER},
    {"enable_co2", "Enable CO2 scanning", QV_OPTION_INTEGER},
    {"co2_one_off_error", "CO2 one-off error workaround", QV_OPTION_INTEGER},
    {"enable_sync_clock", "Enable synchronization of clocks", QV_OPTION_INTEGER},
    {nullptr, nullptr, 0},
};

NetworkType g_type = {kOptions, 0, set_integer, set_string, nullptr, get_integer, get_string, nullptr};

Network* factory(void* host_handle) {
    Network* net = g_api.network_alloc(static_cast<int>(sizeof(XkvNetwork)));
    g_api.network_init(net, host_handle, &g_type);
    auto* s = new XkvState{};
    s->link = xkvser_link_new();
    s->port = nullptr;
    set_text(&s->port, "COM1");
    s->baudrate = 2400;
    XkvBcastHooks hooks{};
    hooks.ctx = net;
    hooks.lock = hook_lock;
    hooks.unlock = hook_unlock;
    hooks.log = hook_log;
    xkvbcast_system_clock(&hooks);
    s->bcast = xkvbcast_new(s->link, &hooks);
    reinterpret_cast<XkvNetwork*>(net)->state = s;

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

} // namespace

extern "C" {

QV_EXPORT int plugin_init(HostApi api) {
    g_api = api;
    g_api.register_network_type(kTypeName, factory);
    g_type.type_cookie = api.type_cookie;
    return 1;
}

QV_EXPORT int plugin_unload(void) {
    g_api.unregister_network_type(kTypeName);
    return 1;
}

static const PluginInfo kInfo = {"network-xkvserial", "XKV serial network", "XKV serial network", plugin_init,
                                 plugin_unload};

QV_EXPORT const PluginInfo* get_plugin_info(void) { return &kInfo; }

} // extern "C"
