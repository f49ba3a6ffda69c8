// The serial port layer of the XKV network on a pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "comlib.h"
#include "platform/serial.h"
#include "tests/support/test_line.h"

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

class ComlibTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(line.ok()); }
    void send(const std::string& s) { ASSERT_EQ(line.write(s.data(), s.size(), 100), (long)s.size()); }
    qvtest::TestLine line;
};

TEST_F(ComlibTest, BadSettingsAreRefusedWithTheirMessageAndLeaveNothingOpen) {
    struct Case {
        int baud, parity, stopbits, databits;
        const char* message;
    };
    const Case cases[] = {
        {300, 0, 2, 0, "comlib_open_serial: unsupported baud-rate: 300\n"},
        {115200, 0, 2, 0, "comlib_open_serial: unsupported baud-rate: 115200\n"},
        {2400, 3, 2, 0, "comlib_open_serial: invalid parity: 3\n"},
        {2400, 0, 1, 0, "comlib_open_serial: invalid stopbits: 1\n"},
        {2400, 0, 2, 2, "comlib_open_serial: invalid data bits: 2\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(comlib_open_serial(line.path(), c.baud, c.parity, c.stopbits, c.databits), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
    // Nothing was left open or locked.
    for (int baud : {1200, 2400, 4800, 9600, 19200, 38400}) {
        SerialPort* p = comlib_open_serial(line.path(), baud, 0, 2, 0);
        ASSERT_NE(p, nullptr) << baud;
        comlib_close(p);
    }
}

TEST_F(ComlibTest, NamesThatCannotBeOpened) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(comlib_open_serial("/nonexistent/ttyXKV", 2400, 0, 2, 0), nullptr);
    EXPECT_EQ(comlib_open_serial("/dev/null", 2400, 0, 2, 0), nullptr);
    EXPECT_EQ(comlib_open_serial("\xff\xfe", 2400, 0, 2, 0), nullptr);
    EXPECT_EQ(comlib_open_serial("", 2400, 0, 2, 0), nullptr);
    EXPECT_EQ(comlib_open_serial(nullptr, 2400, 0, 2, 0), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    SerialPort* p = comlib_open_serial(line.path(), 2400, 0, 2, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(comlib_open_serial(line.path(), 2400, 0, 2, 0), nullptr); // already in use
    comlib_close(p);
}

TEST_F(ComlibTest, WaitPeeksAndReadNeverWaits) {
    SerialPort* p = comlib_open_serial(line.path(), 2400, 0, 2, 0);
    ASSERT_NE(p, nullptr);

    auto t0 = Clock::now();
    EXPECT_EQ(comlib_wait(p, 80), 0);
    EXPECT_GE(ms_since(t0), 75);
    char buf[16];
    t0 = Clock::now();
    EXPECT_EQ(comlib_read(p, buf, sizeof buf), 0);
    EXPECT_EQ(comlib_read(p, buf, 0), 0);
    EXPECT_LT(ms_since(t0), 50);

    send("XYZ");
    EXPECT_EQ(comlib_wait(p, 500), 1);
    EXPECT_EQ(comlib_read(p, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "XYZ");

    comlib_close(p);
}

// A held byte is handed out without touching the line: it is still
// delivered after the line has gone away; then the failure shows.
TEST_F(ComlibTest, HeldByteOutlivesTheLine) {
    if (!qvtest::TestLine::kVanishes) GTEST_SKIP() << "the test's line cannot vanish here";
    SerialPort* p = comlib_open_serial(line.path(), 2400, 0, 2, 0);
    ASSERT_NE(p, nullptr);
    char buf[16];
    send("Q");
    EXPECT_EQ(comlib_wait(p, 500), 1);
    line.close();
    EXPECT_EQ(comlib_wait(p, 500), 1);
    EXPECT_EQ(comlib_read(p, buf, 1), 1);
    EXPECT_EQ(buf[0], 'Q');
    // Now the line's failure shows, promptly.
    auto t0 = Clock::now();
    EXPECT_EQ(comlib_wait(p, 1000), -1);
    EXPECT_EQ(comlib_read(p, buf, sizeof buf), -1);
    EXPECT_EQ(comlib_write_all(p, "A048 ", 5), -1);
    EXPECT_LT(ms_since(t0), 500);
    comlib_close(p);
}

TEST_F(ComlibTest, WriteAllAndPurge) {
    SerialPort* p = comlib_open_serial(line.path(), 2400, 0, 2, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(comlib_write_all(p, "A048 ", 5), 5);
    char buf[16];
    EXPECT_EQ(line.read(buf, sizeof buf, 500), 5);
    // What was written reaches the other end even when a purge follows at
    // once, before the other end has read it.
    EXPECT_EQ(comlib_write_all(p, "/50=1 ", 6), 6);
    comlib_purge(p);
    EXPECT_EQ(line.read(buf, sizeof buf, 500), 6);
    EXPECT_EQ(std::string(buf, 6), "/50=1 ");
    send("stale");
    EXPECT_EQ(comlib_wait(p, 500), 1); // holds 's'
    comlib_purge(p);                  // drops "tale", keeps the held byte
    EXPECT_EQ(comlib_read(p, buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], 's');
    comlib_close(p);
}

// A line that takes nothing more gives up after 1 ms per byte of the
// message, the port's write time-out.
TEST_F(ComlibTest, WriteOnAStuckLineGivesUpAfterItsTimeOut) {
    SerialPort* p = comlib_open_serial(line.path(), 2400, 0, 2, 0);
    ASSERT_NE(p, nullptr);
    const std::string block(4096, 'x');
    // The other end never reads: write until the line takes nothing more
    // for a while (the kernel moves bytes on between its buffers for a
    // moment after they stop fitting).
    // Small blocks last: a port that takes a block whole or not at all
    // (wine on a pseudo-terminal) is full only when even they no longer fit.
    for (size_t size : {block.size(), size_t(16)}) {
        int idle = 0;
        for (int i = 0; i < 2000 && idle < 3; ++i) {
            long n = plat_serial_write(p->handle, block.data(), size, 30);
            ASSERT_GE(n, 0);
            idle = n == 0 ? idle + 1 : 0;
        }
        ASSERT_EQ(idle, 3) << "the line did not fill up";
    }
    const std::string msg(40, 'y');
    auto t0 = Clock::now();
    EXPECT_LT(comlib_write_all(p, msg.data(), (int)msg.size()), (int)msg.size());
    EXPECT_LT(ms_since(t0), 700); // 40 ms by the time-out; a second's slack is gone
    comlib_close(p);
}

} // namespace
