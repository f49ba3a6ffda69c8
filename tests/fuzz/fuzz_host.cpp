// qvhost's per-client protocol, served in-process from the fuzz bytes in
// memory (what the host answers is dropped; the socket is the normal tests'
// business). The runtime is set up once with the in-memory test network
// (two devices) and the database network (one device).
// The first byte chooses the start: bit 0 sends a valid login of a writing
// user before the bytes, bit 1 one of a read-only user (bit 0 wins), bit 2
// offers challenge logins, bit 3 runs the session with a 4 KiB batch
// budget (batches over it fail item by item).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_util.h"
#include "host/config.h"
#include "host/limits.h"
#include "host/runtime.h"
#include "host/session.h"

namespace {

const char* kConfig = R"([host]
plugin_dir = @LIBDIR@
config_dir = @DIR@
plugins = host_test_mem, drv_db

[user operator]
password = secret
access = write

[user viewer]
password = look
access = read

[network plant]
type = mem

[network tanks]
type = db
filename = @DIR@/tanks.db
delay = 0

[device Pump]
network = plant
hardware = 3
id = 5
type = 1
description = Feed pump

[device Valve]
network = plant
hardware = 4

[device Tank]
network = tanks
hardware = 1
id = 7
)";

bool set_up() {
    std::string text = kConfig;
    auto put = [&text](const std::string& key, const std::string& value) {
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    };
    const std::string& dir = qvfuzz::temp_dir();
    const char* lib = std::getenv("QV_FUZZ_LIB_DIR");
    put("@LIBDIR@", lib && *lib ? lib : QV_LIB_DIR);
    put("@DIR@", dir);
    std::string path = dir + "/qvhost.ini";
    if (!qvfuzz::write_file(path, reinterpret_cast<const uint8_t*>(text.data()), text.size())) return false;
    Runtime& rt = runtime();
    std::string error;
    if (config_load(path, &rt.config, &error) != 0 || load_plugins(rt, &error) != 0 ||
        create_networks(rt, &error) != 0) {
        std::fprintf(stderr, "fuzz_host: set-up failed: %s\n", error.c_str());
        std::abort();
    }
    connect_networks(rt);
    // Networks and plugins go at exit, before the leak check looks.
    std::atexit([] { shutdown_runtime(runtime()); });
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = set_up();
    if (!ready || size < 1) return 0;
    unsigned mode = data[0];
    std::string bytes;
    if (mode & 1)
        bytes.assign("operator\0secret\0", 16);
    else if (mode & 2)
        bytes.assign("viewer\0look\0", 12);
    bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);

    SessionSettings settings;
    settings.timeout_ms = 2000;
    settings.challenge = (mode & 4) != 0;
    settings.challenge_dir = qvfuzz::temp_dir();
    // Limits of its own for each input, so that the failed logins of
    // earlier inputs never slow this one down.
    HostConfig config;
    if (mode & 8) {
        config.batch_budget_kb = 4;
        config.memory_budget_kb = 4;
    }
    HostLimits limits(config);
    const uint32_t address = 0x0200007f;  // 127.0.0.2
    settings.limits = &limits;
    limits.begin_login(address);
    serve_client_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 1, settings, address);
    return 0;
}
