// Serial ports on both systems, on a test line (tests/support/test_line.h:
// a pseudo-terminal on POSIX, a null-modem pair of COM ports on Windows).
// Both carry 8 data bits without parity only, so the format is checked as
// the port reports it after setting it.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "platform/serial.h"
#include "tests/support/test_line.h"

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

TEST(SerialName, ComNamesNameTheSerialPorts) {
#ifdef _WIN32
    // Through the device namespace, which also reaches COM10 and above.
    const std::pair<const char*, const char*> cases[] = {
        {"COM1", "\\\\.\\COM1"}, {"COM10", "\\\\.\\COM10"}, {"COM0", "COM0"},  {"COM1x", "COM1x"},
        {"COM", "COM"},          {"\\\\.\\COM3", "\\\\.\\COM3"}, {"com1", "com1"},
    };
#else
    const std::pair<const char*, const char*> cases[] = {
        {"COM1", "/dev/ttyS0"}, {"COM10", "/dev/ttyS9"},   {"COM0", "COM0"},
        {"COM1x", "COM1x"},     {"com1", "com1"},          {"/dev/pts/3", "/dev/pts/3"},
        {"COM", "COM"},         {"/dev/ttyUSB0", "/dev/ttyUSB0"},
    };
#endif
    for (auto& [name, path] : cases) {
        char buf[64];
        ASSERT_EQ(plat_serial_device_path(name, buf, sizeof buf), 0) << name;
        EXPECT_STREQ(buf, path) << name;
    }
    char small[6];
    EXPECT_EQ(plat_serial_device_path("/dev/ttyUSB0", small, sizeof small), ENAMETOOLONG);
}

class SerialLine : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(line.ok());
        ASSERT_EQ(plat_serial_open(line.path(), &port), 0);
    }
    void TearDown() override { plat_serial_close(port); }
    void send(const std::string& s) { ASSERT_EQ(line.write(s.data(), s.size(), 100), (long)s.size()); }
    // What the other end received, up to n bytes within ms.
    std::string received(size_t n, int ms) {
        std::string got;
        char buf[64];
        auto t0 = Clock::now();
        while (got.size() < n && ms_since(t0) < ms) {
            long r = line.read(buf, std::min(sizeof buf, n - got.size()), 50);
            if (r < 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }
    qvtest::TestLine line;
    PlatSerial* port = nullptr;
};

TEST_F(SerialLine, OpenIsExclusiveAndReopenWorks) {
    PlatSerial* second = nullptr;
    EXPECT_EQ(plat_serial_open(line.path(), &second), EBUSY);
    EXPECT_EQ(second, nullptr);
    plat_serial_close(port);
    port = nullptr;
    ASSERT_EQ(plat_serial_open(line.path(), &port), 0);
}

TEST_F(SerialLine, SettingsAreSetAndOutOfRangeRefused) {
    const PlatSerialConfig set{2400, PLAT_PARITY_EVEN, 2, 7};
    ASSERT_EQ(plat_serial_configure(port, &set), 0);
    PlatSerialConfig got{};
    ASSERT_EQ(plat_serial_get_config(port, &got), 0);
    EXPECT_EQ(got.baud, 2400);
    EXPECT_EQ(got.stop_bits, 2);
    EXPECT_TRUE((got.data_bits == 7 && got.parity == PLAT_PARITY_EVEN) ||
                (got.data_bits == 8 && got.parity == PLAT_PARITY_NONE));

    const PlatSerialConfig bad[] = {
        {12345, PLAT_PARITY_NONE, 1, 8}, {9600, 7, 1, 8}, {9600, PLAT_PARITY_NONE, 3, 8}, {9600, PLAT_PARITY_NONE, 1, 9},
    };
    for (const auto& c : bad) EXPECT_EQ(plat_serial_configure(port, &c), EINVAL);
    ASSERT_EQ(plat_serial_get_config(port, &got), 0);
    EXPECT_EQ(got.baud, 2400); // a refused setting changes nothing
    const PlatSerialConfig ok{9600, PLAT_PARITY_ODD, 1, 8};
    EXPECT_EQ(plat_serial_configure(port, &ok), 0);
}

TEST_F(SerialLine, ReadTimeouts) {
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

TEST_F(SerialLine, WritesReachTheOtherEndAndPurgeDropsInput) {
    const std::string out("A048 \xff\0", 7);
    EXPECT_EQ(plat_serial_write(port, out.data(), out.size(), 100), (long)out.size());
    EXPECT_EQ(received(out.size(), 1000), out);
    send("junk");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(plat_serial_purge(port, PLAT_PURGE_INPUT | PLAT_PURGE_OUTPUT), 0);
    char buf[16];
    EXPECT_EQ(plat_serial_read(port, buf, sizeof buf, 0, 0), 0);
    EXPECT_EQ(plat_serial_drain(port, 100), 0);
    EXPECT_EQ(plat_serial_clear_error(port), 0);
}

} // namespace
