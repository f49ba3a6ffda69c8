// The SKV5 unit link on a pseudo-terminal whose other side the test plays:
// the bytes each read and write sends, the answers it takes and refuses,
// and the port's open codes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "networks/skv5/skv5_link.h"
#include "tests/support/test_files.h"
#include "tests/support/test_line.h"

namespace {

// An answer frame: a request's layout without CR LF.
std::string frame(int address, int command, const char* data) {
    // The same layout as a request, minus the trailing CR LF. For example, the request (10, 1,
    // "C0") is "(A01C015)\r\n", so its frame is "(A01C015)". A refused build (n below 2) gives an
    // empty frame.
    char buf[SKV5_REQUEST_MAX];
    int n = skv5_build_request(buf, address, command, data);
    return n < 2 ? "" : std::string(buf, static_cast<size_t>(n - 2));
}

class Skv5Link_ : public ::testing::Test {
protected:
    // SetUp stops the test when the line is missing or the link cannot open it, so every test
    // below starts on an open link.
    void SetUp() override {
        ASSERT_TRUE(line_.ok());
        skv5_link_init(&link_);
        ASSERT_EQ(skv5_link_open(&link_, line_.path()), 0);
    }
    // The link is closed before the line that it uses.
    void TearDown() override {
        skv5_link_close(&link_);
        line_.close();
    }
    // Plays the unit for as many requests as answers are given; the future
    // holds the requests received.
    std::future<std::vector<std::string>> unit(std::vector<std::string> answers) {
        // Runs on its own thread because skv5_read_item blocks the test thread until it gets an
        // answer. The answers are captured by value. Each request is read byte by byte up to '\n',
        // waiting up to 5 s per byte. An empty answer stands for silence, so nothing is written
        // back.
        return std::async(std::launch::async, [this, answers] {
            std::vector<std::string> got;
            for (const std::string& a : answers) {
                std::string req;
                char c;
                while (line_.read(&c, 1, 5000) == 1) {
                    req += c;
                    if (c == '\n') break;
                }
                got.push_back(req);
                if (!a.empty()) line_.write(a.data(), a.size(), 1000);
            }
            return got;
        });
    }
    // Bytes the unit received that nobody read (waits briefly).
    std::string unread() {
        char buf[64];
        // Waits 100 ms. Nothing arriving gives "".
        long n = line_.read(buf, sizeof buf, 100);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

    qvtest::TestLine line_;
    Skv5Link link_{};
};

TEST_F(Skv5Link_, ReadsSendTheItemsCommandAndDecodeTheAnswer) {
    struct Case { int address; const char* item; const char* request; std::string answer; int value; } cases[] = {
        {1, "status", "(10192)\r\n", frame(1, 1, "30"), 3},
        {1, "weight", "(16097)\r\n", frame(1, 60, "001234"), 1234},
        {1, "WEIGHT", "(16097)\r\n", frame(1, 60, "000012"), 12},
        {15, "version", "(F02A8)\r\n", frame(15, 2, "0959"), 959},
        {2, "r3func", "(25097)\r\n", frame(2, 50, "012F"), 15},
        {0, "R2High", "(03497)\r\n", frame(0, 34, "000100"), 100},
        {3, "integ", "(31094)\r\n", frame(7, 10, "74"), 4},  // the answer's address is not compared
    };
    for (const Case& c : cases) {
        auto requests = unit({c.answer});
        int v = -1;
        EXPECT_EQ(skv5_read_item(&link_, c.address, c.item, &v), 0) << c.item;
        EXPECT_EQ(v, c.value) << c.item;
        // get() waits for the unit thread, so no two cases share the line at once.
        EXPECT_EQ(requests.get(), std::vector<std::string>{c.request}) << c.item;
    }
}

TEST_F(Skv5Link_, WritesSendTheItemsData) {
    struct Case { const char* item; int value; std::vector<std::string> requests; } cases[] = {
        {"status", 12, {"(101C005)\r\n"}},
        {"status", 16, {"(101x03A)\r\n"}},
        {"r2func", 5, {"(15009596D)\r\n"}},
        {"r1low", 1234, {"(130001234BE)\r\n"}},
        {"filter", 6, {"(11092)\r\n", "(11064FC)\r\n"}},  // the integ digit read first is kept
        {"integ", 9, {"(11092)\r\n", "(1107902)\r\n"}},
    };
    for (const Case& c : cases) {
        const Skv5Item* item = skv5_find_item(c.item);
        // Reads of the pair are answered with filter 7, integ 4; writes are echoed.
        std::vector<std::string> answers;
        for (size_t i = 0; i < c.requests.size(); i++) {
            // Cuts out the data field. For "(101C005)\r\n" (11 bytes), substr(4, 2) is "C0". For a
            // pair read such as "(11092)\r\n" the length is 0, so that read is answered with "74".
            std::string body = c.requests[i].substr(4, c.requests[i].size() - 4 - 5);
            answers.push_back(frame(1, item->command, body.empty() ? "74" : body.c_str()));
        }
        auto requests = unit(answers);
        EXPECT_EQ(skv5_write_item(&link_, 1, c.item, c.value), 0) << c.item;
        EXPECT_EQ(requests.get(), c.requests) << c.item;
    }
}

TEST_F(Skv5Link_, WrongAnswersFail) {
    struct Case { const char* what; std::string answer; } cases[] = {
        {"another command, checksum right", frame(1, 3, "")},
        {"the unit's error answer", frame(1, 99, "01")},
        {"wrong checksum", "(160001234C2)"},
        {"garbage", "\x01\xff junk"},
        {"cut short", "(16000"},
        {"command 85", "(18500000000000000000000000000000000000000000000000000000000000)"},
        {"a weight with a non-digit", frame(1, 60, "00 123")},
    };
    for (const Case& c : cases) {
        auto requests = unit({c.answer});
        int v = -1;
        EXPECT_EQ(skv5_read_item(&link_, 1, "weight", &v), -1) << c.what;
        // Each failure must leave the output value untouched at -1.
        EXPECT_EQ(v, -1) << c.what;
        requests.get();
    }
}

TEST_F(Skv5Link_, MissingParenthesisIsPrinted) {
    // The answer lacks its closing ')'. The link prints a message to stdout and fails the read.
    auto requests = unit({"(160001234C1"});
    testing::internal::CaptureStdout();
    int v = 0;
    EXPECT_EQ(skv5_read_item(&link_, 1, "weight", &v), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Ingen avslutande parantes ')'\n");
    requests.get();
}

// A bad address or item fails before any byte is sent. unread() confirms that the line stayed
// silent.
TEST_F(Skv5Link_, NothingIsSentForBadAddressesAndItems) {
    int v = 0;
    for (int address : {16, -1, 255}) {
        EXPECT_EQ(skv5_read_item(&link_, address, "weight", &v), -1) << address;
        EXPECT_EQ(skv5_write_item(&link_, address, "status", 1), -1) << address;
    }
    EXPECT_EQ(skv5_read_item(&link_, 1, "tare", &v), -1);
    EXPECT_EQ(skv5_write_item(&link_, 1, "weight", 5), -1);  // not writable
    // The value item reads the weight (plugin_test), but it is not writable.
    EXPECT_EQ(skv5_write_item(&link_, 1, "value", 5), -1);
    EXPECT_EQ(skv5_write_item(&link_, 1, "version", 5), -1);
    EXPECT_EQ(unread(), "");
}

TEST_F(Skv5Link_, AFailedPairReadFailsTheWrite) {
    // The pair read of a filter write gets the error answer (command 99), so the write is dropped.
    auto requests = unit({frame(1, 99, "01")});
    EXPECT_EQ(skv5_write_item(&link_, 1, "filter", 3), -1);
    EXPECT_EQ(requests.get(), std::vector<std::string>{"(11092)\r\n"});
    EXPECT_EQ(unread(), "");  // no write followed
}

TEST_F(Skv5Link_, SilenceEndsAtTheAnswerTimeOut) {
    // The default wait is 50 * 64 + 1500 = 4700 ms.
    EXPECT_EQ(link_.answer_wait_ms, 50 * 64 + 1500);
    link_.answer_wait_ms = 200;  // the line's own 4.7 s are not waited out here
    auto requests = unit({""});
    auto t0 = std::chrono::steady_clock::now();
    int v = 0;
    EXPECT_EQ(skv5_read_item(&link_, 1, "weight", &v), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    requests.get();
}

// A read times out, then a stale frame for unit 2 arrives. The next read must return the fresh 42,
// not the stale 1.
TEST_F(Skv5Link_, ALateAnswerIsNotTakenForTheNextOne) {
    link_.answer_wait_ms = 200;
    auto first = unit({""});
    int v = 0;
    EXPECT_EQ(skv5_read_item(&link_, 1, "r1low", &v), -1);
    first.get();
    std::string late = frame(2, 30, "000001");
    line_.write(late.data(), late.size(), 1000);  // unit 2's answer arrives after the time-out
    // Gives the late bytes time to arrive before the second request goes out.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    link_.answer_wait_ms = 50 * 64 + 1500;
    auto second = unit({frame(1, 30, "000042")});
    EXPECT_EQ(skv5_read_item(&link_, 1, "r1low", &v), 0);
    EXPECT_EQ(v, 42);
    second.get();
}

TEST(Skv5LinkOpen, OpenCodes) {
    Skv5Link link;
    skv5_link_init(&link);
    // A missing path and an empty path both fail to open.
    EXPECT_EQ(skv5_link_open(&link, "/nonexistent/skv5-port"), SKV5_OPEN_FAILED);
    EXPECT_EQ(skv5_link_open(&link, ""), SKV5_OPEN_FAILED);
    qvtest::TempDir dir("skv5");
    qvtest::write_file(dir.file("plain"), "not a port");
    // A regular file opens but takes no serial settings. The link reports that with a distinct
    // code and keeps no handle.
    EXPECT_EQ(skv5_link_open(&link, dir.file("plain").c_str()), SKV5_OPEN_NO_SETTINGS);
    EXPECT_EQ(link.handle, nullptr);
    int v = 0;
    EXPECT_EQ(skv5_read_item(&link, 1, "weight", &v), -1);  // closed
    // Closing is called on a link that never opened.
    skv5_link_close(&link);
}

} // namespace
