// SKV5 frames and items without a line: requests byte for byte, answers
// checked and bounded, item data encoded and decoded, names in any case.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "networks/skv5/skv5_proto.h"

namespace {

std::string request(int address, int command, const char* data) {
    char buf[SKV5_REQUEST_MAX];
    int n = skv5_build_request(buf, address, command, data);
    // A refused build returns a negative count, shown as "refused"; otherwise the bytes include CR
    // LF.
    return n < 0 ? "refused" : std::string(buf, static_cast<size_t>(n));
}

TEST(Skv5Frames, RequestsByteForByte) {
    struct Case { int address, command; const char* data; const char* bytes; } cases[] = {
        {1, 1, nullptr, "(10192)\r\n"},       // read status
        {1, 60, nullptr, "(16097)\r\n"},      // read weight
        {1, 60, "", "(16097)\r\n"},
        {15, 30, "001234", "(F30001234D3)\r\n"},
        {0, 50, "0959", "(05009596C)\r\n"},
        {10, 1, "C0", "(A01C015)\r\n"},
        {16, 1, nullptr, "refused"},          // the address is one hex digit
        {-1, 1, nullptr, "refused"},
        {1, 100, nullptr, "refused"},
        {1, 61, "12345678901", "refused"},    // longer than any data field
    };
    for (const Case& c : cases)
        EXPECT_EQ(request(c.address, c.command, c.data), c.bytes) << c.address << " " << c.command;
}

// Passes an explicit length, so the bytes need no terminating NUL.
int parse(const std::string& bytes, Skv5Answer* a) { return skv5_parse_answer(bytes.data(), bytes.size(), a); }

TEST(Skv5Frames, AnswersAreCheckedAndBounded) {
    struct Case { const char* bytes; int rc; int command; const char* data; } cases[] = {
        {"(10130F5)", SKV5_ANSWER_OK, 1, "30"},
        {"(160001234C1)", SKV5_ANSWER_OK, 60, "001234"},
        {"(10130F5)garbage after", SKV5_ANSWER_OK, 1, "30"},
        {"(10394)", SKV5_ANSWER_OK, 3, ""},
        {"(1610123456789A5)", SKV5_ANSWER_OK, 61, "0123456789"},
        {"(1990104)", SKV5_ANSWER_OK, 99, "01"},  // an error answer parses; the link refuses it
        {"(10130F6)", SKV5_ANSWER_BAD_CHECKSUM, 0, ""},
        {"(10130f5)", SKV5_ANSWER_BAD_CHECKSUM, 0, ""},  // hex digits are uppercase
        {"(10130F5", SKV5_ANSWER_NO_END, 0, ""},
        {"(10130F5]", SKV5_ANSWER_NO_END, 0, ""},
        {"(101", SKV5_ANSWER_NO_END, 0, ""},
        {"(185000000000000000000000000000)", SKV5_ANSWER_BAD_COMMAND, 0, ""},  // 85: no fixed length
        {"(1G130F5)", SKV5_ANSWER_BAD_DIGIT, 0, ""},
        {"(1", SKV5_ANSWER_BAD_DIGIT, 0, ""},
        {"10130F5)", SKV5_ANSWER_NO_START, 0, ""},
        {"", SKV5_ANSWER_NO_START, 0, ""},
    };
    for (const Case& c : cases) {
        Skv5Answer a{};
        ASSERT_EQ(parse(c.bytes, &a), c.rc) << c.bytes;
        // Fields are checked only for answers that parse. All of them come from address 1.
        if (c.rc != SKV5_ANSWER_OK) continue;
        EXPECT_EQ(a.address, 1) << c.bytes;
        EXPECT_EQ(a.command, c.command) << c.bytes;
        EXPECT_STREQ(a.data, c.data) << c.bytes;
    }
}

TEST(Skv5Frames, DataLengthsByCommand) {
    // -1 marks a command without a known length, such as 0, 4, 37 and 85.
    const int lengths[][2] = {{1, 2},  {10, 2}, {99, 2}, {2, 4},  {50, 4}, {63, 4},  {3, 0},   {20, 0},
                              {30, 6}, {36, 6}, {60, 6}, {71, 6}, {80, 6}, {61, 10}, {82, 10}, {85, -1},
                              {0, -1}, {4, -1}, {37, -1}};
    for (const auto& l : lengths) EXPECT_EQ(skv5_data_length(l[0]), l[1]) << l[0];
}

TEST(Skv5Items, NamesMatchInAnyCase) {
    const Skv5Item* weight = skv5_find_item("weight");
    ASSERT_NE(weight, nullptr);
    EXPECT_EQ(skv5_find_item("WEIGHT"), weight);
    EXPECT_EQ(skv5_find_item("WeIgHt"), weight);
    EXPECT_EQ(skv5_find_item("R1LOW"), skv5_find_item("r1low"));
    EXPECT_EQ(skv5_find_item("R1LOW")->command, 30);
    EXPECT_EQ(skv5_find_item("r3HIGH")->command, 35);
    // Only whole names match: a prefix, a longer name, an empty name or a command number all give
    // null.
    for (const char* unknown : {"weigh", "weights", "", "r4low", "60"}) EXPECT_EQ(skv5_find_item(unknown), nullptr);
    EXPECT_EQ(skv5_find_item(nullptr), nullptr);
}

TEST(Skv5Items, ValuesDecodedFromAnswerData) {
    // Status reads its first digit as hex ("C0" gives 12). filter is the first digit and integ the
    // second. rNfunc is the hex character at position N ("0123" gives 1 for r1func and 2 for
    // r2func).
    struct Case { const char* item; const char* data; int rc; int value; } cases[] = {
        {"weight", "001234", 0, 1234},  {"value", "999999", 0, 999999}, {"version", "0959", 0, 959},
        {"status", "30", 0, 3},         {"status", "C0", 0, 12},        {"filter", "74", 0, 7},
        {"integ", "74", 0, 4},          {"r1func", "0123", 0, 1},       {"r2func", "0123", 0, 2},
        {"r3func", "012F", 0, 15},      {"r2high", "000100", 0, 100},
        {"status", "x0", -1, 0},        // a single digit that is not a digit fails
        {"integ", "7", -1, 0},          // data too short
        {"weight", "0012 4", -1, 0},    // a number with a character that is no digit fails
        {"version", "095", -1, 0},
    };
    for (const Case& c : cases) {
        int v = -7;
        EXPECT_EQ(skv5_decode(skv5_find_item(c.item), c.data, static_cast<int>(std::strlen(c.data)), &v), c.rc)
            << c.item << " " << c.data;
        // On failure the output value is not checked.
        if (c.rc == 0) {
            EXPECT_EQ(v, c.value) << c.item;
        }
    }
}

TEST(Skv5Items, WriteDataByItem) {
    // Status becomes one hex digit and '0'; outside 0 to 15 the digit is 'x'. The func data sets
    // position N and puts '9' in the other two (r2func 5 gives "0959"). Limits are six zero-padded
    // digits, the last six kept; a negative limit gives "xxxxxx".
    struct Case { const char* item; int value; const char* pair; const char* data; } cases[] = {
        {"status", 12, nullptr, "C0"},      {"status", 16, nullptr, "x0"},     {"status", 9, nullptr, "90"},
        {"status", -1, nullptr, "x0"},      {"r1func", 3, nullptr, "0399"},    {"r2func", 5, nullptr, "0959"},
        {"r3func", 15, nullptr, "099F"},    {"r1low", 1234, nullptr, "001234"}, {"r3high", 1234567, nullptr, "234567"},
        {"r2low", -5, nullptr, "xxxxxx"},   {"r1high", 0, nullptr, "000000"},  {"filter", 7, "34", "74"},
        {"integ", 7, "34", "37"},           {"integ", 20, "34", "3x"},
        {"weight", 1, nullptr, nullptr},    {"version", 1, nullptr, nullptr},  {"filter", 7, nullptr, nullptr},
        {"filter", 7, "3", nullptr},
    };
    for (const Case& c : cases) {
        // Eight bytes hold the six-digit limit and its NUL.
        char buf[8] = "";
        int rc = skv5_write_data(skv5_find_item(c.item), c.value, c.pair, buf);
        if (!c.data) {
            EXPECT_EQ(rc, -1) << c.item;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.item;
        EXPECT_STREQ(buf, c.data) << c.item << " " << c.value;
    }
}

} // namespace
