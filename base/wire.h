// The client-daemon wire protocol, shared by the client library and qvhost:
// control and command bytes, item types, operations and item status values,
// the bounds on texts, the layout of the value that ends a record, and the
// little-endian fields. Every value here is a byte on the wire: changing
// one changes what both sides send.
//
// After the login (user and password texts, or the challenge), every
// exchange opens with the header SOH, command, ETB, answered by ACK (NAK
// when the daemon refuses). Data goes in groups opened by STX and closed by
// ETB when another group follows, ETX after the last; the receiver answers
// each group with ACK, and EOT from the daemon, answered by EOT, closes the
// exchange. A text is its bytes and a NUL; numbers are little-endian, floats
// IEEE 754 single precision.
#ifndef QV_BASE_WIRE_H
#define QV_BASE_WIRE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace wire {

// Control bytes. NAK is only ever sent by the daemon, to refuse a login or
// a command.
constexpr uint8_t SOH = 0x01, STX = 0x02, ETX = 0x03, EOT = 0x04, ACK = 0x06, NAK = 0x15, ETB = 0x17;

// Command bytes of the header.
constexpr uint8_t CMD_BATCH = 1, CMD_DEVICE_LIST = 2, CMD_CLIENT_INFO = 3, CMD_PRIORITY_BATCH = 8;
// The header that opens an exchange.
constexpr std::array<uint8_t, 3> header(uint8_t command) { return {SOH, command, ETB}; }

// The user name that asks for the challenge login instead of a password.
constexpr std::string_view CHALLENGE_USER = "CHALLENGE";

// Item types and operations of a request record and a reply entry.
constexpr uint8_t TYPE_FLOAT = 'F', TYPE_INTEGER = 'I', TYPE_BUFFER = 'S';
constexpr uint8_t OP_READ = 1, OP_WRITE = 2;

// Item status of a reply entry.
constexpr uint8_t ITEM_OK = 0, ITEM_NOT_PROCESSED = 1, ITEM_FAILED = 2, ITEM_NO_ACCESS = 4;
// Value flag of a reply entry: a value follows the texts (anything else:
// none follows).
constexpr uint8_t VALUE_FOLLOWS = 1;

// Texts of a device record or a reply entry are at most 255 characters:
// the client receives them with this capacity, NUL included.
constexpr size_t REPLY_TEXT_CAPACITY = 256;
// The client receives the challenge path with this capacity, NUL included,
// so a longer path is cut to 1022 characters.
constexpr size_t CHALLENGE_PATH_CAPACITY = 1023;
// The longest text (user, password, item, flag, information) the daemon
// takes from a client; a longer one breaks the exchange.
constexpr size_t MAX_CLIENT_TEXT = 1023;

// Whether t is one of the three item types.
constexpr bool is_item_type(uint8_t t) { return t == TYPE_FLOAT || t == TYPE_INTEGER || t == TYPE_BUFFER; }

// What follows the two texts of a record.
enum class Value {
    NONE,             // nothing
    WORD,             // 4 bytes: a float or an integer
    LENGTH,           // 4 bytes: the length of a buffer, no bytes
    LENGTH_AND_BYTES  // 4 bytes: a length n, then n bytes
};
// In a request record of this type and operation (the client's bytes).
constexpr Value request_value(uint8_t type, uint8_t operation) {
    if (type == TYPE_BUFFER) return operation == OP_WRITE ? Value::LENGTH_AND_BYTES : Value::LENGTH;
    if (operation != OP_WRITE) return Value::NONE;  // a numeric read asks with its texts alone
    return type == TYPE_FLOAT || type == TYPE_INTEGER ? Value::WORD : Value::NONE;
}
// In a reply entry of this type whose value flag says a value follows (the
// daemon's bytes); NONE for a type that cannot carry one.
constexpr Value reply_value(uint8_t type) {
    if (type == TYPE_BUFFER) return Value::LENGTH_AND_BYTES;
    return type == TYPE_FLOAT || type == TYPE_INTEGER ? Value::WORD : Value::NONE;
}

// The byte that closes a group: ETB when another group follows, else ETX.
constexpr uint8_t group_end(bool more) { return more ? ETB : ETX; }

// Encoding: each appends to out.
using Bytes = std::vector<uint8_t>;
void put_u16(Bytes& out, uint16_t v);
void put_u32(Bytes& out, uint32_t v);
void put_f32(Bytes& out, float v);
// The text's bytes and a NUL; a null text is one NUL.
void put_text(Bytes& out, const char* text);
void put_text(Bytes& out, std::string_view text);
void put_bytes(Bytes& out, const void* bytes, size_t n);

// Encoding into room already made (the caller sized it): each stores its
// field at p and gives the place after it. For records built by the
// thousand, where growing a vector byte by byte would cost more than the
// record.
inline uint8_t* store_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>(v >> 8);
    return p + 2;
}
inline uint8_t* store_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
    return p + 4;
}
inline uint8_t* store_bytes(uint8_t* p, const void* bytes, size_t n) {
    if (n > 0) std::memcpy(p, bytes, n);
    return p + n;
}
// The text's bytes and a NUL: text.size() + 1 bytes.
inline uint8_t* store_text(uint8_t* p, std::string_view text) {
    p = store_bytes(p, text.data(), text.size());
    *p = 0;
    return p + 1;
}

// Decoding of fields already received.
inline uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
float get_f32(const uint8_t* p);
// The float whose bit pattern is bits, and the reverse.
inline float float_from_bits(uint32_t bits) {
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}
inline uint32_t float_bits(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// How many of the n received bytes at p belong to the text being read: up
// to and including its NUL when one is among them (*ended set), else all n.
size_t text_chunk(const uint8_t* p, size_t n, bool* ended);

}  // namespace wire

#endif
