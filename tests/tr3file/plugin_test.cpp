// drv_tr3file through its records, in an in-process host; one flush is
// answered by a responder thread watching the exchange directory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "tests/plughost/test_host.h"
#include "tests/support/test_files.h"

using namespace qvtest;

namespace {


// Walks the plugin's records through the in-process host: its info strings, the single "tr3" type
// it registers, that type's option table, the option defaults, and reading back what was set.
TEST(Tr3Plugin, RecordsOptionsAndDescription) {
    TestHost host(plugin_path("drv_tr3file"));
    ASSERT_TRUE(host.loaded()) << host.error();
    EXPECT_EQ(host.init_result(), 1);
    EXPECT_STREQ(host.info()->name, "network-tr3com");
    EXPECT_STREQ(host.info()->short_description, "Tavrion network");
    EXPECT_STREQ(host.info()->long_description, "Tavrion network");
    ASSERT_EQ(host.registered(), std::vector<std::string>{"tr3"});
    Network* net = host.create("tr3");
    ASSERT_NE(net, nullptr);
    const NetworkType* type = host.type_of(net);
    EXPECT_EQ(type->type_cookie, kTypeCookie);
    ASSERT_NE(type->options, nullptr);
    EXPECT_STREQ(type->options[0].key, "path");
    EXPECT_STREQ(type->options[0].description, "Place for TR3 file communication");
    EXPECT_EQ(type->options[0].kind, 1);
    EXPECT_STREQ(type->options[1].key, "flag");
    EXPECT_STREQ(type->options[1].description, "File communication flag");
    EXPECT_STREQ(type->options[2].key, "timeout");
    EXPECT_STREQ(type->options[2].description, "TR3 response timeout");
    EXPECT_EQ(type->options[2].kind, 0);
    // The option table ends at an entry whose key is null; three options come before it.
    EXPECT_EQ(type->options[3].key, nullptr);
    EXPECT_NE(net->reset, nullptr);
    // One function pointer serves both integer and float requests.
    EXPECT_EQ(net->request_integer, net->request_float);

    EXPECT_STREQ(net->type_name(net), "tr3");
    // describe joins the path and the flag, so the default exchange directory with flag 1 reads
    // "<directory>, flag 1".
    EXPECT_EQ(std::string(net->describe(net)), PLAT_DEFAULT_EXCHANGE_DIR ", flag 1");
    const char* path = nullptr;
    int value = 0;
    host.get_string(net, "path", &path);
    EXPECT_STREQ(path, PLAT_DEFAULT_EXCHANGE_DIR);
    host.get_integer(net, "timeout", &value);
    EXPECT_EQ(value, 20);
    host.set_string(net, "path", "/x");
    host.set_integer(net, "flag", 4);
    host.set_integer(net, "timeout", 3);
    // Setting an unknown key leaves the known options as set, which the describe check below
    // confirms.
    host.set_integer(net, "unknown", 9);
    EXPECT_STREQ(net->describe(net), "/x, flag 4");
    host.get_integer(net, "flag", &value);
    EXPECT_EQ(value, 4);
    // A null path reads back as an empty string, not as null.
    host.set_string(net, "path", nullptr);
    host.get_string(net, "path", &path);
    EXPECT_STREQ(path, "");
    host.destroy(net);
    // Unloading returns 1 and unregisters the "tr3" type.
    EXPECT_EQ(host.unload(), 1);
    EXPECT_EQ(host.unregistered(), std::vector<std::string>{"tr3"});
}

// A whole flush with flag 2 in a fresh directory, where a responder thread plays the other side of
// the exchange.
TEST(Tr3Plugin, AFlushAnsweredThroughTheDirectory) {
    TempDir tmp("tr3plug");
    const std::string dir = tmp.path();
    ASSERT_FALSE(dir.empty());
    {
        TestHost host(plugin_path("drv_tr3file"));
        ASSERT_TRUE(host.loaded()) << host.error();
        Network* net = host.create("tr3");
        ASSERT_NE(net, nullptr);
        host.set_string(net, "path", dir.c_str());
        host.set_integer(net, "flag", 2);
        host.set_integer(net, "timeout", 5);
        ASSERT_TRUE(is_ok(host.connect(net)));
        // A second connect on the same network also succeeds.
        ASSERT_TRUE(is_ok(host.connect(net)));  // a second connect starts afresh

        std::string seen;
        std::atomic<bool> done{false};
        // The responder polls every 10 ms for at most 500 tries, about 5 s, and stops early once
        // done is set. When the request flag netflag2.tr2 appears, it keeps the request file,
        // writes the answer file, and then renames a finished rcxflag2.tr_ to rcxflag2.tr2. The
        // answer file is therefore complete before the result flag exists.
        std::thread responder([&] {
            for (int i = 0; i < 500 && !done; ++i) {
                if (file_exists(dir + "/netflag2.tr2")) {
                    seen = read_file(dir + "/net2.tr2");
                    std::ofstream(dir + "/rcx2.tr2", std::ios::binary)
                        << "12:A05=21.5\r\n12:123=-7.75\r\nFAILED: 9:01: Invalid node\r\n";
                    std::ofstream(dir + "/rcxflag2.tr_") << "";
                    std::rename((dir + "/rcxflag2.tr_").c_str(), (dir + "/rcxflag2.tr2").c_str());
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        char hw12[] = "12", hw9[] = "9";
        Device d12{1, nullptr, nullptr, hw12, 0};
        Device d9{2, nullptr, nullptr, hw9, 0};
        // Item "5" with flag "A" goes out as "12:A05=21.5": the item is padded to two digits
        // behind the letter. Item "123" with no letter gives "12:123", and node 9's "1" gives
        // "9:01".
        EXPECT_TRUE(is_ok(net->write_float(net, &d12, "5", "A", 21.5)));
        EXPECT_TRUE(is_ok(net->request_integer(net, &d12, "123", "")));
        EXPECT_TRUE(is_ok(net->request_float(net, &d9, "1", "")));
        testing::internal::CaptureStdout();
        Status s = net->flush(net);
        std::string out = testing::internal::GetCapturedStdout();
        // Setting done only after the flush lets a responder that never saw the flag leave its
        // loop. The join must come before seen is read, since the responder writes it.
        done = true;
        responder.join();
        EXPECT_TRUE(is_ok(s)) << status_code(s);
        EXPECT_EQ(seen, "12:A05=21.5\r\n12:123\r\n9:01\r\n");
        EXPECT_EQ(out, "trcom_send_request:\n  12:A05=21.5\n  12:123\n  9:01\n  3 requests sent\n");
        double f = 0;
        int i = 0;
        EXPECT_TRUE(is_ok(net->result_float(net, &d12, "05", "A", &f)));
        EXPECT_EQ(f, 21.5);
        EXPECT_TRUE(is_ok(net->result_integer(net, &d12, "123", nullptr, &i)));
        // The answer -7.75 read as an integer becomes -7.
        EXPECT_EQ(i, -7);  // toward zero
        s = net->result_float(net, &d9, "1", "", &f);
        // Node 9's FAILED line gives domain 4, code 5. Flag B was never queued and gives code 4.
        EXPECT_EQ(status_domain(s), 4);
        EXPECT_EQ(status_code(s), 5);
        s = net->result_float(net, &d12, "5", "B", &f);
        EXPECT_EQ(status_code(s), 4);
        // After reset, a result that was answered reports code 4, the same as one never requested.
        EXPECT_TRUE(is_ok(net->reset(net)));
        s = net->result_float(net, &d12, "5", "A", &f);
        EXPECT_EQ(status_code(s), 4);
        EXPECT_TRUE(is_ok(net->disconnect(net)));
    }
}

}  // namespace
