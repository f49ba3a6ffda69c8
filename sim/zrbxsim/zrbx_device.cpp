// The simulated ZRBX interface.
#include "sim/zrbxsim/zrbx_device.h"

#include <charconv>
#include <cstdint>
#include <cmath>
#include <sstream>

#include "base/wire.h"

namespace zsim {

namespace {

// Largest payload length a frame header may announce; take_frame discards every pending byte when
// a header claims more than this.
constexpr size_t kMaxPayload = 506;
// Requests carry kRead or kWrite as their first byte; answer replies with kReadResponse,
// kWriteResponse or kError, and treats any other request kind as error number 3.
constexpr uint8_t kRead = 10, kWrite = 20, kReadResponse = 110, kWriteResponse = 245, kError = 255;

// Lays a frame out as the kind byte, a 16-bit payload length, the payload and three zero bytes, so
// every frame is payload + 6 bytes long; for example, an empty payload gives a 6-byte frame.
Bytes frame_of(uint8_t kind, const Bytes& payload) {
    Bytes f{kind};
    wire::put_u16(f, static_cast<uint16_t>(payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    // The three trailing bytes make up the 6 that take_frame adds to the length and that answer
    // subtracts from the frame size.
    f.insert(f.end(), 3, 0);
    return f;
}

// The payload is only the 16-bit number, so an error frame is always 8 bytes.
Bytes error_frame(uint16_t number) {
    Bytes payload;
    wire::put_u16(payload, number);
    return frame_of(kError, payload);
}

// The whole text must be digits: empty text, a sign, spaces or a value above the uint32 range all
// fail.
bool parse_uint(const std::string& text, uint32_t* out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return ec == std::errc() && end == text.data() + text.size();
}

// The read response entries for the request's items.
Bytes read_entries(const Node& node, const uint8_t* p, size_t count) {
    // Each request entry is 8 bytes, with the item in the first four and a type byte at offset 4;
    // each reply entry is 10 bytes: item, type, status byte, then the 4-byte raw value. A missing
    // item echoes the requested type with status 1 and value 0.
    Bytes payload;
    for (size_t i = 0; i < count; i++, p += 8) {
        uint32_t item = wire::get_u32(p);
        auto it = node.items.find(item);
        wire::put_u32(payload, item);
        payload.push_back(it == node.items.end() ? p[4] : it->second.type);
        payload.push_back(it == node.items.end() ? 1 : 0);
        wire::put_u32(payload, it == node.items.end() ? 0 : it->second.raw);
    }
    return payload;
}

// Stores the written values; false for an entry of an invalid type.
bool store_writes(Node& node, const uint8_t* p, size_t count) {
    // Every entry's type is checked before any is stored, so a write with one bad type changes
    // nothing in the node; a write entry is 10 bytes, with the item at 0, the type at 4 and the
    // value at 6.
    for (size_t i = 0; i < count; i++)
        if (p[i * 10 + 4] < 1 || p[i * 10 + 4] > 7) return false;
    // The same item written twice in one request keeps the last entry's value.
    for (size_t i = 0; i < count; i++, p += 10) node.items[wire::get_u32(p)] = Item{p[4], wire::get_u32(p + 6)};
    return true;
}

// Splits the line on whitespace; a fifth token rejects it. The node number must be 0 to 254, and
// lines for one node add up, so a node can carry items and a mode at once.
bool parse_line(const std::string& line, Table* table) {
    std::istringstream in(line);
    std::string node_text, second, third, fourth, extra;
    // Lines that are empty, or were only a comment, are accepted without touching the table.
    if (!(in >> node_text)) return true; // blank
    in >> second >> third >> fourth >> extra;
    uint32_t node_number = 0;
    if (!parse_uint(node_text, &node_number) || node_number > 254 || !extra.empty()) return false;
    Node& node = (*table)[node_number];
    if (second == "silent" || second == "short") {
        node.mode = second == "silent" ? Node::SILENT : Node::SHORT;
        return third.empty();
    }
    uint32_t n = 0;
    if (second == "error") {
        node.mode = Node::ERROR;
        bool ok = parse_uint(third, &n) && n <= 65535 && fourth.empty();
        node.error_number = static_cast<uint16_t>(n);
        return ok;
    }
    // The type range is checked before the cast to uint8_t, so a type such as 263 cannot wrap into
    // 1 to 7. The item may be any uint32.
    uint32_t item = 0, type = 0, raw = 0;
    if (!parse_uint(second, &item) || !parse_uint(third, &type) || type < 1 || type > 7) return false;
    if (!parse_value(fourth, static_cast<uint8_t>(type), &raw)) return false;
    // A later line with the same node and item replaces the earlier value.
    node.items[item] = Item{static_cast<uint8_t>(type), raw};
    return true;
}

} // namespace

// Type 7 is stored as the float's bit pattern and rejects NaN; types 1 to 6 are integers checked
// against the range for their type, and any other type fails.
bool parse_value(const std::string& text, uint8_t type, uint32_t* raw) {
    const char* b = text.data();
    const char* e = b + text.size();
    if (type == 7) {
        float f = 0;
        auto [end, ec] = std::from_chars(b, e, f);
        if (ec != std::errc() || end != e || std::isnan(f)) return false;
        *raw = wire::float_bits(f);
        return true;
    }
    long long v = 0;
    auto [end, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || end != e) return false;
    // Indexed by type, with entry 0 unused; for example, type 1 accepts -128 to 127 and type 4
    // accepts 0 to 65535.
    static const long long lo[] = {0, -128, 0, -32768, 0, INT32_MIN, 0};
    static const long long hi[] = {0, 127, 255, 32767, 65535, INT32_MAX, UINT32_MAX};
    // Checking the type first keeps the lookups inside the seven-entry tables.
    if (type < 1 || type > 6 || v < lo[type] || v > hi[type]) return false;
    *raw = static_cast<uint32_t>(v) & (type <= 2 ? 0xffu : type <= 4 ? 0xffffu : 0xffffffffu);
    return true;
}

// Adds to whatever the table already holds. Lines that parsed before a bad one stay in the table.
bool parse_table(const std::string& text, Table* table, int* error_line) {
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); number++) {
        // When there is no '#', find returns npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        if (!parse_line(line, table)) {
            *error_line = number;
            return false;
        }
    }
    return true;
}

// Three bytes are needed to read the length, then length + 6 bytes for the whole frame. For
// example, 10 pending bytes with length 2 give an 8-byte frame and leave 2 bytes pending.
bool take_frame(Bytes& pending, Bytes& frame) {
    if (pending.size() < 3) return false;
    size_t len = wire::get_u16(pending.data() + 1);
    // After the clear, the next bytes the caller appends are taken as the start of a new frame.
    if (len > kMaxPayload) {
        pending.clear();
        return false;
    }
    if (pending.size() < len + 6) return false;
    frame.assign(pending.begin(), pending.begin() + static_cast<long>(len + 6));
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(len + 6));
    return true;
}

// The payload is one zero byte, a 4-byte node number, then 8-byte read entries or 10-byte write
// entries. For example, a read of two items has a 5 + 16 = 21-byte payload in a 27-byte frame.
Bytes answer(Table& table, const Bytes& request) {
    if (request.size() < 6) return {};
    uint8_t kind = request[0];
    // The payload length comes from the frame's size, not from its header length field.
    size_t len = request.size() - 6;
    if (kind != kRead && kind != kWrite) return error_frame(3);
    size_t entry = kind == kRead ? 8 : 10;
    const uint8_t* p = request.data() + 3;
    // The kind is checked before the layout, so a malformed request of unknown kind gets error 3,
    // not 2.
    if (len < 5 || p[0] != 0 || (len - 5) % entry != 0) return error_frame(2);
    auto it = table.find(wire::get_u32(p + 1));
    if (it == table.end()) return error_frame(1);
    Node& node = it->second;
    // Silent and error modes only apply to nodes that appear in the table; unknown nodes were
    // already answered with error 1.
    if (node.mode == Node::SILENT) return {};
    if (node.mode == Node::ERROR) return error_frame(node.error_number);
    size_t count = (len - 5) / entry;
    Bytes reply;
    // A write with a bad type answers with error 2; a good write answers with an empty-payload,
    // 6-byte write response.
    if (kind == kRead)
        reply = frame_of(kReadResponse, read_entries(node, p + 5, count));
    else
        reply = store_writes(node, p + 5, count) ? frame_of(kWriteResponse, {}) : error_frame(2);
    // Short mode drops the last four bytes of any reply, errors included: an 8-byte error frame
    // becomes 4 bytes and a write response becomes 2.
    if (node.mode == Node::SHORT) reply.resize(reply.size() > 4 ? reply.size() - 4 : 0);
    return reply;
}

} // namespace zsim
