// qvhost's configuration file: the bytes are the file, read and checked.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HostConfig config;
    std::vector<std::string> errors;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (config_check_text("/etc/quarvo/qvhost.ini", text, &config, &errors) == 0) {
        // A configuration that loads names every device once, by a valid id.
        for (const DeviceConfig& d : config.devices)
            if (d.id < 1 || d.id > 65535 || d.type < 0 || d.type > 255) __builtin_trap();
        if (!errors.empty()) __builtin_trap();
    } else if (errors.empty()) {
        __builtin_trap();
    }
    return 0;
}
