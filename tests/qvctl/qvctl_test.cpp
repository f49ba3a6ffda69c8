// qvctl against a real qvhost with the database network: devices, read,
// write, poll, JSON lines, and the errors a person gets.
#include "tests/hostrun/host_fixture.h"
#include "tests/qvlua/run_qvlua.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qvtest::contains;
using qvtest::kPlantConfig;

// Each test gets its own qvhost started on the plant configuration, with a database file written
// before start, plus a temporary directory for running qvctl.
class Qvctl : public ::testing::Test {
protected:
    void SetUp() override {
        // Section [3] holds items 12 and 13 and section [tank1] holds item 1. The devices test
        // shows these match Pump's and Tank's hardware.
        ASSERT_TRUE(host.write_file("plant.db", "[3]\n12=1.5\n13=2\n\n[tank1]\n1=80\n"));
        ASSERT_TRUE(host.start(kPlantConfig)) << host.log();
    }
    // qvctl as user op (password from the environment) on the host's port.
    qvtest::Outcome run(std::vector<std::string> args, const std::string& password = "pw",
                        const std::string& user = "op") {
        std::vector<std::string> argv = {std::string(QV_BIN_DIR) + "/qvctl", "-p", std::to_string(host.port())};
        // An empty user leaves out -u entirely, while the password always goes through
        // QV_PASSWORD.
        if (!user.empty()) argv.insert(argv.end(), {"-u", user});
        argv.insert(argv.end(), args.begin(), args.end());
        return qvtest::run_program(dir, argv, {"QV_PASSWORD=" + password});
    }
    qvtest::HostRun host;
    qvtest::TempDir dir;
};

}  // namespace

TEST_F(Qvctl, ReadsWritesAndListsDevices) {
    auto r = run({"read", "Pump:12", "Tank:1"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Without -t, the stored 1.5 prints as 1; with -t float it prints as 1.5.
    EXPECT_EQ(r.out, "Pump:12  1\nTank:1   80\n");

    auto f = run({"-t", "float", "read", "Pump:12"});
    EXPECT_EQ(f.out, "Pump:12  1.5\n") << f.err;

    auto w = run({"write", "Pump:12=21.5", "Tank:1:X=-3"});
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.out, "Pump:12   21.5  written\nTank:1:X  -3  written\n");
    // With -j, each item is one JSON line. A failing item gets an error field instead of a value,
    // and the whole run exits 1.
    auto back = run({"-t", "float", "-j", "read", "Pump:12", "Tank:1", "Nope:1"});
    EXPECT_EQ(back.status, 1);  // Nope is no device of the host
    EXPECT_EQ(back.out,
              "{\"item\":\"Pump:12\",\"value\":21.5}\n{\"item\":\"Tank:1\",\"value\":-3}\n"
              "{\"item\":\"Nope:1\",\"error\":\"Device not found\"}\n");

    auto d = run({"devices"});
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(contains(d.out, "    1  Pump                    0  3            Feed pump\n")) << d.out;
    auto dj = run({"-j", "devices"});
    EXPECT_TRUE(contains(dj.out, "{\"id\":2,\"name\":\"Tank\",\"type\":0,\"hardware\":\"tank1\",\"description\":\"\"}"))
        << dj.out;
}

TEST_F(Qvctl, PollsRoundsIntoATable) {
    // Three rounds at interval 10; Nope:1 fails in each round, so the exit status is 1.
    auto p = run({"poll", "-i", "10", "-n", "3", "Pump:13", "Nope:1"});
    EXPECT_EQ(p.status, 1) << p.err;  // one item failed in every round
    std::vector<std::string> lines;
    // Splits the output at each newline and drops any text after the last one.
    for (size_t at = 0, nl; (nl = p.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(p.out.substr(at, nl - at));
    // One header line plus one line per round.
    ASSERT_EQ(lines.size(), 4u) << p.out;
    // Columns at least ten wide, values right-aligned under their names.
    EXPECT_EQ(lines[0], std::string(19, ' ') + "     Pump:13      Nope:1");
    // In every round line the part after the first 19 characters is twelve characters per column:
    // the value right-aligned, and "-" for the failing item.
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].size(), lines[0].size()) << lines[i];
        EXPECT_EQ(lines[i].substr(19), std::string(11, ' ') + "2" + std::string(11, ' ') + "-") << lines[i];
    }
    // In JSON the round ends with an items array holding one object per item.
    auto j = run({"-j", "poll", "-i", "10", "-n", "1", "Pump:13"});
    EXPECT_TRUE(contains(j.out, ",\"items\":[{\"item\":\"Pump:13\",\"value\":2}]}\n")) << j.out;
}

TEST_F(Qvctl, AccessAndLoginFailuresExitNonZero) {
    // The viewer account may read but not write, so the write fails per item on standard output
    // and exits 1.
    auto viewer = run({"write", "Tank:1=5"}, "look", "viewer");
    EXPECT_EQ(viewer.status, 1);
    EXPECT_EQ(viewer.out, "Tank:1  error: No access to this operation\n");
    // A wrong password fails the login itself, reported on standard error.
    auto wrong = run({"read", "Pump:12"}, "nope");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_TRUE(contains(wrong.err, "Login failed")) << wrong.err;
    auto unknown = run({"read", "Nope:1"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "Nope:1  error: Device not found\n");
}

TEST(QvctlCommandLine, UsageErrorsNameTheProblemAndSendNothing) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "no command given"},
        {{"fly"}, "unknown command 'fly'"},
        {{"read"}, "read needs at least one item"},
        {{"read", "Pump12"}, "'Pump12' is not DEVICE:ITEM[:FLAG]"},
        {{"write", "Pump:12"}, "'Pump:12' has no =VALUE"},
        {{"write", "Pump:12=abc"}, "'abc' is not a value for Pump:12"},
        {{"-t", "int", "write", "Pump:12=1.5"}, "'1.5' is not a value for Pump:12"},
        {{"-t", "text", "read", "Pump:1"}, "bad value 'text' for -t"},
        {{"-p", "70000", "devices"}, "bad value '70000' for -p"},
        {{"-x", "devices"}, "unknown option -x"},
        {{"devices", "-H"}, "option -H needs a value"},
        {{"devices", "extra"}, "devices takes no arguments"},
    };
    qvtest::TempDir dir;
    for (const Case& c : cases) {
        // Each case is given port 1 and expects exit status 2, the message after "qvctl: " and the
        // usage text on standard error.
        std::vector<std::string> argv = {std::string(QV_BIN_DIR) + "/qvctl", "-p", "1"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto o = qvtest::run_program(dir, argv);
        EXPECT_EQ(o.status, 2) << c.message;
        EXPECT_TRUE(contains(o.err, std::string("qvctl: ") + c.message + "\n")) << o.err;
        EXPECT_TRUE(contains(o.err, "usage: qvctl")) << c.message;
    }
    auto help = qvtest::run_program(dir, {std::string(QV_BIN_DIR) + "/qvctl", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: qvctl", 0), 0u);
    auto version = qvtest::run_program(dir, {std::string(QV_BIN_DIR) + "/qvctl", "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("qvctl 1.", 0), 0u);
}

TEST(QvctlCommandLine, UnreachableHostGivesTheLibrarysText) {
    qvtest::TempDir dir;
    // A free port with nothing listening, so the connection fails.
    int port = qvtest::free_tcp_port();
    auto o = qvtest::run_program(dir, {std::string(QV_BIN_DIR) + "/qvctl", "-p", std::to_string(port), "-u", "op",
                                       "read", "Pump:1"},
                                 {"QV_PASSWORD=x"});
    EXPECT_EQ(o.status, 1);
    // The error begins with the address and port that qvctl tried.
    EXPECT_TRUE(contains(o.err, "qvctl: 127.0.0.1:" + std::to_string(port) + ": ")) << o.err;
}
