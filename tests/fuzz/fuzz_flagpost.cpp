// flagpost's files: the bytes as a request file (read, answered without a
// daemon, result lines written, as an exchange does between its files), as
// its configuration file, and as a flag file name.
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/exchange.h"
#include "flagpost/bridge.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bridge b;
    b.client = quarvo_new();
    if (!b.client) return 0;
    b.mappings.push_back({"Pump", 12});
    b.mappings.push_back({"Valve", 3});
    b.batch_items = 4;  // several batches from a short file
    std::string text(reinterpret_cast<const char*>(data), size);
    if (FILE* in = qvfuzz::read_stream(data, size)) {
        int rc = answer_request_stream(b, in, qvfuzz::null_stream());
        if (rc != 0 && rc != 3) __builtin_trap();
        std::fclose(in);
    }
    (void)bridge_read_config_text(b, text.data(), text.size());
    for (const NodeMapping& m : b.mappings) (void)bridge_find_mapping(b, m.node);
    (void)match_flag_name(text.c_str());
    quarvo_delete(b.client);
    return 0;
}
