// qvhost with a "zrbx" network whose adapter is zrbxsim's pseudo-terminal
// (on Windows: the stand-in adapter library on a COM port whose pair
// zrbxsim serves): a client's reads and writes, and the example of
// examples/zrbx/.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "client/quarvo.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "tests/hostrun/host_fixture.h"
#include "tests/qvlua/run_qvlua.h"
#include "tests/support/child_process.h"
#ifdef _WIN32
#include "tests/support/com_pair.h"
#endif

namespace {

// Reads a whole file in binary mode. A file that is not there yet yields "", which the startup
// polling below relies on.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// zrbxsim as a child process on a pseudo-terminal of its own (on Windows:
// the far end of a COM pair; the adapter's port is the near end).
class Zrbxsim {
public:
    // Starts zrbxsim on the table, with its output going to the log. It then polls the log every
    // 20 ms, for up to 10 s, for the "serving <path>" line. path_ stays empty if the start fails
    // or the line never comes, and the tests check for that.
    Zrbxsim(const qvtest::TempDir& dir, const std::string& table_path) : log_(dir.file("zrbxsim.log")) {
        std::string bin = std::string(QV_BIN_DIR) + "/zrbxsim";
#ifdef _WIN32
        qvtest::ComPair pair;
        if ((pair_ = qvtest::claim_com_pair(&pair)) < 0) return;
        const char* argv[] = {bin.c_str(), "-t", table_path.c_str(), "-d", pair.far_end.c_str(), nullptr};
#else
        const char* argv[] = {bin.c_str(), "-t", table_path.c_str(), nullptr};
#endif
        pid_ = plat_process_start(argv, nullptr, log_.c_str());
        const std::string prefix = "zrbxsim: serving ";
        for (uint64_t end = plat_monotonic_ms() + 10000; pid_ > 0 && plat_monotonic_ms() < end; plat_sleep_ms(20)) {
            std::string out = slurp(log_);
            // A line counts only once its newline has arrived, so a half-written path is never
            // taken. eol is searched from the prefix, so it ends that same line.
            size_t at = out.find(prefix), eol = out.find('\n', at);
            if (at != std::string::npos && eol != std::string::npos) {
                path_ = out.substr(at + prefix.size(), eol - at - prefix.size());
                if (!path_.empty() && path_.back() == '\r') path_.pop_back();
#ifdef _WIN32
                // zrbxsim printed the far end, but the adapter must open the near end of the pair.
                path_ = pair.near_end;
#endif
                break;
            }
        }
    }
    ~Zrbxsim() {
        qvtest::end_process(pid_);
#ifdef _WIN32
        qvtest::release_com_pair(pair_);
#endif
    }
    const std::string& path() const { return path_; }
    // Shown when a test fails, to explain why the simulator did not come up.
    std::string log() const { return slurp(log_); }

private:
    std::string log_, path_;
    long pid_ = -1;
#ifdef _WIN32
    int pair_ = -1;  // the COM pair claimed for the line
#endif
};

TEST(ZrbxEndToEnd, ClientReadsAndWritesThroughTheHost) {
    qvtest::TempDir dir;
    // Device 3 answers setpoint 1000 with 42 and setpoint 1001 with 2.5. Device 4's row, marked
    // "error", makes its reads fail.
    ASSERT_TRUE(dir.write("table", "3 1000 5 42\n3 1001 7 2.5\n4 error 100\n"));
    Zrbxsim sim(dir, dir.file("table"));
    ASSERT_FALSE(sim.path().empty()) << sim.log();
    qvtest::HostRun host;
    // QV_FTDI_PORT points the adapter at the simulator's line. Boiler and Broken share the one
    // network.
    ASSERT_TRUE(host.start(R"(
[host]
plugin_dir = @LIBDIR@
plugins = drv_zrbx
[user op]
password = pw
[network line]
type = zrbx
timeout = 1000
[device Boiler]
network = line
hardware = 3
[device Broken]
network = line
hardware = 4
)",
                           {"QV_FTDI_PORT=" + sim.path()}))
        << host.log();

    QuarvoClient* c = quarvo_new();
    ASSERT_EQ(quarvo_connect(c, "127.0.0.1", host.port(), "op", "pw"), QUARVO_SUCCESS);
    ASSERT_EQ(quarvo_sync_devicelist(c), QUARVO_SUCCESS);
    // The write, the reads and the failing read of Broken travel in one batch.
    ASSERT_EQ(quarvo_write_float(c, "Boiler", "1001", "", 7.75), QUARVO_SUCCESS);
    ASSERT_EQ(quarvo_request_integer(c, "Boiler", "1000", ""), QUARVO_SUCCESS);
    ASSERT_EQ(quarvo_request_float(c, "Broken", "1", ""), QUARVO_SUCCESS);
    ASSERT_EQ(quarvo_flush(c), QUARVO_SUCCESS);
    double f = 0;
    int v = 0;
    EXPECT_EQ(quarvo_result_float(c, "Boiler", "1001", "", &f), 0);
    EXPECT_EQ(f, 7.75);
    EXPECT_EQ(quarvo_result_integer(c, "Boiler", "1000", "", &v), 0);
    EXPECT_EQ(v, 42);
    // Broken's read fails while Boiler's items in the same batch still succeed.
    EXPECT_NE(quarvo_result_float(c, "Broken", "1", "", &f), 0); // its own failure only
    quarvo_reset(c);

    // Reading 1001 again returns the 7.75 written above, not the table's 2.5.
    ASSERT_EQ(quarvo_request_float(c, "Boiler", "1001", ""), QUARVO_SUCCESS);
    ASSERT_EQ(quarvo_flush(c), QUARVO_SUCCESS);
    EXPECT_EQ(quarvo_result_float(c, "Boiler", "1001", "", &f), 0);
    EXPECT_EQ(f, 7.75); // the interface kept the written value
    quarvo_reset(c);
    quarvo_disconnect(c);
    quarvo_delete(c);
    EXPECT_EQ(host.stop(), 0) << host.log();
}

TEST(ZrbxEndToEnd, TheExampleRuns) {
    const std::string example = std::string(QV_SOURCE_DIR) + "/examples/zrbx/";
    qvtest::TempDir dir;
    Zrbxsim sim(dir, example + "boiler.table");
    ASSERT_FALSE(sim.path().empty()) << sim.log();
    std::string config = slurp(example + "qvhost.ini");
    // The example's relative plugin_dir is replaced with the @LIBDIR@ placeholder that the other
    // test's config uses too, so the host finds the built plugins.
    size_t at = config.find("plugin_dir = ../../build/lib");
    ASSERT_NE(at, std::string::npos);
    config.replace(at, std::string("plugin_dir = ../../build/lib").size(), "plugin_dir = @LIBDIR@");
    qvtest::HostRun host;
    ASSERT_TRUE(host.start(config, {"QV_FTDI_PORT=" + sim.path()})) << host.log();

    // QV_PORT tells the example script which port the host is listening on.
    qvtest::Outcome run = qvtest::run_qvlua(dir, {example + "boiler.lua"}, {"QV_PORT=" + std::to_string(host.port())});
    EXPECT_EQ(run.status, 0) << run.err << host.log();
    // The script prints aligned columns, so each expected line is looked for as a substring of its
    // whole output.
    for (const char* line : {"Boiler  flow temperature     64.5", "Boiler  burner on            1",
                             "Boiler  setpoint             70", "Meter   energy (kWh)         123456",
                             "Meter   voltage (V)          230", "Boiler  new setpoint         72"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    EXPECT_EQ(host.stop(), 0) << host.log();
}

} // namespace
