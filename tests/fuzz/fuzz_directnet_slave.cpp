// dnetsim's slave: what a master sends on the line, fed byte by byte to a
// slave with a few nodes (one per behaviour). An input that starts with
// '#' is a table file's text instead.
#include <cstdint>
#include <cstdio>
#include <string>

#include "dnet_slave.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DnetSlave slave;
    if (size > 0 && data[0] == '#') {
        std::string error;
        if (FILE* f = qvfuzz::read_stream(data, size)) {
            (void)slave.load_table_stream(f, "table", &error);
            std::fclose(f);
        }
        return 0;
    }
    slave.set_element(1, '1', 0x401, 0x1234);
    slave.set_element(1, 'A', 3, 0x41C80000);
    slave.set_fault(3, SlaveFault::bad_lrc);
    slave.set_fault(4, SlaveFault::bad_term);
    slave.set_fault(5, SlaveFault::nak);
    slave.set_fault(6, SlaveFault::no_eot);
    size_t answered = 0;
    for (size_t i = 0; i < size; ++i) answered += slave.feed(data[i]).size();
    (void)answered;
    return 0;
}
