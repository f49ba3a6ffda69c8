// The XKV serial protocol engine: message texts, answer parsing, exchanges
// over a pseudo-terminal with a scripted line, and the result rules.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "peer.h"
#include "xkvser.h"

using xkvtest::Peer;

namespace {

// The kind is 'f' for float or 'i' for integer and picks the write or broadcast form; for reads
// the value and kind are unused.
struct FormatCase {
    char what; // 'r' read, 'w' write, 'b' broadcast
    char kind;
    int setpoint;
    double value;
    const char* expected;
};

TEST(XkvFormat, MessagesFollowTheValueTextRules) {
    // The worked texts show a per-setpoint value form: 57 gets two decimals and a leading zero
    // (7.5 to "07.50"), 435 gets one decimal and is capped (150 to "99.9"), and 100 prints 12 bare
    // but 12.25 and 12.5 with two decimals. Integer kind drops the fraction (7.9 to "7", -7.9 to
    // "-7"), yet 57 still gets its own form "07.00". Broadcasts start with '/' and leave the
    // setpoint unpadded (5 stays "5", not "005").
    const FormatCase cases[] = {
        {'r', 'f', 48, 0, "A048 "},
        {'r', 'f', 1234, 0, "A1234 "},
        {'w', 'f', 57, 7.5, "A057=07.50 "},
        {'w', 'f', 57, 10, "A057=10.00 "},
        {'w', 'f', 57, 0, "A057=00.00 "},
        // A negative zero never puts the prefix in front of a sign.
        {'w', 'f', 57, -0.0, "A057=00.00 "},
        {'w', 'f', 435, -0.0, "A435=00.0 "},
        {'w', 'f', 57, -0.001, "A057=-0.00 "},
        {'w', 'f', 104, -0.0, "A104=-0.0 "},
        {'w', 'f', 100, -0.0, "A100=-0 "},
        {'w', 'f', 939, -2.5, "A939=-2.50 "},
        {'w', 'f', 100, 12, "A100=12 "},
        {'w', 'f', 100, 12.25, "A100=12.25 "},
        {'w', 'f', 100, 12.5, "A100=12.50 "},
        {'w', 'f', 63, 5, "A063=5 "},
        {'w', 'f', 435, 150, "A435=99.9 "},
        {'w', 'f', 435, -3, "A435=-3.0 "},
        {'w', 'f', 431, 5, "A431=05.0 "},
        {'w', 'f', 440, 99.94, "A440=99.9 "},
        {'w', 'f', 104, 5, "A104=5.0 "},
        {'w', 'f', 686, 5.5, "A686=5.50 "},
        {'w', 'i', 100, 7.9, "A100=7 "},
        {'w', 'i', 57, 7.9, "A057=07.00 "},
        {'w', 'i', 100, -7.9, "A100=-7 "},
        {'b', 'f', 57, 9.05, "/57=09.05 "},
        {'b', 'f', 50, 3, "/50=3 "},
        {'b', 'f', 5, 2.125, "/5=2.12 "},
    };
    for (const auto& c : cases) {
        char buf[128];
        // The value and kind never reach the read formatter; n is the text's length, so only n
        // bytes are compared.
        int n = c.what == 'r'   ? xkvser_format_read(buf, sizeof buf, 'A', c.setpoint)
                : c.what == 'w' ? xkvser_format_write(buf, sizeof buf, 'A', c.setpoint, c.value, c.kind)
                                : xkvser_format_broadcast(buf, sizeof buf, c.setpoint, c.value, c.kind);
        ASSERT_GT(n, 0) << c.expected;
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.expected);
    }
}

// Both calls fail outright, and no cut-short text is accepted.
TEST(XkvFormat, TooSmallBufferFailsInsteadOfTruncating) {
    char buf[8];
    EXPECT_EQ(xkvser_format_write(buf, sizeof buf, 'A', 100, 123456.75, 'f'), -1);
    // "A048 " has exactly 5 characters, so a 5-byte buffer fails: the formatter needs more room
    // than the text itself.
    EXPECT_EQ(xkvser_format_read(buf, 5, 'A', 48), -1);
}

// The code is the expected return of xkvser_parse_answer; the value is checked only when the code
// is 0.
struct ParseCase {
    int setpoint;
    char department;
    const char* text;
    int code;
    double value;
};

TEST(XkvParse, AnswersGiveTheirCodes) {
    // The codes match the error texts: 3 for no line end (including empty input), 4 for a bad
    // form, 6 for another setpoint, 7 for '?'. For setpoint 636 the expected answer is the
    // broadcast-style "/47=", so "/48=" counts as another setpoint and "*A636=" as a bad form. A
    // setpoint number of twenty digits gives 6, not a crash or a match.
    const ParseCase cases[] = {
        {48, 'A', "*A048=3\r", 0, 3},
        {48, 'A', "*A048=12.5\r\n", 0, 12.5},
        {48, 'A', "*A048=-1.5\n", 0, -1.5},
        {48, 'A', "*A48=2\r", 0, 2},
        {636, 'A', "/47=10\n", 0, 10},
        {48, 'A', "*A048=3", 3, 0},
        {48, 'A', "", 3, 0},
        {48, 'B', "*B048=?\r", 7, 0},
        {48, 'A', "*?\r", 7, 0},
        {48, 'A', "?\n", 7, 0},
        {48, 'A', "*A049=5\r", 6, 0},
        {636, 'A', "/48=10\n", 6, 0},
        {636, 'A', "*A636=10\r", 4, 0},
        {48, 'A', "#A048=3\r", 4, 0},
        {48, 'A', "*B048=3\r", 4, 0},
        {48, 'A', "*A048x3\r", 4, 0},
        {48, 'A', "*A048=\r", 4, 0},
        {48, 'A', "\r", 4, 0},
        {48, 'A', "*A99999999999999999999=1\r", 6, 0},
    };
    testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        // The -99 sentinel proves that a failed parse writes nothing to the output.
        double v = -99;
        EXPECT_EQ(xkvser_parse_answer(c.setpoint, c.text, c.department, &v), c.code) << c.text;
        if (c.code == 0) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        } else {
            EXPECT_EQ(v, -99) << "no value stored for " << c.text;
        }
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Setpoint not available response.\n"), std::string::npos);
    // The number after "bad response" differs with the fault: 1 for a wrong first character, 2 for
    // a wrong department or for "*A636", 3 for a missing '=' or value.
    EXPECT_NE(err.find("RCX7700 bad response 1: '#A048=3\r'\n"), std::string::npos);
    EXPECT_NE(err.find("RCX7700 bad response 2: '*A636=10\r'\n"), std::string::npos);
    EXPECT_NE(err.find("RCX7700 bad response 3: '*A048x3\r'\n"), std::string::npos);
    EXPECT_NE(err.find("RCX7700 bad response 2: '*B048=3\r'\n"), std::string::npos); // other department
    EXPECT_NE(err.find("RCX7700 bad response 3: '*A048=\r'\n"), std::string::npos);  // no value
}

TEST(XkvErrors, Texts) {
    const std::pair<int, const char*> texts[] = {
        {0, "Success"}, {1, "Disconnected"}, {2, "Unhandled request"}, {3, "Incomplete response"},
        {4, "Bad response"}, {5, "Unexpected node in response"}, {6, "Unexpected setpoint in response"},
        {7, "Unavailable setpoint"}, {8, "Timeout"}, {9, "Setpoint not in request list"},
        {10, "Failed to write to serial port"}, {11, "Failed to read from serial port"},
        {999, "Implement me!"}, {12, "Unhandled error code"}, {-1, "Unhandled error code"},
    };
    // Codes outside 0 to 11 give "Unhandled error code"; 999 is the only out-of-range code with
    // its own text.
    for (auto& [code, text] : texts) EXPECT_STREQ(xkvser_error_text(code), text) << code;
}

// A link on a scripted line, with short waits.
class XkvLinkTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer.ok());
        link = xkvser_link_new();
        // Timing is set before the port is opened; the vanished-port test later raises the third
        // field to 2000 on a link that is already open.
        XkvSerialTiming t{0, 0, 200};
        xkvser_set_timing(link, &t);
        ASSERT_EQ(xkvser_open(link, peer.path(), 2400), 0);
    }
    void TearDown() override { xkvser_link_free(link); }

    // One read of A:setpoint; its code, value in *v.
    int read_one(int setpoint, double* v) {
        // The reset clears earlier records, so the result reflects only this exchange and not a
        // leftover from an earlier read.
        xkvser_reset(link);
        xkvser_queue_read(link, 'A', setpoint);
        xkvser_flush(link);
        return xkvser_result(link, 'A', setpoint, v);
    }

    Peer peer;
    XkvSerialLink* link = nullptr;
};

TEST_F(XkvLinkTest, ReadAndWriteExchanges) {
    peer.set_responder([](const std::string& m) {
        return xkvtest::controller_answer(m, [](int sp) { return sp == 48 ? std::string("3") : std::string("?"); });
    });
    double v = 0;
    EXPECT_EQ(read_one(48, &v), 0);
    EXPECT_EQ(v, 3);
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_one(49, &v), 7);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("The setpoint '49' in department 'A' is not available.\n"), std::string::npos);

    xkvser_reset(link);
    xkvser_queue_write_float(link, 'A', 57, 7.5);
    xkvser_flush(link);
    EXPECT_EQ(xkvser_result(link, 'A', 57, &v), 0);
    EXPECT_EQ(v, 7.5); // the echoed value
    auto msgs = peer.messages();
    // Three messages were sent: read 48, read 49 and the write of 57; the read of 49 at index 1 is
    // not checked.
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0], "A048");
    EXPECT_EQ(msgs[2], "A057=07.50");
}

TEST_F(XkvLinkTest, AnswerInPiecesIsCollected) {
    peer.set_responder([this](const std::string&) {
        // The answer arrives in four pieces 15 ms apart, and the read still returns 42.5, so the
        // exchange collects bytes up to the line end.
        for (const char* piece : {"*A0", "48=4", "2.5", "\r\n"}) {
            peer.send(piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
        return std::string();
    });
    double v = 0;
    EXPECT_EQ(read_one(48, &v), 0);
    EXPECT_EQ(v, 42.5);
}

TEST_F(XkvLinkTest, BadLinesEndInBoundedTime) {
    struct Case {
        const char* name;
        std::string answer;
        int code;
    };
    // Silence and text with no line end both end as timeouts (8), while 64 bytes without a line
    // end are rejected as bad (4) without waiting for the time-out.
    const Case cases[] = {
        {"silence", "", 8},
        {"no line end, then silence", "*A049=12", 8},
        {"64 bytes without line end", std::string(64, 'x'), 4},
        {"100 bytes of garbage", std::string(100, '\x7f'), 4},
        {"garbage line", "\x01\x02zz\r", 4},
        {"other setpoint", "*A049=1\r", 6},
        {"unavailable", "*A048=?\r", 7},
    };
    for (const auto& c : cases) {
        std::string answer = c.answer;
        peer.set_responder([answer](const std::string&) { return answer; });
        testing::internal::CaptureStderr();
        auto t0 = std::chrono::steady_clock::now();
        double v = -1;
        EXPECT_EQ(read_one(48, &v), c.code) << c.name;  // no value taken from a bad answer: stays 0
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_LT(ms, 1000) << c.name;
        EXPECT_EQ(v, 0) << c.name;
        // Only the long answers check the diagnostic, which names a read exchange with 5.
        if (c.code == 4 && c.answer.size() >= 64) {
            EXPECT_NE(err.find("RCX7700 bad response 5: '"), std::string::npos) << c.name;
        }
    }
    // A write exchange names itself with 4 in the same diagnostic.
    peer.set_responder([](const std::string&) { return std::string(64, 'y'); });
    testing::internal::CaptureStderr();
    xkvser_reset(link);
    xkvser_queue_write_integer(link, 'A', 63, 5);
    xkvser_flush(link);
    // A null output pointer is accepted when only the code is wanted.
    EXPECT_EQ(xkvser_result(link, 'A', 63, nullptr), 4);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("RCX7700 bad response 4: '" + std::string(64, 'y') + "'\n"),
              std::string::npos);
}

TEST_F(XkvLinkTest, StaleBytesArePurgedBeforeARequest) {
    peer.set_responder([](const std::string& m) {
        return xkvtest::controller_answer(m, [](int) { return std::string("8"); });
    });
    // This stale answer would give 1; getting 8 shows it was dropped before the request was sent.
    peer.send("*A048=1\r\n"); // left over from an earlier exchange
    // The pause lets the stale bytes reach the link before the request goes out.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    double v = 0;
    EXPECT_EQ(read_one(48, &v), 0);
    EXPECT_EQ(v, 8);
}

TEST_F(XkvLinkTest, VanishedPortGivesWriteAndReadFailures) {
    if (!qvtest::TestLine::kVanishes) GTEST_SKIP() << "the test's line cannot vanish here";
    // The line goes away while an answer is awaited: read failure.
    XkvSerialTiming t{0, 0, 2000};
    xkvser_set_timing(link, &t);
    // The closer waits until the request has been seen, so the line vanishes while the answer is
    // awaited and not before the write.
    std::thread closer([this] {
        while (peer.messages().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        peer.close();
    });
    auto t0 = std::chrono::steady_clock::now();
    double v = 0;
    EXPECT_EQ(read_one(48, &v), 11);
    closer.join();
    // The bound is below the 2000 set above, so the failure is reported promptly and not by
    // waiting out the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    // Later exchanges cannot write any more.
    EXPECT_EQ(read_one(48, &v), 10);
    xkvser_reset(link);
    xkvser_queue_broadcast(link, 50, 1);
    xkvser_flush(link);
    // Broadcasts fail to write too; their result is looked up under department 'A' here.
    EXPECT_EQ(xkvser_result(link, 'A', 50, nullptr), 10);
}

TEST_F(XkvLinkTest, FlushOrderAndResultRules) {
    // Department A answers everything with 1; writes to A:70 are not answered.
    peer.set_responder([](const std::string& m) {
        // Writes to A:70 get no answer, so only that write times out.
        if (m.rfind("A070=", 0) == 0) return std::string();
        return xkvtest::controller_answer(m, [](int) { return std::string("1"); });
    });
    xkvser_reset(link);
    xkvser_queue_read(link, 'A', 60);
    xkvser_queue_write_integer(link, 'A', 60, 9);
    xkvser_queue_broadcast(link, 51, 2);
    xkvser_queue_read(link, 'A', 70);
    xkvser_queue_write_float(link, 'A', 70, 4.5);
    xkvser_queue_broadcast(link, 52, 3);
    xkvser_queue_read(link, 'A', 80);
    // Code 2 marks a request that is queued but not yet flushed.
    EXPECT_EQ(xkvser_result(link, 'A', 80, nullptr), 2); // queued, not flushed
    xkvser_flush(link);

    // Flush sends broadcasts, then writes, then reads, and each group goes in reverse of the order
    // it was queued.
    std::vector<std::string> want = {"/52=3", "/51=2", "A070=4.50", "A060=9", "A080", "A070", "A060"};
    EXPECT_EQ(peer.messages(), want);

    double v = -1;
    // With both a write and a read on A:60 succeeding, the result gives the read's value.
    EXPECT_EQ(xkvser_result(link, 'A', 60, &v), 0); // write and read succeeded: the read's value
    EXPECT_EQ(v, 1);
    EXPECT_EQ(xkvser_result(link, 'A', 70, &v), 8); // the write failed
    EXPECT_EQ(xkvser_result(link, 'A', 80, &v), 0);
    // A broadcast's result matches any department letter, and its value is the broadcast value.
    EXPECT_EQ(xkvser_result(link, 'Q', 51, &v), 0); // broadcast answers any department
    EXPECT_EQ(v, 2);
    // Code 9 means no request for this setpoint was queued.
    EXPECT_EQ(xkvser_result(link, 'A', 90, &v), 9);
    // No value goes with these outcomes: out stays as it was.
    int iv = -5;
    EXPECT_EQ(xkvser_result_integer(link, 'A', 90, &iv), 9);
    EXPECT_EQ(xkvser_result_integer(link, 'A', 70, &iv), 8);
    EXPECT_EQ(iv, -5);
    EXPECT_EQ(xkvser_result_integer(link, 'A', 52, &iv), 0);
    EXPECT_EQ(iv, 3);

    // After a reset nothing is known; records are reused.
    xkvser_reset(link);
    // Code 9 after the reset shows that the earlier records no longer count.
    EXPECT_EQ(xkvser_result(link, 'A', 60, &v), 9);
    // The newest request for a setpoint answers.
    xkvser_queue_read(link, 'A', 60);
    xkvser_flush(link);
    xkvser_queue_read(link, 'A', 60);
    // The read queued after the flush is the newest record for A:60, so the result is 2 although
    // an earlier read was flushed.
    EXPECT_EQ(xkvser_result(link, 'A', 60, &v), 2);
}

TEST(XkvLinkNoPort, OpenFailureAndFlushWithoutPort) {
    XkvSerialLink* link = xkvser_link_new();
    // Opening a missing device returns 1 and leaves the link closed.
    EXPECT_EQ(xkvser_open(link, "/nonexistent/ttyXKV", 2400), 1);
    EXPECT_FALSE(xkvser_is_open(link));
    xkvser_queue_read(link, 'A', 48);
    xkvser_queue_write_float(link, 'A', 49, 1);
    auto t0 = std::chrono::steady_clock::now();
    xkvser_flush(link);
    // Flushing with no port returns at once instead of waiting out time-outs.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    // Each queued request, read or write, ends with code 1, "Disconnected".
    EXPECT_EQ(xkvser_result(link, 'A', 48, nullptr), 1);
    EXPECT_EQ(xkvser_result(link, 'A', 49, nullptr), 1);
    xkvser_link_free(link);
}

} // namespace
