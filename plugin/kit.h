// The plugin kit: what every network plugin does the same way, written once.
//
// - A network's operations are one static const NetworkOps table;
//   kit_network_create makes the record from it.
// - A plugin's init and unload steps (keep the host's services, set the
//   type cookie, register the type, an optional first log line) come from
//   one KitPlugin record, in the order the record names.
// - A network type's option handlers are driven by its option table: each
//   row says where its value lives, and one set of handlers serves them all.
//
// Plugins link the kit statically; none of its names are exported.
#ifndef QV_PLUGIN_KIT_H
#define QV_PLUGIN_KIT_H

#include <array>
#include <cstddef>
#include <iterator>

#include "plugin/plugin_api.h"
#include "plugin/slots.h"
#include "plugin/status.h"

// ---- Network records ----

// A network's operations, named as the slots of the Network record. A null
// operation keeps the slot's value from network_init (the host's own),
// unless null_slots names the slot: then the slot is set to null. slot0 and
// slot15 belong to the host and are never written.
struct NetworkOps {
    decltype(Network::request_integer) request_integer = nullptr;
    decltype(Network::write_integer) write_integer = nullptr;
    decltype(Network::request_float) request_float = nullptr;
    decltype(Network::write_float) write_float = nullptr;
    decltype(Network::request_buf) request_buf = nullptr;
    decltype(Network::write_buf) write_buf = nullptr;
    decltype(Network::flush) flush = nullptr;
    decltype(Network::result_integer) result_integer = nullptr;
    decltype(Network::result_float) result_float = nullptr;
    decltype(Network::result_buf) result_buf = nullptr;
    decltype(Network::reset) reset = nullptr;
    decltype(Network::destroy) destroy = nullptr;
    decltype(Network::connect) connect = nullptr;
    decltype(Network::disconnect) disconnect = nullptr;
    decltype(Network::describe) describe = nullptr;
    decltype(Network::type_name) type_name = nullptr;
    unsigned null_slots = 0; // slot_bit(...) | ...
};

// network_alloc of record_size bytes, network_init with the type, then the
// operations of ops into the slots. Null when network_alloc gives null.
Network* kit_network_create(const HostApi& host, void* host_handle, const NetworkType* type,
                            const NetworkOps& ops, size_t record_size);

// ---- Plugin init and unload ----

enum KitInitOrder {
    KIT_COOKIE_THEN_REGISTER, // the type cookie is in place before the type is registered
    KIT_REGISTER_THEN_COOKIE, // the type is registered first, then the cookie set
};

// One network plugin: its one type and the steps of its init.
struct KitPlugin {
    HostApi* host;          // where the plugin keeps the host's services
    NetworkType* type;      // gets the host's type cookie
    const char* type_name;
    NetworkFactory factory;
    KitInitOrder order;
    const char* init_log;   // logged with log_info before the other steps, or null
};

// Keeps the services, logs init_log, sets the cookie and registers the type
// in the plugin's order; 1.
int kit_plugin_init(const KitPlugin& plugin, HostApi host);
// Unregisters the type; 1.
int kit_plugin_unload(const KitPlugin& plugin);

// The PluginInfo of a plugin file.
constexpr PluginInfo kit_plugin_info(const char* name, const char* short_description,
                                     const char* long_description, int (*init)(HostApi),
                                     int (*unload)(void)) {
    return PluginInfo{name, short_description, long_description, init, unload};
}

// The three entry points a network plugin file exports: plugin_init and
// plugin_unload run the KitPlugin record `kit`, and get_plugin_info gives a
// PluginInfo whose init and unload are those two. Used once, at file scope.
#define KIT_PLUGIN_ENTRY_POINTS(kit, name, short_description, long_description)              \
    extern "C" {                                                                             \
    QV_EXPORT int plugin_init(HostApi host) { return kit_plugin_init(kit, host); }          \
    QV_EXPORT int plugin_unload(void) { return kit_plugin_unload(kit); }                    \
    QV_EXPORT const PluginInfo* get_plugin_info(void) {                                      \
        static const PluginInfo info =                                                       \
            kit_plugin_info(name, short_description, long_description, plugin_init, plugin_unload); \
        return &info;                                                                        \
    }                                                                                        \
    }

// ---- Options ----

// One option of a network type and where its value lives in the plugin's
// state (the object that KitOptionTable::state gives for a network). By
// default an integer option is an int field and a text option an owned
// char* field (set with set_text) at `field`; the accessors below replace
// the field where the value is kept elsewhere.
struct KitOption {
    const char* key = nullptr;
    const char* description = nullptr;
    int kind = QV_OPTION_INTEGER; // or QV_OPTION_STRING
    size_t field = 0;
    void (*set_integer)(void* state, int value) = nullptr;
    int (*get_integer)(void* state) = nullptr;
    void (*set_string)(void* state, const char* value) = nullptr;
    const char* (*get_string)(void* state) = nullptr;
    void (*changed)(void* state) = nullptr; // after every set: texts built from the options
};

struct KitOptionTable {
    const KitOption* rows;
    size_t count;
    void* (*state)(Network* net);
};

// The handlers of a NetworkType, for any table. A key that names no row of
// the handler's kind is ignored; a null out is left alone. A text reads as
// "" while it is null.
void kit_option_set_integer(const KitOptionTable& table, Network* net, const char* key, int value);
void kit_option_set_string(const KitOptionTable& table, Network* net, const char* key, const char* value);
void kit_option_get_integer(const KitOptionTable& table, Network* net, const char* key, int* out);
void kit_option_get_string(const KitOptionTable& table, Network* net, const char* key, const char** out);

template <const KitOptionTable& T> void kit_set_integer(Network* net, const char* key, int value) {
    kit_option_set_integer(T, net, key, value);
}
template <const KitOptionTable& T> void kit_set_string(Network* net, const char* key, const char* value) {
    kit_option_set_string(T, net, key, value);
}
template <const KitOptionTable& T> void kit_get_integer(Network* net, const char* key, int* out) {
    kit_option_get_integer(T, net, key, out);
}
template <const KitOptionTable& T> void kit_get_string(Network* net, const char* key, const char** out) {
    kit_option_get_string(T, net, key, out);
}

// The OptionDesc table the host reads (the rows' keys, descriptions and
// kinds, then a row of zeros).
template <size_t N> constexpr std::array<OptionDesc, N + 1> kit_option_descs(const KitOption (&rows)[N]) {
    std::array<OptionDesc, N + 1> descs{};
    for (size_t i = 0; i < N; i++) descs[i] = OptionDesc{rows[i].key, rows[i].description, rows[i].kind};
    return descs;
}

// A NetworkType whose option handlers serve table T; the cookie comes at init.
template <const KitOptionTable& T> constexpr NetworkType kit_network_type_of(const OptionDesc* options) {
    return NetworkType{options,           0, kit_set_integer<T>, kit_set_string<T>, nullptr,
                       kit_get_integer<T>, kit_get_string<T>, nullptr};
}

// The option table of Rows, whose values live in the object State gives.
template <const auto& Rows, void* (*State)(Network*)> struct KitOptionsOf {
    static constexpr KitOptionTable table = {Rows, std::size(Rows), State};
    static constexpr auto descs = kit_option_descs(Rows);
};

// The NetworkType of a plugin with these option rows:
//     NetworkType g_type = kit_network_type<kOptionRows, option_state>();
template <const auto& Rows, void* (*State)(Network*)> constexpr NetworkType kit_network_type() {
    using Options = KitOptionsOf<Rows, State>;
    return kit_network_type_of<Options::table>(Options::descs.data());
}

#endif // QV_PLUGIN_KIT_H
