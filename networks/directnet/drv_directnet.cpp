// drv_directnet: the "directnet" network type. DirectNET slaves on one
// serial port: a device is a slave node (its hardware text in decimal), an
// item a memory location of the slave (V2000, TA0, CTA0, VX20, Q3, ...),
// and the flag text how the value is coded (r IEEE single, d 4 bytes,
// b binary, otherwise 2 bytes BCD). Requests are queued, flush runs every
// exchange once, results are looked up in the queue.
//
// Decisions where the behaviour was open:
// - A node outside 0..255, or an item whose element address does not fit
//   the header (Q without digits, numbers too large), is an unavailable
//   item (8): nothing is sent for it.
// - BCD codes the magnitude of a negative value.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/text.h"
#include "dnet_item.h"
#include "dquarvo.h"
#include "plugin/kit.h"

namespace {

// The status domain that result() reports every DirectNET code under, so a host error carries both
// this domain and the code from dnet_status_text's list.
constexpr int kDomain = 2;
constexpr const char* kTypeName = "directnet";

// The host's functions, reached by the kit through kPlugin's pointer to this variable; result()
// and the connect and flush operations call through it.
HostApi g_host;

// Per-network settings and line. The option rows write straight into these fields by offset. The
// defaults make a 9600 baud 8N1 ASCII line, and factory sets the port to "COM1". conn holds the
// open port and the request queue, and description caches the text built by describe_changed.
struct DnetState {
    char* port = nullptr;
    int parity = DNET_PARITY_NONE;
    int stop_bits = 1;
    int data_bits = 8;
    int mode = DNET_MODE_ASCII;
    int speed = 9600;
    DnetConn conn;
    char* description = nullptr;
};

// The kit allocates sizeof(DnetNetwork) bytes with net first, so the Network pointer the host
// hands to every operation can be cast back to this record. state is allocated separately in
// factory.
struct DnetNetwork {
    Network net;
    DnetState* state;
};

DnetState* state_of(Network* net) { return reinterpret_cast<DnetNetwork*>(net)->state; }
DnetConn* conn_of(Network* net) { return &state_of(net)->conn; }

Status result(int code) { return code ? g_host.status_error(kDomain, code) : g_host.status_ok(); }

char parity_letter(int parity) {
    switch (parity) {
    case DNET_PARITY_NONE: return 'N';
    case DNET_PARITY_EVEN: return 'E';
    case DNET_PARITY_ODD: return 'O';
    default: return '?';
    }
}

// Rebuilds the cached description after any option change. For example, port COM1, 8 data bits, no
// parity, 1 stop bit and 9600 give "COM1 8N1 9600 baud". An unknown parity shows as '?', and the
// text is cut at 511 characters.
void describe_changed(void* state) {
    auto* st = static_cast<DnetState*>(state);
    char text[512];
    std::snprintf(text, sizeof text, "%s %d%c%d %d baud", text_or_empty(st->port), st->data_bits,
                  parity_letter(st->parity), st->stop_bits, st->speed);
    set_text(&st->description, text);
}

void* option_state(Network* net) { return state_of(net); }

// Every row calls describe_changed, so the description follows each option change, including mode,
// which the text does not show.
constexpr KitOption kOptionRows[] = {
    {.key = "port", .description = "Serial port", .kind = QV_OPTION_STRING, .field = offsetof(DnetState, port),
     .changed = describe_changed},
    {.key = "speed", .description = "Baud rate", .field = offsetof(DnetState, speed), .changed = describe_changed},
    {.key = "parity", .description = "Parity bits", .field = offsetof(DnetState, parity), .changed = describe_changed},
    {.key = "stopbit", .description = "Stop bits", .field = offsetof(DnetState, stop_bits),
     .changed = describe_changed},
    {.key = "databits", .description = "Data bits", .field = offsetof(DnetState, data_bits),
     .changed = describe_changed},
    {.key = "mode", .description = "HEX or ASCII mode", .field = offsetof(DnetState, mode),
     .changed = describe_changed},
};
NetworkType g_type = kit_network_type<kOptionRows, option_state>();

// One request's place on the line: node, item and coding.
struct Target {
    int node;
    DnetItem item;
    DnetCoding coding;
};

// Fails only when the item text names no location. The node is not range-checked here;
// dnet_queue_read, dnet_queue_write and dnet_lookup reject a node outside 0..255 or an element
// outside 0..0xFFFF with code 8.
bool target_of(Device* dev, const char* item, const char* flag, Target* t) {
    if (!dnet_parse_item(item, &t->item)) return false;
    t->node = decimal_to_int(dev ? dev->hardware : nullptr);
    t->coding = dnet_coding(flag, t->item.type);
    return true;
}

// Serves both integer and float requests, because the flag alone fixes the size: 4 bytes for r or
// d, else 2.
Status dnet_request(Network* net, Device* dev, const char* item, const char* flag) {
    Target t;
    if (!target_of(dev, item, flag, &t)) return result(DNET_UNAVAILABLE_ITEM);
    return result(dnet_queue_read(conn_of(net), t.node, t.item.type, t.item.address, t.coding.bytes()));
}

Status queue_bytes(Network* net, const Target& t, const uint8_t* bytes, int n) {
    return result(dnet_queue_write(conn_of(net), t.node, t.item.type, t.item.address, bytes, n));
}

// Declared ahead because dnet_write_integer hands IEEE-coded items to it.
Status dnet_write_float(Network* net, Device* dev, const char* item, const char* flag, double value);

// The two write paths hand off to each other only when the flag's coding does not match the
// value's kind. The second call then sees a matching coding, so the calls never loop. For example,
// writing 12.7 to a non-IEEE item truncates it to 12 and encodes it as an integer.
Status dnet_write_integer(Network* net, Device* dev, const char* item, const char* flag, int value) {
    Target t;
    if (!target_of(dev, item, flag, &t)) return result(DNET_UNAVAILABLE_ITEM);
    if (t.coding.ieee) return dnet_write_float(net, dev, item, flag, value);
    uint8_t bytes[4];
    dnet_encode_int(value, t.coding, bytes);
    return queue_bytes(net, t, bytes, t.coding.bytes());
}

Status dnet_write_float(Network* net, Device* dev, const char* item, const char* flag, double value) {
    Target t;
    if (!target_of(dev, item, flag, &t)) return result(DNET_UNAVAILABLE_ITEM);
    if (!t.coding.ieee) return dnet_write_integer(net, dev, item, flag, dnet_truncate(value));
    uint8_t bytes[4];
    dnet_encode_float(static_cast<float>(value), bytes);
    return queue_bytes(net, t, bytes, 4);
}

// The flag is ignored (null gives the type's default coding), and size bytes are queued as they
// are. The queue splits them into elements of the type's size.
Status dnet_request_buf(Network* net, Device* dev, const char* item, const char*, int size) {
    Target t;
    if (!target_of(dev, item, nullptr, &t)) return result(DNET_UNAVAILABLE_ITEM);
    return result(dnet_queue_read(conn_of(net), t.node, t.item.type, t.item.address, size));
}

Status dnet_write_buf(Network* net, Device* dev, const char* item, const char*, const void* data, int length) {
    Target t;
    if (!target_of(dev, item, nullptr, &t)) return result(DNET_UNAVAILABLE_ITEM);
    return queue_bytes(net, t, static_cast<const uint8_t*>(data), length);
}

// Always reports success. Each entry's own status is kept in the queue and only comes out through
// the later result lookups.
Status dnet_flush_op(Network* net) {
    dnet_flush(conn_of(net));
    return g_host.status_ok();
}

Status dnet_result_float(Network* net, Device* dev, const char* item, const char* flag, double* out);

// An IEEE item is read as a float and truncated. Otherwise the 2 or 4 coded bytes are looked up
// and decoded. *out is left unchanged unless the lookup returns 0, which means every contributing
// entry succeeded.
Status dnet_result_integer(Network* net, Device* dev, const char* item, const char* flag, int* out) {
    Target t;
    if (!target_of(dev, item, flag, &t)) return result(DNET_UNAVAILABLE_ITEM);
    if (t.coding.ieee) {
        double v = 0;
        Status s = dnet_result_float(net, dev, item, flag, &v);
        if (out && status_is_ok(s)) *out = dnet_truncate(v);
        return s;
    }
    uint8_t bytes[4] = {};
    int code = dnet_lookup(conn_of(net), t.node, t.item.type, t.item.address, bytes, t.coding.bytes());
    if (code == 0 && out) *out = dnet_decode_int(bytes, t.coding);
    return result(code);
}

// The mirror of dnet_result_integer: a non-IEEE item is decoded as an integer and widened, and an
// IEEE item decodes its 4 looked-up bytes.
Status dnet_result_float(Network* net, Device* dev, const char* item, const char* flag, double* out) {
    Target t;
    if (!target_of(dev, item, flag, &t)) return result(DNET_UNAVAILABLE_ITEM);
    if (!t.coding.ieee) {
        int v = 0;
        Status s = dnet_result_integer(net, dev, item, flag, &v);
        if (out && status_is_ok(s)) *out = v;
        return s;
    }
    uint8_t bytes[4] = {};
    int code = dnet_lookup(conn_of(net), t.node, t.item.type, t.item.address, bytes, 4);
    if (code == 0 && out) *out = dnet_decode_float(bytes);
    return result(code);
}

// Copies the raw bytes; an element missing from the queue gives DNET_NOT_FOUND (16).
Status dnet_result_buf(Network* net, Device* dev, const char* item, const char*, void* buffer, int size) {
    Target t;
    if (!target_of(dev, item, nullptr, &t)) return result(DNET_UNAVAILABLE_ITEM);
    return result(dnet_lookup(conn_of(net), t.node, t.item.type, t.item.address, buffer, size));
}

Status dnet_reset_op(Network* net) {
    dnet_reset(conn_of(net));
    return g_host.status_ok();
}

// The queue goes with the deleted state. Setting state to null lets a repeated destroy return
// early.
void dnet_destroy(Network* net) {
    DnetState* st = state_of(net);
    if (!st) return;
    dnet_close(&st->conn);
    free(st->port);
    free(st->description);
    delete st;
    reinterpret_cast<DnetNetwork*>(net)->state = nullptr;
}

// A network the host still counts as connected is disconnected first. dnet_open also closes any
// port that is still open before reopening, and returns 0 or a code from 1 to 7.
Status dnet_connect(Network* net) {
    if (g_host.network_is_connected && g_host.network_is_connected(net) && g_host.network_disconnect)
        g_host.network_disconnect(net);
    DnetState* st = state_of(net);
    return result(dnet_open(&st->conn, text_or_empty(st->port), st->speed, st->parity, st->stop_bits,
                            st->data_bits, st->mode));
}

// The port stays open until the next connect or destroy.
Status dnet_disconnect(Network*) { return g_host.status_ok(); }

// Builds the description on first use, when no option change has built it yet.
const char* dnet_describe(Network* net) {
    DnetState* st = state_of(net);
    if (!st->description) describe_changed(st);
    return text_or_empty(st->description);
}

const char* dnet_type_name(Network*) { return kTypeName; }

const NetworkOps kOps = {
    .request_integer = dnet_request, .write_integer = dnet_write_integer, .request_float = dnet_request,
    .write_float = dnet_write_float, .request_buf = dnet_request_buf, .write_buf = dnet_write_buf,
    .flush = dnet_flush_op, .result_integer = dnet_result_integer, .result_float = dnet_result_float,
    .result_buf = dnet_result_buf, .reset = dnet_reset_op, .destroy = dnet_destroy, .connect = dnet_connect,
    .disconnect = dnet_disconnect, .describe = dnet_describe, .type_name = dnet_type_name};

// The "COM1" copy comes from strdup, so dnet_destroy releases it with free, while the state itself
// is released with delete.
Network* factory(void* host_handle) {
    Network* net = kit_network_create(g_host, host_handle, &g_type, kOps, sizeof(DnetNetwork));
    if (!net) return nullptr;
    auto* st = new DnetState;
    st->port = strdup("COM1");
    reinterpret_cast<DnetNetwork*>(net)->state = st;
    return net;
}

// The last field is the init log line, so none is logged. This type is registered before its
// cookie is set.
const KitPlugin kPlugin = {&g_host, &g_type, kTypeName, factory, KIT_REGISTER_THEN_COOKIE, nullptr};

} // namespace

KIT_PLUGIN_ENTRY_POINTS(kPlugin, "network-dnet", "DirectNET network", "DirectNET network")
