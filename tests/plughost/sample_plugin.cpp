// A minimal network plugin that checks the test host itself.
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "plugin/plugin_api.h"

namespace {

HostApi host;
const OptionDesc options[] = {{"name", "A text", 1}, {"count", "A number", 0}, {nullptr, nullptr, 0}};
struct State {
    char* name = nullptr;
    int count = 3;
};
struct SampleNetwork {
    Network net;
    State* state;
};
State* state_of(Network* n) { return reinterpret_cast<SampleNetwork*>(n)->state; }

extern "C" {
void set_integer(Network* n, const char* key, int v) {
    if (same_text(key, "count")) state_of(n)->count = v;
}
void set_string(Network* n, const char* key, const char* v) {
    if (same_text(key, "name")) set_text(&state_of(n)->name, v);
}
void get_integer(Network* n, const char* key, int* out) {
    if (same_text(key, "count")) *out = state_of(n)->count;
}
void get_string(Network* n, const char* key, const char** out) {
    if (same_text(key, "name")) *out = text_or_empty(state_of(n)->name);
}
}

NetworkType type = {options, 0, set_integer, set_string, nullptr, get_integer, get_string, nullptr};

extern "C" {
Status s_connect(Network* n) {
    if (state_of(n)->count < 0) return host.status_error(5, 7);
    host.log_info("connected %s", text_or_empty(state_of(n)->name));
    return host.status_ok();
}
Status s_disconnect(Network*) { return host.status_ok(); }
void s_destroy(Network* n) {
    std::free(state_of(n)->name);
    delete state_of(n);
}
const char* s_type(Network*) { return "sample"; }
Network* factory(void* handle) {
    auto* n = reinterpret_cast<SampleNetwork*>(host.network_alloc(sizeof(SampleNetwork)));
    host.network_init(&n->net, handle, &type);
    n->state = new State;
    n->net.connect = s_connect;
    n->net.disconnect = s_disconnect;
    n->net.destroy = s_destroy;
    n->net.type_name = s_type;
    return &n->net;
}
int init(HostApi api) {
    host = api;
    type.type_cookie = api.type_cookie;
    host.register_network_type("sample", factory);
    return 1;
}
int unload(void) {
    host.unregister_network_type("sample");
    return 1;
}
const PluginInfo info = {"network-sample", "Sample", "Sample", init, unload};
QV_EXPORT const PluginInfo* get_plugin_info(void) { return &info; }
}

} // namespace
