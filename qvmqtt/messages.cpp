// Topics, payloads and the number of a write message.
#include "qvmqtt/messages.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qvmqtt {

namespace {

// Bytes from 0x80 upward pass because ch is unsigned, so UTF-8 levels are accepted.
bool valid_level(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char ch : s)
        if (ch == '/' || ch == '+' || ch == '#' || ch < 0x20 || ch == 0x7f) return false;
    return true;
}

// Always yields at least one part, and empty parts are kept. For example, "a::b" gives "a", "",
// "b", and valid_level then rejects the empty one.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

// Only the characters of a decimal number, so strtod never sees hex,
// "inf" or "nan".
bool decimal_chars(const std::string& s) {
    // Only the character set is checked here, not the order. Text like "1-2" passes, but strtod
    // stops at '-' and the end check in parse_number_payload rejects it.
    if (s.empty()) return false;
    bool digit = false;
    for (char ch : s) {
        if (ch >= '0' && ch <= '9') digit = true;
        else if (ch != '+' && ch != '-' && ch != '.' && ch != 'e' && ch != 'E') return false;
    }
    return digit;
}

}  // namespace

bool parse_item_name(const std::string& text, ItemName* out) {
    std::vector<std::string> parts = split(text, ':');
    // "pump:speed" gives an empty flag, while "pump:speed:x:y" has four parts and is rejected.
    if (parts.size() < 2 || parts.size() > 3) return false;
    for (const std::string& p : parts)
        if (!valid_level(p)) return false;
    out->device = parts[0];
    out->item = parts[1];
    out->flag = parts.size() == 3 ? parts[2] : "";
    return true;
}

std::string item_text(const ItemName& n) {
    return n.device + ":" + n.item + (n.flag.empty() ? "" : ":" + n.flag);
}

std::string value_topic(const std::string& prefix, const ItemName& n) {
    return prefix + "/" + n.device + "/" + n.item + (n.flag.empty() ? "" : "/" + n.flag);
}

bool parse_set_topic(const std::string& prefix, const std::string& topic, ItemName* out) {
    std::string head = prefix + "/";
    // The topic must be longer than prefix plus "/". With prefix "quarvo", "quarvo/pump/speed/set"
    // gives device pump and item speed, and "quarvo/pump/speed/hi/set" adds flag hi.
    if (topic.size() <= head.size() || topic.compare(0, head.size(), head) != 0) return false;
    std::vector<std::string> parts = split(topic.substr(head.size()), '/');
    if (parts.size() < 3 || parts.size() > 4 || parts.back() != "set") return false;
    for (size_t i = 0; i + 1 < parts.size(); ++i)
        if (!valid_level(parts[i]) || parts[i].find(':') != std::string::npos) return false;
    out->device = parts[0];
    out->item = parts[1];
    out->flag = parts.size() == 4 ? parts[2] : "";
    return true;
}

bool parse_number_payload(const void* data, size_t size, double* value, bool* is_float) {
    // The 64-byte limit applies before the surrounding blanks are trimmed.
    if (size == 0 || size > 64) return false;
    std::string s(static_cast<const char*>(data), size);
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    s = s.substr(b, e - b);
    if (!decimal_chars(s)) return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    // ERANGE rejects overflow and also underflow such as "1e-400". "1e" stops strtod after the
    // "1", so it fails the end check.
    if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v)) return false;
    // The kind comes from the text, not the value: "2.0" is a float and "2" is an int.
    // "3000000000" is rejected because it is outside the 32-bit range.
    bool f = s.find_first_of(".eE") != std::string::npos;
    if (!f && (v < -2147483648.0 || v > 2147483647.0)) return false;
    *value = v;
    *is_float = f;
    return true;
}

// A reading travels as a 32-bit float: the shortest text that gives the
// same float back (3.2, not 3.200000048).
static std::string float_text(double value) {
    char buf[64];
    // Tries precisions 6 through 16. For 3.2, "%.6g" already gives "3.2", which converts back to
    // the same float. If no precision matches, buf keeps the %.16g text.
    for (int precision = 6; precision < 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, value);
        if (static_cast<float>(std::strtod(buf, nullptr)) == static_cast<float>(value)) break;
    }
    return buf;
}

std::string value_payload(bool ok, double value, bool is_float, const char* status_text,
                          const std::string& time) {
    std::string out = "{";
    if (ok) {
        char buf[64];
        // An integer value is rounded to whole digits with no decimal point.
        std::snprintf(buf, sizeof buf, "%.0f", value);
        out += "\"value\":" + (is_float ? float_text(value) : std::string(buf)) + ",\"status\":\"ok\"";
    } else {
        out += std::string("\"status\":\"") + status_text + "\"";
    }
    return out + ",\"time\":\"" + time + "\"}";
}

std::string utc_time_text(int64_t unix_ms) {
    using namespace std::chrono;
    sys_time<milliseconds> t{milliseconds{unix_ms}};
    // Flooring to days puts a negative time on the day before. For example, 1500 ms gives
    // 1970-01-01T00:00:01.500Z.
    sys_days day = floor<days>(t);
    year_month_day ymd{day};
    hh_mm_ss<milliseconds> hms{t - day};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
    return buf;
}

int64_t unix_now_ms() {
    using namespace std::chrono;
    // Reads the wall clock, so the result can jump when the system time is set.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace qvmqtt
