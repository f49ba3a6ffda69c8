// drv_xkvserial through the in-process test host, on a line served by xkvsim.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "sim_process.h"
#include "tests/plughost/test_host.h"

using qvtest::TestHost;
using xkvtest::SimProcess;

namespace {

using Clock = std::chrono::steady_clock;

// Every SimProcess in these tests serves this table. A 48 and B 48 are read as float and as
// integer. A 49 holds 412.7, which reads as the integer 412. A 50 holds "?", so reading it fails
// with code 7.
const char* kTable =
    "# department setpoint value\n"
    "A 48 3\n"
    "A 49 412.7\n"
    "A 63 0\n"
    "A 50 ?\n"
    "B 48 -7.9\n";

// Builds a Device with id 1 whose hardware is the department letter. Only the pointer is stored,
// so the string must outlive the Device; string literals do. The const_cast is there because the
// field is a plain char*.
Device device(const char* hardware) {
    Device d{};
    d.id = 1;
    d.hardware = const_cast<char*>(hardware);
    return d;
}

// Polls the host's log every 10 ms and gives up after ms, 3000 by default. The plugin's thread can
// log after connect has already returned, so a single check could miss its line.
bool wait_logged(TestHost& host, const std::string& text, int ms = 3000) {
    auto t0 = Clock::now();
    while (!host.logged(text)) {
        if (Clock::now() - t0 > std::chrono::milliseconds(ms)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Every failure from this plugin is in status domain 10. The codes these tests expect are 1 for
// connect failures or an unconnected network, 7 for a value the controller lacks, and 9 for an
// item not in the current batch.
void expect_error(Status s, int code) {
    EXPECT_EQ(qvtest::status_domain(s), 10);
    EXPECT_EQ(qvtest::status_code(s), code);
}

TEST(XkvPlugin, RecordsOptionsAndDefaults) {
    TestHost host(qvtest::plugin_path("drv_xkvserial"));
    ASSERT_TRUE(host.loaded()) << host.error();
    EXPECT_EQ(host.init_result(), 1);
    EXPECT_STREQ(host.info()->name, "network-xkvserial");
    EXPECT_STREQ(host.info()->short_description, "XKV serial network");
    EXPECT_STREQ(host.info()->long_description, "XKV serial network");
    EXPECT_EQ(host.registered(), std::vector<std::string>{"xkv-serial"});

    Network* net = host.create("xkv-serial");
    ASSERT_NE(net, nullptr);
    const NetworkType* type = host.type_of(net);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->type_cookie, qvtest::kTypeCookie);
    EXPECT_EQ(type->zero4, nullptr);
    EXPECT_EQ(type->zero7, nullptr);
    // Each row holds key, description and kind. The kind is one digit written as text, so "1"[0] -
    // '0' gives 1.
    const char* rows[][3] = {{"port", "Serial port", "1"},
                             {"baudrate", "Baudrate", "0"},
                             {"enable_co2", "Enable CO2 scanning", "0"},
                             {"co2_one_off_error", "CO2 one-off error workaround", "0"},
                             {"enable_sync_clock", "Enable synchronization of clocks", "0"}};
    int i = 0;
    // The option list ends at a null key. ASSERT_LT stops the loop before it reads past the five
    // expected rows if that terminator is missing.
    for (; type->options[i].key; ++i) {
        ASSERT_LT(i, 5);
        EXPECT_STREQ(type->options[i].key, rows[i][0]);
        EXPECT_STREQ(type->options[i].description, rows[i][1]);
        EXPECT_EQ(type->options[i].kind, rows[i][2][0] - '0');
    }
    EXPECT_EQ(i, 5);
    // The terminating entry also has a null description.
    EXPECT_EQ(type->options[5].description, nullptr);

    const char* port = nullptr;
    ASSERT_TRUE(host.get_string(net, "port", &port));
    EXPECT_STREQ(port, "COM1");
    const std::pair<const char*, int> defaults[] = {
        {"baudrate", 2400}, {"enable_co2", 1}, {"co2_one_off_error", 0}, {"enable_sync_clock", 0}};
    for (auto& [key, value] : defaults) {
        // v starts at -1 so that a getter that writes nothing fails the check instead of matching
        // a default of 0.
        int v = -1;
        host.get_integer(net, key, &v);
        EXPECT_EQ(v, value) << key;
    }
    // Setting 7 reads back as 1, so the flag is kept as 0 or 1. The unknown key must not disturb
    // the other options.
    host.set_integer(net, "enable_sync_clock", 7);
    host.set_integer(net, "baudrate", 9600);
    host.set_integer(net, "unknown", 3);
    int v = 0;
    host.get_integer(net, "enable_sync_clock", &v);
    EXPECT_EQ(v, 1);
    host.get_integer(net, "baudrate", &v);
    EXPECT_EQ(v, 9600);
    // A null port reads back as "", not as a null pointer.
    host.set_string(net, "port", nullptr);
    host.get_string(net, "port", &port);
    EXPECT_STREQ(port, "");
    EXPECT_STREQ(net->describe(net), "");
    EXPECT_STREQ(net->type_name(net), "xkv-serial");
    // Integer and float requests go through the same function.
    EXPECT_EQ(net->request_integer, net->request_float);
    host.destroy(net);
    EXPECT_EQ(host.unload(), 1);
    EXPECT_EQ(host.unregistered(), std::vector<std::string>{"xkv-serial"});
}

// Both a path that does not exist and a baud rate the serial layer refuses, 300, fail with code 1.
// Neither starts the broadcast thread.
TEST(XkvPlugin, ConnectFailuresLeaveNoThread) {
    SimProcess sim(kTable);
    ASSERT_TRUE(sim.ok());
    TestHost host(qvtest::plugin_path("drv_xkvserial"));
    ASSERT_TRUE(host.loaded()) << host.error();
    Network* net = host.create("xkv-serial");
    host.set_string(net, "port", "/nonexistent/ttyXKV");
    expect_error(host.connect(net), 1);
    host.set_string(net, "port", sim.path().c_str());
    host.set_integer(net, "baudrate", 300);
    testing::internal::CaptureStderr();
    expect_error(host.connect(net), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "comlib_open_serial: unsupported baud-rate: 300\n");
    EXPECT_FALSE(host.logged("XKV Serial: Broadcast thread started"));
    // A batch on the unconnected network fails as disconnected, at once.
    Device a = device("A");
    net->request_float(net, &a, "48", "");
    net->flush(net);
    double v = 0;
    expect_error(net->result_float(net, &a, "48", "", &v), 1);
}

TEST(XkvPlugin, BatchesAgainstTheSimulatorAndThread) {
    SimProcess sim(kTable);
    ASSERT_TRUE(sim.ok());
    TestHost host(qvtest::plugin_path("drv_xkvserial"));
    ASSERT_TRUE(host.loaded()) << host.error();
    Network* net = host.create("xkv-serial");
    host.set_string(net, "port", sim.path().c_str());
    host.set_integer(net, "enable_co2", 0);
    ASSERT_TRUE(qvtest::is_ok(host.connect(net)));
    EXPECT_TRUE(wait_logged(host, "XKV Serial: Broadcast thread started"));
    EXPECT_TRUE(wait_logged(host, "XKV Serial: Master scan disabled"));

    Device a = device("A"), b = device("B");
    host.lock(net); // as the daemon does around a batch
    // " 48" with a leading space is fetched back as "48", and the "x" request below is fetched
    // with "". Both show how lenient the item lookup is.
    EXPECT_TRUE(qvtest::is_ok(net->request_float(net, &a, " 48", "")));
    EXPECT_TRUE(qvtest::is_ok(net->request_integer(net, &a, "49", "x")));
    EXPECT_TRUE(qvtest::is_ok(net->request_float(net, &a, "50", "")));
    // Writes are batched alongside reads, and their result is the value the controller echoed
    // back.
    EXPECT_TRUE(qvtest::is_ok(net->write_float(net, &b, "57", "", 7.5)));
    EXPECT_TRUE(qvtest::is_ok(net->write_integer(net, &b, "100", "", 12)));
    EXPECT_TRUE(qvtest::is_ok(net->request_integer(net, &b, "48", "")));
    EXPECT_TRUE(qvtest::is_ok(net->flush(net)));
    double f = 0;
    int n = 0;
    EXPECT_TRUE(qvtest::is_ok(net->result_float(net, &a, "48", "", &f)));
    EXPECT_EQ(f, 3);
    EXPECT_TRUE(qvtest::is_ok(net->result_integer(net, &a, "49", "", &n)));
    // 412.7 becomes 412 as an integer, and B's -7.9 below becomes -7. Both truncate toward zero
    // rather than round or floor.
    EXPECT_EQ(n, 412);
    f = -1;
    expect_error(net->result_float(net, &a, "50", "", &f), 7);
    EXPECT_EQ(f, -1); // a failed result leaves out alone
    EXPECT_TRUE(qvtest::is_ok(net->result_float(net, &b, "57", "", &f)));
    EXPECT_EQ(f, 7.5);
    EXPECT_TRUE(qvtest::is_ok(net->result_integer(net, &b, "100", "", &n)));
    EXPECT_EQ(n, 12);
    EXPECT_TRUE(qvtest::is_ok(net->result_integer(net, &b, "48", "", &n)));
    EXPECT_EQ(n, -7);
    // 51 was never requested, so it fails with 9. After reset, 48 fails with 9 too, because reset
    // drops the batch's results.
    expect_error(net->result_float(net, &a, "51", "", &f), 9);
    EXPECT_TRUE(qvtest::is_ok(net->reset(net)));
    expect_error(net->result_float(net, &a, "48", "", &f), 9);
    // The written value is what the controller now holds.
    net->request_float(net, &b, "57", "");
    net->flush(net);
    EXPECT_TRUE(qvtest::is_ok(net->result_float(net, &b, "57", "", &f)));
    EXPECT_EQ(f, 7.5);
    net->reset(net);
    host.unlock(net);

    // Disconnect must stop the broadcast thread within 1.5 s and log that it did.
    auto t0 = Clock::now();
    EXPECT_TRUE(qvtest::is_ok(host.disconnect(net)));
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_TRUE(host.logged("XKV Serial: Broadcast thread stopped"));
}

TEST(XkvPlugin, VanishedLineFailsItemsAndDisconnectStaysPrompt) {
    // On Windows the COM port stays after the simulator ends, so the line cannot vanish there.
    if (!SimProcess::kVanishes) GTEST_SKIP() << "the simulator's line cannot vanish here";
    auto sim = std::make_unique<SimProcess>(kTable);
    ASSERT_TRUE(sim->ok());
    TestHost host(qvtest::plugin_path("drv_xkvserial"));
    ASSERT_TRUE(host.loaded()) << host.error();
    Network* net = host.create("xkv-serial");
    host.set_string(net, "port", sim->path().c_str());
    ASSERT_TRUE(qvtest::is_ok(host.connect(net)));
    EXPECT_TRUE(wait_logged(host, "XKV Serial: Master scan disabled"));
    // Destroying the SimProcess ends xkvsim and takes its pseudo-terminal away while the plugin is
    // still connected.
    sim.reset(); // the line goes away
    Device a = device("A");
    host.lock(net);
    net->request_float(net, &a, "48", "");
    auto t0 = Clock::now();
    net->flush(net);
    // On a vanished line, flush must fail within a second rather than wait out each answer.
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
    double f = 0;
    Status s = net->result_float(net, &a, "48", "", &f);
    EXPECT_EQ(qvtest::status_domain(s), 10);
    // Either code 10 or code 11 is accepted for the lost line.
    EXPECT_TRUE(qvtest::status_code(s) == 10 || qvtest::status_code(s) == 11) << qvtest::status_code(s);
    net->reset(net);
    host.unlock(net);
    t0 = Clock::now();
    host.disconnect(net);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));
    // Connecting again to the vanished line fails cleanly.
    expect_error(host.connect(net), 1);
}

} // namespace
