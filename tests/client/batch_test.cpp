// Request batches: queueing, the batch exchange byte for byte, grouping by
// device, reply matching, results and their status codes.
#include "client_fixture.h"

#include "base/list.h"

#include <climits>
#include <cmath>

namespace {

// An item record as the client sends it.
std::string rec(char type, int op, const std::string& item, const std::string& flag, const std::string& extra = "") {
    // A record is the type byte, the op byte, the item and flag texts, then any value bytes.
    // Requests use op 1 and writes op 2 throughout these tests. For example, rec('F', 1, "12",
    // "A") gives 46 01 31 32 00 41 00, the record in the worked example below.
    return std::string{type, static_cast<char>(op)} + text(item) + text(flag) + extra;
}

// A reply entry as the daemon sends it; value empty means none follows.
std::string entry(char type, int status, const std::string& item, const std::string& flag,
                  const std::string& value = "", bool has_value = true) {
    // An empty value forces the has-value byte to 0 and no value bytes follow, whatever has_value
    // says. The worked example's entry is 46 01 00, then "12" and "A" as texts, then the four
    // value bytes the client reads as 21.5.
    has_value = has_value && !value.empty();
    return std::string{type, static_cast<char>(has_value ? 1 : 0), static_cast<char>(status)} + text(item) +
           text(flag) + value;
}

// One float read of Pump, whose id 5 goes little-endian as 05 00. The client sends the 01 01 17
// header and waits for ACK (06). It sends one STX group ended by ETX (03), acks the daemon's reply
// group, and EOT (04) is echoed to end the exchange.
TEST_F(ClientTest, BatchWorkedExample) {
    script_session();
    d.expect(hex("01 01 17")).send(hex("06"));
    d.expect(hex("02 05 00 46 01 31 32 00 41 00 03")).send(hex("06"));
    d.send(hex("02 05 00 46 01 00 31 32 00 41 00 00 00 ac 41 03")).expect(hex("06"));
    d.send(hex("04")).expect(hex("04"));
    start_session();
    ASSERT_EQ(quarvo_request_float(c, "Pump", "12", "A"), 0);
    ASSERT_EQ(quarvo_flush(c), 0);
    expect_finished();
    double value = 0;
    EXPECT_EQ(quarvo_result_float(c, "Pump", "12", "A", &value), 0);
    EXPECT_EQ(value, 21.5);
    int ivalue = 0;
    // A result call with another type than the queued one counts as not in the list, just as
    // another flag does.
    EXPECT_EQ(quarvo_result_integer(c, "Pump", "12", "A", &ivalue), QUARVO_ITEM_NOT_IN_LIST);
    EXPECT_EQ(quarvo_result_float(c, "Pump", "12", "B", &value), QUARVO_ITEM_NOT_IN_LIST);
    // A null value pointer still returns the item's status.
    EXPECT_EQ(quarvo_result_float(c, "Pump", "12", "A", nullptr), 0);
}

// Without a connection, flush refuses at once. With one, an empty queue flushes to 0 without
// sending any bytes, since the script expects none.
TEST_F(ClientTest, EmptyBatchSendsNothingAndIdleClientRefuses) {
    EXPECT_EQ(quarvo_flush(c), QUARVO_NO_CONNECTION);
    script_session();
    start_session();
    EXPECT_EQ(quarvo_flush(c), 0);
    EXPECT_EQ(quarvo_request_float(c, "Pump", "1", ""), 0);  // queueing needs no connection
    quarvo_disconnect(c);
    // An item waiting in the queue does not stop flush from refusing after disconnect.
    EXPECT_EQ(quarvo_flush(c), QUARVO_NO_CONNECTION);
    expect_finished();
}

// Integer and float writes carry four value bytes after the texts. Buffer writes carry a length
// and then the data, and a buffer read carries the length asked for. Integer and float reads carry
// nothing.
TEST_F(ClientTest, ItemRecordsOfEveryKind) {
    script_session();
    const unsigned char raw[] = {0x00, 0x01, 0x02, 0xff};
    d.expect(hex("01 01 17")).send(ACK);
    d.expect(STX + u16(5) + rec('I', 2, "10", "", i32(-2)) + rec('F', 2, "11", "B", f32(1.25f)) +
             rec('S', 2, "12", "", i32(4) + hex("00 01 02 ff")) + rec('S', 1, "13", "C", i32(8)) +
             rec('I', 1, "14", "") + rec('F', 1, "15", "") + rec('S', 2, "16", "", i32(0)) + ETX)
        .send(ACK);
    // A reply group with no entries leaves every item unanswered.
    d.send(STX + u16(5) + ETX).expect(ACK).send(EOT).expect(EOT);
    start_session();
    // A null flag goes out as an empty text, the same record as flag "".
    EXPECT_EQ(quarvo_write_integer(c, "Pump", "10", nullptr, -2), 0);
    EXPECT_EQ(quarvo_write_float(c, "Pump", "11", "B", 1.25), 0);
    EXPECT_EQ(quarvo_write_buf(c, "Pump", "12", "", raw, 4), 0);
    EXPECT_EQ(quarvo_request_buf(c, "Pump", "13", "C", 8), 0);
    EXPECT_EQ(quarvo_request_integer(c, "Pump", "14", ""), 0);
    EXPECT_EQ(quarvo_request_float(c, "Pump", "15", ""), 0);
    EXPECT_EQ(quarvo_write_buf(c, "Pump", "16", "", nullptr, 5), 0);  // no data: empty buffer
    EXPECT_EQ(quarvo_flush(c), 0);
    expect_finished();
    // Unanswered items stay "not processed"; a write's own value reads back.
    int v = 0;
    EXPECT_EQ(quarvo_result_integer(c, "Pump", "10", "", &v), QUARVO_NOT_PROCESSED);
    // The write keeps the value it was queued with even though no entry answered it.
    EXPECT_EQ(v, -2);
}

// Groups go out by ascending device id, Fan 3 before Valve 7, and each keeps queue order. Every
// group but the last ends with ETB and the last with ETX. The daemon may answer groups in another
// order, and items without an entry stay not processed.
TEST_F(ClientTest, ItemsAreGroupedAndSortedByDeviceKeepingQueueOrder) {
    script_session();
    d.expect(hex("01 01 17")).send(ACK);
    d.expect(STX + u16(3) + rec('F', 1, "b", "") + rec('F', 1, "d", "") + ETB).send(ACK);
    d.expect(STX + u16(7) + rec('F', 1, "a", "") + rec('F', 1, "c", "") + ETX).send(ACK);
    d.send(STX + u16(7) + entry('F', 0, "c", "", f32(3)) + ETB).expect(ACK);
    d.send(STX + u16(3) + entry('F', 0, "b", "", f32(2)) + ETX).expect(ACK).send(EOT).expect(EOT);
    // Flushed again without reset: the sorted list goes out again.
    d.expect(hex("01 01 17")).send(ACK);
    d.expect(STX + u16(3) + rec('F', 1, "b", "") + rec('F', 1, "d", "") + ETB).send(ACK);
    d.expect(STX + u16(7) + rec('F', 1, "a", "") + rec('F', 1, "c", "") + ETX).send(ACK);
    // This time the reply carries only an empty Fan group, so nothing new is matched.
    d.send(STX + u16(3) + ETX).expect(ACK).send(EOT).expect(EOT);
    start_session();
    EXPECT_EQ(quarvo_request_float(c, "Valve", "a", ""), 0);
    EXPECT_EQ(quarvo_request_float(c, "Fan", "b", ""), 0);
    EXPECT_EQ(quarvo_request_float(c, "Valve", "c", ""), 0);
    EXPECT_EQ(quarvo_request_float(c, "Fan", "d", ""), 0);
    EXPECT_EQ(quarvo_flush(c), 0);
    double v = 0;
    EXPECT_EQ(quarvo_result_float(c, "Valve", "c", "", &v), 0);
    EXPECT_EQ(v, 3.0);
    EXPECT_EQ(quarvo_result_float(c, "Fan", "b", "", &v), 0);
    EXPECT_EQ(v, 2.0);
    EXPECT_EQ(quarvo_result_float(c, "Valve", "a", "", &v), QUARVO_NOT_PROCESSED);
    EXPECT_EQ(quarvo_flush(c), 0);
    expect_finished();
}

// Priority 0 or below sends command byte 01, and priority above 0 sends 08; the rest of the
// exchange is identical. Each case gets a fresh client and daemon.
TEST(Batch, PriorityChoosesTheCommand) {
    const std::pair<int, const char*> cases[] = {{0, "01 01 17"}, {-5, "01 01 17"}, {1, "01 08 17"}, {9, "01 08 17"}};
    for (auto [prio, header] : cases) {
        SCOPED_TRACE(prio);
        QuarvoClient* c = quarvo_new();
        qvtest::FakeDaemon d;
        script_login(d);
        script_devices(d, {{5, 0, "Pump", "", ""}});
        d.expect(hex(header)).send(ACK).expect(STX + u16(5) + rec('I', 1, "1", "") + ETX).send(ACK);
        d.send(STX + u16(5) + ETX).expect(ACK).send(EOT).expect(EOT);
        d.start();
        ASSERT_EQ(quarvo_connect(c, "127.0.0.1", d.port(), "u", "p"), 0);
        ASSERT_EQ(quarvo_sync_devicelist(c), 0);
        ASSERT_EQ(quarvo_request_integer(c, "Pump", "1", ""), 0);
        EXPECT_EQ(quarvo_flush_with_prio(c, prio), 0);
        EXPECT_TRUE(d.finish()) << d.error();
        quarvo_delete(c);
    }
}

// An entry matches on device, type, item and flag, with letter case counted. Every matching item
// takes it: both duplicates of "1"/"A" and also the float write of "2". Where two entries hit one
// item the later wins, so status 2 then 0 gives 0 with -2.75.
TEST_F(ClientTest, ReplyEntriesUpdateEveryMatchingItem) {
    script_session();
    d.expect(hex("01 01 17")).send(ACK);
    d.expect(STX + u16(5) + rec('F', 1, "1", "A") + rec('F', 1, "1", "A") + rec('F', 2, "2", "", f32(0)) +
             rec('F', 1, "2", "") + rec('I', 1, "3", "") + rec('I', 1, "x", "") + ETX)
        .send(ACK);
    d.send(STX + u16(5) + entry('F', 2, "1", "A", f32(1)) + entry('F', 0, "1", "A", f32(-2.75f)) +
           entry('F', 0, "2", "", f32(8)) + entry('I', 0, "3", "", i32(-7)) +
           entry('I', 0, "X", "", i32(99)) +            // other letter case: no match
           entry('I', 0, "x", "A", i32(98)) +           // other flag: no match
           entry('F', 0, "x", "", f32(97)) +            // other type: no match
           entry('Q', 0, "x", "") +                     // unknown type without value: ignored
           ETB)
        .expect(ACK);
    d.send(STX + u16(7) + entry('I', 0, "x", "", i32(96)) + ETX).expect(ACK);  // other device
    d.send(EOT).expect(EOT);
    start_session();
    quarvo_request_float(c, "Pump", "1", "A");
    quarvo_request_float(c, "Pump", "1", "A");
    quarvo_write_float(c, "Pump", "2", "", 0);
    // A null flag matches the entry sent with an empty flag.
    quarvo_request_float(c, "Pump", "2", nullptr);
    quarvo_request_integer(c, "Pump", "3", "");
    quarvo_request_integer(c, "Pump", "x", "");
    ASSERT_EQ(quarvo_flush(c), 0);
    expect_finished();
    double f = 0;
    EXPECT_EQ(quarvo_result_float(c, "Pump", "1", "A", &f), 0);
    EXPECT_EQ(f, -2.75);
    EXPECT_EQ(quarvo_result_float(c, "Pump", "2", "", &f), 0);  // the write, updated too
    EXPECT_EQ(f, 8.0);
    int i = 0;
    EXPECT_EQ(quarvo_result_integer(c, "Pump", "3", "", &i), 0);
    EXPECT_EQ(i, -7);
    // Every entry for x differed in case, flag, type or device, so x stays not processed.
    EXPECT_EQ(quarvo_result_integer(c, "Pump", "x", "", &i), QUARVO_NOT_PROCESSED);
}

// Items 0 to 59 go round-robin to Pump, Fan and Valve (i % 3 gives 0, 1, 2). Item 57 lands on Pump
// and reuses the name "0", so Pump queues "0" twice. Groups go out Fan 3, Pump 5, Valve 7, and the
// replies come in the reverse order.
TEST_F(ClientTest, LargeBatchMatchesEveryItemIncludingDuplicates) {
    // Enough items that the lookup table grows while queueing.
    const char* names[] = {"Pump", "Fan", "Valve"};
    std::string groups[3], replies[3];
    for (int i = 0; i < 60; ++i) {
        int dev = i % 3;
        std::string item = i == 57 ? "0" : std::to_string(i);  // repeats the first item of Pump
        groups[dev] += rec('I', 1, item, "");
        // Each entry carries 1000 + i, so Pump's two "0" entries carry 1000 and 1057.
        replies[dev] += entry('I', 0, item, "", i32(1000 + i));
    }
    script_session();
    d.expect(hex("01 01 17")).send(ACK);
    d.expect(STX + u16(3) + groups[1] + ETB).send(ACK);
    d.expect(STX + u16(5) + groups[0] + ETB).send(ACK);
    d.expect(STX + u16(7) + groups[2] + ETX).send(ACK);
    d.send(STX + u16(7) + replies[2] + ETB).expect(ACK);
    d.send(STX + u16(5) + replies[0] + ETB).expect(ACK);
    d.send(STX + u16(3) + replies[1] + ETX).expect(ACK).send(EOT).expect(EOT);
    start_session();
    for (int i = 0; i < 60; ++i)
        ASSERT_EQ(quarvo_request_integer(c, names[i % 3], i == 57 ? "0" : std::to_string(i).c_str(), ""), 0);
    ASSERT_EQ(quarvo_flush(c), 0);
    expect_finished();
    for (int i = 1; i < 60; ++i) {
        if (i == 57) continue;
        int v = 0;
        EXPECT_EQ(quarvo_result_integer(c, names[i % 3], std::to_string(i).c_str(), "", &v), 0);
        EXPECT_EQ(v, 1000 + i);
    }
    int v = 0;
    EXPECT_EQ(quarvo_result_integer(c, "Pump", "0", "", &v), 0);  // both took the last matching entry
    // Both "0" items match both entries, and the later one, 1057, wins for each.
    EXPECT_EQ(v, 1057);
}

TEST_F(ClientTest, IdenticalItemsTakeTheLastEntryAndTheLastValue) {
    // Two identical integer writes and two identical buffer reads: the
    // status comes from the last entry, a number from the last entry that
    // carried one, a buffer from the last entry (none: empty). A second
    // flush sends the numbers the first one left in the items.
    script_session();
    d.expect(hex("01 01 17")).send(ACK);
    d.expect(STX + u16(5) + rec('I', 2, "5", "", i32(1)) + rec('I', 2, "5", "", i32(2)) +
             rec('S', 1, "6", "", i32(4)) + rec('S', 1, "6", "", i32(4)) + ETX)
        .send(ACK);
    // The second integer entry has status 2 and no value, so the status becomes failed while the
    // number stays 10 from the first entry. The second buffer entry has no value, so the buffer
    // ends empty.
    d.send(STX + u16(5) + entry('I', 0, "5", "", i32(10)) + entry('I', 2, "5", "") +
           entry('S', 0, "6", "", i32(2) + hex("aa bb")) + entry('S', 0, "6", "") + ETX)
        .expect(ACK);
    d.send(EOT).expect(EOT);
    d.expect(hex("01 01 17")).send(ACK);
    // Both writes now carry 10, the number the reply left. The buffer reads ask for length 0, the
    // size of the empty buffer the last entry left.
    d.expect(STX + u16(5) + rec('I', 2, "5", "", i32(10)) + rec('I', 2, "5", "", i32(10)) +
             rec('S', 1, "6", "", i32(0)) + rec('S', 1, "6", "", i32(0)) + ETX)
        .send(ACK);
    // Only the buffer items are answered this time, and both take the single byte cc.
    d.send(STX + u16(5) + entry('S', 0, "6", "", i32(1) + hex("cc")) + ETX).expect(ACK).send(EOT).expect(EOT);
    start_session();
    quarvo_write_integer(c, "Pump", "5", "", 1);
    quarvo_write_integer(c, "Pump", "5", "", 2);
    quarvo_request_buf(c, "Pump", "6", "", 4);
    quarvo_request_buf(c, "Pump", "6", "", 4);
    ASSERT_EQ(quarvo_flush(c), 0);
    int i = 0;
    EXPECT_EQ(quarvo_result_integer(c, "Pump", "5", "", &i), QUARVO_OPERATION_FAILED);
    EXPECT_EQ(i, 10);
    unsigned char buf[4] = {1, 1, 1, 1};
    EXPECT_EQ(quarvo_result_buf(c, "Pump", "6", "", buf, sizeof buf), 0);
    // An empty buffer result overwrites all four output bytes with zeros.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), std::string(4, '\0'));
    ASSERT_EQ(quarvo_flush(c), 0);
    expect_finished();
    EXPECT_EQ(quarvo_result_buf(c, "Pump", "6", "", buf, sizeof buf), 0);
    EXPECT_EQ(buf[0], 0xcc);
    EXPECT_EQ(quarvo_result_integer(c, "Pump", "5", "", &i), QUARVO_OPERATION_FAILED);  // not answered again
}

TEST_F(ClientTest, ManyIdenticalItemsAreAllAnswered) {
    // 200,000 identical reads (answered one entry each) next to a distinct
    // one; with a cost per entry that grew with the duplicates this batch
    // would not end in any useful time.
    const int n = 200000;
    std::string group, reply;
    for (int k = 0; k < n; ++k) {
        group += rec('F', 1, "7", "A");
        reply += entry('F', 0, "7", "A", f32(static_cast<float>(k)));
    }
    script_session();
    d.expect(hex("01 01 17")).send(ACK);
    d.expect(STX + u16(5) + group + rec('F', 1, "8", "") + ETX).send(ACK);
    d.send(STX + u16(5) + reply + entry('F', 0, "8", "", f32(0.5f)) + ETX).expect(ACK).send(EOT).expect(EOT);
    start_session();
    // All n identical items and item 8 go out in one Pump group, in queue order.
    for (int k = 0; k < n; ++k) ASSERT_EQ(quarvo_request_float(c, "Pump", "7", "A"), 0);
    ASSERT_EQ(quarvo_request_float(c, "Pump", "8", ""), 0);
    ASSERT_EQ(quarvo_flush(c), 0);
    expect_finished();
    double f = 0;
    EXPECT_EQ(quarvo_result_float(c, "Pump", "7", "A", &f), 0);
    // Each duplicate took every entry in turn, so all of them end with the last value, n - 1.
    EXPECT_EQ(f, n - 1.0);
    EXPECT_EQ(quarvo_result_float(c, "Pump", "8", "", &f), 0);
    EXPECT_EQ(f, 0.5);
}

// Entry status 0 gives success, 1 not processed, and 4 no access; 2 and 255 both give operation
// failed. Each item is named after its status, so each entry matches exactly one item.
TEST_F(ClientTest, ItemStatusGivesTheResultCode) {
    const std::pair<int, int> cases[] = {{0, 0}, {1, QUARVO_NOT_PROCESSED}, {4, QUARVO_NO_ACCESS},
                                         {2, QUARVO_OPERATION_FAILED}, {255, QUARVO_OPERATION_FAILED}};
    script_session();
    d.expect(hex("01 01 17")).send(ACK);
    std::string sent, reply;
    for (auto [status, code] : cases) {
        sent += rec('I', 1, std::to_string(status), "");
        reply += entry('I', status, std::to_string(status), "", i32(status + 100));
    }
    d.expect(STX + u16(5) + sent + ETX).send(ACK);
    d.send(STX + u16(5) + reply + ETX).expect(ACK).send(EOT).expect(EOT);
    start_session();
    for (auto [status, code] : cases) quarvo_request_integer(c, "Pump", std::to_string(status).c_str(), "");
    ASSERT_EQ(quarvo_flush(c), 0);
    expect_finished();
    for (auto [status, code] : cases) {
        int v = 0;
        EXPECT_EQ(quarvo_result_integer(c, "Pump", std::to_string(status).c_str(), "", &v), code) << status;
        EXPECT_EQ(v, status + 100) << "value copied whatever the status";
    }
}

// A result copies at most the output size. A 4-byte output of the 10-byte buffer gets "0123" and
// the byte past it stays 0xAA; a 16-byte output gets the ten bytes and six zeros.
TEST_F(ClientTest, BufferResultsAreZeroFilledAndCut) {
    script_session();
    d.expect(hex("01 01 17")).send(ACK);
    d.expect(STX + u16(5) + rec('S', 1, "b", "", i32(10)) + rec('S', 1, "e", "", i32(3)) + ETX).send(ACK);
    d.send(STX + u16(5) + entry('S', 0, "b", "", i32(10) + "0123456789") + entry('S', 2, "e", "") + ETX)
        .expect(ACK)
        .send(EOT)
        .expect(EOT);
    start_session();
    quarvo_request_buf(c, "Pump", "b", "", 10);
    quarvo_request_buf(c, "Pump", "e", "", 3);
    ASSERT_EQ(quarvo_flush(c), 0);
    expect_finished();
    unsigned char out[16];
    memset(out, 0xAA, sizeof out);
    EXPECT_EQ(quarvo_result_buf(c, "Pump", "b", "", out, 4), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "0123");
    EXPECT_EQ(out[4], 0xAA);
    memset(out, 0xAA, sizeof out);
    EXPECT_EQ(quarvo_result_buf(c, "Pump", "b", "", out, 16), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 16), "0123456789"s + std::string(6, '\0'));
    memset(out, 0xAA, sizeof out);
    // A failed entry without a value leaves an empty buffer, so all 8 output bytes become zero and
    // nothing past them is written.
    EXPECT_EQ(quarvo_result_buf(c, "Pump", "e", "", out, 8), QUARVO_OPERATION_FAILED);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 8), std::string(8, '\0'));
    EXPECT_EQ(out[8], 0xAA);
    // A null output only reports the status. An item never queued is not in the list.
    EXPECT_EQ(quarvo_result_buf(c, "Pump", "b", "", nullptr, 16), 0);
    EXPECT_EQ(quarvo_result_buf(c, "Pump", "c", "", out, 16), QUARVO_ITEM_NOT_IN_LIST);
}

// Names match whole and with case, and a null name never matches. A lookup that finds a device
// moves it to the front, even when the result call then fails as not in list. The order goes
// Valve, Pump, Fan, then Fan first.
TEST_F(ClientTest, DeviceLookupIsExactAndMovesTheDeviceToTheFront) {
    script_session();
    start_session();
    EXPECT_EQ(quarvo_request_float(c, "pump", "1", ""), QUARVO_DEVICE_NOT_FOUND);
    EXPECT_EQ(quarvo_request_float(c, "Pum", "1", ""), QUARVO_DEVICE_NOT_FOUND);
    EXPECT_EQ(quarvo_request_float(c, nullptr, "1", ""), QUARVO_DEVICE_NOT_FOUND);
    EXPECT_EQ(quarvo_result_float(c, "Nobody", "1", "", nullptr), QUARVO_DEVICE_NOT_FOUND);
    EXPECT_STREQ(quarvo_get_first_device(c, nullptr)->name, "Pump");
    EXPECT_EQ(quarvo_request_float(c, "Valve", "1", ""), 0);
    EXPECT_STREQ(quarvo_get_first_device(c, nullptr)->name, "Valve");
    EXPECT_STREQ(quarvo_get_nth_device(c, 1)->name, "Pump");
    EXPECT_STREQ(quarvo_get_nth_device(c, 2)->name, "Fan");
    EXPECT_EQ(quarvo_result_float(c, "Fan", "1", "", nullptr), QUARVO_ITEM_NOT_IN_LIST);
    EXPECT_STREQ(quarvo_get_first_device(c, nullptr)->name, "Fan");
    EXPECT_EQ(quarvo_get_device_count(c), 3);
    // After reset the earlier Valve item is gone, so its result is not in the list.
    quarvo_reset(c);
    EXPECT_EQ(quarvo_result_float(c, "Valve", "1", "", nullptr), QUARVO_ITEM_NOT_IN_LIST);
    expect_finished();
}

// A device listed with id 0 is found by no request.
TEST_F(ClientTest, DeviceWithIdZeroCannotBeAddressed) {
    script_login(d);
    script_devices(d, {{0, 0, "Zero", "", ""}});
    d.start();
    ASSERT_EQ(quarvo_connect(c, "127.0.0.1", d.port(), "u", "p"), 0);
    ASSERT_EQ(quarvo_sync_devicelist(c), 0);
    EXPECT_EQ(quarvo_request_integer(c, "Zero", "1", ""), QUARVO_DEVICE_NOT_FOUND);
    expect_finished();
}

// Every failure of the batch exchange, for one float read of Pump item 1.
TEST(Batch, FailuresOfTheExchange) {
    const std::string group = STX + u16(5) + rec('F', 1, "1", "") + ETX;
    const std::string ok_entry = entry('F', 0, "1", "", f32(4));
    // Each case scripts the daemon's side after the 01 01 17 header, then the daemon closes the
    // connection. Flush must return rc, write to stderr only when warns is set, and leave the item
    // with item_rc.
    struct Case {
        const char* what;
        std::vector<std::pair<bool, std::string>> steps;  // after the header: (daemon sends?, bytes)
        int rc;
        bool warns;
        // item_rc is 0 only in the two cases where the whole reply group arrived, and 14 in all
        // others.
        int item_rc;  // result code of the item afterwards
    } cases[] = {
        {"header answered with NAK", {{true, hex("15")}}, QUARVO_NOT_ACKNOWLEDGED, false, 14},
        {"closed instead of ACK", {}, QUARVO_SOCKET_READ_FAILED, false, 14},
        {"group answered with NAK", {{true, ACK}, {false, group}, {true, hex("15")}}, QUARVO_NOT_ACKNOWLEDGED,
         false, 14},
        {"group not answered", {{true, ACK}, {false, group}}, QUARVO_SOCKET_READ_FAILED, false, 14},
        {"reply not opened with STX", {{true, ACK}, {false, group}, {true, ACK + hex("03")}},
         QUARVO_UNEXPECTED_RESPONSE, true, 14},
        {"closed inside the device id", {{true, ACK}, {false, group}, {true, ACK + STX + hex("05")}},
         QUARVO_SOCKET_READ_FAILED, false, 14},
        {"closed before the first type", {{true, ACK}, {false, group}, {true, ACK + STX + u16(5)}},
         QUARVO_SOCKET_READ_FAILED, false, 14},
        {"closed inside an entry", {{true, ACK}, {false, group}, {true, ACK + STX + u16(5) + "F\x01\x00" "1"s}},
         QUARVO_SOCKET_READ_FAILED, false, 14},
        {"closed inside a value", {{true, ACK}, {false, group}, {true, ACK + STX + u16(5) + ok_entry.substr(0, 7)}},
         QUARVO_SOCKET_READ_FAILED, false, 14},
        {"value with unknown type", {{true, ACK}, {false, group}, {true, ACK + STX + u16(5) + entry('X', 0, "1", "", i32(1))}},
         QUARVO_INVALID_DATATYPE, false, 14},
        {"negative buffer length", {{true, ACK}, {false, group}, {true, ACK + STX + u16(5) + entry('S', 0, "1", "", i32(-1))}},
         QUARVO_SOCKET_READ_FAILED, false, 14},
        {"huge buffer length", {{true, ACK}, {false, group}, {true, ACK + STX + u16(5) + entry('S', 0, "1", "", i32(0x7fffffff))}},
         QUARVO_SOCKET_READ_FAILED, false, 14},
        {"closed after the last group", {{true, ACK}, {false, group}, {true, ACK + STX + u16(5) + ok_entry + ETX}, {false, ACK}},
         QUARVO_SOCKET_READ_FAILED, false, 0},
        {"not closed with EOT", {{true, ACK}, {false, group}, {true, ACK + STX + u16(5) + ok_entry + ETX}, {false, ACK}, {true, ACK}},
         QUARVO_UNEXPECTED_RESPONSE, false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        QuarvoClient* c = quarvo_new();
        qvtest::FakeDaemon d;
        script_login(d);
        script_devices(d, {{5, 0, "Pump", "", ""}});
        d.expect(hex("01 01 17"));
        for (const auto& [daemon_sends, bytes] : k.steps) {
            if (daemon_sends) d.send(bytes);
            else d.expect(bytes);
        }
        // Closing after the scripted steps makes a client still waiting for bytes fail its read
        // instead of waiting on.
        d.close();
        d.start();
        ASSERT_EQ(quarvo_connect(c, "127.0.0.1", d.port(), "u", "p"), 0);
        ASSERT_EQ(quarvo_sync_devicelist(c), 0);
        ASSERT_EQ(quarvo_request_float(c, "Pump", "1", ""), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(quarvo_flush(c), k.rc);
        // Only the reply that does not open with STX prints this warning.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), k.warns ? "Warning! __sync() called\n" : "");
        EXPECT_EQ(quarvo_result_float(c, "Pump", "1", "", nullptr), k.item_rc);
        // The client still reports a connection after each of these failures, although the daemon
        // closed.
        EXPECT_EQ(quarvo_has_connection(c), 1);
        EXPECT_TRUE(d.finish()) << d.error();
        quarvo_delete(c);
    }
}

// Item and flag are 255 bytes each. The reply's item has four extra bytes and its flag 700 more,
// which are cut so the entry still matches the queued item. The rest is dropped, so the "next"
// entry is read from the right place.
TEST_F(ClientTest, OverlongReplyTextsAreCutAndTheirRestDropped) {
    const std::string item255(255, 'i'), flag255(255, 'f');
    script_session();
    d.expect(hex("01 01 17")).send(ACK);
    d.expect(STX + u16(5) + rec('I', 1, item255, flag255) + rec('I', 1, "next", "") + ETX).send(ACK);
    d.send(STX + u16(5) + entry('I', 0, item255 + "tail", flag255 + std::string(700, 'g'), i32(41)) +
           entry('I', 0, "next", "", i32(42)) + ETX)
        .expect(ACK).send(EOT).expect(EOT);
    start_session();
    quarvo_request_integer(c, "Pump", item255.c_str(), flag255.c_str());
    quarvo_request_integer(c, "Pump", "next", "");
    ASSERT_EQ(quarvo_flush(c), 0);
    expect_finished();
    int v = 0;
    EXPECT_EQ(quarvo_result_integer(c, "Pump", item255.c_str(), flag255.c_str(), &v), 0);
    EXPECT_EQ(v, 41);
    EXPECT_EQ(quarvo_result_integer(c, "Pump", "next", "", &v), 0);
    EXPECT_EQ(v, 42);
}

// Float writes go out as four-byte floats and the item keeps the rounded value, so 0.1 becomes
// 0.1f. 1e300, too large for a float, goes out as infinity, and INT32_MIN goes out unchanged.
TEST_F(ClientTest, WriteFloatValuesAreStoredAsSinglePrecision) {
    script_session();
    d.expect(hex("01 01 17")).send(ACK);
    d.expect(STX + u16(5) + rec('F', 2, "a", "", f32(0.1f)) + rec('F', 2, "b", "", f32(INFINITY)) +
             rec('I', 2, "c", "", i32(INT32_MIN)) + ETX)
        .send(ACK);
    d.send(STX + u16(5) + ETX).expect(ACK).send(EOT).expect(EOT);
    start_session();
    quarvo_write_float(c, "Pump", "a", "", 0.1);
    quarvo_write_float(c, "Pump", "b", "", 1e300);
    quarvo_write_integer(c, "Pump", "c", "", INT32_MIN);
    EXPECT_EQ(quarvo_flush(c), 0);
    double f = 0;
    EXPECT_EQ(quarvo_result_float(c, "Pump", "a", "", &f), QUARVO_NOT_PROCESSED);
    EXPECT_EQ(f, static_cast<double>(0.1f));
    expect_finished();
}

// The request list's order after a flush is that of the list's own stable
// sort by device id: checked on the wire for a mixed batch, and again after
// more items were queued behind the sorted ones.
TEST_F(ClientTest, BatchOrderIsThatOfTheStableListSort) {
    struct Queued {
        uint16_t id;
        std::string name, item;
    };
    // A copy of the fixture's three devices, indexed by the random pick below.
    const Dev by_index[] = {devices[0], devices[1], devices[2]};
    std::vector<Queued> queued;
    // A fixed seed gives the same device sequence on every run.
    unsigned seed = 12345;
    auto add = [&](int n) {
        for (int i = 0; i < n; ++i) {
            seed = seed * 1103515245u + 12345u;
            const Dev& dev = by_index[(seed >> 16) % 3];
            // Items are named by their queue position, so no two are alike.
            queued.push_back({dev.id, dev.name, std::to_string(queued.size())});
        }
    };
    // The groups the list's sort gives for the items queued so far, which
    // then stay in that order.
    auto expected_groups = [&]() {
        // Sorts the queued entries by id with list_sort and stores the result back in queued.
        // Items added later therefore sit behind the sorted ones, as they do in the client after
        // its flush.
        List* list = list_new();
        for (Queued& q : queued) list_append_data(list, &q);
        list_sort(list, [](const void* a, const void* b) {
            // Both ids are uint16_t, so their difference always fits in an int.
            return static_cast<int>(static_cast<const Queued*>(a)->id) - static_cast<const Queued*>(b)->id;
        });
        std::vector<Queued> sorted;
        ListNode* cursor = nullptr;
        for (void* p = list_first(list, &cursor); p; p = list_next(&cursor))
            sorted.push_back(*static_cast<Queued*>(p));
        list_free(list);
        queued = sorted;
        std::string out;
        for (size_t i = 0; i < sorted.size(); ++i) {
            // A group opens at the first item and wherever the id changes, and the group before is
            // closed with ETB.
            if (i == 0 || sorted[i].id != sorted[i - 1].id) {
                if (i > 0) out += ETB;
                out += STX + u16(sorted[i].id);
            }
            out += rec('F', 1, sorted[i].item, "");
        }
        return out + ETX;
    };
    // Scripts one flush: the header, each group part acked on arrival, then an empty reply group
    // for device 3 and the EOT exchange.
    auto script_flush = [&](const std::string& groups) {
        d.expect(hex("01 01 17")).send(ACK);
        // Each group is answered with ACK once it has arrived whole. No id,
        // type or text byte here equals ETB, so every ETB ends a group.
        size_t start = 0;
        for (size_t end = groups.find(ETB); ; end = groups.find(ETB, start)) {
            // Each part ends with its ETB; the last part runs to the end of the string and so
            // includes the ETX.
            std::string part = groups.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
            d.expect(part).send(ACK);
            if (end == std::string::npos) break;
            start = end + 1;
        }
        d.send(STX + u16(3) + ETX).expect(ACK).send(EOT).expect(EOT);
    };
    script_session();
    add(150);
    // first keeps the queue order of the first 150 items, before expected_groups replaces queued
    // with its sorted order.
    std::vector<Queued> first = queued;
    script_flush(expected_groups());
    std::vector<Queued> after_first = queued;
    add(40);
    // second is the sorted first batch followed by the 40 new items. Only those from first.size()
    // on are queued again below.
    std::vector<Queued> second = queued;
    script_flush(expected_groups());
    start_session();
    for (const Queued& q : first) ASSERT_EQ(quarvo_request_float(c, q.name.c_str(), q.item.c_str(), ""), 0);
    ASSERT_EQ(quarvo_flush(c), 0);
    for (size_t i = first.size(); i < second.size(); ++i)
        ASSERT_EQ(quarvo_request_float(c, second[i].name.c_str(), second[i].item.c_str(), ""), 0);
    ASSERT_EQ(quarvo_flush(c), 0);
    expect_finished();
}

// Garbage from the daemon, then a close: every exchange ends with one of
// its failure codes (or success), never a crash, a read past a buffer (the
// sanitizer build) or a wait without end.
TEST(Garbage, RandomRepliesEndEveryExchange) {
    // Bytes that steer the parsers deeper: control bytes, types, small values.
    const char alphabet[] = {'\x00', '\x01', '\x02', '\x03', '\x04', '\x06', '\x17', 'F', 'I', 'S', 'a', '\x05', '\xff'};
    // A fixed seed makes a failing round repeat exactly, and SCOPED_TRACE names the round.
    unsigned seed = 2024;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        std::string garbage;
        const unsigned length = next() % 400;
        for (unsigned i = 0; i < length; ++i)
            garbage.push_back(next() % 4 == 0 ? static_cast<char>(next() & 0xff) : alphabet[next() % sizeof alphabet]);
        // Even rounds feed the garbage to a batch reply after its ACK, STX and device id. Odd
        // rounds feed it to a device list sync (header 01 02 17), and rounds where round % 4 == 1
        // put an STX before it.
        const bool batch = round % 2 == 0;
        QuarvoClient* c = quarvo_new();
        qvtest::FakeDaemon d;
        script_login(d);
        script_devices(d, {{5, 0, "Pump", "", ""}});
        if (batch) {
            d.expect(hex("01 01 17")).send(ACK).expect(STX + u16(5) + rec('S', 1, "a", "", i32(4)) + ETX);
            d.send(ACK + STX + u16(5) + garbage);
        } else {
            d.expect(hex("01 02 17")).send(ACK + (round % 4 == 1 ? STX : "") + garbage);
        }
        d.close();
        d.start();
        ASSERT_EQ(quarvo_connect(c, "127.0.0.1", d.port(), "u", "p"), 0);
        ASSERT_EQ(quarvo_sync_devicelist(c), 0);
        ASSERT_EQ(quarvo_request_buf(c, "Pump", "a", "", 4), 0);
        testing::internal::CaptureStderr();
        int rc = batch ? quarvo_flush(c) : quarvo_sync_devicelist(c);
        testing::internal::GetCapturedStderr();
        // Success or any of these failure codes passes; the point is that the call returns.
        EXPECT_TRUE(rc == 0 || rc == QUARVO_SOCKET_READ_FAILED || rc == QUARVO_NOT_ACKNOWLEDGED ||
                    rc == QUARVO_INVALID_DATATYPE || rc == QUARVO_UNEXPECTED_RESPONSE)
            << rc << " after " << qvtest::to_hex(garbage);
        unsigned char out[8];
        // Reading the item after a broken exchange must not crash, and its status is not checked.
        quarvo_result_buf(c, "Pump", "a", "", out, sizeof out);
        QuarvoCursor cursor = nullptr;
        // Whatever the sync left in the device list must have a name and hardware of bounded
        // length.
        for (DeviceInfo* dev = quarvo_get_first_device(c, &cursor); dev; dev = quarvo_get_next_device(c, &cursor))
            EXPECT_LT(strlen(quarvo_device_get_name(dev)) + strlen(quarvo_device_get_hardware(dev)), 512u);
        EXPECT_TRUE(d.finish()) << d.error();
        quarvo_delete(c);
    }
}

// Reply bytes that arrive one at a time are read as when they come at once.
TEST_F(ClientTest, ReplyArrivingByteByByte) {
    // The bytes are the worked example's, but the daemon's ACK and reply come one byte per send,
    // so the client must gather partial reads.
    script_session();
    d.expect(hex("01 01 17"));
    for (char b : hex("06")) d.send(std::string(1, b));
    d.expect(hex("02 05 00 46 01 31 32 00 41 00 03"));
    // The group's ACK and the whole reply group are sent as single bytes too.
    for (char b : hex("06 02 05 00 46 01 00 31 32 00 41 00 00 00 ac 41 03")) d.send(std::string(1, b));
    d.expect(ACK).send(EOT).expect(EOT);
    start_session();
    ASSERT_EQ(quarvo_request_float(c, "Pump", "12", "A"), 0);
    ASSERT_EQ(quarvo_flush(c), 0);
    expect_finished();
    double value = 0;
    EXPECT_EQ(quarvo_result_float(c, "Pump", "12", "A", &value), 0);
    EXPECT_EQ(value, 21.5);
}

}  // namespace
