// Typed items: the flag parser, values against their registers, blocks that
// keep whole items, and typed reads and writes through the plugin against
// modbussim and against an independent in-process server.
#include <gtest/gtest.h>

#include <limits.h>
#include <math.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "networks/modbus/modbus.h"
#include "peer.h"
#include "plugin_util.h"
#include "tests/plughost/test_host.h"

using namespace mbtest;

namespace {

// Parses a flag the test expects to be valid; a refusal is recorded as a failure naming the flag,
// but the type is still returned so the caller's checks go on.
modbus_type parsed(const char* flag) {
    modbus_type t;
    EXPECT_EQ(modbus_parse_flag(flag, &t), 0) << flag;
    return t;
}

// The vector is sized from the parsed type's register count, so "f64" gives four registers and
// "u16" one; an encode failure is reported but the registers are returned anyway.
std::vector<uint16_t> encoded(const char* flag, double value) {
    const modbus_type t = parsed(flag);
    std::vector<uint16_t> regs(static_cast<size_t>(t.registers));
    EXPECT_EQ(modbus_encode(&t, value, regs.data()), 0) << flag << " " << value;
    return regs;
}

} // namespace

// Each row: a flag, the registers in address order and the value they hold;
// decoding gives the value, encoding the value gives the registers.
TEST(ModbusTypes, ValuesAgainstRegisters) {
    // The registers are listed lowest address first. For example, "i32" {0xFFFF, 0xFFFE} and
    // "i32:cdab" {0xFFFE, 0xFFFF} both hold -2, because cdab puts the low word first. "u16:badc"
    // swaps the bytes inside the register, so 0x3412 reads as 0x1234. "i16*0.5" reads 0xFFFB as -5
    // and multiplies it to -2.5.
    struct Row {
        const char* flag;
        std::vector<uint16_t> regs;
        double value;
    } rows[] = {
        {"u16", {0xFFFF}, 65535},
        {"i16", {0xFFFF}, -1},
        {"I16", {0x8000}, -32768},
        {"u16:badc", {0x3412}, 0x1234},
        {"i16:dcba", {0xFEFF}, -2},
        {"u16:cdab", {0x1234}, 0x1234},
        {"u32", {0x0001, 0x0002}, 65538},
        {"i32", {0xFFFF, 0xFFFE}, -2},
        {"i32:cdab", {0xFFFE, 0xFFFF}, -2},
        {"u32:badc", {0x0100, 0x0200}, 65538},
        {"u32:dcba", {0x0200, 0x0100}, 65538},
        {"u32", {0xFFFF, 0xFFFF}, 4294967295.0},
        {"f32", {0x4148, 0x0000}, 12.5},
        {"f32:cdab", {0x0000, 0x4148}, 12.5},
        {"f32:badc", {0x4841, 0x0000}, 12.5},
        {"f32:dcba", {0x0000, 0x4841}, 12.5},
        {"f32", {0xC2F6, 0xE979}, static_cast<double>(-123.456f)},
        {"f64", {0x4029, 0x0000, 0x0000, 0x0000}, 12.5},
        {"f64:cdab", {0x0000, 0x0000, 0x0000, 0x4029}, 12.5},
        {"f64:dcba", {0x0000, 0x0000, 0x0000, 0x2940}, 12.5},
        {"u64", {0x0000, 0x0001, 0x0000, 0x0000}, 4294967296.0},
        {"i64", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, -1},
        {"i64:cdab", {0xFFFE, 0xFFFF, 0xFFFF, 0xFFFF}, -2},
        {"i16*0.5", {0xFFFB}, -2.5},
        {"u32:cdab*10", {0x0001, 0x0000}, 10},
        {"f32*2", {0x4148, 0x0000}, 25},
    };
    // The register count is asserted first so that decode and the comparison never read past the
    // row's vector. Each row is then checked in both directions.
    for (const Row& r : rows) {
        const modbus_type t = parsed(r.flag);
        ASSERT_EQ(static_cast<size_t>(t.registers), r.regs.size()) << r.flag;
        EXPECT_EQ(modbus_decode(&t, r.regs.data()), r.value) << r.flag;
        EXPECT_EQ(encoded(r.flag, r.value), r.regs) << r.flag;
    }
    // A scaled write is divided and rounded half away from zero.
    EXPECT_EQ(encoded("i16*0.1", 21.56), std::vector<uint16_t>{216});
    // 21.56 / 0.1 is 215.6, which gives 216. -0.05 / 0.1 is -0.5, which rounds away from zero to
    // -1 and is stored as 0xFFFF.
    EXPECT_EQ(encoded("i16*0.1", -0.05), std::vector<uint16_t>{0xFFFF});
    // Rounding also applies without a scale: 2.5 becomes 3, not the even 2.
    EXPECT_EQ(encoded("u16", 2.5), std::vector<uint16_t>{3});
}

// The refused flags cover stray whitespace, an empty order or scale, an unknown order, a zero or
// non-finite scale, an explicit plus sign, a repeated scale and text that is no type at all.
TEST(ModbusTypes, RefusesFlagsThatAreNotTypes) {
    for (const char* flag : {"f", "f3", "f32x", "float", "f32:", "f32:abdc", "f32:abcd:cdab", "i16*", "i16*0",
                             "i16*-0", "i16*x", "i16*1e999", "i16*nan", "i16*inf", "i16*0.1*2", "*0.1", ":cdab",
                             "u16 ", " u16", "i16*0.1 ", "i16*+2", "u16:cdab*", "A", "0"}) {
        modbus_type t;
        EXPECT_EQ(modbus_parse_flag(flag, &t), MODBUS_EITEM) << flag;
        // A refused flag leaves the type at its default kind, so a caller that ignores the code
        // still gets the untyped behaviour.
        EXPECT_EQ(t.kind, MODBUS_T_DEFAULT) << flag;
    }
    // A scale of one hundred digits is still a finite double, so this refusal comes from the
    // length of the flag and not from its value.
    const std::string long_flag = "u16*" + std::string(100, '1');
    modbus_type t;
    EXPECT_EQ(modbus_parse_flag(long_flag.c_str(), &t), MODBUS_EITEM);
    // A null or empty flag is accepted and means the default type, unlike "A" or "0", which are
    // refused.
    EXPECT_EQ(modbus_parse_flag(nullptr, &t), 0);
    EXPECT_EQ(t.kind, MODBUS_T_DEFAULT);
    EXPECT_EQ(modbus_parse_flag("", &t), 0);
    EXPECT_EQ(t.kind, MODBUS_T_DEFAULT);
    // Type and order letters are accepted in either case, and a scale may be negative and carry an
    // exponent; only a zero scale or a leading '+' is refused.
    t = parsed("F32:CDAB*-1.5e-1");
    EXPECT_EQ(t.kind, MODBUS_T_F32);
    EXPECT_TRUE(t.swap_words && !t.swap_bytes);
    EXPECT_EQ(t.scale, -0.15);
}

// Each value either falls outside the type once it is scaled and rounded, or is not a number. For
// example, 65535.5 rounds to 65536, 40 / 0.001 is 40000, which is above 32767, and 1e300 / 1e-300
// overflows a double.
TEST(ModbusTypes, RefusesValuesOutsideTheType) {
    struct Row {
        const char* flag;
        double value;
    } rows[] = {
        {"u16", 65535.5},  {"u16", -0.5},          {"i16", 32767.5},        {"i16", -32768.5},
        {"u32", -1},       {"u32", 4294967296.0},  {"i32", 2147483648.0},   {"i32", -2147483649.0},
        {"u64", -1},       {"u64", 1.9e19},        {"i64", 9.3e18},         {"i64", -9.3e18},
        {"f32", 1e39},     {"f32", -1e39},         {"f64*1e-300", 1e300},   {"i16*0.001", 40},
        {"i32", NAN},      {"u16", INFINITY},
    };
    for (const Row& r : rows) {
        const modbus_type t = parsed(r.flag);
        uint16_t regs[4] = {1, 2, 3, 4};
        EXPECT_EQ(modbus_encode(&t, r.value, regs), MODBUS_EVALUE) << r.flag << " " << r.value;
    }
    // Floats take what they can hold, non-numbers included.
    const modbus_type f = parsed("f32");
    // Float types accept NaN and the infinities and decode them back unchanged.
    uint16_t regs[2];
    EXPECT_EQ(modbus_encode(&f, NAN, regs), 0);
    EXPECT_TRUE(isnan(modbus_decode(&f, regs)));
    EXPECT_EQ(modbus_encode(&f, -INFINITY, regs), 0);
    EXPECT_EQ(modbus_decode(&f, regs), -INFINITY);
}

// 58 two-register items from register 0 and one past them: no item is cut
// between two blocks, and no block exceeds 115 registers.
TEST(ModbusTypes, BlocksKeepWholeItems) {
    // The f32 items cover registers 0 to 119, then come 120 and an f64 at 121 to 124, 125
    // registers in all. A 115-register block from 0 would cut the item at 114 to 115, so the first
    // block stops at 113 (count 114), and the rest, 114 to 124, makes 11.
    modbus_master* m = modbus_master_new(nullptr);
    const modbus_type f32 = parsed("f32");
    const modbus_type f64 = parsed("f64");
    for (int a = 0; a < 120; a += 2) ASSERT_EQ(modbus_queue_read_typed(m, 1, std::to_string(a).c_str(), &f32), 0);
    ASSERT_EQ(modbus_queue_read(m, 1, "120"), 0);
    ASSERT_EQ(modbus_queue_read_typed(m, 1, "121", &f64), 0);
    std::vector<std::pair<int, int>> blocks;
    // The list is sorted before comparing because the test checks the blocks and not their order.
    for (modbus_block* b = m->read_list; b; b = b->next) blocks.emplace_back(b->start, b->count);
    std::sort(blocks.begin(), blocks.end());
    EXPECT_EQ(blocks, (std::vector<std::pair<int, int>>{{0, 114}, {114, 11}}));
    // An item over the end of a full block, and one overlapping two blocks.
    modbus_reset(m);
    // Registers 0 to 114 fill one block to the 115 limit, and 116 is queued after a gap.
    for (int a = 0; a < 115; ++a) ASSERT_EQ(modbus_queue_read(m, 1, std::to_string(a).c_str()), 0);
    ASSERT_EQ(modbus_queue_read(m, 1, "116"), 0);
    // An f32 at 114 needs 114 and 115; the full block cannot take 115, so the item is refused
    // instead of being split.
    EXPECT_EQ(modbus_queue_read_typed(m, 1, "114", &f32), MODBUS_ESPAN);
    EXPECT_EQ(modbus_queue_read_typed(m, 1, "115", &f32), 0); // 115 joins the block of 116
    // Before the block that holds it, a read block grows down; past the
    // last register the item is refused.
    ASSERT_EQ(modbus_queue_read(m, 2, "10"), 0);
    // The f32 at 9 covers 9 and 10, so the block that held only 10 now starts at 9 with two
    // registers.
    EXPECT_EQ(modbus_queue_read_typed(m, 2, "9", &f32), 0);
    EXPECT_EQ(m->read_hint->start, 9);
    EXPECT_EQ(m->read_hint->count, 2u);
    // 65534 and 65535 are the last two registers; an f32 at 65535 would need register 65536.
    EXPECT_EQ(modbus_queue_read_typed(m, 1, "65534", &f32), 0);
    EXPECT_EQ(modbus_queue_read_typed(m, 1, "65535", &f32), MODBUS_EITEM);
    EXPECT_EQ(modbus_queue_read_typed(m, 1, "000001", &f32), MODBUS_EITEM); // coils take no type
    double v;
    // Register 116 was queued untyped, so asking for it as f64 finds no request; 115 was queued as
    // f32 but not yet flushed.
    EXPECT_EQ(modbus_get_result_typed(m, 1, "116", &f64, &v), MODBUS_ENOTREQUESTED);
    EXPECT_EQ(modbus_get_result_typed(m, 1, "115", &f32, &v), MODBUS_EPENDING);
    modbus_master_free(m);
}

namespace {

// The constructor loads the driver, points a "modbus/tcp" network at the local port and connects.
// Failures are only expected, so a test still runs with whatever was created.
struct Plugin {
    qvtest::TestHost host{qvtest::plugin_path("drv_modbus")};
    Network* net = nullptr;
    explicit Plugin(int port) {
        EXPECT_TRUE(host.loaded()) << host.error();
        net = host.create("modbus/tcp");
        host.set_string(net, "address", "127.0.0.1");
        host.set_integer(net, "port", port);
        EXPECT_TRUE(qvtest::is_ok(host.connect(net)));
    }
};

struct Typed {
    const char* item;
    const char* flag;
    double value;
};

// Writes every row, reads them back as floats and as integers.
void write_and_read_back(Network* net, const std::vector<Typed>& rows) {
    Device unit = device("1");
    // All writes are queued before a single flush, which lets contiguous items go out together.
    for (const Typed& r : rows) ASSERT_EQ(code_of(net->write_float(net, &unit, r.item, r.flag, r.value)), 0) << r.flag;
    ASSERT_EQ(code_of(net->flush(net)), 0);
    // A reset between the writes and the reads leaves only read requests for the second flush.
    ASSERT_TRUE(qvtest::is_ok(net->reset(net)));
    for (const Typed& r : rows) ASSERT_EQ(code_of(net->request_float(net, &unit, r.item, r.flag)), 0) << r.flag;
    ASSERT_EQ(code_of(net->flush(net)), 0);
    for (const Typed& r : rows) {
        double d = 0;
        int i = 0;
        EXPECT_EQ(code_of(net->result_float(net, &unit, r.item, r.flag, &d)), 0) << r.flag;
        EXPECT_EQ(d, r.value) << r.item << " " << r.flag;
        EXPECT_EQ(code_of(net->result_integer(net, &unit, r.item, r.flag, &i)), 0) << r.flag;
        // The expected integer is the value cast to int, so -21.5 must give -21 and 0.001 must
        // give 0.
        EXPECT_EQ(i, static_cast<int>(r.value)) << r.item << " " << r.flag;
    }
    // The network is left reset so that the caller can queue new requests from empty.
    ASSERT_TRUE(qvtest::is_ok(net->reset(net)));
}

// The items fill registers 100 to 118 without gaps: two registers for each 32-bit item at 100 to
// 107, one each at 108 and 109, four for the f64 at 110 and for the i64 at 114, and one at 118.
// That makes 19 registers.
const std::vector<Typed> kRows = {
    {"100", "f32", 230.25},         {"102", "f32:cdab", -0.5},  {"104", "i32", -100000},
    {"106", "u32:cdab", 123456789}, {"108", "u16", 65535}, {"109", "i16*0.1", -21.5},
    {"110", "f64:dcba", 1e-3},      {"114", "i64", -5},         {"118", "u16:badc", 258},
};

} // namespace

TEST(ModbusTypes, WritesAndReadsBackThroughModbussim) {
    MBTEST_NEEDS_MODBUSSIM();
    SimProcess sim({});
    ASSERT_TRUE(sim.running());
    Plugin p(sim.port());
    write_and_read_back(p.net, kRows);
    // The untyped view of the same registers: 16 bits, sign-extended.
    Network* net = p.net;
    Device unit = device("1");
    ASSERT_EQ(code_of(net->request_integer(net, &unit, "108", "")), 0);
    ASSERT_EQ(code_of(net->flush(net)), 0);
    int v = 0;
    EXPECT_EQ(code_of(net->result_integer(net, &unit, "108", "", &v)), 0);
    EXPECT_EQ(v, -1);
}

// The independent server records every request: a multi-register write goes
// out as one function 16 with all its registers; refused values send nothing;
// values outside int saturate with their own code.
TEST(ModbusTypes, WritesOneFunction16AndSaturatesIntegers) {
    // The peer answers every request from the bank, so writes are stored and later reads return
    // them.
    auto bank = std::make_unique<Bank>();
    ScriptPeer peer([&](const Request& r) { return Action{{frame_for(r, bank->reply(r))}}; });
    Plugin p(peer.port());
    Network* net = p.net;
    Device unit = device("1");
    write_and_read_back(net, kRows);
    const std::vector<Request> sent = peer.requests();
    ASSERT_FALSE(sent.empty());
    // 6 header bytes (function, start, count, byte count) plus 2 bytes for each of the 19
    // registers. The header says function 16, start 100, count 19 and 38 data bytes.
    EXPECT_EQ(sent[0].pdu.size(), 6u + 2 * 19);
    EXPECT_EQ(Bytes(sent[0].pdu.begin(), sent[0].pdu.begin() + 6), (Bytes{16, 0, 100, 0, 19, 38}));
    // The first four data bytes are registers 100 and 101: the f32 230.25, high word first.
    EXPECT_EQ(Bytes(sent[0].pdu.begin() + 6, sent[0].pdu.begin() + 10), (Bytes{0x43, 0x66, 0x40, 0x00}));

    // Out-of-range values and unparsable flags are refused when they are queued, so the flush that
    // follows succeeds without sending anything.
    const size_t before = peer.requests().size();
    EXPECT_EQ(code_of(net->write_integer(net, &unit, "200", "u16", -1)), MODBUS_EVALUE);
    EXPECT_EQ(code_of(net->write_float(net, &unit, "200", "i32", 3e9)), MODBUS_EVALUE);
    EXPECT_EQ(code_of(net->write_integer(net, &unit, "200", "f32:xyzw", 1)), MODBUS_EITEM);
    EXPECT_EQ(code_of(net->request_integer(net, &unit, "200", "int")), MODBUS_EITEM);
    EXPECT_EQ(code_of(net->flush(net)), 0);
    EXPECT_EQ(peer.requests().size(), before);

    // These values fit their register types but not an int, so they are used to test the integer
    // view.
    ASSERT_EQ(code_of(net->write_float(net, &unit, "300", "u32", 3e9)), 0);
    ASSERT_EQ(code_of(net->write_float(net, &unit, "302", "f32", -1e20)), 0);
    ASSERT_EQ(code_of(net->write_float(net, &unit, "304", "f32", NAN)), 0);
    ASSERT_EQ(code_of(net->flush(net)), 0);
    ASSERT_TRUE(qvtest::is_ok(net->reset(net)));
    struct Row {
        const char* item;
        const char* flag;
        int value;
    } rows[] = {{"300", "u32", INT_MAX}, {"302", "f32", INT_MIN}, {"304", "f32", 0}};
    for (const Row& r : rows) ASSERT_EQ(code_of(net->request_integer(net, &unit, r.item, r.flag)), 0);
    ASSERT_EQ(code_of(net->flush(net)), 0);
    for (const Row& r : rows) {
        // v starts at 7 so that the check shows the saturated value really was written.
        int v = 7;
        EXPECT_EQ(code_of(net->result_integer(net, &unit, r.item, r.flag, &v)), MODBUS_ERANGE) << r.item;
        EXPECT_EQ(v, r.value) << r.item;
    }
    double d = 0;
    // The float view of the same u32 gives the full 3e9 without a range error.
    EXPECT_EQ(code_of(net->result_float(net, &unit, "300", "u32", &d)), 0);
    EXPECT_EQ(d, 3e9);
}
