// The flagpost plugin's entry points. It registers no network type: init
// reads flagpost.ini from the daemon's configuration directory and starts the
// watcher thread, which is a client of the daemon (bridge.cpp). The plugin
// file also exports the client library's quarvo_* functions.
//
// init gives 0 when it cannot start (no client, no or a broken
// configuration file), so the daemon reports the plugin as not loaded
// instead of running a bridge that answers nothing; unload then frees.
#include <cstdlib>
#include <new>

#include "base/daemon_port.h"
#include "flagpost/bridge.h"
#include "platform/dynlib.h"
#include "plugin/plugin_api.h"

extern "C" {
QV_EXPORT int plugin_init(HostApi host);
QV_EXPORT int plugin_unload(void);
}

namespace {

Bridge* g_bridge = nullptr;

// init and unload are the exported plugin_init and plugin_unload.
const PluginInfo kInfo = {
    "plugin-flagpost",
    "File communication",
    "Implements the file communication interface of Tavrion",
    plugin_init,
    plugin_unload,
};

int flagpost_unload(void);

int flagpost_init(HostApi host) {
    if (g_bridge) flagpost_unload();  // a second init without unload starts afresh
    Bridge* b = new (std::nothrow) Bridge;
    if (!b) return 0;
    g_bridge = b;
    b->host = host;
    BRIDGE_INFO(*b, "Starting file communication interface");
    b->client = quarvo_new();
    if (!b->client) {
        BRIDGE_ERROR(*b, "Failed to create quarvo object");
        return 0;
    }
    b->directory = FLAGPOST_DEFAULT_DIRECTORY;
    b->requests.reserve(8);
    b->port = daemon_port_from_env();
    quarvo_set_client_info(b->client, FLAGPOST_CLIENT_INFO);
    const char* dir = host.config_dir ? host.config_dir() : nullptr;
    char* path = path_join(dir ? dir : "", "flagpost.ini");
    BRIDGE_INFO(*b, "Loading config from '%s'", path ? path : "");
    int rc = bridge_read_config(*b, path);
    free(path);
    if (rc != 0) return 0;
    bridge_start(*b);
    return b->thread_started ? 1 : 0;
}

int flagpost_unload(void) {
    Bridge* b = g_bridge;
    if (!b) return 1;
    g_bridge = nullptr;
    if (!bridge_stop(*b)) return 1;  // the watcher left behind frees it
    quarvo_delete(b->client);
    delete b;
    return 1;
}

}  // namespace

extern "C" {

QV_EXPORT const PluginInfo* get_plugin_info(void) { return &kInfo; }
QV_EXPORT int plugin_init(HostApi host) {
    // A watcher thread that unload has to leave behind still runs this
    // file's code: the file stays loaded.
    plat_dynlib_pin_self();
    return flagpost_init(host);
}
QV_EXPORT int plugin_unload(void) { return flagpost_unload(); }

}  // extern "C"
