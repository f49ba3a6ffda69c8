// qvhost with an "xkv-serial" network on a pseudo-terminal served by xkvsim,
// and a client reading and writing setpoints.
#include <gtest/gtest.h>

#include <string>

#include "client/quarvo.h"
#include "sim_process.h"
#include "tests/hostrun/host_fixture.h"

using xkvtest::SimProcess;

// The expectations below read each script line as department, setpoint and stored text: North is
// hardware A, South is hardware B, and A:49 holds '?', which makes it unavailable.
TEST(XkvEndToEnd, ClientReadsAndWritesSetpointsThroughTheHost) {
    SimProcess sim("A 48 3\nA 63 0\nA 49 ?\nB 57 01.00\n");
    ASSERT_TRUE(sim.ok());
    qvtest::HostRun host;
    std::string config = R"(
[host]
plugin_dir = @LIBDIR@
plugins = drv_xkvserial
[user op]
password = pw
[network line]
type = xkv-serial
port = )" + sim.path() + R"(
enable_co2 = 0
[device North]
network = line
hardware = A
[device South]
network = line
hardware = B
)";
    ASSERT_TRUE(host.start(config)) << host.log();
    // The client connects only after the driver has logged this line, so no request reaches the
    // host before the driver has started.
    EXPECT_TRUE(host.wait_for_log("XKV Serial: Master scan disabled")) << host.log();

    QuarvoClient* c = quarvo_new();
    ASSERT_EQ(quarvo_connect(c, "127.0.0.1", host.port(), "op", "pw"), QUARVO_SUCCESS);
    ASSERT_EQ(quarvo_sync_devicelist(c), QUARVO_SUCCESS);

    ASSERT_EQ(quarvo_write_float(c, "South", "57", "", 7.5), QUARVO_SUCCESS);
    ASSERT_EQ(quarvo_request_float(c, "North", "48", ""), QUARVO_SUCCESS);
    ASSERT_EQ(quarvo_request_float(c, "North", "49", ""), QUARVO_SUCCESS);
    // The write and both reads are sent by this one flush; each result is then looked up by device
    // and setpoint.
    ASSERT_EQ(quarvo_flush(c), QUARVO_SUCCESS);
    double v = 0;
    EXPECT_EQ(quarvo_result_float(c, "South", "57", "", &v), 0);
    EXPECT_EQ(v, 7.5);
    EXPECT_EQ(quarvo_result_float(c, "North", "48", "", &v), 0);
    EXPECT_EQ(v, 3);
    EXPECT_NE(quarvo_result_float(c, "North", "49", "", &v), 0); // unavailable on the controller
    quarvo_reset(c);

    // A fresh read after the reset shows that the simulated controller stored the written value
    // and did not just echo it.
    ASSERT_EQ(quarvo_request_float(c, "South", "57", ""), QUARVO_SUCCESS);
    ASSERT_EQ(quarvo_flush(c), QUARVO_SUCCESS);
    EXPECT_EQ(quarvo_result_float(c, "South", "57", "", &v), 0);
    EXPECT_EQ(v, 7.5); // the controller kept "07.50"
    quarvo_reset(c);
    quarvo_disconnect(c);
    quarvo_delete(c);

    // A clean stop returns 0, and the log must then show that the broadcast thread ended.
    EXPECT_EQ(host.stop(), 0) << host.log();
    EXPECT_NE(host.log().find("XKV Serial: Broadcast thread stopped"), std::string::npos) << host.log();
}
