// qvhost with the database network: values written by a client are read
// back, survive a stop (the file is saved at disconnect) and a restart.
#include <gtest/gtest.h>

#include "client/quarvo.h"
#include "tests/hostrun/host_fixture.h"

namespace {

// One user with write access, one db network saving to plant.db in config_dir, and one device with
// hardware 3 and id 5. The saved file is checked against these numbers.
const char* kConfig = R"(; the example configuration, with the database network
[host]
plugin_dir = @LIBDIR@
config_dir = .
plugins = drv_db

[user operator]
password = secret
access = write

[network plant]
type = db
filename = plant.db
delay = 0

[device Pump]
network = plant
hardware = 3
id = 5
type = 1
description = Feed pump
)";

TEST(QvhostDb, WritesAreReadBackAndSavedAtStop) {
    qvtest::HostRun host;
    ASSERT_TRUE(host.start(kConfig)) << host.log();
    QuarvoClient* c = quarvo_new();
    ASSERT_EQ(quarvo_connect(c, "127.0.0.1", host.port(), "operator", "secret"), 0);
    ASSERT_EQ(quarvo_sync_devicelist(c), 0);
    EXPECT_EQ(quarvo_write_integer(c, "Pump", "12", "", 7), 0);
    EXPECT_EQ(quarvo_write_float(c, "Pump", "13", "A", 1.5), 0);
    EXPECT_EQ(quarvo_write_buf(c, "Pump", "14", "", "hello", 6), 0);
    ASSERT_EQ(quarvo_flush(c), 0);
    // The next batch holds only reads, so every result checked below comes from a read.
    quarvo_reset(c);
    quarvo_request_integer(c, "Pump", "12", "");
    quarvo_request_float(c, "Pump", "13", "A");
    // Item 13 was written as the float 1.5. Read back as an integer it must give 1 (checked
    // below), so the host answers in whatever type is asked for.
    quarvo_request_integer(c, "Pump", "13", "A");
    // Eight bytes are asked for the six written ("hello" and its NUL). The result must come back
    // padded with zeros to eight.
    quarvo_request_buf(c, "Pump", "14", "", 8);
    // Item 99 was never written. Reading it must still succeed, with the value 0.
    quarvo_request_float(c, "Pump", "99", "");
    ASSERT_EQ(quarvo_flush(c), 0);
    int i = -1;
    double f = -1;
    char buf[8];
    EXPECT_EQ(quarvo_result_integer(c, "Pump", "12", "", &i), 0);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(quarvo_result_float(c, "Pump", "13", "A", &f), 0);
    EXPECT_EQ(f, 1.5);
    EXPECT_EQ(quarvo_result_integer(c, "Pump", "13", "A", &i), 0);
    EXPECT_EQ(i, 1);
    EXPECT_EQ(quarvo_result_buf(c, "Pump", "14", "", buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf, 8), std::string("hello\0\0\0", 8));
    EXPECT_EQ(quarvo_result_float(c, "Pump", "99", "", &f), 0);
    EXPECT_EQ(f, 0.0);
    quarvo_delete(c);

    // stop must exit 0. Only after it is plant.db checked, since the file is saved at disconnect.
    EXPECT_EQ(host.stop(), 0) << host.log();
    std::string file = host.read_file("plant.db");
    // [3] is the device's hardware value as a section header. Lines end in CRLF, and the float is
    // saved with six decimals, so 1.5 becomes 1.500000.
    EXPECT_NE(file.find("[3]\r\n"), std::string::npos) << file;
    EXPECT_NE(file.find("12=7\r\n"), std::string::npos) << file;
    EXPECT_NE(file.find("13=1.500000\r\n"), std::string::npos) << file;

    // A new host reads the saved file.
    ASSERT_TRUE(host.start(kConfig)) << host.log();
    c = quarvo_new();
    ASSERT_EQ(quarvo_connect(c, "127.0.0.1", host.port(), "operator", "secret"), 0);
    ASSERT_EQ(quarvo_sync_devicelist(c), 0);
    quarvo_request_integer(c, "Pump", "12", "");
    ASSERT_EQ(quarvo_flush(c), 0);
    EXPECT_EQ(quarvo_result_integer(c, "Pump", "12", "", &i), 0);
    EXPECT_EQ(i, 7);
    quarvo_delete(c);
    EXPECT_EQ(host.stop(), 0);
}

}  // namespace

// A failure the plugin has words for is logged with them next to its domain
// and code: here a save into a directory that does not exist.
TEST(QvhostDb, FailuresAreLoggedInWordsWhereThePluginHasThem) {
    qvtest::HostRun host;
    std::string config = kConfig;
    // 19 is the length of "filename = plant.db". The file now points into a directory that does
    // not exist, so the save must fail.
    config.replace(config.find("filename = plant.db"), 19, "filename = nowhere/plant.db");
    ASSERT_TRUE(host.start(config)) << host.log();
    QuarvoClient* c = quarvo_new();
    ASSERT_EQ(quarvo_connect(c, "127.0.0.1", host.port(), "operator", "secret"), 0);
    ASSERT_EQ(quarvo_sync_devicelist(c), 0);
    EXPECT_EQ(quarvo_write_integer(c, "Pump", "12", "", 7), 0);
    // The flush itself succeeds. The failed save shows only in the log, after the disconnect that
    // triggers saving.
    EXPECT_EQ(quarvo_flush(c), 0);
    quarvo_disconnect(c);
    quarvo_delete(c);
    EXPECT_TRUE(host.wait_for_log("flush failed (domain 11, code 3: the temporary file could not be created)"))
        << host.log();
    host.stop();
}
