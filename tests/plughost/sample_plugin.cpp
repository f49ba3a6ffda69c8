// A minimal network plugin that checks the test host itself.
#include <cstddef>
#include <cstdlib>
#include <iterator>

#include "base/text.h"
#include "plugin/kit.h"

namespace {

// The plugin descriptor points at this, and init hands the host's api to kit_plugin_init together
// with it.
HostApi host;
// Option targets with their defaults; the option table writes into these fields by offset.
struct State {
    char* name = nullptr;
    int count = 3;
};
// net must stay the first member, because a Network* from kit_network_create is cast straight to
// SampleNetwork*.
struct SampleNetwork {
    Network net;
    State* state;
};
State* state_of(Network* n) { return reinterpret_cast<SampleNetwork*>(n)->state; }
// Gives the option code the base address that the offsetof values in option_rows are added to.
void* option_state(Network* n) { return state_of(n); }

constexpr KitOption option_rows[] = {
    {.key = "name", .description = "A text", .kind = QV_OPTION_STRING, .field = offsetof(State, name)},
    {.key = "count", .description = "A number", .kind = QV_OPTION_INTEGER, .field = offsetof(State, count)},
};
NetworkType type = kit_network_type<option_rows, option_state>();

Status s_connect(Network* n) {
    // A negative count makes connect fail with an error status instead of logging.
    if (state_of(n)->count < 0) return host.status_error(5, 7);
    host.log_info("connected %s", text_or_empty(state_of(n)->name));
    return host.status_ok();
}
Status s_disconnect(Network*) { return host.status_ok(); }
void s_destroy(Network* n) {
    std::free(state_of(n)->name);
    // Frees both allocations made for this network: the name and the State from factory.
    delete state_of(n);
}
const char* s_type(Network*) { return "sample"; }

// Every other slot keeps the host's value.
const NetworkOps ops = {.destroy = s_destroy, .connect = s_connect, .disconnect = s_disconnect, .type_name = s_type};

Network* factory(void* handle) {
    Network* net = kit_network_create(host, handle, &type, ops, sizeof(SampleNetwork));
    // State is attached only after creation, so state_of is valid only once factory has returned.
    reinterpret_cast<SampleNetwork*>(net)->state = new State;
    return net;
}

const KitPlugin plugin = {&host, &type, "sample", factory, KIT_COOKIE_THEN_REGISTER, nullptr};
int init(HostApi api) { return kit_plugin_init(plugin, api); }
int unload(void) { return kit_plugin_unload(plugin); }
const PluginInfo info = kit_plugin_info("network-sample", "Sample", "Sample", init, unload);

} // namespace

extern "C" QV_EXPORT const PluginInfo* get_plugin_info(void) { return &info; }
