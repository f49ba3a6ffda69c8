// Serial ports on Windows, on a null-modem pair of COM ports (under wine:
// two linked pseudo-terminals, which carry 8 data bits without parity only,
// so the format is checked as the port reports it after setting it).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/serial.h"
#include "tests/support/com_pair.h"

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

TEST(SerialName, ComNamesGoThroughTheDeviceNamespace) {
    const std::pair<const char*, const char*> cases[] = {
        {"COM1", "\\\\.\\COM1"}, {"COM10", "\\\\.\\COM10"}, {"COM0", "COM0"},  {"COM1x", "COM1x"},
        {"COM", "COM"},          {"\\\\.\\COM3", "\\\\.\\COM3"}, {"com1", "com1"},
    };
    for (auto& [name, path] : cases) {
        char buf[64];
        ASSERT_EQ(plat_serial_device_path(name, buf, sizeof buf), 0) << name;
        EXPECT_STREQ(buf, path) << name;
    }
    char small[6];
    EXPECT_EQ(plat_serial_device_path("COM1", small, sizeof small), ENAMETOOLONG);
}

TEST(SerialOpen, Failures) {
    const char* file = "serial-test-plain-file.txt";
    std::FILE* f = std::fopen(file, "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    PlatSerial* p = nullptr;
    EXPECT_EQ(plat_serial_open("COM250", &p), ENOENT); // a port the machine does not have
    EXPECT_EQ(plat_serial_open("", &p), ENOENT);
    EXPECT_EQ(plat_serial_open(file, &p), ENOTTY);     // opens, but is no serial port
    EXPECT_EQ(plat_serial_open("COM\xff", &p), EILSEQ);
    EXPECT_EQ(p, nullptr);
    std::remove(file);
}

class ComPairTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(qvtest::com_pair(0, &pair)) << "no COM pair in QV_COM_PAIRS (run through ctest)";
        ASSERT_EQ(plat_serial_open(pair.near_end.c_str(), &port), 0);
        ASSERT_EQ(plat_serial_open(pair.far_end.c_str(), &peer), 0);
        const PlatSerialConfig cfg{9600, PLAT_PARITY_NONE, 1, 8};
        ASSERT_EQ(plat_serial_configure(port, &cfg), 0);
        ASSERT_EQ(plat_serial_configure(peer, &cfg), 0);
        plat_serial_purge(port, PLAT_PURGE_INPUT | PLAT_PURGE_OUTPUT); // what an earlier test left
        plat_serial_purge(peer, PLAT_PURGE_INPUT | PLAT_PURGE_OUTPUT);
    }
    void TearDown() override {
        plat_serial_close(port);
        plat_serial_close(peer);
    }
    void send(const std::string& s) { ASSERT_EQ(plat_serial_write(peer, s.data(), s.size(), 100), (long)s.size()); }
    qvtest::ComPair pair;
    PlatSerial* port = nullptr;
    PlatSerial* peer = nullptr;
};

TEST_F(ComPairTest, OpenIsExclusiveAndReopenWorks) {
    PlatSerial* second = nullptr;
    EXPECT_EQ(plat_serial_open(pair.near_end.c_str(), &second), EBUSY);
    EXPECT_EQ(second, nullptr);
    plat_serial_close(port);
    port = nullptr;
    ASSERT_EQ(plat_serial_open(pair.near_end.c_str(), &port), 0);
}

TEST_F(ComPairTest, SettingsAreSetAndOutOfRangeRefused) {
    const PlatSerialConfig set{2400, PLAT_PARITY_EVEN, 2, 7};
    ASSERT_EQ(plat_serial_configure(port, &set), 0);
    PlatSerialConfig got{};
    ASSERT_EQ(plat_serial_get_config(port, &got), 0);
    EXPECT_EQ(got.baud, 2400);
    EXPECT_EQ(got.stop_bits, 2);
    // A pseudo-terminal under wine keeps 8 bits without parity; a real port
    // takes the format as set.
    EXPECT_TRUE((got.data_bits == 7 && got.parity == PLAT_PARITY_EVEN) ||
                (got.data_bits == 8 && got.parity == PLAT_PARITY_NONE));

    const PlatSerialConfig bad[] = {
        {12345, PLAT_PARITY_NONE, 1, 8}, {9600, 7, 1, 8}, {9600, PLAT_PARITY_NONE, 3, 8}, {9600, PLAT_PARITY_NONE, 1, 9},
    };
    for (const auto& c : bad) EXPECT_EQ(plat_serial_configure(port, &c), EINVAL);
    ASSERT_EQ(plat_serial_get_config(port, &got), 0);
    EXPECT_EQ(got.baud, 2400); // a refused setting changes nothing
}

TEST_F(ComPairTest, ReadTimeouts) {
    char buf[16];
    // Return at once with what has arrived.
    auto t0 = Clock::now();
    EXPECT_EQ(plat_serial_read(port, buf, sizeof buf, 0, 0), 0);
    EXPECT_LT(ms_since(t0), 200);
    send("ab");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(plat_serial_read(port, buf, sizeof buf, 0, 0), 2);

    // Total time-out: waits the whole time for bytes that never come.
    t0 = Clock::now();
    EXPECT_EQ(plat_serial_read(port, buf, sizeof buf, 120, 0), 0);
    long waited = ms_since(t0);
    EXPECT_GE(waited, 100);
    EXPECT_LT(waited, 1000);

    // Returns as soon as the buffer is full, even with a long time-out.
    std::thread later([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        send("0123");
    });
    t0 = Clock::now();
    EXPECT_EQ(plat_serial_read(port, buf, 4, 5000, 0), 4);
    EXPECT_LT(ms_since(t0), 2000);
    later.join();

    // Interval: a pause after some bytes ends the read.
    send("xy");
    t0 = Clock::now();
    EXPECT_EQ(plat_serial_read(port, buf, sizeof buf, 5000, 50), 2);
    EXPECT_LT(ms_since(t0), 2000);
}

TEST_F(ComPairTest, WritesReachTheOtherEndAndPurgeDropsInput) {
    const std::string out("A048 \xff\0", 7);
    EXPECT_EQ(plat_serial_write(port, out.data(), out.size(), 100), (long)out.size());
    char buf[16];
    EXPECT_EQ(plat_serial_read(peer, buf, out.size(), 1000, 0), (long)out.size());
    EXPECT_EQ(std::string(buf, out.size()), out);
    send("junk");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(plat_serial_purge(port, PLAT_PURGE_INPUT | PLAT_PURGE_OUTPUT), 0);
    EXPECT_EQ(plat_serial_read(port, buf, sizeof buf, 0, 0), 0);
    EXPECT_EQ(plat_serial_drain(port, 100), 0);
    EXPECT_EQ(plat_serial_clear_error(port), 0);
}

} // namespace
