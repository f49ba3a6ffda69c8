// SKV5 frames and items (see skv5_proto.h).
#include "skv5_proto.h"

#include <cstdio>
#include <cstring>
#include <iterator>


namespace {

// Both hex digits of a checksum and every written value digit come from this table. Each index
// used is in 0 to 15: the checksum is split by sum >> 4 and sum & 0xF, and skv5_value_digit checks
// its range first.
const char kHex[] = "0123456789ABCDEF";

// skv5_find_item returns the first row whose name matches in any case, so names must stay distinct
// when case is ignored. "value" and "weight" both read command 60. The digit column places the
// written digit, so "integ" with digit 1 changes the second character of the pair that command 10
// answers.
constexpr Skv5Item kItems[] = {
    {"value", 60, SKV5_NUMBER6, 0, SKV5_NOT_WRITABLE},
    {"weight", 60, SKV5_NUMBER6, 0, SKV5_NOT_WRITABLE},
    {"version", 2, SKV5_NUMBER4, 0, SKV5_NOT_WRITABLE},
    {"status", 1, SKV5_DIGIT, 0, SKV5_WRITE_DIGIT_0},
    {"filter", 10, SKV5_DIGIT, 0, SKV5_WRITE_PAIR},
    {"integ", 10, SKV5_DIGIT, 1, SKV5_WRITE_PAIR},
    {"r1func", 50, SKV5_DIGIT, 1, SKV5_WRITE_FUNC},
    {"r2func", 50, SKV5_DIGIT, 2, SKV5_WRITE_FUNC},
    {"r3func", 50, SKV5_DIGIT, 3, SKV5_WRITE_FUNC},
    {"r1low", 30, SKV5_NUMBER6, 0, SKV5_WRITE_NUMBER6},
    {"r2low", 31, SKV5_NUMBER6, 0, SKV5_WRITE_NUMBER6},
    {"r3low", 32, SKV5_NUMBER6, 0, SKV5_WRITE_NUMBER6},
    {"r1high", 33, SKV5_NUMBER6, 0, SKV5_WRITE_NUMBER6},
    {"r2high", 34, SKV5_NUMBER6, 0, SKV5_WRITE_NUMBER6},
    {"r3high", 35, SKV5_NUMBER6, 0, SKV5_WRITE_NUMBER6},
};

// Sum of the characters modulo 256.
unsigned checksum(const char* p, size_t n) {
    // Unsigned addition wraps harmlessly, and the final mask keeps only the low byte. For address
    // 0, command 01 and no data, '0' + '0' + '1' = 48 + 48 + 49 = 145 = 0x91.
    unsigned sum = 0;
    for (size_t i = 0; i < n; i++) sum += static_cast<unsigned char>(p[i]);
    return sum & 0xFF;
}

// Equal texts, ASCII letters matched in any case.
bool same_name(const char* a, const char* b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Only A to Z are folded, and all other bytes must match exactly. The loop stops at the end of
    // the shorter text.
    for (; *a && *b; a++, b++)
        if (lower(*a) != lower(*b)) return false;
    // The texts are equal only when both reach their terminator together, so "r1" does not match
    // "r1low".
    return *a == *b;
}

// The first count digits of the data as one decimal number.
int decimal_digits(const char* data, int data_length, int count, int* out) {
    // Data shorter than count fails, and any digits after the first count are ignored.
    if (data_length < count) return -1;
    int v = 0;
    for (int i = 0; i < count; i++) {
        int d = skv5_digit_value(data[i]);
        if (d < 0) return -1;
        v = v * 10 + d;
    }
    *out = v;
    return 0;
}

} // namespace

extern "C" {

int skv5_digit_value(char c) {
    // Only uppercase hex letters count, so 'a' gives -1.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int skv5_data_length(int command) {
    switch (command) {
    // Each case is the data length an answer with that command carries. Commands 3 and 20 answer
    // with no data.
    case 1: case 10: case 99: return 2;
    case 2: case 50: case 63: return 4;
    case 3: case 20: return 0;
    case 30: case 31: case 32: case 33: case 34: case 35: case 36: case 60: case 71: case 80: return 6;
    case 61: case 62: case 81: case 82: return 10;
    default: return -1; // 85 among them: no fixed length, refused
    }
}

int skv5_build_request(char* buf, int address, int command, const char* data) {
    if (address < 0 || address > SKV5_MAX_ADDRESS || command < 0 || command > 99) return -1;
    size_t data_length = data ? std::strlen(data) : 0;
    if (data_length > SKV5_DATA_MAX) return -1;
    // %01X writes the address as one hex digit, %02d writes the command with a leading zero, and
    // "?\?" reserves the two checksum places. The escape prevents a trigraph. The longest request
    // is 19 characters, which fits in SKV5_REQUEST_MAX.
    int n = std::snprintf(buf, SKV5_REQUEST_MAX, "(%01X%02d%s?\?)\r\n", static_cast<unsigned>(address), command,
                          data ? data : "");
    // The checksum covers the address, the command and the data, which start after '('.
    unsigned sum = checksum(buf + 1, 3 + data_length);
    // The two '?' are overwritten, so address 0 with command 1 gives "(00191)\r\n" with n = 9.
    char* mark = buf + 4 + data_length;
    mark[0] = kHex[sum >> 4];
    mark[1] = kHex[sum & 0xF];
    return n;
}

int skv5_parse_answer(const char* bytes, size_t size, Skv5Answer* out) {
    if (size < 1 || bytes[0] != '(') return SKV5_ANSWER_NO_START;
    if (size < 4) return SKV5_ANSWER_BAD_DIGIT;
    int address = skv5_digit_value(bytes[1]);
    int high = skv5_digit_value(bytes[2]);
    int low = skv5_digit_value(bytes[3]);
    if (address < 0 || high < 0 || low < 0) return SKV5_ANSWER_BAD_DIGIT;
    int command = high * 10 + low;
    int length = skv5_data_length(command);
    if (length < 0) return SKV5_ANSWER_BAD_COMMAND;
    // For command 60 the data are 6 characters at positions 4 to 9, the checksum is at 10 and 11,
    // and ')' belongs at 12, so at least 13 bytes are needed.
    size_t end = 4 + static_cast<size_t>(length) + 2; // where ')' belongs
    // The test end >= size also keeps the checksum reads within size.
    if (end >= size || bytes[end] != ')') return SKV5_ANSWER_NO_END;
    int c1 = skv5_digit_value(bytes[end - 2]);
    int c2 = skv5_digit_value(bytes[end - 1]);
    if (c1 < 0 || c2 < 0 || static_cast<unsigned>(c1 * 16 + c2) != checksum(bytes + 1, 3 + length))
        return SKV5_ANSWER_BAD_CHECKSUM;
    out->address = address;
    out->command = command;
    // Every length from skv5_data_length is at most 10, so the copy and its terminator fit in
    // out->data.
    std::memcpy(out->data, bytes + 4, static_cast<size_t>(length));
    out->data[length] = '\0';
    out->data_length = length;
    return SKV5_ANSWER_OK;
}

const Skv5Item* skv5_find_item(const char* name) {
    if (!name) return nullptr;
    for (const Skv5Item& item : kItems)
        if (same_name(item.name, name)) return &item;
    return nullptr;
}

int skv5_decode(const Skv5Item* item, const char* data, int data_length, int* out) {
    switch (item->decode) {
    case SKV5_NUMBER6: return decimal_digits(data, data_length, 6, out);
    case SKV5_NUMBER4: return decimal_digits(data, data_length, 4, out);
    case SKV5_DIGIT: {
        // The digit must lie inside the data. For example, "integ" needs at least 2 characters,
        // which is what command 10 answers with.
        if (item->digit >= data_length) return -1;
        int d = skv5_digit_value(data[item->digit]);
        if (d < 0) return -1;
        *out = d;
        return 0;
    }
    }
    // This is reached only for a decode value that the switch does not list.
    return -1;
}

char skv5_value_digit(int value) { return value >= 0 && value <= 15 ? kHex[value] : 'x'; }

int skv5_write_data(const Skv5Item* item, int value, const char* pair, char* buf) {
    switch (item->encode) {
    case SKV5_NOT_WRITABLE: return -1;
    case SKV5_WRITE_DIGIT_0:
        // For example, status 3 is written as "30".
        buf[0] = skv5_value_digit(value);
        buf[1] = '0';
        buf[2] = '\0';
        return 0;
    case SKV5_WRITE_PAIR:
        if (!pair || std::strlen(pair) < 2) return -1;
        // The unit's pair is copied and one of its digits is replaced. With pair "52", writing 7
        // to "integ" gives "57".
        buf[0] = pair[0];
        buf[1] = pair[1];
        buf[item->digit] = skv5_value_digit(value);
        buf[2] = '\0';
        return 0;
    case SKV5_WRITE_FUNC:
        // Five bytes are copied, including the terminator. Writing 4 to "r2func" gives "0949".
        std::memcpy(buf, "0999", 5);
        buf[item->digit] = skv5_value_digit(value);
        return 0;
    case SKV5_WRITE_NUMBER6:
        // A negative value becomes "xxxxxx". Otherwise 1234567 gives "234567": six digits and a
        // terminator in 7 bytes.
        if (value < 0)
            std::memcpy(buf, "xxxxxx", 7);
        else
            std::snprintf(buf, 7, "%06d", value % 1000000);
        return 0;
    }
    return -1;
}

} // extern "C"
