// flagpost's files: the bytes as a request file (read, answered without a
// daemon, result lines written, as an exchange does between its files), as
// its configuration file, and as a flag file name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/exchange.h"
#include "flagpost/bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bridge b;
    b.client = quarvo_new();
    if (!b.client) return 0;
    b.mappings.push_back({"Pump", 12});
    b.mappings.push_back({"Valve", 3});
    b.batch_items = 4;  // several batches from a short file
    std::string text(reinterpret_cast<const char*>(data), size);
    char* results = nullptr;
    size_t results_size = 0;
    FILE* in = fmemopen(text.data(), text.size(), "rb");
    FILE* out = open_memstream(&results, &results_size);
    if (in && out) {
        int rc = answer_request_stream(b, in, out);
        if (rc != 0 && rc != 3) __builtin_trap();
    }
    if (in) std::fclose(in);
    if (out) std::fclose(out);
    std::free(results);
    (void)bridge_read_config_text(b, text.data(), text.size());
    for (const NodeMapping& m : b.mappings) (void)bridge_find_mapping(b, m.node);
    (void)match_flag_name(text.c_str());
    quarvo_delete(b.client);
    return 0;
}
