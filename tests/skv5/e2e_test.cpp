// qvhost with an "skv5" network on a pseudo-terminal served by skv5sim: a
// client's reads and writes, and the example that README runs.
#include <gtest/gtest.h>

#include <string>

#include "client/quarvo.h"
#include "sim_run.h"
#include "tests/hostrun/host_fixture.h"
#include "tests/qvlua/run_qvlua.h"

using skv5test::SimRun;

namespace {

// Builds the host configuration from one string: the skv5 network's port is the simulator's line,
// and three devices sit on it at hardware addresses 1, 4 and 16. @LIBDIR@ stays literal, the same
// marker ExampleRuns puts in place of the example's library path.
std::string config(const std::string& port) {
    return R"(
[host]
plugin_dir = @LIBDIR@
plugins = drv_skv5
[user op]
password = pw
[network scales]
type = skv5
port = )" + port + R"(
[device Intake]
network = scales
hardware = 1
[device Broken]
network = scales
hardware = 4
[device Far]
network = scales
hardware = 16
)";
}

TEST(Skv5EndToEnd, ClientReadsAndWritesThroughTheHost) {
    // Table for the simulator: unit 1 answers weight, status and r1low, and unit 4 carries the
    // "paren" fault (answers without ')'). Unit 16 has no entry, and proto_test shows that an
    // address above one hex digit is refused before sending.
    SimRun sim("1 weight 1520\n1 status 0\n1 r1low 1000\n4 fault paren\n");
    ASSERT_TRUE(sim.ok()) << sim.log();
    qvtest::HostRun host;
    ASSERT_TRUE(host.start(config(sim.port()))) << host.log();

    QuarvoClient* c = quarvo_new();
    ASSERT_EQ(quarvo_connect(c, "127.0.0.1", host.port(), "op", "pw"), QUARVO_SUCCESS);
    ASSERT_EQ(quarvo_sync_devicelist(c), QUARVO_SUCCESS);
    // The capitalised "WEIGHT" still finds the weight item, because item names match in any case.
    ASSERT_EQ(quarvo_request_float(c, "Intake", "WEIGHT", ""), QUARVO_SUCCESS);
    ASSERT_EQ(quarvo_request_integer(c, "Broken", "weight", ""), QUARVO_SUCCESS);
    ASSERT_EQ(quarvo_request_integer(c, "Far", "weight", ""), QUARVO_SUCCESS);
    ASSERT_EQ(quarvo_write_integer(c, "Intake", "status", "", 12), QUARVO_SUCCESS);
    ASSERT_EQ(quarvo_write_float(c, "Intake", "r1low", "", 1234.0), QUARVO_SUCCESS);
    ASSERT_EQ(quarvo_flush(c), QUARVO_SUCCESS);
    double v = 0;
    int i = 0;
    EXPECT_EQ(quarvo_result_float(c, "Intake", "WEIGHT", "", &v), 0);
    EXPECT_EQ(v, 1520);
    EXPECT_NE(quarvo_result_integer(c, "Broken", "weight", "", &i), 0);  // no ')' in its answers
    EXPECT_NE(quarvo_result_integer(c, "Far", "weight", "", &i), 0);     // address 16
    // Twelve, not the table's 0, shows that the queued write reached the unit before the read
    // back.
    EXPECT_EQ(quarvo_result_integer(c, "Intake", "status", "", &i), 0);  // read back after the write
    EXPECT_EQ(i, 12);
    EXPECT_EQ(quarvo_result_float(c, "Intake", "r1low", "", &v), 0);
    EXPECT_EQ(v, 1234);
    quarvo_reset(c);
    quarvo_disconnect(c);
    quarvo_delete(c);

    EXPECT_EQ(host.stop(), 0) << host.log();
    // The refused reads of Broken and Far must leave their failure status, domain 6 and code -1,
    // in the host's log.
    EXPECT_NE(host.log().find("domain 6, code -1"), std::string::npos) << host.log();
}

// README's commands on this build: the example's table, configuration and
// script, with the line's link and the plugins of this build.
TEST(Skv5EndToEnd, ExampleRuns) {
    const std::string examples = std::string(QV_SOURCE_DIR) + "/examples/skv5/";
    SimRun sim(qvtest::read_whole_file(examples + "scales.txt"));
    ASSERT_TRUE(sim.ok()) << sim.log();
    std::string ini = qvtest::read_whole_file(examples + "qvhost.ini");
    // Rewrites the example configuration: the line path it names becomes the simulator's port, and
    // its relative library directory becomes the @LIBDIR@ marker.
    for (auto [from, to] : {std::pair<std::string, std::string>{"/tmp/skv5-line", sim.port()},
                            {"../../build/lib", "@LIBDIR@"}}) {
        // Each string must be present, so an edited example fails here and does not run against
        // the wrong port or plugins.
        ASSERT_NE(ini.find(from), std::string::npos) << from;
        // Every occurrence is replaced; the search resumes at at + to.size(), so text just written
        // is not searched again.
        for (size_t at = ini.find(from); at != std::string::npos; at = ini.find(from, at + to.size()))
            ini.replace(at, from.size(), to);
    }
    qvtest::HostRun host;
    ASSERT_TRUE(host.start(ini)) << host.log();
    qvtest::TempDir dir;
    // The script reaches the host through the QV_PORT variable in its environment.
    auto o = qvtest::run_qvlua(dir, {examples + "scales.lua"}, {"QV_PORT=" + std::to_string(host.port())});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out,
              "Intake   weight   1520  version 0959  status 0\n"
              "Bagging  weight     48  version 0960  status 1\n"
              "Intake   range 1 low limit now 1200\n")
        << o.err << host.log() << sim.log();
    EXPECT_EQ(host.stop(), 0) << host.log();
}

} // namespace
