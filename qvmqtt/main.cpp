// qvmqtt: makes the devices of a host available on an MQTT broker.
//
//   qvmqtt -c FILE          run until stopped (SIGTERM, SIGINT)
//   qvmqtt --check -c FILE  check the configuration and exit
//
// Exit status: 0 after a clean stop or a good check, 1 when the bridge could
// not start, 2 for a usage or configuration error.
#include <cstdio>
#include <cstring>
#include <string>

#include "client/quarvo_version.h"
#include "platform/signals.h"
#include "qvmqtt/bridge.h"
#include "qvmqtt/config.h"

namespace {

const char* const kUsage =
    "usage: qvmqtt [--check] -c FILE\n"
    "  -c FILE   the configuration ([host], [broker], [poll NAME], [write], [bridge])\n"
    "  --check   check the configuration and exit\n"
    "  -h, --help, --version\n";

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    bool check_only = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!std::strcmp(a, "-h") || !std::strcmp(a, "--help")) return std::fputs(kUsage, stdout), 0;
        if (!std::strcmp(a, "--version")) return std::printf("qvmqtt %s\n", QUARVO_VERSION_STRING), 0;
        if (!std::strcmp(a, "--check")) check_only = true;
        else if (!std::strcmp(a, "-c") && i + 1 < argc) path = argv[++i];
        else return std::fprintf(stderr, "qvmqtt: unexpected argument '%s'\n%s", a, kUsage), 2;
    }
    if (path.empty()) return std::fprintf(stderr, "qvmqtt: no configuration given\n%s", kUsage), 2;
    if (plat_stop_signals_block() != 0) return std::fprintf(stderr, "qvmqtt: cannot set up signals\n"), 1;
    qvmqtt::Config cfg;
    std::vector<std::string> errors;
    if (!qvmqtt::load_config(path, &cfg, &errors)) {
        for (const std::string& e : errors) std::fprintf(stderr, "qvmqtt: %s\n", e.c_str());
        return 2;
    }
    if (check_only) return std::printf("qvmqtt: %s is good\n", path.c_str()), 0;
    return qvmqtt::run_bridge(cfg);
}
