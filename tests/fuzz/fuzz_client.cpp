// The client library against a daemon that answers with the fuzz bytes,
// fed to the client in memory (what it sends is dropped; the real socket is
// the normal tests' business). The first byte chooses what the client does
// after its login (answered by the bytes that follow): device-list syncs,
// batches of reads and writes, client information; or a challenge login.
#include <cstdint>

#include "client/quarvo.h"
#include "client/quarvo_feed.h"

namespace {

constexpr int kPort = 7878;  // never opened

void read_results(QuarvoClient* c) {
    int i = 0;
    double f = 0;
    char buf[16];
    (void)quarvo_result_integer(c, "Pump", "12", "", &i);
    (void)quarvo_result_float(c, "Pump", "13", "A", &f);
    (void)quarvo_result_buf(c, "Pump", "14", "", buf, sizeof buf);
    (void)quarvo_result_integer(c, "Valve", "1", "", &i);
    (void)quarvo_result_integer(c, "#5", "1", "", &i);
}

void queue_batch(QuarvoClient* c) {
    quarvo_request_integer(c, "Pump", "12", "");
    quarvo_request_float(c, "Pump", "13", "A");
    quarvo_request_buf(c, "Pump", "14", "", 8);
    quarvo_write_integer(c, "Valve", "1", "", 3);
    quarvo_write_buf(c, "Valve", "2", "F", "abc", 4);
    quarvo_request_integer(c, "Valve", "1", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    unsigned mode = data[0];
    QuarvoClient* c = quarvo_new();
    if (!c) return 0;
    quarvo_feed_input(c, data + 1, size - 1);
    // Both bits that ask for a priority flush: a challenge login instead.
    int rc = (mode & 0x88) == 0x88 ? quarvo_connect_with_challenge(c, kPort)
                                   : quarvo_connect(c, "127.0.0.1", kPort, "operator", "secret");
    if (rc == 0) {
        for (int round = 0; round < 2; round++) {
            unsigned m = (mode >> (round * 4)) & 15;
            if (m & 1) {
                (void)quarvo_sync_devicelist(c);
                QuarvoCursor cur{};
                for (DeviceInfo* d = quarvo_get_first_device(c, &cur); d; d = quarvo_get_next_device(c, &cur)) {
                    (void)quarvo_device_get_name(d);
                    (void)quarvo_device_get_hardware(d);
                    (void)quarvo_device_get_description(d);
                }
                (void)quarvo_get_device_count(c);
            }
            if (m & 2) {
                queue_batch(c);
                (void)((m & 8) ? quarvo_flush_with_prio(c, 1) : quarvo_flush(c));
                read_results(c);
                quarvo_reset(c);
            }
            if (m & 4) (void)quarvo_send_client_info(c, "fuzz");
        }
    }
    quarvo_disconnect(c);
    quarvo_delete(c);
    return 0;
}
