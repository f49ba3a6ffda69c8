// drv_skv5 through the in-process test host, on a line served by skv5sim.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_run.h"
#include "tests/plughost/test_host.h"

using qvtest::TestHost;
using skv5test::SimRun;

namespace {

// Unit 1 holds every item and unit 15 a weight of 77. Units 2 to 5 each carry one fault: wrong
// checksum, answer of another command, missing ')' and the error answer, as the failure test names
// them.
const char* kTable =
    "# unit key value\n"
    "1 weight 1234\n1 version 959\n1 status 3\n1 filter 7\n1 integ 4\n"
    "1 r1func 1\n1 r2func 2\n1 r3func 3\n"
    "1 r1low 10\n1 r2low 20\n1 r3low 30\n1 r1high 100\n1 r2high 200\n1 r3high 300\n"
    "15 weight 77\n"
    "2 fault checksum\n3 fault command\n4 fault paren\n5 fault error\n";

// Only id and hardware are set. hardware is the unit address as text, for example "15".
Device device(const char* hardware) {
    Device d{};
    d.id = 1;
    d.hardware = const_cast<char*>(hardware);
    return d;
}

// Domain 6 with code -1 is the status that these tests expect from every failed read or write of
// an item.
void expect_failed(Status s, const std::string& what) {
    EXPECT_EQ(qvtest::status_domain(s), 6) << what;
    EXPECT_EQ(qvtest::status_code(s), -1) << what;
}

// Loads the plugin and checks its name and descriptions, the one registered type "skv5", and its
// option list, ended by a null key.
TEST(Skv5Plugin, RecordsOptionsAndSlots) {
    TestHost host(qvtest::plugin_path("drv_skv5"));
    ASSERT_TRUE(host.loaded()) << host.error();
    EXPECT_EQ(host.init_result(), 1);
    EXPECT_STREQ(host.info()->name, "network-skv5");
    EXPECT_STREQ(host.info()->short_description, "SKV5 scale network");
    EXPECT_STREQ(host.info()->long_description, "SKV5 scale network");
    EXPECT_EQ(host.registered(), std::vector<std::string>{"skv5"});

    Network* net = host.create("skv5");
    ASSERT_NE(net, nullptr);
    const NetworkType* type = host.type_of(net);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->type_cookie, qvtest::kTypeCookie);
    EXPECT_STREQ(type->options[0].key, "port");
    EXPECT_STREQ(type->options[0].description, "Serial port");
    EXPECT_EQ(type->options[0].kind, 1);
    EXPECT_EQ(type->options[1].key, nullptr);
    EXPECT_EQ(type->set_integer, nullptr);  // no integer option
    EXPECT_EQ(type->get_integer, nullptr);
    EXPECT_STREQ(net->type_name(net), "skv5");

    const char* port = nullptr;
    EXPECT_TRUE(host.get_string(net, "port", &port));
    // COM1 is the port before anything is set.
    EXPECT_STREQ(port, "COM1");
    EXPECT_STREQ(net->describe(net), "COM1");
    EXPECT_TRUE(host.set_string(net, "port", "/dev/ttyUSB7"));
    EXPECT_STREQ(net->describe(net), "/dev/ttyUSB7");  // the description follows the port

    // Requests, flush and reset do nothing, connected or not.
    Device d = device("1");
    // Requests pass even for an unknown item. Failures show up only when results are read.
    EXPECT_TRUE(qvtest::is_ok(net->request_integer(net, &d, "weight", "")));
    EXPECT_TRUE(qvtest::is_ok(net->request_float(net, &d, "nonsense", "")));
    EXPECT_TRUE(qvtest::is_ok(net->flush(net)));
    EXPECT_TRUE(qvtest::is_ok(net->reset(net)));
    // Not connected: every read and write fails.
    int v = 0;
    expect_failed(net->result_integer(net, &d, "weight", "", &v), "read before connect");
    expect_failed(net->write_integer(net, &d, "status", "", 1), "write before connect");

    EXPECT_TRUE(host.set_string(net, "port", "/nonexistent/skv5"));
    // A port that cannot be opened fails connect with code 1, unlike the -1 of failed items.
    Status s = host.connect(net);
    EXPECT_EQ(qvtest::status_domain(s), 6);
    EXPECT_EQ(qvtest::status_code(s), 1);  // the port cannot be opened
}

// sim_ is declared before host_, so the simulator starts before the plugin is loaded. SetUp then
// points the port at the simulator's line and connects.
class Skv5PluginOnSim : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim_.ok()) << sim_.log();
        ASSERT_TRUE(host_.loaded()) << host_.error();
        net_ = host_.create("skv5");
        ASSERT_NE(net_, nullptr);
        host_.set_string(net_, "port", sim_.port().c_str());
        ASSERT_TRUE(qvtest::is_ok(host_.connect(net_)));
    }
    int read(const char* hardware, const char* item) {
        Device d = device(hardware);
        // -999 marks a failed read; no item in the table holds that value.
        int v = -999;
        Status s = net_->result_integer(net_, &d, item, "", &v);
        return qvtest::is_ok(s) ? v : -999;
    }
    bool write(const char* hardware, const char* item, double value) {
        Device d = device(hardware);
        // Goes through write_float, so fractional values reach the plugin, which truncates them
        // (12.9 is written as 12).
        return qvtest::is_ok(net_->write_float(net_, &d, item, "", value));
    }

    SimRun sim_{kTable};
    TestHost host_{qvtest::plugin_path("drv_skv5")};
    Network* net_ = nullptr;
};

TEST_F(Skv5PluginOnSim, ReadsEveryItem) {
    struct Case { const char* item; int value; } cases[] = {
        {"weight", 1234}, {"VALUE", 1234}, {"version", 959}, {"status", 3}, {"filter", 7}, {"integ", 4},
        {"r1func", 1},    {"r2func", 2},   {"R3FUNC", 3},    {"r1low", 10}, {"r2low", 20}, {"r3low", 30},
        {"r1high", 100},  {"r2high", 200}, {"r3high", 300},
    };
    for (const Case& c : cases) EXPECT_EQ(read("1", c.item), c.value) << c.item;
    // 15 is the highest address, as one hex digit.
    EXPECT_EQ(read("15", "weight"), 77);
    Device d = device("1");
    double f = 0;
    // The float read of the same weight gives 1234.0.
    EXPECT_TRUE(qvtest::is_ok(net_->result_float(net_, &d, "Weight", "", &f)));
    EXPECT_EQ(f, 1234.0);
}

TEST_F(Skv5PluginOnSim, WritesAreReadBack) {
    EXPECT_TRUE(write("1", "status", 12.9));  // truncated toward zero
    EXPECT_EQ(read("1", "status"), 12);
    EXPECT_TRUE(write("1", "filter", 2));
    EXPECT_TRUE(write("1", "INTEG", 9));
    // filter and integ share one data field. Each write read the pair first and kept the other's
    // digit.
    EXPECT_EQ(read("1", "filter"), 2);  // each kept the other's digit
    EXPECT_EQ(read("1", "integ"), 9);
    EXPECT_TRUE(write("1", "r2func", 5));
    // Writing r2func leaves r1func and r3func reading 1 and 3.
    EXPECT_EQ(read("1", "r1func"), 1);
    EXPECT_EQ(read("1", "r2func"), 5);
    EXPECT_EQ(read("1", "r3func"), 3);
    EXPECT_TRUE(write("1", "r1low", 1234));
    EXPECT_TRUE(write("1", "r3high", 1234567));  // the last six digits
    EXPECT_EQ(read("1", "r1low"), 1234);
    // Only the last six digits of 1234567 are sent, so 234567 is read back.
    EXPECT_EQ(read("1", "r3high"), 234567);
}

TEST_F(Skv5PluginOnSim, FailuresAreCodeMinusOneAndStayWithTheirItem) {
    Device d = device("1");
    struct Case { const char* what; const char* hardware; const char* item; } reads[] = {
        {"unit 16", "16", "weight"},          {"unit -1", "-1", "weight"},
        {"unknown item", "1", "tare"},
        {"wrong checksum", "2", "weight"},    {"answer of another command", "3", "weight"},
        {"no closing parenthesis", "4", "weight"}, {"error answer", "5", "weight"},
    };
    for (const Case& c : reads) {
        Device bad = device(c.hardware);
        int v = 0;
        double f = 0;
        // Both the integer and the float read fail the same way, and the float read leaves -1.0 in
        // its output.
        expect_failed(net_->result_integer(net_, &bad, c.item, "", &v), c.what);
        expect_failed(net_->result_float(net_, &bad, c.item, "", &f), c.what);
        EXPECT_EQ(f, -1.0) << c.what;
        // A read of unit 1 after each failure shows that the line still serves.
        EXPECT_EQ(read("1", "weight"), 1234) << "after " << c.what;  // the line still works
    }
    Device unit16 = device("16");
    expect_failed(net_->write_integer(net_, &unit16, "status", "", 1), "write to unit 16");
    expect_failed(net_->write_integer(net_, &d, "weight", "", 1), "weight is not writable");
    expect_failed(net_->write_integer(net_, &d, "status", "", 16), "16 is no digit: the unit refuses x0");
    expect_failed(net_->write_integer(net_, &d, "r1low", "", -1), "negative limit: the unit refuses xxxxxx");
    // The refused writes changed nothing: status and r1low still read as in the table.
    EXPECT_EQ(read("1", "status"), 3);
    EXPECT_EQ(read("1", "r1low"), 10);
}

TEST_F(Skv5PluginOnSim, ReconnectAndDisconnect) {
    // A second connect succeeds and the line still reads.
    EXPECT_TRUE(qvtest::is_ok(host_.connect(net_)));  // connect again: the old port is closed first
    EXPECT_EQ(read("1", "weight"), 1234);
    EXPECT_TRUE(qvtest::is_ok(host_.disconnect(net_)));
    // After disconnect the read fails, which read() reports as -999.
    EXPECT_EQ(read("1", "weight"), -999);
}

} // namespace
