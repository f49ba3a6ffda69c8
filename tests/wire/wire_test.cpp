// The wire codec: field encodings against literal bytes and back, the
// value layout of records, text encoding and the scan for a text's end.
#include "base/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

using namespace wire;

namespace {

Bytes bytes(std::initializer_list<int> list) {
    Bytes b;
    for (int v : list) b.push_back(static_cast<uint8_t>(v));
    return b;
}

TEST(Wire, IntegersAreLittleEndianAndRoundTrip) {
    struct Case {
        uint32_t value;
        Bytes u16, u32;
    } cases[] = {
        {0, bytes({0, 0}), bytes({0, 0, 0, 0})},
        {0x1234, bytes({0x34, 0x12}), bytes({0x34, 0x12, 0, 0})},
        {0xFFFF, bytes({0xFF, 0xFF}), bytes({0xFF, 0xFF, 0, 0})},
        {0x11223344, bytes({0x44, 0x33}), bytes({0x44, 0x33, 0x22, 0x11})},
        {0x80000001, bytes({0x01, 0x00}), bytes({0x01, 0, 0, 0x80})},
        {0xFFFFFFFF, bytes({0xFF, 0xFF}), bytes({0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Bytes out;
        put_u16(out, static_cast<uint16_t>(c.value));
        EXPECT_EQ(out, c.u16);
        EXPECT_EQ(get_u16(out.data()), static_cast<uint16_t>(c.value));
        out.clear();
        put_u32(out, c.value);
        EXPECT_EQ(out, c.u32);
        EXPECT_EQ(get_u32(out.data()), c.value);
    }
}

TEST(Wire, FloatsTravelAsTheirSinglePrecisionBits) {
    Bytes out;
    put_f32(out, 21.5f);
    EXPECT_EQ(out, bytes({0x00, 0x00, 0xac, 0x41}));
    const float values[] = {0.0f, -0.0f, 1.0f / 3, -1e30f, std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::quiet_NaN()};
    for (float v : values) {
        out.clear();
        put_f32(out, v);
        ASSERT_EQ(out.size(), 4u);
        float back = get_f32(out.data());
        EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << v;  // bit for bit, sign and NaN included
        EXPECT_EQ(float_bits(float_from_bits(float_bits(v))), float_bits(v));
    }
}

TEST(Wire, TextsEndInOneNulAndANullTextIsEmpty) {
    Bytes out;
    put_text(out, "12");
    put_text(out, static_cast<const char*>(nullptr));
    put_text(out, std::string_view("A\0B", 3));  // a counted text keeps its bytes
    put_text(out, std::string_view());
    EXPECT_EQ(out, bytes({'1', '2', 0, 0, 'A', 0, 'B', 0, 0}));
}

// The request group and the reply group of one floating read of item 12,
// flag A, on device 5, answered with 21.5.
TEST(Wire, RecordsOfAWholeExchangeMatchTheirBytes) {
    const auto head = header(CMD_BATCH);
    EXPECT_EQ(Bytes(head.begin(), head.end()), bytes({0x01, 0x01, 0x17}));

    Bytes request{STX};
    put_u16(request, 5);
    request.push_back(TYPE_FLOAT);
    request.push_back(OP_READ);
    put_text(request, "12");
    put_text(request, "A");
    EXPECT_EQ(request_value(TYPE_FLOAT, OP_READ), Value::NONE);
    request.push_back(group_end(false));
    EXPECT_EQ(request, bytes({0x02, 0x05, 0x00, 0x46, 0x01, 0x31, 0x32, 0x00, 0x41, 0x00, 0x03}));

    Bytes reply{STX};
    put_u16(reply, 5);
    reply.push_back(TYPE_FLOAT);
    reply.push_back(VALUE_FOLLOWS);
    reply.push_back(ITEM_OK);
    put_text(reply, "12");
    put_text(reply, "A");
    EXPECT_EQ(reply_value(TYPE_FLOAT), Value::WORD);
    put_f32(reply, 21.5f);
    reply.push_back(group_end(false));
    EXPECT_EQ(reply, bytes({0x02, 0x05, 0x00, 0x46, 0x01, 0x00, 0x31, 0x32, 0x00, 0x41, 0x00, 0x00, 0x00, 0xac,
                            0x41, 0x03}));
    EXPECT_EQ(group_end(true), ETB);
}

TEST(Wire, ValueLayoutOfEveryTypeAndOperation) {
    struct Case {
        uint8_t type, operation;
        Value request, reply;
    } cases[] = {
        {'F', OP_READ, Value::NONE, Value::WORD},
        {'F', OP_WRITE, Value::WORD, Value::WORD},
        {'I', OP_READ, Value::NONE, Value::WORD},
        {'I', OP_WRITE, Value::WORD, Value::WORD},
        {'S', OP_READ, Value::LENGTH, Value::LENGTH_AND_BYTES},
        {'S', OP_WRITE, Value::LENGTH_AND_BYTES, Value::LENGTH_AND_BYTES},
        // Malformed: no value can follow a type that does not exist.
        {'f', OP_WRITE, Value::NONE, Value::NONE},
        {'X', OP_READ, Value::NONE, Value::NONE},
        {0, OP_WRITE, Value::NONE, Value::NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " operation " << int(c.operation));
        EXPECT_EQ(is_item_type(c.type), c.reply != Value::NONE);
        EXPECT_EQ(request_value(c.type, c.operation), c.request);
        EXPECT_EQ(reply_value(c.type), c.reply);
    }
}

TEST(Wire, TextChunkStopsAfterTheNulOrTakesEverything) {
    const uint8_t data[] = {'a', 'b', 0, 'c', 0};
    struct Case {
        size_t n, take;
        bool ended;
    } cases[] = {
        {5, 3, true},   // up to and including the first NUL
        {3, 3, true},   // the NUL is the last byte given
        {2, 2, false},  // no NUL yet: all of it, the text goes on
        {0, 0, false},
    };
    for (const Case& c : cases) {
        bool ended = !c.ended;
        EXPECT_EQ(text_chunk(data, c.n, &ended), c.take) << c.n;
        EXPECT_EQ(ended, c.ended) << c.n;
    }
    bool ended = false;
    EXPECT_EQ(text_chunk(data + 2, 3, &ended), 1u);  // an empty text
    EXPECT_TRUE(ended);
}

}  // namespace
