// arcnetsim's parsers: the bytes are a raw packet arriving at a station
// that holds a few setpoints, and also its station table text.
#include <string>
#include <vector>

#include "station.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    arcnetsim::Station st;
    st.node = 5;
    st.setpoints = {{1, 2.5}, {2, -7}, {2991, 5}};
    std::vector<uint8_t> reply;
    (void)arcnetsim::handle_packet(st, data, size, &reply);
    (void)arcnetsim::describe_response(data, size);
    (void)arcnetsim::describe_response(reply.data(), reply.size());
    arcnetsim::Table table;
    std::string error;
    (void)arcnetsim::parse_table(std::string(reinterpret_cast<const char*>(data), size), &table, &error);
    return 0;
}
