// zrbxsim's parsers: a table text up to the first NUL, then request bytes
// taken frame by frame and answered.
#include <cstdint>
#include <cstring>
#include <string>

#include "sim/zrbxsim/zrbx_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    size_t text_size = nul ? static_cast<size_t>(nul - data) : size;
    zsim::Table table;
    int line = 0;
    zsim::parse_table(std::string(reinterpret_cast<const char*>(data), text_size), &table, &line);
    if (!nul) return 0;
    zsim::Bytes pending(nul + 1, data + size), frame;
    while (zsim::take_frame(pending, frame)) (void)zsim::answer(table, frame);
    return 0;
}
