// DirectNET protocol layer without a line: item names, codings, the header,
// block geometry, queue merging and lookups.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dnet_item.h"
#include "dquarvo.h"

namespace {

TEST(DnetItem, NamesGiveDataTypeAndElement) {
    struct Case {
        const char* text;
        int type;
        int address;
    } cases[] = {
        {"V2000", '1', 0x0401}, {"v2000", '1', 0x0401}, {"TA0", '1', 0x0001}, {"ta7", '1', 0x0008},
        {"CTA0", '1', 0x0201},  {"CTA10", '1', 0x0209}, {"VX20", '1', 0x4102}, {"VY0", '1', 0x4141},
        {"VC37", '1', 0x4182},  {"Q12", 'A', 12},      {"V", '1', 0},         {"VZ", '1', 0},
        {"V17x", '1', 0x10},    {"V0", '1', 1},
    };
    for (const Case& c : cases) {
        DnetItem item{};
        ASSERT_TRUE(dnet_parse_item(c.text, &item)) << c.text;
        EXPECT_EQ(item.type, c.type) << c.text;
        EXPECT_EQ(item.address, c.address) << c.text;
    }
    // Not items, and addresses the header cannot carry.
    for (const char* bad : {"x12", "", "12", "C5", "Q", "Qx", "V777777", "Q65536"}) {
        DnetItem item{};
        EXPECT_FALSE(dnet_parse_item(bad, &item)) << bad;
    }
    EXPECT_FALSE(dnet_parse_item(nullptr, nullptr));
}

TEST(DnetItem, FlagsAndCodingsGiveTheirBytes) {
    struct Case {
        const char* flag;
        int value;
        std::vector<uint8_t> bytes;
        int decoded; // what the bytes read back as
    } cases[] = {
        {"", 1234, {0x34, 0x12}, 1234},
        {"h", 9999, {0x99, 0x99}, 9999},
        {"", 12345, {0x45, 0x23}, 2345}, // thousands and hundreds are the last digits kept
        {"b", 1234, {0xD2, 0x04}, 1234},
        {"B", -1, {0xFF, 0xFF}, 65535}, // two binary bytes read back unsigned
        {"d", 12345678, {0x78, 0x56, 0x34, 0x12}, 12345678},
        {"bd", -2, {0xFE, 0xFF, 0xFF, 0xFF}, -2},
        {"DB", 0x12345678, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
        {"", -42, {0x42, 0x00}, 42}, // BCD carries the magnitude
    };
    for (const Case& c : cases) {
        DnetCoding coding = dnet_coding(c.flag, '1');
        ASSERT_EQ(coding.bytes(), static_cast<int>(c.bytes.size())) << c.flag;
        uint8_t out[4] = {};
        dnet_encode_int(c.value, coding, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + c.bytes.size()), c.bytes) << c.flag << " " << c.value;
        EXPECT_EQ(dnet_decode_int(c.bytes.data(), coding), c.decoded) << c.flag;
    }
    // Nibbles above 9 count as they are.
    const uint8_t odd[2] = {0x0F, 0x00};
    EXPECT_EQ(dnet_decode_int(odd, dnet_coding("", '1')), 15);
    // Empty flags: IEEE for type A, BCD words otherwise.
    EXPECT_TRUE(dnet_coding(nullptr, 'A').ieee);
    EXPECT_FALSE(dnet_coding("", '1').ieee);
    EXPECT_TRUE(dnet_coding("r", '1').ieee);
    EXPECT_EQ(dnet_coding("r", '1').bytes(), 4);
    uint8_t f[4];
    dnet_encode_float(1.5f, f);
    EXPECT_EQ(std::vector<uint8_t>(f, f + 4), (std::vector<uint8_t>{0x00, 0x00, 0xC0, 0x3F}));
    EXPECT_EQ(dnet_decode_float(f), 1.5f);
    EXPECT_EQ(dnet_truncate(-2.9), -2);
    EXPECT_EQ(dnet_truncate(1e20), 2147483647);
    EXPECT_EQ(dnet_truncate(0.0 / 0.0), 0);
}

TEST(DnetFrame, ReadHeaderOfOneWordIsByteForByte) {
    DnetRequest r;
    r.node = 1;
    r.type = '1';
    r.start = 1;
    r.count = 2;
    uint8_t h[kDnetHeaderSize];
    ASSERT_EQ(dnet_build_header(r, false, DNET_MODE_ASCII, h), 18);
    const uint8_t want[18] = {0x01, 0x30, 0x31, 0x30, 0x31, 0x30, 0x30, 0x30, 0x31,
                              0x30, 0x30, 0x30, 0x34, 0x30, 0x30, 0x17, 0x30, 0x35};
    EXPECT_EQ(std::memcmp(h, want, 18), 0);
    // A write of 258 bytes to node 0x1F at 0x0401: two full blocks and 4 characters.
    r.node = 0x1F;
    r.start = 0x401;
    r.count = 258;
    ASSERT_EQ(dnet_build_header(r, true, DNET_MODE_ASCII, h), 18);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h) + 1, 14), "1F810401020400");
    EXPECT_EQ(dnet_lrc(h + 1, 14), (h[16] - '0') * 16 + (h[17] >= 'A' ? h[17] - 'A' + 10 : h[17] - '0'));
    // HEX mode: the LRC as one byte, 17 bytes.
    ASSERT_EQ(dnet_build_header(r, true, DNET_MODE_HEX, h), 17);
    EXPECT_EQ(h[16], dnet_lrc(h + 1, 14));
}

TEST(DnetFrame, BlocksSplitAt128Bytes) {
    struct Case {
        int bytes, blocks, last_chars;
    } cases[] = {{2, 1, 4}, {128, 1, 256}, {129, 2, 2}, {256, 2, 256}, {258, 3, 4}};
    for (const Case& c : cases) {
        EXPECT_EQ(dnet_block_count(c.bytes), c.blocks) << c.bytes;
        EXPECT_EQ(dnet_block_chars(c.bytes, c.blocks - 1), c.last_chars) << c.bytes;
        if (c.blocks > 1) {
            EXPECT_EQ(dnet_block_chars(c.bytes, 0), 256);
        }
    }
    uint8_t out[2];
    const uint8_t good[] = "a5F0", bad[] = "G0";
    EXPECT_TRUE(dnet_hex_decode(good, 4, out));
    EXPECT_EQ(out[0], 0xA5);
    EXPECT_EQ(out[1], 0xF0);
    EXPECT_FALSE(dnet_hex_decode(bad, 2, out));
}

TEST(DnetQueue, NeighbouringReadsMerge) {
    DnetConn c;
    for (int e : {5, 6, 7}) EXPECT_EQ(dnet_queue_read(&c, 1, '1', e, 2), 0);
    ASSERT_EQ(c.queue.size(), 1u);
    EXPECT_EQ(c.queue[0].start, 5);
    EXPECT_EQ(c.queue[0].count, 6);
    dnet_queue_read(&c, 1, '1', 4, 2);
    ASSERT_EQ(c.queue.size(), 1u);
    EXPECT_EQ(c.queue[0].start, 4);
    EXPECT_EQ(c.queue[0].count, 8);
    EXPECT_EQ(c.queue[0].status, DNET_NOT_EXECUTED);
    // Another node, another type, a gap: new entries.
    dnet_queue_read(&c, 2, '1', 8, 2);
    dnet_queue_read(&c, 1, 'A', 8, 4);
    dnet_queue_read(&c, 1, '1', 10, 2);
    EXPECT_EQ(c.queue.size(), 4u);
    EXPECT_EQ(c.queue[2].count, 4); // a 4-byte element is one element
}

TEST(DnetQueue, ReadEntriesStopAt256Bytes) {
    DnetConn c;
    EXPECT_EQ(dnet_queue_read(&c, 1, '1', 0, 200 * 2), 0);
    ASSERT_EQ(c.queue.size(), 2u);
    EXPECT_EQ(c.queue[0].count, 254); // grows while below 256 - 2
    EXPECT_EQ(c.queue[1].start, 127);
    EXPECT_EQ(c.queue[1].count, 400 - 254);
    // One-byte elements are each covered.
    DnetConn d;
    dnet_queue_read(&d, 1, '2', 0, 5);
    ASSERT_EQ(d.queue.size(), 1u);
    EXPECT_EQ(d.queue[0].count, 5);
}

TEST(DnetQueue, WritesMergeUpwardAndKeepTheirBytes) {
    DnetConn c;
    const uint8_t a[2] = {1, 2}, b[2] = {3, 4}, z[2] = {9, 9};
    dnet_queue_write(&c, 1, '1', 10, a, 2);
    dnet_queue_write(&c, 1, '1', 11, b, 2);
    dnet_queue_write(&c, 1, '1', 9, z, 2); // below the start: a new entry
    ASSERT_EQ(c.queue.size(), 2u);
    EXPECT_EQ(c.queue[0].count, 4);
    EXPECT_EQ(c.queue[0].data, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(c.queue[1].start, 9);
    std::vector<uint8_t> big(300, 7);
    DnetConn d;
    dnet_queue_write(&d, 1, '1', 0, big.data(), 300);
    ASSERT_EQ(d.queue.size(), 2u);
    EXPECT_EQ(d.queue[0].count, 258); // at most 256 + one element
}

TEST(DnetQueue, LookupsGiveStatusesAndBytes) {
    DnetConn c;
    uint8_t buf[4] = {};
    EXPECT_EQ(dnet_lookup(&c, 1, '1', 5, buf, 2), DNET_NOT_FOUND);
    dnet_queue_read(&c, 1, '1', 5, 4);
    EXPECT_EQ(dnet_lookup(&c, 1, '1', 5, buf, 2), DNET_NOT_EXECUTED);
    EXPECT_EQ(dnet_lookup(&c, 1, '1', 5, buf, 0), DNET_NOT_FOUND); // zero bytes: no entry read
    EXPECT_EQ(dnet_lookup(&c, 1, '1', 6, buf, 4), DNET_NOT_FOUND); // element 7 is not queued
    c.queue[0].status = 0;
    c.queue[0].data = {0x34, 0x12, 0x78, 0x56};
    EXPECT_EQ(dnet_lookup(&c, 1, '1', 5, buf, 4), 0);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{0x34, 0x12, 0x78, 0x56}));
    uint8_t three[3] = {};
    EXPECT_EQ(dnet_lookup(&c, 1, '1', 5, three, 3), 0); // never past the buffer
    EXPECT_EQ(three[2], 0x78);
    // A failing entry among the suppliers is reported, even when not the last.
    dnet_queue_read(&c, 1, '1', 7, 2); // a new entry: the first has run
    ASSERT_EQ(c.queue.size(), 2u);
    c.queue[0].status = DNET_CHECKSUM;
    c.queue[1].status = 0;
    EXPECT_EQ(dnet_lookup(&c, 1, '1', 6, buf, 4), DNET_CHECKSUM);
    EXPECT_EQ(dnet_queue_read(&c, 256, '1', 0, 2), DNET_UNAVAILABLE_ITEM);
    EXPECT_EQ(dnet_queue_read(&c, 1, '1', 0xFFFF, 4), DNET_UNAVAILABLE_ITEM);
    dnet_reset(&c);
    EXPECT_TRUE(c.queue.empty());
    EXPECT_STREQ(dnet_status_text(16), "Address not found in queue");
    EXPECT_STREQ(dnet_status_text(17), "Not executed");
}

} // namespace
