// drv_directnet through the in-process test host: records, options,
// descriptions, item errors, and every coding against dnetsim's slave.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "slave_fixture.h"
#include "tests/plughost/test_host.h"

namespace {

using qvtest::TestHost;

constexpr int kDomain = 2;

// Only the hardware string varies between tests; the driver parses it, so "1" is accepted and
// "300" is refused with code 8 in BadItemsAndQueueCodes.
Device device(char* hardware) { return Device{1, nullptr, nullptr, hardware, 0}; }

// Maps success to 0 so that successes and failure codes can be compared in a single EXPECT_EQ.
int code_of(Status s) { return qvtest::is_ok(s) ? 0 : qvtest::status_code(s); }

// Each test gets a freshly loaded plugin and one newly created network of type "directnet", so no
// option or queue state carries over from another test.
class DnetPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        // host_ loads the plugin while the fixture is constructed; this only reports why the load
        // failed, before create() would be called on a host with no plugin.
        ASSERT_TRUE(host_.loaded()) << host_.error();
        net_ = host_.create("directnet");
        ASSERT_NE(net_, nullptr);
    }
    TestHost host_{qvtest::plugin_path("drv_directnet")};
    Network* net_ = nullptr;
};

TEST_F(DnetPlugin, RecordsOptionsAndDescription) {
    const PluginInfo* info = host_.info();
    EXPECT_STREQ(info->name, "network-dnet");
    EXPECT_STREQ(info->short_description, "DirectNET network");
    EXPECT_STREQ(info->long_description, "DirectNET network");
    EXPECT_EQ(host_.registered(), std::vector<std::string>{"directnet"});
    const OptionDesc* o = host_.type_of(net_)->options;
    const char* keys[] = {"port", "speed", "parity", "stopbit", "databits", "mode"};
    const char* texts[] = {"Serial port", "Baud rate", "Parity bits", "Stop bits", "Data bits", "HEX or ASCII mode"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_STREQ(o[i].key, keys[i]);
        EXPECT_STREQ(o[i].description, texts[i]);
        // Only "port" takes a string; the other five options are integers.
        EXPECT_EQ(o[i].kind, i == 0 ? QV_OPTION_STRING : QV_OPTION_INTEGER);
    }
    // The option table ends with an entry whose key is null, so the driver lists exactly these six
    // options.
    EXPECT_EQ(o[6].key, nullptr);
    EXPECT_STREQ(net_->type_name(net_), "directnet");
    // The description is built from port, data bits, a parity letter, stop bits and speed. With
    // the defaults read below (8 data bits, parity 2, 1 stop bit), it gives "8N1".
    EXPECT_STREQ(net_->describe(net_), "COM1 8N1 9600 baud");
    int v = 0;
    const char* port = nullptr;
    for (auto [key, want] : {std::pair{"speed", 9600}, {"parity", 2}, {"stopbit", 1}, {"databits", 8}, {"mode", 2}}) {
        ASSERT_TRUE(host_.get_integer(net_, key, &v));
        EXPECT_EQ(v, want) << key;
    }
    host_.set_string(net_, "port", "/dev/ttyS4");
    host_.set_integer(net_, "parity", 3);
    host_.set_integer(net_, "databits", 7);
    host_.set_integer(net_, "stopbit", 2);
    host_.set_integer(net_, "speed", 19200);
    // Parity 3 gives 'E', 1 gives 'O', and a value outside the known ones, such as 9, gives '?'.
    // The setting is stored anyway, and only connect() rejects it, as BadSettingsFailAtConnect
    // shows.
    EXPECT_STREQ(net_->describe(net_), "/dev/ttyS4 7E2 19200 baud");
    host_.set_integer(net_, "parity", 1);
    EXPECT_STREQ(net_->describe(net_), "/dev/ttyS4 7O2 19200 baud");
    host_.set_integer(net_, "parity", 9);
    EXPECT_STREQ(net_->describe(net_), "/dev/ttyS4 7?2 19200 baud");
    ASSERT_TRUE(host_.get_string(net_, "port", &port));
    EXPECT_STREQ(port, "/dev/ttyS4");
}

TEST_F(DnetPlugin, BadItemsAndQueueCodes) {
    char hw[] = "1";
    Device d = device(hw);
    char buf[4];
    int i = 0;
    double f = 0;
    // "x12" is refused by every request, write and result call alike, each with code 8 in domain
    // 2, before anything is queued.
    Status all[] = {net_->request_integer(net_, &d, "x12", ""), net_->request_float(net_, &d, "x12", ""),
                    net_->write_integer(net_, &d, "x12", "", 1), net_->write_float(net_, &d, "x12", "", 1),
                    net_->request_buf(net_, &d, "x12", "", 2), net_->write_buf(net_, &d, "x12", "", buf, 2),
                    net_->result_integer(net_, &d, "x12", "", &i), net_->result_float(net_, &d, "x12", "", &f),
                    net_->result_buf(net_, &d, "x12", "", buf, 2)};
    for (Status s : all) {
        EXPECT_EQ(qvtest::status_domain(s), kDomain);
        EXPECT_EQ(code_of(s), 8);
    }
    EXPECT_EQ(code_of(net_->request_integer(net_, &d, "V2000", "")), 0);
    EXPECT_EQ(code_of(net_->result_integer(net_, &d, "V2000", "", &i)), 17); // before any flush
    EXPECT_EQ(code_of(net_->result_integer(net_, &d, "V2001", "", &i)), 16); // never requested
    char far[] = "300";
    Device d300 = device(far);
    // The device address is checked when a request is queued, not at flush.
    EXPECT_EQ(code_of(net_->request_integer(net_, &d300, "V2000", "")), 8);
    EXPECT_TRUE(qvtest::is_ok(net_->reset(net_)));
    // reset() drops the queued V2000 request, so its result is again unknown (16) rather than
    // waiting for a flush (17).
    EXPECT_EQ(code_of(net_->result_integer(net_, &d, "V2000", "", &i)), 16);
}

TEST_F(DnetPlugin, BadSettingsFailAtConnect) {
    dnettest::SlaveOnPty line;
    ASSERT_TRUE(line.ok());
    host_.set_string(net_, "port", line.path());
    host_.set_integer(net_, "speed", 57600);
    // Each setting is checked only at connect: an unsupported speed gives 2, an unknown parity
    // gives 3, and a port that cannot be opened gives 1. Each fault is cleared before the next one
    // is set, so each code is tested in isolation.
    EXPECT_EQ(code_of(host_.connect(net_)), 2);
    host_.set_integer(net_, "speed", 9600);
    host_.set_integer(net_, "parity", 5);
    EXPECT_EQ(code_of(host_.connect(net_)), 3);
    host_.set_string(net_, "port", "/nonexistent/tty");
    EXPECT_EQ(code_of(host_.connect(net_)), 1);
}

TEST_F(DnetPlugin, EveryCodingAgainstTheSlave) {
    dnettest::SlaveOnPty sim;
    ASSERT_TRUE(sim.ok());
    DnetSlave& s = sim.slave();
    // Elements are indexed by the octal V address plus one: V2000 is octal 2000 = 0x400, giving
    // 0x401, and V3000 gives 0x601.
    s.set_element(1, '1', 0x401, 0x1234);                // V2000, BCD 1234
    s.set_element(1, '1', 0x402, 0x5678);                // V2001, with V2000 a BCD 4-byte 56781234
    s.set_element(1, '1', 0x403, 0xFFFE);                // V2002 binary 65534
    s.set_element(1, 'A', 3, 0x40490FDB);                // Q3, IEEE 3.14159
    s.set_element(1, '1', 0x201, 0x0042);                // CTA0
    sim.start();
    host_.set_string(net_, "port", sim.path());
    ASSERT_TRUE(qvtest::is_ok(host_.connect(net_)));
    char hw[] = "1";
    Device d = device(hw);
    net_->request_integer(net_, &d, "V2000", "");
    // "d" reads two consecutive words as one BCD value, with the higher address as the high half:
    // 0x5678 then 0x1234 reads as 56781234.
    net_->request_integer(net_, &d, "V2000", "d");
    net_->request_integer(net_, &d, "V2002", "b");
    net_->request_float(net_, &d, "Q3", "");
    net_->request_integer(net_, &d, "CTA0", "B");
    net_->write_integer(net_, &d, "V3000", "b", 1234);
    net_->write_integer(net_, &d, "V3001", "", 1234);
    // "r" writes the value as a single-precision float across two words, low word first. 2.5 is
    // 0x40200000, checked as 0x0000 at 0x603 and 0x4020 at 0x604.
    net_->write_float(net_, &d, "V3002", "r", 2.5);
    // "bd" writes a 32-bit binary integer across two words, so -7.9 is stored as -7 (0xFFFFFFF9),
    // checked at 0x605 and 0x606.
    net_->write_float(net_, &d, "V3004", "bd", -7.9);
    ASSERT_TRUE(qvtest::is_ok(net_->flush(net_)));
    int i = 0;
    double f = 0;
    EXPECT_EQ(code_of(net_->result_integer(net_, &d, "V2000", "", &i)), 0);
    EXPECT_EQ(i, 1234);
    EXPECT_EQ(code_of(net_->result_integer(net_, &d, "V2000", "d", &i)), 0);
    EXPECT_EQ(i, 56781234);
    EXPECT_EQ(code_of(net_->result_float(net_, &d, "V2002", "b", &f)), 0);
    EXPECT_EQ(f, 65534);
    EXPECT_EQ(code_of(net_->result_float(net_, &d, "Q3", "", &f)), 0);
    EXPECT_NEAR(f, 3.14159, 1e-5);
    // A float item may also be read as an integer: 3.14159 yields 3.
    EXPECT_EQ(code_of(net_->result_integer(net_, &d, "Q3", "", &i)), 0);
    EXPECT_EQ(i, 3);
    EXPECT_EQ(code_of(net_->result_integer(net_, &d, "CTA0", "B", &i)), 0);
    EXPECT_EQ(i, 0x42);
    EXPECT_EQ(code_of(net_->result_integer(net_, &d, "V3000", "b", &i)), 0); // a write's own status
    net_->reset(net_);
    // The slave's memory is only read after its thread has been joined, so the assertions below
    // never race the serving thread.
    sim.stop();
    EXPECT_EQ(s.element(1, '1', 0x601), 0x04D2u); // bytes D2 04
    EXPECT_EQ(s.element(1, '1', 0x602), 0x1234u); // bytes 34 12
    EXPECT_EQ(s.element(1, '1', 0x603) | s.element(1, '1', 0x604) << 16, 0x40200000u);
    EXPECT_EQ(s.element(1, '1', 0x605) | s.element(1, '1', 0x606) << 16, static_cast<uint32_t>(-7));
}

} // namespace
