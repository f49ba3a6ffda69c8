// qvhost refuses bad configurations and plugin files with a message that
// names the file, the section and the key, and exits 1.
#include <gtest/gtest.h>

#include "platform/socket.h"
#include "tests/hostrun/host_fixture.h"

namespace {

// One refused configuration: a name for SCOPED_TRACE, the file text, and the texts that must each
// appear somewhere in the log.
struct BadConfig {
    const char* name;
    const char* text;
    std::vector<const char*> expected;  // texts the log must hold
};

// This prefix loads the host_test_mem plugin, so cases that need the mem network type can be built
// on it.
const char* kMem = "[host]\nplugin_dir = @LIBDIR@\nplugins = host_test_mem\n";

std::vector<BadConfig> cases() {
    std::string mem = kMem;
    // Static so that the strings outlive cases(): the entries keep only const char* pointers into
    // them.
    static std::vector<std::string> keep;
    auto with_mem = [&](const std::string& rest) {
        keep.push_back(mem + rest);
        return keep.back().c_str();
    };
    // Cases run from parse errors through [host] keys, users, devices and network options to
    // plugin loading. Several sit one step past a limit: a description of 256 'd's against the 255
    // limit, max_per_address 0, and memory_budget_kb 4 below batch_budget_kb 8. The unknown_option
    // case also expects the allowed options to be listed. It expects "mem : destroy" and "mem
    // plugin unloaded" too, so a refused configuration still tears down the plugin it had loaded.
    return {
        {"syntax", "[host\n", {"Invalid section"}},
        {"key_outside_section", "port = 1\n[host]\n", {"port: key outside of any section"}},
        {"unknown_section", "[server]\nport = 1\n", {"[server]", "unknown section"}},
        {"unknown_host_key", "[host]\nbogus = 1\n", {"[host] bogus: unknown key"}},
        {"bad_port", "[host]\nport = 70000\n", {"[host] port:", "not a port number"}},
        {"plugin_twice", "[host]\nplugins = a b a\n", {"[host] plugins: plugin a is named twice"}},
        {"plugin_path", "[host]\nplugins = ../../tmp/evil\n", {"[host] plugins: '../../tmp/evil' is not a plugin name"}},
        {"bad_limit", "[host]\nmax_per_address = 0\n", {"[host] max_per_address:", "from 1 to"}},
        {"budgets_crossed", "[host]\nbatch_budget_kb = 8\nmemory_budget_kb = 4\n",
         {"[host] memory_budget_kb: smaller than batch_budget_kb"}},
        {"listen_nowhere", "[host]\nlisten = 203.0.113.9\n", {"[host] listen: cannot listen on 203.0.113.9 port"}},
        {"bad_switch", "[host]\nchallenge = maybe\n", {"[host] challenge:"}},
        {"bad_client_timeout", "[host]\nclient_timeout_ms = 0\n", {"[host] client_timeout_ms:", "milliseconds"}},
        {"bad_access", "[user op]\npassword = x\naccess = admin\n", {"[user op] access:", "read or write"}},
        {"missing_password", "[user op]\naccess = read\n", {"[user op] password: missing"}},
        {"device_without_network", "[device Pump]\nhardware = 1\n", {"[device Pump] network: missing"}},
        {"device_unknown_network", "[device Pump]\nnetwork = nowhere\n", {"[device Pump] network:", "nowhere"}},
        {"duplicate_id",
         with_mem("[network m]\ntype = mem\n[device A]\nnetwork = m\nid = 4\n[device B]\nnetwork = m\nid = 4\n"),
         {"[device B] id:", "already"}},
        {"long_description",
         with_mem("[network m]\ntype = mem\n[device A]\nnetwork = m\ndescription = " + std::string(256, 'd') + "\n"),
         {"[device A] description: longer than 255 characters"}},
        {"bad_device_type", with_mem("[network m]\ntype = mem\n[device A]\nnetwork = m\ntype = 300\n"),
         {"[device A] type:"}},
        {"network_without_type", with_mem("[network m]\nlabel = x\n"), {"[network m] type: missing"}},
        {"unknown_type", with_mem("[network m]\ntype = nosuch\n"),
         {"[network m] type: unknown network type 'nosuch'", "mem"}},
        {"unknown_option", with_mem("[network m]\ntype = mem\ncolour = red\n"),
         {"[network m] colour: not an option of network type mem", "label, fail_connects, locker",
          "mem : destroy", "mem plugin unloaded"}},
        {"integer_option_not_integer", with_mem("[network m]\ntype = mem\nfail_connects = two\n"),
         {"[network m] fail_connects: 'two' is not an integer"}},
        {"plugin_missing", "[host]\nplugin_dir = @LIBDIR@\nplugins = no_such_plugin\n",
         {"no_such_plugin", "cannot be loaded", "No such file"}},
        {"plugin_without_entry", "[host]\nplugin_dir = @LIBDIR@\nplugins = host_test_noinfo\n",
         {"host_test_noinfo", "has no get_plugin_info", "undefined symbol"}},
        {"plugin_init_fails", "[host]\nplugin_dir = @LIBDIR@\nplugins = host_test_badinit\n",
         {"[host] plugins: plugin host_test_badinit", "failed to initialise (init gave 0)"}},
    };
}

// Each case gets a fresh HostRun. The log must name the full path of the file and each expected
// text, and it must never reach "listening": a refusal happens before any client is served.
TEST(QvhostConfig, BadConfigurationsAreRefusedWithFileSectionAndKey) {
    for (const BadConfig& c : cases()) {
        SCOPED_TRACE(c.name);
        qvtest::HostRun host;
        EXPECT_EQ(host.run_to_exit(c.text, {"-c", host.path("qvhost.ini"), "-p", "0"}), 1);
        std::string log = host.log();
        EXPECT_NE(log.find(host.path("qvhost.ini")), std::string::npos) << log;
        for (const char* e : c.expected) EXPECT_NE(log.find(e), std::string::npos) << e << "\n" << log;
        EXPECT_EQ(log.find("listening"), std::string::npos) << log;
    }
}

// Command-line errors: -h exits 0, and an unknown option exits 1 with the usage text. A file that
// does not exist, a non-numeric -p and a port already in use each exit 1 as well.
TEST(QvhostConfig, CommandLine) {
    qvtest::HostRun host;
    EXPECT_EQ(host.run_to_exit("", {"-h"}), 0);
    EXPECT_EQ(host.run_to_exit("", {"-x"}), 1);
    EXPECT_NE(host.log().find("usage: qvhost"), std::string::npos);
    EXPECT_EQ(host.run_to_exit("", {"-c", host.path("missing.ini")}), 1);
    EXPECT_NE(host.log().find("missing.ini: cannot be opened"), std::string::npos) << host.log();
    EXPECT_EQ(host.run_to_exit("[host]\n", {"-c", host.path("qvhost.ini"), "-p", "port"}), 1);
    // A port that another program holds.
    int port = 0;
    // plat_tcp_listen with port 0 lets the system pick a free port and writes it to port. Holding
    // this socket open makes qvhost's own listen on that port fail.
    PlatSocket busy = plat_tcp_listen(0, 0, &port);
    ASSERT_NE(busy, PLAT_NO_SOCKET);
    EXPECT_EQ(host.run_to_exit("[host]\n", {"-c", host.path("qvhost.ini"), "-p", std::to_string(port)}), 1);
    EXPECT_NE(host.log().find("[host] port: cannot listen on port " + std::to_string(port)), std::string::npos)
        << host.log();
    // The socket is closed only after qvhost has tried, and failed, to listen on its port.
    plat_socket_close(busy);
}

}  // namespace
