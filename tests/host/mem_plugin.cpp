// A test-only network plugin for the host's end-to-end tests: type "mem"
// keeps values in memory, per device hardware text and item.
//
// - Item "fail": every operation on it returns a failure (domain 11, code 5).
// - Option "fail_connects" (integer): that many connects fail before one succeeds.
// - Option "locker" (integer): when 1, connect starts a thread that keeps
//   taking the network lock and logs "mem LOCK VIOLATION" if it ever gets
//   the lock in the middle of a batch.
// - Buffer slots are left to the host, so buffer items are not processed.
// - init logs what status_ok gives and the configuration directory, and a
//   few printf formats.
// - Option "chatter" (integer): that many threads log 100 lines each at
//   once during connect.
// - connect, disconnect and destroy are logged ("mem NAME: connect", ...),
//   NAME being the "label" option.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/kit.h"

namespace {

HostApi host;

struct Mem {
    std::string label;
    int fail_connects = 0;
    int locker = 0;
    int chatter = 0;
    std::map<std::string, double> values;
    std::atomic<bool> in_batch{false};
    std::thread thread;
    std::atomic<bool> stop{false};
};

struct MemNetwork {
    Network net;
    Mem* mem;
};

Mem* of(Network* n) { return reinterpret_cast<MemNetwork*>(n)->mem; }

const OptionDesc options[] = {
    {"label", "Name in the log", QV_OPTION_STRING},
    {"fail_connects", "Connects that fail first", QV_OPTION_INTEGER},
    {"locker", "Run a thread that takes the network lock", QV_OPTION_INTEGER},
    {"chatter", "Threads that log at once during connect", QV_OPTION_INTEGER},
    {nullptr, nullptr, 0},
};

void set_integer(Network* n, const char* key, int v) {
    if (std::string(key) == "fail_connects") of(n)->fail_connects = v;
    else if (std::string(key) == "locker") of(n)->locker = v;
    else if (std::string(key) == "chatter") of(n)->chatter = v;
}
void set_string(Network* n, const char* key, const char* v) {
    if (std::string(key) == "label") of(n)->label = v;
}
void get_integer(Network* n, const char* key, int* out) {
    if (std::string(key) == "fail_connects") *out = of(n)->fail_connects;
}
void get_string(Network* n, const char* key, const char** out) {
    if (std::string(key) == "label") *out = of(n)->label.c_str();
}

NetworkType type = {options, 0, set_integer, set_string, nullptr, get_integer, get_string, nullptr};

std::string key_of(Device* d, const char* item) { return std::string(d->hardware) + "/" + item; }
bool failing(const char* item) { return std::string(item) == "fail"; }

Status request(Network* n, Device*, const char* item, const char*) {
    of(n)->in_batch = true;
    return failing(item) ? host.status_error(11, 5) : host.status_ok();
}
Status write_integer(Network* n, Device* d, const char* item, const char*, int v) {
    of(n)->in_batch = true;
    if (failing(item)) return host.status_error(11, 5);
    of(n)->values[key_of(d, item)] = v;
    return host.status_ok();
}
Status write_float(Network* n, Device* d, const char* item, const char*, double v) {
    of(n)->in_batch = true;
    if (failing(item)) return host.status_error(11, 5);
    of(n)->values[key_of(d, item)] = v;
    return host.status_ok();
}
Status flush(Network*) { return host.status_ok(); }
Status result_integer(Network* n, Device* d, const char* item, const char*, int* out) {
    if (failing(item)) return host.status_error(11, 5);
    *out = static_cast<int>(of(n)->values[key_of(d, item)]);
    return host.status_ok();
}
Status result_float(Network* n, Device* d, const char* item, const char*, double* out) {
    if (failing(item)) return host.status_error(11, 5);
    *out = of(n)->values[key_of(d, item)];
    return host.status_ok();
}
Status reset(Network* n) {
    of(n)->in_batch = false;
    return host.status_ok();
}

void stop_thread(Mem* m) {
    m->stop = true;
    if (m->thread.joinable()) m->thread.join();
    m->stop = false;
}

Status connect(Network* n) {
    Mem* m = of(n);
    stop_thread(m);
    host.log_info("mem %s: connect", m->label.c_str());
    std::vector<std::thread> chatter;
    for (int t = 0; t < m->chatter; t++)
        chatter.emplace_back([t] {
            for (int i = 0; i < 100; i++)
                host.log_info("mem chatter %d %d %s", t, i, std::string(200, 'x').c_str());
        });
    for (auto& t : chatter) t.join();
    if (m->fail_connects > 0) {
        m->fail_connects--;
        return host.status_error(11, 1);
    }
    if (m->locker) {
        m->thread = std::thread([n, m] {
            while (!m->stop) {
                host.network_lock(n, 10);
                if (m->in_batch) host.log_error("mem LOCK VIOLATION");
                host.network_unlock(n);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    return host.status_ok();
}
Status disconnect(Network* n) {
    stop_thread(of(n));
    host.log_info("mem %s: disconnect", of(n)->label.c_str());
    return host.status_ok();
}
void destroy(Network* n) {
    stop_thread(of(n));
    host.log_info("mem %s: destroy", of(n)->label.c_str());
    delete of(n);
}
const char* describe(Network* n) { return of(n)->label.c_str(); }
const char* type_name(Network*) { return "mem"; }

// Buffer slots keep the host's values.
const NetworkOps ops = {
    .request_integer = request, .write_integer = write_integer, .request_float = request,
    .write_float = write_float, .flush = flush, .result_integer = result_integer, .result_float = result_float,
    .reset = reset, .destroy = destroy, .connect = connect, .disconnect = disconnect, .describe = describe,
    .type_name = type_name};

Network* factory(void* handle) {
    Network* n = kit_network_create(host, handle, &type, ops, sizeof(MemNetwork));
    reinterpret_cast<MemNetwork*>(n)->mem = new Mem;
    return n;
}

const KitPlugin plugin = {&host, &type, "mem", factory, KIT_COOKIE_THEN_REGISTER, nullptr};

int init(HostApi api) {
    kit_plugin_init(plugin, api);
    Status ok = host.status_ok();
    host.log_info("mem init: status_ok %d %d, config_dir %s", ok.w0, ok.w1, host.config_dir());
    host.log_info("mem formats %d %s %c %g %.0f\n", 42, "txt", 'c', 1.5, 2.4);
    host.log_error("mem two\nlines");
    return 1;
}
int unload() {
    kit_plugin_unload(plugin);
    host.log_info("mem plugin unloaded");
    return 1;
}

const PluginInfo info = kit_plugin_info("network-mem", "Memory test network", "Memory test network", init, unload);

}  // namespace

extern "C" QV_EXPORT const PluginInfo* get_plugin_info(void) { return &info; }
