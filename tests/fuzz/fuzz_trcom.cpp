// TR3 answers: a request file is sent for a few requests, the fuzz bytes are
// the answer file, and the outcomes are looked up.
#include <string>

#include "base/exchange.h"
#include "fuzz_util.h"
#include "networks/tr3file/trcom.h"

namespace {
void no_sleep(void*, unsigned) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& dir = qvfuzz::temp_dir();
    Tr3Engine* e = trcom_new();
    if (!e) return 0;
    e->sleep = no_sleep;
    trcom_configure(e, dir.c_str(), 1, 0);
    trcom_queue(e, "12", 5, 'A', QV_READ, 0);
    trcom_queue(e, "Pump", 7, 0, QV_WRITE, 1.5);
    trcom_queue(e, "3", 0, 0, QV_READ, 0);
    if (trcom_send_request(e) == 0) {
        char answer[512], flag[512];
        std::string prefix = dir + "/";
        if (exchange_file_name(answer, sizeof answer, prefix.c_str(), EXCHANGE_RESULT, 1) > 0 &&
            exchange_file_name(flag, sizeof flag, prefix.c_str(), EXCHANGE_RESULT_FLAG, 1) > 0 &&
            qvfuzz::write_file(answer, data, size) && qvfuzz::write_file(flag, nullptr, 0)) {
            (void)trcom_read_answer(e);
            double v = 0;
            (void)trcom_lookup(e, "12", 5, 'A', &v);
            (void)trcom_lookup(e, "Pump", 7, 0, &v);
            (void)trcom_lookup(e, "3", 0, 0, &v);
        }
    }
    trcom_delete_files(e);
    trcom_free(e);
    return 0;
}
