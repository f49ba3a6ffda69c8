// The host's runtime: loaded plugins, the configured networks and devices.
// The plugin side (loading, HostApi services) is in plugins.h.
#ifndef QV_HOST_RUNTIME_H
#define QV_HOST_RUNTIME_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "netqueue.h"
#include "plugin/plugin_api.h"
#include "plugins.h"

struct HostNetwork {
    std::string name;
    std::string type_name;
    const NetworkType* type = nullptr;
    Network* net = nullptr;
    // Serialises the host's calls of this network's operations: batches
    // take the network in the order of the queue (priority batches first).
    NetQueue op;
    // The network lock of network_lock/network_unlock: held by the host for
    // a whole batch, so a plugin's own thread gets the network only between
    // batches. connect and disconnect run without it, so that a plugin can
    // stop a thread of its own that waits for it.
    std::mutex lock;
    std::atomic<bool> connected{false};
};

struct HostDevice {
    Device dev{};
    HostNetwork* network = nullptr;
    std::string name, description, hardware;
    bool has_description = false;
};

struct LoadedPlugin {
    std::string name;
    void* lib = nullptr;
    const PluginInfo* info = nullptr;
    PluginStatusTextFn status_text = nullptr;  // the words of its failures, when it has them
    bool initialised = false;
};

struct Runtime {
    HostConfig config;
    std::vector<LoadedPlugin> plugins;
    std::vector<std::unique_ptr<HostNetwork>> networks;
    std::vector<std::unique_ptr<HostDevice>> devices;  // config order
    std::map<uint16_t, HostDevice*> by_id;
    // While a configuration is only checked (qvhost --check), start-up
    // errors are collected here and start-up goes on to find the others.
    std::vector<std::string>* check_errors = nullptr;
};

// A start-up error: collected while checking (0: go on), else handed back
// in *error (1: stop).
int start_error(Runtime& rt, std::string* error, const std::string& text);

// The one runtime of this process (the HostApi services reach it).
Runtime& runtime();

// Checks the options of every configured network against its type's table,
// then creates the networks through their factories and sets the options,
// and builds the device table. 0, or 1 with an error naming file, section, key.
int create_networks(Runtime& rt, std::string* error);

// Connects every network (failures are logged; a batch retries).
void connect_networks(Runtime& rt);

// Calls connect on a network that is not connected; the caller holds net.op.
bool connect_network(HostNetwork& hn);

// Disconnects and destroys every network, then unloads every plugin; false
// when a disconnect reported a failure (logged), such as a final save.
bool shutdown_runtime(Runtime& rt);

#endif
