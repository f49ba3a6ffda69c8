// Request and result lines of the exchange files, both directions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/exchange.h"

namespace {

// One responder-side request line: whether it is accepted, then the expected node, flag letter (0
// for none), setpoint text, read or write, and the value of a write.
struct RequestCase {
    const char* line;
    int accepted;
    int node;
    char flag;
    const char* setpoint;
    int read;
    double value;
};

TEST(ExchangeRequest, ParsesTheResponderSide) {
    // An accepted line is node digits, ':', at most one letter, the setpoint digits, and
    // optionally "=" with a value, with an optional line end. The node must fit in an int:
    // 2147483647 passes and 2147483648 is refused. The value is read leniently, so text that is
    // not a decimal number gives 0.
    const RequestCase cases[] = {
        {"12:A05", 1, 12, 'A', "05", 1, 0},
        {"3:07=21.5", 1, 3, 0, "07", 0, 21.5},
        {"12:A05\r\n", 1, 12, 'A', "05", 1, 0},
        {"3:07=21.5\n", 1, 3, 0, "07", 0, 21.5},
        {"012:5", 1, 12, 0, "5", 1, 0},            // leading zeros of the node go
        {"7:0005", 1, 7, 0, "0005", 1, 0},          // the setpoint stays as written
        {"5:A07=1e3", 1, 5, 'A', "07", 0, 1000},
        {"5:07=  -2.75xyz", 1, 5, 0, "07", 0, -2.75},  // blanks, then the number's end
        {"5:07=abc", 1, 5, 0, "07", 0, 0},          // no number gives 0
        {"5:07=0x10", 1, 5, 0, "07", 0, 0},         // decimal only
        {"5:07=inf", 1, 5, 0, "07", 0, 0},
        {":5", 1, 0, 0, "5", 1, 0},                 // no node digits: node 0
        {"5:A", 1, 5, 'A', "", 1, 0},               // the setpoint may be empty
        {"5:", 1, 5, 0, "", 1, 0},
        {"2147483647:1", 1, 2147483647, 0, "1", 1, 0},
        {"2147483648:1", 0, 0, 0, "", 0, 0},        // a node beyond int is ignored
        {"12:A05x", 0, 0, 0, "", 0, 0},
        {"12-5", 0, 0, 0, "", 0, 0},
        {"", 0, 0, 0, "", 0, 0},
        {"\r\n", 0, 0, 0, "", 0, 0},
        {"A12:05", 0, 0, 0, "", 0, 0},
        {"12:AB05", 0, 0, 0, "", 0, 0},
        {"12:A05 =1", 0, 0, 0, "", 0, 0},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.line);
        // A fresh zeroed record for each case, so nothing from an earlier case can match by
        // chance.
        ExchangeRequestLine r{};
        ASSERT_EQ(exchange_parse_request(c.line, &r), c.accepted);
        if (!c.accepted) continue;
        EXPECT_EQ(r.node, c.node);
        EXPECT_EQ(r.flag, c.flag);
        // The setpoint is a pointer and a length, so exactly that many characters are compared.
        EXPECT_EQ(std::string(r.setpoint, r.setpoint_length), c.setpoint);
        EXPECT_EQ(r.operation, c.read ? QV_READ : QV_WRITE);
        // Only writes carry a value, so a read's value is not checked.
        if (!c.read) {
            EXPECT_EQ(r.value, c.value);
        }
    }
}

TEST(ExchangeRequest, HugeValuesDoNotBreakTheParser) {
    ExchangeRequestLine r{};
    // 1e999 overflows to infinity and the line is still accepted, unlike the literal "inf" above,
    // which gives 0.
    ASSERT_EQ(exchange_parse_request("1:01=1e999", &r), 1);
    EXPECT_TRUE(std::isinf(r.value));
    // 400 nines overflow a double in the same way.
    std::string digits(400, '9');
    ASSERT_EQ(exchange_parse_request(("1:01=" + digits).c_str(), &r), 1);
    EXPECT_TRUE(std::isinf(r.value));
}

// One requester-side request line built from its parts; line is the expected output.
struct FormatCase {
    const char* name;
    char letter;
    int setpoint;
    int read;
    double value;
    const char* line;  // null: refused
};

TEST(ExchangeRequest, FormatsTheRequesterSide) {
    // The setpoint gets at least two digits (5 becomes "05", 123 stays "123"), and values get one
    // decimal (-1.26 becomes "-1.3"). A line ends in a bare "\n". Refused: a digit or newline as
    // the letter, a line end in the name, a negative setpoint, and a non-finite write value.
    const FormatCase cases[] = {
        {"12", 'A', 5, 0, 21.5, "12:A05=21.5\n"},
        {"12", 0, 123, 1, 0, "12:123\n"},
        {"3", 0, 7, 0, 21.5, "3:07=21.5\n"},
        {"12", 'A', 5, 1, 0, "12:A05\n"},
        {"12", 0, 0, 0, -1.26, "12:00=-1.3\n"},
        {"12", 0, 5, 0, 1e6, "12:05=1000000.0\n"},
        {"", 0, 5, 1, 0, ":05\n"},
        {"12", '5', 5, 1, 0, nullptr},      // would read as setpoint 505
        {"12", '\n', 5, 1, 0, nullptr},
        {"1\r\n2", 0, 5, 1, 0, nullptr},
        {"12", 0, -5, 1, 0, nullptr},
        {"12", 0, 5, 0, 1e300, nullptr},    // longer than 255 characters
        {"12", 0, 5, 0, NAN, nullptr},      // would be read back as a write of 0
        {"12", 0, 5, 0, -INFINITY, nullptr},
        {"12", 0, 5, 1, NAN, "12:05\n"},     // a read carries no value
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.line ? c.line : "refused");
        char buf[300];
        int n = exchange_format_request(buf, sizeof buf, c.name, c.letter, c.setpoint, c.read ? QV_READ : QV_WRITE,
                                        c.value);
        if (!c.line) {
            EXPECT_EQ(n, -1);
            continue;
        }
        // The return value is the line's length without the terminator.
        ASSERT_EQ(n, static_cast<int>(std::string(c.line).size()));
        EXPECT_EQ(std::string(buf), c.line);
    }
    char small[6];
    // "12:A05\n" needs 7 characters plus the terminator, more than 6 bytes, so -1 is returned.
    EXPECT_EQ(exchange_format_request(small, sizeof small, "12", 'A', 5, QV_READ, 0), -1);
}

TEST(ExchangeResult, FormatsResultAndFailureLines) {
    char buf[128];
    // Result lines end in CRLF and show values with six significant digits; for example 1234567
    // becomes "1.23457e+06".
    struct {
        int node;
        char flag;
        const char* setpoint;
        double value;
        const char* line;
    } ok[] = {
        {12, 'A', "05", 21.25, "12:A05=21.25\r\n"},
        {3, 0, "07", 21.5, "3:07=21.5\r\n"},
        {12, 0, "5", 1000, "12:5=1000\r\n"},
        {1, 0, "0005", 1234567, "1:0005=1.23457e+06\r\n"},
        {1, 'x', "1", 0.0001, "1:x1=0.0001\r\n"},
        {1, 0, "1", -0.5, "1:1=-0.5\r\n"},
    };
    for (const auto& c : ok) {
        ASSERT_GT(exchange_format_result(buf, sizeof buf, c.node, c.flag, c.setpoint, c.value), 0);
        EXPECT_EQ(std::string(buf), c.line);
    }
    ASSERT_GT(exchange_format_failure(buf, sizeof buf, 9, 'A', "05", "Invalid node"), 0);
    EXPECT_EQ(std::string(buf), "FAILED: 9:A05: Invalid node\r\n");
    ASSERT_GT(exchange_format_failure(buf, sizeof buf, 4, 0, "7", "Device not found"), 0);
    EXPECT_EQ(std::string(buf), "FAILED: 4:7: Device not found\r\n");
    // "12:A05=21.25\r\n" is 14 characters and does not fit in 8 bytes, so -1 is returned.
    EXPECT_EQ(exchange_format_result(buf, 8, 12, 'A', "05", 21.25), -1);
}

TEST(ExchangeResult, ParsesTheRequesterSide) {
    // The name is everything before the first ':' and may contain blanks, as in "House A". The
    // setpoint must fit in an int, and a finite value after "=" is required. A FAILED line is
    // refused because its text after the first ':' is not a letter and digits.
    struct {
        const char* line;
        int accepted;
        const char* name;
        char letter;
        int setpoint;
        double value;
    } cases[] = {
        {"12:A05=21.25\r\n", 1, "12", 'A', 5, 21.25},
        {"3:07=21.5", 1, "3", 0, 7, 21.5},
        {"12:5=1.23457e+06\n", 1, "12", 0, 5, 1.23457e6},
        {"House A:B123=-4", 1, "House A", 'B', 123, -4},
        {"FAILED: 12:A05: Invalid node\r\n", 0, "", 0, 0, 0},  // first ':' after FAILED
        {"12:A05\r\n", 0, "", 0, 0, 0},                        // no value
        {"12:A05=\r\n", 0, "", 0, 0, 0},
        {"12:A05=inf\r\n", 0, "", 0, 0, 0},
        {"12A05=1", 0, "", 0, 0, 0},
        {"12:A=1", 0, "", 0, 0, 0},
        {"12:99999999999=1", 0, "", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ExchangeResultLine a{};
        ASSERT_EQ(exchange_parse_result(c.line, &a), c.accepted);
        if (!c.accepted) continue;
        // The name, too, is a pointer and a length into the line.
        EXPECT_EQ(std::string(a.name, a.name_length), c.name);
        EXPECT_EQ(a.letter, c.letter);
        EXPECT_EQ(a.setpoint, c.setpoint);
        EXPECT_EQ(a.value, c.value);
    }
}

// The six files of exchange 3 under "/x/"; the temporary result file ends in ".tr_" rather than
// ".tr2".
TEST(ExchangeFiles, NamesOfOneExchange) {
    char buf[64];
    const struct {
        ExchangeFile file;
        const char* name;
    } cases[] = {
        {EXCHANGE_REQUEST, "/x/net3.tr2"},       {EXCHANGE_REQUEST_TEMP, "/x/nettmp3.tr2"},
        {EXCHANGE_REQUEST_FLAG, "/x/netflag3.tr2"}, {EXCHANGE_RESULT, "/x/rcx3.tr2"},
        {EXCHANGE_RESULT_TEMP, "/x/rcxflag3.tr_"},  {EXCHANGE_RESULT_FLAG, "/x/rcxflag3.tr2"},
    };
    for (const auto& c : cases) {
        ASSERT_GT(exchange_file_name(buf, sizeof buf, "/x/", c.file, 3), 0);
        EXPECT_STREQ(buf, c.name);
    }
    // "/x/netflag3.tr2" is 15 characters, too long for 10 bytes.
    EXPECT_EQ(exchange_file_name(buf, 10, "/x/", EXCHANGE_REQUEST_FLAG, 3), -1);
}

}  // namespace
