// The ZRBX network: devices behind a ZRBX interface on an FTDI USB serial
// adapter. A device's hardware text is its node number (0 to 254), an item
// text an item number; the flag is not used. Reads and writes are queued
// per node and kind, up to 11 to a frame, and sent at flush, writes first.
//
// Decisions:
// - A result for an item that no request holds is error -21.
// - The integer form of a single value outside the int range saturates; a
//   NaN reads as 0.
#include <cstddef>

#include "base/text.h"
#include "base/wire.h"
#include "networks/zrbx/zrbx_net.h"
#include "plugin/kit.h"

namespace {

HostApi g_host;

struct ZrbxNetworkRecord {
    Network net;
    ZrbxNet* state;
};

constexpr const char* kTypeName = "zrbx";

ZrbxNet* state_of(Network* net) { return reinterpret_cast<ZrbxNetworkRecord*>(net)->state; }
void* option_state(Network* net) { return state_of(net); }

int node_of(Device* dev) { return decimal_to_int(dev ? dev->hardware : nullptr); }
uint32_t item_of(const char* item) { return static_cast<uint32_t>(decimal_to_int(item)); }

Status status_of(int code) { return code == ZRBX_OK ? g_host.status_ok() : g_host.status_error(kZrbxErrorDomain, code); }

void set_timeout(void* state, int ms) { zrbx_net_set_timeout(static_cast<ZrbxNet*>(state), ms); }
int get_timeout(void* state) { return static_cast<ZrbxNet*>(state)->holder.timeout_ms; }

constexpr KitOption kOptionRows[] = {
    {.key = "timeout", .description = "Response timeout", .kind = QV_OPTION_INTEGER,
     .set_integer = set_timeout, .get_integer = get_timeout},
};
NetworkType g_type = kit_network_type<kOptionRows, option_state>();

Status queue(Network* net, Device* dev, const char* item, uint8_t kind, ZrbxValue value) {
    return status_of(zrbx_queue(state_of(net), kind, node_of(dev), item_of(item), value));
}

extern "C" {

Status zrbx_request_integer(Network* net, Device* dev, const char* item, const char*) {
    return queue(net, dev, item, ZRBX_READ_REQUEST, {ZRBX_S32, 0});
}

Status zrbx_write_integer(Network* net, Device* dev, const char* item, const char*, int value) {
    return queue(net, dev, item, ZRBX_WRITE_REQUEST, {ZRBX_S32, static_cast<uint32_t>(value)});
}

Status zrbx_request_float(Network* net, Device* dev, const char* item, const char*) {
    return queue(net, dev, item, ZRBX_READ_REQUEST, {ZRBX_FLOAT, 0});
}

Status zrbx_write_float(Network* net, Device* dev, const char* item, const char*, double value) {
    return queue(net, dev, item, ZRBX_WRITE_REQUEST, {ZRBX_FLOAT, wire::float_bits(static_cast<float>(value))});
}

Status zrbx_flush_slot(Network* net) { return status_of(zrbx_flush(state_of(net))); }

Status zrbx_result_integer(Network* net, Device* dev, const char* item, const char*, int* out) {
    ZrbxValue v{};
    int code = zrbx_result(state_of(net), node_of(dev), item_of(item), &v);
    if (out) *out = zrbx_value_int(v);
    return status_of(code);
}

Status zrbx_result_float(Network* net, Device* dev, const char* item, const char*, double* out) {
    ZrbxValue v{};
    int code = zrbx_result(state_of(net), node_of(dev), item_of(item), &v);
    if (out) *out = zrbx_value_float(v);
    return status_of(code);
}

Status zrbx_reset_slot(Network* net) { return status_of(zrbx_reset(state_of(net))); }

void zrbx_destroy(Network* net) {
    zrbx_net_free(state_of(net));
    reinterpret_cast<ZrbxNetworkRecord*>(net)->state = nullptr;
}

Status zrbx_connect(Network* net) { return status_of(zrbx_net_connect(state_of(net))); }

Status zrbx_disconnect(Network* net) {
    zrbx_net_disconnect(state_of(net));
    return g_host.status_ok();
}

const char* zrbx_describe(Network*) { return "ZRBX"; }
const char* zrbx_type_name(Network*) { return kTypeName; }

} // extern "C"

// The buffer operations and slot 15 stay the host's.
const NetworkOps kOps = {
    .request_integer = zrbx_request_integer, .write_integer = zrbx_write_integer,
    .request_float = zrbx_request_float, .write_float = zrbx_write_float, .flush = zrbx_flush_slot,
    .result_integer = zrbx_result_integer, .result_float = zrbx_result_float, .reset = zrbx_reset_slot,
    .destroy = zrbx_destroy, .connect = zrbx_connect, .disconnect = zrbx_disconnect,
    .describe = zrbx_describe, .type_name = zrbx_type_name};

Network* zrbx_factory(void* host_handle) {
    Network* net = kit_network_create(g_host, host_handle, &g_type, kOps, sizeof(ZrbxNetworkRecord));
    if (net) reinterpret_cast<ZrbxNetworkRecord*>(net)->state = zrbx_net_new();
    return net;
}

// The type cookie is in place before the type is registered.
const KitPlugin kPlugin = {&g_host, &g_type, kTypeName, zrbx_factory, KIT_COOKIE_THEN_REGISTER, nullptr};

int zrbx_init(HostApi host) { return kit_plugin_init(kPlugin, host); }
int zrbx_unload(void) { return kit_plugin_unload(kPlugin); }

constexpr const char* kDescription = "ZRBX network";
const PluginInfo kInfo = kit_plugin_info("network-zrbx", kDescription, kDescription, zrbx_init, zrbx_unload);

} // namespace

extern "C" QV_EXPORT const PluginInfo* get_plugin_info(void) { return &kInfo; }
