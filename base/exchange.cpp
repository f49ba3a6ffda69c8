// Exchange file names and line formats, shared by the responder (flagpost)
// and the requester (the TR3 file network).
#include "base/exchange.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/numbers.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_line_end(char c) { return c == '\0' || c == '\r' || c == '\n'; }

// Length from a snprintf-style result, or -1 when it did not fit.
int fitted(int n, size_t size) {
    if (n < 0 || static_cast<size_t>(n) >= size) return -1;
    return n;
}

}  // namespace

namespace {

// c equals the lower-case ASCII letter, or its capital.
bool ascii_equal_ci(char c, char lower) {
    return c == lower || (lower >= 'a' && lower <= 'z' && c == lower - 'a' + 'A');
}

}  // namespace

extern "C" {

int exchange_file_name(char* buf, size_t size, const char* prefix, ExchangeFile file, int n) {
    static const char* const kFormats[] = {
        "%snet%d.tr2", "%snettmp%d.tr2", "%snetflag%d.tr2",
        "%srcx%d.tr2", "%srcxflag%d.tr_", "%srcxflag%d.tr2",
    };
    if (!buf || size == 0 || file < EXCHANGE_REQUEST || file > EXCHANGE_RESULT_FLAG) return -1;
    return fitted(std::snprintf(buf, size, kFormats[file], prefix ? prefix : "", n), size);
}

double exchange_read_number(const char* text, const char** end) {
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    const char* start = p;
    if (*p == '+' || *p == '-') ++p;
    size_t digits = 0;
    while (is_digit(*p)) ++p, ++digits;
    if (*p == '.') {
        ++p;
        while (is_digit(*p)) ++p, ++digits;
    }
    if (digits == 0) {
        if (end) *end = text;
        return 0.0;
    }
    // An exponent counts only when digits follow it.
    if (*p == 'e' || *p == 'E') {
        const char* q = p + 1;
        if (*q == '+' || *q == '-') ++q;
        if (is_digit(*q)) {
            while (is_digit(*q)) ++q;
            p = q;
        }
    }
    // Convert exactly the characters scanned, so strtod cannot take more.
    std::string number(start, static_cast<size_t>(p - start));
    double value = plat_strtod_c(number.c_str(), nullptr);
    if (end) *end = p;
    return value;
}

int exchange_parse_request(const char* line, ExchangeRequestLine* out) {
    if (!line || !out) return 0;
    const char* p = line;
    // The node: decimal digits before the ':' (none gives node 0). A node
    // that does not fit an int could not be echoed as written, so the
    // line is ignored.
    long long node = 0;
    while (is_digit(*p)) {
        node = node * 10 + (*p - '0');
        if (node > 2147483647LL) return 0;
        ++p;
    }
    if (*p != ':') return 0;
    ++p;
    char flag = 0;
    if (!is_digit(*p) && !is_line_end(*p)) flag = *p++;
    const char* setpoint = p;
    while (is_digit(*p)) ++p;
    ExchangeRequestLine r{};
    r.node = static_cast<int>(node);
    r.flag = flag;
    r.setpoint = setpoint;
    r.setpoint_length = static_cast<size_t>(p - setpoint);
    if (is_line_end(*p)) {
        r.operation = QV_READ;
    } else if (*p == '=') {
        r.operation = QV_WRITE;
        r.value = exchange_read_number(p + 1, nullptr);
    } else {
        return 0;
    }
    *out = r;
    return 1;
}

int exchange_read_line(FILE* f, char* line, size_t* skipped) {
    if (!f || !line) return 0;
    for (;;) {
        size_t n = 0;
        bool too_long = false;
        int ch;
        // Room for the longest line and its CR.
        while ((ch = std::getc(f)) != EOF && ch != '\n') {
            if (n < EXCHANGE_REQUEST_TEXT_MAX + 1) line[n++] = static_cast<char>(ch);
            else too_long = true;
        }
        if (ch == EOF && n == 0 && !too_long) return 0;
        if (n > 0 && line[n - 1] == '\r') --n;
        if (too_long || n > EXCHANGE_REQUEST_TEXT_MAX) {
            if (skipped) ++*skipped;
            if (ch == EOF) return 0;
            continue;
        }
        line[n] = '\0';
        return 1;
    }
}

int exchange_format_request(char* buf, size_t size, const char* name, char letter,
                            int setpoint, QvOperation operation, double value) {
    if (!buf || !name) return -1;
    if (std::strpbrk(name, "\r\n")) return -1;
    if (is_digit(letter) || letter == '\r' || letter == '\n') return -1;
    if (setpoint < 0) return -1;
    // "nan" or "inf" after the '=' reads as no number, that is as a write
    // of 0, on the other side.
    bool read = operation == QV_READ;
    if (!read && !std::isfinite(value)) return -1;
    const char letter_text[2] = {letter, '\0'};
    // Formatted in full first: a longer line is refused, never cut.
    char line[512];
    int n = read ? plat_format_c(line, sizeof line, "%s:%s%02d\n", name, letter_text, setpoint)
                 : plat_format_c(line, sizeof line, "%s:%s%02d=%.1f\n", name, letter_text, setpoint, value);
    if (n < 0 || static_cast<size_t>(n) >= sizeof line || n > EXCHANGE_REQUEST_LINE_MAX) return -1;
    if (static_cast<size_t>(n) >= size) return -1;
    std::memcpy(buf, line, static_cast<size_t>(n) + 1);
    return n;
}

int exchange_format_result(char* buf, size_t size, int node, char flag, const char* setpoint,
                           double value) {
    if (!buf || size == 0) return -1;
    const char flag_text[2] = {flag, '\0'};
    return fitted(plat_format_c(buf, size, "%d:%s%s=%g\r\n", node, flag_text,
                                setpoint ? setpoint : "", value), size);
}

int exchange_format_failure(char* buf, size_t size, int node, char flag, const char* setpoint,
                            const char* reason) {
    if (!buf || size == 0) return -1;
    const char flag_text[2] = {flag, '\0'};
    return fitted(std::snprintf(buf, size, "FAILED: %d:%s%s: %s\r\n", node, flag_text,
                                setpoint ? setpoint : "", reason ? reason : ""), size);
}

int exchange_parse_result(const char* line, ExchangeResultLine* out) {
    if (!line || !out) return 0;
    const char* colon = std::strchr(line, ':');
    if (!colon) return 0;
    // The name never runs over a line end.
    for (const char* q = line; q < colon; ++q)
        if (*q == '\r' || *q == '\n') return 0;
    const char* p = colon + 1;
    char letter = 0;
    if (!is_digit(*p) && !is_line_end(*p)) letter = *p++;
    if (!is_digit(*p)) return 0;
    long long setpoint = 0;
    while (is_digit(*p)) {
        if (setpoint <= 2147483647LL) setpoint = setpoint * 10 + (*p - '0');
        ++p;
    }
    if (setpoint > 2147483647LL) return 0;  // no request has such a setpoint
    if (*p != '=') return 0;
    const char* end = nullptr;
    double value = exchange_read_number(p + 1, &end);
    if (end == p + 1) return 0;
    out->name = line;
    out->name_length = static_cast<size_t>(colon - line);
    out->letter = letter;
    out->setpoint = static_cast<int>(setpoint);
    out->value = value;
    return 1;
}

int match_flag_name(const char* name) {
    if (!name) return -1;
    static const char kLetters[] = "netflag";
    for (int i = 0; i < 7; ++i)
        if (!ascii_equal_ci(name[i], kLetters[i])) return -1;
    char digit = name[7];
    if (digit < '0' || digit > '9') return -1;
    if (name[8] != '.' || !ascii_equal_ci(name[9], 't') || !ascii_equal_ci(name[10], 'r') ||
        name[11] != '2')
        return -1;
    return digit - '0';
}

}  // extern "C"
