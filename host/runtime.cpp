// The configured networks and devices: creation through the registered
// factories, options, connect, and shutdown.
//
// At shutdown every network sees disconnect (whether or not its connect
// succeeded), then destroy; plugins are unloaded in reverse load order.
#include "runtime.h"

#include <cstdlib>

#include "log.h"

namespace {

std::string status_text(Status s) { return failure_words(s); }

// The type name, followed by ": " and the network's own description when describe gives a
// non-empty text; for example, type "sim" whose describe gives "port 2" yields "sim: port 2".
std::string describe_of(HostNetwork& hn) {
    std::string d = hn.type_name;
    if (hn.net && hn.net->describe) {
        const char* t = hn.net->describe(hn.net);
        if (t && *t) d += std::string(": ") + t;
    }
    return d;
}

// The factory of every configured network's type, checked before any factory
// runs (null for an unknown type while checking).
int find_factories(Runtime& rt, std::vector<NetworkFactory>* factories, std::string* error) {
    // While only checking, start_error returns 0 and a null factory is still pushed, so factories
    // stays index-aligned with cfg.networks; create_networks relies on this when it skips the
    // nulls.
    const HostConfig& cfg = rt.config;
    for (const NetworkConfig& nc : cfg.networks) {
        std::string known;
        NetworkFactory f = find_network_type(nc.type, &known);
        if (!f && start_error(rt, error,
                              config_error(cfg.file, "network " + nc.name, "type",
                                           "unknown network type '" + nc.type + "' (registered: " +
                                               (known.empty() ? "none" : known) + ")")) != 0)
            return 1;
        factories->push_back(f);
    }
    return 0;
}

// Sets one configured option through the type's handlers.
int set_option(Runtime& rt, const NetworkConfig& nc, HostNetwork& hn, const std::string& key,
               const std::string& value, std::string* error) {
    const HostConfig& cfg = rt.config;
    const NetworkType* type = hn.type;
    const OptionDesc* row = nullptr;
    std::string keys;
    // The option table ends at the first entry with a null key; every key is gathered for the
    // error text, and on a repeated key the first row wins.
    for (const OptionDesc* o = type ? type->options : nullptr; o && o->key; o++) {
        keys += (keys.empty() ? "" : ", ") + std::string(o->key);
        if (!row && key == o->key) row = o;
    }
    std::string sec = "network " + nc.name;
    // While checking, an unknown key is recorded and skipped, and the remaining options are still
    // set.
    if (!row)
        return start_error(rt, error,
                           config_error(cfg.file, sec, key,
                                        "not an option of network type " + nc.type + " (options: " +
                                            (keys.empty() ? "none" : keys) + ")"));
    if (row->kind == QV_OPTION_STRING) {
        if (type->set_string) type->set_string(hn.net, row->key, value.c_str());
        return 0;
    }
    int n = 0;
    // Integer options must parse whole; a failure names the file, the network's section and the
    // key.
    if (!config_parse_int(value, &n))
        return start_error(rt, error, config_error(cfg.file, sec, key, "'" + value + "' is not an integer"));
    if (type->set_integer) type->set_integer(hn.net, row->key, n);
    return 0;
}

// Creates one network through its factory and sets its options.
int create_network(Runtime& rt, const NetworkConfig& nc, NetworkFactory factory, std::string* error) {
    auto hn = std::make_unique<HostNetwork>();
    hn->name = nc.name;
    hn->type_name = nc.type;
    // The factory gets the host record, which network_init must fill, so a valid result has
    // hn->net == net.
    Network* net = factory(hn.get());
    if (!net || hn->net != net) {
        // A record that network_init tied to this host record is kept so shutdown disconnects and
        // destroys it; otherwise the unique_ptr frees the host record on return.
        if (net && host_network_of(net) == hn.get()) {
            rt.networks.push_back(std::move(hn));  // shut down with the others
        }
        return start_error(rt, error, "network " + nc.name + ": the factory of type " + nc.type +
                                          " gave no network record");
    }
    // The reference stays valid after the move, since the vector holds the pointer and not the
    // object.
    HostNetwork& h = *hn;
    rt.networks.push_back(std::move(hn));
    for (const auto& [key, value] : nc.options)
        if (set_option(rt, nc, h, key, value, error) != 0) return 1;
    return 0;
}

void create_devices(Runtime& rt) {
    std::map<std::string, HostNetwork*> by_name;
    // With repeated network names the last one wins; operator[] below gives a null network for a
    // device naming no configured network.
    for (auto& n : rt.networks) by_name[n->name] = n.get();
    for (const DeviceConfig& dc : rt.config.devices) {
        auto d = std::make_unique<HostDevice>();
        d->name = dc.name;
        d->hardware = dc.hardware;
        d->description = dc.description;
        d->has_description = dc.has_description;
        d->network = by_name[dc.network];
        // The id is narrowed to 16 bits, so 65537 becomes 1; by_id then keeps the last device with
        // a given id.
        d->dev.id = static_cast<uint16_t>(dc.id);
        d->dev.type = static_cast<uint8_t>(dc.type);
        // These pointers point into the HostDevice's own strings, valid while the device lives and
        // its strings are not changed.
        d->dev.name = d->name.data();
        d->dev.description = d->has_description ? d->description.data() : nullptr;
        d->dev.hardware = d->hardware.data();
        rt.by_id[d->dev.id] = d.get();
        rt.devices.push_back(std::move(d));
    }
}

}  // namespace

int start_error(Runtime& rt, std::string* error, const std::string& text) {
    if (rt.check_errors) {
        rt.check_errors->push_back(text);
        return 0;
    }
    *error = text;
    return 1;
}

Runtime& runtime() {
    static Runtime rt;
    return rt;
}

int create_networks(Runtime& rt, std::string* error) {
    std::vector<NetworkFactory> factories;
    // Every type is resolved before any factory runs, so an unknown type stops start-up with no
    // network created.
    if (find_factories(rt, &factories, error) != 0) return 1;
    for (size_t i = 0; i < rt.config.networks.size(); i++)
        if (factories[i] && create_network(rt, rt.config.networks[i], factories[i], error) != 0) return 1;
    create_devices(rt);
    return 0;
}

bool connect_network(HostNetwork& hn) {
    Network* net = hn.net;
    if (!slot_provided(net, SLOT_CONNECT)) {
        host_log_error("network %s (%s) has no connect operation", hn.name.c_str(), hn.type_name.c_str());
        return false;
    }
    // The caller holds hn.op but not hn.lock, so a plugin may stop its own thread that waits on
    // that lock.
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
        // A normal-priority hold: connect waits behind any batch queued on that network.
        NetHold g(hn->op, false);
        connect_network(*hn);
    }
}

bool shutdown_runtime(Runtime& rt) {
    bool clean = true;
    // Networks close in reverse creation order, each after its queue's current holder releases it.
    for (auto it = rt.networks.rbegin(); it != rt.networks.rend(); ++it) {
        HostNetwork& hn = **it;
        NetHold g(hn.op, false);
        Network* net = hn.net;
        // The record's net can be null when its factory did not give this record's network.
        if (!net) continue;
        // A missing disconnect slot counts as success.
        Status s = slot_provided(net, SLOT_DISCONNECT) ? net->disconnect(net) : host_status_ok();
        if (!status_is_ok(s)) {
            clean = false;
            host_log_error("network %s: disconnect failed (%s)", hn.name.c_str(), status_text(s).c_str());
        }
        hn.connected = false;
        if (slot_provided(net, SLOT_DESTROY)) net->destroy(net);
        // The record came from calloc in network_alloc, so it is freed only after destroy.
        std::free(net);
        hn.net = nullptr;
        host_log_info("network %s closed", hn.name.c_str());
    }
    // Devices hold pointers to HostNetwork records, so they are cleared before the networks.
    rt.by_id.clear();
    rt.devices.clear();
    rt.networks.clear();
    // Plugins unload last, after every destroy has run.
    unload_plugins(rt);
    return clean;
}
