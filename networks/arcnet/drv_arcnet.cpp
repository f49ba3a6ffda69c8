// drv_arcnet: the "arcnet/xkv" network type. A station on an ARCNET bus that
// reads and writes setpoints of XKV controllers; a device's hardware text is
// the controller's node number, an item the setpoint number (both decimal);
// the flag text is not used. The bus is read only inside flush, where the
// station also answers other stations' requests for its station setpoints.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "base/text.h"
#include "networks/arcnet/arcnet_xkv.h"
#include "plugin/kit.h"

namespace {

constexpr int kDomain = 8;
constexpr const char* kTypeName = "arcnet/xkv";

HostApi g_host;

struct ArcnetPrivate {
    char* device;
    arcnet_xkv_state* state;
};

struct ArcnetNetworkRecord {
    Network net;
    ArcnetPrivate* priv; // the one plugin word
};

ArcnetPrivate* priv_of(Network* net) { return reinterpret_cast<ArcnetNetworkRecord*>(net)->priv; }
arcnet_xkv_state* state_of(Network* net) { return priv_of(net)->state; }

Status result(int code) { return code ? g_host.status_error(kDomain, code) : g_host.status_ok(); }

int node_of(Device* dev) { return decimal_to_int(dev ? dev->hardware : nullptr); }

// A new node number applies at once when a connection is held.
void set_node(void* p, int value) {
    arcnet_xkv_state* st = static_cast<ArcnetPrivate*>(p)->state;
    st->node = value;
    if (st->conn) arcnet_set_node(st->conn, value);
}
int get_node(void* p) { return static_cast<ArcnetPrivate*>(p)->state->node; }

void* option_state(Network* net) { return priv_of(net); }

constexpr KitOption kOptionRows[] = {
    {.key = "device", .description = "ARCNET interface", .kind = QV_OPTION_STRING,
     .field = offsetof(ArcnetPrivate, device)},
    {.key = "node", .description = "Node number", .kind = QV_OPTION_INTEGER, .set_integer = set_node,
     .get_integer = get_node},
};
NetworkType g_type = kit_network_type<kOptionRows, option_state>();

extern "C" {

Status arcnet_request_integer(Network* net, Device* dev, const char* item, const char*) {
    arcnet_xkv_queue_read(state_of(net), node_of(dev), decimal_to_int(item), XKV_INT32);
    return g_host.status_ok();
}

Status arcnet_request_float(Network* net, Device* dev, const char* item, const char*) {
    arcnet_xkv_queue_read(state_of(net), node_of(dev), decimal_to_int(item), XKV_FLOAT);
    return g_host.status_ok();
}

Status arcnet_write_integer(Network* net, Device* dev, const char* item, const char*, int value) {
    arcnet_xkv_queue_write(state_of(net), node_of(dev), decimal_to_int(item), XKV_INT32, value, 0.0f);
    return g_host.status_ok();
}

Status arcnet_write_float(Network* net, Device* dev, const char* item, const char*, double value) {
    arcnet_xkv_queue_write(state_of(net), node_of(dev), decimal_to_int(item), XKV_FLOAT, 0,
                           static_cast<float>(value));
    return g_host.status_ok();
}

Status arcnet_flush(Network* net) {
    const int rc = arcnet_xkv_flush(state_of(net));
    if (rc != ARCNET_OK) std::fprintf(stderr, "arcnet_xkv_flush: %s\n", arcnet_status_text(rc));
    return result(rc);
}

Status arcnet_result_integer(Network* net, Device* dev, const char* item, const char*, int* out) {
    int32_t value = 0;
    const int rc = arcnet_xkv_lookup(state_of(net), node_of(dev), decimal_to_int(item), &value, nullptr);
    if (rc == ARCNET_OK && out) *out = value;
    return result(rc);
}

Status arcnet_result_float(Network* net, Device* dev, const char* item, const char*, double* out) {
    double value = 0;
    const int rc = arcnet_xkv_lookup(state_of(net), node_of(dev), decimal_to_int(item), nullptr, &value);
    if (rc == ARCNET_OK && out) *out = value;
    return result(rc);
}

Status arcnet_reset(Network* net) {
    arcnet_xkv_reset(state_of(net));
    return g_host.status_ok();
}

void arcnet_destroy(Network* net) {
    ArcnetPrivate* p = priv_of(net);
    if (!p) return;
    std::free(p->device);
    arcnet_release(p->state->conn);
    p->state->conn = nullptr;
    arcnet_xkv_state_free(p->state);
    delete p;
    reinterpret_cast<ArcnetNetworkRecord*>(net)->priv = nullptr;
}

Status arcnet_net_connect(Network* net) {
    ArcnetPrivate* p = priv_of(net);
    arcnet_xkv_state* st = p->state;
    arcnet_verbosity = 1000;
    std::printf("****************************************************\n");
    std::printf("*** W A R N I N G !                              ***\n");
    std::printf("*** arcnet_xkv_handler_poll() is only called     ***\n");
    std::printf("*** from arcnet_xkv_flush()!!! It must be called ***\n");
    std::printf("*** continously from a thread!!!                 ***\n");
    std::printf("****************************************************\n");
    // The old station leaves the bus first, so that a reconnect with the
    // same node number does not meet itself.
    arcnet_release(st->conn);
    st->conn = nullptr;
    arcnet_conn* conn = arcnet_connect(text_or_empty(p->device));
    if (!conn) return result(ARCNET_CONNECT_FAILED);
    st->conn = conn;
    arcnet_set_node(conn, st->node);
    st->timeout_ms = ARCNET_XKV_TIMEOUT_MS;
    std::fflush(stdout);
    return g_host.status_ok();
}

Status arcnet_disconnect(Network* net) {
    arcnet_xkv_state* st = state_of(net);
    arcnet_release(st->conn);
    st->conn = nullptr;
    return g_host.status_ok();
}

const char* arcnet_describe(Network* net) { return text_or_empty(priv_of(net)->device); }
const char* arcnet_type_name(Network*) { return kTypeName; }

} // extern "C"

// request_buf, write_buf and result_buf keep the host's own slots.
const NetworkOps kOps = {
    .request_integer = arcnet_request_integer, .write_integer = arcnet_write_integer,
    .request_float = arcnet_request_float, .write_float = arcnet_write_float, .flush = arcnet_flush,
    .result_integer = arcnet_result_integer, .result_float = arcnet_result_float, .reset = arcnet_reset,
    .destroy = arcnet_destroy, .connect = arcnet_net_connect, .disconnect = arcnet_disconnect,
    .describe = arcnet_describe, .type_name = arcnet_type_name};

Network* arcnet_factory(void* host_handle) {
    Network* net = kit_network_create(g_host, host_handle, &g_type, kOps, sizeof(ArcnetNetworkRecord));
    if (!net) return nullptr;
    auto* p = new (std::nothrow) ArcnetPrivate{nullptr, arcnet_xkv_state_new()};
    if (p && p->state) set_text(&p->device, "arc0");
    reinterpret_cast<ArcnetNetworkRecord*>(net)->priv = p;
    return net;
}

// The type cookie is in place before the type is registered.
const KitPlugin kPlugin = {&g_host, &g_type, kTypeName, arcnet_factory, KIT_COOKIE_THEN_REGISTER, nullptr};

int arcnet_init(HostApi host) { return kit_plugin_init(kPlugin, host); }
int arcnet_unload(void) { return kit_plugin_unload(kPlugin); }

constexpr const char* kDescription = "ARCNET/XKV network";
const PluginInfo kInfo = kit_plugin_info("network-arcnet-xkv", kDescription, kDescription, arcnet_init,
                                         arcnet_unload);

} // namespace

extern "C" QV_EXPORT const PluginInfo* get_plugin_info(void) { return &kInfo; }

// The words of the ARCNET status codes, for the daemon's log.
extern "C" QV_EXPORT const char* plugin_status_text(int domain, int code) {
    return domain == kDomain ? arcnet_status_text(code) : nullptr;
}
