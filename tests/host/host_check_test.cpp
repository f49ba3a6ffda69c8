// qvhost --check reports every error of a configuration (file, section and
// key) and exits 1, connects nothing, and exits 0 for a usable one; --help
// and --version answer.
#include <gtest/gtest.h>

#include <string>

#include "tests/hostrun/host_fixture.h"

using qvtest::contains;

// Every line of the broken file carries at least one error of a different kind: unknown key,
// out-of-range port, unknown section, bad access value, device id 0, a path as a plugin name, a
// user without a password, and a device pointing at a network section that does not exist. All of
// them must turn up in the log of one run.
TEST(QvhostCheck, ReportsEveryErrorOfABrokenConfiguration) {
    qvtest::HostRun host;
    const char* broken = R"(
[host]
plugin_dir = @LIBDIR@
plugins = drv_db no_such_plugin ../evil
bogus = 1
port = 70000
[server]
x = 1
[user op]
access = admin
[network plant]
type = db
filename = plant.db
colour = blue
[network other]
type = nosuchtype
[device Pump]
network = plant
id = 0
[device Tank]
network = missing
)";
    // The first argument is the configuration text, read here through -c. Exit code 1 is what
    // --check gives when it finds errors.
    EXPECT_EQ(host.run_to_exit(broken, {"--check", "-c", host.path("qvhost.ini")}), 1);
    const std::string log = host.log();
    const char* expected[] = {
        "qvhost.ini: [host] bogus: unknown key",
        "qvhost.ini: [host] port: '70000' is not a port number",
        "qvhost.ini: [server]: unknown section",
        "qvhost.ini: [user op] access: 'admin' is not read or write",
        "qvhost.ini: [device Pump] id: '0' is not a device id",
        "qvhost.ini: [host] plugins: '../evil' is not a plugin name",
        "qvhost.ini: [user op] password: missing",
        "qvhost.ini: [device Tank] network: no section [network missing]",
        "8 errors",
    };
    // Order is not checked: each expected text is looked up on its own. On a failure, the missing
    // text and the whole log are printed.
    for (const char* e : expected) EXPECT_TRUE(contains(log, e)) << e << "\n" << log;
}

// The key and value errors of the first test are left out, so what remains can only be found by
// loading plugins and asking network types for their options. That makes four errors: the
// unloadable plugin, the unknown colour option, the non-integer delay and the unknown type.
TEST(QvhostCheck, FindsPluginAndOptionErrorsWithoutConnecting) {
    qvtest::HostRun host;
    const char* config = R"(
[host]
plugin_dir = @LIBDIR@
plugins = drv_db no_such_plugin
[user op]
password = pw
[network plant]
type = db
filename = plant.db
colour = blue
delay = soon
[network other]
type = nosuchtype
[device Pump]
network = plant
)";
    EXPECT_EQ(host.run_to_exit(config, {"--check", "-c", host.path("qvhost.ini")}), 1);
    const std::string log = host.log();
    EXPECT_TRUE(contains(log, "no_such_plugin")) << log;
    EXPECT_TRUE(contains(log, "[network plant] colour: not an option of network type db")) << log;
    EXPECT_TRUE(contains(log, "[network plant] delay: 'soon' is not an integer")) << log;
    EXPECT_TRUE(contains(log, "[network other] type: unknown network type 'nosuchtype'")) << log;
    EXPECT_TRUE(contains(log, "4 errors")) << log;
    // Neither a network connect nor a listening socket may show in the log: the options were
    // checked without opening anything.
    EXPECT_FALSE(contains(log, "connected")) << log;
    EXPECT_FALSE(contains(log, "listening")) << log;
}

// Having no user section is only a warning, so the exit code stays 0.
TEST(QvhostCheck, AUsableConfigurationPassesAndWarnsWithoutUsers) {
    qvtest::HostRun host;
    const char* config = R"(
[host]
plugin_dir = @LIBDIR@
plugins = drv_db
[network plant]
type = db
filename = plant.db
[device Pump]
network = plant
)";
    EXPECT_EQ(host.run_to_exit(config, {"--check", "-c", host.path("qvhost.ini")}), 0) << host.log();
    EXPECT_TRUE(contains(host.log(), "warning: no [user ...] section and challenge is off: no client can log in"))
        << host.log();
    EXPECT_TRUE(contains(host.log(), "configuration is usable")) << host.log();
    EXPECT_TRUE(host.read_file("plant.db").empty());  // nothing connected, nothing written
}

// An empty configuration text is enough here, because both options answer before any file is
// needed.
TEST(QvhostCheck, HelpAndVersionAnswer) {
    qvtest::HostRun host;
    EXPECT_EQ(host.run_to_exit("", {"--help"}), 0);
    EXPECT_EQ(host.run_to_exit("", {"--version"}), 0);
}
