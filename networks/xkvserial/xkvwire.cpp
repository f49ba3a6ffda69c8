// XKV serial wire format: message texts, answer parsing, outcome texts.
//
// Decisions where the protocol leaves a choice, and mended faults:
// - An answer whose department letter differs from the request's is a bad
//   response (4, "bad response 2"): the letter is the answer's marker for
//   every setpoint but 636, whose marker is '/'.
// - An answer with nothing readable as a number after '=' is a bad response
//   (4, "bad response 3") rather than a value of 0.
// - A negative zero written to a setpoint with the "0" prefix is sent as
//   zero ("00.00"): the prefix in front of a signed text would make
//   "0-0.00", which is not a number. Other setpoints keep the sign of the
//   value as formatted ("-0").
#include "xkvwire.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "base/diag.h"
#include "platform/numbers.h"

namespace {

DIAG_SINK(xkvwire_print)

// Setpoints written with two decimals and a leading zero below 10.
constexpr int kTwoDecimals[] = {57,  417, 418, 420, 421, 447, 448, 450, 451, 465, 529, 530, 622, 624,
                                644, 652, 653, 655, 656, 662, 663, 706, 707, 708, 757, 758, 938, 939};
// Setpoints whose integral values are written with one decimal.
constexpr int kOneDecimalIntegral[] = {104, 105, 526, 527, 611, 612, 613, 682, 683, 684, 686};

template <size_t N>
bool in(const int (&table)[N], int v) {
    return std::find(std::begin(table), std::end(table), v) != std::end(table);
}

// Value text of a write, ending in a space.
int format_value(char* buf, size_t size, int setpoint, double v, char kind) {
    if (kind == 'i') v = std::trunc(v);
    bool integral = v == std::trunc(v);
    if (in(kTwoDecimals, setpoint)) {
        if (v == 0) v = 0; // a negative zero would print "0-0.00"
        return plat_format_c(buf, size, "%s%.2f ", (v >= 0 && v < 10) ? "0" : "", v);
    }
    if (setpoint >= 431 && setpoint <= 440) {
        if (v > 99.9) v = 99.9;
        if (v == 0) v = 0;
        return plat_format_c(buf, size, "%s%.1f ", (v >= 0 && v < 10) ? "0" : "", v);
    }
    if (in(kOneDecimalIntegral, setpoint))
        return plat_format_c(buf, size, integral ? "%.1f " : "%.2f ", v);
    return plat_format_c(buf, size, integral ? "%g " : "%.2f ", v);
}

int checked(int n, size_t size) {
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}

// A write's head (head characters already in buf) followed by its value text.
int append_value(char* buf, size_t size, int head, int setpoint, double value, char kind) {
    if (head < 0) return -1;
    size_t room = size - static_cast<size_t>(head);
    int tail = checked(format_value(buf + head, room, setpoint, value, kind), room);
    return tail < 0 ? -1 : head + tail;
}

// Decimal digits from p, saturating; sets *end past them.
long read_digits(const char* p, const char** end) {
    long n = 0;
    while (*p >= '0' && *p <= '9') {
        if (n < 1000000000L) n = n * 10 + (*p - '0');
        ++p;
    }
    *end = p;
    return n;
}

int bad_response(int tag, const char* text) {
    xkvwire_print(DIAG_STDERR, "RCX7700 bad response %d: '%s'\n", tag, text);
    return XKVSER_BAD_RESPONSE;
}

} // namespace

extern "C" {

const char* xkvser_error_text(int code) {
    switch (code) {
    case 0: return "Success";
    case 1: return "Disconnected";
    case 2: return "Unhandled request";
    case 3: return "Incomplete response";
    case 4: return "Bad response";
    case 5: return "Unexpected node in response";
    case 6: return "Unexpected setpoint in response";
    case 7: return "Unavailable setpoint";
    case 8: return "Timeout";
    case 9: return "Setpoint not in request list";
    case 10: return "Failed to write to serial port";
    case 11: return "Failed to read from serial port";
    case 999: return "Implement me!";
    default: return "Unhandled error code";
    }
}

int xkvser_format_read(char* buf, size_t size, char department, int setpoint) {
    return checked(plat_format_c(buf, size, "%c%03d ", department, setpoint), size);
}

int xkvser_format_write(char* buf, size_t size, char department, int setpoint, double value, char kind) {
    int head = checked(plat_format_c(buf, size, "%c%03d=", department, setpoint), size);
    return append_value(buf, size, head, setpoint, value, kind);
}

int xkvser_format_broadcast(char* buf, size_t size, int setpoint, double value, char kind) {
    int head = checked(plat_format_c(buf, size, "/%d=", setpoint), size);
    return append_value(buf, size, head, setpoint, value, kind);
}

int xkvser_parse_answer(int setpoint, const char* text, char department, double* out) {
    if (!std::strpbrk(text, "\r\n")) return XKVSER_INCOMPLETE;
    if (text[0] == '?' || (text[0] != '\0' && text[1] == '?')) {
        xkvwire_print(DIAG_STDERR, "Setpoint not available response.\n");
        return XKVSER_UNAVAILABLE;
    }
    const char* digits;
    long expected;
    if (setpoint == 636) {
        // The measure time answers as a broadcast of setpoint 47.
        if (text[0] != '/') return bad_response(2, text);
        digits = text + 1;
        expected = 47;
    } else {
        if (text[0] != '*') return bad_response(1, text);
        if (text[1] != department) return bad_response(2, text);
        digits = text + 2;
        expected = setpoint;
    }
    const char* eq;
    long number = read_digits(digits, &eq);
    if (*eq != '=') return bad_response(3, text);
    if (number != expected) return XKVSER_UNEXPECTED_SETPOINT;
    if (eq[1] == '?') return XKVSER_UNAVAILABLE;
    char* end = nullptr;
    double v = plat_strtod_c(eq + 1, &end);
    if (end == eq + 1) return bad_response(3, text);
    if (out) *out = v;
    return XKVSER_OK;
}

} // extern "C"
