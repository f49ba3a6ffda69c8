// The texts qvmqtt exchanges with the broker: item names, set topics, the
// number of a write, the JSON of a reading and its UTC time.
#include "qvmqtt/messages.h"

#include <gtest/gtest.h>

#include <string>

using namespace qvmqtt;

// The length is given separately, so an embedded NUL is rejected instead of ending the text.
// Surrounding whitespace is allowed. A decimal point or an exponent marks the value as float,
// which is why "2147483648" is refused but "2147483648.0" is accepted. Hex, inf, nan, overflow and
// a 65-character text are refused.
TEST(QvmqttMessages, NumberPayloads) {
    struct Case {
        std::string text;
        bool ok;
        double value;
        bool is_float;
    } cases[] = {
        {"42", true, 42, false},          {" -7\n", true, -7, false},      {"21.5", true, 21.5, true},
        {"1e3", true, 1000, true},        {"+3", true, 3, false},          {"2147483647", true, 2147483647.0, false},
        {"2147483648", false, 0, false},  {"2147483648.0", true, 2147483648.0, true},
        {"", false, 0, false},            {"  ", false, 0, false},         {"abc", false, 0, false},
        {"1.5x", false, 0, false},        {"0x10", false, 0, false},       {"inf", false, 0, false},
        {"nan", false, 0, false},         {"1e999", false, 0, false},      {"1 2", false, 0, false},
        {"--1", false, 0, false},         {".", false, 0, false},          {std::string("1\0", 2), false, 0, false},
        {std::string(65, '1'), false, 0, false},
    };
    for (const Case& c : cases) {
        // The value and float flag are checked only for accepted texts; on refusal their contents
        // are not tested.
        double v = -1;
        bool f = false;
        EXPECT_EQ(parse_number_payload(c.text.data(), c.text.size(), &v, &f), c.ok) << "'" << c.text << "'";
        if (!c.ok) continue;
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(f, c.is_float) << c.text;
    }
}

// A set topic is the prefix, a device, an item, an optional flag and then "set"; the item text
// joins these parts with colons.
TEST(QvmqttMessages, SetTopicsAndItemNames) {
    ItemName n;
    ASSERT_TRUE(parse_set_topic("plant/a", "plant/a/Pump/12/set", &n));
    EXPECT_EQ(item_text(n), "Pump:12");
    ASSERT_TRUE(parse_set_topic("plant/a", "plant/a/Pump/12/X/set", &n));
    EXPECT_EQ(item_text(n), "Pump:12:X");
    EXPECT_EQ(value_topic("plant/a", n), "plant/a/Pump/12/X");
    // The refused topics have a missing or extra segment, another prefix, no slash after the
    // prefix, an empty segment, a colon or a wildcard.
    for (const char* bad : {"plant/a/Pump/12", "plant/a/Pump/set", "plant/a/Pump/12/X/Y/set", "plant/b/Pump/12/set",
                            "plant/aPump/12/set", "plant/a//12/set", "plant/a/Pump/12/set/result",
                            "plant/a/Pu:mp/12/set", "plant/a/+/12/set"})
        EXPECT_FALSE(parse_set_topic("plant/a", bad, &n)) << bad;

    ASSERT_TRUE(parse_item_name("Tank:1:X", &n));
    EXPECT_EQ(n.device + "|" + n.item + "|" + n.flag, "Tank|1|X");
    // An item name needs a device and an item, may have one flag, and must not contain a slash or
    // a wildcard character.
    for (const char* bad : {"Tank", "Tank:", ":1", "Tank:1:", "Tank:1:X:Y", "Ta/nk:1", "Tank:#", "Tank:+:X"})
        EXPECT_FALSE(parse_item_name(bad, &n)) << bad;
}

TEST(QvmqttMessages, PayloadsAndTime) {
    // The time is milliseconds since the epoch, written in UTC to the millisecond.
    EXPECT_EQ(utc_time_text(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(utc_time_text(1798761599999), "2026-12-31T23:59:59.999Z");
    // On success the status is "ok" whatever the message text is; on failure the value is left out
    // and the message becomes the status.
    EXPECT_EQ(value_payload(true, 21.5, true, "Success", "T"), R"({"value":21.5,"status":"ok","time":"T"})");
    EXPECT_EQ(value_payload(true, -3, false, "Success", "T"), R"({"value":-3,"status":"ok","time":"T"})");
    // The float's decimal value is written in short form: 3.2, 16777216 kept whole, and 1e-07 for
    // 1e-7.
    EXPECT_EQ(value_payload(true, static_cast<float>(3.2), true, "Success", "T"), R"({"value":3.2,"status":"ok","time":"T"})");
    EXPECT_EQ(value_payload(true, 16777216, true, "Success", "T"), R"({"value":16777216,"status":"ok","time":"T"})");
    EXPECT_EQ(value_payload(true, 1e-7, true, "Success", "T"), R"({"value":1e-07,"status":"ok","time":"T"})");
    EXPECT_EQ(value_payload(false, 9, true, "Device not found", "T"), R"({"status":"Device not found","time":"T"})");
}
