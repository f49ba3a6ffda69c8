// Plugins, network types, networks and the HostApi services.
//
// Decisions where the contract leaves the choice to the host:
// - Status: success is {1, 0}; a failure is {-1 - domain, code}, which can
//   never equal success.
// - network_init fills every slot with the host's own functions: slots 0
//   and 15 hold the host's record of the network and a marker; the
//   operation slots return the failure {HOST_DOMAIN, HOST_NO_OPERATION}
//   (destroy does nothing, describe and type_name give ""). A batch treats
//   such a slot (and a null one) as missing: its items get status 1.
// - network_disconnect calls the plugin's own disconnect slot and marks the
//   network as not connected.
// - network_alloc gives zeroed memory of at least the size of the slots;
//   the host frees it after destroy.
// - At shutdown every network sees disconnect (whether or not its connect
//   succeeded), then destroy; plugins are unloaded in reverse load order.
#include "runtime.h"

#include <cstdlib>
#include <cstring>
#include <set>

#include "log.h"
#include "platform/dynlib.h"

namespace {

const uintptr_t SLOT15_MARK = 0x71766e6574u;  // marks records made by network_init

struct TypeEntry {
    NetworkFactory factory;
    size_t plugin;
};

std::mutex types_mutex;
std::map<std::string, TypeEntry> types;
size_t current_plugin = 0;

HostNetwork* host_of(Network* net) {
    if (!net || reinterpret_cast<uintptr_t>(net->slot15) != SLOT15_MARK) return nullptr;
    return static_cast<HostNetwork*>(net->slot0);
}

Status no_op() { return host_status_error(HOST_DOMAIN, HOST_NO_OPERATION); }

// The host's own slot values.
Status d_request(Network*, Device*, const char*, const char*) { return no_op(); }
Status d_write_integer(Network*, Device*, const char*, const char*, int) { return no_op(); }
Status d_write_float(Network*, Device*, const char*, const char*, double) { return no_op(); }
Status d_request_buf(Network*, Device*, const char*, const char*, int) { return no_op(); }
Status d_write_buf(Network*, Device*, const char*, const char*, const void*, int) { return no_op(); }
Status d_plain(Network*) { return no_op(); }
Status d_result_integer(Network*, Device*, const char*, const char*, int*) { return no_op(); }
Status d_result_float(Network*, Device*, const char*, const char*, double*) { return no_op(); }
Status d_result_buf(Network*, Device*, const char*, const char*, void*, int) { return no_op(); }
void d_destroy(Network*) {}
const char* d_text(Network*) { return ""; }

Network host_slots() {
    Network n{};
    n.request_integer = d_request;
    n.write_integer = d_write_integer;
    n.request_float = d_request;
    n.write_float = d_write_float;
    n.request_buf = d_request_buf;
    n.write_buf = d_write_buf;
    n.flush = d_plain;
    n.result_integer = d_result_integer;
    n.result_float = d_result_float;
    n.result_buf = d_result_buf;
    n.reset = d_plain;
    n.destroy = d_destroy;
    n.connect = d_plain;
    n.disconnect = d_plain;
    n.describe = d_text;
    n.type_name = d_text;
    return n;
}
const Network HOST_SLOTS = host_slots();

// ---- HostApi services ----

Network* api_network_alloc(int size) {
    size_t n = size > 0 ? static_cast<size_t>(size) : 0;
    if (n < sizeof(Network)) n = sizeof(Network);
    void* p = std::calloc(1, n);
    if (!p) {
        host_log_error("out of memory allocating a network record of %zu bytes", n);
        std::abort();  // the contract promises a record, never null
    }
    return static_cast<Network*>(p);
}

void api_network_init(Network* net, void* host_handle, const NetworkType* type) {
    if (!net) return;
    *net = HOST_SLOTS;
    net->slot0 = host_handle;
    net->slot15 = reinterpret_cast<void*>(SLOT15_MARK);
    if (auto* hn = static_cast<HostNetwork*>(host_handle)) {
        hn->net = net;
        hn->type = type;
    }
}

void api_network_disconnect(Network* net) {
    HostNetwork* hn = host_of(net);
    if (!hn) return;
    if (slot_provided(net, 14)) net->disconnect(net);
    hn->connected = false;
}

int api_network_is_connected(Network* net) {
    HostNetwork* hn = host_of(net);
    return hn && hn->connected ? 1 : 0;
}

void api_network_lock(Network* net, int) {
    if (HostNetwork* hn = host_of(net)) hn->lock.lock();
}

void api_network_unlock(Network* net) {
    if (HostNetwork* hn = host_of(net)) hn->lock.unlock();
}

void api_register_network_type(const char* name, NetworkFactory factory) {
    if (!name || !factory) {
        host_log_error("plugin %s registered a network type without name or factory",
                       runtime().plugins.size() > current_plugin ? runtime().plugins[current_plugin].name.c_str() : "?");
        return;
    }
    std::lock_guard<std::mutex> g(types_mutex);
    auto [it, fresh] = types.emplace(name, TypeEntry{factory, current_plugin});
    if (!fresh) {
        host_log_error("network type %s is registered twice; the first registration stands", name);
        return;
    }
    host_log_info("network type %s registered", name);
}

void api_unregister_network_type(const char* name) {
    if (!name) return;
    std::lock_guard<std::mutex> g(types_mutex);
    types.erase(name);
}

const char* api_config_dir() { return runtime().config.config_dir.c_str(); }

void api_log_error(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    host_log_v(true, fmt, args);
    va_end(args);
}

void api_log_info(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    host_log_v(false, fmt, args);
    va_end(args);
}

std::string status_text(Status s) {
    return "domain " + std::to_string(status_domain(s)) + ", code " + std::to_string(status_code(s));
}

std::string describe_of(HostNetwork& hn) {
    std::string d = hn.type_name;
    if (hn.net && hn.net->describe) {
        const char* t = hn.net->describe(hn.net);
        if (t && *t) d += std::string(": ") + t;
    }
    return d;
}

}  // namespace

Runtime& runtime() {
    static Runtime rt;
    return rt;
}

Status host_status_ok() { return Status{1, 0}; }
Status host_status_error(int domain, int code) { return Status{-1 - domain, code}; }
int status_domain(Status s) { return -1 - s.w0; }
int status_code(Status s) { return s.w1; }

HostApi host_api() {
    HostApi api{};
    api.status_error = host_status_error;
    api.status_ok = host_status_ok;
    api.network_alloc = api_network_alloc;
    api.network_init = api_network_init;
    api.network_disconnect = api_network_disconnect;
    api.network_is_connected = api_network_is_connected;
    api.network_lock = api_network_lock;
    api.network_unlock = api_network_unlock;
    api.register_network_type = api_register_network_type;
    api.unregister_network_type = api_unregister_network_type;
    api.config_dir = api_config_dir;
    api.log_error = api_log_error;
    api.log_info = api_log_info;
    api.type_cookie = 0;
    return api;
}

bool slot_provided(const Network* net, int slot) {
    const void* const* mine = reinterpret_cast<const void* const*>(net);
    const void* const* host = reinterpret_cast<const void* const*>(&HOST_SLOTS);
    return mine[slot] != nullptr && mine[slot] != host[slot];
}

int load_plugins(Runtime& rt, std::string* error) {
    for (const std::string& name : rt.config.plugins) {
        std::string path = rt.config.plugin_dir + "/" + name + ".so";
        LoadedPlugin p;
        p.name = name;
        p.lib = plat_dynlib_open(path.c_str());
        if (!p.lib) {
            *error = config_error(rt.config.file, "host", "plugins",
                                  "plugin " + name + " (" + path + ") cannot be loaded: " + plat_dynlib_error());
            return 1;
        }
        auto get = reinterpret_cast<GetPluginInfoFn>(plat_dynlib_symbol(p.lib, "get_plugin_info"));
        if (!get) {
            *error = config_error(rt.config.file, "host", "plugins",
                                  "plugin " + name + " (" + path + ") has no get_plugin_info: " + plat_dynlib_error());
            plat_dynlib_close(p.lib);
            return 1;
        }
        p.info = get();
        if (!p.info || !p.info->init) {
            *error = config_error(rt.config.file, "host", "plugins",
                                  "plugin " + name + " (" + path + ") gives no plugin information or no init");
            plat_dynlib_close(p.lib);
            return 1;
        }
        rt.plugins.push_back(p);
        current_plugin = rt.plugins.size() - 1;
        int r = p.info->init(host_api());
        rt.plugins.back().initialised = true;
        if (r != 1) {
            *error = config_error(rt.config.file, "host", "plugins",
                                  "plugin " + name + " (" + path + ") failed to initialise (init gave " +
                                      std::to_string(r) + ")");
            return 1;
        }
        host_log_info("plugin %s loaded: %s (%s)", name.c_str(), p.info->name ? p.info->name : "",
                      p.info->short_description ? p.info->short_description : "");
    }
    return 0;
}

int create_networks(Runtime& rt, std::string* error) {
    const HostConfig& cfg = rt.config;
    // First check every network against its type's table, before any factory runs.
    std::vector<NetworkFactory> factories;
    for (const NetworkConfig& nc : cfg.networks) {
        std::string sec = "network " + nc.name;
        NetworkFactory f = nullptr;
        std::string known;
        {
            std::lock_guard<std::mutex> g(types_mutex);
            auto it = types.find(nc.type);
            if (it != types.end()) f = it->second.factory;
            for (auto& [n, e] : types) known += (known.empty() ? "" : ", ") + n;
        }
        if (!f) {
            *error = config_error(cfg.file, sec, "type",
                                  "unknown network type '" + nc.type + "' (registered: " +
                                      (known.empty() ? "none" : known) + ")");
            return 1;
        }
        factories.push_back(f);
    }
    for (size_t i = 0; i < cfg.networks.size(); i++) {
        const NetworkConfig& nc = cfg.networks[i];
        std::string sec = "network " + nc.name;
        auto hn = std::make_unique<HostNetwork>();
        hn->name = nc.name;
        hn->type_name = nc.type;
        Network* net = factories[i](hn.get());
        if (!net || hn->net != net) {
            *error = "network " + nc.name + ": the factory of type " + nc.type + " gave no network record";
            if (net && host_of(net) == hn.get()) {
                rt.networks.push_back(std::move(hn));  // shut down with the others
            }
            return 1;
        }
        HostNetwork* h = hn.get();
        rt.networks.push_back(std::move(hn));
        const NetworkType* type = h->type;
        for (const auto& [key, value] : nc.options) {
            const OptionDesc* row = nullptr;
            std::string keys;
            for (const OptionDesc* o = type ? type->options : nullptr; o && o->key; o++) {
                keys += (keys.empty() ? "" : ", ") + std::string(o->key);
                if (!row && key == o->key) row = o;
            }
            if (!row) {
                *error = config_error(cfg.file, sec, key,
                                      "not an option of network type " + nc.type + " (options: " +
                                          (keys.empty() ? "none" : keys) + ")");
                return 1;
            }
            if (row->kind == QV_OPTION_STRING) {
                if (type->set_string) type->set_string(net, row->key, value.c_str());
            } else {
                int n = 0;
                if (!config_parse_int(value, &n)) {
                    *error = config_error(cfg.file, sec, key, "'" + value + "' is not an integer");
                    return 1;
                }
                if (type->set_integer) type->set_integer(net, row->key, n);
            }
        }
    }
    std::map<std::string, HostNetwork*> by_name;
    for (auto& n : rt.networks) by_name[n->name] = n.get();
    for (const DeviceConfig& dc : cfg.devices) {
        auto d = std::make_unique<HostDevice>();
        d->name = dc.name;
        d->hardware = dc.hardware;
        d->description = dc.description;
        d->has_description = dc.has_description;
        d->network = by_name[dc.network];
        d->dev.id = static_cast<uint16_t>(dc.id);
        d->dev.type = static_cast<uint8_t>(dc.type);
        d->dev.name = d->name.data();
        d->dev.description = d->has_description ? d->description.data() : nullptr;
        d->dev.hardware = d->hardware.data();
        rt.by_id[d->dev.id] = d.get();
        rt.devices.push_back(std::move(d));
    }
    return 0;
}

bool connect_network(HostNetwork& hn) {
    Network* net = hn.net;
    if (!slot_provided(net, 13)) {
        host_log_error("network %s (%s) has no connect operation", hn.name.c_str(), hn.type_name.c_str());
        return false;
    }
    Status s = net->connect(net);
    if (status_is_ok(s)) {
        hn.connected = true;
        host_log_info("network %s (%s) connected", hn.name.c_str(), describe_of(hn).c_str());
        return true;
    }
    hn.connected = false;
    host_log_error("network %s (%s): connect failed (%s); a later batch tries again", hn.name.c_str(),
                   describe_of(hn).c_str(), status_text(s).c_str());
    return false;
}

void connect_networks(Runtime& rt) {
    for (auto& hn : rt.networks) {
        std::lock_guard<std::mutex> g(hn->op);
        connect_network(*hn);
    }
}

void shutdown_runtime(Runtime& rt) {
    for (auto it = rt.networks.rbegin(); it != rt.networks.rend(); ++it) {
        HostNetwork& hn = **it;
        std::lock_guard<std::mutex> g(hn.op);
        Network* net = hn.net;
        if (!net) continue;
        if (slot_provided(net, 14)) net->disconnect(net);
        hn.connected = false;
        if (slot_provided(net, 12)) net->destroy(net);
        std::free(net);
        hn.net = nullptr;
        host_log_info("network %s closed", hn.name.c_str());
    }
    rt.by_id.clear();
    rt.devices.clear();
    rt.networks.clear();
    for (auto it = rt.plugins.rbegin(); it != rt.plugins.rend(); ++it) {
        if (it->initialised && it->info && it->info->unload) it->info->unload();
        plat_dynlib_close(it->lib);
        host_log_info("plugin %s unloaded", it->name.c_str());
    }
    rt.plugins.clear();
}
