// The configuration of qvmqtt: an INI file read with the project's reader.
//
//   [host]    address, port, user, password (no user: the challenge login)
//   [broker]  host, port, client_id, user, password, cafile, certfile,
//             keyfile, keepalive, prefix
//   [poll NAME]  interval_ms, items, type (float or int), max_age_ms
//   [write]   items (only these may be written from the broker)
//   [bridge]  reconnect_max_ms (the longest wait between reconnects)
#ifndef QV_QVMQTT_CONFIG_H
#define QV_QVMQTT_CONFIG_H

#include <string>
#include <string_view>
#include <vector>

#include "qvmqtt/messages.h"

namespace qvmqtt {

struct PollGroup {
    std::string name;
    long interval_ms = 1000;
    long max_age_ms = 0;  // 0: an unchanged value is never published again
    bool is_float = true;
    std::vector<ItemName> items;
};

struct Config {
    std::string host_address = "127.0.0.1";
    int host_port = 0;  // 0: QV_PORT, else 7878
    std::string host_user, host_password;

    std::string broker_host = "127.0.0.1";
    int broker_port = 1883;
    std::string client_id = "qvmqtt";
    std::string broker_user, broker_password;
    std::string cafile, certfile, keyfile;
    int keepalive = 30;
    std::string prefix = "quarvo";

    long reconnect_max_ms = 30000;
    std::vector<PollGroup> polls;
    std::vector<ItemName> writable;
};

// Reads and checks the file; false with every problem found in *errors
// (one line each).
bool load_config(const std::string& path, Config* out, std::vector<std::string>* errors);
// The same for the file's bytes already in memory; path names the file.
bool load_config_text(const std::string& path, std::string_view text, Config* out,
                      std::vector<std::string>* errors);

}  // namespace qvmqtt

#endif
