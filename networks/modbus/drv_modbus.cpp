// drv_modbus: the "modbus/tcp" and "modbus/rtu" network types. A TCP
// network talks to one MODBUS/TCP server (options "address" and "port"), an
// RTU network to the units on one serial line (options "port", "baudrate",
// "parity", "stopbits", "timeout"). A device is one unit, its hardware text
// the unit identifier in decimal (TCP 0..255; RTU 1..247, 0 a broadcast).
// Both types share the master, the block queue and the item slots.
//
// Reconnect policy: a flush on an unconnected network connects first; when
// the connection (or the serial line) breaks during the flush it reconnects
// once and runs the whole queue again. No timers, no background work.
//
// Decisions where the behaviour was open:
// - disconnect closes the socket (not only marks it), and every reconnect
//   replaces the old socket; destroy frees the blocks with the master.
// - A device whose unit lies outside 0..255 (RTU: 0..247) gets 41 for its items.
// - An RTU parity other than none, even or odd (or N, E, O) makes the
//   connect fail (30) with a log line naming the option.
#include <limits.h>
#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <iterator>

#include "networks/modbus/modbus.h"
#include "base/text.h"
#include "platform/serial.h"
#include "plugin/kit.h"

namespace {

constexpr int kDomain = 7;
constexpr int kConnectTimeoutMs = 3000;
constexpr int kDefaultPort = 502;
constexpr const char* kTypeName = "modbus/tcp";
constexpr const char* kDisconnected = " ! MODBUS/TCP network was disconnected. Reconnecting.";
constexpr const char* kReconnectFailed = " ! Attempt to reconnect MODBUS/TCP failed.\n";
constexpr const char* kRtuTypeName = "modbus/rtu";
constexpr const char* kLineLost = " ! MODBUS/RTU line was lost. Reopening.";
constexpr const char* kReopenFailed = " ! Attempt to reopen the MODBUS/RTU line failed.\n";
constexpr int kDefaultBaud = 19200;
constexpr int kMaxRtuUnit = 247;

struct ModbusNetwork {
    Network net;
    modbus_master* master;
    modbus_tcp_transport* transport; // for RTU the line's transport (rtu->base)
    char* address;
    int port;
    char* describe;
    int max_outstanding; // TCP: requests sent before their replies are read
    // RTU networks only.
    modbus_rtu_transport* rtu;
    char* line;
    int baud;
    char* parity;
    int stop_bits;
    int timeout_ms;
};

HostApi host;

ModbusNetwork* self(Network* net) { return reinterpret_cast<ModbusNetwork*>(net); }

Status result(int code) { return code ? host.status_error(kDomain, code) : host.status_ok(); }

// The hardware text as a decimal; texts of one to three digits (every
// valid unit) are read here, anything else by the common routine.
inline __attribute__((always_inline)) int unit_of(Device* dev) {
    const char* h = dev ? dev->hardware : nullptr;
    if (h) {
        const unsigned d0 = static_cast<unsigned char>(h[0]) - '0';
        if (d0 <= 9) {
            const unsigned d1 = static_cast<unsigned char>(h[1]) - '0';
            if (d1 > 9) return static_cast<int>(d0);
            const unsigned d2 = static_cast<unsigned char>(h[2]) - '0';
            if (d2 > 9) return static_cast<int>(d0 * 10 + d1);
            const unsigned d3 = static_cast<unsigned char>(h[3]) - '0';
            if (d3 > 9) return static_cast<int>(d0 * 100 + d1 * 10 + d2);
        }
    }
    return decimal_to_int(h);
}

// The device's unit for the queue; an RTU unit above 247 is made invalid (41).
inline __attribute__((always_inline)) int unit_for(Network* net, Device* dev) {
    const int unit = unit_of(dev);
    return self(net)->rtu && unit > kMaxRtuUnit ? -1 : unit;
}

void rebuild_describe(ModbusNetwork* n) {
    free(n->describe);
    const char* address = text_or_empty(n->address);
    if (n->port == kDefaultPort) {
        n->describe = strdup(address);
    } else {
        const int size = snprintf(nullptr, 0, "%s:%d", address, n->port) + 1;
        n->describe = static_cast<char*>(malloc(static_cast<size_t>(size)));
        if (n->describe) snprintf(n->describe, static_cast<size_t>(size), "%s:%d", address, n->port);
    }
}

void describe_changed(void* state) { rebuild_describe(static_cast<ModbusNetwork*>(state)); }

// A copy of the text ("" for null); without memory the old address stays.
void set_address(void* state, const char* value) {
    auto* n = static_cast<ModbusNetwork*>(state);
    char* copy = strdup(text_or_empty(value));
    if (!copy) return;
    free(n->address);
    n->address = copy;
    rebuild_describe(n);
}

// The options live in the network record itself.
void* option_state(Network* net) { return self(net); }

constexpr KitOption option_rows[] = {
    {.key = "address", .description = "Server address", .kind = QV_OPTION_STRING,
     .field = offsetof(ModbusNetwork, address), .set_string = set_address},
    {.key = "port", .description = "Server port", .kind = QV_OPTION_INTEGER, .field = offsetof(ModbusNetwork, port),
     .changed = describe_changed},
    {.key = "max_outstanding", .description = "Requests sent before their replies are read (1 to 16)",
     .kind = QV_OPTION_INTEGER, .field = offsetof(ModbusNetwork, max_outstanding)},
};
NetworkType network_type = kit_network_type<option_rows, option_state>();

// The flag names the item's type; the empty flag is the plain 16-bit
// register (or bit) and takes the untyped paths.
inline bool untyped(const char* flag) { return !flag || !flag[0]; }

// An item with a flag; kept out of line so that the untyped slots need no
// stack frame of their own.
[[gnu::noinline]] Status flagged_request(Network* net, Device* dev, const char* item, const char* flag) {
    modbus_type t;
    if (modbus_parse_flag(flag, &t) != MODBUS_OK) return result(MODBUS_EITEM);
    if (t.kind == MODBUS_T_DEFAULT) return result(modbus_queue_read(self(net)->master, unit_for(net, dev), item));
    return result(modbus_queue_read_typed(self(net)->master, unit_for(net, dev), item, &t));
}

Status mbtcp_request(Network* net, Device* dev, const char* item, const char* flag) {
    if (untyped(flag)) return result(modbus_queue_read(self(net)->master, unit_for(net, dev), item));
    return flagged_request(net, dev, item, flag);
}

// A typed write converts the value to the type (scaled, rounded, range
// checked); an untyped one takes the low 16 bits.
Status write_value(Network* net, Device* dev, const char* item, const char* flag, double value, int low16) {
    if (untyped(flag)) return result(modbus_queue_write(self(net)->master, unit_for(net, dev), item, low16));
    modbus_type t;
    if (modbus_parse_flag(flag, &t) != MODBUS_OK) return result(MODBUS_EITEM);
    if (t.kind == MODBUS_T_DEFAULT) return result(modbus_queue_write(self(net)->master, unit_for(net, dev), item, low16));
    return result(modbus_queue_write_typed(self(net)->master, unit_for(net, dev), item, &t, value));
}

Status mbtcp_write_integer(Network* net, Device* dev, const char* item, const char* flag, int value) {
    return write_value(net, dev, item, flag, value, value & 0xFFFF);
}

// Truncated toward zero, then the low 16 bits (-1.0 gives 0xFFFF); values
// that are not numbers write 0.
int low16_of(double value) {
    if (!isfinite(value)) return 0;
    double r = fmod(trunc(value), 65536.0);
    if (r < 0) r += 65536.0;
    return static_cast<int>(r);
}

Status mbtcp_write_float(Network* net, Device* dev, const char* item, const char* flag, double value) {
    return write_value(net, dev, item, flag, value, low16_of(value));
}

// The item's value as a double: the sign-extended register or bit, or the
// typed value. 0 or the item's code.
int value_of(Network* net, Device* dev, const char* item, const char* flag, double* value) {
    *value = 0;
    modbus_type t;
    if (modbus_parse_flag(flag, &t) != MODBUS_OK) return MODBUS_EITEM;
    if (t.kind != MODBUS_T_DEFAULT) return modbus_get_result_typed(self(net)->master, unit_for(net, dev), item, &t, value);
    int16_t v = 0;
    const int rc = modbus_get_result(self(net)->master, unit_for(net, dev), item, &v);
    *value = v;
    return rc;
}

// Truncated toward zero; outside int the nearest int (0 for not a number)
// with 46 when nothing else failed.
[[gnu::noinline]] Status flagged_result_integer(Network* net, Device* dev, const char* item, const char* flag,
                                                int* out) {
    double v;
    int rc = value_of(net, dev, item, flag, &v);
    int i = 0;
    if (v >= -2147483648.0 && v < 2147483648.0) {
        i = static_cast<int>(v);
    } else {
        if (v > 0) i = INT_MAX;
        else if (v < 0) i = INT_MIN;
        if (rc == MODBUS_OK) rc = MODBUS_ERANGE;
    }
    if (out) *out = i;
    return result(rc);
}

Status mbtcp_result_integer(Network* net, Device* dev, const char* item, const char* flag, int* out) {
    if (untyped(flag)) {
        int16_t v = 0;
        const int rc = modbus_get_result(self(net)->master, unit_for(net, dev), item, &v);
        if (out) *out = v;
        return result(rc);
    }
    return flagged_result_integer(net, dev, item, flag, out);
}

Status mbtcp_result_float(Network* net, Device* dev, const char* item, const char* flag, double* out) {
    double v;
    int rc = value_of(net, dev, item, flag, &v);
    if (out) *out = v;
    return result(rc);
}

// Parity text: none, even, odd or their first letters, any case; -1 else.
int parity_of(const char* text) {
    static constexpr const char* names[] = {"none", "even", "odd"};
    static constexpr int values[] = {PLAT_PARITY_NONE, PLAT_PARITY_EVEN, PLAT_PARITY_ODD};
    for (int i = 0; i < 3; ++i)
        if (text && (strcasecmp(text, names[i]) == 0 || (text[0] && !text[1] && (text[0] | 0x20) == names[i][0])))
            return values[i];
    return -1;
}

// Opens the network's connection: the TCP server or the serial line.
int open_link(ModbusNetwork* n) {
    if (!n->rtu) return tcp_connect(n->transport, text_or_empty(n->address), n->port, kConnectTimeoutMs);
    const int parity = parity_of(n->parity);
    if (parity < 0) {
        host.log_error(" ! MODBUS/RTU option parity must be none, even or odd.");
        return MODBUS_ENOTCONN;
    }
    const modbus_rtu_settings settings = {n->baud, parity, n->stop_bits, n->timeout_ms};
    return rtu_open(n->rtu, text_or_empty(n->line), &settings);
}

Status mbtcp_connect(Network* net) { return result(open_link(self(net))); }

Status mbtcp_flush(Network* net) {
    ModbusNetwork* n = self(net);
    const char* lost = n->rtu ? kLineLost : kDisconnected;
    if (!n->transport->connected) {
        host.log_error(lost);
        Status s = mbtcp_connect(net);
        if (!status_is_ok(s)) return s;
    }
    // 1 (or less) keeps strict request and answer; more than 16 counts as 16.
    n->master->max_outstanding = n->max_outstanding > 16 ? 16 : n->max_outstanding;
    int rc = modbus_flush(n->master);
    if (rc == MODBUS_ENOTCONN || !n->transport->connected) {
        host.log_error(lost);
        if (open_link(n) != MODBUS_OK) {
            host.log_error(n->rtu ? kReopenFailed : kReconnectFailed);
            return result(MODBUS_ENOTCONN);
        }
        rc = modbus_flush(n->master);
    }
    return result(rc);
}

Status mbtcp_reset(Network* net) {
    modbus_reset(self(net)->master);
    return host.status_ok();
}

void mbtcp_destroy(Network* net) {
    ModbusNetwork* n = self(net);
    modbus_master_free(n->master);
    n->master = nullptr;
    if (n->rtu) rtu_free(n->rtu);
    else tcp_free(n->transport);
    n->rtu = nullptr;
    n->transport = nullptr;
    for (char** text : {&n->address, &n->describe, &n->line, &n->parity}) {
        free(*text);
        *text = nullptr;
    }
}

Status mbtcp_disconnect(Network* net) {
    ModbusNetwork* n = self(net);
    if (n->rtu) rtu_close(n->rtu);
    else tcp_close(n->transport);
    return host.status_ok();
}

const char* mbtcp_describe(Network* net) {
    ModbusNetwork* n = self(net);
    if (!n->describe) rebuild_describe(n);
    return text_or_empty(n->describe);
}

const char* mbtcp_type_name(Network*) { return kTypeName; }
const char* mbrtu_type_name(Network*) { return kRtuTypeName; }

const NetworkOps ops = {
    .request_integer = mbtcp_request, .write_integer = mbtcp_write_integer, .request_float = mbtcp_request,
    .write_float = mbtcp_write_float, .flush = mbtcp_flush, .result_integer = mbtcp_result_integer,
    .result_float = mbtcp_result_float, .reset = mbtcp_reset, .destroy = mbtcp_destroy,
    .connect = mbtcp_connect, .disconnect = mbtcp_disconnect, .describe = mbtcp_describe,
    .type_name = mbtcp_type_name};

Network* factory(void* host_handle) {
    Network* net = kit_network_create(host, host_handle, &network_type, ops, sizeof(ModbusNetwork));
    if (!net) return nullptr;
    ModbusNetwork* n = self(net);
    n->transport = tcp_new();
    n->master = modbus_master_new(n->transport);
    n->address = strdup("");
    n->port = kDefaultPort;
    n->describe = nullptr;
    n->max_outstanding = 1;
    n->rtu = nullptr;
    n->line = n->parity = nullptr;
    return net;
}

// ---- modbus/rtu ----

// "LINE BAUD 8E1": the line, its speed and format.
void rebuild_rtu_describe(void* state) {
    auto* n = static_cast<ModbusNetwork*>(state);
    const int parity = parity_of(n->parity);
    const char format = parity == PLAT_PARITY_NONE ? 'N' : parity == PLAT_PARITY_ODD ? 'O' : parity < 0 ? '?' : 'E';
    free(n->describe);
    const char* line = text_or_empty(n->line);
    const int size = snprintf(nullptr, 0, "%s %d 8%c%d", line, n->baud, format, n->stop_bits) + 1;
    n->describe = static_cast<char*>(malloc(static_cast<size_t>(size)));
    if (n->describe) snprintf(n->describe, static_cast<size_t>(size), "%s %d 8%c%d", line, n->baud, format, n->stop_bits);
}

constexpr KitOption rtu_option_rows[] = {
    {.key = "port", .description = "Serial port (COM1 or a device path)", .kind = QV_OPTION_STRING,
     .field = offsetof(ModbusNetwork, line), .changed = rebuild_rtu_describe},
    {.key = "baudrate", .description = "Baud rate", .kind = QV_OPTION_INTEGER,
     .field = offsetof(ModbusNetwork, baud), .changed = rebuild_rtu_describe},
    {.key = "parity", .description = "Parity: none, even or odd", .kind = QV_OPTION_STRING,
     .field = offsetof(ModbusNetwork, parity), .changed = rebuild_rtu_describe},
    {.key = "stopbits", .description = "Stop bits (1 or 2)", .kind = QV_OPTION_INTEGER,
     .field = offsetof(ModbusNetwork, stop_bits), .changed = rebuild_rtu_describe},
    {.key = "timeout", .description = "Reply time-out in milliseconds", .kind = QV_OPTION_INTEGER,
     .field = offsetof(ModbusNetwork, timeout_ms)},
};
NetworkType rtu_network_type = kit_network_type<rtu_option_rows, option_state>();

const char* mbrtu_describe(Network* net) {
    ModbusNetwork* n = self(net);
    if (!n->describe) rebuild_rtu_describe(n);
    return text_or_empty(n->describe);
}

// The TCP operations with the line's describe and type name.
NetworkOps rtu_operations() {
    NetworkOps o = ops;
    o.describe = mbrtu_describe;
    o.type_name = mbrtu_type_name;
    return o;
}
const NetworkOps rtu_ops = rtu_operations();

Network* rtu_factory(void* host_handle) {
    Network* net = kit_network_create(host, host_handle, &rtu_network_type, rtu_ops, sizeof(ModbusNetwork));
    if (!net) return nullptr;
    ModbusNetwork* n = self(net);
    n->rtu = rtu_new();
    n->transport = n->rtu ? &n->rtu->base : nullptr;
    n->master = modbus_master_new(n->transport);
    n->address = nullptr;
    n->port = 0;
    n->describe = nullptr;
    n->max_outstanding = 1;
    n->line = strdup("");
    n->baud = kDefaultBaud;
    n->parity = strdup("even");
    n->stop_bits = 1;
    n->timeout_ms = MODBUS_REPLY_TIMEOUT_MS;
    return net;
}

// init logs its line, sets the type cookie, then registers the type; the
// RTU type follows the same way, without a line of its own.
const KitPlugin plugin = {&host, &network_type, kTypeName, factory, KIT_COOKIE_THEN_REGISTER,
                          " * MODBUS/TCP plugin initialized"};
const KitPlugin rtu_plugin = {&host, &rtu_network_type, kRtuTypeName, rtu_factory, KIT_COOKIE_THEN_REGISTER,
                              nullptr};

int init_both(HostApi api) {
    kit_plugin_init(plugin, api);
    return kit_plugin_init(rtu_plugin, api);
}

int unload_both() {
    kit_plugin_unload(plugin);
    return kit_plugin_unload(rtu_plugin);
}

} // namespace

// The entry points, as the kit's, for the two types.
extern "C" {
QV_EXPORT int plugin_init(HostApi api) { return init_both(api); }
QV_EXPORT int plugin_unload(void) { return unload_both(); }
QV_EXPORT const PluginInfo* get_plugin_info(void) {
    static const PluginInfo info =
        kit_plugin_info("network-modbus", "MODBUS", "MODBUS over RTU or TCP/IP", plugin_init, plugin_unload);
    return &info;
}
}
