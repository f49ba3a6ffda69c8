// Serial ports on Windows: port names and the ports that cannot be opened
// (line_test.cpp has what both systems share).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/serial.h"

namespace {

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

} // namespace
