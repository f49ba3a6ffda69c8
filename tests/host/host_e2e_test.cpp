// End-to-end tests of qvhost with the in-memory test network: qvhost runs as
// a process, clients use the client library (or raw bytes) over TCP.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <sys/stat.h>
#include <string>
#include <thread>
#include <vector>

#include "client/quarvo.h"
#include "platform/socket.h"
#include "tests/hostrun/host_fixture.h"

namespace {

// m1 has locker and chatter set, m2 fails its first two connects, and only Pump has an explicit
// id. @CHALLENGE@ is filled in by config().
const char* kConfig = R"([host]
plugin_dir = @LIBDIR@
plugins = host_test_mem
challenge = @CHALLENGE@

[user op]
password = secret

[user viewer]
password = look
access = read

[network m1]
type = mem
label = m1
locker = 1
chatter = 4

[network m2]
type = mem
label = m2
fail_connects = 2

[device Pump]
network = m1
hardware = 1
id = 5
type = 3
description = Feed pump

[device Valve]
network = m1
hardware = 2

[device Far]
network = m2
hardware = 9
)";

std::string config(bool challenge) {
    std::string c = kConfig;
    // 11 is the length of "@CHALLENGE@".
    c.replace(c.find("@CHALLENGE@"), 11, challenge ? "on" : "off");
    return c;
}

// Owns one client for a scope. The conversion operator lets a Client be passed straight to the
// quarvo_ calls.
struct Client {
    QuarvoClient* c = quarvo_new();
    ~Client() { quarvo_delete(c); }
    operator QuarvoClient*() { return c; }
};

// The device list is fetched only after a successful connect. The first non-zero code is returned,
// so a refused login comes back unchanged.
int login(QuarvoClient* c, int port, const char* user = "op", const char* password = "secret") {
    int rc = quarvo_connect(c, "127.0.0.1", port, user, password);
    if (rc == 0) rc = quarvo_sync_devicelist(c);
    return rc;
}

// A raw TCP connection for bytes the client library would never send.
struct Raw {
    PlatSocket s = plat_tcp_socket();
    // The result of the connect is not checked; a failed connect shows up later as missing or
    // short replies.
    explicit Raw(int port) { plat_tcp_connect(s, plat_tcp_loopback_ipv4(), port); }
    ~Raw() { plat_socket_close(s); }
    void send(const std::string& bytes) { plat_socket_send(s, bytes.data(), bytes.size(), nullptr); }
    // Reads exactly n bytes (waiting at most 5 s for each piece); fewer when
    // the host closes or stalls.
    std::string take(size_t n) {
        std::string got;
        char buf[4096];
        while (got.size() < n && plat_socket_wait_readable(s, 5000) == 1) {
            // No more is read than is still missing, so the bytes of a later reply stay in the
            // socket for the next take.
            long k = plat_socket_recv(s, buf, std::min(sizeof buf, n - got.size()), nullptr);
            // A return of 0 or less means the host closed the connection or the receive failed.
            if (k <= 0) break;
            got.append(buf, static_cast<size_t>(k));
        }
        return got;
    }
    // Reads until the host closes the connection (or 5 s pass); the bytes read.
    std::string until_closed() {
        std::string got;
        char buf[4096];
        while (plat_socket_wait_readable(s, 5000) == 1) {
            long n = plat_socket_recv(s, buf, sizeof buf, nullptr);
            if (n <= 0) return got;
            got.append(buf, static_cast<size_t>(n));
        }
        // The marker shows that 5 s passed with no data and no close. Tests check for its absence
        // to prove the host closed the connection.
        return got + "<still open>";
    }
};

// Declared here because CleanStopDisconnectsThenDestroys uses it before its definition further
// down.
void check_stop_log(const std::string& log);

std::string repeat(const std::string& piece, size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; i++) out += piece;
    return out;
}

class QvhostMem : public ::testing::Test {
protected:
    void start(bool challenge = false) { ASSERT_TRUE(host.start(config(challenge))) << host.log(); }
    // Every run ends with a clean stop (a sanitizer build also fails it on
    // a leak or a memory error in the host).
    void TearDown() override {
        // A test that already stopped the host, or that never started it, is skipped here.
        if (host.running()) {
            EXPECT_EQ(host.stop(), 0) << host.log();
        }
    }
    qvtest::HostRun host;
};

// The host must refuse three logins — a wrong password, an unknown user, and a challenge login
// while challenge is off — and then accept a correct one.
TEST_F(QvhostMem, LoginsAndDeviceList) {
    start();
    Client bad_password, unknown, no_challenge, ok;
    EXPECT_EQ(quarvo_connect(bad_password, "127.0.0.1", host.port(), "op", "wrong"), QUARVO_LOGIN_FAILED);
    EXPECT_EQ(quarvo_connect(unknown, "127.0.0.1", host.port(), "nobody", "secret"), QUARVO_LOGIN_FAILED);
    EXPECT_EQ(quarvo_connect_with_challenge(no_challenge, host.port()), QUARVO_CHALLENGE_DISABLED);
    ASSERT_EQ(login(ok, host.port()), 0);
    // The three devices come back in file order: Pump, Valve, Far.
    ASSERT_EQ(quarvo_get_device_count(ok), 3);
    DeviceInfo* d = quarvo_get_nth_device(ok, 0);
    EXPECT_EQ(d->id, 5);
    EXPECT_EQ(d->type, 3);
    EXPECT_STREQ(d->name, "Pump");
    EXPECT_STREQ(d->description, "Feed pump");
    EXPECT_STREQ(d->hardware, "1");
    // Devices without an id take the lowest free ids in file order.
    EXPECT_EQ(quarvo_get_nth_device(ok, 1)->id, 1);
    EXPECT_STREQ(quarvo_get_nth_device(ok, 1)->name, "Valve");
    // Far gets id 2, not 3: id 5 is held by Pump, and 1 went to Valve.
    EXPECT_EQ(quarvo_get_nth_device(ok, 2)->id, 2);
    EXPECT_EQ(quarvo_send_client_info(ok, "TR test"), 0);
    EXPECT_TRUE(host.wait_for_log("client information 'TR test'"));
    EXPECT_TRUE(host.wait_for_log("login refused for user 'nobody'"));
    // The file sets no config_dir, so the plugin must be handed the run's own directory.
    EXPECT_NE(host.log().find("mem init: status_ok 1 0, config_dir " + host.dir() + "\n"), std::string::npos)
        << host.log();
}

// The exchanges byte for byte, as the client protocol lays them out.
TEST_F(QvhostMem, WireBytesOfLoginDeviceListBatchAndClientInfo) {
    start();
    Raw raw(host.port());
    auto bytes = [](std::initializer_list<int> b) {
        std::string out;
        for (int x : b) out += static_cast<char>(x);
        return out;
    };
    // A login is the user name and the password, each ending in NUL, 10 bytes in all. The host
    // accepts it with a single 0x06.
    raw.send(std::string("op\0secret\0", 10));
    EXPECT_EQ(raw.take(1), bytes({0x06}));

    raw.send(bytes({0x01, 0x02, 0x17}));
    // Each device group carries the id and type from the file (5 and 3 for Pump) ahead of three
    // NUL-ended texts: name, description and hardware. Their lengths are 17 ("Pump\0" 5, "Feed
    // pump\0" 10, "1\0" 2), 9 for Valve with its empty description, and 7 for Far.
    const std::string list = bytes({0x06, 0x02, 0x05, 0x00, 0x03}) + std::string("Pump\0Feed pump\0" "1\0", 17) +
                             bytes({0x17, 0x02, 0x01, 0x00, 0x00}) + std::string("Valve\0\0" "2\0", 9) +
                             bytes({0x17, 0x02, 0x02, 0x00, 0x00}) + std::string("Far\0\0" "9\0", 7) +
                             bytes({0x03, 0x04});
    EXPECT_EQ(raw.take(list.size()), list);
    // The client answers one 0x06 per group received, here three, then 0x04. The same pattern
    // shows below with one group and with two.
    raw.send(bytes({0x06, 0x06, 0x06, 0x04}));

    // Write 21.5 to item 12 flag A of device 5, then read it back.
    const std::string value = bytes({0x00, 0x00, 0xac, 0x41});
    // The reply echoes device 5, the item text "12" (0x31 0x32) and the flag "A" (0x41), followed
    // by the stored value.
    const std::string reply = bytes({0x02, 0x05, 0x00, 0x46, 0x01, 0x00, 0x31, 0x32, 0x00, 0x41, 0x00}) + value +
                              bytes({0x03});
    raw.send(bytes({0x01, 0x01, 0x17}));
    EXPECT_EQ(raw.take(1), bytes({0x06}));
    raw.send(bytes({0x02, 0x05, 0x00, 0x46, 0x02, 0x31, 0x32, 0x00, 0x41, 0x00}) + value + bytes({0x03}));
    EXPECT_EQ(raw.take(1 + reply.size() + 1), bytes({0x06}) + reply + bytes({0x04}));
    raw.send(bytes({0x06, 0x04}));
    raw.send(bytes({0x01, 0x08, 0x17}));  // the priority batch
    EXPECT_EQ(raw.take(1), bytes({0x06}));
    // This is the same entry without the value. The reply is byte for byte the one the write gave,
    // so the write was kept.
    raw.send(bytes({0x02, 0x05, 0x00, 0x46, 0x01, 0x31, 0x32, 0x00, 0x41, 0x00, 0x03}));
    EXPECT_EQ(raw.take(1 + reply.size() + 1), bytes({0x06}) + reply + bytes({0x04}));
    raw.send(bytes({0x06, 0x04}));

    // Two groups (ETB between), and an entry without a value (no such slot).
    raw.send(bytes({0x01, 0x01, 0x17}));
    EXPECT_EQ(raw.take(1), bytes({0x06}));
    // The first group ends with ETB, and the host acknowledges it right away, before the second
    // group is sent.
    raw.send(bytes({0x02, 0x01, 0x00, 0x49, 0x01, 0x37, 0x00, 0x00, 0x17}));
    EXPECT_EQ(raw.take(1), bytes({0x06}));
    // The four bytes 0x08 0x00 0x00 0x00 are a little-endian length of 8. Item "4" has no slot in
    // the mem network, so its reply group carries no value.
    raw.send(bytes({0x02, 0x05, 0x00, 0x53, 0x01, 0x34, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x03}));
    const std::string two = bytes({0x06, 0x02, 0x01, 0x00, 0x49, 0x01, 0x00, 0x37, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0x00, 0x17, 0x02, 0x05, 0x00, 0x53, 0x00, 0x01, 0x34, 0x00, 0x00, 0x03, 0x04});
    EXPECT_EQ(raw.take(two.size()), two);
    raw.send(bytes({0x06, 0x06, 0x04}));

    // Client information: STX, text, ETX; the host closes with EOT.
    raw.send(bytes({0x01, 0x03, 0x17}));
    EXPECT_EQ(raw.take(1), bytes({0x06}));
    raw.send(bytes({0x02}) + std::string("TR raw\0", 7) + bytes({0x03}));
    // After client information, the host answers EOT instead of ACK, and the client answers with
    // EOT too.
    EXPECT_EQ(raw.take(1), bytes({0x04}));
    raw.send(bytes({0x04}));
    EXPECT_TRUE(host.wait_for_log("client information 'TR raw'"));
}

TEST_F(QvhostMem, LogHasOneLinePerCall) {
    start();
    std::istringstream log(host.log());
    // "YYYY-MM-DD hh:mm:ss INFO text" or "... ERROR text"
    auto is_entry = [](const std::string& l) {
        // Each 'd' must be a digit; every other character must match exactly. That is 20
        // characters, up to and including the space after the time.
        const std::string shape = "dddd-dd-dd dd:dd:dd ";
        if (l.size() < shape.size()) return false;
        for (size_t i = 0; i < shape.size(); i++)
            if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(l[i])) : l[i] != shape[i]) return false;
        // The level starts at position 20, right after the 20-character timestamp.
        return l.compare(20, 5, "INFO ") == 0 || l.compare(20, 6, "ERROR ") == 0;
    };
    std::string line;
    int chatter = 0;
    bool formats = false, two_lines = false;
    while (std::getline(log, line)) {
        EXPECT_TRUE(is_entry(line)) << line;
        if (line.find("INFO mem chatter ") != std::string::npos) chatter++;
        if (line.size() > 20 && line.substr(20) == "INFO mem formats 42 txt c 1.5 2") formats = true;
        if (line.size() > 20 && line.substr(20) == "ERROR mem two lines") two_lines = true;
    }
    EXPECT_EQ(chatter, 400);  // four plugin threads at once, 100 lines each
    EXPECT_TRUE(formats);
    EXPECT_TRUE(two_lines);
}

// Without plugins, networks or devices, the host still logs users in and serves an empty device
// list. A null client text is accepted, and a second sync succeeds.
TEST(Qvhost, NoDevicesNoPlugins) {
    qvtest::HostRun host;
    ASSERT_TRUE(host.start("[user op]\npassword = secret\n")) << host.log();
    Client c;
    ASSERT_EQ(login(c, host.port()), 0);
    EXPECT_EQ(quarvo_get_device_count(c), 0);
    EXPECT_EQ(quarvo_send_client_info(c, nullptr), 0);
    EXPECT_EQ(quarvo_sync_devicelist(c), 0);
    EXPECT_EQ(host.stop(), 0) << host.log();
}

TEST_F(QvhostMem, ChallengeLogin) {
    start(true);
    Client c;
    ASSERT_EQ(quarvo_connect_with_challenge(c, host.port()), 0);
    ASSERT_EQ(quarvo_sync_devicelist(c), 0);
    EXPECT_EQ(quarvo_write_integer(c, "Pump", "1", "", 9), 0);
    ASSERT_EQ(quarvo_flush(c), 0);
    // Passing nullptr for the value is allowed when only the status is checked.
    EXPECT_EQ(quarvo_result_integer(c, "Pump", "1", "", nullptr), 0);
    // The challenge file is fresh, private to the host's user, and gone after the login.
    {
        Raw raw(host.port());
        // Sending "CHALLENGE" as the user name starts a challenge login. The host answers 0x06 and
        // then the file path, ending in NUL.
        raw.send(std::string("CHALLENGE\0", 10));
        std::string path;
        char b = 0;
        ASSERT_EQ(plat_socket_recv(raw.s, &b, 1, nullptr), 1);
        EXPECT_EQ(b, 0x06);
        while (plat_socket_recv(raw.s, &b, 1, nullptr) == 1 && b != 0) path += b;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
#ifndef _WIN32  // (no file modes on Windows: the file is in the user's own temporary folder)
        // Only the owner may read and write the file.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
        std::string content;
        {
            // Closed before the answer: Windows removes no file that is open.
            std::ifstream f(path);
            content.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
        // The client proves itself by sending back the file's content, ending in NUL. The content
        // must be at least 32 bytes.
        EXPECT_GE(content.size(), 32u);
        raw.send(content + std::string(1, '\0'));
        ASSERT_EQ(plat_socket_recv(raw.s, &b, 1, nullptr), 1);
        EXPECT_EQ(b, 0x06);
        // After the accepted answer, the file must be gone.
        EXPECT_NE(stat(path.c_str(), &st), 0);
    }
    // A client that answers with the wrong content is refused.
    Raw raw(host.port());
    raw.send(std::string("CHALLENGE\0", 10));
    char ack = 0;
    ASSERT_EQ(plat_socket_recv(raw.s, &ack, 1, nullptr), 1);
    EXPECT_EQ(ack, 0x06);
    raw.send(std::string("not the content\0", 16));
    std::string rest = raw.until_closed();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), 0x15);  // path, then the refusal
    EXPECT_TRUE(host.wait_for_log("challenge login refused: wrong content"));
}

TEST_F(QvhostMem, BatchStatusesAndValues) {
    start();
    Client c;
    ASSERT_EQ(login(c, host.port()), 0);
    EXPECT_EQ(quarvo_write_float(c, "Pump", "12", "A", 21.5), 0);
    EXPECT_EQ(quarvo_write_integer(c, "Valve", "3", "", -7), 0);
    // The mem plugin fails item "fail". The other entries of the same batch must still succeed.
    EXPECT_EQ(quarvo_write_integer(c, "Pump", "fail", "", 1), 0);
    EXPECT_EQ(quarvo_request_buf(c, "Pump", "4", "", 8), 0);
    ASSERT_EQ(quarvo_flush(c), 0);
    double f = 0;
    int i = 0;
    EXPECT_EQ(quarvo_result_float(c, "Pump", "12", "A", &f), 0);
    EXPECT_EQ(f, 21.5);
    EXPECT_EQ(quarvo_result_integer(c, "Valve", "3", "", &i), 0);
    EXPECT_EQ(i, -7);
    EXPECT_EQ(quarvo_result_integer(c, "Pump", "fail", "", nullptr), QUARVO_OPERATION_FAILED);
    // Item "4" has no slot, so the host leaves the entry unprocessed rather than reporting a
    // failure.
    EXPECT_EQ(quarvo_result_buf(c, "Pump", "4", "", nullptr, 0), QUARVO_NOT_PROCESSED);
    quarvo_reset(c);

    // Read back in a priority batch.
    EXPECT_EQ(quarvo_request_float(c, "Pump", "12", "A"), 0);
    EXPECT_EQ(quarvo_request_integer(c, "Valve", "3", ""), 0);
    ASSERT_EQ(quarvo_flush_with_prio(c, 1), 0);
    EXPECT_EQ(quarvo_result_float(c, "Pump", "12", "A", &f), 0);
    EXPECT_EQ(f, 21.5);
    EXPECT_EQ(quarvo_result_integer(c, "Valve", "3", "", &i), 0);
    EXPECT_EQ(i, -7);
    quarvo_reset(c);

    // m2 fails its first two connects: at start and at the first batch.
    EXPECT_EQ(quarvo_write_integer(c, "Far", "1", "", 3), 0);
    ASSERT_EQ(quarvo_flush(c), 0);
    // fail_connects = 2 means the first flush finds m2 still unconnected, so the write is not
    // processed. The third connect, made at the next flush, succeeds, and that flush carries the
    // write.
    EXPECT_EQ(quarvo_result_integer(c, "Far", "1", "", nullptr), QUARVO_NOT_PROCESSED);
    ASSERT_EQ(quarvo_flush(c), 0);
    EXPECT_EQ(quarvo_result_integer(c, "Far", "1", "", &i), 0);
    EXPECT_EQ(i, 3);
    EXPECT_NE(host.log().find("network m2 (mem: m2): connect failed"), std::string::npos) << host.log();
    EXPECT_NE(host.log().find("network m2 (mem: m2) connected"), std::string::npos) << host.log();
}

TEST_F(QvhostMem, LargeBatchAcrossManyReceives) {
    start();
    Client c;
    ASSERT_EQ(login(c, host.port()), 0);
    // Each name is at least 27 characters ("setpoint-with-a-long-name-" is 26, plus the digits).
    // 4000 of them come to over 108000 bytes, forcing many sends and receives.
    const int n = 4000;  // well over 64 KiB each way
    auto name = [](int i) { return "setpoint-with-a-long-name-" + std::to_string(i); };
    // Writes alternate between Pump and Valve and store i * 3 as integers. The reads ask for
    // floats, and the comparison can be exact because these integers fit a double without loss.
    for (int i = 0; i < n; i++) quarvo_write_integer(c, i % 2 ? "Pump" : "Valve", name(i).c_str(), "flag", i * 3);
    for (int i = 0; i < n; i++) quarvo_request_float(c, i % 2 ? "Pump" : "Valve", name(i).c_str(), "flag");
    ASSERT_EQ(quarvo_flush(c), 0);
    int wrong = 0;
    for (int i = 0; i < n; i++) {
        double v = -1;
        if (quarvo_result_float(c, i % 2 ? "Pump" : "Valve", name(i).c_str(), "flag", &v) != 0 || v != i * 3)
            wrong++;
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(QvhostMem, ReadOnlyUserGetsNoAccessForWrites) {
    start();
    Client writer, reader;
    ASSERT_EQ(login(writer, host.port()), 0);
    ASSERT_EQ(login(reader, host.port(), "viewer", "look"), 0);
    // m2 is not connected yet: a write is still refused for want of access
    // (and does not make the host try the network).
    quarvo_write_integer(reader, "Far", "1", "", 1);
    ASSERT_EQ(quarvo_flush(reader), 0);
    EXPECT_EQ(quarvo_result_integer(reader, "Far", "1", "", nullptr), QUARVO_NO_ACCESS);
    quarvo_reset(reader);
    quarvo_write_integer(writer, "Pump", "7", "", 70);
    ASSERT_EQ(quarvo_flush(writer), 0);
    // One batch holds both a refused write and an allowed read, so the refusal must not spoil the
    // read.
    quarvo_write_integer(reader, "Pump", "7", "", 1);
    quarvo_request_integer(reader, "Pump", "7", "");
    ASSERT_EQ(quarvo_flush(reader), 0);
    int v = 0;
    EXPECT_EQ(quarvo_result_integer(reader, "Pump", "7", "", &v), 0);  // the read
    EXPECT_EQ(v, 70);
    quarvo_reset(reader);
    quarvo_write_integer(reader, "Pump", "7", "", 1);
    ASSERT_EQ(quarvo_flush(reader), 0);
    EXPECT_EQ(quarvo_result_integer(reader, "Pump", "7", "", nullptr), QUARVO_NO_ACCESS);
    quarvo_reset(writer);
    quarvo_request_integer(writer, "Pump", "7", "");
    ASSERT_EQ(quarvo_flush(writer), 0);
    // The writer still reads 70, so the reader's refused writes left the value alone.
    EXPECT_EQ(quarvo_result_integer(writer, "Pump", "7", "", &v), 0);
    EXPECT_EQ(v, 70);
}

TEST_F(QvhostMem, TwoClientsAtOnce) {
    start();
    // Each thread has its own client and device, and its own error counter, so the threads share
    // no counter. Values base + round + k differ in every round, so a stale or crossed value
    // counts as an error.
    auto work = [&](const char* device, int base, int* errors) {
        Client c;
        if (login(c, host.port()) != 0) {
            ++*errors;
            return;
        }
        for (int round = 0; round < 200; round++) {
            quarvo_reset(c);
            for (int k = 0; k < 5; k++) quarvo_write_integer(c, device, std::to_string(k).c_str(), "", base + round + k);
            for (int k = 0; k < 5; k++) quarvo_request_integer(c, device, std::to_string(k).c_str(), "");
            if (quarvo_flush(c) != 0) {
                ++*errors;
                return;
            }
            for (int k = 0; k < 5; k++) {
                int v = -1;
                if (quarvo_result_integer(c, device, std::to_string(k).c_str(), "", &v) != 0 || v != base + round + k)
                    ++*errors;
            }
        }
    };
    int e1 = 0, e2 = 0;
    std::thread t1(work, "Pump", 1000, &e1), t2(work, "Valve", 5000, &e2);
    t1.join();
    t2.join();
    EXPECT_EQ(e1, 0);
    EXPECT_EQ(e2, 0);
    // The plugin's own thread never got the network in the middle of a batch.
    EXPECT_EQ(host.log().find("LOCK VIOLATION"), std::string::npos);
}

TEST_F(QvhostMem, GarbageClosesOnlyThatClient) {
    start();
    const std::string login_bytes("op\0secret\0", 10);
    const std::string batch_head("\x01\x01\x17", 3);
    struct Case {
        const char* name;
        std::string bytes;
        const char* logged;
    };
    // Each case breaks one limit or one rule of the format. The length bytes ff ff ff 7f are
    // 2147483647 little-endian, and ff ff ff ff are -1. 65537 empty groups go one past the 65536
    // limit. The last case stops in the middle of an entry.
    std::vector<Case> cases = {
        {"user name without end", std::string(5000, 'a'), "text longer than"},
        {"not a command header", login_bytes + "hello", "where a command header was due"},
        {"header not closed", login_bytes + std::string("\x01\x02\x02", 3), "ETB closing the command header"},
        {"bad item type", login_bytes + batch_head + std::string("\x02\x05\x00X", 4), "invalid item type 0x58"},
        {"bad operation", login_bytes + batch_head + std::string("\x02\x05\x00" "F\x07", 5), "invalid operation 7"},
        {"absurd buffer length",
         login_bytes + batch_head + std::string("\x02\x05\x00S\x02" "1\0\0\xff\xff\xff\x7f", 12),
         "buffer length 2147483647 out of range"},
        {"negative buffer length",
         login_bytes + batch_head + std::string("\x02\x05\x00S\x01" "1\0\0\xff\xff\xff\xff", 12),
         "buffer length -1 out of range"},
        {"item text without end", login_bytes + batch_head + std::string("\x02\x05\x00" "F\x01", 5) + std::string(3000, '9'),
         "text longer than"},
        {"endless empty groups", login_bytes + batch_head + repeat(std::string("\x02\x05\x00\x17", 4), 65537),
         "batch of more than 65536 groups"},
        {"gone in the middle", login_bytes + batch_head + std::string("\x02\x05\x00" "F\x01" "12", 7),
         "connection lost in the middle of an exchange"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        {
            Raw raw(host.port());
            raw.send(k.bytes);
            if (std::string(k.name) == "gone in the middle") {
                // No reply is expected; the wait only gives the bytes time to arrive before the
                // socket closes.
                plat_socket_wait_readable(raw.s, 200);  // let the bytes arrive, then leave
            } else {
                std::string got = raw.until_closed();
                EXPECT_EQ(got.find("<still open>"), std::string::npos);
            }
        }
        EXPECT_TRUE(host.wait_for_log(k.logged)) << host.log();
        // The host still serves the next client.
        Client c;
        ASSERT_EQ(login(c, host.port()), 0);
        quarvo_write_integer(c, "Pump", "1", "", 1);
        ASSERT_EQ(quarvo_flush(c), 0);
        EXPECT_EQ(quarvo_result_integer(c, "Pump", "1", "", nullptr), 0);
    }
    // An unknown command is refused with NAK, and the connection stays usable.
    Raw raw(host.port());
    // The login is followed by command 9, which the host does not know. It answers ACK for the
    // login, then NAK for the command.
    raw.send(login_bytes + std::string("\x01\x09\x17", 3));
    char b[2] = {};
    ASSERT_EQ(plat_socket_recv(raw.s, b, 1, nullptr), 1);
    EXPECT_EQ(b[0], 0x06);
    ASSERT_EQ(plat_socket_recv(raw.s, b, 1, nullptr), 1);
    EXPECT_EQ(b[0], 0x15);
    raw.send(std::string("\x01\x02\x17", 3));  // device list
    ASSERT_EQ(plat_socket_recv(raw.s, b, 1, nullptr), 1);
    EXPECT_EQ(b[0], 0x06);
}

TEST_F(QvhostMem, StalledClientsAreDroppedIdleOnesServed) {
    std::string cfg = config(false);
    // 7 is the length of "[host]\n". The client time-out becomes 500 ms.
    cfg.replace(cfg.find("[host]\n"), 7, "[host]\nclient_timeout_ms = 500\n");
    ASSERT_TRUE(host.start(cfg)) << host.log();
    const std::string login_bytes("op\0secret\0", 10);
    struct Case {
        const char* name;
        std::string bytes;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"silent before login", "", "login broken off: time-out"},
        {"silent inside a batch", login_bytes + std::string("\x01\x01\x17\x02\x05\x00" "F\x01" "12", 11),
         "time-out in the middle of an exchange"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Raw raw(host.port());
        // The first case sends nothing at all and leaves the host waiting for a login.
        if (!k.bytes.empty()) raw.send(k.bytes);
        EXPECT_EQ(raw.until_closed().find("<still open>"), std::string::npos);
        EXPECT_TRUE(host.wait_for_log(k.logged)) << host.log();
    }
    // Idle between exchanges for longer than the time-out: still served.
    Client c;
    ASSERT_EQ(login(c, host.port()), 0);
    // The client waits twice the time-out between exchanges. The time-out must only count inside
    // an exchange.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    quarvo_write_integer(c, "Pump", "1", "", 1);
    ASSERT_EQ(quarvo_flush(c), 0);
    EXPECT_EQ(quarvo_result_integer(c, "Pump", "1", "", nullptr), 0);
}

TEST_F(QvhostMem, CleanStopDisconnectsThenDestroys) {
    for (bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt ? "interrupt" : "terminate");
        // A HostRun of its own for each kind of stop, so the fixture's host is never started and
        // TearDown does nothing.
        qvtest::HostRun run;
        ASSERT_TRUE(run.start(config(false))) << run.log();
        // Declared after run, so the client is still connected when stop is called and is
        // destroyed before run.
        Client c;
        ASSERT_EQ(login(c, run.port()), 0);  // a client still connected at the stop
        EXPECT_EQ(run.stop(interrupt), 0);
        check_stop_log(run.log());
    }
}

// Compares positions in the log: for each network, disconnect must come before destroy, and m1's
// destroy before the plugin is unloaded. An ASSERT here leaves only this helper, not the calling
// test.
void check_stop_log(const std::string& log) {
    for (const char* net : {"m1", "m2"}) {
        size_t disconnect = log.find(std::string("mem ") + net + ": disconnect");
        size_t destroy = log.find(std::string("mem ") + net + ": destroy");
        ASSERT_NE(disconnect, std::string::npos) << log;
        ASSERT_NE(destroy, std::string::npos) << log;
        EXPECT_LT(disconnect, destroy);
    }
    EXPECT_LT(log.find("mem m1: destroy"), log.find("mem plugin unloaded"));
    EXPECT_NE(log.find("qvhost stopped"), std::string::npos);
}

}  // namespace
