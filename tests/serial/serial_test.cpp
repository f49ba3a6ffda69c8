// Serial ports over termios, on pseudo-terminals: open failures, termios
// settings, a killed holder, a vanished line (line_test.cpp has what both
// systems share).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "platform/pty.h"
#include "platform/serial.h"

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

TEST(SerialOpen, Failures) {
    PlatSerial* p = nullptr;
    EXPECT_EQ(plat_serial_open("/nonexistent/tty", &p), ENOENT);
    EXPECT_EQ(plat_serial_open("", &p), ENOENT);
    EXPECT_EQ(plat_serial_open("/dev/null", &p), ENOTTY);
    EXPECT_EQ(p, nullptr);
}

class SerialPty : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(plat_pty_open(&pty), 0);
        ASSERT_EQ(plat_serial_open(pty.slave_path, &port), 0);
    }
    void TearDown() override {
        plat_serial_close(port);
        plat_pty_close(&pty);
    }
    void send(const std::string& s) { ASSERT_EQ(plat_pty_write(&pty, s.data(), s.size(), 100), (long)s.size()); }
    PlatPty pty{-1, -1, {}};
    PlatSerial* port = nullptr;
};

TEST_F(SerialPty, OpenIsExclusiveAndCloseRestoresTheLine) {
    PlatSerial* second = nullptr;
    EXPECT_EQ(plat_serial_open(pty.slave_path, &second), EBUSY);

    struct termios before {};
    plat_serial_close(port);
    port = nullptr;
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    ASSERT_EQ(plat_serial_open(pty.slave_path, &port), 0); // reopen after close works
    PlatSerialConfig cfg{2400, PLAT_PARITY_EVEN, 2, 7};
    ASSERT_EQ(plat_serial_configure(port, &cfg), 0);
    struct termios during {};
    ASSERT_EQ(tcgetattr(pty.slave, &during), 0);
    // A pseudo-terminal always keeps 8 bits without parity; the rest sticks.
    EXPECT_TRUE(during.c_cflag & CSTOPB);
    // Bytes with a parity error are passed on as they came: the line neither
    // replaces (INPCK alone gives \0), marks (PARMRK) nor drops (IGNPAR) them.
    EXPECT_FALSE(during.c_iflag & (INPCK | PARMRK | IGNPAR | ISTRIP));
    EXPECT_FALSE(during.c_lflag & (ECHO | ICANON));
    plat_serial_close(port);
    port = nullptr;
    struct termios after {};
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

// A program killed while it holds the line leaves its settings behind; the
// next user opens, configures and uses the line all the same.
TEST_F(SerialPty, LineWorksAfterItsHolderWasKilled) {
    plat_serial_close(port);
    port = nullptr;
    const PlatSerialConfig cfg{2400, PLAT_PARITY_EVEN, 2, 7};
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PlatSerial* held = nullptr;
        if (plat_serial_open(pty.slave_path, &held) != 0 || plat_serial_configure(held, &cfg) != 0) _exit(1);
        raise(SIGKILL);
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the holder could not set up the line";
    int exclusive = 0;
    ASSERT_EQ(ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0); // nothing keeps other users out

    for (int round = 0; round < 2; ++round) { // a second open finds our own settings left
        ASSERT_EQ(plat_serial_open(pty.slave_path, &port), 0);
        ASSERT_EQ(plat_serial_configure(port, &cfg), 0) << "round " << round;
        const std::string out("A048 \xff", 6), in("*A048=1\r\n\0", 10);
        EXPECT_EQ(plat_serial_write(port, out.data(), out.size(), 100), (long)out.size());
        char buf[16];
        EXPECT_EQ(plat_pty_read(&pty, buf, sizeof buf, 500), (long)out.size());
        EXPECT_EQ(std::string(buf, out.size()), out);
        send(in);
        EXPECT_EQ(plat_serial_read(port, buf, in.size(), 1000, 0), (long)in.size());
        EXPECT_EQ(std::string(buf, in.size()), in);
        if (round == 0) { // leave the line as a killed holder would: settings kept
            PlatSerial* again = nullptr;
            EXPECT_EQ(plat_serial_open(pty.slave_path, &again), EBUSY);
            struct termios now {};
            ASSERT_EQ(tcgetattr(pty.slave, &now), 0);
            plat_serial_close(port);
            ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &now), 0);
            port = nullptr;
        }
    }
}

TEST_F(SerialPty, VanishedLineFailsPromptly) {
    plat_pty_close(&pty);
    char buf[4];
    auto t0 = Clock::now();
    EXPECT_EQ(plat_serial_read(port, buf, sizeof buf, 2000, 0), -1);
    EXPECT_NE(plat_serial_clear_error(port), 0);
    EXPECT_EQ(plat_serial_clear_error(port), 0);
    EXPECT_EQ(plat_serial_read(port, buf, sizeof buf, 0, 0), -1);
    EXPECT_EQ(plat_serial_write(port, "x", 1, 2000), -1);
    EXPECT_LT(ms_since(t0), 1000);
}

} // namespace
