// XKV packets: encoding, decoding bounds, values, rounding and queueing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "networks/arcnet/arcnet_xkv.h"

namespace {

// Lets unique_ptr free a state through arcnet_xkv_state_free.
struct StateDeleter {
    void operator()(arcnet_xkv_state* st) const { arcnet_xkv_state_free(st); }
};
using StatePtr = std::unique_ptr<arcnet_xkv_state, StateDeleter>;

// Walks index steps down the pending list and returns nullptr past its end; each list item is an
// xkv_request whose request member is the packet.
xkv_packet* pending_packet(arcnet_xkv_state* st, int index) {
    ListNode* c = nullptr;
    void* d = list_first(st->pending, &c);
    for (int i = 0; i < index && d; i++) d = list_next(&c);
    return d ? &static_cast<xkv_request*>(d)->request : nullptr;
}

// Sets own as the source and keeps the packet's destination, then cuts the buffer to the returned
// payload length + 6; the 42-byte packet below has a 36-byte payload.
std::vector<uint8_t> encode(xkv_packet* p, int own) {
    xkv_set_addresses(p, own, p->dest, XKV_CMD_REQUEST);
    xkv_compute_offsets(p);
    std::vector<uint8_t> raw(XKV_MAX_RAW);
    const int payload = arcnet_xkv_to_raw_packet(p, raw.data());
    raw.resize(static_cast<size_t>(payload + 6));
    return raw;
}

TEST(XkvPacket, FirstReadRequestOfANewNetworkIsTheFortyTwoBytes) {
    StatePtr st(arcnet_xkv_state_new());
    arcnet_xkv_queue_read(st.get(), 5, 2991, XKV_INT32);
    xkv_packet* p = pending_packet(st.get(), 0);
    ASSERT_NE(p, nullptr);
    // Source 0x64 (100) and destination 5 lead the packet. Byte 7 is task 1, byte 8 is 0x24 (the
    // request mark), byte 22 is 1 for a read and byte 24 is a count of 1. The entry holds setpoint
    // 0x0BAF (2991) and offset 16, followed by four zero data bytes.
    const std::vector<uint8_t> expected = {0x64, 0x05, 0, 0, 0, 0, 0x00, 0x01, 0x24, 0, 0, 0, 0xFF, 0xFF,
                                           0x64, 0, 0, 0, 0x05, 0, 0, 0, 0x01, 0, 0x01, 0, 0, 0,
                                           0x08, 0x02, 0x04, 0, 0xF0, 0xF0, 0xAF, 0x0B, 0x10, 0, 0, 0, 0, 0};
    EXPECT_EQ(encode(p, 100), expected);
}

// Eleven reads for node 7 split 10 and 1, with the second packet taking the next task; the write
// and the other node's read each get a packet of their own.
TEST(XkvPacket, QueueingGroupsPerNodeAndKindTenAtATime) {
    StatePtr st(arcnet_xkv_state_new());
    for (int s = 1; s <= 11; s++) arcnet_xkv_queue_read(st.get(), 7, s, XKV_INT32);
    arcnet_xkv_queue_write(st.get(), 7, 50, XKV_INT32, -5, 0);
    arcnet_xkv_queue_read(st.get(), 8, 1, XKV_FLOAT);
    ASSERT_EQ(list_count(st->pending), 4);
    EXPECT_EQ(pending_packet(st.get(), 0)->setp_count, 10);
    EXPECT_EQ(pending_packet(st.get(), 1)->setp_count, 1); // the 11th read
    EXPECT_EQ(pending_packet(st.get(), 1)->owner_task, 2);
    EXPECT_EQ(pending_packet(st.get(), 2)->setp_command, XKV_SETP_WRITE);
    EXPECT_EQ(pending_packet(st.get(), 3)->dest, 8);
    // Ten read entries encode to 28 + 10 × 14 = 168 bytes.
    EXPECT_EQ(encode(pending_packet(st.get(), 0), 100).size(), 168u);
    EXPECT_EQ(xkv_add_setpoint(pending_packet(st.get(), 0), XKV_INT32, 99), ARCNET_REQUEST_LIMIT);

    // Nodes and setpoints that no packet can carry are not queued.
    arcnet_xkv_queue_read(st.get(), 256, 1, XKV_INT32);
    arcnet_xkv_queue_read(st.get(), 9, 70000, XKV_INT32);
    EXPECT_EQ(list_count(st->pending), 4);
    // A node that was refused still gets a lookup result of ARCNET_ILLEGAL_NODE.
    EXPECT_EQ(arcnet_xkv_lookup(st.get(), 256, 1, nullptr, nullptr), ARCNET_ILLEGAL_NODE);

    // The task comes from sequence: 255 is used and then wraps to 0.
    st->sequence = 255;
    arcnet_xkv_queue_read(st.get(), 20, 1, XKV_INT32);
    arcnet_xkv_queue_read(st.get(), 21, 1, XKV_INT32);
    EXPECT_EQ(pending_packet(st.get(), 4)->owner_task, 255);
    EXPECT_EQ(pending_packet(st.get(), 5)->owner_task, 0);
}

// A raw packet with the count and total length given.
std::vector<uint8_t> raw_with(int count, size_t length) {
    std::vector<uint8_t> raw(length, 0);
    if (length >= 26) {
        raw[24] = static_cast<uint8_t>(count);
        raw[25] = static_cast<uint8_t>(count >> 8);
    }
    return raw;
}

TEST(XkvPacket, DecodingChecksCountAndLength) {
    struct Case {
        int count;
        size_t length;
        int rc;
        int data;
    } cases[] = {
        {0, 28, 0, 0},     {1, 38, 0, 0},      {1, 42, 0, 4},   {32, 28 + 320 + 128, 0, 128},
        {2, 514, 0, 128},  {33, 514, 110, 0},  {-1, 100, 110, 0}, {2, 47, 110, 0},
        {0, 27, 110, 0},   {0, 0, 110, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> raw = raw_with(c.count, c.length);
        xkv_packet p;
        EXPECT_EQ(arcnet_raw_to_xkv_packet(raw.data(), static_cast<int>(raw.size()), &p), c.rc) << c.count << "/" << c.length;
        // A rejected packet leaves the count and data length at 0.
        EXPECT_EQ(p.setp_count, c.rc ? 0 : c.count);
        EXPECT_EQ(p.data_length, c.data);
    }
}

TEST(XkvPacket, ValuesAreReadOnlyFromInsideTheReceivedData) {
    // One INT16 entry whose offset is given; two data bytes 0xFB 0xFF.
    auto entry_at = [](int offset, int fmt, size_t data) {
        // Puts the one entry's format at byte 30 and its offset at bytes 36 and 37. Offset 16
        // points at byte 38 = 22 + 16, the first data byte, which holds -5 as little-endian INT16.
        std::vector<uint8_t> raw = raw_with(1, 38 + data);
        raw[30] = static_cast<uint8_t>(fmt);
        raw[36] = static_cast<uint8_t>(offset);
        raw[37] = static_cast<uint8_t>(offset >> 8);
        if (data >= 2) raw[38] = 0xFB, raw[39] = 0xFF;
        xkv_packet p;
        arcnet_raw_to_xkv_packet(raw.data(), static_cast<int>(raw.size()), &p);
        const uint8_t* place = nullptr;
        EXPECT_EQ(xkv_get_setpoint(&p, 0, nullptr, nullptr, nullptr, &place), 0);
        return place;
    };
    EXPECT_EQ(xkv_decode_value_int(entry_at(16, XKV_INT16, 2), XKV_INT16), -5);
    EXPECT_EQ(xkv_decode_value_int(entry_at(16, XKV_UINT16, 2), XKV_UINT16), 65531);
    // place is nullptr whenever the value's bytes are not all inside the received data.
    EXPECT_EQ(entry_at(16, XKV_INT32, 2), nullptr);  // 4 bytes where 2 arrived
    EXPECT_EQ(entry_at(15, XKV_INT16, 2), nullptr);  // before the data
    EXPECT_EQ(entry_at(0xFFFF, XKV_INT16, 2), nullptr);
    EXPECT_EQ(entry_at(16, XKV_INT16, 0), nullptr);

    xkv_packet p;
    xkv_packet_clear(&p);
    EXPECT_EQ(xkv_get_setpoint(&p, 0, nullptr, nullptr, nullptr, nullptr), ARCNET_SETPOINT_NOT_FOUND);
    EXPECT_EQ(xkv_set_value(&p, 0, 0, XKV_VALUE_INT32, 1, 0), ARCNET_SETPOINT_NOT_FOUND);
}

TEST(XkvPacket, ValueFormsAndRounding) {
    // Halves round upward: 2.5 goes to 3 and -2.5 to -2, while -2.7 goes to -3.
    const std::pair<float, int> rounds[] = {{2.5f, 3}, {2.4f, 2}, {-2.5f, -2}, {-2.3f, -2}, {-2.7f, -3}, {0.0f, 0}};
    for (auto [x, r] : rounds) EXPECT_EQ(arcnet_xkv_round(x), r) << x;

    xkv_packet p;
    xkv_packet_clear(&p);
    xkv_add_setpoint(&p, XKV_INT16, 1);
    xkv_add_setpoint(&p, XKV_FLOAT, 2);
    // An entry of format 3 takes no data bytes, as the offset check below shows.
    xkv_add_setpoint(&p, 3, 3);
    xkv_add_setpoint(&p, XKV_UINT32, 4);
    // 70000 keeps its low 16 bits, 4464, which decodes as INT16 to 70000 - 65536.
    xkv_set_value(&p, 0, 0, XKV_VALUE_INT16, 70000, 0); // low 16 bits
    xkv_set_value(&p, 1, 0, XKV_VALUE_FLOAT, 0, 7.5f);
    xkv_set_value(&p, 3, 0, XKV_VALUE_INT32, -1, 0);
    xkv_compute_offsets(&p);
    EXPECT_EQ(p.entries[3].offset, 6 + 40 + 6); // after 2 + 4 + 0 bytes
    const uint8_t* place = nullptr;
    xkv_get_setpoint(&p, 0, nullptr, nullptr, nullptr, &place);
    EXPECT_EQ(xkv_decode_value_int(place, XKV_INT16), 70000 - 65536);
    xkv_get_setpoint(&p, 1, nullptr, nullptr, nullptr, &place);
    EXPECT_EQ(xkv_decode_value_float(place, XKV_FLOAT), 7.5);
    // Decoding the float 7.5 as an integer rounds it to 8.
    EXPECT_EQ(xkv_decode_value_int(place, XKV_FLOAT), 8);
    xkv_get_setpoint(&p, 2, nullptr, nullptr, nullptr, &place);
    EXPECT_EQ(xkv_decode_value_float(place, 3), -1.0);
    xkv_get_setpoint(&p, 3, nullptr, nullptr, nullptr, &place);
    // The -1 stored as UINT32 reads as 4294967295 through the float decoder and as -1 through the
    // int decoder.
    EXPECT_EQ(xkv_decode_value_float(place, XKV_UINT32), 4294967295.0);
    EXPECT_EQ(xkv_decode_value_int(place, XKV_UINT32), -1);
    // Finds the entry index by setpoint number, or -1 when no entry has it.
    EXPECT_EQ(xkv_find_setpoint(&p, 4), 3);
    EXPECT_EQ(xkv_find_setpoint(&p, 5), -1);
}

} // namespace
