// MBAP transport, master and block queue against an in-process peer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <tuple>
#include <vector>

#include "networks/modbus/modbus.h"
#include "peer.h"

using namespace mbtest;

namespace {

// A transport and master connected to a scripted peer; by default the peer
// answers correctly from its bank.
// The 800 ms reply time-out, shortened for the tests. Under wine every
// socket call passes through the wine server, which a loaded machine slows
// down beyond a short wait: there the tests keep the real time-out.
#ifdef _WIN32
constexpr int kReplyWaitMs = 800;
#else
// Only the tests that expect a missing or late reply put this into the transport's timeout_ms; the
// others keep the transport's own value.
constexpr int kReplyWaitMs = 150;
#endif

// Members are built in declaration order, so the peer is listening before the constructor
// connects, and destroyed in reverse, so the peer goes before the handler and bank that its lambda
// reads.
struct Link {
    std::unique_ptr<Bank> bank = std::make_unique<Bank>();
    std::function<Action(const Request&)> handler;
    ScriptPeer peer{[this](const Request& r) {
        // A test replaces the bank's answers by setting handler and restores them by setting it
        // back to nullptr; the lambda reads both on every request.
        if (handler) return handler(r);
        return Action{{frame_for(r, bank->reply(r))}};
    }};
    modbus_tcp_transport* t = tcp_new();
    // The master works over t; the queue tests pass nullptr instead, and a flush there fails with
    // 30.
    modbus_master* m = modbus_master_new(t);
    Link() { EXPECT_EQ(tcp_connect(t, "127.0.0.1", peer.port(), 1000), 0); }
    // The master is freed before the transport it was given.
    ~Link() {
        modbus_master_free(m);
        tcp_free(t);
    }
};

Bytes hex(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
}

// v starts at 0, so a lookup that fails without storing returns 0; callers judge by *rc.
int16_t result(modbus_master* m, int unit, const char* item, int* rc) {
    int16_t v = 0;
    *rc = modbus_get_result(m, unit, item, &v);
    return v;
}

} // namespace

// The rows show the accepted forms: six digits led by table 0, 1, 3 or 4 with a decimal address of
// at most 65535; that digit, then x or X and exactly four hex digits; or up to five bare digits,
// read as table 3 with that decimal address, so "40001" is table 3 address 40001 and "" is table 3
// address 0. Signs, blanks, tables 2, 5 and 9, and other lengths give 41.
TEST(ModbusItem, ParsesNames) {
    struct Row {
        const char* name;
        int rc, type, address;
    } rows[] = {
        {"40001", 0, 3, 40001}, {"465535", 0, 4, 65535}, {"465536", 41, 0, 0}, {"5x0001", 41, 0, 0},
        {"3x12G4", 41, 0, 0},   {"300010", 0, 3, 10},    {"10", 0, 3, 10},     {"", 0, 3, 0},
        {"4x0001", 0, 4, 1},    {"400001", 0, 4, 1},     {"0x0010", 0, 0, 16}, {"1x00fF", 0, 1, 255},
        {"100005", 0, 1, 5},    {"99999", 41, 0, 0},     {"1234567", 41, 0, 0}, {"200001", 41, 0, 0},
        {"12a", 41, 0, 0},      {"-1", 41, 0, 0},        {" 1", 41, 0, 0},     {"3x", 41, 0, 0},
        {"3X12aB", 0, 3, 0x12AB}, {"0x001", 41, 0, 0},   {"4x00100", 41, 0, 0}, {"30000", 0, 3, 30000},
        {"065535", 0, 0, 65535}, {"900001", 41, 0, 0},   {"9x0001", 41, 0, 0}, {"x0001", 41, 0, 0},
        {"4000 1", 41, 0, 0},   {"65535", 0, 3, 65535},  {"65536", 41, 0, 0},  {"40001 ", 41, 0, 0},
    };
    for (const Row& r : rows) {
        int type = -1;
        uint16_t address = 0;
        // type and address are compared only on success, since a failing parse need not set them.
        EXPECT_EQ(modbus_parse_item(r.name, &type, &address), r.rc) << r.name;
        if (r.rc == 0) {
            EXPECT_EQ(type, r.type) << r.name;
            EXPECT_EQ(address, r.address) << r.name;
        }
    }
    int type;
    uint16_t address;
    // A null name is refused like a malformed one.
    EXPECT_EQ(modbus_parse_item(nullptr, &type, &address), 41);
}

TEST(ModbusQueue, MergesNeighboursAndStopsAtFullBlocks) {
    // Queueing needs no transport, so the lists can be inspected without a peer.
    modbus_master* m = modbus_master_new(nullptr);
    // Ascending neighbours merge into one block: start 1, count 3.
    for (const char* item : {"300001", "300002", "300003"}) ASSERT_EQ(modbus_queue_read(m, 1, item), 0);
    ASSERT_NE(m->read_list, nullptr);
    EXPECT_EQ(m->read_list->next, nullptr);
    EXPECT_EQ(m->read_list->start, 1);
    EXPECT_EQ(m->read_list->count, 3u);
    ASSERT_EQ(modbus_queue_read(m, 1, "300000"), 0); // extends downwards
    EXPECT_EQ(m->read_list->start, 0);
    EXPECT_EQ(m->read_list->count, 4u);
    // 300004 is adjacent to unit 1's block but belongs to unit 2, so it opens a new block that
    // becomes the head of read_list.
    ASSERT_EQ(modbus_queue_read(m, 2, "300004"), 0); // another unit: its own block
    EXPECT_EQ(m->read_list->unit, 2);
    EXPECT_EQ(m->read_list->next->count, 4u);

    // Writes: an upward gap is never bridged, and never extend downwards.
    ASSERT_EQ(modbus_queue_write(m, 1, "300001", 1), 0);
    ASSERT_EQ(modbus_queue_write(m, 1, "300003", 3), 0);
    ASSERT_EQ(modbus_queue_write(m, 1, "300002", 2), 0);
    ASSERT_EQ(modbus_queue_write(m, 1, "300000", 9), 0);
    modbus_block* b = m->write_list;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->start, 0); // newest first
    EXPECT_EQ(b->next->start, 3);
    EXPECT_EQ(b->next->next->start, 1);
    EXPECT_EQ(b->next->next->count, 2u);
    // modbus_block_register reads the value stored at an index within a block: index 1 of [1..2]
    // holds the 2 queued for 300002.
    EXPECT_EQ(modbus_block_register(b->next->next, 1), 2);
    modbus_master_free(m);

    // 115 registers fill a block; the 116th starts a new one.
    m = modbus_master_new(nullptr);
    // Eight bytes hold a six-character name and its terminator.
    char name[8];
    // Addresses 0..114 fill the first block, so 115 opens a second block holding a single
    // register.
    for (int a = 0; a <= 115; ++a) {
        snprintf(name, sizeof(name), "3%05d", a);
        ASSERT_EQ(modbus_queue_read(m, 1, name), 0);
    }
    EXPECT_EQ(m->read_list->start, 115);
    EXPECT_EQ(m->read_list->count, 1u);
    EXPECT_EQ(m->read_list->next->count, 115u);
    // reset empties both lists, so the bit part below starts from a fresh queue on the same
    // master.
    modbus_reset(m);

    // Bit blocks stop at 1841 bits.
    for (int a = 0; a <= 1841; ++a) {
        snprintf(name, sizeof(name), "0%05d", a);
        ASSERT_EQ(modbus_queue_read(m, 1, name), 0);
    }
    EXPECT_EQ(m->read_list->start, 1841);
    EXPECT_EQ(m->read_list->next->count, 1841u);
    // capacity counts bytes: 1841 bits need 231 of them, 1841/8 rounded up.
    EXPECT_GE(m->read_list->next->capacity, 231u);
    modbus_master_free(m);
}

// An item already held by an older block is never added to a newer one:
// the later write replaces the earlier value, and a read goes out once.
TEST(ModbusQueue, AnItemLivesInOneBlockOnly) {
    Link link;
    modbus_master* m = link.m;
    // 300014 opens its own block first; since writes never extend downwards, 300010 then opens
    // another block that grows upwards to 300013.
    ASSERT_EQ(modbus_queue_write(m, 1, "300014", 1), 0);
    for (const char* item : {"300010", "300011", "300012", "300013"}) ASSERT_EQ(modbus_queue_write(m, 1, item, 0), 0);
    // 300014 already sits in the older block, so the [10..13] block stays at four registers and
    // the value 2 replaces the 1 queued earlier.
    ASSERT_EQ(modbus_queue_write(m, 1, "300014", 2), 0);
    ASSERT_EQ(m->write_list->start, 10);
    EXPECT_EQ(m->write_list->count, 4u);

    // Reads behave the same way: 300024 opens [24], 300020..300023 form a second block, 300024 is
    // not added again and 300025 extends [24] upwards, giving two reads of six registers in all.
    ASSERT_EQ(modbus_queue_read(m, 1, "300024"), 0);
    for (const char* item : {"300020", "300021", "300022", "300023", "300024", "300025"})
        ASSERT_EQ(modbus_queue_read(m, 1, item), 0);
    ASSERT_EQ(modbus_flush(m), 0);
    EXPECT_EQ(link.bank->registers[14], 2);
    int reads = 0, registers_read = 0;
    for (const Request& r : link.peer.requests()) {
        // Counts only function 3 requests; PDU bytes 3 and 4 hold the quantity, big-endian, as in
        // the MODBUS PDU layout.
        if (r.pdu[0] != 3) continue;
        ++reads;
        registers_read += (r.pdu[3] << 8) | r.pdu[4];
    }
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(registers_read, 6);
    int rc;
    // After the flush, a written item's result is the value written.
    EXPECT_EQ(result(m, 1, "300014", &rc), 2);
    EXPECT_EQ(rc, 0);
}

// Items of several units and tables, in a scrambled order, reads and
// writes: every item is held by exactly one block of its list, blocks stay
// within their limits, and each result finds its item's own block.
TEST(ModbusQueue, ScrambledItemsEachInOneBlock) {
    modbus_master* m = modbus_master_new(nullptr);
    const char tables[] = {'0', '1', '3', '4'};
    std::vector<std::tuple<int, int, int, int>> items; // mode, unit, table, address
    uint32_t seed = 12345;
    // A fixed linear congruential sequence whose upper bits are used, so a failure repeats with
    // the same items on every run.
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int i = 0; i < 3000; ++i) {
        const int mode = next() % 2 == 0 ? QV_READ : QV_WRITE;
        const int unit = static_cast<int>(next() % 3);
        const int table = tables[next() % 4] - '0';
        const int address = static_cast<int>(next() % 400);
        char name[16];
        // The table digit followed by a five-digit decimal address, e.g. table 4 and address 37
        // give "400037".
        snprintf(name, sizeof(name), "%d%05d", table, address);
        if (mode == QV_READ) ASSERT_EQ(modbus_queue_read(m, unit, name), 0);
        else ASSERT_EQ(modbus_queue_write(m, unit, name, i), 0);
        items.emplace_back(mode, unit, table, address);
    }
    for (modbus_block* list : {m->read_list, m->write_list}) {
        for (modbus_block* b = list; b; b = b->next) {
            // Bit blocks (tables 0 and 1) hold at most 1841 items and register blocks at most 115,
            // the limits reached in MergesNeighboursAndStopsAtFullBlocks.
            if (b->type == 0 || b->type == 1) EXPECT_LE(b->count, 1841u);
            else EXPECT_LE(b->count, 115u);
        }
    }
    for (const auto& [mode, unit, table, address] : items) {
        const int type = mode == QV_WRITE && table == 1 ? 1 : table;
        int holders = 0;
        // An item queued several times must still be covered by exactly one block of its own list.
        for (modbus_block* b = mode == QV_READ ? m->read_list : m->write_list; b; b = b->next)
            if (b->type == type && b->unit == unit && b->start <= address && address < b->start + static_cast<int>(b->count))
                ++holders;
        ASSERT_EQ(holders, 1) << mode << " " << unit << " " << table << " " << address;
        // modbus_find_block is only required to return a block of the right unit and type that
        // covers the address.
        modbus_block* found = modbus_find_block(m, unit, type, static_cast<uint16_t>(address));
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->type, type);
        EXPECT_EQ(found->unit, unit);
        EXPECT_LE(found->start, address);
        EXPECT_LT(address, found->start + static_cast<int>(found->count));
    }
    modbus_master_free(m);
}

TEST(ModbusQueue, ResultsBeforeFlushAndOfUnwritableTables) {
    modbus_master* m = modbus_master_new(nullptr);
    int rc;
    ASSERT_EQ(modbus_queue_read(m, 1, "300001"), 0);
    // Never queued: 43.
    result(m, 1, "300009", &rc);
    EXPECT_EQ(rc, 43);
    // Queued but not yet flushed: 44.
    result(m, 1, "300001", &rc);
    EXPECT_EQ(rc, 44);
    // Unit 2 never queued this address, so lookups are keyed by unit as well as item.
    result(m, 2, "300001", &rc);
    EXPECT_EQ(rc, 43);
    // Writes to a discrete input and an input register are accepted when queued; they fail only at
    // flush time, with 42 as shown below.
    EXPECT_EQ(modbus_queue_write(m, 1, "100005", 1), 0);
    EXPECT_EQ(modbus_queue_write(m, 1, "400005", 1), 0);
    // "1x" lacks its four hex digits.
    EXPECT_EQ(modbus_queue_read(m, 1, "1x"), 41);
    // Units outside 0..255 are refused at both ends of the range.
    EXPECT_EQ(modbus_queue_read(m, 256, "300001"), 41); // unit out of range
    EXPECT_EQ(modbus_queue_write(m, -1, "300001", 1), 41);
    // Without a connection the read fails with 30; the writes to read-only
    // tables never reach the wire.
    EXPECT_EQ(modbus_flush(m), 30);
    result(m, 1, "100005", &rc);
    EXPECT_EQ(rc, 42);
    result(m, 1, "400005", &rc);
    EXPECT_EQ(rc, 42);
    result(m, 1, "300001", &rc);
    // The read that could not be sent takes the flush's 30 as its result.
    EXPECT_EQ(rc, 30);
    modbus_master_free(m);
}

// Writes go out before reads, newest block first, with these exact frames.
TEST(ModbusMaster, FlushSendsExactFramesInOrder) {
    Link link;
    modbus_master* m = link.m;
    ASSERT_EQ(modbus_queue_read(m, 5, "300001"), 0);
    ASSERT_EQ(modbus_queue_read(m, 5, "300002"), 0);
    ASSERT_EQ(modbus_queue_read(m, 5, "300003"), 0);
    // Coils 16 and 17 merge into one two-bit write block, as do 40001/40002 and coils 32/33, while
    // 300010 and coil 64 stay single.
    ASSERT_EQ(modbus_queue_write(m, 5, "0x0010", 1), 0);
    ASSERT_EQ(modbus_queue_write(m, 5, "0x0011", 0), 0);
    ASSERT_EQ(modbus_queue_read(m, 5, "400007"), 0);
    ASSERT_EQ(modbus_queue_write(m, 5, "300010", 0x1234), 0);
    ASSERT_EQ(modbus_queue_read(m, 5, "000003"), 0);
    ASSERT_EQ(modbus_queue_read(m, 5, "000004"), 0);
    // A five-digit name is table 3, so "40001" is holding register 40001, 0x9C41 on the wire.
    ASSERT_EQ(modbus_queue_write(m, 5, "40001", 1), 0);
    ASSERT_EQ(modbus_queue_write(m, 5, "40002", -2), 0);
    ASSERT_EQ(modbus_queue_write(m, 5, "000032", 1), 0);
    ASSERT_EQ(modbus_queue_write(m, 5, "000033", 0x10000), 0); // low 16 bits zero: clear
    ASSERT_EQ(modbus_queue_write(m, 5, "0x0040", 0), 0);
    ASSERT_EQ(modbus_queue_read(m, 5, "100009"), 0);
    ASSERT_EQ(modbus_flush(m), 0);

    // Each frame is the MBAP header (transaction id counting from 1, protocol 0, the length of the
    // unit byte plus the PDU, unit 5) followed by a PDU. Single items use functions 5 and 6,
    // merged writes 15 and 16, and reads use 1, 2, 3 and 4 for tables 0, 1, 3 and 4. The second
    // frame carries coils 32..33 as 0x01: 32 is set and 33 clear, since 0x10000 has zero low 16
    // bits.
    const std::vector<Bytes> expected = {
        hex({0, 1, 0, 0, 0, 6, 5, 0x05, 0x00, 0x40, 0x00, 0x00}),
        hex({0, 2, 0, 0, 0, 8, 5, 0x0F, 0x00, 0x20, 0x00, 0x02, 0x01, 0x01}),
        hex({0, 3, 0, 0, 0, 11, 5, 0x10, 0x9C, 0x41, 0x00, 0x02, 0x04, 0x00, 0x01, 0xFF, 0xFE}),
        hex({0, 4, 0, 0, 0, 6, 5, 0x06, 0x00, 0x0A, 0x12, 0x34}),
        hex({0, 5, 0, 0, 0, 8, 5, 0x0F, 0x00, 0x10, 0x00, 0x02, 0x01, 0x01}),
        hex({0, 6, 0, 0, 0, 6, 5, 0x02, 0x00, 0x09, 0x00, 0x01}),
        hex({0, 7, 0, 0, 0, 6, 5, 0x01, 0x00, 0x03, 0x00, 0x02}),
        hex({0, 8, 0, 0, 0, 6, 5, 0x04, 0x00, 0x07, 0x00, 0x01}),
        hex({0, 9, 0, 0, 0, 6, 5, 0x03, 0x00, 0x01, 0x00, 0x03}),
    };
    std::vector<Bytes> frames;
    for (const Request& r : link.peer.requests()) frames.push_back(r.frame);
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(frames[i], expected[i]) << "frame " << i;
}

TEST(ModbusMaster, ResultsForBitsAndRegisters) {
    Link link;
    modbus_master* m = link.m;
    link.bank->registers[1] = 1;
    link.bank->registers[2] = 0xFFFF;
    link.bank->registers[3] = 0x8000;
    // The test expects both coil 12 and discrete input 12 to read 1 from bits[12], and registers
    // 0xFFFF and 0x8000 to read -1 and -32768.
    link.bank->bits[3] = 1;
    link.bank->bits[12] = 1;
    for (const char* item : {"300001", "300002", "300003", "000003", "000004", "000012", "100012"})
        ASSERT_EQ(modbus_queue_read(m, 1, item), 0);
    ASSERT_EQ(modbus_flush(m), 0);
    struct Row {
        const char* item;
        int value;
    } rows[] = {{"300001", 1}, {"300002", -1}, {"300003", -32768}, {"000003", 1},
                {"000004", 0}, {"000012", 1},  {"100012", 1}};
    for (const Row& r : rows) {
        int rc;
        EXPECT_EQ(result(m, 1, r.item, &rc), r.value) << r.item;
        EXPECT_EQ(rc, 0) << r.item;
    }
    // Written values round-trip through the bank.
    modbus_reset(m);
    // -5 reaches the bank as 0xFFFB, and its result after the flush is -5 again.
    ASSERT_EQ(modbus_queue_write(m, 1, "300100", -5), 0);
    ASSERT_EQ(modbus_queue_write(m, 1, "000100", 1), 0);
    ASSERT_EQ(modbus_flush(m), 0);
    EXPECT_EQ(link.bank->registers[100], 0xFFFB);
    EXPECT_EQ(link.bank->bits[100], 1);
    int rc;
    EXPECT_EQ(result(m, 1, "300100", &rc), -5);
    EXPECT_EQ(rc, 0);
}

// Each row makes the peer answer a read of 3 holding registers at 1 (or
// the write in `write`) in one wrong way and names the code that follows.
TEST(ModbusMaster, RejectsBadReplies) {
    // what labels the failure message, reply builds the peer's answer, expected is the code that
    // must come back, and write turns the call into a single-register write of 7 to address 9.
    struct Row {
        const char* what;
        std::function<Action(const Request&)> reply;
        int expected;
        bool write = false;
    };
    // pdu makes a handler that wraps a fixed PDU in a correct MBAP frame for each request.
    auto pdu = [](Bytes p) { return [p](const Request& r) { return Action{{frame_for(r, p)}}; }; };
    // An exception reply is function 3 with its high bit set, 0x83, followed by the exception
    // code.
    auto exception = [&](int code) { return pdu({0x83, static_cast<uint8_t>(code)}); };
    // Function 3 with a byte count of 200 and 200 filler bytes, far more than the six bytes a
    // three-register read can hold.
    Bytes big{3, 200};
    big.resize(202, 0xAA);
    // As the rows show, exceptions 1 to 6 map to 1001 to 1006, exceptions 8, 10 and 11 to 1007 to
    // 1009, and 7 and 12 to 1000; short or malformed frames give 11, a silent peer 10, a foreign
    // function 20, a bad count or echo 21, a foreign unit 22, and a closed connection 30.
    std::vector<Row> rows = {
        {"exception 1", exception(1), 1001},
        {"exception 2", exception(2), 1002},
        {"exception 3", exception(3), 1003},
        {"exception 4", exception(4), 1004},
        {"exception 5", exception(5), 1005},
        {"exception 6", exception(6), 1006},
        {"exception 7", exception(7), 1000},
        {"exception 8", exception(8), 1007},
        {"exception 10", exception(10), 1008},
        {"exception 11", exception(11), 1009},
        {"exception 12", exception(12), 1000},
        {"exception without code", pdu({0x83}), 11},
        {"other function", pdu({4, 6, 0, 1, 0, 2, 0, 3}), 20},
        {"other unit", [](const Request& r) { return Action{{frame_raw(r.transaction, 0, 9, r.unit + 1, {3, 6, 0, 1, 0, 2, 0, 3})}}; }, 22},
        // The unit is checked right after the header, before the length.
        {"other unit, MBAP length 0", [](const Request& r) { return Action{{frame_raw(r.transaction, 0, 0, r.unit + 1, {})}}; }, 22},
        {"other unit, header only", [](const Request& r) { Bytes f = frame_for(r, {3, 6, 0, 1, 0, 2, 0, 3}); f[6]++; f.resize(7); return Action{{f}}; }, 22},
        {"function code only", pdu({3}), 11},
        {"fewer bytes than counted", pdu({3, 6, 0, 1, 0, 2}), 11},
        {"wrong byte count", pdu({3, 4, 0, 1, 0, 2}), 21},
        {"byte count beyond the block", pdu(big), 21},
        {"MBAP length 0", [](const Request& r) { return Action{{frame_raw(r.transaction, 0, 0, r.unit, {})}}; }, 11},
        {"MBAP length 1", [](const Request& r) { return Action{{frame_raw(r.transaction, 0, 1, r.unit, {})}}; }, 11},
        {"MBAP length 300", [](const Request& r) { return Action{{frame_raw(r.transaction, 0, 300, r.unit, Bytes(299, 1))}}; }, 11},
        {"no reply", [](const Request&) { return Action{}; }, 10},
        {"header cut short", [](const Request& r) { Bytes f = frame_for(r, {3, 6, 0, 1, 0, 2, 0, 3}); f.resize(4); return Action{{f}}; }, 11},
        {"body cut short", [](const Request& r) { Bytes f = frame_for(r, {3, 6, 0, 1, 0, 2, 0, 3}); f.resize(11); return Action{{f}}; }, 11},
        {"header without its PDU", [](const Request& r) { Bytes f = frame_for(r, {3, 6, 0, 1, 0, 2, 0, 3}); f.resize(7); return Action{{f}}; }, 10},
        {"one byte short of the byte count", pdu({3, 6, 0, 1, 0, 2, 0}), 11},
        // The byte count is judged before the added check for a reply one byte short.
        {"one byte short and a wrong byte count", pdu({3, 4, 0, 1, 0}), 21},
        {"connection closed", [](const Request&) { Action a; a.close_after = true; return a; }, 30},
        {"protocol id not examined", [](const Request& r) { return Action{{frame_raw(r.transaction, 7, 9, r.unit, {3, 6, 0, 1, 0, 2, 0, 3})}}; }, 0},
        {"write: echo of another value", pdu({6, 0, 9, 0, 8}), 21, true},
        {"write: echo too short", pdu({6, 0, 9}), 11, true},
        {"write: echo of another address", pdu({6, 0, 8, 0, 7}), 21, true},
    };
    // Each row gets a fresh Link, so no bytes or state of one row reach the next.
    for (const Row& row : rows) {
        Link link;
        link.t->timeout_ms = kReplyWaitMs;
        link.handler = row.reply;
        uint8_t regs[6] = {};
        // The read asks unit 1 for three table-3 registers from address 1 into six bytes; the
        // write sends 7 to register 9, so each echo row changes one field of that request.
        const int rc = row.write ? modbus_write_single_register(link.m, 1, 9, 7)
                                 : modbus_read_registers(link.m, 1, 3, 1, 3, regs, sizeof(regs));
        EXPECT_EQ(rc, row.expected) << row.what;
        // A closed connection leaves the transport marked disconnected.
        if (row.expected == 30) {
            EXPECT_EQ(link.t->connected, 0) << row.what;
        }
        // regs holds host-order 16-bit values, so the third register sits at byte offset 4, where
        // the accepted reply carried 3.
        if (row.expected == 0) {
            uint16_t v;
            memcpy(&v, regs + 4, 2);
            EXPECT_EQ(v, 3) << row.what;
        }
        if (row.expected != 30) {
            // The stream stays in step: the next transaction works.
            link.handler = nullptr;
            // 42 appears in no row's reply, so reading it shows that the answer was matched to the
            // fresh request and not to leftovers.
            link.bank->registers[2] = 42;
            EXPECT_EQ(modbus_read_registers(link.m, 1, 3, 2, 1, regs, sizeof(regs)), 0) << row.what;
            uint16_t v;
            memcpy(&v, regs, 2);
            EXPECT_EQ(v, 42) << row.what;
        }
    }
}

// Bit replies: the byte count must cover the items asked for and fit the
// destination; more bytes than needed are taken as they come.
TEST(ModbusMaster, ChecksBitReplyByteCounts) {
    // Three bits from address 0 of table 1 into an eight-byte destination: one byte is needed and
    // at most eight fit.
    struct Row {
        const char* what;
        Bytes pdu;
        int expected;
    } rows[] = {
        {"exact", {1, 1, 0x05}, 0},
        {"one byte more than needed", {1, 2, 0x05, 0xFF}, 0},
        {"no bytes", {1, 0}, 21},
        {"more than the destination holds", {1, 9, 5, 0, 0, 0, 0, 0, 0, 0, 0}, 21},
        {"one byte short of the byte count", {1, 2, 0x05}, 11},
    };
    for (const Row& row : rows) {
        Link link;
        link.handler = [&](const Request& r) { return Action{{frame_for(r, row.pdu)}}; };
        uint8_t dest[8] = {};
        EXPECT_EQ(modbus_read_bits(link.m, 1, 1, 0, 3, dest, sizeof(dest)), row.expected) << row.what;
        if (row.expected == 0) {
            // dest receives the packed bits as sent, bit 0 for the first item.
            EXPECT_EQ(dest[0], 0x05) << row.what;
        }
    }
    // A single-bit read has a one-byte destination.
    Link link;
    link.handler = [](const Request& r) { return Action{{frame_for(r, {2, 2, 1, 0})}}; };
    // A byte count of 2 exceeds the one-byte destination of a single-bit read, so the reply is
    // refused with 21.
    EXPECT_EQ(modbus_read_single_bit(link.m, 1, 2, 7), 21);
    link.handler = [](const Request& r) { return Action{{frame_for(r, {2, 1, 0xFE})}}; };
    EXPECT_EQ(modbus_read_single_bit(link.m, 1, 2, 7), 2);
}

TEST(ModbusMaster, RefusesCountsOutOfRangeWithoutTraffic) {
    Link link;
    uint8_t buf[512] = {};
    // The rows bound the counts: multiple-register writes take 1 to 120, coil writes up to 1968,
    // register reads up to 125 and bit reads up to 2000, and a register read needs two destination
    // bytes per register, so 10 registers in 19 bytes fail.
    EXPECT_EQ(modbus_write_multiple_registers(link.m, 1, 0, 121, buf), 40);
    EXPECT_EQ(modbus_write_multiple_registers(link.m, 1, 0, 0, buf), 40);
    EXPECT_EQ(modbus_write_multiple_coils(link.m, 1, 0, 1969, buf), 40);
    EXPECT_EQ(modbus_read_registers(link.m, 1, 3, 0, 126, buf, sizeof(buf)), 40);
    EXPECT_EQ(modbus_read_registers(link.m, 1, 3, 0, 10, buf, 19), 40);
    EXPECT_EQ(modbus_read_bits(link.m, 1, 1, 0, 2001, buf, sizeof(buf)), 40);
    // Every refusal happens before anything is sent.
    EXPECT_TRUE(link.peer.requests().empty());
    // 120 registers, the upper bound, are accepted and do go out.
    EXPECT_EQ(modbus_write_multiple_registers(link.m, 1, 0, 120, buf), 0);
}

// A reply split across TCP segments is read on to its announced length.
TEST(ModbusMaster, ReadsRepliesSplitAtEveryOffset) {
    Link link;
    link.bank->registers[1] = 0x0102;
    link.bank->registers[2] = 0xFFFF;
    link.bank->registers[3] = 0x0304;
    size_t split = 1;
    link.handler = [&](const Request& r) {
        Bytes f = frame_for(r, link.bank->reply(r));
        // std::min keeps the cut inside the frame.
        const size_t k = std::min(split, f.size());
        Action a{{Bytes(f.begin(), f.begin() + k), Bytes(f.begin() + k, f.end())}};
        a.gap_ms = 3;
        return a;
    };
    // The 7-byte MBAP header, the function code and byte count, then six data bytes make 15 bytes,
    // so splits 1..14 cut at every position, the header included.
    const size_t frame_size = 7 + 2 + 6;
    for (split = 1; split < frame_size; ++split) {
        uint8_t regs[6] = {};
        ASSERT_EQ(modbus_read_registers(link.m, 1, 3, 1, 3, regs, sizeof(regs)), 0) << "split at " << split;
        uint16_t v[3];
        memcpy(v, regs, 6);
        EXPECT_EQ(v[0], 0x0102);
        EXPECT_EQ(v[1], 0xFFFF);
        EXPECT_EQ(v[2], 0x0304);
    }
    // A multiple-coil echo, one byte at a time.
    link.handler = [&](const Request& r) {
        Bytes f = frame_for(r, link.bank->reply(r));
        Action a;
        // Each byte goes out as its own piece, 1 ms apart.
        for (uint8_t b : f) a.pieces.push_back({b});
        a.gap_ms = 1;
        return a;
    };
    // 0x05 sets coils 16 and 18 and clears 17, which the weighted sum 1 + 0 + 4 checks.
    uint8_t bits[1] = {0x05};
    EXPECT_EQ(modbus_write_multiple_coils(link.m, 1, 16, 3, bits), 0);
    EXPECT_EQ(link.bank->bits[16] + link.bank->bits[17] * 2 + link.bank->bits[18] * 4, 5);
}

// A reply that comes after its time-out is not taken for the next one: the
// peer answers the first request only together with the second.
TEST(ModbusMaster, DropsLateReplies) {
    Link link;
    link.t->timeout_ms = kReplyWaitMs;
    Bytes late;
    link.handler = [&](const Request& r) {
        // The first request gets no answer in time and its reply is kept back; the second request
        // gets that stale frame and its own in one piece.
        if (r.transaction == 1) {
            late = frame_for(r, {3, 2, 0x11, 0x11});
            return Action{};
        }
        Bytes both = late;
        Bytes fresh = frame_for(r, {3, 2, 0x22, 0x22});
        both.insert(both.end(), fresh.begin(), fresh.end());
        return Action{{both}};
    };
    uint8_t regs[2];
    // The first read times out with 10; the second must skip the stale 0x1111 frame and return
    // 0x2222.
    EXPECT_EQ(modbus_read_registers(link.m, 1, 3, 0, 1, regs, sizeof(regs)), 10);
    EXPECT_EQ(modbus_read_registers(link.m, 1, 3, 0, 1, regs, sizeof(regs)), 0);
    uint16_t v;
    memcpy(&v, regs, 2);
    EXPECT_EQ(v, 0x2222);
}

TEST(ModbusMaster, LostConnectionFailsTheRestAtOnce) {
    Link link;
    link.handler = [](const Request&) {
        // The peer closes the connection after receiving the first request, without replying.
        Action a;
        a.close_after = true;
        return a;
    };
    ASSERT_EQ(modbus_queue_read(link.m, 1, "300001"), 0);
    ASSERT_EQ(modbus_queue_read(link.m, 1, "300010"), 0);
    ASSERT_EQ(modbus_queue_write(link.m, 1, "300020", 1), 0);
    const auto t0 = std::chrono::steady_clock::now();
    // After the loss the flush stops at once: one request was sent, the rest fail with 30, and the
    // whole call stays under half a second.
    EXPECT_EQ(modbus_flush(link.m), 30);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(link.peer.requests().size(), 1u);
    int rc;
    result(link.m, 1, "300001", &rc);
    EXPECT_EQ(rc, 30);
    EXPECT_EQ(link.t->connected, 0);
}

// Reset keeps the blocks for reuse; a reused block carries nothing over,
// and the spare bits of a coil write are clear.
TEST(ModbusQueue, ResetReusesBlocksWithCleanBuffers) {
    Link link;
    modbus_master* m = link.m;
    // All sixteen coils are on, so the block's data byte holds 0xFF after the flush.
    for (int a = 0; a < 16; ++a) link.bank->bits[a] = 1;
    char name[8];
    for (int a = 0; a < 16; ++a) {
        snprintf(name, sizeof(name), "0%05d", a);
        ASSERT_EQ(modbus_queue_read(m, 1, name), 0);
    }
    ASSERT_EQ(modbus_flush(m), 0);
    modbus_block* used = m->read_list;
    EXPECT_EQ(used->data[0], 0xFF);
    modbus_reset(m);
    EXPECT_EQ(m->read_list, nullptr);
    // reset moves the used block to free_list instead of freeing it.
    EXPECT_EQ(m->free_list, used);

    ASSERT_EQ(modbus_queue_write(m, 1, "000000", 1), 0);
    ASSERT_EQ(modbus_queue_write(m, 1, "000001", 0), 0);
    ASSERT_EQ(modbus_queue_write(m, 1, "000002", 1), 0);
    // The first new block comes from free_list, and its status starts as 44, pending, rather than
    // the old success.
    EXPECT_EQ(m->write_list, used);
    EXPECT_EQ(used->status, 44);
    ASSERT_EQ(modbus_flush(m), 0);
    const Request last = link.peer.requests().back();
    // Coils 0..2 with 1, 0, 1 give byte count 1 and data 0x05, the upper five bits clear although
    // the buffer held 0xFF before.
    EXPECT_EQ(last.pdu, hex({0x0F, 0, 0, 0, 3, 1, 0x05}));
}

// 1,000 consecutive holding registers of one unit go out as 9 transactions
// (115 registers each, the last one 80), and every value comes back.
TEST(ModbusMaster, ThousandRegistersInNineTransactions) {
    Link link;
    // a*7 reaches at most 6993, within 16 bits; the result is compared as int16_t.
    for (int a = 0; a < 1000; ++a) link.bank->registers[a] = static_cast<uint16_t>(a * 7);
    char name[16];
    for (int a = 0; a < 1000; ++a) {
        snprintf(name, sizeof(name), "3%05d", a);
        ASSERT_EQ(modbus_queue_read(link.m, 1, name), 0);
    }
    ASSERT_EQ(modbus_flush(link.m), 0);
    const auto requests = link.peer.requests();
    // 1000 registers are 8 full blocks of 115, covering 920 registers, plus one block of 80.
    ASSERT_EQ(requests.size(), 9u);
    EXPECT_EQ(requests[0].pdu, hex({3, 0x03, 0x98, 0, 80})); // newest block first: 920..999
    for (int a = 0; a < 1000; ++a) {
        snprintf(name, sizeof(name), "3%05d", a);
        int rc;
        ASSERT_EQ(result(link.m, 1, name, &rc), static_cast<int16_t>(a * 7)) << name;
        ASSERT_EQ(rc, 0);
    }
}
