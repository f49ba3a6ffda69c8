// qvhost with an "arcnet/xkv" network on a bus of the test's own next to
// arcnetsim: a client reads and writes setpoints, and arcnetsim's request
// for the host station's setpoints is answered while a flush waits. The
// example configuration runs the same way.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "client/quarvo.h"
#include "support.h"
#include "tests/hostrun/host_fixture.h"

namespace {

// The host joins the bus as node 100, with devices at hardware nodes 5 and 6.
const char* kConfig = R"(
[host]
plugin_dir = @LIBDIR@
plugins = drv_arcnet
[user op]
password = pw
[network bus]
type = arcnet/xkv
node = 100
[device Boiler]
network = bus
hardware = 5
[device Dryer]
network = bus
hardware = 6
)";

TEST(ArcnetEndToEnd, ClientReadsAndWritesAndTheSimulatorIsAnswered) {
    arctest::BusDir bus;
    // The table gives node 5 setpoints 10 and 11 and marks node 6 silent; "-i 200" matches the 200
    // ms asking interval described below.
    arctest::SimProcess sim("5 10 21.5\n5 11 300\n6 20 1\n6 silent\n", {"-a", "7:100", "-i", "200"});
    ASSERT_TRUE(sim.ok());
    qvtest::HostRun host;
    // QV_ARCNET_DIR points the host at the test's bus directory, so host and simulator share one
    // bus.
    ASSERT_TRUE(host.start(kConfig, {"QV_ARCNET_DIR=" + bus.path()})) << host.log();

    QuarvoClient* c = quarvo_new();
    ASSERT_EQ(quarvo_connect(c, "127.0.0.1", host.port(), "op", "pw"), QUARVO_SUCCESS);
    ASSERT_EQ(quarvo_sync_devicelist(c), QUARVO_SUCCESS);
    // The write and both reads go out in one flush. Setpoint 11 then reports the written 275, and
    // setpoint 12 fails because the simulator lacks it.
    ASSERT_EQ(quarvo_write_float(c, "Boiler", "11", "", 275.0), QUARVO_SUCCESS);
    ASSERT_EQ(quarvo_request_float(c, "Boiler", "10", ""), QUARVO_SUCCESS);
    ASSERT_EQ(quarvo_request_float(c, "Boiler", "12", ""), QUARVO_SUCCESS);
    ASSERT_EQ(quarvo_flush(c), QUARVO_SUCCESS);
    double v = 0;
    EXPECT_EQ(quarvo_result_float(c, "Boiler", "10", "", &v), 0);
    EXPECT_EQ(v, 21.5);
    EXPECT_EQ(quarvo_result_float(c, "Boiler", "11", "", &v), 0);
    EXPECT_EQ(v, 275.0);
    EXPECT_NE(quarvo_result_float(c, "Boiler", "12", "", &v), 0); // not on the controller
    quarvo_reset(c);

    // A fresh read of 11 after a reset returns 275, which shows the write reached the simulator.
    ASSERT_EQ(quarvo_request_float(c, "Boiler", "11", ""), QUARVO_SUCCESS);
    ASSERT_EQ(quarvo_flush(c), QUARVO_SUCCESS);
    EXPECT_EQ(quarvo_result_float(c, "Boiler", "11", "", &v), 0);
    EXPECT_EQ(v, 275.0);
    quarvo_reset(c);

    // The simulator asks every 200 ms; the host reads the bus only inside a
    // flush, so flush until one of them met its request.
    std::string answer;
    // Gives at most 50 rounds of a flush plus a 200 ms wait for the simulator's line.
    for (int i = 0; i < 50 && answer.empty(); i++) {
        quarvo_request_float(c, "Boiler", "10", "");
        EXPECT_EQ(quarvo_flush(c), QUARVO_SUCCESS);
        quarvo_reset(c);
        answer = sim.read_line(200);
    }
    quarvo_disconnect(c);
    quarvo_delete(c);
    // The simulator prints the host's answer; 2991=100 carries the host's own node number.
    EXPECT_NE(answer.find("arcnetsim: answer from 100: 2966="), std::string::npos) << answer;
    EXPECT_NE(answer.find("2991=100 (status 0)"), std::string::npos) << answer;
    EXPECT_NE(answer.find("2961=0 (status 0)"), std::string::npos) << answer;
    EXPECT_EQ(host.stop(), 0) << host.log();
}

// Returns the whole file as text, or an empty string when the file cannot be read.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ArcnetEndToEnd, TheExampleRuns) {
    arctest::BusDir bus;
    const std::string dir = std::string(QV_SOURCE_DIR) + "/examples/arcnet";
    arctest::SimProcess sim(read_text(dir + "/stations.txt"));
    ASSERT_TRUE(sim.ok());
    // Replaces the example's plugin_dir line up to its end with the placeholder the test config
    // uses, and leaves the rest of the example unchanged.
    std::string config = std::regex_replace(read_text(dir + "/qvhost.ini"), std::regex("plugin_dir = .*"),
                                            "plugin_dir = @LIBDIR@");
    qvtest::HostRun host;
    ASSERT_TRUE(host.start(config, {"QV_ARCNET_DIR=" + bus.path()})) << host.log();
    const std::string out = host.path("qvlua.out");
    // qvlua reaches the host through QV_PORT; stdout and stderr both go into one file, which is
    // checked for both dryers' temperatures.
    const std::string cmd = "QV_PORT=" + std::to_string(host.port()) + " " + QV_BIN_DIR + "/qvlua " + dir +
                            "/dryers.lua > " + out + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << read_text(out);
    const std::string printed = read_text(out);
    EXPECT_NE(printed.find("Dryer1 temperature 62.5"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Dryer2 temperature 58"), std::string::npos) << printed;
    EXPECT_EQ(host.stop(), 0) << host.log();
}

} // namespace
