// drv_zrbx in the in-process test host, its adapter on a pseudo-terminal
// whose other side is a scripted ZRBX interface (a thread here).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/wire.h"
#include "sim/zrbxsim/zrbx_device.h"
#include "tests/plughost/test_host.h"
#include "tests/support/system.h"
#include "tests/support/test_line.h"

namespace {

using zsim::Bytes;

// The interface side of the adapter: takes whole frames, records them and
// writes what the responder gives back.
class Interface {
public:
    using Responder = std::function<Bytes(const Bytes& frame)>;
    // line_ opens the pseudo-terminal before the body runs; the reader thread starts only when it
    // opened, and ok() tells the test whether to go on.
    explicit Interface(Responder r) : responder_(std::move(r)) {
        if (!line_.ok()) return;
        ok_ = true;
        thread_ = std::thread([this] { run(); });
    }
    // Joins the thread before members go away, since run() uses line_ and responder_.
    ~Interface() { close(); }
    bool ok() const { return ok_; }
    const char* path() const { return line_.path(); }
    // Returns a copy under the lock because run() appends from its own thread.
    std::vector<Bytes> frames() {
        std::lock_guard<std::mutex> g(mu_);
        return frames_;
    }
    // Can be called again, as a joined thread is no longer joinable; run() sees stop_ within one
    // 20 ms read timeout, and the line closes only after the join so run() never reads a closed
    // line.
    void close() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        line_.close();
    }

private:
    // Bytes accumulate across reads since a frame may arrive in pieces; each whole frame is
    // recorded before the responder runs, so a frame answered with nothing still shows in
    // frames(), and an empty reply sends nothing, which is how a silent node is played.
    void run() {
        Bytes pending, frame;
        while (!stop_) {
            uint8_t buf[512];
            long n = line_.read(buf, sizeof buf, 20);
            if (n > 0) pending.insert(pending.end(), buf, buf + n);
            while (zsim::take_frame(pending, frame)) {
                {
                    std::lock_guard<std::mutex> g(mu_);
                    frames_.push_back(frame);
                }
                Bytes reply = responder_(frame);
                if (!reply.empty()) line_.write(reply.data(), reply.size(), 1000);
            }
        }
    }
    qvtest::TestLine line_;
    bool ok_ = false;
    // Set by the test thread in close() and read by run(), hence atomic.
    std::atomic<bool> stop_{false};
    Responder responder_;
    // Guards frames_ only.
    std::mutex mu_;
    std::vector<Bytes> frames_;
    // close(), called from the destructor, joins it before any member is destroyed.
    std::thread thread_;
};

// A responder that answers from a zrbxsim table.
Interface::Responder table_responder(const std::string& text) {
    // The table is shared so every copy of the returned std::function uses the same parsed table,
    // and writes answered by zsim::answer change it for later reads.
    auto table = std::make_shared<zsim::Table>();
    int line = 0;
    zsim::parse_table(text, table.get(), &line);
    return [table](const Bytes& f) { return zsim::answer(*table, f); };
}

class ZrbxPlugin : public ::testing::Test {
protected:
    // QV_FTDI_PORT points at the pseudo-terminal before the network is created and connected, so
    // the plugin's adapter opens it; the short timeout keeps failing exchanges from waiting the
    // default 2500 ms.
    void start(Interface::Responder r, int timeout_ms = 300) {
        iface_ = std::make_unique<Interface>(std::move(r));
        ASSERT_TRUE(iface_->ok());
        qvtest::set_env("QV_FTDI_PORT", iface_->path());
        ASSERT_TRUE(host_.loaded()) << host_.error();
        net_ = host_.create("zrbx");
        ASSERT_NE(net_, nullptr);
        host_.set_integer(net_, "timeout", timeout_ms);
        ASSERT_TRUE(qvtest::is_ok(host_.connect(net_)));
    }
    // Cleared so later tests do not inherit this test's port.
    void TearDown() override { qvtest::set_env("QV_FTDI_PORT", nullptr); }
    // unique_ptrs keep earlier Device pointers valid as the vector grows; the hardware text is the
    // node number.
    Device* device(const char* hardware) {
        devices_.push_back(std::make_unique<Device>(Device{1, nullptr, nullptr, const_cast<char*>(hardware), 0}));
        return devices_.back().get();
    }
    int code(Status s) { return qvtest::is_ok(s) ? 0 : qvtest::status_code(s); }
    int read_int(Device* d, const char* item, int* v) { return code(net_->result_integer(net_, d, item, "", v)); }

    qvtest::TestHost host_{qvtest::plugin_path("drv_zrbx")};
    std::unique_ptr<Interface> iface_;
    Network* net_ = nullptr;
    std::vector<std::unique_ptr<Device>> devices_;
};

// Needs no interface: only the plugin's records and defaults are checked; the option list ends at
// an entry with a null key.
TEST_F(ZrbxPlugin, RecordsAndTexts) {
    ASSERT_TRUE(host_.loaded()) << host_.error();
    EXPECT_STREQ(host_.info()->name, "network-zrbx");
    EXPECT_STREQ(host_.info()->short_description, "ZRBX network");
    EXPECT_EQ(host_.registered(), std::vector<std::string>{"zrbx"});
    Network* net = host_.create("zrbx");
    EXPECT_STREQ(net->describe(net), "ZRBX");
    EXPECT_STREQ(net->type_name(net), "zrbx");
    const NetworkType* type = host_.type_of(net);
    EXPECT_STREQ(type->options[0].key, "timeout");
    EXPECT_STREQ(type->options[0].description, "Response timeout");
    EXPECT_EQ(type->options[1].key, nullptr);
    int t = 0;
    host_.get_integer(net, "timeout", &t);
    EXPECT_EQ(t, 2500);
    EXPECT_EQ(code(net->reset(net)), -6); // never connected
}

TEST_F(ZrbxPlugin, OneReadIsTheFrameOfTheProtocolAndReadsBack) {
    start(table_responder("3 1000 5 -42\n"));
    Device* d = device("3");
    ASSERT_EQ(code(net_->request_integer(net_, d, "1000", "")), 0);
    int v = 0;
    EXPECT_EQ(read_int(d, "1000", &v), -101); // not flushed yet
    ASSERT_EQ(code(net_->flush(net_)), 0);
    ASSERT_EQ(iface_->frames().size(), 1u);
    // The same 19-byte read frame the frame tests build by hand for node 3, item 1000.
    EXPECT_EQ(iface_->frames()[0], (Bytes{0x0A, 0x0D, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00,
                                          0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(read_int(d, "1000", &v), 0);
    EXPECT_EQ(v, -42);
    double f = 0;
    EXPECT_EQ(code(net_->result_float(net_, d, "1000", "", &f)), 0);
    EXPECT_EQ(f, -42.0);
    EXPECT_EQ(read_int(d, "1001", &v), -21); // no request holds it
    EXPECT_EQ(code(net_->reset(net_)), 0);
}

// The twelve reads are not sent in one frame: a frame holding item 12 alone goes first, then one
// with the other eleven.
TEST_F(ZrbxPlugin, TwelveReadsMakeTwoFramesTheNewerFirst) {
    start(table_responder("7 1 5 70\n"));
    Device* d = device("7");
    for (int i = 1; i <= 12; i++)
        ASSERT_EQ(code(net_->request_float(net_, d, std::to_string(i).c_str(), "")), 0);
    net_->flush(net_);
    auto frames = iface_->frames();
    ASSERT_EQ(frames.size(), 2u);
    // Size is L + 6 with L = 5 + 8 per entry; the first entry's item sits at offset 8.
    EXPECT_EQ(frames[0].size(), 5u + 6 + 8); // item 12 alone
    EXPECT_EQ(wire::get_u32(frames[0].data() + 8), 12u);
    EXPECT_EQ(frames[1].size(), 5u + 6 + 8 * 11);
    int v = 0;
    EXPECT_EQ(read_int(d, "1", &v), 0);
    EXPECT_EQ(v, 70);
    EXPECT_EQ(read_int(d, "12", &v), 1); // the node's entry status: no such item
}

// Node texts are checked when a request is made: 255, negatives, values past 32 bits such as
// 4294967299, and 300 for a write are refused with -9, so the flush has nothing to send.
TEST_F(ZrbxPlugin, NodesOutsideTheRangeAreRefusedAndNothingIsSent) {
    start(table_responder("0 1 5 9\n254 1 5 8\n"));
    for (const char* hw : {"255", "-1", "4294967299"})
        EXPECT_EQ(code(net_->request_integer(net_, device(hw), "1", "")), -9) << hw;
    EXPECT_EQ(code(net_->write_float(net_, device("300"), "1", "", 1.0)), -9);
    EXPECT_EQ(code(net_->flush(net_)), 0);
    EXPECT_TRUE(iface_->frames().empty());
    // The node text is read after leading blanks up to the first non-digit, and an empty text
    // reads as node 0.
    EXPECT_EQ(code(net_->request_integer(net_, device(" 254x"), "1", "")), 0); // leading blanks, digits only
    EXPECT_EQ(code(net_->request_integer(net_, device(""), "1", "")), 0);      // node 0
    EXPECT_EQ(code(net_->flush(net_)), 0);
    int v = 0;
    // Results are found by node text, not by Device object, since each device() call makes a new
    // one.
    EXPECT_EQ(read_int(device("254"), "1", &v), 0);
    EXPECT_EQ(v, 8);
    EXPECT_EQ(read_int(device("0"), "1", &v), 0);
    EXPECT_EQ(v, 9);
}

// Writes are sent before reads whatever the call order; both writes share one frame, L = 5 + 2 *
// 10 = 25, 31 bytes.
TEST_F(ZrbxPlugin, WritesGoFirstAndReadBackWhatWasWritten) {
    start(table_responder("2 5 7 0.5\n"));
    Device* d = device("2");
    ASSERT_EQ(code(net_->request_float(net_, d, "5", "")), 0);
    ASSERT_EQ(code(net_->write_float(net_, d, "6", "", 21.25)), 0);
    ASSERT_EQ(code(net_->write_integer(net_, d, "7", "", -3)), 0);
    ASSERT_EQ(code(net_->flush(net_)), 0);
    auto frames = iface_->frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0][0], 20); // one write frame with both entries
    EXPECT_EQ(frames[0].size(), 5u + 6 + 20);
    EXPECT_EQ(frames[1][0], 10);
    double f = 0;
    EXPECT_EQ(code(net_->result_float(net_, d, "5", "", &f)), 0);
    EXPECT_EQ(f, 0.5);
    // Written items give results without a read request: 21.25 comes back as a float and truncated
    // to 21 as an int, and -3 as written.
    EXPECT_EQ(code(net_->result_float(net_, d, "6", "", &f)), 0);
    EXPECT_EQ(f, 21.25);
    int v = 0;
    EXPECT_EQ(read_int(d, "6", &v), 0);
    EXPECT_EQ(v, 21);
    EXPECT_EQ(read_int(d, "7", &v), 0);
    EXPECT_EQ(v, -3);
}

// An error response fails both items requested from its node with the mapped code: error 100 gives
// -108, 3 gives -103, 9 gives -200; node 8 is answered normally.
TEST_F(ZrbxPlugin, ErrorResponsesLandOnEveryItemOfTheirRequest) {
    start(table_responder("4 error 100\n5 error 3\n6 error 9\n8 1 5 1\n"));
    for (const char* hw : {"4", "5", "6", "8"}) {
        net_->request_integer(net_, device(hw), "1", "");
        net_->request_integer(net_, device(hw), "2", "");
    }
    EXPECT_EQ(code(net_->flush(net_)), 0); // error responses are no transfer failures
    struct {
        const char* hw;
        int code;
    } want[] = {{"4", -108}, {"5", -103}, {"6", -200}, {"8", 0}};
    for (auto& w : want) {
        // v starts at 7, so the check below shows that a failed read sets it to 0.
        int v = 7;
        EXPECT_EQ(read_int(device(w.hw), "1", &v), w.code) << w.hw;
        if (w.code) {
            EXPECT_EQ(read_int(device(w.hw), "2", &v), w.code) << w.hw;
            EXPECT_EQ(v, 0);
        }
    }
}

TEST_F(ZrbxPlugin, ShortSilentAndOverlongFramesFailOnlyTheirRequest) {
    // Node 1 announces L = 10 and sends 12 bytes; node 2 stays silent; node 3
    // announces L = 600 and sends it all; node 9 answers.
    start([](const Bytes& f) -> Bytes {
        // f[4] is the low byte of the node, after kind, L and the zero byte; node 3's reply
        // announces L = 0x0258 = 600 and sends 606 bytes.
        switch (f[4]) {
        case 1: return {110, 10, 0, 1, 0, 0, 0, 5, 0, 9, 0, 0, 0};
        case 2: return {};
        case 3: {
            Bytes b{110, 0x58, 0x02};
            b.resize(606, 0xAA);
            return b;
        }
        default: return {110, 10, 0, 1, 0, 0, 0, 5, 0, 4, 0, 0, 0, 0, 0, 0};
        }
    });
    for (const char* hw : {"1", "2", "3", "9"}) net_->request_integer(net_, device(hw), "1", "");
    // The flush reports -16 for the broken exchanges, yet node 9's request, sent after them, still
    // gets its value: the failures do not spill into the next request.
    EXPECT_EQ(code(net_->flush(net_)), -16);
    int v = 0;
    EXPECT_EQ(read_int(device("1"), "1", &v), -16);
    EXPECT_EQ(read_int(device("2"), "1", &v), -16);
    EXPECT_EQ(read_int(device("3"), "1", &v), -16);
    EXPECT_EQ(read_int(device("9"), "1", &v), 0);
    EXPECT_EQ(v, 4);
}

// Open descriptors of this process on path (none known on Windows).
int open_handles_on(const std::string& path) {
    int n = 0;
    std::error_code none;
    // Each entry of /proc/self/fd links to what the descriptor has open; the error_code overloads
    // make a missing directory give an empty walk and 0 instead of an exception.
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd", none)) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec) == path) n++;
    }
    return n;
}

TEST_F(ZrbxPlugin, AFailedTransferReconnectsAndLeavesNoHandleBehind) {
    // Runs only where TestLine can close its side so that the adapter's own handle fails.
    if (!qvtest::TestLine::kVanishes) GTEST_SKIP() << "the adapter's line cannot vanish here";
    start(table_responder("3 1 5 1\n"));
    std::string path = iface_->path();
    EXPECT_EQ(open_handles_on(path), 2); // the adapter and the pair's own
    iface_->close();                      // the adapter goes away
    net_->request_integer(net_, device("3"), "1", "");
    // The transfer on the vanished line fails with -7 or -15, and the plugin closes its handle on
    // the way out.
    int failure = code(net_->flush(net_));
    EXPECT_TRUE(failure == -7 || failure == -15) << failure;
    EXPECT_EQ(open_handles_on(path), 0);
    // Later transfers find no adapter to connect to.
    EXPECT_EQ(code(net_->flush(net_)), -6);
    EXPECT_EQ(code(net_->reset(net_)), 0);
    // A fresh connect after the adapter is back.
    start(table_responder("3 1 5 11\n"));
    net_->request_integer(net_, device("3"), "1", "");
    EXPECT_EQ(code(net_->flush(net_)), 0);
}

TEST_F(ZrbxPlugin, ConnectWithoutAdapterFailsAndReconnectIsAutomatic) {
    ASSERT_TRUE(host_.loaded());
    qvtest::set_env("QV_FTDI_PORT", "/nonexistent/zrbx");
    Network* net = host_.create("zrbx");
    // This network was created with a path that does not exist; the flush below still finds the
    // interface set up later, so the port is read when connecting, not when the network is
    // created.
    EXPECT_EQ(code(net->connect(net)), -13);
    EXPECT_EQ(code(net->reset(net)), 0); // a link that is not connected has nothing to purge
    // A local object, so the interface lives until the end of the test, after net is last used.
    Interface iface(table_responder("3 1 5 6\n"));
    qvtest::set_env("QV_FTDI_PORT", iface.path());
    net->request_integer(net, device("3"), "1", "");
    EXPECT_EQ(code(net->flush(net)), 0); // the send connects first
    int v = 0;
    EXPECT_EQ(code(net->result_integer(net, device("3"), "1", "", &v)), 0);
    EXPECT_EQ(v, 6);
    host_.destroy(net);
}

} // namespace
