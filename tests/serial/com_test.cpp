// Serial ports on Windows: the ports that cannot be opened
// (line_test.cpp has what both systems share).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include "platform/serial.h"

namespace {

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

} // namespace
