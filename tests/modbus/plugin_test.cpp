// drv_modbus through the in-process test host, against modbussim and
// scripted peers.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "peer.h"
#include "plugin_util.h"
#include "tests/plughost/test_host.h"
#include "tests/support/test_files.h"

using namespace mbtest;
using qvtest::TestHost;

namespace {

// Compared verbatim with the entries of host.errors(), so the leading space and the punctuation
// are part of each check; a flush that finds no live connection logs it, and so does the first
// flush after an explicit disconnect.
const char* kReconnecting = " ! MODBUS/TCP network was disconnected. Reconnecting.";
// Logged after kReconnecting when the new connection cannot be made; FlushWhileTheServerIsDown
// expects it only once a connection had been up, not on a network that never connected.
const char* kReconnectFailed = " ! Attempt to reconnect MODBUS/TCP failed.";

// Loads drv_modbus into its own TestHost and creates one modbus/tcp network in it. The checks are
// EXPECTs, not ASSERTs, so a failed load lets a test go on with net possibly null and fail later.
struct Plugin {
    TestHost host{qvtest::plugin_path("drv_modbus")};
    Network* net = nullptr;
    // With the default port of 0 the address and port keep the plugin's defaults, an empty address
    // and 502, as RecordsOptionsAndDescribe reads back; any positive port also points the network
    // at the loopback address.
    explicit Plugin(int port = 0) {
        EXPECT_TRUE(host.loaded()) << host.error();
        net = host.create("modbus/tcp");
        EXPECT_NE(net, nullptr);
        if (port > 0) {
            host.set_string(net, "address", "127.0.0.1");
            host.set_integer(net, "port", port);
        }
    }
};

} // namespace

// Checks the metadata, the two registered network types, the option table and describe() of a
// fresh modbus/tcp network, then a connect that cannot succeed.
TEST(ModbusPlugin, RecordsOptionsAndDescribe) {
    Plugin p;
    TestHost& host = p.host;
    const PluginInfo* info = host.info();
    EXPECT_STREQ(info->name, "network-modbus");
    EXPECT_STREQ(info->short_description, "MODBUS");
    EXPECT_STREQ(info->long_description, "MODBUS over RTU or TCP/IP");
    EXPECT_EQ(host.init_result(), 1);
    // Initialisation logs exactly one info line; unregistered() at the end must list the two types
    // in the same order as registered() here.
    EXPECT_EQ(host.infos(), std::vector<std::string>{" * MODBUS/TCP plugin initialized"});
    EXPECT_EQ(host.registered(), (std::vector<std::string>{"modbus/tcp", "modbus/rtu"}));
    Network* net = p.net;
    const NetworkType* type = host.type_of(net);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->type_cookie, qvtest::kTypeCookie);
    EXPECT_STREQ(type->options[0].key, "address");
    EXPECT_STREQ(type->options[0].description, "Server address");
    EXPECT_EQ(type->options[0].kind, QV_OPTION_STRING);
    EXPECT_STREQ(type->options[1].key, "port");
    EXPECT_STREQ(type->options[1].description, "Server port");
    EXPECT_EQ(type->options[1].kind, QV_OPTION_INTEGER);
    EXPECT_STREQ(type->options[2].key, "max_outstanding");
    EXPECT_EQ(type->options[2].kind, QV_OPTION_INTEGER);
    // A null key ends the option table, so modbus/tcp offers exactly these three options.
    EXPECT_EQ(type->options[3].key, nullptr);
    // Both request entry points are the same function, so a read is queued alike whether the
    // caller later wants an integer or a float result.
    EXPECT_EQ(net->request_integer, net->request_float);

    EXPECT_STREQ(net->type_name(net), "modbus/tcp");
    EXPECT_STREQ(net->describe(net), "");
    const char* address = nullptr;
    int port = 0;
    ASSERT_TRUE(host.get_string(net, "address", &address));
    EXPECT_STREQ(address, "");
    ASSERT_TRUE(host.get_integer(net, "port", &port));
    EXPECT_EQ(port, 502);
    host.set_string(net, "address", "10.0.0.5");
    host.set_integer(net, "port", 1502);
    EXPECT_STREQ(net->describe(net), "10.0.0.5:1502");
    host.set_integer(net, "port", 502);
    EXPECT_STREQ(net->describe(net), "10.0.0.5");
    // Unknown keys are ignored by both setters and leave the known options untouched, which the
    // read-back of address confirms.
    host.set_string(net, "other", "x");
    host.set_integer(net, "other", 7);
    host.get_string(net, "address", &address);
    EXPECT_STREQ(address, "10.0.0.5");

    // Connect failures are 30: a port above 65535, nobody listening.
    host.set_string(net, "address", "127.0.0.1");
    host.set_integer(net, "port", 65536);
    // The explicit connect reports 30 but, unlike a failing flush, logs no error line.
    EXPECT_EQ(code_of(host.connect(net)), 30);
    EXPECT_TRUE(host.errors().empty());

    EXPECT_EQ(host.unload(), 1);
    EXPECT_EQ(host.unregistered(), (std::vector<std::string>{"modbus/tcp", "modbus/rtu"}));
}

TEST(ModbusPlugin, ReadsAndWritesAllTablesOfModbussim) {
    MBTEST_NEEDS_MODBUSSIM();
    // Initial values from a file and from the command line.
    qvtest::TempDir dir("modbus_test");
    const std::string file = dir.file("values.txt");
    qvtest::write_file(file, "# initial values\ninput:5=7,65534\r\n\n  discrete:3=1\n");
    // The file seeds input registers 5 and 6 and discrete input 3 through a comment line, a CRLF
    // ending, a blank line and leading blanks; the command line seeds holding registers 0..2 and
    // coils 16..18. Holding registers are read below as 3xxxxx or bare numbers, input registers as
    // 4xxxxx.
    SimProcess sim({"-f", file, "holding:0=10,65535,32768", "coil:16=1,0,1"});
    ASSERT_TRUE(sim.running());
    Plugin p(sim.port());
    Network* net = p.net;
    ASSERT_TRUE(qvtest::is_ok(p.host.connect(net)));
    Device unit1 = device("1");
    Status s;

    const char* items[] = {"300000", "1", "2", "400005", "400006", "000016", "000017", "000018", "100003", "100004"};
    for (const char* item : items) ASSERT_TRUE(qvtest::is_ok(net->request_integer(net, &unit1, item, ""))) << item;
    ASSERT_TRUE(qvtest::is_ok(net->flush(net)));
    // Registers come back as signed 16-bit numbers: 65535 gives -1, 32768 gives -32768 and 65534
    // gives -2; coils and discrete inputs give 0 or 1.
    const int expected[] = {10, -1, -32768, 7, -2, 1, 0, 1, 1, 0};
    for (size_t i = 0; i < std::size(items); ++i) {
        // 12345 is none of the expected values, so a result call that reported success without
        // storing anything would show up as a mismatch.
        int v = 12345;
        s = net->result_integer(net, &unit1, items[i], "", &v);
        EXPECT_TRUE(qvtest::is_ok(s)) << items[i];
        EXPECT_EQ(v, expected[i]) << items[i];
    }
    double d = 0;
    EXPECT_TRUE(qvtest::is_ok(net->result_float(net, &unit1, "1", "", &d)));
    EXPECT_EQ(d, -1.0);
    int missing;
    // 300099 was never requested, which gives 43 rather than a pending or stale value.
    EXPECT_EQ(code_of(net->result_integer(net, &unit1, "300099", "", &missing)), 43);
    // reset empties the queue, so the writes below flush on their own and the reads after them
    // start from nothing.
    ASSERT_TRUE(qvtest::is_ok(net->reset(net)));

    // Writes: floats are truncated, then their low 16 bits are taken.
    EXPECT_TRUE(qvtest::is_ok(net->write_float(net, &unit1, "300020", "", 3.9)));
    EXPECT_TRUE(qvtest::is_ok(net->write_float(net, &unit1, "300021", "", -1.0)));
    EXPECT_TRUE(qvtest::is_ok(net->write_integer(net, &unit1, "300022", "", 0x12345)));
    EXPECT_TRUE(qvtest::is_ok(net->write_float(net, &unit1, "000016", "", 0.4)));
    EXPECT_TRUE(qvtest::is_ok(net->write_integer(net, &unit1, "000017", "", 2)));
    // A write to a discrete input is accepted when queued and fails only at flush time, with 42.
    EXPECT_TRUE(qvtest::is_ok(net->write_float(net, &unit1, "100003", "", 1.0)));
    // A malformed item is refused at once with 41 and never joins the queue, so it plays no part
    // in the flush.
    EXPECT_EQ(code_of(net->write_integer(net, &unit1, "3x12G4", "", 1)), 41);
    EXPECT_EQ(code_of(net->flush(net)), 42); // the discrete input
    int v;
    EXPECT_EQ(code_of(net->result_integer(net, &unit1, "100003", "", &v)), 42);
    // The register writes of the same flush still succeed; only the discrete input carries 42.
    EXPECT_TRUE(qvtest::is_ok(net->result_integer(net, &unit1, "300020", "", &v)));
    ASSERT_TRUE(qvtest::is_ok(net->reset(net)));
    // Read back through request_float, while result_integer below still returns the values, since
    // both request paths queue the same read.
    for (const char* item : {"300020", "300021", "300022", "000016", "000017"})
        ASSERT_TRUE(qvtest::is_ok(net->request_float(net, &unit1, item, "")));
    ASSERT_TRUE(qvtest::is_ok(net->flush(net)));
    struct Row {
        const char* item;
        int value;
    } rows[] = {{"300020", 3}, {"300021", -1}, {"300022", 0x2345}, {"000016", 0}, {"000017", 1}};
    for (const Row& r : rows) {
        EXPECT_TRUE(qvtest::is_ok(net->result_integer(net, &unit1, r.item, "", &v))) << r.item;
        EXPECT_EQ(v, r.value) << r.item;
    }
    ASSERT_TRUE(qvtest::is_ok(net->reset(net)));

    // A unit outside 0..255 cannot be addressed.
    Device unit256 = device("256");
    // Unit 256 is refused with 41 both when queued and when its result is asked for.
    EXPECT_EQ(code_of(net->request_integer(net, &unit256, "300000", "")), 41);
    EXPECT_EQ(code_of(net->result_integer(net, &unit256, "300000", "", &v)), 41);
    EXPECT_TRUE(p.host.errors().empty());
}

// The server closes the connection: the flush logs, reconnects and sends
// the whole queue again.
TEST(ModbusPlugin, ReconnectsWhenTheServerDropsTheConnection) {
    MBTEST_NEEDS_MODBUSSIM();
    SimProcess sim({"-d", "2", "holding:0=1,2", "holding:10=3"});
    ASSERT_TRUE(sim.running());
    Plugin p(sim.port());
    Network* net = p.net;
    Device unit = device("1");
    ASSERT_TRUE(qvtest::is_ok(p.host.connect(net)));
    // 300000 and 300001 merge into one block and 300010 forms another, so each flush sends exactly
    // two requests.
    for (const char* item : {"300000", "300001", "300010"}) ASSERT_TRUE(qvtest::is_ok(net->request_integer(net, &unit, item, "")));
    ASSERT_TRUE(qvtest::is_ok(net->flush(net))); // two requests: the server then drops us
    EXPECT_TRUE(p.host.errors().empty());
    // Each round the flush finds the connection gone, logs one kReconnecting line, reconnects and
    // resends both blocks; the simulator then drops the connection again, so the next round goes
    // the same way, and the results stay readable after each one.
    for (int round = 0; round < 2; ++round) {
        p.host.clear_logs();
        ASSERT_TRUE(qvtest::is_ok(net->flush(net))) << round;
        EXPECT_EQ(p.host.errors(), std::vector<std::string>{kReconnecting});
        int v;
        EXPECT_TRUE(qvtest::is_ok(net->result_integer(net, &unit, "300001", "", &v)));
        EXPECT_EQ(v, 2);
        EXPECT_TRUE(qvtest::is_ok(net->result_integer(net, &unit, "300010", "", &v)));
        EXPECT_EQ(v, 3);
    }
    // After disconnect the next flush opens a new connection.
    ASSERT_TRUE(qvtest::is_ok(p.host.disconnect(net)));
    p.host.clear_logs();
    EXPECT_TRUE(qvtest::is_ok(net->flush(net)));
    // A deliberate disconnect is reported with the same line as a dropped connection, and the
    // flush still succeeds.
    EXPECT_EQ(p.host.errors(), std::vector<std::string>{kReconnecting});
}

TEST(ModbusPlugin, FlushWhileTheServerIsDown) {
    // Never connected, nobody listening: one attempt, one line, code 30.
    int port;
    {
        // The peer is destroyed at the end of this scope, so port names a local port with nobody
        // listening by the time the plugin is created.
        ScriptPeer gone([](const Request&) { return Action{}; });
        port = gone.port();
    }
    {
        Plugin p(port);
        Device unit = device("1");
        ASSERT_TRUE(qvtest::is_ok(p.net->request_integer(p.net, &unit, "300000", "")));
        // A network that never connected tries once, logs only kReconnecting and fails with 30.
        EXPECT_EQ(code_of(p.net->flush(p.net)), 30);
        EXPECT_EQ(p.host.errors(), std::vector<std::string>{kReconnecting});
        int v;
        // The queued read keeps 44, the code the queue tests give an item queued but not yet
        // answered, rather than taking the flush's 30.
        EXPECT_EQ(code_of(p.net->result_integer(p.net, &unit, "300000", "", &v)), 44);
    }

    // The connection breaks during the flush and the server is gone: two
    // attempts, then the failure line.
    Bank bank;
    // Every request is answered from bank, and the peer then closes the connection.
    ScriptPeer peer([&](const Request& r) {
        Action a{{frame_for(r, bank.reply(r))}};
        a.close_after = true;
        return a;
    });
    Plugin p(peer.port());
    Device unit = device("1");
    ASSERT_TRUE(qvtest::is_ok(p.host.connect(p.net)));
    ASSERT_TRUE(qvtest::is_ok(p.net->request_integer(p.net, &unit, "300000", "")));
    ASSERT_TRUE(qvtest::is_ok(p.net->flush(p.net))); // answered, then dropped
    // After shut_down the peer no longer accepts connections, so the reconnect in the next flush
    // cannot succeed.
    peer.shut_down();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(code_of(p.net->flush(p.net)), 30);
    // Both reconnect attempts together must finish well within two seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(p.host.errors(), (std::vector<std::string>{kReconnecting, kReconnectFailed}));
}
