// The host's configuration file (an INI file, see the module comment in
// config.cpp for its sections and keys).
#ifndef QV_HOST_CONFIG_H
#define QV_HOST_CONFIG_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct UserConfig {
    std::string name;
    std::string password;
    bool read_only = false;
};

struct NetworkConfig {
    std::string name;
    std::string type;
    // Every other key of the section, in file order: an option of the type.
    std::vector<std::pair<std::string, std::string>> options;
};

struct DeviceConfig {
    std::string name;
    std::string network;
    std::string hardware;
    std::string description;
    bool has_description = false;
    int id = 0;  // 0 until assigned
    int type = 0;
};

struct HostConfig {
    std::string file;         // the configuration file as given
    int port = 7878;
    std::string plugin_dir;   // resolved against the file's directory
    bool plugin_dir_given = false;  // false: the file's directory stood in
    std::string config_dir;   // resolved against the file's directory
    bool challenge = false;
    // How long a client may keep the host waiting during login or in the
    // middle of an exchange (between exchanges it may stay idle).
    int client_timeout_ms = 10000;
    // The address to listen on (dotted IPv4 or a name; "" = every address).
    std::string listen;
    // Connections the host serves at once: logged-in clients; connections
    // still logging in (a pool of their own, so strangers never take the
    // slots of logged-in clients); and all connections from one address.
    int max_clients = 256;
    int max_logins = 64;
    int max_per_address = 32;
    // Memory one batch may make the host hold (requests and replies), and
    // all batches together, in KiB.
    int batch_budget_kb = 16384;
    int memory_budget_kb = 262144;
    std::vector<std::string> plugins;
    std::vector<UserConfig> users;
    std::vector<NetworkConfig> networks;
    std::vector<DeviceConfig> devices;
};

// Reads and checks the file. 0 on success; otherwise 1 with a message that
// names the file, and the section and key where one is at fault.
int config_load(const std::string& path, HostConfig* out, std::string* error);

// The same, going on after a fault to find every one: 0, or 1 with every
// message in file order.
int config_check(const std::string& path, HostConfig* out, std::vector<std::string>* errors);
// config_check of a file's bytes already in memory; path names the file.
int config_check_text(const std::string& path, std::string_view text, HostConfig* out,
                      std::vector<std::string>* errors);

// "FILE: [SECTION] KEY: what" -- the shape of every configuration error.
std::string config_error(const std::string& file, const std::string& section, const std::string& key,
                         const std::string& what);

// A whole decimal int (optional sign, digits, nothing else); false otherwise.
bool config_parse_int(const std::string& text, int* out);

#endif
