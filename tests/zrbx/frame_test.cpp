// ZRBX frames and the simulated interface: building requests, finding and
// decoding values, refusing what lies outside a frame.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "base/wire.h"
#include "networks/zrbx/zrbx_frame.h"
#include "sim/zrbxsim/zrbx_device.h"

namespace {

// Copies a byte string into a zero-initialised frame, cut at the frame's room, so tests can hand
// built responses to the decoder; bytes past the given ones stay zero.
ZrbxFrame response_of(const zsim::Bytes& bytes) {
    ZrbxFrame f{};
    std::memcpy(f.bytes, bytes.data(), std::min(bytes.size(), sizeof f.bytes));
    return f;
}

// Builds a read response with one entry: kind 110, L = 10 as a little-endian u16, then item (4
// bytes), type (1), status (1) and the 4-byte raw value, then 3 trailing zero bytes, 16 bytes in
// all.
zsim::Bytes read_response_entry(uint32_t item, uint8_t type, uint8_t status, uint32_t raw) {
    zsim::Bytes b{110, 10, 0};
    wire::put_u32(b, item);
    b.push_back(type);
    b.push_back(status);
    wire::put_u32(b, raw);
    b.insert(b.end(), 3, 0);
    return b;
}

TEST(ZrbxFrame, RequestFramesGrowByEntry) {
    ZrbxFrame f;
    zrbx_start_request(&f, ZRBX_READ_REQUEST, 3);
    ASSERT_EQ(zrbx_add_entry(&f, 1000, {ZRBX_S32, 0}), ZRBX_OK);
    // Read request for node 3, item 1000: kind 10, L = 13 (one zero byte, the 4-byte node, then an
    // 8-byte entry of item, type 5, a zero byte and two zero bytes), then 3 trailing zero bytes,
    // so the size is L + 6 = 19.
    const uint8_t want[] = {0x0A, 0x0D, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0xE8, 0x03,
                            0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    ASSERT_EQ(zrbx_frame_size(&f), sizeof want);
    EXPECT_EQ(std::memcmp(f.bytes, want, sizeof want), 0);

    // Starting a request again begins the frame from scratch: only the write entry below remains,
    // as the length and lookups show.
    zrbx_start_request(&f, ZRBX_WRITE_REQUEST, 254);
    ASSERT_EQ(zrbx_add_entry(&f, 7, {ZRBX_S16, static_cast<uint32_t>(-2)}), ZRBX_OK);
    // Write entries take 10 bytes instead of 8 because they carry the 4-byte value, so L = 1 + 4 +
    // 10 = 15.
    EXPECT_EQ(zrbx_frame_length(&f), 15);
    // The entry starts at offset 8, after the 3 header bytes, the zero byte and the node; -2 as
    // S16 keeps only its low 16 bits, FE FF, not a sign-extended FF FF FF FE.
    const uint8_t entry[] = {7, 0, 0, 0, ZRBX_S16, 0, 0xFE, 0xFF, 0, 0}; // 2 bytes, then 2 zero bytes
    EXPECT_EQ(std::memcmp(f.bytes + 8, entry, sizeof entry), 0);
    // Type 9 is refused and leaves the frame as it was, which the failed lookup of item 8
    // confirms.
    EXPECT_EQ(zrbx_add_entry(&f, 8, {9, 0}), ZRBX_BAD_TYPE);
    EXPECT_TRUE(zrbx_request_holds(&f, 7));
    EXPECT_FALSE(zrbx_request_holds(&f, 8));
}

TEST(ZrbxFrame, FullFramesRefuseEntries) {
    ZrbxFrame f;
    zrbx_start_request(&f, ZRBX_READ_REQUEST, 1);
    int added = 0;
    while (zrbx_add_entry(&f, added, {ZRBX_S32, 0}) == ZRBX_OK) added++;
    // Each read entry adds 8 bytes, so L = 5 + 8n; L above 260 means at least 32 entries fit,
    // while the whole frame stays within kZrbxFrameRoom.
    EXPECT_EQ(zrbx_frame_length(&f), 5 + 8 * added);
    EXPECT_GT(zrbx_frame_length(&f), 260);
    EXPECT_LE(zrbx_frame_size(&f), kZrbxFrameRoom);
    // Write entries take 10 bytes, so L = 5 + 10n above 319 again means at least 32 of them fit.
    zrbx_start_request(&f, ZRBX_WRITE_REQUEST, 1);
    added = 0;
    while (zrbx_add_entry(&f, added, {ZRBX_S32, 0}) == ZRBX_OK) added++;
    EXPECT_GT(zrbx_frame_length(&f), 319);
    EXPECT_LE(zrbx_frame_size(&f), kZrbxFrameRoom);
}

// Each case pairs a raw value with its decodings: S16 0x8000 sign-extends from bit 15 to -32768,
// U32 0x80000000 is INT_MIN as an int but 2147483648 as a float, and floats turn into ints by
// truncation toward zero (-2.75 gives -2) and clamp to INT_MAX or INT_MIN beyond the int range
// (±3e9).
TEST(ZrbxFrame, ValuesDecodeByType) {
    struct Case {
        uint8_t type;
        uint32_t raw;
        int as_int;
        float as_float;
    } cases[] = {
        {ZRBX_S8, 0xFFFFFF80u, -128, -128.0f},   {ZRBX_U8, 0x000000FFu, 255, 255.0f},
        {ZRBX_S16, 0x00008000u, -32768, -32768.0f}, {ZRBX_U16, 0x0000FFFFu, 65535, 65535.0f},
        {ZRBX_S32, 0xFFFFFFFEu, -2, -2.0f},      {ZRBX_U32, 0x80000000u, INT_MIN, 2147483648.0f},
        {ZRBX_FLOAT, wire::float_bits(-2.75f), -2, -2.75f},
        {ZRBX_FLOAT, wire::float_bits(3e9f), INT_MAX, 3e9f},
        {ZRBX_FLOAT, wire::float_bits(-3e9f), INT_MIN, -3e9f},
    };
    for (const Case& c : cases) {
        // Each case is a lone entry for item 5 with status 0; the type is streamed into any
        // failure message.
        ZrbxFrame f = response_of(read_response_entry(5, c.type, 0, c.raw));
        ZrbxValue v{};
        ASSERT_EQ(zrbx_find_value(&f, 5, &v), ZRBX_OK) << int(c.type);
        EXPECT_EQ(zrbx_value_int(v), c.as_int) << int(c.type);
        EXPECT_EQ(zrbx_value_float(v), c.as_float) << int(c.type);
    }
}

TEST(ZrbxFrame, LookupRefusesWhatLiesOutsideTheFrame) {
    ZrbxValue v{};
    ZrbxFrame f = response_of(read_response_entry(5, ZRBX_S32, 0, 1));
    EXPECT_EQ(zrbx_find_value(&f, 6, &v), ZRBX_BAD_ENTRY); // no such item
    f = response_of(read_response_entry(5, 0, 0, 1));
    // Types 0 and 8 fall outside the codes the decoder accepts and are refused as ZRBX_BAD_TYPE.
    EXPECT_EQ(zrbx_find_value(&f, 5, &v), ZRBX_BAD_TYPE);
    f = response_of(read_response_entry(5, 8, 0, 1));
    EXPECT_EQ(zrbx_find_value(&f, 5, &v), ZRBX_BAD_TYPE);
    // A nonzero entry status is returned as the result itself rather than a ZRBX_ code.
    f = response_of(read_response_entry(5, ZRBX_S32, 3, 1));
    EXPECT_EQ(zrbx_find_value(&f, 5, &v), 3); // the entry's status
    f = response_of(read_response_entry(5, ZRBX_S32, 0, 1));
    // With L = 8 the entry's 4-byte value, at payload bytes 6 to 9, no longer fits, so the entry
    // is treated as absent.
    f.bytes[1] = 8; // the value lies beyond L
    EXPECT_EQ(zrbx_find_value(&f, 5, &v), ZRBX_BAD_ENTRY);
    // The kind is checked ahead of the entries: the same too-short frame now reports
    // ZRBX_WRONG_KIND.
    f.bytes[0] = ZRBX_WRITE_RESPONSE;
    EXPECT_EQ(zrbx_find_value(&f, 5, &v), ZRBX_WRONG_KIND);
    // A length beyond the room: the search stops at the room's end.
    ZrbxFrame big{};
    big.bytes[0] = ZRBX_READ_RESPONSE;
    big.bytes[1] = 0xFF;
    big.bytes[2] = 0xFF;
    EXPECT_EQ(zrbx_find_value(&big, 12345, &v), ZRBX_BAD_ENTRY);
}

// An error frame (kind 255) carries its error number in the first payload byte: 1 maps to -101, 7
// to -107, 100 to -108, while 8, an error frame with L = 0 or a request kind such as 10 give -200;
// read (110) and write (245) responses give 0.
TEST(ZrbxFrame, ResponseStatusByKindAndErrorNumber) {
    struct Case {
        zsim::Bytes frame;
        int status;
    } cases[] = {
        {{110, 0, 0, 0, 0, 0}, 0},         {{245, 0, 0, 0, 0, 0}, 0},
        {{255, 2, 0, 1, 0, 0, 0, 0}, -101}, {{255, 2, 0, 7, 0, 0, 0, 0}, -107},
        {{255, 2, 0, 100, 0, 0, 0, 0}, -108}, {{255, 2, 0, 8, 0, 0, 0, 0}, -200},
        {{255, 0, 0, 0, 0, 0}, -200},      {{10, 0, 0, 0, 0, 0}, -200},
    };
    for (const Case& c : cases) {
        ZrbxFrame f = response_of(c.frame);
        EXPECT_EQ(zrbx_response_status(&f), c.status) << int(c.frame[0]) << " " << int(c.frame[3]);
    }
}

// ---- the simulated interface ----

zsim::Bytes request(uint8_t kind, uint32_t node, std::initializer_list<uint32_t> items, uint8_t type = 5,
                    uint32_t raw = 0) {
    // Payload is one zero byte and the node, then per item its id, the type, a zero byte and
    // either the 4-byte raw value for kind 20 or two zero bytes; L is the payload size and 3 zero
    // bytes follow, so request(10, 3, {1}) gives L = 13 and 19 bytes.
    zsim::Bytes payload{0};
    wire::put_u32(payload, node);
    for (uint32_t item : items) {
        wire::put_u32(payload, item);
        payload.push_back(type);
        payload.push_back(0);
        if (kind == 20)
            wire::put_u32(payload, raw);
        else
            payload.push_back(0), payload.push_back(0);
    }
    zsim::Bytes f{kind};
    wire::put_u16(f, static_cast<uint16_t>(payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    f.insert(f.end(), 3, 0);
    return f;
}

// Lines are "node item type value", "node error N", "node silent" or "node short", with # starting
// a comment; integers are kept as 32-bit two's complement and type 7 values as float bits.
TEST(ZrbxSim, TableLines) {
    zsim::Table t;
    int line = 0;
    ASSERT_TRUE(zsim::parse_table("# comment\n3 1000 5 -42\n3 1001 7 2.5 # air\n4 error 100\n5 silent\n6 short\n",
                                  &t, &line));
    EXPECT_EQ(t[3].items[1000].raw, static_cast<uint32_t>(-42));
    EXPECT_EQ(t[3].items[1001].raw, wire::float_bits(2.5f));
    EXPECT_EQ(t[4].mode, zsim::Node::ERROR);
    EXPECT_EQ(t[4].error_number, 100);
    EXPECT_EQ(t[5].mode, zsim::Node::SILENT);
    for (const char* bad : {"255 1 5 0", "3 1 8 0", "3 1 1 200", "3 1 7 x", "3 error", "3 1 5 1 extra", "x"}) {
        zsim::Table other;
        EXPECT_FALSE(zsim::parse_table(std::string("\n") + bad + "\n", &other, &line)) << bad;
        EXPECT_EQ(line, 2) << bad;
    }
}

TEST(ZrbxSim, AnswersReadsWritesAndErrors) {
    zsim::Table t;
    int line = 0;
    ASSERT_TRUE(zsim::parse_table("3 1000 5 42\n4 error 100\n5 silent\n6 short\n", &t, &line));
    // Two items on node 3 give two 10-byte entries, L = 20, and 26 bytes with header and trailing
    // zeros; 1001 is absent from the table, so its entry gets status 1.
    zsim::Bytes r = zsim::answer(t, request(10, 3, {1000, 1001}));
    ASSERT_EQ(r.size(), 26u);
    ZrbxFrame f = response_of(r);
    ZrbxValue v{};
    EXPECT_EQ(zrbx_find_value(&f, 1000, &v), 0);
    EXPECT_EQ(zrbx_value_int(v), 42);
    EXPECT_EQ(zrbx_find_value(&f, 1001, &v), 1); // not on the node

    // A write answers with kind 245 and stores the value in the table, so the next read finds item
    // 1001 as float 1.5.
    EXPECT_EQ(zsim::answer(t, request(20, 3, {1001}, 7, wire::float_bits(1.5f)))[0], 245);
    f = response_of(zsim::answer(t, request(10, 3, {1001})));
    EXPECT_EQ(zrbx_find_value(&f, 1001, &v), 0);
    EXPECT_EQ(zrbx_value_float(v), 1.5f);

    f = response_of(zsim::answer(t, request(10, 4, {1})));
    EXPECT_EQ(zrbx_response_status(&f), ZRBX_ERROR_100);
    // A silent node yields an empty answer; a short node sends only 12 of the bytes its L = 10
    // announces.
    EXPECT_TRUE(zsim::answer(t, request(10, 5, {1})).empty());
    EXPECT_EQ(zsim::answer(t, request(10, 6, {1})).size(), 12u); // 16 announced
    f = response_of(zsim::answer(t, request(10, 9, {1})));
    EXPECT_EQ(zrbx_response_status(&f), -101); // unknown node: error 1
    f = response_of(zsim::answer(t, request(30, 3, {1})));
    EXPECT_EQ(zrbx_response_status(&f), -103); // unknown kind: error 3
}

TEST(ZrbxSim, TakesWholeFramesAndDropsAbsurdLengths) {
    // pending holds one whole request followed by a second missing its last byte; take_frame moves
    // out only whole frames and leaves a partial one in place until it completes.
    zsim::Bytes pending = request(10, 3, {1});
    zsim::Bytes second = request(10, 4, {2});
    pending.insert(pending.end(), second.begin(), second.end() - 1);
    zsim::Bytes frame;
    ASSERT_TRUE(zsim::take_frame(pending, frame));
    EXPECT_EQ(frame, request(10, 3, {1}));
    EXPECT_FALSE(zsim::take_frame(pending, frame)); // one byte missing
    pending.push_back(0);
    ASSERT_TRUE(zsim::take_frame(pending, frame));
    EXPECT_TRUE(pending.empty());
    // A length of 507 is not waited for: the frame is refused and the pending bytes are discarded,
    // so one bad header cannot stall the stream.
    pending = {10, 0xFB, 0x01, 0, 0}; // L = 507
    EXPECT_FALSE(zsim::take_frame(pending, frame));
    EXPECT_TRUE(pending.empty());
}

} // namespace
