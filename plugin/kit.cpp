// The plugin kit: network records from a table, init and unload steps, and
// option handlers driven by a table.
#include "plugin/kit.h"

#include <cstring>

#include "base/text.h"

namespace {

// One slot from the table: the plugin's operation, or null when the table
// says so, or else the value network_init gave.
template <typename Op> void fill(Op& slot, Op op, NetworkSlot which, unsigned null_slots) {
    // The plugin's operation always wins. With no operation, a set bit in null_slots clears the
    // slot; otherwise the slot keeps the value network_init put there. For example, a null flush
    // with null_slots = slot_bit(SLOT_FLUSH) (1u << 7, so 128) leaves flush null. A null_slots bit
    // has no effect when the operation is given.
    if (op)
        slot = op;
    else if (null_slots & slot_bit(which))
        slot = nullptr;
}

} // namespace

// Each of the sixteen operation slots goes through fill. slot0 and slot15 are not touched here, so
// they keep whatever network_init wrote.
Network* kit_network_create(const HostApi& host, void* host_handle, const NetworkType* type,
                            const NetworkOps& ops, size_t record_size) {
    Network* net = host.network_alloc(static_cast<int>(record_size));
    if (!net) return nullptr;
    // network_init must run before the fills: it writes the host's defaults, and the fills only
    // overwrite where the table says so.
    host.network_init(net, host_handle, type);
    const unsigned z = ops.null_slots;
    fill(net->request_integer, ops.request_integer, SLOT_REQUEST_INTEGER, z);
    fill(net->write_integer, ops.write_integer, SLOT_WRITE_INTEGER, z);
    fill(net->request_float, ops.request_float, SLOT_REQUEST_FLOAT, z);
    fill(net->write_float, ops.write_float, SLOT_WRITE_FLOAT, z);
    fill(net->request_buf, ops.request_buf, SLOT_REQUEST_BUF, z);
    fill(net->write_buf, ops.write_buf, SLOT_WRITE_BUF, z);
    fill(net->flush, ops.flush, SLOT_FLUSH, z);
    fill(net->result_integer, ops.result_integer, SLOT_RESULT_INTEGER, z);
    fill(net->result_float, ops.result_float, SLOT_RESULT_FLOAT, z);
    fill(net->result_buf, ops.result_buf, SLOT_RESULT_BUF, z);
    fill(net->reset, ops.reset, SLOT_RESET, z);
    fill(net->destroy, ops.destroy, SLOT_DESTROY, z);
    fill(net->connect, ops.connect, SLOT_CONNECT, z);
    fill(net->disconnect, ops.disconnect, SLOT_DISCONNECT, z);
    fill(net->describe, ops.describe, SLOT_DESCRIBE, z);
    fill(net->type_name, ops.type_name, SLOT_TYPE_NAME, z);
    return net;
}

// The host's services are copied into *plugin.host first, so the rest of the plugin can reach
// them. The cookie is set before or after register_network_type depending on plugin.order. The
// result is always 1.
int kit_plugin_init(const KitPlugin& plugin, HostApi host) {
    *plugin.host = host;
    // init_log goes in as the argument of "%s", so any percent sign in it is printed and never
    // read as a format.
    if (plugin.init_log) host.log_info("%s", plugin.init_log);
    if (plugin.order == KIT_COOKIE_THEN_REGISTER) plugin.type->type_cookie = host.type_cookie;
    host.register_network_type(plugin.type_name, plugin.factory);
    if (plugin.order == KIT_REGISTER_THEN_COOKIE) plugin.type->type_cookie = host.type_cookie;
    return 1;
}

// Uses the services kept by kit_plugin_init, so it needs that init to have run first.
int kit_plugin_unload(const KitPlugin& plugin) {
    plugin.host->unregister_network_type(plugin.type_name);
    return 1;
}

namespace {

// Scans linearly and returns the first row whose kind and key both match. The same key declared
// with the other kind is not found.
const KitOption* row_of(const KitOptionTable& table, const char* key, int kind) {
    for (size_t i = 0; i < table.count; i++) {
        const KitOption& row = table.rows[i];
        if (row.kind == kind && same_text(key, row.key)) return &row;
    }
    return nullptr;
}

// row.field is a byte offset into the state object. T is int for integer rows and char* for text
// rows.
template <typename T> T& field_of(void* state, const KitOption& row) {
    return *reinterpret_cast<T*>(static_cast<char*>(state) + row.field);
}

} // namespace

// Uses the row's setter when it has one, else writes the int field. changed runs after either
// path.
void kit_option_set_integer(const KitOptionTable& table, Network* net, const char* key, int value) {
    const KitOption* row = row_of(table, key, QV_OPTION_INTEGER);
    if (!row) return;
    void* state = table.state(net);
    if (row->set_integer)
        row->set_integer(state, value);
    else
        field_of<int>(state, *row) = value;
    if (row->changed) row->changed(state);
}

void kit_option_set_string(const KitOptionTable& table, Network* net, const char* key, const char* value) {
    const KitOption* row = row_of(table, key, QV_OPTION_STRING);
    if (!row) return;
    void* state = table.state(net);
    // set_text frees the previous text and stores a copy of value, or null when value is null.
    if (row->set_string)
        row->set_string(state, value);
    else
        set_text(&field_of<char*>(state, *row), value);
    if (row->changed) row->changed(state);
}

void kit_option_get_integer(const KitOptionTable& table, Network* net, const char* key, int* out) {
    const KitOption* row = row_of(table, key, QV_OPTION_INTEGER);
    if (!row || !out) return;
    void* state = table.state(net);
    *out = row->get_integer ? row->get_integer(state) : field_of<int>(state, *row);
}

// The pointer handed out points into the state. A later set of the same field frees it.
void kit_option_get_string(const KitOptionTable& table, Network* net, const char* key, const char** out) {
    const KitOption* row = row_of(table, key, QV_OPTION_STRING);
    if (!row || !out) return;
    void* state = table.state(net);
    *out = text_or_empty(row->get_string ? row->get_string(state) : field_of<char*>(state, *row));
}
