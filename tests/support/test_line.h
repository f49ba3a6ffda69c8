// The device end of a serial line for tests: the code under test opens
// path() as its serial port, the test reads and writes the other end.
// POSIX: a pseudo-terminal pair; closing it makes the port vanish for its
// user. Windows: the far end of a free null-modem pair of COM ports
// (com_pair.h); closing it leaves the near end working, so tests of a
// vanishing line run on POSIX only (kVanishes).
#ifndef QV_TESTS_SUPPORT_TEST_LINE_H
#define QV_TESTS_SUPPORT_TEST_LINE_H

#include <stddef.h>

#include <string>

#ifdef _WIN32
#include "platform/serial.h"
#include "tests/support/com_pair.h"
#else
#include "platform/pty.h"
#endif

namespace qvtest {

#ifdef _WIN32

class TestLine {
public:
    static constexpr bool kVanishes = false;

    TestLine() {
        ComPair pair;
        pair_ = claim_com_pair(&pair);
        const PlatSerialConfig cfg{9600, PLAT_PARITY_NONE, 1, 8};
        if (pair_ < 0 || plat_serial_open(pair.far_end.c_str(), &dev_) != 0) return;
        plat_serial_configure(dev_, &cfg);
        // Drops what an earlier test left on its way (up to a pause of 50 ms).
        plat_serial_purge(dev_, PLAT_PURGE_INPUT | PLAT_PURGE_OUTPUT);
        char junk[4096];
        for (int i = 0; i < 100 && plat_serial_read(dev_, junk, sizeof junk, 50, 0) > 0; i++) {
        }
        path_ = pair.near_end;
    }
    ~TestLine() { close(); }
    TestLine(const TestLine&) = delete;
    TestLine& operator=(const TestLine&) = delete;

    bool ok() const { return dev_ != nullptr; }
    const char* path() const { return path_.c_str(); }

    // Waits at most timeout_ms for the first byte, then takes what has come.
    long read(void* buf, size_t size, int timeout_ms) {
        if (!dev_ || size == 0) return dev_ ? 0 : -1;
        long first = plat_serial_read(dev_, buf, 1, timeout_ms, 0);
        if (first <= 0) return first;
        long rest = plat_serial_read(dev_, static_cast<char*>(buf) + 1, size - 1, 0, 0);
        return rest < 0 ? rest : first + rest;
    }
    long write(const void* data, size_t size, int timeout_ms) {
        return dev_ ? plat_serial_write(dev_, data, size, timeout_ms) : -1;
    }
    void close() {
        plat_serial_close(dev_);
        dev_ = nullptr;
        release_com_pair(pair_);
        pair_ = -1;
    }

private:
    PlatSerial* dev_ = nullptr;
    int pair_ = -1;
    std::string path_;
};

#else

class TestLine {
public:
    static constexpr bool kVanishes = true;

    TestLine() { ok_ = plat_pty_open(&pty_) == 0; }
    ~TestLine() { close(); }
    TestLine(const TestLine&) = delete;
    TestLine& operator=(const TestLine&) = delete;

    bool ok() const { return ok_; }
    const char* path() const { return pty_.slave_path; }
    long read(void* buf, size_t size, int timeout_ms) { return plat_pty_read(&pty_, buf, size, timeout_ms); }
    long write(const void* data, size_t size, int timeout_ms) {
        return plat_pty_write(&pty_, data, size, timeout_ms);
    }
    void close() { plat_pty_close(&pty_); }

private:
    PlatPty pty_{-1, -1, {}};
    bool ok_ = false;
};

#endif

} // namespace qvtest

#endif
