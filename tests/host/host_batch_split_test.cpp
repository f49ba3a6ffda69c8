// A batch request is decoded alike however its bytes arrive: the host takes
// the records that lie whole in what it received straight from its buffer
// and reads a record cut by the end of a receive field by field. The same
// request, cut at many places (inside texts, values, between records), must
// give the same reply byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "tests/hostrun/host_fixture.h"

namespace {

const char* kConfig = R"([host]
plugin_dir = @LIBDIR@
plugins = host_test_mem

[user op]
password = secret

[network m1]
type = mem

[device Pump]
network = m1
hardware = 1
id = 5
)";

struct Raw {
    PlatSocket s = plat_tcp_socket();
    explicit Raw(int port) { plat_tcp_connect(s, plat_tcp_loopback_ipv4(), port); }
    ~Raw() { plat_socket_close(s); }
    void send(const std::string& bytes) { plat_socket_send(s, bytes.data(), bytes.size(), nullptr); }
    // One byte, or -1 when none comes within 5 s.
    int byte() {
        unsigned char b;
        if (plat_socket_wait_readable(s, 5000) != 1 || plat_socket_recv(s, &b, 1, nullptr) != 1) return -1;
        return b;
    }
    std::string text() {
        std::string t;
        for (int b = byte(); b > 0; b = byte()) t += static_cast<char>(b);
        return t;
    }
};

// One request record.
std::string record(char type, int op, const std::string& item, const std::string& flag, const std::string& value) {
    return std::string{type, static_cast<char>(op)} + item + '\0' + flag + '\0' + value;
}

std::string word(uint32_t v) {
    std::string w(4, '\0');
    for (int i = 0; i < 4; i++) w[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return w;
}

std::string float_word(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return word(bits);
}

// The reply of one group and its EOT, read entry by entry; "" when it is cut
// or malformed.
std::string take_reply(Raw& raw) {
    std::string out;
    auto put = [&out](int b) { out += static_cast<char>(b); };
    if (raw.byte() != 0x02) return "";
    put(0x02), put(raw.byte()), put(raw.byte());
    for (;;) {
        int type = raw.byte();
        if (type < 0) return "";
        put(type);
        if (type == 0x03) break;
        int has_value = raw.byte(), status = raw.byte();
        put(has_value), put(status);
        out += raw.text() + '\0';
        out += raw.text() + '\0';
        if (has_value != 1) continue;
        uint32_t n = 0;
        for (int i = 0; i < 4; i++) {
            int b = raw.byte();
            put(b);
            n |= static_cast<uint32_t>(b & 0xFF) << (8 * i);
        }
        for (uint32_t i = 0; type == 'S' && i < n; i++) put(raw.byte());
    }
    if (raw.byte() != 0x04) return "";
    return out;
}

TEST(QvhostBatchSplit, RequestCutAnywhereGivesTheSameReply) {
    qvtest::HostRun host;
    ASSERT_TRUE(host.start(kConfig)) << host.log();
    Raw raw(host.port());
    raw.send(std::string("op\0secret\0", 10));
    ASSERT_EQ(raw.byte(), 0x06);

    const std::string longest(1023, 'n');  // the longest text a client may send
    const std::string request = std::string("\x02\x05\x00", 3) + record('F', 2, "12", "A", float_word(21.5f)) +
                                record('I', 2, "3", "", word(static_cast<uint32_t>(-7))) +
                                record('F', 1, "12", "A", "") + record('I', 1, "3", "", "") +
                                record('S', 2, "b", "", word(5) + "hello") + record('S', 1, "b", "", word(8)) +
                                record('F', 2, longest, "x", float_word(2.25f)) + record('F', 1, longest, "x", "") +
                                record('I', 2, "fail", "", word(1)) + record('F', 1, "", "", "") + "\x03";
    // Cut in every field of the first records, around the longest text and
    // just before the end; 0: the request in one piece.
    std::vector<size_t> cuts;
    for (size_t k = 0; k < 64; k++) cuts.push_back(k);
    const size_t at = request.find(longest);
    for (size_t k = at + 1018; k < at + 1030; k++) cuts.push_back(k);
    for (size_t k = request.size() - 12; k < request.size(); k++) cuts.push_back(k);

    std::string first;
    for (size_t cut : cuts) {
        SCOPED_TRACE("cut at byte " + std::to_string(cut));
        raw.send(std::string("\x01\x01\x17", 3));
        ASSERT_EQ(raw.byte(), 0x06);
        if (cut > 0) {
            raw.send(request.substr(0, cut));
            // Let the host take the first piece on its own (a piece taken
            // together with the rest only tests less).
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        raw.send(request.substr(cut));
        ASSERT_EQ(raw.byte(), 0x06);  // the group's ACK
        std::string reply = take_reply(raw);
        ASSERT_FALSE(reply.empty()) << host.log();
        raw.send(std::string("\x06\x04", 2));
        if (first.empty()) first = reply;
        EXPECT_EQ(reply, first);
    }
    // The values written are read back; the item "fail" fails; the
    // network lacks buffer operations.
    EXPECT_EQ(first.substr(0, 15), std::string("\x02\x05\x00" "F\x01\x00" "12\0A\0", 11) + float_word(21.5f));
    EXPECT_NE(first.find(std::string("F\x01\x00", 3) + longest + std::string("\0x\0", 3) + float_word(2.25f)),
              std::string::npos);
    EXPECT_NE(first.find(std::string("I\x00\x02" "fail\0\0", 9)), std::string::npos);
    EXPECT_NE(first.find(std::string("S\x00\x01" "b\0\0", 6)), std::string::npos);
    EXPECT_EQ(host.stop(), 0) << host.log();
}

}  // namespace
