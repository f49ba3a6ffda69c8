// MODBUS RTU: frames and CRCs byte for byte, the reply checks, and the
// "modbus/rtu" network through the in-process test host against a unit the
// test plays on a pseudo-terminal and against modbussim in RTU mode.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "networks/modbus/modbus.h"
#include "peer.h"
#include "platform/clock.h"
#include "platform/pty.h"
#include "plugin_util.h"
#include "tests/plughost/test_host.h"

using namespace mbtest;

namespace {

Bytes with_crc(Bytes frame) {
    const uint16_t crc = modbus_crc16(frame.data(), static_cast<int>(frame.size()));
    frame.push_back(static_cast<uint8_t>(crc));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

} // namespace

TEST(ModbusRtu, CrcAndReplyFrames) {
    // Frames with their CRCs as they go on the wire.
    EXPECT_EQ(with_crc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}));
    EXPECT_EQ(with_crc({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}), (Bytes{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}));
    struct Row {
        Bytes frame;
        int length; // rtu_reply_length of the whole frame
        int rc;     // rtu_parse_reply for unit 1
        int pdu_length;
    } rows[] = {
        {with_crc({1, 3, 2, 0x12, 0x34}), 7, 0, 4},
        {with_crc({1, 1, 1, 0x05}), 6, 0, 3},
        {with_crc({1, 6, 0, 1, 0, 2}), 8, 0, 5},
        {with_crc({1, 0x83, 2}), 5, 1002, 2},
        {with_crc({2, 3, 2, 0x12, 0x34}), 7, MODBUS_EUNIT, 0},
        {{1, 3, 2, 0x12, 0x34, 0x00, 0x00}, 7, MODBUS_ECRC, 0},
        {with_crc({1, 3, 0}), 5, 0, 2},
        {{1, 3, 2, 0x12}, 7, MODBUS_ESHORT, 0},
        {with_crc({1, 0x2B, 0}), -1, 0, 2},
    };
    for (const Row& r : rows) {
        const int n = static_cast<int>(r.frame.size());
        EXPECT_EQ(rtu_reply_length(r.frame.data(), n), r.length) << testing::PrintToString(r.frame);
        uint8_t pdu[MODBUS_PDU_SIZE];
        int pdu_length = -1;
        EXPECT_EQ(rtu_parse_reply(r.frame.data(), n, 1, pdu, sizeof(pdu), &pdu_length), r.rc)
            << testing::PrintToString(r.frame);
        EXPECT_EQ(pdu_length, r.pdu_length) << testing::PrintToString(r.frame);
    }
    EXPECT_EQ(rtu_reply_length(nullptr, 0), 5);
    const Bytes read = {1, 3, 250};
    EXPECT_EQ(rtu_reply_length(read.data(), 3), 255);
}

namespace {

// A unit played on the master side of a pseudo-terminal: the bytes of each
// request (up to 20 ms of silence) go to the handler, whose answer is
// written back as it is.
class PtyUnit {
public:
    using Handler = std::function<Bytes(const Bytes&)>;
    explicit PtyUnit(Handler handler) : handler_(std::move(handler)) {
        EXPECT_EQ(plat_pty_open(&pty_), 0);
        thread_ = std::thread([this] { run(); });
    }
    ~PtyUnit() { close(); }
    const char* path() const { return pty_.slave_path; }
    std::vector<Bytes> requests() {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }
    // The requests once there are n of them (at most 5 s).
    std::vector<Bytes> requests(size_t n) {
        for (int i = 0; i < 500 && requests().size() < n; ++i) plat_sleep_ms(10);
        return requests();
    }
    // The line vanishes for the client.
    void close() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        plat_pty_close(&pty_);
    }

private:
    void run() {
        while (!stop_) {
            Bytes request;
            uint8_t buf[300];
            long n = plat_pty_read(&pty_, buf, sizeof(buf), 50);
            while (n > 0) {
                request.insert(request.end(), buf, buf + n);
                n = plat_pty_read(&pty_, buf, sizeof(buf), 20);
            }
            if (request.empty()) continue;
            {
                std::lock_guard<std::mutex> lock(mu_);
                requests_.push_back(request);
            }
            const Bytes reply = handler_(request);
            if (!reply.empty()) plat_pty_write(&pty_, reply.data(), reply.size(), 1000);
        }
    }
    Handler handler_;
    PlatPty pty_{};
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Bytes> requests_;
    std::thread thread_;
};

// A correct reply of unit `unit` from the bank.
Bytes bank_reply(Bank& bank, const Bytes& request) {
    if (request.size() < 4) return {};
    Request r;
    r.unit = request[0];
    r.pdu.assign(request.begin() + 1, request.end() - 2);
    Bytes frame{request[0]};
    const Bytes pdu = bank.reply(r);
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return with_crc(frame);
}

struct RtuPlugin {
    qvtest::TestHost host{qvtest::plugin_path("drv_modbus")};
    Network* net = nullptr;
    RtuPlugin(const std::string& line, int timeout_ms) {
        EXPECT_TRUE(host.loaded()) << host.error();
        net = host.create("modbus/rtu");
        host.set_string(net, "port", line.c_str());
        host.set_string(net, "parity", "none");
        host.set_integer(net, "timeout", timeout_ms);
    }
};

} // namespace

TEST(ModbusRtu, OptionsAndDescribe) {
    RtuPlugin p("/dev/ttyUSB0", 800);
    Network* net = p.net;
    EXPECT_STREQ(net->type_name(net), "modbus/rtu");
    EXPECT_STREQ(net->describe(net), "/dev/ttyUSB0 19200 8N1");
    p.host.set_string(net, "parity", "E");
    p.host.set_integer(net, "stopbits", 2);
    p.host.set_integer(net, "baudrate", 9600);
    EXPECT_STREQ(net->describe(net), "/dev/ttyUSB0 9600 8E2");
    // A parity that is none of the three: the connect fails and says why.
    p.host.set_string(net, "parity", "mark");
    EXPECT_EQ(code_of(p.host.connect(net)), 30);
    EXPECT_FALSE(p.host.errors().empty());
    // Units above 247 cannot be addressed on a line.
    Device unit248 = device("248");
    EXPECT_EQ(code_of(net->request_integer(net, &unit248, "0", "")), 41);
}

// Requests byte for byte, typed values through the line, and a broadcast.
TEST(ModbusRtu, FramesOnTheLine) {
    Bank bank;
    PtyUnit unit([&](const Bytes& q) { return q[0] == 0 ? Bytes{} : bank_reply(bank, q); });
    RtuPlugin p(unit.path(), 2000);
    Network* net = p.net;
    ASSERT_EQ(code_of(p.host.connect(net)), 0);
    Device dev = device("17");
    ASSERT_EQ(code_of(net->write_float(net, &dev, "10", "f32", 12.5)), 0);
    ASSERT_EQ(code_of(net->request_integer(net, &dev, "0", "")), 0);
    ASSERT_EQ(code_of(net->flush(net)), 0);
    const std::vector<Bytes> sent = unit.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], with_crc({0x11, 0x10, 0x00, 0x0A, 0x00, 0x02, 0x04, 0x41, 0x48, 0x00, 0x00}));
    EXPECT_EQ(sent[1], (Bytes{0x11, 0x03, 0x00, 0x00, 0x00, 0x01, 0x86, 0x9A}));
    EXPECT_EQ(bank.registers[10], 0x4148);

    // A broadcast write gets no reply and counts as done; a broadcast read
    // is refused at once.
    net->reset(net);
    Device all = device("0");
    ASSERT_EQ(code_of(net->write_integer(net, &all, "20", "u16", 65535)), 0);
    ASSERT_EQ(code_of(net->flush(net)), 0);
    ASSERT_EQ(unit.requests(3).size(), 3u);
    EXPECT_EQ(unit.requests().back(), with_crc({0x00, 0x06, 0x00, 0x14, 0xFF, 0xFF}));
    net->reset(net);
    ASSERT_EQ(code_of(net->request_integer(net, &all, "20", "")), 0);
    const uint64_t start = plat_monotonic_ms();
    EXPECT_EQ(code_of(net->flush(net)), MODBUS_ENOREPLY);
    EXPECT_LT(plat_monotonic_ms() - start, 700u);
}

// Bad replies get their codes, and the line is resynchronised: the next
// request is answered correctly.
TEST(ModbusRtu, BadRepliesAndResynchronisation) {
    Bank bank;
    bank.registers[5] = 0x1234;
    std::atomic<int> mode{0};
    PtyUnit unit([&](const Bytes& q) {
        Bytes good = bank_reply(bank, q);
        switch (mode.load()) {
        case 1: good.back() ^= 1; return good; // CRC error
        case 2: {
            Bytes other = good;
            other[0] = 9;
            const uint16_t crc = modbus_crc16(other.data(), static_cast<int>(other.size()) - 2);
            other[other.size() - 2] = static_cast<uint8_t>(crc);
            other[other.size() - 1] = static_cast<uint8_t>(crc >> 8);
            return other; // from another unit
        }
        case 3: good.insert(good.begin(), {0xFF, 0x00, 0x13}); return good; // garbage ahead: no function
        case 4: good.insert(good.end(), {0x55, 0xAA, 0x01}); return good;   // garbage after
        case 8: good.insert(good.begin(), {0x01, 0x90, 0x13}); return good; // garbage ahead: CRC
        case 5: return Bytes{};                                             // no reply
        case 6: return Bytes(good.begin(), good.begin() + 4);               // cut short
        case 7: return with_crc({q[0], 0x83, 0x02});                        // exception
        default: return good;
        }
    });
    RtuPlugin p(unit.path(), 500);
    Network* net = p.net;
    ASSERT_EQ(code_of(p.host.connect(net)), 0);
    Device dev = device("1");
    ASSERT_EQ(code_of(net->request_integer(net, &dev, "5", "")), 0);
    const struct {
        int mode, rc;
    } rows[] = {{1, MODBUS_ECRC},     {2, MODBUS_EUNIT},  {3, MODBUS_EFUNCTION}, {8, MODBUS_ECRC},
                {4, 0},               {5, MODBUS_ENOREPLY}, {6, MODBUS_ESHORT},    {7, 1002}};
    for (const auto& r : rows) {
        mode = r.mode;
        EXPECT_EQ(code_of(net->flush(net)), r.rc) << "mode " << r.mode;
        mode = 0;
        EXPECT_EQ(code_of(net->flush(net)), 0) << "after mode " << r.mode;
        int v = 0;
        EXPECT_EQ(code_of(net->result_integer(net, &dev, "5", "", &v)), 0);
        EXPECT_EQ(v, 0x1234) << "after mode " << r.mode;
    }
}

// The line vanishes: the flush reports it, tries to reopen once and gives 30.
TEST(ModbusRtu, LineThatVanishes) {
    Bank bank;
    PtyUnit unit([&](const Bytes& q) { return bank_reply(bank, q); });
    RtuPlugin p(unit.path(), 1000);
    Network* net = p.net;
    ASSERT_EQ(code_of(p.host.connect(net)), 0);
    Device dev = device("1");
    ASSERT_EQ(code_of(net->request_integer(net, &dev, "5", "")), 0);
    ASSERT_EQ(code_of(net->flush(net)), 0);
    unit.close();
    EXPECT_EQ(code_of(net->flush(net)), MODBUS_ENOTCONN);
    const std::vector<std::string> errors = p.host.errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], " ! MODBUS/RTU line was lost. Reopening.");
    EXPECT_EQ(errors[1], " ! Attempt to reopen the MODBUS/RTU line failed.");
}

// Typed writes and reads through modbussim's RTU unit on a pseudo-terminal.
TEST(ModbusRtu, WritesAndReadsBackThroughModbussim) {
    SimProcess sim({"-r", "-u", "3", "holding:50=0xFFFF"});
    ASSERT_TRUE(sim.running());
    RtuPlugin p(sim.line(), 800);
    Network* net = p.net;
    ASSERT_EQ(code_of(p.host.connect(net)), 0);
    Device dev = device("3");
    struct Row {
        const char* item;
        const char* flag;
        double value;
    } rows[] = {{"10", "f32", -273.25}, {"12", "i32:cdab", -70000}, {"14", "u16", 65535}, {"15", "i16*0.1", 21.5}};
    for (const Row& r : rows) ASSERT_EQ(code_of(net->write_float(net, &dev, r.item, r.flag, r.value)), 0);
    ASSERT_EQ(code_of(net->flush(net)), 0);
    net->reset(net);
    for (const Row& r : rows) ASSERT_EQ(code_of(net->request_float(net, &dev, r.item, r.flag)), 0);
    ASSERT_EQ(code_of(net->request_integer(net, &dev, "50", "")), 0);
    ASSERT_EQ(code_of(net->flush(net)), 0);
    for (const Row& r : rows) {
        double d = 0;
        EXPECT_EQ(code_of(net->result_float(net, &dev, r.item, r.flag, &d)), 0) << r.item;
        EXPECT_EQ(d, r.value) << r.item;
    }
    int v = 0;
    EXPECT_EQ(code_of(net->result_integer(net, &dev, "50", "", &v)), 0);
    EXPECT_EQ(v, -1);
    // Another unit on the line never answers.
    net->reset(net);
    p.host.set_integer(net, "timeout", 100);
    p.host.disconnect(net);
    ASSERT_EQ(code_of(p.host.connect(net)), 0);
    Device other = device("4");
    ASSERT_EQ(code_of(net->request_integer(net, &other, "50", "")), 0);
    EXPECT_EQ(code_of(net->flush(net)), MODBUS_ENOREPLY);
}
