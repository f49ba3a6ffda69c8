// XKV packets as a controller station sees them: fixed header of 28 bytes
// (source, dest, offset, reserved, owner, owner task, command, handle,
// owner handle, source and dest names, setp command, count, reserved),
// count entries of 10 bytes (two fixed bytes, format, reserved, status,
// setpoint, offset), then the values; a value lies offset bytes after the
// setp command field (raw byte 22). Little-endian throughout.
#include "station.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace arcnetsim {

namespace {

constexpr size_t kFixed = 28, kEntry = 10;
constexpr int kMaxEntries = 32;
// Command word values at byte 8: 36 marks a request, 35 a response.
constexpr int kRequest = 36, kResponse = 35;

unsigned get16(const uint8_t* p) { return p[0] | p[1] << 8; }
uint32_t get32(const uint8_t* p) { return get16(p) | static_cast<uint32_t>(get16(p + 2)) << 16; }
void put16(uint8_t* p, unsigned v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

// Formats 0 and 1 take two bytes, and 2, 4 and 5 take four; any other format gives 0, which
// callers treat as unknown.
int size_of(int fmt) { return fmt == 0 || fmt == 1 ? 2 : (fmt == 2 || fmt == 4 || fmt == 5 ? 4 : 0); }

// The entry count of a whole packet, or -1.
int whole_count(const uint8_t* raw, size_t length) {
    if (!raw || length < kFixed) return -1;
    // The count is read as signed, so a word of 0x8000 or more is rejected. Only the header and
    // the entries must fit: a count of 3 needs 58 bytes. Each value is bounds-checked where it is
    // read.
    const int n = static_cast<int16_t>(get16(raw + 24));
    if (n < 0 || n > kMaxEntries || length < kFixed + kEntry * static_cast<size_t>(n)) return -1;
    return n;
}

// Formats 0 and 1 are signed and unsigned 16-bit, and 4 and 5 the same at 32 bits. The default
// reads a float and is reached only with format 2, since callers first require a nonzero size_of.
double decode(const uint8_t* p, int fmt) {
    switch (fmt) {
    case 0: return static_cast<int16_t>(get16(p));
    case 1: return get16(p);
    case 4: return static_cast<int32_t>(get32(p));
    case 5: return get32(p);
    default: {
        uint32_t bits = get32(p);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    }
}

void encode(uint8_t* p, int fmt, double v) {
    // r is v rounded half up, or 0 for NaN and infinity; format 2 stores v itself, unrounded.
    const double r = std::isfinite(v) ? std::floor(v + 0.5) : 0;
    if (fmt == 2) {
        float f = static_cast<float>(v);
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        put32(p, bits);
    } else if (fmt == 0 || fmt == 1) {
        // fmod keeps the sign and the cast wraps it: -1 becomes 0xFFFF and 70000 becomes 4464.
        // Formats 4 and 5 wrap the same way at 32 bits.
        put16(p, static_cast<unsigned>(static_cast<int64_t>(std::fmod(r, 65536.0))) & 0xFFFF);
    } else {
        put32(p, static_cast<uint32_t>(static_cast<int64_t>(std::fmod(r, 4294967296.0))));
    }
}

void take_writes(Station& st, const uint8_t* raw, size_t length, int n) {
    for (int i = 0; i < n; i++) {
        const uint8_t* e = raw + kFixed + kEntry * i;
        const int fmt = e[2], size = size_of(fmt);
        const size_t at = 22 + get16(e + 8);
        auto known = st.setpoints.find(static_cast<int>(get16(e + 6)));
        // Entries with an unknown format, a setpoint the station does not already hold, or a value
        // running past length are skipped without notice, so writes never add setpoints.
        if (size == 0 || known == st.setpoints.end() || at + size > length) continue;
        known->second = decode(raw + at, fmt);
    }
}

std::vector<uint8_t> answer(const Station& st, const uint8_t* raw, int n) {
    // Each entry gets 14 bytes: 10 for the entry and up to 4 for its value; room that no value
    // uses stays zero.
    std::vector<uint8_t> out(kFixed + 14 * static_cast<size_t>(n), 0);
    // The copied header keeps the setp command and count. The lines below make it a reply: own
    // node as source, requester as dest, offset zeroed, both name fields set to the node numbers,
    // command 35.
    std::memcpy(out.data(), raw, kFixed);
    out[0] = static_cast<uint8_t>(st.node);
    out[1] = raw[0];
    put16(out.data() + 2, 0);
    put32(out.data() + 14, out[0]);
    put32(out.data() + 18, out[1]);
    put16(out.data() + 8, kResponse);
    size_t place = 0;
    for (int i = 0; i < n; i++) {
        const uint8_t* in = raw + kFixed + kEntry * i;
        uint8_t* e = out.data() + kFixed + kEntry * i;
        std::memcpy(e, in, kEntry);
        const int fmt = in[2], size = size_of(fmt);
        auto known = st.setpoints.find(static_cast<int>(get16(in + 6)));
        // Status is 16 for an unknown format and 32 for a setpoint the station lacks.
        const unsigned status = size == 0 ? 16 : (known == st.setpoints.end() ? 32 : 0);
        put16(e + 4, status);
        // Offsets count from byte 22, and values start at byte 28 + 10n: with two entries the
        // first offset is 26, which is byte 48.
        put16(e + 8, static_cast<unsigned>(6 + kEntry * n + place));
        if (status == 0) encode(out.data() + kFixed + kEntry * n + place, fmt, known->second);
        // place advances even for a refused entry, so offsets match the ones make_read_request
        // reserves for the same entries.
        place += static_cast<size_t>(size);
    }
    return out;
}

} // namespace

// '#' and what follows are dropped, blank lines are skipped, and a fourth word makes a line bad.
// Lines for one node add to one Station, and a repeated setpoint keeps the later value.
bool parse_table(const std::string& text, Table* out, std::string* error) {
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); number++) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string node_text, second, third, extra;
        if (!(words >> node_text)) continue;
        words >> second >> third >> extra;
        char* end = nullptr;
        const long node = std::strtol(node_text.c_str(), &end, 10);
        bool ok = *end == '\0' && node >= 1 && node <= 255 && !second.empty() && extra.empty();
        // A bad line writes into key 0, which no good line can use, and that entry is erased
        // before returning.
        Station& st = (*out)[static_cast<int>(ok ? node : 0)];
        st.node = static_cast<int>(node);
        if (ok && second == "silent" && third.empty()) {
            st.silent = true;
        } else if (ok && second.rfind("late=", 0) == 0 && third.empty()) {
            // atoi stops at a non-digit, so late=abc gives 0 and passes; only a negative delay
            // fails.
            st.late_ms = std::atoi(second.c_str() + 5);
            ok = st.late_ms >= 0;
        } else if (ok && !third.empty()) {
            const long setpoint = std::strtol(second.c_str(), &end, 10);
            ok = *end == '\0' && setpoint >= 0 && setpoint <= 0xFFFF;
            const double value = std::strtod(third.c_str(), &end);
            ok = ok && *end == '\0';
            if (ok) st.setpoints[static_cast<int>(setpoint)] = value;
        } else {
            ok = false;
        }
        if (!ok) {
            // Stations from earlier lines stay in *out.
            out->erase(0);
            if (error) *error = "line " + std::to_string(number) + ": " + line;
            return false;
        }
    }
    return true;
}

Outcome handle_packet(Station& st, const uint8_t* raw, size_t length, std::vector<uint8_t>* reply) {
    const int n = whole_count(raw, length);
    if (n < 0) return Outcome::Ignored;
    const int command = get16(raw + 8), setp = get16(raw + 22);
    if (command == kResponse) return Outcome::Response;
    if (command != kRequest) return Outcome::Ignored;
    if (setp == 2) {
        take_writes(st, raw, length, n);
        // Written is returned even when no entry changed anything.
        return Outcome::Written;
    }
    if (setp != 1) return Outcome::Ignored;
    // With a null reply the answer is not built but is still reported.
    if (reply) *reply = answer(st, raw, n);
    return Outcome::Answer;
}

std::vector<uint8_t> make_read_request(int own, int dest, uint8_t task, const std::vector<std::pair<int, int>>& asks) {
    const int n = static_cast<int>(asks.size() > kMaxEntries ? kMaxEntries : asks.size());
    std::vector<uint8_t> out(kFixed + 14 * static_cast<size_t>(n), 0);
    out[0] = static_cast<uint8_t>(own);
    out[1] = static_cast<uint8_t>(dest);
    out[7] = task;
    put16(out.data() + 8, kRequest);
    put16(out.data() + 12, 0xFFFF);
    put32(out.data() + 14, out[0]);
    put32(out.data() + 18, out[1]);
    put16(out.data() + 22, 1);
    put16(out.data() + 24, static_cast<unsigned>(n));
    size_t place = 0;
    for (int i = 0; i < n; i++) {
        uint8_t* e = out.data() + kFixed + kEntry * i;
        // The status word starts as 0xF0F0; a station's answer overwrites it.
        e[0] = 8;
        e[1] = 2;
        e[2] = static_cast<uint8_t>(asks[i].second);
        put16(e + 4, 0xF0F0);
        put16(e + 6, static_cast<unsigned>(asks[i].first));
        put16(e + 8, static_cast<unsigned>(6 + kEntry * n + place));
        place += static_cast<size_t>(size_of(asks[i].second));
    }
    return out;
}

std::string describe_response(const uint8_t* raw, size_t length) {
    const int n = whole_count(raw, length);
    if (n < 0 || get16(raw + 8) != kResponse) return "";
    std::string text;
    for (int i = 0; i < n; i++) {
        const uint8_t* e = raw + kFixed + kEntry * i;
        const int fmt = e[2], size = size_of(fmt);
        const size_t at = 22 + get16(e + 8);
        char item[96];
        // An unknown format or a value past length shows '?' in place of the value.
        if (size > 0 && at + size <= length)
            std::snprintf(item, sizeof item, "%u=%g (status %u)", get16(e + 6), decode(raw + at, fmt), get16(e + 4));
        else
            std::snprintf(item, sizeof item, "%u=? (status %u)", get16(e + 6), get16(e + 4));
        text += (i ? " " : "") + std::string(item);
    }
    return text;
}

} // namespace arcnetsim
