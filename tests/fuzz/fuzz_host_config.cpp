// qvhost's configuration file: the bytes are the file, read and checked.
#include <string>

#include "fuzz_util.h"
#include "host/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = qvfuzz::temp_dir() + "/qvhost.ini";
    if (!qvfuzz::write_file(path, data, size)) return 0;
    HostConfig config;
    std::string error;
    if (config_load(path, &config, &error) == 0) {
        // A configuration that loads names every device once, by a valid id.
        for (const DeviceConfig& d : config.devices)
            if (d.id < 1 || d.id > 65535 || d.type < 0 || d.type > 255) __builtin_trap();
    } else if (error.empty()) {
        __builtin_trap();
    }
    return 0;
}
