// The bridge's pieces without a daemon: flag names, path joining, the
// configuration file, and whole exchanges answered by a client that has no
// connection (so every mapped request meets a failed batch exchange).
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/daemon_port.h"
#include "base/exchange.h"
#include "flagpost/bridge.h"
#include "platform/socket.h"
#include "tests/fakedaemon/fake_daemon.h"
#include "tests/support/system.h"
#include "tests/support/test_files.h"
#include "platform/clock.h"

namespace {

namespace fs = std::filesystem;
using qvtest::read_file;
using qvtest::write_file;
using qvtest::file_exists;

// Guarded by g_log_mutex, because the bridge's own thread logs while the tests read.
std::mutex g_log_mutex;
std::vector<std::string> g_log;  // "E text" or "I text"

// Each line is the kind letter, a space and the formatted text, such as "E Not acknowledged". Text
// beyond the 1024-byte buffer is cut off by vsnprintf.
void capture(char kind, const char* fmt, va_list ap) {
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.push_back(std::string(1, kind) + " " + buf);
}
void log_error(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    capture('E', fmt, ap);
    va_end(ap);
}
void log_info(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    capture('I', fmt, ap);
    va_end(ap);
}

// Returns a copy taken under the lock, so callers can scan it while the bridge thread keeps
// appending.
std::vector<std::string> logs() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_log;
}


// The result of path_join is released with std::free. A null result becomes "(null)", so failures
// can be compared as strings.
std::string joined(const char* d, const char* n) {
    char* p = path_join(d, n);
    std::string s = p ? p : "(null)";
    std::free(p);
    return s;
}

TEST(Bridge, PathJoinPutsExactlyOneSlashBetween) {
    EXPECT_EQ(joined("/a/b", "c.ini"), "/a/b/c.ini");
    EXPECT_EQ(joined("/a/b/", "c.ini"), "/a/b/c.ini");
    EXPECT_EQ(joined("/a/b", "/c.ini"), "/a/b/c.ini");
    EXPECT_EQ(joined("/a/b/", "/c.ini"), "/a/b/c.ini");
    EXPECT_EQ(joined("", "c.ini"), "c.ini");
    EXPECT_EQ(joined("/a/", ""), "/a/");
    EXPECT_EQ(joined("", ""), "");
    EXPECT_EQ(joined("/", "c"), "/c");
    EXPECT_EQ(joined(nullptr, "c"), "(null)");
    EXPECT_EQ(joined("/a", nullptr), "(null)");
}

// Matching ignores case and accepts trailing text after ".tr2". Only one digit is accepted:
// "netflag12.tr2" and "netflagA.tr2" give -1.
TEST(Bridge, FlagNamesStartAnExchange) {
    const struct {
        const char* name;
        int exchange;
    } cases[] = {
        {"netflag3.tr2", 3},  {"NETFLAG3.TR2", 3},     {"NetFlag0.Tr2", 0},
        {"netflag9.tr2", 9},  {"netflag3.tr2.bak", 3}, {"netflag12.tr2", -1},
        {"netflag3.tr3", -1}, {"netflag3.TR2x", 3},    {"netflagA.tr2", -1},
        {"netflag3-tr2", -1}, {"nettmp3.tr2", -1},     {"rcxflag3.tr2", -1},
        {"netflag3.tr", -1},  {"", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(match_flag_name(c.name), c.exchange) << c.name;
}

TEST(Bridge, PortComesFromTheEnvironment) {
    const struct {
        const char* value;
        int port;
    } cases[] = {{nullptr, 7878}, {"4000", 4000}, {"", 7878}, {"70000", 7878}, {"12ab", 7878}, {"0", 7878}};
    for (const auto& c : cases) {
        qvtest::set_env("QV_PORT", c.value);
        EXPECT_EQ(daemon_port_from_env(), c.port) << (c.value ? c.value : "unset");
    }
    // Unset afterwards, so later tests see the default port.
    qvtest::set_env("QV_PORT", nullptr);
}

// The bridge's client is created but never connected, so every request to a mapped node fails when
// its batch is exchanged.
class BridgeFiles : public ::testing::Test {
public:
    void SetUp() override {
        tmp_ = std::make_unique<qvtest::TempDir>("flagpost");
        dir_ = tmp_->path();
        ASSERT_FALSE(dir_.empty());
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            // The log is cleared so logged() only sees lines from this test.
            g_log.clear();
        }
        b_.host.log_error = log_error;
        b_.host.log_info = log_info;
        b_.client = quarvo_new();
        b_.directory = dir_;
    }
    void TearDown() override {
        quarvo_delete(b_.client);
        // The client is deleted before the temporary directory is removed.
        tmp_.reset();
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    bool logged(const std::string& line) const {
        for (const std::string& l : logs())
            if (l == line) return true;
        return false;
    }
    // The names in the exchange directory.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const fs::directory_entry& e : fs::directory_iterator(dir_, ec))
            out.push_back(e.path().filename().string());
        return out;
    }

    std::unique_ptr<qvtest::TempDir> tmp_;
    std::string dir_;
    Bridge b_;
};

TEST_F(BridgeFiles, ConfigurationSetsPathAndMappings) {
    // Keys before any section are ignored. Section names are case-sensitive, so "[Setup]" does not
    // override the path. Each mapping line is logged even when a later line replaces it.
    write_file(path("flagpost.ini"),
               "top = ignored\r\n"
               "[setup]\r\npath = /srv/exchange/\r\nother = 1\r\n"
               "[map]\r\n5 = House A\r\n7=Pump\r\n5 = House B\r\nx = Zero\r\n"
               "[Setup]\r\npath = /not/this\r\n");
    ASSERT_EQ(bridge_read_config(b_, path("flagpost.ini").c_str()), 0);
    EXPECT_EQ(b_.directory, "/srv/exchange/");
    ASSERT_NE(bridge_find_mapping(b_, 5), nullptr);
    EXPECT_EQ(bridge_find_mapping(b_, 5)->device, "House B");  // the last one wins
    EXPECT_EQ(bridge_find_mapping(b_, 7)->device, "Pump");
    EXPECT_EQ(bridge_find_mapping(b_, 0)->device, "Zero");     // not a number: node 0
    EXPECT_EQ(bridge_find_mapping(b_, 9), nullptr);
    EXPECT_TRUE(logged("I Mapped node 5 to 'House A'"));
    EXPECT_TRUE(logged("I Mapped node 0 to 'Zero'"));
}

TEST_F(BridgeFiles, ConfigurationErrorsAreLogged) {
    write_file(path("flagpost.ini"), "[map]\nlonely\n");
    // A line without '=' returns 5 and a missing file returns 1. In both cases the directory set
    // in SetUp is left unchanged.
    EXPECT_EQ(bridge_read_config(b_, path("flagpost.ini").c_str()), 5);
    EXPECT_TRUE(logged("E Failed to read config: Expected equal sign"));
    EXPECT_EQ(bridge_read_config(b_, path("missing.ini").c_str()), 1);
    EXPECT_TRUE(logged("E Failed to read config: (no error description)"));
    EXPECT_EQ(b_.directory, dir_);
}

TEST_F(BridgeFiles, AnExchangeWithoutDaemonIsAnsweredWithFailures) {
    // Node 5 is mapped, so its requests reach the unconnected client and fail with "Quarvo error".
    // Node 12 and node 9 are unmapped and fail with "Invalid node".
    b_.mappings.push_back(NodeMapping{"Pump", 5});
    // The longest line a requester writes is read whole; a longer one is
    // ignored whole, never read as several lines.
    std::string longest = std::string(250, '0') + "9:05\r\n";
    std::string overlong = std::string(251, '0') + "8:05\r\n";
    // "12-5" and "garbage" produce no answer line. The last line ends in a bare LF and is still
    // read.
    write_file(path("net3.tr2"), "12:A05\r\n5:07=21.5\r\n12-5\r\ngarbage\r\n" + longest + overlong + "5:B1\n");
    write_file(path("netflag3.tr2"), "");
    handle_exchange(b_, 3);
    EXPECT_EQ(read_file(path("rcx3.tr2")),
              "FAILED: 12:A05: Invalid node\r\n"
              "FAILED: 5:07: Quarvo error\r\n"
              "FAILED: 9:05: Invalid node\r\n"
              "FAILED: 5:B1: Quarvo error\r\n");
    EXPECT_TRUE(file_exists(path("rcxflag3.tr2")));
    EXPECT_FALSE(file_exists(path("rcxflag3.tr_")));
    EXPECT_FALSE(file_exists(path("netflag3.tr2")));
    EXPECT_FALSE(file_exists(path("net3.tr2")));
    EXPECT_TRUE(logged("I Processing rdop '12', setp '05', flag 'A'"));
    EXPECT_TRUE(logged("I Processing wrop '5', setp '07', flag 'x', value '21.5'"));
    EXPECT_TRUE(logged("E Failed to process request: No connection"));
    EXPECT_TRUE(logged("E Ignored 1 request lines longer than 254 characters"));
    EXPECT_TRUE(logged("I Request handled successfully!"));
}

TEST_F(BridgeFiles, ALargeExchangeIsLoggedAsASummary) {
    b_.mappings.push_back(NodeMapping{"Pump", 5});
    // 40 requests alternate: even i reads from unmapped node 9, odd i writes to mapped node 5,
    // giving 20 reads and 20 writes.
    b_.batch_items = 7;  // several batches, several pieces of the file
    std::string requests, expected;
    for (int i = 0; i < 40; ++i) {
        requests += i % 2 ? "5:" + std::to_string(i) + "=1\r\n" : "9:" + std::to_string(i) + "\r\n";
        expected += "FAILED: " + std::string(i % 2 ? "5:" : "9:") + std::to_string(i) +
                    (i % 2 ? ": Quarvo error\r\n" : ": Invalid node\r\n");
    }
    write_file(path("net2.tr2"), requests);
    handle_exchange(b_, 2);
    EXPECT_EQ(read_file(path("rcx2.tr2")), expected);
    size_t item_lines = 0, failures = 0;
    for (const std::string& l : logs()) {
        if (l.rfind("I Processing ", 0) == 0) ++item_lines;
        if (l.rfind("E Failed to process request", 0) == 0) ++failures;
    }
    // Only the first 16 items are logged one by one; the summary line below covers all 40.
    EXPECT_EQ(item_lines, 16u);
    EXPECT_EQ(failures, 1u);  // the first failed batch; the rest is not sent
    EXPECT_TRUE(logged("I Processed 40 requests of exchange 2: 20 reads, 20 writes, 40 failed"));
}

TEST_F(BridgeFiles, AnEmptyRequestFileStillExchangesTheFlags) {
    write_file(path("net0.tr2"), "");
    write_file(path("netflag0.tr2"), "");
    handle_exchange(b_, 0);
    EXPECT_TRUE(file_exists(path("rcx0.tr2")));
    EXPECT_EQ(read_file(path("rcx0.tr2")), "");
    EXPECT_TRUE(file_exists(path("rcxflag0.tr2")));
    EXPECT_FALSE(file_exists(path("netflag0.tr2")));
}

// In each case below, the request flag is left in place and no result flag is raised.
TEST_F(BridgeFiles, FileFailuresLeaveTheExchangeUnanswered) {
    // No request file.
    write_file(path("netflag1.tr2"), "");
    handle_exchange(b_, 1);
    EXPECT_TRUE(logged("E Failed to open request file"));
    EXPECT_TRUE(logged("E Failed to read request file (2)"));
    EXPECT_FALSE(file_exists(path("rcx1.tr2")));
    EXPECT_FALSE(file_exists(path("rcxflag1.tr2")));
    EXPECT_TRUE(file_exists(path("netflag1.tr2")));

    // The result file cannot be written: the request files stay.
    write_file(path("net1.tr2"), "1:01\r\n");
    // A directory in place of the result file makes the write fail.
    ASSERT_TRUE(fs::create_directory(path("rcx1.tr2")));
    handle_exchange(b_, 1);
    EXPECT_TRUE(logged("E Failed to write result file (1)"));
    EXPECT_TRUE(file_exists(path("net1.tr2")));
    EXPECT_FALSE(file_exists(path("rcxflag1.tr2")));
    ASSERT_TRUE(fs::remove(path("rcx1.tr2")));

#ifndef _WIN32  // Windows has no file size limit to lower

    // The result file cannot be written out (no room for it): no flag is
    // raised for a cut answer, the request files stay, nothing is left over.
    {
        struct rlimit old;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit small = old;
        // An 8-byte limit is below the 28 bytes of the one answer line. SIGXFSZ is ignored so the
        // oversized write fails with an error instead of ending the test process.
        small.rlim_cur = 8;
        std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        handle_exchange(b_, 1);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
        std::signal(SIGXFSZ, SIG_DFL);
    }
    EXPECT_EQ(logs().back(), "E Failed to write result file (1)");
    EXPECT_TRUE(file_exists(path("net1.tr2")));
    EXPECT_TRUE(file_exists(path("netflag1.tr2")));
    EXPECT_FALSE(file_exists(path("rcx1.tr2")));
    EXPECT_FALSE(file_exists(path("rcxflag1.tr2")));
    // Only net1.tr2 and netflag1.tr2 remain, so no partial or temporary file was left behind.
    EXPECT_EQ(names().size(), 2u);
#endif

    // The result flag cannot be created: the exchange still ends.
    ASSERT_TRUE(fs::create_directory(path("rcxflag1.tr_")));
    handle_exchange(b_, 1);
    EXPECT_TRUE(logged("E Failed to create flag file " + path("rcxflag1.tr_") + ": File exists"));
    EXPECT_EQ(read_file(path("rcx1.tr2")), "FAILED: 1:01: Invalid node\r\n");
    EXPECT_FALSE(file_exists(path("net1.tr2")));
    EXPECT_FALSE(file_exists(path("rcxflag1.tr2")));
    EXPECT_TRUE(logged("I Request handled successfully!"));
}

#ifndef _WIN32  // links and named pipes as POSIX has them
TEST_F(BridgeFiles, LinksAreReplacedAndPipesRefused) {
    // Links named like the result file and the result flag's temporary
    // name point at a file of someone else: it is never written.
    const std::string victim = dir_ + "/victim";
    write_file(victim, "keep");
    ASSERT_EQ(mkdir(path("x").c_str(), 0755), 0);
    // A subdirectory keeps the victim file outside the exchange directory.
    b_.directory = path("x");
    ASSERT_EQ(symlink(victim.c_str(), path("x/rcx4.tr2").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), path("x/rcxflag4.tr_").c_str()), 0);
    write_file(path("x/net4.tr2"), "9:01\r\n");
    write_file(path("x/netflag4.tr2"), "");
    handle_exchange(b_, 4);
    EXPECT_EQ(read_file(victim), "keep");
    struct stat st;
    ASSERT_EQ(lstat(path("x/rcx4.tr2").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(path("x/rcx4.tr2")), "FAILED: 9:01: Invalid node\r\n");
    ASSERT_EQ(lstat(path("x/rcxflag4.tr2").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // A named pipe as request file is refused at once, not waited on.
    ASSERT_EQ(mkfifo(path("x/net5.tr2").c_str(), 0600), 0);
    write_file(path("x/netflag5.tr2"), "");
    handle_exchange(b_, 5);
    EXPECT_TRUE(logged("E Failed to open request file"));
    EXPECT_FALSE(file_exists(path("x/rcxflag5.tr2")));
    EXPECT_TRUE(file_exists(path("x/netflag5.tr2")));
}
#endif

using qvtest::thread_count;

// Allocated on the heap because bridge_stop can return false and leave the watcher to free the
// bridge itself, as ALoginNeverAnsweredIsLeftBehind relies on.
Bridge* new_bridge(const std::string& dir, int port) {
    Bridge* b = new Bridge;
    b->host.log_error = log_error;
    b->host.log_info = log_info;
    b->client = quarvo_new();
    b->directory = dir;
    b->port = port;
    return b;
}

class BridgeThread : public ::testing::Test {
public:
    void SetUp() override {
        tmp_ = std::make_unique<qvtest::TempDir>("fpunload");
        dir_ = tmp_->path();
        ASSERT_FALSE(dir_.empty());
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_log.clear();
    }
    void TearDown() override { tmp_.reset(); }
    std::unique_ptr<qvtest::TempDir> tmp_;
    std::string dir_;
};

// Scripts the watcher's log-in with the challenge file at path.
void script_login(qvtest::FakeDaemon& d, const std::string& path) {
    using qvtest::hex;
    using qvtest::text;
    // The daemon answers "CHALLENGE" with the challenge file's path and then expects the file's
    // contents, "secret", back.
    d.expect(text("CHALLENGE")).send(hex("06") + text(path)).expect(text("secret")).send(hex("06"));
}

// Polls for up to 250 × 20 ms = 5 s.
bool wait_for_log(const std::string& line) {
    for (int i = 0; i < 250; ++i) {
        for (const std::string& l : logs())
            if (l == line) return true;
        plat_sleep_ms(20);
    }
    return false;
}

TEST_F(BridgeThread, TheConnectLoopLogsInIntroducesItselfAndStartsAfreshAfterAFailure) {
    const std::string challenge = dir_ + "/challenge";
    write_file(challenge, "secret");
    using qvtest::hex;
    using qvtest::text;
    qvtest::FakeDaemon d;
    // The first attempt: the client information is refused.
    script_login(d, challenge);
    d.expect(hex("01 03 17")).send(hex("15"));
    // The next attempt starts with a new connection and a new log-in.
    d.accept();
    script_login(d, challenge);
    d.expect(hex("01 03 17")).send(hex("06")).expect(hex("02") + text("TR flagpost") + hex("03"));
    d.send(hex("04")).expect(hex("04"));
    d.expect(hex("01 02 17")).send(hex("06 04")).expect(hex("04"));  // an empty device list
    d.start();
    // The exchange directory does not exist, which ends the watcher after it has connected.
    Bridge* b = new_bridge(dir_ + "/missing", d.port());
    bridge_start(*b);
    // The exchange directory does not exist: the watcher ends as killed.
    EXPECT_TRUE(wait_for_log("I Flagpost thread killed."));
    EXPECT_TRUE(d.finish()) << d.error();
    EXPECT_TRUE(bridge_stop(*b));
    // The exact sequence shows a single retry after the refused introduction, and no retry after
    // the directory failure.
    EXPECT_EQ(logs(), (std::vector<std::string>{"I Connection established", "E Not acknowledged",
                                                "I Connection established", "E Failed to monitor directory",
                                                "I Flagpost thread killed."}));
    quarvo_delete(b->client);
    delete b;
}

// The client information and a device list of one device, Pump (id 5).
void script_introduction(qvtest::FakeDaemon& d) {
    using qvtest::hex;
    using qvtest::text;
    d.expect(hex("01 03 17")).send(hex("06")).expect(hex("02") + text("TR flagpost") + hex("03"));
    d.send(hex("04")).expect(hex("04"));
    d.expect(hex("01 02 17")).send(hex("06"));
    d.send(hex("02 05 00 00") + text("Pump") + text("") + text("P") + hex("03")).expect(hex("06"));
    d.send(hex("04")).expect(hex("04"));
}

bool wait_for_file(const std::string& path) {
    for (int i = 0; i < 250; ++i) {
        if (qvtest::file_exists(path)) return true;
        plat_sleep_ms(20);
    }
    return false;
}

TEST_F(BridgeThread, EarlyFlagsAreAnsweredAndALostConnectionLogsInAgain) {
    const std::string challenge = dir_ + "/challenge";
    write_file(challenge, "secret");
    // A flag raised before the bridge started.
    write_file(dir_ + "/net7.tr2", "9:01\r\n");
    write_file(dir_ + "/netflag7.tr2", "");
    using qvtest::hex;
    using qvtest::text;
    qvtest::FakeDaemon d;
    script_login(d, challenge);
    script_introduction(d);
    // The script continues on the second connection, after a new login and introduction.
    d.close().accept();  // the daemon drops the connection, then takes a new one
    script_login(d, challenge);
    script_introduction(d);
    d.expect(hex("01 01 17")).send(hex("06"));
    d.expect(hex("02 05 00 46 01") + text("05") + text("") + hex("03")).send(hex("06"));
    d.send(hex("02 05 00 46 01 00") + text("05") + text("") + hex("00 00 ac 41 03")).expect(hex("06"));
    d.send(hex("04")).expect(hex("04"));
    d.start();
    Bridge* b = new_bridge(dir_, d.port());
    // Node 12 maps to the device Pump, so "12:05" is sent to the daemon, while node 9 stays
    // unmapped.
    b->mappings.push_back(NodeMapping{"Pump", 12});
    bridge_start(*b);
    ASSERT_TRUE(wait_for_file(dir_ + "/rcxflag7.tr2"));
    EXPECT_EQ(read_file(dir_ + "/rcx7.tr2"), "FAILED: 9:01: Invalid node\r\n");
    ASSERT_TRUE(wait_for_log("E Connection to the daemon lost. Logging in again."));
    // The received bytes start with "CHALLENGE", so find from position 1 locates the second login.
    // The loop waits until the last device-list request comes after it, meaning the second
    // introduction has gone out before the new flag is raised.
    for (int i = 0; i < 250 && d.received().rfind(hex("01 02 17")) < d.received().find("CHALLENGE", 1); ++i)
        plat_sleep_ms(20);
    write_file(dir_ + "/net3.tr2", "12:05\r\n");
    // The flag is created under another name and renamed, so it appears in one step. "nettmp3.tr2"
    // itself is not a flag name, as FlagNamesStartAnExchange shows.
    write_file(dir_ + "/nettmp3.tr2", "");
    ASSERT_EQ(std::rename((dir_ + "/nettmp3.tr2").c_str(), (dir_ + "/netflag3.tr2").c_str()), 0);
    ASSERT_TRUE(wait_for_file(dir_ + "/rcxflag3.tr2"));
    EXPECT_EQ(read_file(dir_ + "/rcx3.tr2"), "12:05=21.5\r\n");
    EXPECT_TRUE(d.finish()) << d.error();
    EXPECT_TRUE(bridge_stop(*b));
    size_t established = 0;
    // Two lines prove the lost connection led to exactly one fresh login.
    for (const std::string& l : logs()) established += l == "I Connection established";
    EXPECT_EQ(established, 2u);
    quarvo_delete(b->client);
    delete b;
}

TEST_F(BridgeThread, ARunOfFailedLoginsIsLoggedAtABoundedRate) {
    int port = 0;
    PlatSocket listener = plat_tcp_listen(plat_tcp_loopback_ipv4(), 0, &port);
    ASSERT_NE(listener, PLAT_NO_SOCKET);
    // Closing the listener makes every connection attempt to that port fail.
    plat_socket_close(listener);  // nothing listens there now
    for (int interval : {60000, 0}) {
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
        }
        Bridge* b = new_bridge(dir_, port);
        b->retry_log_ms = interval;
        bridge_start(*b);
        plat_sleep_ms(600);  // about six attempts
        EXPECT_TRUE(bridge_stop(*b));
        size_t failed = 0;
        for (const std::string& l : logs()) failed += l.rfind("E Connection failed: ", 0) == 0;
        // With a 60 s interval, only the first failure in 600 ms is logged. With 0, each failure
        // is logged.
        if (interval) EXPECT_EQ(failed, 1u);
        else EXPECT_GE(failed, 2u);
        quarvo_delete(b->client);
        delete b;
    }
}

TEST_F(BridgeThread, ACallTheDaemonNeverAnswersIsCutShort) {
    // The daemon logs the watcher in, takes its client information, and then
    // never answers the device list request.
    const std::string challenge = dir_ + "/challenge";
    write_file(challenge, "secret");
    using qvtest::hex;
    using qvtest::text;
    qvtest::FakeDaemon d;
    script_login(d, challenge);
    d.expect(hex("01 03 17")).send(hex("06")).expect(hex("02") + text("TR flagpost") + hex("03"));
    d.send(hex("04")).expect(hex("04")).expect(hex("01 02 17"));
    d.start();
    Bridge* b = new_bridge(dir_, d.port());
    // The grace period bounds how long bridge_stop waits for the pending call before cutting it
    // short, hence the 150 to 1500 ms window below.
    b->unload_grace_ms = 200;
    bridge_start(*b);
    // These bytes arriving together show the device-list request followed the introduction.
    const std::string asked = qvtest::text("TR flagpost") + hex("03 04 01 02 17");
    for (int i = 0; i < 250 && d.received().find(asked) == std::string::npos; ++i) plat_sleep_ms(20);
    ASSERT_NE(d.received().find(asked), std::string::npos) << qvtest::to_hex(d.received());
    uint64_t start = plat_monotonic_ms();
    EXPECT_TRUE(bridge_stop(*b));
    uint64_t took = plat_monotonic_ms() - start;
    EXPECT_GE(took, 150u);
    EXPECT_LT(took, 1500u);
    std::vector<std::string> l = logs();
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.front(), "I Connection established");
    EXPECT_EQ(l.back(), "I File communication stopped.");
    quarvo_delete(b->client);
    delete b;
    // finish() is called after the bridge is gone. The script's last step, the device-list
    // request, was already met, so it passes.
    EXPECT_TRUE(d.finish()) << d.error();
}

TEST_F(BridgeThread, ALoginNeverAnsweredIsLeftBehind) {
    // A listener that never accepts: the connection is made by the system,
    // and the login waits for an answer that does not come.
    int port = 0;
    PlatSocket listener = plat_tcp_listen(plat_tcp_loopback_ipv4(), 0, &port);
    ASSERT_NE(listener, PLAT_NO_SOCKET);
    // The thread count taken before the bridge starts is the baseline the watcher's end is checked
    // against.
    const size_t threads = thread_count();
    Bridge* b = new_bridge(dir_, port);
    b->unload_grace_ms = 100;
    b->unload_cut_wait_ms = 100;
    bridge_start(*b);
    plat_sleep_ms(200);
    uint64_t start = plat_monotonic_ms();
    EXPECT_FALSE(bridge_stop(*b));  // the watcher now frees the bridge itself
    EXPECT_LT(plat_monotonic_ms() - start, 1000u);
    const size_t logged = logs().size();
    // The pending connection is reset: the login fails, the watcher ends.
    plat_socket_close(listener);
    for (int i = 0; i < 150 && thread_count() > threads; ++i) plat_sleep_ms(20);
    EXPECT_EQ(thread_count(), threads);
    EXPECT_EQ(logs().size(), logged);  // nothing reaches the host after unload
}

}  // namespace
