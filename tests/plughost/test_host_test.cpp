/*
 * Drives the sample plugin through TestHost end to end: load and init, registration of "sample",
 * reading and setting options, one connect that succeeds and one that fails, a slot left to the
 * daemon, and unload with its unregistration. A second test checks that error() names a missing
 * file.
 */
#include <gtest/gtest.h>

#include "tests/plughost/test_host.h"

using namespace qvtest;

TEST(TestHost, DrivesAPluginThroughItsRecords) {
    TestHost host(plugin_path("sample_plugin"));
    ASSERT_TRUE(host.loaded()) << host.error();
    EXPECT_EQ(host.init_result(), 1);
    ASSERT_EQ(host.registered(), std::vector<std::string>{"sample"});
    Network* net = host.create("sample");
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(host.type_of(net)->type_cookie, kTypeCookie);
    const char* name = nullptr;
    ASSERT_TRUE(host.get_string(net, "name", &name));
    // A name that was never set reads as an empty string.
    EXPECT_STREQ(name, "");
    host.set_string(net, "name", "n1");
    EXPECT_TRUE(is_ok(host.connect(net)));
    EXPECT_TRUE(host.is_connected(net));
    EXPECT_TRUE(host.logged("connected n1"));
    // A slot the plugin leaves alone keeps the daemon's value.
    EXPECT_EQ(status_code(net->flush(net)), kNotSupported);
    host.set_integer(net, "count", -1);
    Status s = host.connect(net);
    // A count of -1 makes the sample plugin's connect fail with its own domain 5 and code 7, and
    // the failed connect clears the connected flag.
    EXPECT_EQ(status_domain(s), 5);
    EXPECT_EQ(status_code(s), 7);
    EXPECT_FALSE(host.is_connected(net));
    EXPECT_EQ(host.create("other"), nullptr);
    EXPECT_EQ(host.unload(), 1);
    EXPECT_EQ(host.unregistered(), std::vector<std::string>{"sample"});
}

TEST(TestHost, ReportsAMissingFile) {
    TestHost host(plugin_path("no_such_plugin"));
    EXPECT_FALSE(host.loaded());
    EXPECT_NE(host.error().find("no_such_plugin"), std::string::npos);
}
