// A test-only plugin file whose init fails (returns 0).
#include "plugin/plugin_api.h"

namespace {
int init(HostApi) { return 0; }
int unload(void) { return 1; }
const PluginInfo info = {"plugin-badinit", "Fails its init", "Fails its init", init, unload};
}  // namespace

extern "C" QV_EXPORT const PluginInfo* get_plugin_info(void) { return &info; }
