// Plugins, the network types they register, and the HostApi services.
//
// Decisions where the contract leaves the choice to the host:
// - Status: success is {1, 0}; a failure is {-1 - domain, code}, which can
//   never equal success (plugin/status.h).
// - network_init fills every slot with the host's own functions: slots 0
//   and 15 hold the host's record of the network and a marker; the
//   operation slots return the failure {HOST_DOMAIN, HOST_NO_OPERATION}
//   (destroy does nothing, describe and type_name give ""). A batch treats
//   such a slot (and a null one) as missing: its items get status 1.
// - network_disconnect calls the plugin's own disconnect slot and marks the
//   network as not connected.
// - network_alloc gives zeroed memory of at least the size of the slots;
//   the host frees it after destroy.
#include "plugins.h"

#include <cstdarg>
#include <cstdlib>
#include <map>
#include <mutex>

#include "log.h"
#include "platform/dynlib.h"
#include "plugin/host_slots.h"
#include "plugin/loader.h"
#include "runtime.h"

namespace {

const uintptr_t SLOT15_MARK = 0x71766e74u;  // "qvnt": marks records made by network_init

struct TypeEntry {
    NetworkFactory factory;
    size_t plugin;
};

std::mutex types_mutex;
std::map<std::string, TypeEntry> types;
size_t current_plugin = 0;

const Network HOST_SLOTS = MissingOperation<HOST_DOMAIN, HOST_NO_OPERATION>::slots();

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
    HostNetwork* hn = host_network_of(net);
    if (!hn) return;
    if (slot_provided(net, SLOT_DISCONNECT)) net->disconnect(net);
    hn->connected = false;
}

int api_network_is_connected(Network* net) {
    HostNetwork* hn = host_network_of(net);
    return hn && hn->connected ? 1 : 0;
}

void api_network_lock(Network* net, int) {
    if (HostNetwork* hn = host_network_of(net)) hn->lock.lock();
}

void api_network_unlock(Network* net) {
    if (HostNetwork* hn = host_network_of(net)) hn->lock.unlock();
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

// The configuration error of a plugin that does not load.
std::string load_error(const Runtime& rt, const std::string& name, const std::string& path, const std::string& what) {
    return config_error(rt.config.file, "host", "plugins", "plugin " + name + " (" + path + ") " + what);
}

std::string open_error(PluginLoadResult r, const std::string& detail) {
    switch (r) {
    case PLUGIN_NOT_OPENED: return "cannot be loaded: " + detail;
    case PLUGIN_NO_ENTRY: return "has no get_plugin_info: " + detail;
    default: return "gives no plugin information or no init";
    }
}

}  // namespace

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

HostNetwork* host_network_of(Network* net) {
    if (!net || reinterpret_cast<uintptr_t>(net->slot15) != SLOT15_MARK) return nullptr;
    return static_cast<HostNetwork*>(net->slot0);
}

bool slot_provided(const Network* net, NetworkSlot slot) {
    void* mine = network_slot(net, slot);
    return mine != nullptr && mine != network_slot(&HOST_SLOTS, slot);
}

NetworkFactory find_network_type(const std::string& name, std::string* known) {
    std::lock_guard<std::mutex> g(types_mutex);
    for (auto& [n, e] : types) *known += (known->empty() ? "" : ", ") + n;
    auto it = types.find(name);
    return it != types.end() ? it->second.factory : nullptr;
}

int load_plugins(Runtime& rt, std::string* error) {
    for (const std::string& name : rt.config.plugins) {
        std::string path = rt.config.plugin_dir + "/" + name + PLAT_DYNLIB_SUFFIX;
        PluginFile file;
        std::string detail;
        PluginLoadResult r = plugin_file_open(path.c_str(), &file, &detail);
        if (r != PLUGIN_LOADED) {
            if (start_error(rt, error, load_error(rt, name, path, open_error(r, detail))) != 0) return 1;
            continue;
        }
        LoadedPlugin p;
        p.name = name;
        p.lib = file.lib;
        p.info = file.info;
        p.status_text = file.status_text;
        rt.plugins.push_back(p);
        current_plugin = rt.plugins.size() - 1;
        int result = p.info->init(host_api());
        rt.plugins.back().initialised = true;
        if (result != 1) {
            std::string text = load_error(rt, name, path, "failed to initialise (init gave " + std::to_string(result) + ")");
            if (start_error(rt, error, text) != 0) return 1;
            continue;
        }
        host_log_info("plugin %s loaded: %s (%s)", name.c_str(), p.info->name ? p.info->name : "",
                      p.info->short_description ? p.info->short_description : "");
    }
    return 0;
}

void unload_plugins(Runtime& rt) {
    for (auto it = rt.plugins.rbegin(); it != rt.plugins.rend(); ++it) {
        if (it->initialised && it->info && it->info->unload) it->info->unload();
        PluginFile file{it->lib, it->info};
        plugin_file_close(&file);
        host_log_info("plugin %s unloaded", it->name.c_str());
    }
    rt.plugins.clear();
}

std::string failure_words(Status s) {
    const int domain = status_domain(s), code = status_code(s);
    std::string words = "domain " + std::to_string(domain) + ", code " + std::to_string(code);
    for (const LoadedPlugin& p : runtime().plugins) {
        const char* text = p.status_text ? p.status_text(domain, code) : nullptr;
        if (text && *text) return words + ": " + text;
    }
    return words;
}
