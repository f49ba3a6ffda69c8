// flagpost's files: the bytes as a request file (read, answered without a
// daemon, result file written), as its configuration file, and as a flag
// file name.
#include <string>

#include "base/exchange.h"
#include "flagpost/bridge.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& dir = qvfuzz::temp_dir();
    std::string path = dir + "/net1.tr2";
    if (!qvfuzz::write_file(path, data, size)) return 0;
    Bridge b;
    b.client = quarvo_new();
    if (!b.client) return 0;
    b.mappings.push_back({"Pump", 12});
    b.mappings.push_back({"Valve", 3});
    if (read_request_file(b, path.c_str()) == 0) {
        process_requests(b);
        std::string result = dir + "/rcx1.tr2";
        (void)write_result_file(b, result.c_str());
    }
    (void)bridge_read_config(b, path.c_str());
    for (const NodeMapping& m : b.mappings) (void)bridge_find_mapping(b, m.node);
    std::string name(reinterpret_cast<const char*>(data), size);
    (void)match_flag_name(name.c_str());
    quarvo_delete(b.client);
    return 0;
}
