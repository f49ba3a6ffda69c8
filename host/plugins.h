// The host's plugin side: loading plugin files, the HostApi services they
// get at init, and the network types they register.
#ifndef QV_HOST_PLUGINS_H
#define QV_HOST_PLUGINS_H

#include <string>

#include "plugin/plugin_api.h"
#include "plugin/slots.h"
#include "plugin/status.h"

struct Runtime;
struct HostNetwork;

// Error domain of the failures the host itself reports through Status.
enum { HOST_DOMAIN = 0 };
enum { HOST_NO_OPERATION = 1 }; // a slot the plugin left to the host

// The HostApi handed to every plugin's init.
HostApi host_api();

// Loads every configured plugin and calls its init. 0, or 1 with an error.
int load_plugins(Runtime& rt, std::string* error);

// Calls every loaded plugin's unload, in reverse load order, and closes its file.
void unload_plugins(Runtime& rt);

// The factory registered for a type name, or null; *known lists the
// registered names ("a, b").
NetworkFactory find_network_type(const std::string& name, std::string* known);

// The host's record of a network made by network_init, or null.
HostNetwork* host_network_of(Network* net);

// Whether a slot holds a plugin's function (not null, not the host's own).
bool slot_provided(const Network* net, NetworkSlot slot);

// "domain D, code C", with the words of the plugin whose failure it is
// when that plugin gives them ("domain 8, code 4: ...").
std::string failure_words(Status s);

#endif
