/*
 * Implements TestHost, which loads one plugin file, hands its init a HostApi of plain C services
 * and then acts as the daemon for it in tests. Every service forwards to the single live host
 * through g_host. The constructor sets g_host before the plugin runs, and the destructor clears
 * it. create calls a registered factory with a fresh NetRecord as its handle; alloc_network and
 * init_network fill that record, and the record is kept in nets_ only when the factory returns
 * non-null. Later option, connect and lock calls find a network's record by pointer, and mu_
 * guards the shared lists and counters.
 */
#include "test_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugin/host_slots.h"

namespace qvtest {

// Per-network bookkeeping. net and type come from the factory's alloc and init calls, connected
// follows the last connect or disconnect made through this host, and lock is the mutex behind
// network_lock and network_unlock.
struct TestHost::NetRecord {
    Network* net = nullptr;
    const NetworkType* type = nullptr;
    bool connected = false;
    std::mutex lock;
};

namespace {

// The host that every C service below forwards to. The TestHost constructor sets it and the
// destructor resets it to null.
TestHost* g_host = nullptr;

// Formats printf-style arguments into a string and strips trailing newlines and carriage returns,
// so "connected %s\n" with "n1" gives "connected n1". A negative length from the measuring pass
// yields an empty string.
std::string vformat(const char* fmt, va_list ap) {
    va_list copy;
    // The first vsnprintf only measures the text and consumes its list, so it runs on a copy and
    // ap stays usable for the real write.
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The size passed is n + 1 so that vsnprintf's terminator lands in the slot std::string keeps
    // after its last character, instead of cutting the text short by one.
    if (n > 0) std::vsnprintf(s.data(), s.size() + 1, fmt, ap);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

extern "C" {

// The C services carry no context, so each one reaches the host through g_host.
Network* svc_network_alloc(int size) { return g_host->alloc_network(size); }
void svc_network_init(Network* net, void* handle, const NetworkType* type) {
    g_host->init_network(net, handle, type);
}
void svc_network_disconnect(Network* net) { g_host->disconnect(net); }
int svc_network_is_connected(Network* net) { return g_host->is_connected(net) ? 1 : 0; }
// The second argument is ignored; every lock request takes the same per-network mutex.
void svc_network_lock(Network* net, int) { g_host->lock(net); }
void svc_network_unlock(Network* net) { g_host->unlock(net); }
void svc_register(const char* name, NetworkFactory factory) { g_host->register_type(name, factory); }
void svc_unregister(const char* name) { g_host->unregister_type(name); }
const char* svc_config_dir(void) { return g_host->config_dir(); }

// Both log services format their arguments here and pass the finished line on, with error lines
// flagged true.
void svc_log_error(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = vformat(fmt, ap);
    va_end(ap);
    g_host->add_log(true, line);
}

void svc_log_info(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = vformat(fmt, ap);
    va_end(ap);
    g_host->add_log(false, line);
}

} // extern "C"

// The daemon's values for slots a plugin does not fill.
const Network kDaemonSlots = MissingOperation<kDaemonDomain, kNotSupported>::slots();

// Only the services shown are filled; any other HostApi member stays zero from the
// value-initialisation. type_cookie is kTypeCookie, which the tests expect back on a created
// network's type.
HostApi make_api() {
    HostApi api{};
    api.status_error = host_status_error;
    api.status_ok = host_status_ok;
    api.network_alloc = svc_network_alloc;
    api.network_init = svc_network_init;
    api.network_disconnect = svc_network_disconnect;
    api.network_is_connected = svc_network_is_connected;
    api.network_lock = svc_network_lock;
    api.network_unlock = svc_network_unlock;
    api.register_network_type = svc_register;
    api.unregister_network_type = svc_unregister;
    api.config_dir = svc_config_dir;
    api.log_error = svc_log_error;
    api.log_info = svc_log_info;
    api.type_cookie = kTypeCookie;
    return api;
}

} // namespace

TestHost* TestHost::current() { return g_host; }

TestHost::TestHost(const std::string& plugin_file, const std::string& config_dir)
    : config_dir_(config_dir) {
    // Set first so that services the plugin calls from init already reach this host.
    g_host = this;
    std::string detail;
    // On any failure error_ gets the reason and info_ stays null, so loaded() reports false and
    // init never runs.
    switch (plugin_file_open(plugin_file.c_str(), &file_, &detail)) {
    case PLUGIN_LOADED: break;
    case PLUGIN_NOT_OPENED: error_ = detail; return;
    case PLUGIN_NO_ENTRY: error_ = "no get_plugin_info: " + detail; return;
    case PLUGIN_NO_INFO: error_ = "no plugin info"; return;
    }
    info_ = file_.info;
    // The host stores init's return value for tests to check and does not act on it.
    init_result_ = info_->init(make_api());
}

TestHost::~TestHost() {
    // destroy erases the matching record from nets_, so taking the last one each turn empties the
    // list. Connected networks get their disconnect slot first.
    while (!nets_.empty()) {
        Network* net = nets_.back()->net;
        if (is_connected(net)) disconnect(net);
        destroy(net);
    }
    // Skipped when unload() was already called or loading failed, so the destructor never calls
    // the plugin's unload a second time.
    if (info_ && !unloaded_) unload();
    plugin_file_close(&file_);
    g_host = nullptr;
}

int TestHost::unload() {
    // Marked first. Returns 0 without calling anything when no plugin is loaded or the plugin has
    // no unload.
    unloaded_ = true;
    return info_ && info_->unload ? info_->unload() : 0;
}

std::vector<std::string> TestHost::registered() const {
    std::lock_guard<std::mutex> g(mu_);
    return registered_;
}

std::vector<std::string> TestHost::unregistered() const {
    std::lock_guard<std::mutex> g(mu_);
    return unregistered_;
}

void TestHost::register_type(const char* name, NetworkFactory factory) {
    std::lock_guard<std::mutex> g(mu_);
    // Every call is logged in order, and a null name is recorded as "(null)". Only non-null names
    // reach types_, and a repeated name replaces the earlier factory.
    registered_.push_back(name ? name : "(null)");
    if (name) types_[name] = factory;
}

void TestHost::unregister_type(const char* name) {
    std::lock_guard<std::mutex> g(mu_);
    // Logged the same way; erasing a name that was never registered leaves types_ unchanged.
    unregistered_.push_back(name ? name : "(null)");
    if (name) types_.erase(name);
}

// Linear search under mu_. The returned pointer stays valid after the lock drops because records
// live in unique_ptrs until destroy erases them. Returns null for networks this host did not
// create.
TestHost::NetRecord* TestHost::record(Network* net) const {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& r : nets_)
        if (r->net == net) return r.get();
    return nullptr;
}

const NetworkType* TestHost::type_of(Network* net) const {
    NetRecord* r = record(net);
    return r ? r->type : nullptr;
}

Network* TestHost::alloc_network(int size) {
    // The memory is zeroed and has at least one byte, so a size of zero or less still gives a
    // pointer; destroy releases it with free. Returns null when calloc fails.
    void* mem = std::calloc(1, size > 0 ? static_cast<size_t>(size) : 1);
    // While create runs a factory, this ties the allocation to that network's record even before
    // init_network is called.
    if (pending_) pending_->net = static_cast<Network*>(mem);
    return static_cast<Network*>(mem);
}

// The handle is the NetRecord that create passed to the factory; a null handle leaves the record
// alone. Every slot is then reset to the daemon's values, so slots the plugin fills must be set
// after this call. Slots it never fills return status_error(kDaemonDomain, kNotSupported).
void TestHost::init_network(Network* net, void* handle, const NetworkType* type) {
    auto* r = static_cast<NetRecord*>(handle);
    if (r) {
        r->net = net;
        r->type = type;
    }
    *net = kDaemonSlots;
}

Network* TestHost::create(const std::string& type_name) {
    NetworkFactory factory;
    {
        // The factory is copied out and mu_ released before the factory is called. The factory's
        // own service calls, such as logging, take mu_ again, and std::mutex is not recursive.
        std::lock_guard<std::mutex> g(mu_);
        auto it = types_.find(type_name);
        if (it == types_.end()) return nullptr;
        factory = it->second;
    }
    auto rec = std::make_unique<NetRecord>();
    // pending_ lets alloc_network reach the record during the factory call; it is cleared as soon
    // as the factory returns.
    pending_ = rec.get();
    Network* net = factory(rec.get());
    pending_ = nullptr;
    // On a failed factory, rec drops its record on return, so nothing is kept for the null
    // network.
    if (!net) return nullptr;
    // Set again from the return value so the record matches the pointer the test holds.
    rec->net = net;
    std::lock_guard<std::mutex> g(mu_);
    nets_.push_back(std::move(rec));
    return net;
}

// Each option method returns false when the network has no known type or the type lacks the
// handler. True only says the handler ran, not that it accepted the key.
bool TestHost::set_integer(Network* net, const char* key, int value) {
    const NetworkType* t = type_of(net);
    if (!t || !t->set_integer) return false;
    t->set_integer(net, key, value);
    return true;
}

bool TestHost::set_string(Network* net, const char* key, const char* value) {
    const NetworkType* t = type_of(net);
    if (!t || !t->set_string) return false;
    t->set_string(net, key, value);
    return true;
}

bool TestHost::get_integer(Network* net, const char* key, int* out) {
    const NetworkType* t = type_of(net);
    if (!t || !t->get_integer) return false;
    t->get_integer(net, key, out);
    return true;
}

bool TestHost::get_string(Network* net, const char* key, const char** out) {
    const NetworkType* t = type_of(net);
    if (!t || !t->get_string) return false;
    t->get_string(net, key, out);
    return true;
}

Status TestHost::connect(Network* net) {
    Status s = net->connect(net);
    // A failed connect also clears connected, so a connect that fails after a successful one
    // leaves the network marked disconnected.
    if (NetRecord* r = record(net)) r->connected = is_ok(s);
    return s;
}

Status TestHost::disconnect(Network* net) {
    Status s = net->disconnect(net);
    // Marks the network disconnected whatever status the slot returns.
    if (NetRecord* r = record(net)) r->connected = false;
    return s;
}

bool TestHost::is_connected(Network* net) const {
    NetRecord* r = record(net);
    return r && r->connected;
}

void TestHost::destroy(Network* net) {
    // The plugin's destroy slot runs before the record is dropped and before the memory from
    // alloc_network is freed.
    net->destroy(net);
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = nets_.begin(); it != nets_.end(); ++it) {
        if ((*it)->net == net) {
            nets_.erase(it);
            break;
        }
    }
    std::free(net);
}

void TestHost::lock(Network* net) {
    // Blocks while this network's lock is held elsewhere. The call is counted even for networks
    // without a record, and mu_ is taken only after the network lock.
    if (NetRecord* r = record(net)) r->lock.lock();
    std::lock_guard<std::mutex> g(mu_);
    lock_calls_++;
}

void TestHost::unlock(Network* net) {
    if (NetRecord* r = record(net)) r->lock.unlock();
}

int TestHost::lock_calls() const {
    std::lock_guard<std::mutex> g(mu_);
    return lock_calls_;
}

void TestHost::add_log(bool error, const std::string& line) {
    // Setting QV_TEST_LOG to any value echoes each line to stderr; the echo happens outside mu_.
    if (std::getenv("QV_TEST_LOG")) std::fprintf(stderr, "%s %s\n", error ? "ERROR" : "INFO", line.c_str());
    std::lock_guard<std::mutex> g(mu_);
    (error ? errors_ : infos_).push_back(line);
}

std::vector<std::string> TestHost::errors() const {
    std::lock_guard<std::mutex> g(mu_);
    return errors_;
}

std::vector<std::string> TestHost::infos() const {
    std::lock_guard<std::mutex> g(mu_);
    return infos_;
}

void TestHost::clear_logs() {
    std::lock_guard<std::mutex> g(mu_);
    errors_.clear();
    infos_.clear();
}

bool TestHost::logged(const std::string& text) const {
    std::lock_guard<std::mutex> g(mu_);
    // Searches error lines first, then info lines, and stops at the first line containing the
    // text.
    for (auto* v : {&errors_, &infos_})
        for (auto& l : *v)
            if (l.find(text) != std::string::npos) return true;
    return false;
}

void TestHost::set_config_dir(const std::string& dir) {
    std::lock_guard<std::mutex> g(mu_);
    // config_dir() returns this string's c_str(), so a pointer obtained earlier is no longer valid
    // after a change.
    config_dir_ = dir;
}

} // namespace qvtest
