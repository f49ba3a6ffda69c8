// drv_modbus: the "modbus/tcp" network type. Each network talks to one
// MODBUS/TCP server (options "address" and "port"); a device is one unit,
// its hardware text the unit identifier in decimal (0..255).
//
// Reconnect policy: a flush on an unconnected network connects first; when
// the connection breaks during the flush it reconnects once and runs the
// whole queue again. No timers, no background work.
//
// Decisions where the behaviour was open:
// - disconnect closes the socket (not only marks it), and every reconnect
//   replaces the old socket; destroy frees the blocks with the master.
// - A device whose unit lies outside 0..255 gets 41 for its items.
#include <limits.h>
#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>

#include "networks/modbus/modbus.h"
#include "base/text.h"
#include "plugin/kit.h"

namespace {

constexpr int kDomain = 7;
constexpr int kConnectTimeoutMs = 3000;
constexpr int kDefaultPort = 502;
constexpr const char* kTypeName = "modbus/tcp";
constexpr const char* kDisconnected = " ! MODBUS/TCP network was disconnected. Reconnecting.";
constexpr const char* kReconnectFailed = " ! Attempt to reconnect MODBUS/TCP failed.\n";

struct ModbusNetwork {
    Network net;
    modbus_master* master;
    modbus_tcp_transport* transport;
    char* address;
    int port;
    char* describe;
};

HostApi host;

ModbusNetwork* self(Network* net) { return reinterpret_cast<ModbusNetwork*>(net); }

Status result(int code) { return code ? host.status_error(kDomain, code) : host.status_ok(); }

// The hardware text as a decimal; texts of one to three digits (every
// valid unit) are read here, anything else by the common routine.
int unit_of(Device* dev) {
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
};
NetworkType network_type = kit_network_type<option_rows, option_state>();

// The flag names the item's type; the empty flag is the plain 16-bit
// register (or bit) and takes the untyped paths.
Status mbtcp_request(Network* net, Device* dev, const char* item, const char* flag) {
    modbus_type t;
    if (modbus_parse_flag(flag, &t) != MODBUS_OK) return result(MODBUS_EITEM);
    if (t.kind == MODBUS_T_DEFAULT) return result(modbus_queue_read(self(net)->master, unit_of(dev), item));
    return result(modbus_queue_read_typed(self(net)->master, unit_of(dev), item, &t));
}

// A typed write converts the value to the type (scaled, rounded, range
// checked); an untyped one takes the low 16 bits.
Status write_value(Network* net, Device* dev, const char* item, const char* flag, double value, int low16) {
    modbus_type t;
    if (modbus_parse_flag(flag, &t) != MODBUS_OK) return result(MODBUS_EITEM);
    if (t.kind == MODBUS_T_DEFAULT) return result(modbus_queue_write(self(net)->master, unit_of(dev), item, low16));
    return result(modbus_queue_write_typed(self(net)->master, unit_of(dev), item, &t, value));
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
    if (t.kind != MODBUS_T_DEFAULT) return modbus_get_result_typed(self(net)->master, unit_of(dev), item, &t, value);
    int16_t v = 0;
    const int rc = modbus_get_result(self(net)->master, unit_of(dev), item, &v);
    *value = v;
    return rc;
}

// Truncated toward zero; outside int the nearest int (0 for not a number)
// with 46 when nothing else failed.
Status mbtcp_result_integer(Network* net, Device* dev, const char* item, const char* flag, int* out) {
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

Status mbtcp_result_float(Network* net, Device* dev, const char* item, const char* flag, double* out) {
    double v;
    int rc = value_of(net, dev, item, flag, &v);
    if (out) *out = v;
    return result(rc);
}

Status mbtcp_connect(Network* net) {
    ModbusNetwork* n = self(net);
    return result(tcp_connect(n->transport, text_or_empty(n->address), n->port, kConnectTimeoutMs));
}

Status mbtcp_flush(Network* net) {
    ModbusNetwork* n = self(net);
    if (!n->transport->connected) {
        host.log_error(kDisconnected);
        Status s = mbtcp_connect(net);
        if (!status_is_ok(s)) return s;
    }
    int rc = modbus_flush(n->master);
    if (rc == MODBUS_ENOTCONN || !n->transport->connected) {
        host.log_error(kDisconnected);
        if (tcp_connect(n->transport, text_or_empty(n->address), n->port, kConnectTimeoutMs) != MODBUS_OK) {
            host.log_error(kReconnectFailed);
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
    tcp_free(n->transport);
    n->transport = nullptr;
    free(n->address);
    n->address = nullptr;
    free(n->describe);
    n->describe = nullptr;
}

Status mbtcp_disconnect(Network* net) {
    tcp_close(self(net)->transport);
    return host.status_ok();
}

const char* mbtcp_describe(Network* net) {
    ModbusNetwork* n = self(net);
    if (!n->describe) rebuild_describe(n);
    return text_or_empty(n->describe);
}

const char* mbtcp_type_name(Network*) { return kTypeName; }

const NetworkOps ops = {
    .request_integer = mbtcp_request, .write_integer = mbtcp_write_integer, .request_float = mbtcp_request,
    .write_float = mbtcp_write_float, .flush = mbtcp_flush, .result_integer = mbtcp_result_integer,
    .result_float = mbtcp_result_float, .reset = mbtcp_reset, .destroy = mbtcp_destroy,
    .connect = mbtcp_connect, .disconnect = mbtcp_disconnect, .describe = mbtcp_describe,
    .type_name = mbtcp_type_name};

Network* factory(void* host_handle) {
    Network* net = kit_network_create(host, host_handle, &network_type, ops, sizeof(ModbusNetwork));
    ModbusNetwork* n = self(net);
    n->transport = tcp_new();
    n->master = modbus_master_new(n->transport);
    n->address = strdup("");
    n->port = kDefaultPort;
    n->describe = nullptr;
    return net;
}

// init logs its line, sets the type cookie, then registers the type.
const KitPlugin plugin = {&host, &network_type, kTypeName, factory, KIT_COOKIE_THEN_REGISTER,
                          " * MODBUS/TCP plugin initialized"};

} // namespace

KIT_PLUGIN_ENTRY_POINTS(plugin, "network-modbus", "MODBUS", "MODBUS over RTU or TCP/IP")
