// DirectNET exchanges on a pseudo-terminal: against dnetsim's slave, and
// against scripted bytes where the exact bytes on the line matter.
#include <gtest/gtest.h>

#include <string>

#include "dquarvo.h"
#include "slave_fixture.h"
#include "tests/support/test_line.h"

namespace {

using dnettest::SlaveOnPty;

// Waits short enough that a failure of a silent line costs little.
void short_waits(DnetConn* c) { c->timeouts = DnetTimeouts{20, 5, 60}; }

// Settings are checked in order (baud, parity, stop bits, data bits), and the first bad one is
// both returned and stored in `last_error`. The cases show 57600 baud, parity 0, 3 stop bits and 9
// data bits refused, while parity 1 to 3, 1 or 2 stop bits and 7 or 8 data bits are accepted. One
// DnetConn is reopened for every case.
TEST(DnetOpen, SettingsAreCheckedInOrder) {
    SlaveOnPty line;
    ASSERT_TRUE(line.ok());
    DnetConn c;
    struct Case {
        int baud, parity, stop, data, code;
    } cases[] = {{57600, 2, 1, 8, DNET_BAD_BAUD}, {9600, 0, 1, 8, DNET_BAD_PARITY}, {9600, 2, 3, 8, DNET_BAD_STOPBITS},
                 {9600, 2, 1, 9, DNET_BAD_DATABITS}, {9600, 3, 2, 7, 0}, {300, 1, 1, 8, 0}};
    for (const Case& k : cases) {
        EXPECT_EQ(dnet_open(&c, line.path(), k.baud, k.parity, k.stop, k.data, DNET_MODE_ASCII), k.code) << k.baud;
        EXPECT_EQ(c.last_error, k.code);
    }
    // A device path that cannot be opened gives `DNET_OPEN_FAILED`.
    EXPECT_EQ(dnet_open(&c, "/nonexistent/tty", 9600, 2, 1, 8, 2), DNET_OPEN_FAILED);
    dnet_close(&c);
}

class DnetExchange : public ::testing::Test {
protected:
    // The simulated slave is filled before `start()`. Node 1 holds 200 words from 0x401 with
    // values 0x1000 + i, plus one type 'A' element. Nodes 2 to 6 each get one fault. The master
    // connects only after the simulator is running.
    void SetUp() override {
        ASSERT_TRUE(sim_.ok());
        DnetSlave& s = sim_.slave();
        for (int i = 0; i < 200; ++i) s.set_element(1, '1', 0x401 + i, 0x1000 + static_cast<uint32_t>(i));
        s.set_element(1, 'A', 3, 0x3FC00000);
        s.set_fault(2, SlaveFault::silent);
        s.set_fault(3, SlaveFault::bad_lrc);
        s.set_fault(4, SlaveFault::bad_term);
        s.set_fault(5, SlaveFault::nak);
        s.set_fault(6, SlaveFault::no_eot);
        sim_.start();
        ASSERT_EQ(dnet_open(&c_, sim_.path(), 9600, 2, 1, 8, DNET_MODE_ASCII), 0);
    }
    void TearDown() override { dnet_close(&c_); }
    SlaveOnPty sim_;
    DnetConn c_;
};

TEST_F(DnetExchange, ReadsAndWritesOverSeveralBlocks) {
    // 150 words: 300 bytes, three blocks of one read exchange after merging.
    dnet_queue_read(&c_, 1, '1', 0x401, 100 * 2);
    dnet_queue_read(&c_, 1, 'A', 3, 4);
    std::vector<uint8_t> words(129 * 2);
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint8_t>(i);
    dnet_queue_write(&c_, 1, '1', 0x1000, words.data(), static_cast<int>(words.size()));
    dnet_flush(&c_);
    for (const DnetRequest& r : c_.queue) EXPECT_EQ(r.status, 0) << r.start;
    uint8_t buf[200] = {};
    // Elements come back low byte first. Element 0x401 holds 0x1000, giving bytes 0x00, 0x10, and
    // element 0x401 + 99 holds 0x1063, whose low byte is 99.
    ASSERT_EQ(dnet_lookup(&c_, 1, '1', 0x401, buf, 200), 0);
    EXPECT_EQ(buf[0], 0x00);
    EXPECT_EQ(buf[1], 0x10);
    EXPECT_EQ(buf[198], 99);
    EXPECT_EQ(buf[199], 0x10);
    uint8_t q[4] = {};
    ASSERT_EQ(dnet_lookup(&c_, 1, 'A', 3, q, 4), 0);
    // The type 'A' element's top byte arrives last, in the same low-byte-first order.
    EXPECT_EQ(q[3], 0x3F);
    // The simulator is stopped before its memory is read back.
    sim_.stop();
    // Written bytes 0 and 1 form the word 0x0100, again low byte first.
    EXPECT_EQ(sim_.slave().element(1, '1', 0x1000), 0x0100u);
    EXPECT_EQ(sim_.slave().element(1, '1', 0x1000 + 64), 0x8180u);  // bytes 128, 129: the second block
    EXPECT_EQ(sim_.slave().element(1, '1', 0x1000 + 128), 0x0100u); // bytes 256, 257: the third
}

TEST_F(DnetExchange, EveryFailureHasItsCodeAndOthersStillRun) {
    short_waits(&c_);
    // One read per node, 1 to 6. The short waits keep the silent node 2 from stalling the test.
    for (int node = 1; node <= 6; ++node) dnet_queue_read(&c_, node, '1', 0x401, 2);
    dnet_flush(&c_);
    // Every queued read runs despite the earlier failures, and each entry keeps its own status
    // code.
    const int want[] = {0, DNET_HANDSHAKE_FAILED, DNET_CHECKSUM, DNET_BAD_RESPONSE, DNET_NOT_ACCEPTED, DNET_NO_EOT};
    for (int node = 1; node <= 6; ++node) {
        uint8_t b[2];
        EXPECT_EQ(dnet_lookup(&c_, node, '1', 0x401, b, 2), want[node - 1]) << "node " << node;
    }
    // The line is usable after every failure.
    dnet_reset(&c_);
    dnet_queue_read(&c_, 1, '1', 0x402, 2);
    dnet_flush(&c_);
    EXPECT_EQ(c_.queue[0].status, 0);
}

TEST_F(DnetExchange, WritesToARefusingSlaveFail) {
    const uint8_t v[2] = {1, 2};
    dnet_queue_write(&c_, 5, '1', 0x401, v, 2);
    dnet_flush(&c_);
    // Node 5's NAK fault refuses the write, giving `DNET_NOT_ACCEPTED`.
    EXPECT_EQ(c_.queue[0].status, DNET_NOT_ACCEPTED);
}

// A peer that plays back canned bytes, and what the master sent.
class Scripted : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(line_.ok());
        ASSERT_EQ(dnet_open(&c_, line_.path(), 9600, 2, 1, 8, DNET_MODE_ASCII), 0);
        short_waits(&c_);
    }
    void TearDown() override {
        dnet_close(&c_);
        line_.close();
    }
    // Queues canned reply bytes for the master to read; 1000 is the write wait passed to TestLine.
    void play(const std::string& bytes) { line_.write(bytes.data(), bytes.size(), 1000); }
    std::string sent() {
        // Drains everything the master wrote until a read gets nothing within the 50 wait.
        std::string out;
        char buf[512];
        long n;
        while ((n = line_.read(buf, sizeof buf, 50)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
    // A one-word read of element 1 on node 1, used by every scripted read case.
    DnetRequest read_entry() {
        DnetRequest r;
        r.node = 1;
        r.start = 1;
        r.count = 2;
        return r;
    }
    qvtest::TestLine line_;
    DnetConn c_;
};

// The enquiry reply for node 1 ending in CR; "N\"" would be another node's.
const std::string kEnqAck = "N!\x06\r";

TEST_F(Scripted, ReadOfOneWordOnTheLine) {
    // The script: enquiry reply, ACK to the header, one data block with its LRC, then the answer
    // to EOT.
    play(kEnqAck + "\x06\r" + "\x02" "3412\x03" "04\r" + "\x04\r");
    DnetRequest r = read_entry();
    // LRC of "3412" is 0x33^0x34^0x31^0x32 = 0x04.
    EXPECT_EQ(dquarvo_do_read_request(&c_, &r), 0);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0x34, 0x12}));
    // The master sends the enquiry, the header, an ACK for the data block and EOT, in that order.
    EXPECT_EQ(sent(), std::string("N!\x05") + "\x01" "01010001000400\x17" "05" + "\x06" + "\x04");
}

TEST_F(Scripted, EnquiryRepliesEndInCrOrLf) {
    play("N!\x06\n");
    // A reply ending in LF is accepted like CR. A reply from the wrong node or with any other
    // terminator is rejected.
    EXPECT_TRUE(dquarvo_dnet_initiate_request(&c_, 1));
    play("N\"\x06\r");
    EXPECT_FALSE(dquarvo_dnet_initiate_request(&c_, 1)); // another node's reply
    play("N!\x06X");
    EXPECT_FALSE(dquarvo_dnet_initiate_request(&c_, 1));
}

TEST_F(Scripted, BadRepliesGiveTheirCodes) {
    struct Case {
        std::string bytes;
        int code;
        const char* what;
    } cases[] = {
        {kEnqAck, DNET_NO_RESPONSE, "no reply to the header"},
        {kEnqAck + "\x15\r", DNET_NOT_ACCEPTED, "NAK"},
        {kEnqAck + "\x06\r" + "X", DNET_BAD_RESPONSE, "block without STX"},
        {kEnqAck + "\x06\r" + "\x02" "34", DNET_NO_RESPONSE, "short block"},
        {kEnqAck + "\x06\r" + "\x02" "3412\x03" "01\r", DNET_CHECKSUM, "wrong LRC"},
        {kEnqAck + "\x06\r" + "\x02" "3G12\x03" "77\r", DNET_BAD_RESPONSE, "digit that is not hex, right LRC"},
        {kEnqAck + "\x06\r" + "\x02" "3412\x17" "04\r", DNET_BAD_RESPONSE, "ETB ends the last block"},
        {kEnqAck + "\x06\r" + "\x02" "3412\x03" "04\r" + "\x06\r", DNET_NO_EOT, "ACK for EOT"},
    };
    for (const Case& k : cases) {
        play(k.bytes);
        DnetRequest r = read_entry();
        EXPECT_EQ(dquarvo_do_read_request(&c_, &r), k.code) << k.what;
        EXPECT_EQ(r.status, k.code);
        const std::string out = sent();
        if (k.code == DNET_CHECKSUM) {
            EXPECT_EQ(out.find('\x06'), std::string::npos) << "no ACK after a bad LRC";
        }
        if (k.code == DNET_NOT_ACCEPTED) {
            EXPECT_EQ(out.back(), '\x04') << "NAK answered with EOT";
        }
        // Discards bytes left over from a case, so they cannot reach the next one.
        dnet_purge(&c_);
    }
}

TEST_F(Scripted, HexModeEndsAfterTheHeader) {
    c_.mode = DNET_MODE_HEX;
    play(kEnqAck);
    DnetRequest r = read_entry();
    // In HEX mode the read stops after the 17-byte header with `DNET_WRITE_FAILED`. All that was
    // sent is the 3-byte enquiry plus that header.
    EXPECT_EQ(dquarvo_do_read_request(&c_, &r), DNET_WRITE_FAILED);
    EXPECT_EQ(sent().size(), 3u + 17u);
}

TEST_F(Scripted, WriteSendsBlocksWithTheirLrc) {
    // The peer answers the enquiry, ACKs the header and then ACKs the data block.
    play(kEnqAck + "\x06\r" + "\x06\r");
    DnetRequest r = read_entry();
    r.direction = DNET_DIR_WRITE;
    r.data = {0x34, 0x12};
    EXPECT_EQ(dquarvo_do_write_request(&c_, &r), 0);
    EXPECT_EQ(sent(), std::string("N!\x05") + "\x01" "01810001000400\x17" "0D" + "\x02" "3412\x03" "04" + "\x04");
}

// Uses the default timeouts: no `short_waits` here, so only this test pays the full wait.
TEST(DnetSilent, OneEnquiryWithTheLineTimeouts) {
    // The one test that waits out the real enquiry time-out: 500 + 4 x 50 ms.
    qvtest::TestLine line;
    ASSERT_TRUE(line.ok());
    DnetConn c;
    ASSERT_EQ(dnet_open(&c, line.path(), 9600, 2, 1, 8, DNET_MODE_ASCII), 0);
    dnet_queue_read(&c, 7, '1', 1, 2);
    dnet_flush(&c);
    EXPECT_EQ(c.queue[0].status, DNET_HANDSHAKE_FAILED);
    dnet_close(&c);
}

} // namespace
