// drv_skv5: the "skv5" network type. A network is one serial line of SKV5
// weighing units, each addressed 0 to 15 by its device's hardware text.
// Every exchange happens at once: a write when the host calls write_*, a
// read when it asks for the result; requests, flush and reset do nothing.
//
// Decisions:
// - A negative address fails like one above 15, without touching the port.
// - write_float of a value outside the int range (or NaN) saturates instead
//   of overflowing the conversion.
#include <cmath>
#include <climits>
#include <cstddef>
#include <cstdlib>

#include "base/text.h"
#include "plugin/kit.h"
#include "skv5_link.h"

namespace {

constexpr int kDomain = 6;
constexpr int kFailed = -1;
constexpr const char* kTypeName = "skv5";

HostApi g_host;

struct Skv5State {
    char* port;
    char* description; // a copy of the port name
    Skv5Link link;
};

struct Skv5Network {
    Network net;
    Skv5State* state;
};

Skv5State* state_of(Network* net) { return reinterpret_cast<Skv5Network*>(net)->state; }

int address_of(const Device* dev) { return dev ? decimal_to_int(dev->hardware) : -1; }

Status outcome(int rc) { return rc == 0 ? g_host.status_ok() : g_host.status_error(kDomain, kFailed); }

void port_changed(void* state) {
    auto* s = static_cast<Skv5State*>(state);
    set_text(&s->description, text_or_empty(s->port));
}

void* option_state(Network* net) { return state_of(net); }

constexpr KitOption kOptionRows[] = {
    {.key = "port", .description = "Serial port", .kind = QV_OPTION_STRING, .field = offsetof(Skv5State, port),
     .changed = port_changed},
};
using Options = KitOptionsOf<kOptionRows, option_state>;
// Only a text option: the integer handlers stay null.
NetworkType g_type = {Options::descs.data(), 0, nullptr, kit_set_string<Options::table>, nullptr,
                      nullptr, kit_get_string<Options::table>, nullptr};

Status skv5_nothing(Network*) { return g_host.status_ok(); }
Status skv5_request(Network*, Device*, const char*, const char*) { return g_host.status_ok(); }

Status skv5_write_integer(Network* net, Device* dev, const char* item, const char*, int value) {
    return outcome(skv5_write_item(&state_of(net)->link, address_of(dev), item, value));
}

Status skv5_write_float(Network* net, Device* dev, const char* item, const char* flag, double value) {
    int v = 0;
    if (std::isnan(value)) v = 0;
    else if (value >= static_cast<double>(INT_MAX)) v = INT_MAX;
    else if (value <= static_cast<double>(INT_MIN)) v = INT_MIN;
    else v = static_cast<int>(value); // toward zero
    return skv5_write_integer(net, dev, item, flag, v);
}

Status skv5_result_integer(Network* net, Device* dev, const char* item, const char*, int* out) {
    int v = 0;
    int rc = skv5_read_item(&state_of(net)->link, address_of(dev), item, &v);
    if (rc == 0 && out) *out = v;
    return outcome(rc);
}

Status skv5_result_float(Network* net, Device* dev, const char* item, const char*, double* out) {
    int v = 0;
    int rc = skv5_read_item(&state_of(net)->link, address_of(dev), item, &v);
    if (out) *out = rc == 0 ? v : -1.0;
    return outcome(rc);
}

bool is_connected(Network* net) { return g_host.network_is_connected && g_host.network_is_connected(net); }

Status skv5_connect(Network* net) {
    if (is_connected(net) && g_host.network_disconnect) g_host.network_disconnect(net);
    Skv5State* s = state_of(net);
    int code = skv5_link_open(&s->link, text_or_empty(s->port));
    return code == 0 ? g_host.status_ok() : g_host.status_error(kDomain, code);
}

Status skv5_disconnect(Network* net) {
    skv5_link_close(&state_of(net)->link);
    return g_host.status_ok();
}

void skv5_destroy(Network* net) {
    Skv5State* s = state_of(net);
    if (!s) return;
    if (is_connected(net) && g_host.network_disconnect) g_host.network_disconnect(net);
    skv5_link_close(&s->link);
    std::free(s->port);
    std::free(s->description);
    delete s;
    reinterpret_cast<Skv5Network*>(net)->state = nullptr;
}

const char* skv5_describe(Network* net) { return text_or_empty(state_of(net)->description); }
const char* skv5_type_name(Network*) { return kTypeName; }

const NetworkOps kOps = {
    .request_integer = skv5_request, .write_integer = skv5_write_integer, .request_float = skv5_request,
    .write_float = skv5_write_float, .flush = skv5_nothing, .result_integer = skv5_result_integer,
    .result_float = skv5_result_float, .reset = skv5_nothing, .destroy = skv5_destroy,
    .connect = skv5_connect, .disconnect = skv5_disconnect, .describe = skv5_describe,
    .type_name = skv5_type_name};

Network* factory(void* host_handle) {
    Network* net = kit_network_create(g_host, host_handle, &g_type, kOps, sizeof(Skv5Network));
    if (!net) return nullptr;
    auto* s = new Skv5State{};
    skv5_link_init(&s->link);
    set_text(&s->port, "COM1");
    port_changed(s);
    reinterpret_cast<Skv5Network*>(net)->state = s;
    return net;
}

// The type cookie is in place before the type is registered.
const KitPlugin kPlugin = {&g_host, &g_type, kTypeName, factory, KIT_COOKIE_THEN_REGISTER, nullptr};

} // namespace

KIT_PLUGIN_ENTRY_POINTS(kPlugin, "network-skv5", "SKV5 scale network", "SKV5 scale network")
