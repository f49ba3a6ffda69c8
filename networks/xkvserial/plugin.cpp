// drv_xkvserial: the "xkv-serial" network type. Each network is one serial
// line of RCX7700 controllers, driven by the protocol engine, with a
// broadcast thread while connected.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "base/text.h"
#include "plugin/kit.h"
#include "xkvbcast.h"
#include "xkvser.h"

namespace {

// Plugs the serial link and its broadcast thread into the host's network interface. The factory
// builds a network whose trailing state holds the link, the port name, the baud rate and the
// broadcast object. Request and write calls only queue on the link, flush runs the exchange, and
// result calls read answers back by department letter and item number. Connecting first tears down
// any earlier thread and port, then opens the port and starts the broadcast thread. Options reach
// the port and baud rate by field offset, and the CO2 and clock flags through the broadcast
// object.
constexpr int kDomain = 10;
constexpr const char* kTypeName = "xkv-serial";

HostApi g_api;

struct XkvState {
    XkvSerialLink* link;
    char* port;
    int baudrate;
    XkvBcast* bcast;
};

// Network comes first so that the host's Network pointer can be cast to this struct;
// kit_network_create is given sizeof(XkvNetwork), so the state slot after it exists.
typedef struct {
    Network net;
    void* state;
} XkvNetwork;

XkvState* state_of(Network* net) { return static_cast<XkvState*>(reinterpret_cast<XkvNetwork*>(net)->state); }

// Failures carry the link's code in error domain 10, and code 0 becomes success.
Status result(int code) { return code == 0 ? g_api.status_ok() : g_api.status_error(kDomain, code); }

// The department is the first character of the device's hardware text, so hardware "B3" gives 'B';
// a null device or null hardware gives '\0'.
char department_of(const Device* dev) { return dev && dev->hardware ? dev->hardware[0] : '\0'; }

// Hooks of the broadcast thread: the daemon's lock and log.
void hook_lock(void* ctx) { g_api.network_lock(static_cast<Network*>(ctx), 10); }
void hook_unlock(void* ctx) { g_api.network_unlock(static_cast<Network*>(ctx)); }
// The text is passed as a "%s" argument, so percent signs in a logged line are never read as
// format directives.
void hook_log(void*, int is_error, const char* text) {
    if (is_error)
        g_api.log_error("%s", text);
    else
        g_api.log_info("%s", text);
}

// Serves both request_integer and request_float: the item is parsed as a decimal setpoint number
// and only queued, and its answer exists only after a flush.
Status xkv_request(Network* net, Device* dev, const char* item, const char*) {
    xkvser_queue_read(state_of(net)->link, department_of(dev), decimal_to_int(item));
    return g_api.status_ok();
}

Status xkv_write_integer(Network* net, Device* dev, const char* item, const char*, int value) {
    xkvser_queue_write_integer(state_of(net)->link, department_of(dev), decimal_to_int(item), value);
    return g_api.status_ok();
}

Status xkv_write_float(Network* net, Device* dev, const char* item, const char*, double value) {
    xkvser_queue_write_float(state_of(net)->link, department_of(dev), decimal_to_int(item), value);
    return g_api.status_ok();
}

Status xkv_flush(Network* net) {
    xkvser_flush(state_of(net)->link);
    return g_api.status_ok();
}

// out is written only on success and may be null; either way the returned status carries the code.
Status xkv_result_integer(Network* net, Device* dev, const char* item, const char*, int* out) {
    int v = 0;
    int rc = xkvser_result_integer(state_of(net)->link, department_of(dev), decimal_to_int(item), &v);
    if (rc == 0 && out) *out = v;
    return result(rc);
}

Status xkv_result_float(Network* net, Device* dev, const char* item, const char*, double* out) {
    double v = 0;
    int rc = xkvser_result(state_of(net)->link, department_of(dev), decimal_to_int(item), &v);
    if (rc == 0 && out) *out = v;
    return result(rc);
}

Status xkv_reset(Network* net) {
    xkvser_reset(state_of(net)->link);
    return g_api.status_ok();
}

void disconnect_steps(XkvState* s) {
    xkvbcast_stop(s->bcast);
    xkvser_close(s->link);
}

// Closing first lets a reconnect with a changed port or baud rate replace the old thread and port.
// A failed open and a failed thread start both report XKVSER_DISCONNECTED.
Status xkv_connect(Network* net) {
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

Status xkv_disconnect(Network* net) {
    disconnect_steps(state_of(net));
    return g_api.status_ok();
}

// The broadcast object goes before the link because its thread uses the link. Clearing the state
// makes a second destroy return early.
void xkv_destroy(Network* net) {
    XkvState* s = state_of(net);
    if (!s) return;
    xkvbcast_free(s->bcast); // stops the thread first
    xkvser_link_free(s->link);
    std::free(s->port);
    delete s;
    reinterpret_cast<XkvNetwork*>(net)->state = nullptr;
}

const char* xkv_describe(Network*) { return ""; }
const char* xkv_type_name(Network*) { return kTypeName; }

const NetworkOps kOps = {
    .request_integer = xkv_request, .write_integer = xkv_write_integer, .request_float = xkv_request,
    .write_float = xkv_write_float, .flush = xkv_flush, .result_integer = xkv_result_integer,
    .result_float = xkv_result_float, .reset = xkv_reset, .destroy = xkv_destroy, .connect = xkv_connect,
    .disconnect = xkv_disconnect, .describe = xkv_describe, .type_name = xkv_type_name};

// Options kept by the broadcast work rather than in the state.
XkvBcast* bcast_of(void* state) { return static_cast<XkvState*>(state)->bcast; }
// Any non-zero option value counts as on.
void set_co2(void* state, int value) { xkvbcast_set_enable_co2(bcast_of(state), value != 0); }
int get_co2(void* state) { return xkvbcast_enable_co2(bcast_of(state)); }
void set_one_off(void* state, int value) { xkvbcast_set_one_off(bcast_of(state), value != 0); }
int get_one_off(void* state) { return xkvbcast_one_off(bcast_of(state)); }
void set_sync_clock(void* state, int value) { xkvbcast_set_sync_clock(bcast_of(state), value != 0); }
int get_sync_clock(void* state) { return xkvbcast_sync_clock(bcast_of(state)); }

void* option_state(Network* net) { return state_of(net); }

// Port and baudrate are written straight into XkvState at their offsets through option_state; the
// three flags go through getter and setter pairs on the broadcast object.
constexpr KitOption kOptionRows[] = {
    {.key = "port", .description = "Serial port", .kind = QV_OPTION_STRING, .field = offsetof(XkvState, port)},
    {.key = "baudrate", .description = "Baudrate", .kind = QV_OPTION_INTEGER, .field = offsetof(XkvState, baudrate)},
    {.key = "enable_co2", .description = "Enable CO2 scanning", .kind = QV_OPTION_INTEGER,
     .set_integer = set_co2, .get_integer = get_co2},
    {.key = "co2_one_off_error", .description = "CO2 one-off error workaround", .kind = QV_OPTION_INTEGER,
     .set_integer = set_one_off, .get_integer = get_one_off},
    {.key = "enable_sync_clock", .description = "Enable synchronization of clocks", .kind = QV_OPTION_INTEGER,
     .set_integer = set_sync_clock, .get_integer = get_sync_clock},
};
NetworkType g_type = kit_network_type<kOptionRows, option_state>();

Network* factory(void* host_handle) {
    // The defaults are port COM1 at 2400 baud. The hooks take the network as context, so the
    // broadcast thread locks and logs through the host.
    Network* net = kit_network_create(g_api, host_handle, &g_type, kOps, sizeof(XkvNetwork));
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
    // xkvbcast_new copies the hooks struct, so the local hooks may go out of scope; the system
    // clock is filled in before that copy.
    s->bcast = xkvbcast_new(s->link, &hooks);
    reinterpret_cast<XkvNetwork*>(net)->state = s;
    return net;
}

// The type is registered first, then the cookie set.
const KitPlugin kPlugin = {&g_api, &g_type, kTypeName, factory, KIT_REGISTER_THEN_COOKIE, nullptr};

} // namespace

KIT_PLUGIN_ENTRY_POINTS(kPlugin, "network-xkvserial", "XKV serial network", "XKV serial network")
