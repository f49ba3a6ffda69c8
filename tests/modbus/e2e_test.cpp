// qvhost with a "modbus/tcp" network against modbussim: a client reads and
// writes all four tables, and the host reconnects when modbussim drops the
// connection (it drops every connection after 5 requests here).
#include <gtest/gtest.h>

#include <string>

#include "client/quarvo.h"
#include "peer.h"
#include "tests/hostrun/host_fixture.h"

namespace {

std::string config(int modbus_port) {
    return R"([host]
plugin_dir = @LIBDIR@
config_dir = .
plugins = drv_modbus

[user operator]
password = secret
access = write

[network plc]
type = modbus/tcp
address = 127.0.0.1
port = )" + std::to_string(modbus_port) + R"(

[device Plc]
network = plc
hardware = 1
)";
}

int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

} // namespace

TEST(ModbusEndToEnd, ClientReadsAndWritesThroughQvhost) {
    mbtest::SimProcess sim({"-d", "5", "holding:0=65535", "input:0=321", "discrete:2=1"});
    ASSERT_TRUE(sim.running());
    qvtest::HostRun host;
    ASSERT_TRUE(host.start(config(sim.port()))) << host.log();
    QuarvoClient* c = quarvo_new();
    ASSERT_EQ(quarvo_connect(c, "127.0.0.1", host.port(), "operator", "secret"), 0);
    ASSERT_EQ(quarvo_sync_devicelist(c), 0);

    // Two transactions: one multiple-register write, one coil write.
    EXPECT_EQ(quarvo_write_integer(c, "Plc", "300010", "", 1234), 0);
    EXPECT_EQ(quarvo_write_float(c, "Plc", "300011", "", -2.0), 0);
    EXPECT_EQ(quarvo_write_integer(c, "Plc", "000005", "", 1), 0);
    ASSERT_EQ(quarvo_flush(c), 0);
    int v = 0;
    EXPECT_EQ(quarvo_result_integer(c, "Plc", "300010", "", &v), 0);
    quarvo_reset(c);

    // Five transactions: the server drops the connection after the third,
    // the host reconnects and runs the batch again.
    const char* items[] = {"300010", "300011", "000005", "400000", "100002", "300000"};
    const int expected[] = {1234, -2, 1, 321, 1, -1};
    for (int round = 0; round < 2; ++round) {
        for (const char* item : items) EXPECT_EQ(quarvo_request_integer(c, "Plc", item, ""), 0);
        EXPECT_EQ(quarvo_request_float(c, "Plc", "300000", ""), 0);
        ASSERT_EQ(quarvo_flush(c), 0);
        for (size_t i = 0; i < std::size(items); ++i) {
            v = 0;
            EXPECT_EQ(quarvo_result_integer(c, "Plc", items[i], "", &v), 0) << items[i] << " round " << round;
            EXPECT_EQ(v, expected[i]) << items[i] << " round " << round;
        }
        double d = 0;
        EXPECT_EQ(quarvo_result_float(c, "Plc", "300000", "", &d), 0);
        EXPECT_EQ(d, -1.0);
        quarvo_reset(c);
    }
    EXPECT_EQ(count(host.log(), "MODBUS/TCP network was disconnected. Reconnecting."), 2) << host.log();

    // Read-only tables refuse writes; the item fails, the connection stays.
    EXPECT_EQ(quarvo_write_integer(c, "Plc", "100002", "", 0), 0);
    EXPECT_EQ(quarvo_flush(c), 0);
    EXPECT_NE(quarvo_result_integer(c, "Plc", "100002", "", &v), 0);
    quarvo_reset(c);

    quarvo_delete(c);
    EXPECT_EQ(host.stop(), 0) << host.log();
}

// Typed values (f32, i32, u16) through qvhost on both network types: a
// modbus/tcp network and a modbus/rtu network on modbussim's pseudo-terminal.
TEST(ModbusEndToEnd, TypedValuesOverTcpAndRtu) {
    mbtest::SimProcess tcp_sim({});
    mbtest::SimProcess rtu_sim({"-r", "-u", "5"});
    ASSERT_TRUE(tcp_sim.running());
    ASSERT_TRUE(rtu_sim.running());
    const std::string rtu_network = R"(
[network line]
type = modbus/rtu
port = )" + rtu_sim.line() + R"(
parity = none

[device Meter]
network = line
hardware = 5
)";
    qvtest::HostRun host;
    ASSERT_TRUE(host.start(config(tcp_sim.port()) + rtu_network)) << host.log();
    QuarvoClient* c = quarvo_new();
    ASSERT_EQ(quarvo_connect(c, "127.0.0.1", host.port(), "operator", "secret"), 0);
    ASSERT_EQ(quarvo_sync_devicelist(c), 0);
    for (const char* dev : {"Plc", "Meter"}) {
        EXPECT_EQ(quarvo_write_float(c, dev, "100", "f32", 229.75), 0);
        EXPECT_EQ(quarvo_write_integer(c, dev, "102", "i32:cdab", -123456), 0);
        EXPECT_EQ(quarvo_write_integer(c, dev, "104", "u16", 65535), 0);
        ASSERT_EQ(quarvo_flush(c), 0) << dev;
        quarvo_reset(c);
        EXPECT_EQ(quarvo_request_float(c, dev, "100", "f32"), 0);
        EXPECT_EQ(quarvo_request_integer(c, dev, "102", "i32:cdab"), 0);
        EXPECT_EQ(quarvo_request_integer(c, dev, "104", "u16"), 0);
        ASSERT_EQ(quarvo_flush(c), 0) << dev;
        double d = 0;
        int i32 = 0, u16 = 0;
        EXPECT_EQ(quarvo_result_float(c, dev, "100", "f32", &d), 0) << dev;
        EXPECT_EQ(d, 229.75) << dev;
        EXPECT_EQ(quarvo_result_integer(c, dev, "102", "i32:cdab", &i32), 0) << dev;
        EXPECT_EQ(i32, -123456) << dev;
        EXPECT_EQ(quarvo_result_integer(c, dev, "104", "u16", &u16), 0) << dev;
        EXPECT_EQ(u16, 65535) << dev;
        quarvo_reset(c);
    }
    quarvo_delete(c);
    EXPECT_EQ(host.stop(), 0) << host.log();
}
