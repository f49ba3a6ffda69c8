// drv_arcnet through the in-process test host, on a bus of the test's own
// with arcnetsim as the controllers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support.h"
#include "tests/plughost/test_host.h"

using qvtest::TestHost;

namespace {

// Builds a Device with id 1 whose hardware points at the caller's string without copying it, so
// the string must outlive the Device.
Device device(const char* hardware) {
    Device d{};
    d.id = 1;
    d.hardware = const_cast<char*>(hardware);
    return d;
}

// Domain and code are checked separately, so the right code in another domain still fails.
void expect_error(Status s, int code) {
    EXPECT_EQ(qvtest::status_domain(s), 8);
    EXPECT_EQ(qvtest::status_code(s), code);
}

// The plugin loads and registers one type with no controller on the bus, so everything here runs
// before any connect. Defaults are node 100 and device arc0, and describe() follows the device
// option.
TEST(ArcnetPlugin, RecordsOptionsSlotsAndTexts) {
    arctest::BusDir bus;
    TestHost host(qvtest::plugin_path("drv_arcnet"));
    ASSERT_TRUE(host.loaded()) << host.error();
    EXPECT_EQ(host.init_result(), 1);
    EXPECT_STREQ(host.info()->name, "network-arcnet-xkv");
    EXPECT_STREQ(host.info()->short_description, "ARCNET/XKV network");
    EXPECT_STREQ(host.info()->long_description, "ARCNET/XKV network");
    EXPECT_EQ(host.registered(), std::vector<std::string>{"arcnet/xkv"});

    Network* net = host.create("arcnet/xkv");
    ASSERT_NE(net, nullptr);
    const OptionDesc* o = host.type_of(net)->options;
    EXPECT_STREQ(o[0].key, "device");
    EXPECT_STREQ(o[0].description, "ARCNET interface");
    EXPECT_EQ(o[0].kind, QV_OPTION_STRING);
    EXPECT_STREQ(o[1].key, "node");
    EXPECT_STREQ(o[1].description, "Node number");
    EXPECT_EQ(o[1].kind, QV_OPTION_INTEGER);
    // The option table ends with a null key after its two entries.
    EXPECT_EQ(o[2].key, nullptr);

    int node = 0;
    const char* name = nullptr;
    host.get_integer(net, "node", &node);
    host.get_string(net, "device", &name);
    EXPECT_EQ(node, 100);
    EXPECT_STREQ(name, "arc0");
    EXPECT_STREQ(net->describe(net), "arc0");
    EXPECT_STREQ(net->type_name(net), "arcnet/xkv");
    // An unknown key is set first. The checks below show that both known options still take their
    // new values.
    host.set_integer(net, "other", 5);
    host.set_string(net, "device", "arc1");
    host.set_integer(net, "node", 12);
    host.get_integer(net, "node", &node);
    EXPECT_EQ(node, 12);
    EXPECT_STREQ(net->describe(net), "arc1");

    // Before connect, a buffer request returns a status outside domain 8. A result before any
    // flush gives 101. Queueing an integer read works, but flush and its result both give 3.
    Device d = device("5");
    int iv = 0;
    double dv = 0;
    EXPECT_EQ(qvtest::status_domain(net->request_buf(net, &d, "1", "", 4)), qvtest::kDaemonDomain);
    expect_error(net->result_float(net, &d, "1", "", &dv), 101);
    EXPECT_TRUE(qvtest::is_ok(net->request_integer(net, &d, "1", "")));
    expect_error(net->flush(net), 3); // not connected: nothing reaches the bus
    expect_error(net->result_integer(net, &d, "1", "", &iv), 3);

    // A device name with a slash makes connect fail with 10.
    host.set_string(net, "device", "no/such");
    expect_error(host.connect(net), 10);
}

// Connect prints a warning banner to stdout, so output is captured around that call only.
TEST(ArcnetPlugin, ConnectPrintsTheBannerAndServesReadsAndWrites) {
    arctest::BusDir bus;
    // Each row is hardware, item and value, as the results below show: item 10 of "5" reads 21.5.
    arctest::SimProcess sim("5 10 21.5\n5 11 -7\n5 12 3\n");
    ASSERT_TRUE(sim.ok());
    TestHost host(qvtest::plugin_path("drv_arcnet"));
    ASSERT_TRUE(host.loaded()) << host.error();
    Network* net = host.create("arcnet/xkv");
    ::testing::internal::CaptureStdout();
    Status connected = host.connect(net);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(qvtest::is_ok(connected));
    EXPECT_NE(out.find("*** W A R N I N G !                              ***\n"
                       "*** arcnet_xkv_handler_poll() is only called     ***\n"),
              std::string::npos)
        << out;

    // blank's hardware " 5x" has a leading space and trailing letters. Its request for item 11 is
    // answered with -7 from row "5 11 -7" and read back through five.
    Device five = device("5"), blank = device(" 5x");
    // The write to item 12 is queued ahead of the reads. After the flush its own 4.25 reads back,
    // not the table's 3.
    net->write_float(net, &five, "12", "", 4.25);
    net->request_float(net, &five, "10", "");
    net->request_integer(net, &blank, "11", "");
    net->request_integer(net, &five, "99", "");
    ::testing::internal::CaptureStdout(); // every packet is dumped from now on
    // The flush sends the write and three reads; the packet dump shows up as "Raw data:" in the
    // output.
    EXPECT_TRUE(qvtest::is_ok(net->flush(net)));
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Raw data:"), std::string::npos);

    double dv = 0;
    int iv = 0;
    EXPECT_TRUE(qvtest::is_ok(net->result_float(net, &five, "10", "", &dv)));
    EXPECT_DOUBLE_EQ(dv, 21.5);
    EXPECT_TRUE(qvtest::is_ok(net->result_integer(net, &five, "11", "", &iv)));
    EXPECT_EQ(iv, -7);
    EXPECT_TRUE(qvtest::is_ok(net->result_float(net, &five, "12", "", &dv)));
    EXPECT_DOUBLE_EQ(dv, 4.25);
    // Item 99 has no table row and gives 103.
    expect_error(net->result_integer(net, &five, "99", "", &iv), 103);
    EXPECT_TRUE(qvtest::is_ok(net->reset(net)));

    // Reset cleared the queue, so this new read of item 12 goes to the controller again.
    net->request_float(net, &five, "12", "");
    EXPECT_TRUE(qvtest::is_ok(net->flush(net)));
    EXPECT_TRUE(qvtest::is_ok(net->result_float(net, &five, "12", "", &dv)));
    EXPECT_DOUBLE_EQ(dv, 4.25); // the controller kept the write
    // The test ends by disconnecting; it must succeed after reset and a further flush.
    EXPECT_TRUE(qvtest::is_ok(host.disconnect(net)));
}

} // namespace
