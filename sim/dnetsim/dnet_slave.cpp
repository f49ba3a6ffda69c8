// The DirectNET slave of dnetsim: line bytes in, answers out.
#include "dnet_slave.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/clock.h"
#include "platform/file.h"

namespace {

constexpr uint8_t SOH = 0x01, STX = 0x02, ETX = 0x03, EOT = 0x04, ENQ = 0x05, ACK = 0x06, NAK = 0x15, ETB = 0x17;
constexpr char kDigits[] = "0123456789ABCDEF";

// Writes exactly digits uppercase hex digits of value's low bits: hex(0x1A5, 2) gives "A5".
std::string hex(unsigned value, int digits) {
    std::string s(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4) s[static_cast<size_t>(i)] = kDigits[value & 0xF];
    return s;
}

// The value of n hex digits at p (its low bits for long runs), or -1.
long unhex(const std::string& s, size_t p, size_t n) {
    unsigned long v = 0;
    for (size_t i = p; i < p + n; ++i) {
        // Reading past the end yields '\0', so a short buffer gives -1 instead of a value;
        // lowercase digits are accepted.
        const char ch = i < s.size() ? s[i] : '\0';
        int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
              : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
        if (d < 0) return -1;
        v = v * 16 + static_cast<unsigned long>(d);
    }
    // The result is masked to 31 bits, so a valid result is never negative. take_block runs this
    // over a whole block only to check that every character is a hex digit.
    return static_cast<long>(v & 0x7FFFFFFFUL);
}

uint8_t xor_of(const std::string& s, size_t from, size_t n) {
    uint8_t x = 0;
    for (size_t i = from; i < from + n && i < s.size(); ++i) x ^= static_cast<uint8_t>(s[i]);
    return x;
}

std::string reply(uint8_t control) { return std::string{static_cast<char>(control), '\r'}; }

// Characters of block b of a message of count bytes (128 bytes a block).
int block_chars(int count, int b) {
    const int chars = 2 * count;
    return b < chars / 256 ? 256 : chars % 256;
}
int block_total(int count) { return (2 * count + 255) / 256; }

bool fault_of(const std::string& word, SlaveFault* out) {
    static const std::map<std::string, SlaveFault> names = {
        {"ok", SlaveFault::none},          {"silent", SlaveFault::silent}, {"badlrc", SlaveFault::bad_lrc},
        {"badterm", SlaveFault::bad_term}, {"nak", SlaveFault::nak},       {"noeot", SlaveFault::no_eot}};
    auto it = names.find(word);
    if (it == names.end()) return false;
    *out = it->second;
    return true;
}

} // namespace

int DnetSlave::element_size(int type) {
    if (type == 'A') return 4;
    if (type == '2' || type == '3' || type == '9') return 1;
    return 2;
}

// Bytes go to offset address * size, lowest first, and bits beyond size bytes are dropped. emplace
// leaves an existing fault of the node in place, so a node set silent stays silent.
void DnetSlave::set_element(int node, int type, int address, uint32_t value) {
    const int s = element_size(type);
    for (int i = 0; i < s; ++i)
        memory_[{node, type, static_cast<long>(address) * s + i}] = static_cast<uint8_t>(value >> (8 * i));
    nodes_.emplace(node, SlaveFault::none);
}

uint32_t DnetSlave::element(int node, int type, int address) const {
    const int s = element_size(type);
    uint32_t v = 0;
    for (int i = 0; i < s; ++i) {
        auto it = memory_.find({node, type, static_cast<long>(address) * s + i});
        if (it != memory_.end()) v |= static_cast<uint32_t>(it->second) << (8 * i);
    }
    return v;
}

// Also makes an unknown node known, so it answers unless its fault is silent.
void DnetSlave::set_fault(int node, SlaveFault fault) { nodes_[node] = fault; }

std::string DnetSlave::feed(uint8_t byte) {
    // An enquiry is 'N', the node byte, then ENQ. recent_ is tested before it shifts, and an
    // enquiry is acted on in any state.
    const bool enq = byte == ENQ && recent_[0] == 'N';
    const uint8_t node_byte = recent_[1];
    recent_[0] = recent_[1];
    recent_[1] = byte;
    if (enq) return enquiry(node_byte); // an enquiry starts over whatever ran
    switch (state_) {
    case State::idle: return {};
    case State::header:
        buf_ += static_cast<char>(byte);
        // A header is 18 bytes: SOH, 14 characters, ETB and two LRC digits.
        return buf_.size() == 18 ? take_header() : std::string();
    case State::block:
        if (buf_.empty() && byte != STX) return {};
        buf_ += static_cast<char>(byte);
        // The block is complete at STX, its characters, the terminator and two LRC digits.
        return buf_.size() == static_cast<size_t>(block_chars(count_, block_) + 4) ? take_block() : std::string();
    case State::wait_ack: return after_ack(byte);
    case State::wait_eot:
        if (byte == EOT) ++exchanges_;
        state_ = State::idle;
        return {};
    }
    return {};
}

std::string DnetSlave::enquiry(uint8_t node_byte) {
    state_ = State::idle;
    // The node is the node byte less 0x20, wrapped to 0..255: 0x21 is node 1.
    const int node = (node_byte - 0x20) & 0xFF;
    // The state was reset first, so an enquiry for a node that does not answer still drops any
    // running exchange.
    if (!answers(node)) return {};
    node_ = node;
    state_ = State::header;
    buf_.clear();
    return std::string{'N', static_cast<char>(node_byte), static_cast<char>(ACK), '\r'};
}

std::string DnetSlave::take_header() {
    state_ = State::idle;
    const std::string& h = buf_;
    // Characters 1-2 hold the node, 3 the direction ('0' read, '8' write), 4 the type, 5-8 the hex
    // address, and 9-10 and 11-12 the length; the LRC covers characters 1-14.
    const long node = unhex(h, 1, 2), address = unhex(h, 5, 4), full = unhex(h, 9, 2), rest = unhex(h, 11, 2);
    const bool well_formed = h[0] == static_cast<char>(SOH) && h[15] == static_cast<char>(ETB) &&
                             unhex(h, 16, 2) == xor_of(h, 1, 14) && node == node_ && (h[3] == '0' || h[3] == '8') &&
                             address >= 0 && full >= 0 && rest >= 0 && rest % 2 == 0 && full * 256 + rest > 0;
    // Any failure, or the nak fault, answers NAK and leaves the slave idle until the next enquiry.
    if (!well_formed || nodes_[node_] == SlaveFault::nak) return reply(NAK);
    write_ = h[3] == '8';
    type_ = static_cast<uint8_t>(h[4]);
    start_ = address;
    // full * 256 + rest counts hex characters, so count_ is in bytes: full 1 and rest 0x20 give
    // 288 characters, or 144 bytes.
    count_ = static_cast<int>((full * 256 + rest) / 2);
    block_ = 0;
    buf_.clear();
    if (write_) {
        state_ = State::block;
        return reply(ACK);
    }
    return reply(ACK) + send_block();
}

std::string DnetSlave::take_block() {
    const int chars = block_chars(count_, block_);
    const bool last = block_ == block_total(count_) - 1;
    const long lrc = unhex(buf_, static_cast<size_t>(chars) + 2, 2);
    // The terminator must be ETX on the last block and ETB before it; the LRC covers only the data
    // characters.
    const bool ok = buf_[static_cast<size_t>(chars) + 1] == static_cast<char>(last ? ETX : ETB) &&
                    lrc == xor_of(buf_, 1, static_cast<size_t>(chars)) && unhex(buf_, 1, static_cast<size_t>(chars)) >= 0;
    if (!ok) {
        state_ = State::idle;
        // A bad block abandons the write; bytes stored from earlier blocks stay.
        return reply(NAK);
    }
    const int s = element_size(type_);
    for (int i = 0; i < chars / 2; ++i) {
        // The start is an element address scaled to bytes, and blocks follow at 128 bytes each:
        // type '1', address 0x10, block 1, byte 0 lands at 160.
        const long at = start_ * s + block_ * 128L + i;
        memory_[{node_, type_, at}] = static_cast<uint8_t>(unhex(buf_, 1 + 2 * static_cast<size_t>(i), 2));
    }
    buf_.clear();
    ++block_;
    if (last) state_ = State::wait_eot;
    return reply(ACK);
}

std::string DnetSlave::send_block() {
    const int chars = block_chars(count_, block_);
    const bool last = block_ == block_total(count_) - 1;
    const int s = element_size(type_);
    std::string digits;
    for (int i = 0; i < chars / 2; ++i) {
        auto it = memory_.find({node_, type_, start_ * s + block_ * 128L + i});
        digits += hex(it == memory_.end() ? 0 : it->second, 2);
    }
    const SlaveFault fault = nodes_[node_];
    uint8_t lrc = xor_of(digits, 0, digits.size());
    // A nonzero XOR always changes the LRC, so a block sent under bad_lrc never checks.
    if (fault == SlaveFault::bad_lrc) lrc ^= 0x5A;
    bool etx = last;
    if (fault == SlaveFault::bad_term) etx = !etx;
    state_ = State::wait_ack;
    return std::string(1, static_cast<char>(STX)) + digits + static_cast<char>(etx ? ETX : ETB) + hex(lrc, 2) + '\r';
}

std::string DnetSlave::after_ack(uint8_t byte) {
    state_ = State::idle;
    if (byte != ACK) return {};
    if (++block_ < block_total(count_)) return send_block();
    // With no_eot the state stays idle, so the exchange is never counted.
    if (nodes_[node_] == SlaveFault::no_eot) return reply(ETX);
    state_ = State::wait_eot;
    return reply(EOT);
}

bool DnetSlave::load_table(const char* path, std::string* error) {
    FILE* f = plat_fopen(path, "r");
    if (!f) {
        *error = std::string("cannot open table ") + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = load_table_stream(f, path, error);
    std::fclose(f);
    return ok;
}

bool DnetSlave::load_table_stream(FILE* f, const char* path, std::string* error) {
    char text[1024];
    int lineno = 0;
    bool ok = true;
    // Reading stops at the first bad line; entries from earlier lines stay loaded.
    while (ok && std::fgets(text, sizeof text, f)) {
        ++lineno;
        if (char* hash = std::strchr(text, '#')) *hash = '\0';
        std::istringstream in(text);
        std::string first, second;
        if (!(in >> first)) continue;
        ok = in >> second && parse_line(first, second, in);
        if (!ok) *error = std::string(path) + ":" + std::to_string(lineno) + ": bad line";
    }
    return ok;
}

namespace {

// A whole number in a base within [0, max].
bool whole(const std::string& text, int base, long max, long* out) {
    // strtol would accept a leading sign, so it is refused here; with base 16 a 0x prefix still
    // passes.
    if (text.empty() || text.size() > 12) return false;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, base);
    if (*end != '\0' || v < 0 || v > max || text[0] == '-' || text[0] == '+') return false;
    *out = v;
    return true;
}

} // namespace

// "node N FAULT", "N V<octal> VALUE..." or "N TYPE ADDRESS VALUE..."
// (address and values in hex, one value per element).
bool DnetSlave::parse_line(const std::string& first, const std::string& second, std::istream& rest) {
    long node = 0, address = 0;
    if (first == "node") {
        std::string word;
        SlaveFault fault{};
        // A later node line for the same node replaces its fault; words after the fault word are
        // ignored.
        if (!whole(second, 10, 255, &node) || !(rest >> word) || !fault_of(word, &fault)) return false;
        set_fault(static_cast<int>(node), fault);
        return true;
    }
    if (!whole(first, 10, 255, &node)) return false;
    int type = 0;
    // V addresses are octal up to 0xFFFE and are stored as type '1' at element octal + 1: V2000 is
    // element 1025.
    if ((second[0] == 'V' || second[0] == 'v') && second.size() > 1 && whole(second.substr(1), 8, 0xFFFE, &address)) {
        type = '1';
        address += 1;
    } else {
        std::string at;
        // Otherwise the type is one character and the address is hex up to 0xFFFF.
        if (second.size() != 1 || !(rest >> at) || !whole(at, 16, 0xFFFF, &address)) return false;
        type = static_cast<uint8_t>(second[0]);
    }
    const int s = element_size(type);
    std::string word;
    int n = 0;
    for (; rest >> word; ++n) {
        long v = 0;
        // Each value fills the next element and has at most 2 * size hex digits (4 for type '1', 8
        // for 'A'). An address past 0xFFFF fails the line, though earlier values on it are already
        // set.
        if (word.size() > static_cast<size_t>(2 * s) || !whole(word, 16, 0xFFFFFFFFL, &v) || address + n > 0xFFFF)
            return false;
        set_element(static_cast<int>(node), type, static_cast<int>(address + n), static_cast<uint32_t>(v));
    }
    return n > 0;
}

void dnet_slave_serve(DnetSlave& slave, PlatLine* line, int baud, bool verbose, const std::atomic<bool>& stop) {
    constexpr int kQuietMs = 1000; // a master that went quiet has given up its exchange
    size_t heard = 0;               // bytes since the last answer
    uint64_t last_byte = plat_monotonic_ms();
    uint8_t buf[512];
    while (!stop.load()) {
        long n = plat_line_read(line, buf, sizeof buf, 100, 5);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "dnetsim: read failed: %s\n", std::strerror(errno));
            return;
        }
        if (n == 0) {
            // After a second with no bytes the slave drops a half-received message; this repeats
            // on each empty read while the line stays quiet.
            if (plat_monotonic_ms() - last_byte > kQuietMs) slave.idle();
            continue;
        }
        last_byte = plat_monotonic_ms();
        for (long i = 0; i < n; ++i) {
            ++heard;
            std::string out = slave.feed(buf[i]);
            if (out.empty()) continue;
            // The delay covers the bytes heard since the last answer plus the answer, at 10 bits a
            // byte: 8 in and 4 out at 9600 baud give 120000 / 9600 = 12 ms after integer division.
            if (baud > 0) plat_sleep_ms(static_cast<unsigned>((heard + out.size()) * 10 * 1000 / static_cast<size_t>(baud)));
            if (verbose) std::fprintf(stderr, "dnetsim: %zu bytes in, %zu out\n", heard, out.size());
            heard = 0;
            plat_line_write(line, out.data(), out.size(), 2000);
        }
    }
}
