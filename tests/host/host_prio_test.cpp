// qvhost with a slow database network (every batch takes a second): a
// priority batch sent after normal batches are queued is served before
// them, right after the batch that holds the network.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/quarvo.h"
#include "tests/hostrun/host_fixture.h"

namespace {

const char* kConfig = R"([host]
plugin_dir = @LIBDIR@
plugins = drv_db
[user op]
password = pw
[network plant]
type = db
filename = plant.db
delay = 1
[device Pump]
network = plant
hardware = 3
)";

struct Sender {
    QuarvoClient* c = nullptr;
    int priority = 0;
    int result = -1;
    double value = 0;
    int rank = 0;  // 1 for the first batch to finish
};

TEST(QvhostPriority, PriorityBatchOvertakesQueuedNormalBatches) {
    qvtest::HostRun host;
    ASSERT_TRUE(host.write_file("plant.db", "[3]\r\n7=7.5\r\n"));
    ASSERT_TRUE(host.start(kConfig)) << host.log();
    // The holder, two normal batches that queue behind it, then a priority one.
    std::vector<Sender> senders(4);
    senders[3].priority = 1;
    for (Sender& s : senders) {
        s.c = quarvo_new();
        ASSERT_EQ(quarvo_connect(s.c, "127.0.0.1", host.port(), "op", "pw"), 0);
        ASSERT_EQ(quarvo_sync_devicelist(s.c), 0);
        ASSERT_EQ(quarvo_request_float(s.c, "Pump", "7", ""), 0);
    }
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (Sender& s : senders) {
        threads.emplace_back([&s, &finished] {
            s.result = quarvo_flush_with_prio(s.c, s.priority);
            s.rank = ++finished;
            quarvo_result_float(s.c, "Pump", "7", "", &s.value);
        });
        // Well inside the holder's second, so the later ones find it busy.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (std::thread& t : threads) t.join();
    for (Sender& s : senders) {
        EXPECT_EQ(s.result, 0);
        EXPECT_EQ(s.value, 7.5);
        quarvo_delete(s.c);
    }
    // Whoever held the network when it arrived finishes first; then the
    // priority batch, ahead of every normal batch that was waiting.
    EXPECT_LE(senders[3].rank, 2) << host.log();
    EXPECT_EQ(host.stop(), 0) << host.log();
}

}  // namespace
