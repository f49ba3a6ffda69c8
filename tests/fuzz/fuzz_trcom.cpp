// TR3 answers: a request file's lines are written for a few requests, the
// fuzz bytes are read as the answer file, and the outcomes are looked up.
#include <cstdint>
#include <cstdio>

#include "fuzz_util.h"
#include "networks/tr3file/trcom.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Tr3Engine* e = trcom_new();
    if (!e) return 0;
    trcom_queue(e, "12", 5, 'A', QV_READ, 0);
    trcom_queue(e, "Pump", 7, 0, QV_WRITE, 1.5);
    trcom_queue(e, "3", 0, 0, QV_READ, 0);
    FILE* in = qvfuzz::read_stream(data, size);
    if (in && trcom_write_requests(e, qvfuzz::null_stream()) == TRCOM_DONE) {
        trcom_take_answer(e, in);
        double v = 0;
        (void)trcom_lookup(e, "12", 5, 'A', &v);
        (void)trcom_lookup(e, "Pump", 7, 0, &v);
        (void)trcom_lookup(e, "3", 0, 0, &v);
    }
    if (in) std::fclose(in);
    trcom_free(e);
    return 0;
}
