// An in-process host for driving one plugin file directly in tests: it loads
// the file, calls get_plugin_info and init with a HostApi of its own, records
// the registered network types, creates networks through the factory, sets
// options through the type's handlers and captures every log line.
//
// The HostApi services are plain C functions without a context, so one
// TestHost may exist at a time (the constructor takes over the services).
//
// Status values are qvhost's (plugin/status.h): status_domain and
// status_code read a failure back. Daemon slot values (slots a plugin leaves
// alone) return status_error(kDaemonDomain, kNotSupported).
#ifndef QV_TEST_HOST_H
#define QV_TEST_HOST_H

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dynlib.h"
#include "plugin/loader.h"
#include "plugin/plugin_api.h"
#include "plugin/status.h"

namespace qvtest {

#ifdef QV_LIB_DIR
// Full path of a plugin file of this build, e.g. plugin_path("drv_db").
inline std::string plugin_path(const std::string& name) {
#ifdef _WIN32
    return std::string(QV_LIB_DIR) + "/" + name + ".dll";
#else
    return std::string(QV_LIB_DIR) + "/" + name + PLAT_DYNLIB_SUFFIX;
#endif
}
#endif

inline bool is_ok(Status s) { return status_is_ok(s); }
using ::status_code;
using ::status_domain;

constexpr int kDaemonDomain = 99;
constexpr int kNotSupported = 1;
constexpr uintptr_t kTypeCookie = 0x7e57c00c;

class TestHost {
public:
    // Loads and initialises the plugin; check loaded() / error().
    explicit TestHost(const std::string& plugin_file, const std::string& config_dir = "/tmp");
    // Destroys every network still alive (disconnect when connected, then
    // destroy), calls unload and closes the file.
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    bool loaded() const { return info_ != nullptr; }
    const std::string& error() const { return error_; }
    const PluginInfo* info() const { return info_; }
    int init_result() const { return init_result_; }

    // Calls the plugin's unload now (the destructor then skips it); returns its result.
    int unload();

    // Registered and unregistered type names, in call order.
    std::vector<std::string> registered() const;
    std::vector<std::string> unregistered() const;
    const NetworkType* type_of(Network* net) const;

    // Creates a network of a registered type through its factory; null when
    // the type is unknown.
    Network* create(const std::string& type_name);
    // Option access through the type's handlers; false when the handler is null.
    bool set_integer(Network* net, const char* key, int value);
    bool set_string(Network* net, const char* key, const char* value);
    bool get_integer(Network* net, const char* key, int* out);
    bool get_string(Network* net, const char* key, const char** out);

    // connect slot; the network counts as connected when it returns success.
    Status connect(Network* net);
    // disconnect slot; the network no longer counts as connected.
    Status disconnect(Network* net);
    bool is_connected(Network* net) const;
    // destroy slot, then frees the record.
    void destroy(Network* net);

    // The lock a plugin thread takes with network_lock; tests hold it around
    // slot calls to act like the daemon during a batch.
    void lock(Network* net);
    void unlock(Network* net);
    int lock_calls() const;

    // Captured log lines (formatted, newline at the end removed).
    std::vector<std::string> errors() const;
    std::vector<std::string> infos() const;
    void clear_logs();
    // True when some captured line (error or info) contains the text.
    bool logged(const std::string& text) const;

    void set_config_dir(const std::string& dir);

    // Internals used by the C services.
    struct NetRecord;
    static TestHost* current();
    Network* alloc_network(int size);
    void init_network(Network* net, void* handle, const NetworkType* type);
    void add_log(bool error, const std::string& line);
    void register_type(const char* name, NetworkFactory factory);
    void unregister_type(const char* name);
    const char* config_dir() const { return config_dir_.c_str(); }
    NetRecord* record(Network* net) const;

private:
    PluginFile file_;
    const PluginInfo* info_ = nullptr;
    int init_result_ = 0;
    bool unloaded_ = false;
    std::string error_;
    std::string config_dir_;
    mutable std::mutex mu_;
    std::map<std::string, NetworkFactory> types_;
    std::vector<std::string> registered_, unregistered_;
    std::vector<std::string> errors_, infos_;
    std::vector<std::unique_ptr<NetRecord>> nets_;
    NetRecord* pending_ = nullptr; // record whose factory is running
    int lock_calls_ = 0;
};

} // namespace qvtest

#endif
