// qvlua against a real qvhost with the database network, and the demo that
// README runs (scripts/demo, on this build, on a free port).
#include "tests/hostrun/host_fixture.h"
#include "tests/qvlua/run_qvlua.h"

#include "platform/socket.h"

#include <gtest/gtest.h>

#include <string>

using qvtest::contains;
using qvtest::kPlantConfig;

// Runs one Lua script against a host whose database has only item 12 in section 3, and checks the
// whole printed output.
TEST(QvluaHost, DevicesErrorTextAndSleepForRealScripts) {
    qvtest::HostRun host;
    ASSERT_TRUE(host.write_file("plant.db", "[3]\n12=1.5\n"));
    ASSERT_TRUE(host.start(kPlantConfig)) << host.log();
    qvtest::TempDir dir;
    // Before any connection, the script lists no devices, the flush fails and qv_error reports no
    // connection. A read of Pump 99 is queued among the requests, but only the result lookup of
    // item 77 fails.
    auto o = qvtest::run_script(dir, R"(
print('before', #qv_devices(), qv_flush(), qv_error())
print('badlogin', qv_connect('127.0.0.1', 'op', 'wrong'), qv_error())
assert(qv_connect('127.0.0.1', 'op', 'pw'))
print('ok', qv_error())
for i, d in ipairs(qv_devices()) do print('dev', i, d.name, d.id, d.type, d.hardware, d.description) end
print('unknown', qv_read('Nope', '1'), qv_error())
qv_read('Pump', '12') qv_read('Pump', '99')
print('flush', qv_flush(), qv_error())
print('result', qv_result('Pump', '12'), qv_result('Pump', '77'), qv_error())
qv_sleep(5) qv_sleep('x')
print('slept', qv_error(), pcall(qv_sleep))
)",
                                {"QV_PORT=" + std::to_string(host.port())});
    EXPECT_EQ(o.status, 0) << o.err;
    // print separates values with tabs. An empty description prints as nothing between the last
    // tab and the newline.
    EXPECT_EQ(o.out,
              "before\t0\tfalse\tNo connection\n"
              "badlogin\tnil\tLogin failed\n"
              "ok\tnil\n"
              "dev\t1\tPump\t1\t0\t3\tFeed pump\n"
              "dev\t2\tTank\t2\t0\ttank1\t\n"
              "unknown\tfalse\tDevice not found\n"
              "flush\ttrue\tnil\n"
              "result\t1.5\tnil\tItem not in request list\n"
              "slept\tnil\tfalse\tillegal parameters for qv_sleep\n")
        << o.err;
}

TEST(QvluaHost, AnswersVersionAndHelp) {
    qvtest::TempDir dir;
    // run_qvlua passes only the arguments; the output must start with "qvlua 1.".
    auto v = qvtest::run_qvlua(dir, {"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("qvlua 1.", 0), 0u) << v.out;
    auto h = qvtest::run_qvlua(dir, {"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.out.find("Usage: qvlua script.lua"), std::string::npos);
}

TEST(QvluaHost, WriteFlushReadBackAndSaved) {
    qvtest::HostRun host;
    ASSERT_TRUE(host.write_file("plant.db", "[3]\n12=1.5\n13=2\n\n[tank1]\n1=80\n"));
    ASSERT_TRUE(host.start(kPlantConfig)) << host.log();
    qvtest::TempDir dir;
    // Reads the stored values, writes new ones with qv_reset between batches, reads them back,
    // then tries a write as viewer.
    auto o = qvtest::run_script(dir, R"(
assert(qv_connect('127.0.0.1', 'op', 'pw') == true)
assert(qv_read('Pump', '12') and qv_read('Pump', '13') and qv_read('Tank', '1', 'X'))
assert(qv_flush())
print('before', qv_result('Pump', '12'), qv_result('Pump', '13'), qv_result('Tank', '1', 'X'))
qv_reset()
assert(qv_write('Pump', '12', 7.5) and qv_write('Pump', '13', 'A', -1.25) and qv_write('Tank', '1', 42))
assert(qv_flush())
print('written', qv_result('Pump', '12'), qv_result('Pump', '13', 'A'), qv_result('Tank', '1'))
qv_reset()
qv_read('Pump', '12') qv_read('Pump', '13') qv_read('Pump', '99') qv_read('Tank', '1')
assert(qv_flush())
print('after', qv_result('Pump', '12'), qv_result('Pump', '13'), qv_result('Pump', '99'), qv_result('Tank', '1'))
-- a user with read access only: the write is refused item by item
assert(qv_connect('127.0.0.1', 'viewer', 'look') == true)
print('viewer', qv_write('Tank', '1', 5), qv_flush(), qv_result('Tank', '1'))
qv_disconnect()
)", {"QV_PORT=" + std::to_string(host.port())});
    EXPECT_EQ(o.status, 0) << o.err;
    // Pump 99 is not in the database and reads as 0. For the viewer, the write and the flush both
    // return true while the item's result is nil.
    EXPECT_EQ(o.out,
              "before\t1.5\t2\t80\n"
              "written\t7.5\t-1.25\t42\n"
              "after\t7.5\t-1.25\t0\t42\n"
              "viewer\ttrue\ttrue\tnil\n");
    // The host is stopped before the file is read, and the expected text shows each value saved
    // with six decimals.
    EXPECT_EQ(host.stop(), 0) << host.log();
    std::string saved = host.read_file("plant.db");
    EXPECT_TRUE(contains(saved, "12=7.500000")) << saved;
    EXPECT_TRUE(contains(saved, "13=-1.250000")) << saved;
    EXPECT_TRUE(contains(saved, "1=42.000000")) << saved;
}

TEST(QvluaHost, LoginOutcomes) {
    qvtest::HostRun host;
    std::string config = kPlantConfig;
    // 16 is the length of "plugins = drv_db", so the match is replaced by itself plus a new
    // "challenge = on" line.
    config.replace(config.find("plugins = drv_db"), 16, "plugins = drv_db\nchallenge = on");
    ASSERT_TRUE(host.start(config)) << host.log();
    qvtest::TempDir dir;
    // A wrong password gives nil; the challenge login on the same machine works.
    auto o = qvtest::run_script(dir, R"(
print(qv_connect('127.0.0.1', 'op', 'wrong'), qv_read('Pump', '1'))
print(qv_connect(), qv_read('Pump', '1'), qv_flush(), qv_result('Pump', '1'))
)", {"QV_PORT=" + std::to_string(host.port())});
    EXPECT_EQ(o.status, 0) << o.err;
    // After the failed login, qv_read returns false. qv_connect() without arguments then succeeds,
    // and Pump 1 reads 0.
    EXPECT_EQ(o.out, "nil\tfalse\ntrue\ttrue\ttrue\t0\n");
}

// The demo runs from start to end on this build and leaves the tracked
// example database as it was.
// scripts/demo is a shell script of the Linux build: not on Windows.
#ifndef _WIN32
TEST(QvluaDemo, RunsAndSavesItsWrites) {
    std::string source = QV_SOURCE_DIR;
    // QV_DEMO_BUILD gets the parent of the bin directory.
    std::string build = std::string(QV_BIN_DIR) + "/..";
    // The tracked database is read before and after the run, and the test fails unless both copies
    // are equal.
    std::string tracked_before = qvtest::read_whole_file(source + "/examples/demo/plant.db");
    ASSERT_FALSE(tracked_before.empty());
    qvtest::TempDir dir;
    int port = qvtest::free_tcp_port();
    // The demo works in its own directory under the temporary one, on a free port, with 60000 as
    // run_program's limit.
    auto o = qvtest::run_program(dir, {"/bin/bash", source + "/scripts/demo"},
                                 {"QV_DEMO_BUILD=" + build, "QV_DEMO_WORK=" + dir.file("work"),
                                  "QV_PORT=" + std::to_string(port)},
                                 60000);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_TRUE(contains(o.out, "listening on port " + std::to_string(port))) << o.out;
    EXPECT_TRUE(contains(o.out, "FeedPump")) << o.out;
    EXPECT_TRUE(contains(o.out, "all writes read back")) << o.out;
    EXPECT_TRUE(contains(o.out, "saved values")) << o.out;
    std::string saved = qvtest::read_whole_file(dir.file("work/plant.db"));
    // The saved copy of the database in the work directory must hold a value written with six
    // decimals.
    EXPECT_TRUE(contains(saved, "=62.500000")) << saved;
    EXPECT_EQ(qvtest::read_whole_file(source + "/examples/demo/plant.db"), tracked_before);
}

// A port that is taken is reported clearly and the demo stops.
TEST(QvluaDemo, ReportsATakenPort) {
    int port = 0;
    // Port 0 lets the system pick a free port, which is written back to port. The listener stays
    // open during the demo so that port is taken.
    PlatSocket listener = plat_tcp_listen(plat_tcp_loopback_ipv4(), 0, &port);
    ASSERT_NE(port, 0);
    std::string source = QV_SOURCE_DIR;
    qvtest::TempDir dir;
    auto o = qvtest::run_program(dir, {"/bin/bash", source + "/scripts/demo"},
                                 {"QV_DEMO_BUILD=" + std::string(QV_BIN_DIR) + "/..",
                                  "QV_DEMO_WORK=" + dir.file("work"), "QV_PORT=" + std::to_string(port)},
                                 60000);
    // Closed only after the demo has finished.
    plat_socket_close(listener);
    EXPECT_NE(o.status, 0);
    EXPECT_TRUE(contains(o.err, "port " + std::to_string(port) + " is already in use")) << o.out << o.err;
}
#endif
