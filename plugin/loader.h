// Loading a plugin file: open it, find get_plugin_info, take its PluginInfo.
// Shared by qvhost, the in-process test host and the benchmarks; each
// words its own messages from the result code.
#ifndef QV_PLUGIN_LOADER_H
#define QV_PLUGIN_LOADER_H

#include <string>

#include "plugin/plugin_api.h"

enum PluginLoadResult {
    PLUGIN_LOADED = 0,
    PLUGIN_NOT_OPENED,   // the file cannot be loaded (detail: the loader's error)
    PLUGIN_NO_ENTRY,     // no get_plugin_info (detail: the loader's error)
    PLUGIN_NO_INFO,      // get_plugin_info gave null, or a PluginInfo without init
};

struct PluginFile {
    void* lib = nullptr;
    const PluginInfo* info = nullptr;
    PluginStatusTextFn status_text = nullptr;  // optional entry point
};

// Opens path into *file. On a failure the file is closed again, *file stays
// empty and *detail (when not null) holds the loader's error text.
PluginLoadResult plugin_file_open(const char* path, PluginFile* file, std::string* detail);

// Closes the file (after the plugin's unload); nothing for an empty one.
void plugin_file_close(PluginFile* file);

#endif // QV_PLUGIN_LOADER_H
