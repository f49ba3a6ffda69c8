// qvhost under hostile load and everyday faults: a stranger and a read-only
// user on 127.0.0.2 try to lock clients out or make the host hold memory
// while a normal client on 127.0.0.1 keeps working; a MODBUS batch gives
// each item its own status; a hang-up stops the host cleanly; challenge
// directories of a killed host are removed at the next start.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/quarvo.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "tests/hostrun/host_fixture.h"
#include "tests/modbus/peer.h"

namespace {

const char* kHostile = R"([host]
plugin_dir = @LIBDIR@
plugins = host_test_mem
client_timeout_ms = 2000
max_clients = 32
max_logins = 16
max_per_address = 8
batch_budget_kb = 2048
memory_budget_kb = 4096

[user op]
password = secret

[user viewer]
password = look
access = read

[network m1]
type = mem

[device Pump]
network = m1
hardware = 1
id = 5
)";

// A connection from 127.0.0.2 that sends raw bytes.
struct Stranger {
    PlatSocket s = plat_tcp_socket();
    Stranger(int port, const std::string& bytes) {
        uint32_t from = 0;
        plat_tcp_resolve_ipv4("127.0.0.2", &from);
        plat_tcp_bind_ipv4(s, from);
        plat_tcp_connect(s, plat_tcp_loopback_ipv4(), port);
        plat_socket_set_nonblocking(s, 1);
        if (!bytes.empty()) plat_socket_send(s, bytes.data(), bytes.size(), nullptr);
    }
    ~Stranger() { plat_socket_close(s); }
    Stranger(const Stranger&) = delete;
    Stranger& operator=(const Stranger&) = delete;
};

std::string batch_of_big_reads(int items) {
    std::string b("viewer\0look\0\x01\x01\x17\x02\x05\x00", 18);
    for (int i = 0; i < items; i++) b += std::string("S\x01" "1\0\0\x00\x00\x10\x00", 9);  // 1 MiB each
    return b + "\x03";
}

// The attacker's mix, one shape per step: idle, slow login (one byte now,
// more later), idle read-only login, wrong password, garbage, a batch far
// over the memory budget.
std::string attack_bytes(int step) {
    switch (step % 6) {
    case 0: return "";
    case 1: return "v";
    case 2: return std::string("viewer\0look\0", 12);
    case 3: return std::string("op\0guess", 8) + std::to_string(step) + std::string(1, '\0');
    case 4: return std::string("\x01\xff\x17garbage\x1b[2J", 13);
    default: return batch_of_big_reads(63);
    }
}

void attack(int port, const std::atomic<bool>& stop) {
    std::vector<std::unique_ptr<Stranger>> open;
    for (int step = 0; !stop; step++) {
        open.push_back(std::make_unique<Stranger>(port, attack_bytes(step)));
        for (auto& s : open) plat_socket_send(s->s, "i", 1, nullptr);  // slow logins go on
        char sink[65536];
        for (auto& s : open) plat_socket_recv_nowait(s->s, sink, sizeof sink, nullptr);
        if (open.size() > 60) open.erase(open.begin());
        plat_sleep_ms(20);
    }
}

// One round of the normal client: log in, write an item of its own, read
// it back, leave; its duration in ms, or -1 when anything failed.
long normal_round(int port, int value) {
    uint64_t start = plat_monotonic_ms();
    const std::string item = std::to_string(value);
    QuarvoClient* c = quarvo_new();
    bool ok = quarvo_connect(c, "127.0.0.1", port, "op", "secret") == 0 && quarvo_sync_devicelist(c) == 0 &&
              quarvo_write_integer(c, "Pump", item.c_str(), "", value) == 0 && quarvo_flush(c) == 0;
    quarvo_reset(c);
    int v = -1;
    ok = ok && quarvo_request_integer(c, "Pump", item.c_str(), "") == 0 && quarvo_flush(c) == 0 &&
         quarvo_result_integer(c, "Pump", item.c_str(), "", &v) == 0 && v == value;
    quarvo_delete(c);
    return ok ? static_cast<long>(plat_monotonic_ms() - start) : -1;
}

long worst_of_rounds(int port, int rounds) {
    long worst = 0;
    for (int i = 0; i < rounds; i++) {
        long ms = normal_round(port, i);
        if (ms < 0) return -1;
        worst = std::max(worst, ms);
    }
    return worst;
}

// The host's peak resident memory in KiB (VmHWM), 0 when unknown.
long peak_kib(long pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

TEST(QvhostHostile, NormalClientServedWhileStrangersPress) {
    qvtest::HostRun host;
    ASSERT_TRUE(host.start(kHostile)) << host.log();
    const long idle_worst = worst_of_rounds(host.port(), 5);
    ASSERT_GE(idle_worst, 0) << host.log();
    const long peak_before = peak_kib(host.pid());

    std::atomic<bool> stop{false};
    std::thread attacker(attack, host.port(), std::cref(stop));
    plat_sleep_ms(1500);  // let the attacker reach the caps
    long worst = 0;
    for (int round = 0; round < 15; round++) {
        long ms = normal_round(host.port(), 100 + round);
        EXPECT_GE(ms, 0) << "round " << round;
        worst = std::max(worst, ms);
        plat_sleep_ms(100);
    }
    stop = true;
    attacker.join();
    // Served within a second each time (plus what an idle host needed on
    // this machine, so a loaded machine does not fail the test).
    EXPECT_LT(worst, 1000 + 4 * idle_worst) << "idle worst " << idle_worst;
    // The batches of 63 MiB stayed within the 4 MiB budget (some slack for
    // threads and buffers of the connections).
    const long peak_after = peak_kib(host.pid());
    EXPECT_LT(peak_after - peak_before, 4096 + 16384) << peak_before << " -> " << peak_after;

    const std::string log = host.log();
    EXPECT_EQ(count(log, "further login attempts from 127.0.0.2 are slowed down"), 1) << log;
    EXPECT_NE(log.find("over the memory budget; its items failed"), std::string::npos);
    EXPECT_NE(log.find("connected from 127.0.0.2"), std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);  // the garbage's escape byte is escaped
    EXPECT_EQ(host.stop(), 0) << log;
}

TEST(QvhostHostile, BatchOverBudgetFailsItsItemsConnectionStaysUsable) {
    qvtest::HostRun host;
    ASSERT_TRUE(host.start(kHostile)) << host.log();
    QuarvoClient* c = quarvo_new();
    ASSERT_EQ(quarvo_connect(c, "127.0.0.1", host.port(), "viewer", "look"), 0);
    ASSERT_EQ(quarvo_sync_devicelist(c), 0);
    for (int i = 0; i < 63; i++) quarvo_request_buf(c, "Pump", std::to_string(i).c_str(), "", 1 << 20);
    quarvo_request_integer(c, "Pump", "1", "");
    ASSERT_EQ(quarvo_flush(c), 0);
    EXPECT_EQ(quarvo_result_buf(c, "Pump", "0", "", nullptr, 0), QUARVO_OPERATION_FAILED);
    EXPECT_EQ(quarvo_result_integer(c, "Pump", "1", "", nullptr), QUARVO_OPERATION_FAILED);
    quarvo_reset(c);
    quarvo_request_integer(c, "Pump", "1", "");
    ASSERT_EQ(quarvo_flush(c), 0);
    EXPECT_EQ(quarvo_result_integer(c, "Pump", "1", "", nullptr), 0);
    // Client texts reach the log escaped.
    EXPECT_EQ(quarvo_send_client_info(c, "TR\nforged\x1b"), 0);
    EXPECT_TRUE(host.wait_for_log("client information 'TR\\x0aforged\\x1b'")) << host.log();
    quarvo_delete(c);
    EXPECT_EQ(host.stop(), 0) << host.log();
}

TEST(QvhostHostile, ConnectionsOverTheCapsWaitAndAllGetIn) {
    qvtest::HostRun host;
    ASSERT_TRUE(host.start(kHostile)) << host.log();
    // 100 clients at once from one address whose cap is 8: each gets in.
    std::vector<std::thread> burst;
    std::atomic<int> failed{0};
    for (int i = 0; i < 100; i++)
        burst.emplace_back([&, i] {
            if (normal_round(host.port(), i) < 0) failed++;
        });
    for (auto& t : burst) t.join();
    EXPECT_EQ(failed, 0) << host.log();
    EXPECT_EQ(host.stop(), 0) << host.log();
}

TEST(QvhostHostile, WholeLoginWithinTheTimeOut) {
    qvtest::HostRun host;
    ASSERT_TRUE(host.start(kHostile)) << host.log();
    Stranger slow(host.port(), "o");
    // One byte every 300 ms: each receive is quick, the login is not.
    uint64_t start = plat_monotonic_ms();
    char b;
    while (plat_monotonic_ms() - start < 8000) {
        plat_socket_send(slow.s, "p", 1, nullptr);
        plat_sleep_ms(300);
        long n = plat_socket_recv_nowait(slow.s, &b, 1, nullptr);
        if (n != PLAT_SOCK_TIMEOUT) break;  // closed by the host
    }
    EXPECT_LT(plat_monotonic_ms() - start, 5000u);
    EXPECT_TRUE(host.wait_for_log("login broken off: time-out")) << host.log();
    EXPECT_EQ(host.stop(), 0) << host.log();
}

TEST(QvhostHostile, ModbusItemsKeepTheirOwnStatus) {
    mbtest::SimProcess sim({"holding:0=11,12", "input:0=321"});
    ASSERT_TRUE(sim.running());
    qvtest::HostRun host;
    ASSERT_TRUE(host.start(R"([host]
plugin_dir = @LIBDIR@
plugins = drv_modbus
[user op]
password = secret
[network plc]
type = modbus/tcp
address = 127.0.0.1
port = )" + std::to_string(sim.port()) + R"(
[device Plc]
network = plc
hardware = 1
)")) << host.log();
    QuarvoClient* c = quarvo_new();
    ASSERT_EQ(quarvo_connect(c, "127.0.0.1", host.port(), "op", "secret"), 0);
    ASSERT_EQ(quarvo_sync_devicelist(c), 0);
    quarvo_write_integer(c, "Plc", "400000", "", 5);  // an input register: refused (code 42)
    quarvo_write_integer(c, "Plc", "300005", "", 77);  // a holding register: carried out
    quarvo_request_integer(c, "Plc", "0", "");
    ASSERT_EQ(quarvo_flush(c), 0);
    int v = 0;
    EXPECT_EQ(quarvo_result_integer(c, "Plc", "400000", "", nullptr), QUARVO_OPERATION_FAILED);
    EXPECT_EQ(quarvo_result_integer(c, "Plc", "300005", "", nullptr), 0);
    EXPECT_EQ(quarvo_result_integer(c, "Plc", "0", "", &v), 0);
    EXPECT_EQ(v, 11);
    quarvo_reset(c);
    quarvo_request_integer(c, "Plc", "5", "");
    ASSERT_EQ(quarvo_flush(c), 0);
    EXPECT_EQ(quarvo_result_integer(c, "Plc", "5", "", &v), 0);
    EXPECT_EQ(v, 77);  // the write was carried out
    quarvo_delete(c);
    EXPECT_NE(host.log().find("flush failed (domain 7, code 42)"), std::string::npos) << host.log();
    EXPECT_EQ(host.stop(), 0) << host.log();
}

TEST(QvhostHostile, HangUpSavesTheDatabase) {
    qvtest::HostRun host;
    ASSERT_TRUE(host.start(R"([host]
plugin_dir = @LIBDIR@
plugins = drv_db
[user op]
password = secret
[network plant]
type = db
filename = plant.db
[device Pump]
network = plant
hardware = pump1
)")) << host.log();
    QuarvoClient* c = quarvo_new();
    ASSERT_EQ(quarvo_connect(c, "127.0.0.1", host.port(), "op", "secret"), 0);
    ASSERT_EQ(quarvo_sync_devicelist(c), 0);
    for (int i = 1; i <= 2; i++) {  // the second write is kept for the next save
        quarvo_reset(c);
        quarvo_write_integer(c, "Pump", std::to_string(i).c_str(), "", 40 + i);
        ASSERT_EQ(quarvo_flush(c), 0);
    }
    quarvo_delete(c);
    ASSERT_EQ(::kill(static_cast<pid_t>(host.pid()), SIGHUP), 0);
    EXPECT_EQ(host.stop(), 0) << host.log();
    EXPECT_NE(host.read_file("plant.db").find("2=42"), std::string::npos) << host.read_file("plant.db");
    EXPECT_NE(host.log().find("qvhost stopped"), std::string::npos) << host.log();
}

TEST(QvhostHostile, ChallengeDirectoriesOfAKilledHostAreRemoved) {
    qvtest::HostRun host;
    const std::string dead = host.path("qvhost-challenge-99999999-abcdef");  // no such process
    const std::string live = host.path("qvhost-challenge-1-abcdef");         // init runs
    ASSERT_EQ(mkdir(dead.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(live.c_str(), 0700), 0);
    ASSERT_TRUE(host.write_file("qvhost-challenge-99999999-abcdef/challenge-1", "secret"));
    ASSERT_TRUE(host.start("[host]\nchallenge = on\n", {"TMPDIR=" + host.dir()})) << host.log();
    struct stat st {};
    EXPECT_NE(stat(dead.c_str(), &st), 0);
    EXPECT_EQ(stat(live.c_str(), &st), 0);
    EXPECT_NE(host.log().find("removed 1 challenge directory"), std::string::npos) << host.log();
    EXPECT_EQ(host.stop(), 0) << host.log();
}

}  // namespace
