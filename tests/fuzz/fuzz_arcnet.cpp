// ARCNET/XKV packets from the bus: the bytes are one raw packet. It is
// decoded as the response to a read request of the same entries (every
// result looked up), dumped, and answered as another station's request.
#include <cstdio>

#include "networks/arcnet/arcnet_xkv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FILE* sink = std::fopen("/dev/null", "w");
    const int length = size > ARCNET_RAW_SIZE ? ARCNET_RAW_SIZE : static_cast<int>(size);
    arcnet_xkv_state* st = arcnet_xkv_state_new();
    if (!st) return 0;
    xkv_request* r = xkv_request_new();
    if (arcnet_raw_to_xkv_packet(data, length, &r->response) == 0) {
        // The request asked for what the response names, at node `dest`.
        r->request = r->response;
        if (sink) xkv_dump_packet(sink, &r->response);
        list_append_data(st->answered, r);
        for (int i = 0; i < r->request.setp_count; i++) {
            int32_t iv = 0;
            double dv = 0;
            (void)arcnet_xkv_lookup(st, r->request.dest, r->request.entries[i].setpoint, &iv, &dv);
        }
        xkv_packet answer;
        arcnet_xkv_build_answer(st, &r->response, &answer);
        unsigned char raw[XKV_MAX_RAW];
        (void)arcnet_xkv_to_raw_packet(&answer, raw);
    } else {
        delete r;
    }
    arcnet_xkv_state_free(st);
    return 0;
}
