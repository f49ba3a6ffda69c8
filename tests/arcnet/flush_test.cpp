// The flush of the ARCNET/XKV protocol state against stations driven by the
// test on a bus of its own. The response time-out is shortened through the
// state's time-out field instead of waiting 10 s.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "networks/arcnet/arcnet_xkv.h"
#include "support.h"

using arctest::BusDir;
using arctest::Station;

namespace {

// The protocol state's own node on the bus.
constexpr int kOwn = 100;

// 16-bit fields are little-endian: bytes 0x23 0x00 read as 35.
uint16_t get16(const std::vector<uint8_t>& p, size_t at) { return static_cast<uint16_t>(p[at] | p[at + 1] << 8); }
void put16(std::vector<uint8_t>& p, size_t at, unsigned v) {
    p[at] = static_cast<uint8_t>(v);
    p[at + 1] = static_cast<uint8_t>(v >> 8);
}

// The answer a controller gives to a read request of INT32 entries: the
// values 1000 + setpoint, every entry with status 0.
std::vector<uint8_t> respond(const std::vector<uint8_t>& request) {
    std::vector<uint8_t> r = request;
    std::swap(r[0], r[1]);
    put16(r, 8, 35);
    const int n = get16(request, 24);
    for (int i = 0; i < n; i++) {
        put16(r, 28 + 10 * i + 4, 0);
        const unsigned v = 1000u + get16(request, 28 + 10 * i + 6);
        put16(r, 28 + 10 * n + 4 * i, v);
        put16(r, 28 + 10 * n + 4 * i + 2, 0);
    }
    return r;
}

// A protocol state connected to the bus as node 100, with a short time-out.
class FlushTest : public ::testing::Test {
protected:
    // The bus_ member is built before SetUp runs, so the bus directory exists when the state
    // connects. The 300 ms time-out keeps the unanswered-read tests short.
    void SetUp() override {
        st_ = arcnet_xkv_state_new();
        st_->conn = arcnet_connect("arc0");
        ASSERT_NE(st_->conn, nullptr);
        st_->node = kOwn;
        ASSERT_EQ(arcnet_set_node(st_->conn, kOwn), 0);
        st_->timeout_ms = 300;
    }
    // Joins the peer thread before the connection and state are freed.
    void TearDown() override {
        if (peer_.joinable()) peer_.join();
        arcnet_release(st_->conn);
        arcnet_xkv_state_free(st_);
    }
    // Runs fn on its own thread with the station, while the test flushes.
    void run_peer(Station& station, std::function<void(Station&)> fn) {
        // The station is captured by reference, so it must stay alive until peer_ is joined.
        peer_ = std::thread([&station, fn] { fn(station); });
    }
    int lookup(int node, int setpoint, int32_t* value = nullptr) {
        return arcnet_xkv_lookup(st_, node, setpoint, value, nullptr);
    }

    BusDir bus_;
    arcnet_xkv_state* st_ = nullptr;
    std::thread peer_;
};

// Nobody answers here: writes need no response, so the flush returns at once with success.
TEST_F(FlushTest, WritesGoOutOnePacketPerNodeAndWaitForNothing) {
    Station seven(7), eight(8);
    arcnet_xkv_queue_write(st_, 7, 10, XKV_INT32, 42, 0);
    arcnet_xkv_queue_write(st_, 7, 11, XKV_FLOAT, 0, 2.5f);
    arcnet_xkv_queue_write(st_, 8, 10, XKV_INT32, -3, 0);
    EXPECT_EQ(arcnet_xkv_flush(st_), 0);
    std::vector<uint8_t> p = seven.read(2000);
    // Both writes to node 7 share one packet: 28 header bytes plus 14 per write entry, made of a
    // 10-byte entry and 4 data bytes.
    ASSERT_EQ(p.size(), 28u + 2 * 14);
    EXPECT_EQ(get16(p, 22), 2); // write
    EXPECT_EQ(get16(p, 24), 2);
    EXPECT_EQ(seven.read(0).size(), 0u);
    EXPECT_EQ(eight.read(2000).size(), 28u + 14);
    int32_t v = 0;
    EXPECT_EQ(lookup(7, 10, &v), 0);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(lookup(7, 11, &v), 0);
    EXPECT_EQ(v, 3); // 2.5 rounded
    EXPECT_EQ(lookup(8, 10, &v), 0);
    EXPECT_EQ(v, -3);
    // Setpoint 11 was only written to node 7, so node 8 has no result for it.
    EXPECT_EQ(lookup(8, 11), ARCNET_SETPOINT_NOT_FOUND);
}

// Twelve reads for node 7 need two packets of 10 and 2. Each request is answered twice: first with
// a wrong task and a bad first value, then correctly. Every value coming out as 1000 + s shows the
// wrong-task reply was ignored.
TEST_F(FlushTest, ReadsAreAnsweredOneAtATimeAndALateResponseIsDropped) {
    Station seven(7);
    for (int s = 1; s <= 12; s++) arcnet_xkv_queue_read(st_, 7, s, XKV_INT32);
    run_peer(seven, [](Station& me) {
        for (int i = 0; i < 2; i++) {
            std::vector<uint8_t> req = me.read(5000);
            if (req.empty()) return;
            std::vector<uint8_t> late = respond(req);
            // The uint8_t addition wraps, so task 200 would become 44.
            late[7] = static_cast<uint8_t>(late[7] + 100); // an earlier request's task
            // Puts 0xDEAD in the first value slot, right after the entries, so the stray reply
            // would be seen if it were accepted.
            put16(late, 28 + 10 * get16(req, 24), 0xDEAD);
            me.write(late);
            me.write(respond(req));
        }
    });
    EXPECT_EQ(arcnet_xkv_flush(st_), 0);
    for (int s = 1; s <= 12; s++) {
        int32_t v = 0;
        EXPECT_EQ(lookup(7, s, &v), 0) << s;
        EXPECT_EQ(v, 1000 + s);
    }
}

// Node 7's silence times out its own read and the read for node 8 queued behind it, yet the write
// to 8 still counts as done and the pending list is emptied.
TEST_F(FlushTest, AnUnansweredReadTimesOutWithEveryReadBehindIt) {
    Station seven(7), eight(8);
    arcnet_xkv_queue_read(st_, 7, 1, XKV_INT32);
    arcnet_xkv_queue_read(st_, 8, 1, XKV_INT32);
    arcnet_xkv_queue_write(st_, 8, 2, XKV_INT32, 5, 0);
    EXPECT_EQ(arcnet_xkv_flush(st_), 0); // nobody answers; the flush itself succeeds
    EXPECT_EQ(lookup(7, 1), ARCNET_TIMEOUT);
    EXPECT_EQ(lookup(8, 1), ARCNET_TIMEOUT);
    EXPECT_EQ(lookup(8, 2), 0); // the write went out
    EXPECT_EQ(list_count(st_->pending), 0);
    // After the reset, even the finished write's result is gone.
    arcnet_xkv_reset(st_);
    EXPECT_EQ(lookup(8, 2), ARCNET_SETPOINT_NOT_FOUND);
}

// What the asked station sends back, and what the flush and the result say.
struct Reply {
    const char* what;
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> make;
    int flush_rc;
    int result_rc;
};

// Each case edits respond's output. Byte 8 set to 36 marks a request; a 30-byte cut ends inside
// the first entry; count 33 is over the limit; the first entry's status sits at byte 32 and its
// offset at 36. Status codes only fail the result, not the flush.
const Reply kReplies[] = {
    {"request echoed with our owner", [](const std::vector<uint8_t>& q) { auto r = respond(q); put16(r, 8, 36); return r; },
     ARCNET_UNEXPECTED_PACKET, ARCNET_UNEXPECTED_PACKET},
    {"response cut short", [](const std::vector<uint8_t>& q) { auto r = respond(q); r.resize(30); return r; },
     ARCNET_ILLEGAL_PACKET, ARCNET_ILLEGAL_PACKET},
    {"count 33", [](const std::vector<uint8_t>& q) { auto r = respond(q); put16(r, 24, 33); return r; },
     ARCNET_ILLEGAL_PACKET, ARCNET_ILLEGAL_PACKET},
    {"status 16", [](const std::vector<uint8_t>& q) { auto r = respond(q); put16(r, 32, 16); return r; }, 0,
     ARCNET_ILLEGAL_FORMAT},
    {"status 32", [](const std::vector<uint8_t>& q) { auto r = respond(q); put16(r, 32, 32); return r; }, 0,
     ARCNET_UNKNOWN_SETPOINT},
    {"status 7", [](const std::vector<uint8_t>& q) { auto r = respond(q); put16(r, 32, 7); return r; }, 0,
     ARCNET_SETPOINT_READ_ERROR},
    {"offset past the data", [](const std::vector<uint8_t>& q) { auto r = respond(q); put16(r, 36, 400); return r; },
     0, ARCNET_ILLEGAL_PACKET},
    {"no entries", [](const std::vector<uint8_t>& q) { auto r = respond(q); put16(r, 24, 0); r.resize(28); return r; },
     0, ARCNET_SETPOINT_NOT_FOUND},
};

// Each case runs a second thread that answers node 8 normally, showing that one bad reply does not
// stop the next read. The reset clears the results before the next case.
TEST_F(FlushTest, EachBadReplyGivesItsCodeAndTheNextReadStillRuns) {
    Station seven(7), eight(8);
    for (const Reply& reply : kReplies) {
        SCOPED_TRACE(reply.what);
        arcnet_xkv_queue_read(st_, 7, 1, XKV_INT32);
        arcnet_xkv_queue_read(st_, 8, 1, XKV_INT32);
        run_peer(seven, [&reply](Station& me) {
            auto q = me.read(5000);
            if (!q.empty()) me.write(reply.make(q));
        });
        std::thread other([&eight] {
            auto q = eight.read(5000);
            if (!q.empty()) eight.write(respond(q));
        });
        EXPECT_EQ(arcnet_xkv_flush(st_), reply.flush_rc);
        other.join();
        peer_.join();
        EXPECT_EQ(lookup(7, 1), reply.result_rc);
        int32_t v = 0;
        EXPECT_EQ(lookup(8, 1, &v), 0);
        EXPECT_EQ(v, 1001);
        arcnet_xkv_reset(st_);
    }
}

// The send to node 9 fails; both the write and the read for 9 carry that code, and the flush
// returns it, yet node 7's read still completes.
TEST_F(FlushTest, AFailedSendFailsOnlyItsOwnRequests) {
    Station seven(7);
    arcnet_xkv_queue_write(st_, 9, 1, XKV_INT32, 1, 0); // nobody at 9
    arcnet_xkv_queue_read(st_, 9, 2, XKV_INT32);
    arcnet_xkv_queue_read(st_, 7, 3, XKV_INT32);
    run_peer(seven, [](Station& me) { me.write(respond(me.read(5000))); });
    EXPECT_EQ(arcnet_xkv_flush(st_), ARCNET_WRITE_FAILED);
    EXPECT_EQ(lookup(9, 1), ARCNET_WRITE_FAILED);
    EXPECT_EQ(lookup(9, 2), ARCNET_WRITE_FAILED);
    int32_t v = 0;
    EXPECT_EQ(lookup(7, 3, &v), 0);
    EXPECT_EQ(v, 1003);
}

// The flush marks the queued read as disconnected and drops it, so a second flush has nothing to
// send.
TEST_F(FlushTest, WithoutAConnectionNothingReachesTheBus) {
    Station seven(7);
    arcnet_release(st_->conn);
    st_->conn = nullptr;
    arcnet_xkv_queue_read(st_, 7, 1, XKV_INT32);
    EXPECT_EQ(arcnet_xkv_flush(st_), ARCNET_DISCONNECTED);
    EXPECT_EQ(lookup(7, 1), ARCNET_DISCONNECTED);
    EXPECT_TRUE(seven.read(50).empty());
    EXPECT_EQ(arcnet_xkv_flush(st_), 0); // nothing left to send
}

// While the state waits for node 7, node 7 sends a four-entry read request of its own; the state
// must answer it before node 7 replies to the pending read.
TEST_F(FlushTest, AnotherStationIsAnsweredWhileAReadWaits) {
    Station seven(7);
    arcnet_xkv_queue_read(st_, 7, 1, XKV_INT32);
    std::vector<uint8_t> answer;
    run_peer(seven, [&answer](Station& me) {
        std::vector<uint8_t> ours = me.read(5000);
        // Our own request first: 2991 as INT16, 3000, 2966 as INT32, format 3.
        std::vector<uint8_t> q(28 + 4 * 14, 0);
        q[0] = 7, q[1] = kOwn, q[6] = 9, q[7] = 1; // owner 9 task 1: not the in-flight request
        // Byte 8 = 36 marks a request, byte 22 = 1 a read, and byte 24 holds the count of 4.
        put16(q, 8, 36), put16(q, 22, 1), put16(q, 24, 4);
        const int asks[4][2] = {{2991, 0}, {3000, 4}, {2966, 4}, {2962, 3}};
        for (int i = 0; i < 4; i++) {
            q[28 + 10 * i] = 8, q[29 + 10 * i] = 2, q[30 + 10 * i] = static_cast<uint8_t>(asks[i][1]);
            put16(q, 32 + 10 * i, 0xF0F0), put16(q, 34 + 10 * i, static_cast<unsigned>(asks[i][0]));
        }
        me.write(q);
        answer = me.read(5000);
        // The reply to the state's read is only sent after the answer arrives, so the flush can
        // only succeed if it answers during its wait.
        me.write(respond(ours));
    });
    EXPECT_EQ(arcnet_xkv_flush(st_), 0);
    peer_.join();
    EXPECT_EQ(lookup(7, 1), 0);
    ASSERT_EQ(answer.size(), 28u + 4 * 14);
    // The answer swaps source and destination, keeps owner 9 and task 1 from the question, and
    // marks byte 8 with 35.
    EXPECT_EQ(answer[0], kOwn);
    EXPECT_EQ(answer[1], 7);
    EXPECT_EQ(answer[6], 9);
    EXPECT_EQ(answer[7], 1);
    EXPECT_EQ(get16(answer, 8), 35);
    // The 3000 entry gets 32, as for an unknown setpoint in kReplies, and the format-3 entry gets
    // 16, as for an illegal format.
    const int statuses[4] = {0, 32, 0, 16};
    for (int i = 0; i < 4; i++) EXPECT_EQ(get16(answer, 32 + 10 * i), statuses[i]) << i;
    // Values where the offsets say: 2991 in 2 bytes, then 3000 (0), then 2966.
    EXPECT_EQ(get16(answer, 22 + get16(answer, 36)), kOwn);
    // Offsets count from byte 22: 6 header bytes plus four 10-byte entries put the first value at
    // 46. The 2-byte value and the empty one for 3000 put 2966's value at 48; its offset is read
    // from byte 56, which is entry 2's offset field.
    EXPECT_EQ(get16(answer, 36), 6 + 40);
    EXPECT_EQ(get16(answer, 22 + get16(answer, 56)), 7); // next node after 100: 7
}

} // namespace
