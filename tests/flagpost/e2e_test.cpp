// flagpost inside a running qvhost: request files written here are answered
// through the database network; and a chain of two hosts, where the first
// host's "tr3" network reaches the second host's devices through the
// exchange directory its flagpost watches.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <filesystem>

#include "client/quarvo.h"
#include "tests/hostrun/host_fixture.h"
#include "tests/support/system.h"
#include "tests/support/test_files.h"
#include "platform/clock.h"

namespace {

using qvtest::read_file;
using qvtest::file_exists;

// Host configuration shared by the tests: it loads the database driver and flagpost, backs network
// plant with plant.db, and puts Pump on hardware P and Valve on hardware V of that network.
const char* kResponderConfig = R"([host]
plugin_dir = @LIBDIR@
config_dir = .
challenge = on
plugins = drv_db flagpost

[user operator]
password = secret

[network plant]
type = db
filename = plant.db
delay = 0

[device Pump]
network = plant
hardware = P

[device Valve]
network = plant
hardware = V
)";

// Maps exchange node numbers to device names: 12 to Pump, 3 to Valve, and 8 to Ghost. No device
// named Ghost is configured, so node 8 requests fail with "Device not found". Lines end in CRLF,
// and replace_dir fills in @DIR@.
const char* kFlagpostIni =
    "[setup]\r\npath = @DIR@/xchg\r\n"
    "[map]\r\n12 = Pump\r\n3 = Valve\r\n8 = Ghost\r\n";

// Replaces each "@DIR@" with dir, searching again from the start after every replacement; for
// example "path = @DIR@/xchg" with dir "/h" becomes "path = /h/xchg".
std::string replace_dir(std::string text, const std::string& dir) {
    for (size_t at; (at = text.find("@DIR@")) != std::string::npos;) text.replace(at, 5, dir);
    return text;
}



// Plays the requester of exchange n in dir: writes the request file, raises
// the flag by renaming an empty file, and waits for the result flag. A flag
// raised before the watcher looked at the directory is raised again.
// Gives the result file, or "(no answer)".
std::string exchange(const std::string& dir, int n, const std::string& requests) {
    // Exchange n names all four files with the same number; for example n = 3 gives net3.tr2,
    // netflag3.tr2, rcx3.tr2 and rcxflag3.tr2.
    const std::string N = std::to_string(n);
    // Removes the files of an earlier run of this exchange, so an old result flag is not taken as
    // the answer to the new request.
    for (const char* f : {"net", "netflag", "rcx", "rcxflag"}) std::remove((dir + "/" + f + N + ".tr2").c_str());
    // The request is written in binary so its CRLF line ends reach the file byte for byte.
    std::ofstream(dir + "/net" + N + ".tr2", std::ios::binary) << requests;
    // The flag appears only through a rename of an empty temporary file, after the request file is
    // complete. The watcher therefore never sees a flag whose request is still being written.
    std::ofstream(dir + "/nettmp" + N + ".tr2") << "";
    std::rename((dir + "/nettmp" + N + ".tr2").c_str(), (dir + "/netflag" + N + ".tr2").c_str());
    // Polls 500 times at 10 ms, about five seconds, before giving up.
    for (int i = 1; i <= 500; ++i) {
        // The result flag is raised only after rcx is written, so its presence means the result
        // file can be read whole.
        if (file_exists(dir + "/rcxflag" + N + ".tr2")) return read_file(dir + "/rcx" + N + ".tr2");
        plat_sleep_ms(10);
        // Every 50th poll, about every half second, a request flag that is still there is renamed
        // away and back. This produces fresh directory changes that a watcher which started late
        // will notice.
        if (i % 50 == 0 && file_exists(dir + "/netflag" + N + ".tr2")) {
            std::rename((dir + "/netflag" + N + ".tr2").c_str(), (dir + "/nettmp" + N + ".tr2").c_str());
            std::rename((dir + "/nettmp" + N + ".tr2").c_str(), (dir + "/netflag" + N + ".tr2").c_str());
        }
    }
    // Tests compare this marker with the expected text, so a missing answer shows up as a plain
    // mismatch.
    return "(no answer)";
}

// Starts a host with the database network and flagpost watching <dir>/xchg,
// and waits until flagpost answers. A request flag of exchange 5 is there
// before the host starts.
void start_responder(qvtest::HostRun& host) {
    // create_directory returns true only when it made the directory, so a leftover xchg fails the
    // setup.
    ASSERT_TRUE(std::filesystem::create_directory(host.path("xchg")));
    // Exchange 5 is flagged before the host runs. The first test checks that it is still answered.
    std::ofstream(host.path("xchg/net5.tr2")) << "12:A05\r\n";
    std::ofstream(host.path("xchg/netflag5.tr2")) << "";
    ASSERT_TRUE(host.write_file("flagpost.ini", replace_dir(kFlagpostIni, host.dir())));
    // Hardware P item 05 holds 21.25, which every Pump read of "12:A05" returns.
    ASSERT_TRUE(host.write_file("plant.db", "[P]\r\n05=21.25\r\n"));
    ASSERT_TRUE(host.start(kResponderConfig)) << host.log();
    ASSERT_TRUE(host.wait_for_log("client information 'TR flagpost'")) << host.log();
    // An empty request must come back as an empty result. Reaching this point proves the watcher
    // answers before any test goes on.
    ASSERT_EQ(exchange(host.path("xchg"), 0, ""), "") << host.log();
}

// Uses a client of its own. Each step runs only if the one before returned 0, so *status holds the
// first nonzero status. v stays -1 when no result was read. The client is deleted on every path.
double read_float(int port, const char* device, const char* item, const char* flag, int* status) {
    QuarvoClient* c = quarvo_new();
    double v = -1;
    *status = quarvo_connect(c, "127.0.0.1", port, "operator", "secret");
    if (*status == 0) *status = quarvo_sync_devicelist(c);
    if (*status == 0) *status = quarvo_request_float(c, device, item, flag);
    if (*status == 0) *status = quarvo_flush(c);
    if (*status == 0) *status = quarvo_result_float(c, device, item, flag, &v);
    quarvo_delete(c);
    return v;
}

TEST(FlagpostHost, AnswersRequestFilesThroughTheDaemon) {
    qvtest::HostRun host;
    start_responder(host);
    const std::string xchg = host.path("xchg");
    // A flag that was there before the watcher started is answered too (the
    // first scan may take exchange 0 of start_responder before it).
    for (int i = 0; i < 500 && !file_exists(xchg + "/rcxflag5.tr2"); ++i) plat_sleep_ms(10);
    // The answer repeats the request line and appends "=" with the value read from plant.db.
    EXPECT_EQ(read_file(xchg + "/rcx5.tr2"), "12:A05=21.25\r\n");
    // An answered request loses its flag, so it is not answered twice.
    EXPECT_FALSE(file_exists(xchg + "/netflag5.tr2"));
    // The request mixes a read, a write to Valve, an unmapped node 9, node 8 (mapped to the
    // missing Ghost), a write in exponent form, and two malformed lines.
    std::string result = exchange(xchg, 3,
                                  "12:A05\r\n3:07=21.5\r\n9:01\r\n8:02\r\n12:A06=1e3\r\n"
                                  "garbage\r\n12:A05x\r\n");
    // The malformed lines "garbage" and "12:A05x" leave no line at all. Nodes 9 and 8 give FAILED
    // lines, and 1e3 is echoed as 1000.
    EXPECT_EQ(result,
              "12:A05=21.25\r\n"
              "3:07=21.5\r\n"
              "FAILED: 9:01: Invalid node\r\n"
              "FAILED: 8:02: Device not found\r\n"
              "12:A06=1000\r\n")
        << host.log();
    EXPECT_FALSE(file_exists(xchg + "/net3.tr2"));
    EXPECT_FALSE(file_exists(xchg + "/netflag3.tr2"));
    int status = -1;
    // The write reached the database: reading Valve item 07 through the daemon gives 21.5.
    EXPECT_EQ(read_float(host.port(), "Valve", "07", "", &status), 21.5);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_float(host.port(), "Pump", "06", "", &status), 1000);
    // Exchange numbers beyond one digit are never answered.
    std::ofstream(xchg + "/net12.tr2") << "12:A05\r\n";
    std::ofstream(xchg + "/netflag12.tr2") << "";
    // Exchange 4 is answered while the flag of exchange 12 sits in the same directory.
    EXPECT_EQ(exchange(xchg, 4, "12:A05\r\n"), "12:A05=21.25\r\n");
    EXPECT_FALSE(file_exists(xchg + "/rcx12.tr2"));
    EXPECT_TRUE(host.wait_for_log("Request handled successfully!"));
    EXPECT_EQ(host.stop(), 0) << host.log();
    std::string log = host.log();
    EXPECT_NE(log.find("File communication stopped."), std::string::npos) << log;
}

TEST(FlagpostHost, AMillionLineRequestIsAnsweredInBatches) {
    qvtest::HostRun host;
    start_responder(host);
    const std::string xchg = host.path("xchg");
    const int lines = 1000000;
    std::string requests;
    // Reserves 9 bytes per line: a read "12:A05\r\n" takes 8, and the longest write "3:07=99\r\n"
    // takes 9.
    requests.reserve(static_cast<size_t>(lines) * 9);
    // Every fourth line (i % 4 == 3) writes i % 100 to Valve 07, and the others read Pump A05.
    // That gives 750000 reads and 250000 writes, and the first write, at i = 3, writes 3.
    for (int i = 0; i < lines; ++i) requests += i % 4 == 3 ? "3:07=" + std::to_string(i % 100) + "\r\n" : "12:A05\r\n";
    std::ofstream(xchg + "/net6.tr2", std::ios::binary) << requests;
    std::ofstream(xchg + "/nettmp6.tr2") << "";
    // Asserted because without the flag nothing would ever be answered.
    ASSERT_EQ(std::rename((xchg + "/nettmp6.tr2").c_str(), (xchg + "/netflag6.tr2").c_str()), 0);
    // Another client is served while the request is being answered.
    int status = -1;
    // This read through the daemon, with flag "A", runs while flagpost is still working through
    // the million lines.
    EXPECT_EQ(read_float(host.port(), "Pump", "05", "A", &status), 21.25);
    EXPECT_EQ(status, 0);
    // Waits up to 1200 polls of 100 ms, about two minutes.
    for (int i = 0; i < 1200 && !file_exists(xchg + "/rcxflag6.tr2"); ++i) plat_sleep_ms(100);
    ASSERT_TRUE(file_exists(xchg + "/rcxflag6.tr2")) << host.log().substr(0, 4000);
    std::string result = read_file(xchg + "/rcx6.tr2");
    size_t count = 0;
    // Counts the CRLF line ends, one per result line, so every request must have produced exactly
    // one line.
    for (size_t at = 0; (at = result.find("\r\n", at)) != std::string::npos; at += 2) ++count;
    EXPECT_EQ(count, static_cast<size_t>(lines));
    const std::string first = "12:A05=21.25\r\n12:A05=21.25\r\n12:A05=21.25\r\n3:07=3\r\n";
    EXPECT_EQ(result.substr(0, first.size()), first);
    EXPECT_EQ(result.find("FAILED"), std::string::npos);
    EXPECT_TRUE(host.wait_for_log("Processed 1000000 requests of exchange 6: 750000 reads, 250000 writes, 0 failed"))
        << host.log().substr(0, 4000);
    std::string log = host.log();
    size_t item_lines = 0;
    // Counts each "Processing " in the log, moving one character past every match.
    for (size_t at = 0; (at = log.find("Processing ", at)) != std::string::npos; ++at) ++item_lines;
    EXPECT_LT(item_lines, 100u);  // a few per exchange, not one per request
    EXPECT_EQ(host.stop(), 0) << log.substr(0, 4000);
}

TEST(FlagpostHost, WithoutItsConfigurationFlagpostIsNotLoaded) {
    qvtest::HostRun host;
    // No flagpost.ini is written in this host's directory, so the host exits with 1 instead of
    // serving.
    EXPECT_EQ(host.run_to_exit(kResponderConfig, {"-c", host.path("qvhost.ini")}), 1);
    std::string log = host.log();
    EXPECT_NE(log.find("Failed to read config: (no error description)"), std::string::npos) << log;
    EXPECT_NE(log.find("failed to initialise"), std::string::npos) << log;
    EXPECT_EQ(log.find("plugin flagpost loaded"), std::string::npos) << log;
}

TEST(FlagpostHost, AWatchedDirectoryThatDisappearsEndsTheWatcher) {
    qvtest::HostRun host;
    start_responder(host);
    std::error_code ec;
    // remove_all returns how many entries it removed, so 0 means xchg was not deleted.
    ASSERT_GT(std::filesystem::remove_all(host.path("xchg"), ec), 0u) << ec.message();
    if (qvtest::under_wine())
        GTEST_SKIP() << "wine keeps a deleted directory that is open until its last handle closes, and tells no one";
    // Once its directory is gone the watcher logs the failure and its thread ends, yet the host
    // still stops with 0.
    EXPECT_TRUE(host.wait_for_log("Failed to read changes to directory")) << host.log();
    EXPECT_TRUE(host.wait_for_log("Flagpost thread killed.")) << host.log();
    EXPECT_EQ(host.stop(), 0) << host.log();
}

TEST(FlagpostHost, TwoHostsChainedThroughTheExchangeDirectory) {
    qvtest::HostRun responder;
    start_responder(responder);
    const std::string xchg = responder.path("xchg");

    qvtest::HostRun requester;
    // The requester's tr3 network points at the responder's xchg. Device Remote has hardware 12,
    // which the responder maps to Pump.
    ASSERT_TRUE(requester.start(replace_dir(R"([host]
plugin_dir = @LIBDIR@
plugins = drv_tr3file

[user operator]
password = secret

[network remote]
type = tr3
path = @DIR@
flag = 4
timeout = 5

[device Remote]
network = remote
hardware = 12
)", xchg)))
        << requester.log();

    QuarvoClient* c = quarvo_new();
    ASSERT_EQ(quarvo_connect(c, "127.0.0.1", requester.port(), "operator", "secret"), 0);
    ASSERT_EQ(quarvo_sync_devicelist(c), 0);
    // The write and the read are only queued here; the single flush below sends both through the
    // chain.
    ASSERT_EQ(quarvo_write_float(c, "Remote", "7", "A", 42.5), 0);
    ASSERT_EQ(quarvo_request_float(c, "Remote", "5", "A"), 0);
    ASSERT_EQ(quarvo_flush(c), 0);
    double v = -1;
    // On failure both hosts' logs are printed, since the request crosses both.
    EXPECT_EQ(quarvo_result_float(c, "Remote", "7", "A", &v), 0) << requester.log() << responder.log();
    EXPECT_EQ(v, 42.5);
    EXPECT_EQ(quarvo_result_float(c, "Remote", "5", "A", &v), 0);
    // 21.25 comes from the responder's plant.db through Pump.
    EXPECT_EQ(v, 21.25);
    // After the reset, a new read of item 7 crosses both hosts again and returns the value written
    // before.
    quarvo_reset(c);
    ASSERT_EQ(quarvo_request_float(c, "Remote", "7", "A"), 0);
    ASSERT_EQ(quarvo_flush(c), 0);
    EXPECT_EQ(quarvo_result_float(c, "Remote", "7", "A", &v), 0);
    EXPECT_EQ(v, 42.5);
    quarvo_delete(c);

    // The value sits in the responder's database.
    int status = -1;
    // The requester's setpoint 7 arrives formatted with two digits, so the value is stored in Pump
    // item "07".
    EXPECT_EQ(read_float(responder.port(), "Pump", "07", "", &status), 42.5);
    EXPECT_EQ(status, 0);
    // The requester is stopped first, while the responder it depends on is still running.
    EXPECT_EQ(requester.stop(), 0) << requester.log();
    EXPECT_EQ(responder.stop(), 0) << responder.log();
}

}  // namespace
