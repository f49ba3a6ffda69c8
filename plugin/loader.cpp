/*
 * Opens a shared library and accepts it only when get_plugin_info gives a PluginInfo with an init.
 * Every failing path closes the library again and leaves *file empty.
 */
#include "plugin/loader.h"

#include "platform/dynlib.h"

PluginLoadResult plugin_file_open(const char* path, PluginFile* file, std::string* detail) {
    *file = PluginFile{};
    void* lib = plat_dynlib_open(path);
    if (!lib) {
        if (detail) *detail = plat_dynlib_error();
        return PLUGIN_NOT_OPENED;
    }
    auto get = reinterpret_cast<GetPluginInfoFn>(plat_dynlib_symbol(lib, "get_plugin_info"));
    if (!get) {
        if (detail) *detail = plat_dynlib_error();
        plat_dynlib_close(lib);
        return PLUGIN_NO_ENTRY;
    }
    const PluginInfo* info = get();
    if (!info || !info->init) {
        plat_dynlib_close(lib);
        return PLUGIN_NO_INFO;
    }
    file->lib = lib;
    file->info = info;
    // A library without plugin_status_text still loads, with status_text null.
    file->status_text = reinterpret_cast<PluginStatusTextFn>(plat_dynlib_symbol(lib, QV_PLUGIN_STATUS_TEXT_NAME));
    return PLUGIN_LOADED;
}

void plugin_file_close(PluginFile* file) {
    if (file->lib) plat_dynlib_close(file->lib);
    *file = PluginFile{};
}
