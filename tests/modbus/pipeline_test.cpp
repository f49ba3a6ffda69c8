// Pipelined transactions (max_outstanding above 1) through the plugin:
// replies out of order, missing and late, a server that drops the
// connection under load, and modbussim.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "peer.h"
#include "plugin_util.h"
#include "tests/plughost/test_host.h"

using namespace mbtest;

namespace {

constexpr int kRegisters = 1000; // nine blocks of at most 115

struct Pipelined {
    qvtest::TestHost host{qvtest::plugin_path("drv_modbus")};
    Network* net = nullptr;
    Device unit = device("1");
    Pipelined(int port, int max_outstanding) {
        EXPECT_TRUE(host.loaded()) << host.error();
        net = host.create("modbus/tcp");
        host.set_string(net, "address", "127.0.0.1");
        host.set_integer(net, "port", port);
        host.set_integer(net, "max_outstanding", max_outstanding);
        EXPECT_TRUE(qvtest::is_ok(host.connect(net)));
    }
    // Queues registers 0..999 and flushes; the flush's code.
    int read_all() {
        net->reset(net);
        for (int a = 0; a < kRegisters; ++a)
            EXPECT_EQ(code_of(net->request_integer(net, &unit, std::to_string(a).c_str(), "")), 0);
        return code_of(net->flush(net));
    }
    // Register a's code, and its value in *value.
    int result(int a, int* value) {
        return code_of(net->result_integer(net, &unit, std::to_string(a).c_str(), "", value));
    }
    // Every register has the bank's value i * 3 (sign-extended).
    void expect_bank_values() {
        for (int a = 0; a < kRegisters; ++a) {
            int v = -1;
            ASSERT_EQ(result(a, &v), 0) << a;
            ASSERT_EQ(v, static_cast<int16_t>(a * 3)) << a;
        }
    }
};

std::unique_ptr<Bank> filled_bank() {
    auto bank = std::make_unique<Bank>();
    for (int a = 0; a < kRegisters; ++a) bank->registers[a] = static_cast<uint16_t>(a * 3);
    return bank;
}

// The start address of a request.
int start_of(const Request& r) { return r.pdu.size() >= 3 ? (r.pdu[1] << 8) | r.pdu[2] : -1; }

} // namespace

// The server keeps its replies until four requests are waiting (or the
// last block came), then answers them newest first: only a pipelined
// client gets them in time, and each reply finds its block.
TEST(ModbusPipeline, RepliesOutOfOrder) {
    auto bank = filled_bank();
    std::vector<Bytes> held;
    ScriptPeer peer([&](const Request& r) {
        held.push_back(frame_for(r, bank->reply(r)));
        const bool last = start_of(r) + ((r.pdu[3] << 8) | r.pdu[4]) >= kRegisters;
        if (held.size() < 4 && !last) return Action{};
        Action a{std::vector<Bytes>(held.rbegin(), held.rend())};
        held.clear();
        return a;
    });
    Pipelined p(peer.port(), 4);
    ASSERT_EQ(p.read_all(), 0);
    p.expect_bank_values();
    EXPECT_EQ(peer.requests().size(), 9u);
}

// A reply that never comes fails its own block (10) and no other; when it
// comes late, in the next flush, it is dropped.
TEST(ModbusPipeline, MissingAndLateReplies) {
    auto bank = filled_bank();
    Bytes withheld;
    int served = 0;
    ScriptPeer peer([&](const Request& r) {
        const Bytes reply = frame_for(r, bank->reply(r));
        if (start_of(r) == 115 && withheld.empty()) {
            withheld = reply;
            return Action{};
        }
        Action a;
        // The first request of the next flush gets the late reply first.
        if (++served == 9) a.pieces.push_back(withheld);
        a.pieces.push_back(reply);
        return a;
    });
    Pipelined p(peer.port(), 8);
    EXPECT_EQ(p.read_all(), 10);
    int v;
    EXPECT_EQ(p.result(114, &v), 0);
    EXPECT_EQ(p.result(115, &v), 10);
    EXPECT_EQ(p.result(229, &v), 10);
    EXPECT_EQ(p.result(230, &v), 0);
    EXPECT_EQ(p.result(999, &v), 0);
    ASSERT_EQ(p.read_all(), 0);
    p.expect_bank_values();
}

// The server drops the connection after five requests: the flush
// reconnects and sends the whole batch again.
TEST(ModbusPipeline, ServerClosesUnderLoad) {
    auto bank = filled_bank();
    int served = 0;
    ScriptPeer peer([&](const Request& r) {
        Action a{{frame_for(r, bank->reply(r))}};
        a.close_after = ++served == 5;
        return a;
    });
    Pipelined p(peer.port(), 8);
    ASSERT_EQ(p.read_all(), 0);
    p.expect_bank_values();
    EXPECT_EQ(peer.connections(), 2);
    EXPECT_EQ(p.host.errors(), std::vector<std::string>{" ! MODBUS/TCP network was disconnected. Reconnecting."});
}

// Against libmodbus's server: pipelined writes (one block of typed items
// and one of plain registers), then 1,000 registers read back pipelined.
TEST(ModbusPipeline, Modbussim) {
    std::string values = "holding:0=";
    for (int a = 0; a < kRegisters; ++a) values += (a ? "," : "") + std::to_string(a * 3);
    MBTEST_NEEDS_MODBUSSIM();
    SimProcess sim({values});
    ASSERT_TRUE(sim.running());
    Pipelined p(sim.port(), 8);
    Network* net = p.net;
    ASSERT_EQ(p.read_all(), 0);
    p.expect_bank_values();
    net->reset(net);
    ASSERT_EQ(code_of(net->write_float(net, &p.unit, "2000", "f32", 1.5)), 0);
    ASSERT_EQ(code_of(net->write_integer(net, &p.unit, "3000", "", 7)), 0);
    ASSERT_EQ(code_of(net->write_integer(net, &p.unit, "000004", "", 1)), 0);
    ASSERT_EQ(code_of(net->flush(net)), 0);
    net->reset(net);
    for (const char* item : {"2000", "3000", "000004"}) ASSERT_EQ(code_of(net->request_float(net, &p.unit, item, item[0] == '2' ? "f32" : "")), 0);
    ASSERT_EQ(code_of(net->flush(net)), 0);
    double d = 0;
    EXPECT_EQ(code_of(net->result_float(net, &p.unit, "2000", "f32", &d)), 0);
    EXPECT_EQ(d, 1.5);
    EXPECT_EQ(code_of(net->result_float(net, &p.unit, "3000", "", &d)), 0);
    EXPECT_EQ(d, 7);
    EXPECT_EQ(code_of(net->result_float(net, &p.unit, "000004", "", &d)), 0);
    EXPECT_EQ(d, 1);
}
