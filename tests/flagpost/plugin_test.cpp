// flagpost.so in an in-process host: its records and exports, the
// configuration failures, and the connect loop with no daemon listening.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "platform/dynlib.h"
#include "tests/hostrun/host_fixture.h"
#include "tests/plughost/test_host.h"
#include "tests/support/system.h"
#include "tests/support/test_files.h"
#include "platform/clock.h"

using namespace qvtest;

namespace {

// Each test gets a fresh temporary directory. TearDown clears QV_PORT before removing the
// directory, so a port set by one test does not reach the next.
class FlagpostPlugin : public ::testing::Test {
public:
    void SetUp() override {
        tmp_ = std::make_unique<TempDir>("fpplug");
        dir_ = tmp_->path();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        set_env("QV_PORT", nullptr);
        tmp_.reset();
    }
    // Writes in binary so configuration text reaches the file byte for byte.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
    }
    std::unique_ptr<TempDir> tmp_;
    std::string dir_;
};

TEST_F(FlagpostPlugin, RecordsAndExports) {
    // Loads the plugin library directly, with no host, to inspect its record and symbols.
    void* lib = plat_dynlib_open(plugin_path("flagpost").c_str());
    ASSERT_NE(lib, nullptr) << plat_dynlib_error();
    auto info_fn = reinterpret_cast<GetPluginInfoFn>(plat_dynlib_symbol(lib, "get_plugin_info"));
    ASSERT_NE(info_fn, nullptr);
    const PluginInfo* info = info_fn();
    EXPECT_STREQ(info->name, "plugin-flagpost");
    EXPECT_STREQ(info->short_description, "File communication");
    EXPECT_STREQ(info->long_description, "Implements the file communication interface of Tavrion");
    // The record's init and unload are the same functions the library exports by name.
    EXPECT_EQ(plat_dynlib_symbol(lib, "plugin_init"), reinterpret_cast<void*>(info->init));
    EXPECT_EQ(plat_dynlib_symbol(lib, "plugin_unload"), reinterpret_cast<void*>(info->unload));
    // The plugin library also exports the client functions.
    for (const char* name : {"quarvo_new", "quarvo_delete", "quarvo_connect", "quarvo_connect_with_challenge",
                             "quarvo_flush", "quarvo_result_float", "quarvo_error_string",
                             "quarvo_sync_devicelist", "quarvo_get_first_device", "quarvo_device_new",
                             "quarvo_send_client_info", "quarvo_write_buf"})
        EXPECT_NE(plat_dynlib_symbol(lib, name), nullptr) << name;
    // The exported client library works on its own.
    auto error_string = reinterpret_cast<const char* (*)(int)>(plat_dynlib_symbol(lib, "quarvo_error_string"));
    ASSERT_NE(error_string, nullptr);
    EXPECT_STREQ(error_string(13), "Device not found");
    plat_dynlib_close(lib);
}

TEST_F(FlagpostPlugin, AMissingConfigurationStartsNothing) {
    // The directory holds no flagpost.ini.
    TestHost host(plugin_path("flagpost"), dir_);
    ASSERT_TRUE(host.loaded()) << host.error();
    EXPECT_EQ(host.init_result(), 0);  // the daemon reports the plugin as not loaded
    EXPECT_TRUE(host.registered().empty());
    std::vector<std::string> infos = host.infos();
    ASSERT_GE(infos.size(), 2u);
    EXPECT_EQ(infos[0], "Starting file communication interface");
    EXPECT_EQ(infos[1], "Loading config from '" + dir_ + "/flagpost.ini'");
    EXPECT_EQ(host.errors(), std::vector<std::string>{"Failed to read config: (no error description)"});
    // Unloading adds no error, since no watcher thread was started.
    EXPECT_EQ(host.unload(), 1);
    EXPECT_EQ(host.errors().size(), 1u);  // no thread ran
}

TEST_F(FlagpostPlugin, ASyntaxErrorStartsNothing) {
    // "lonely" has no equal sign. The map line above it is still read and logged before the error
    // stops loading.
    write("flagpost.ini", "[setup]\n[map]\n5 = Pump\nlonely\n");
    // The directory is passed with a trailing slash, yet the logged path has a single slash before
    // flagpost.ini.
    TestHost host(plugin_path("flagpost"), dir_ + "/");
    ASSERT_TRUE(host.loaded()) << host.error();
    EXPECT_TRUE(host.logged("Loading config from '" + dir_ + "/flagpost.ini'"));
    EXPECT_TRUE(host.logged("Mapped node 5 to 'Pump'"));
    EXPECT_EQ(host.errors(), std::vector<std::string>{"Failed to read config: Expected equal sign"});
    EXPECT_EQ(host.init_result(), 0);
    EXPECT_EQ(host.unload(), 1);
}

TEST_F(FlagpostPlugin, RetriesWhileNoDaemonListensAndUnloadsQuickly) {
    // A port that was free a moment ago: nothing listens there.
    int port = free_tcp_port();
    ASSERT_GT(port, 0);
    // QV_PORT points the plugin's daemon connection at that port.
    set_env("QV_PORT", std::to_string(port).c_str());
    write("flagpost.ini", "[setup]\npath = " + dir_ + "\n");
    TestHost host(plugin_path("flagpost"), dir_);
    ASSERT_TRUE(host.loaded()) << host.error();
    // Init succeeds even though no daemon listens yet; connecting is retried afterwards.
    EXPECT_EQ(host.init_result(), 1);
    // Waits up to two seconds for the first connection failure to be logged.
    for (int i = 0; i < 100 && host.errors().empty(); ++i) plat_sleep_ms(20);
    plat_sleep_ms(500);  // about five more attempts, not logged
    std::vector<std::string> errors = host.errors();
    // Only the first failure is logged, not the retries that follow it.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Connection failed: ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(". Will retry."), std::string::npos) << errors[0];
    uint64_t start = plat_monotonic_ms();
    EXPECT_EQ(host.unload(), 1);
    // Unload must finish within 600 ms, so a pending retry cannot hold it up.
    EXPECT_LT(plat_monotonic_ms() - start, 600u);
    EXPECT_TRUE(host.logged("File communication stopped."));
}

}  // namespace
