// qvlua as a process: command line, exit statuses, error output, the
// argument rules of the qv_* functions, and scripts against a scripted fake
// daemon checked byte for byte.
#include "tests/fakedaemon/fake_daemon.h"
#include "tests/qvlua/run_qvlua.h"

#include "platform/socket.h"
#include "tests/support/system.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

using namespace std::string_literals;
using qvtest::hex;
using qvtest::text;

namespace {

const std::string ACK = "\x06"s, STX = "\x02"s, ETX = "\x03"s, EOT = "\x04"s, ETB = "\x17"s;

std::string f32(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
    return s;
}

// Login as op/pw, then a device list of Pump (id 5) and Tank (id 7).
void script_login(qvtest::FakeDaemon& d) {
    d.expect(text("op") + text("pw")).send(ACK);
    d.expect(hex("01 02 17")).send(ACK);
    d.send(STX + hex("05 00 03") + text("Pump") + text("") + text("3") + ETB).expect(ACK);
    d.send(STX + hex("07 00 01") + text("Tank") + text("Buffer tank") + text("4") + ETX).expect(ACK);
    d.send(EOT).expect(EOT);
}

std::string port_env(const qvtest::FakeDaemon& d) { return "QV_PORT=" + std::to_string(d.port()); }

const char* kConnect = "assert(qv_connect('127.0.0.1', 'op', 'pw') == true)\n";

}  // namespace

TEST(QvluaCommandLine, WrongArgumentCountPrintsUsage) {
    qvtest::TempDir dir;
    std::string usage = "Usage: " + qvtest::qvlua_path() + " script.lua\n\n";
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"a.lua", "b.lua"}}) {
        auto o = qvtest::run_qvlua(dir, args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, usage);
        EXPECT_EQ(o.out, "");
    }
}

TEST(QvluaCommandLine, LoadErrorsReportRuntimeError) {
    qvtest::TempDir dir;
    auto missing = qvtest::run_qvlua(dir, {dir.file("none.lua")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Runtime error\n\ncannot open " + dir.file("none.lua") +
                               ": No such file or directory\n");

    auto syntax = qvtest::run_script(dir, "print('never')\nx = = 1\n");
    EXPECT_EQ(syntax.status, 1);
    EXPECT_EQ(syntax.err, "Runtime error\n\n" + dir.file("script.lua") + ":2: unexpected symbol near '='\n");
    EXPECT_EQ(syntax.out, "");
}

// Scripts run without a daemon: argument rules, error texts, results before
// any qv_connect, and the exit status.
TEST(QvluaCommandLine, ScriptOutcomes) {
    struct Case {
        const char* script;
        int status;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {"print('done')", 0, "done\n", ""},
        {"qv_read()", 1, "", "Runtime error\n\nillegal parameters for qv_read\n"},
        {"qv_read('Pump')", 1, "", "Runtime error\n\nillegal parameters for qv_read\n"},
        {"qv_read('Pump', '1', 'A', 'B')", 1, "", "Runtime error\n\nillegal parameters for qv_read\n"},
        {"qv_write('Pump', '1')", 1, "", "Runtime error\n\nillegal parameters for qv_write\n"},
        {"qv_write('Pump', '1', 'A', 2, 3)", 1, "", "Runtime error\n\nillegal parameters for qv_write\n"},
        {"qv_result('Pump')", 1, "", "Runtime error\n\nillegal parameters for qv_result\n"},
        {"qv_result('Pump', '1', 'A', 'B')", 1, "", "Runtime error\n\nillegal parameters for qv_result\n"},
        // explicit nils count as arguments
        {"qv_result(nil, nil, nil, nil)", 1, "", "Runtime error\n\nillegal parameters for qv_result\n"},
        // a caught argument error lets the script go on
        {"print(pcall(qv_read, 'x')) print('on')", 0, "false\tillegal parameters for qv_read\non\n", ""},
        // no client yet: false and nil, nothing raised, exit 0
        {"print(qv_read('Pump', '1'), qv_write('Pump', '1', 'A', 2), qv_flush(), qv_result('Pump', '1'))\n"
         "qv_reset() qv_disconnect() qv_disconnect() print('end')",
         0, "false\tfalse\tfalse\tnil\nend\n", ""},
        // qv_connect with a wrong argument count gives nil (no traffic: nothing listens at port 1)
        {"print(qv_connect('a'), qv_connect('a', 'b'), qv_connect(1, 2, 3, 4))", 0, "nil\tnil\tnil\n", ""},
        // the client made by a failed qv_connect is not connected: queueing finds no device
        {"qv_connect('a') print(qv_read('Pump', '1'), qv_flush())", 0, "false\tfalse\n", ""},
        // arguments of the wrong kind: false/nil, no crash
        {"print(qv_read({}, '1'), qv_write('P', print, 1), qv_result('P', {}, {}))", 0, "false\tfalse\tnil\n", ""},
        // nothing listens at port 1: the library's diagnostic line, nil, and the script goes on
        {"print(qv_connect('127.0.0.1', 'op', 'pw'), qv_flush())", 0, "nil\tfalse\n",
         "quarvo_connect: @REFUSED@\n"},
        {"error('stop here', 0)", 1, "", "Runtime error\n\nstop here\n"},
        {"error({})", 1, "", "Runtime error\n\n(error object is a table value)\n"},
        {"error()", 1, "", "Runtime error\n\n(error object is a nil value)\n"},
        {"local t = nil; t.x = 1", 1, "", "Runtime error\n\n@SCRIPT@:1: attempt to index local 't' (a nil value)\n"},
        // the standard libraries are open
        {"print(string.format('%5.2f', math.pi), type(io.write), type(os.time), type(table.concat))", 0,
         " 3.14\tfunction\tfunction\tfunction\n", ""},
    };
    qvtest::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto o = qvtest::run_script(dir, c.script, {"QV_PORT=1"});
        std::string err = c.err;
        if (auto at = err.find("@SCRIPT@"); at != std::string::npos) err.replace(at, 8, dir.file("script.lua"));
        // The system's own text for a refused connection.
        if (auto at = err.find("@REFUSED@"); at != std::string::npos)
            err.replace(at, 9, plat_socket_error_text(QV_SYS(ECONNREFUSED)));
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, err);
    }
}

TEST(QvluaCommandLine, ExportsTheClientFunctions) {
    // The program's dynamic symbol table names every function of the client
    // library's header, not only those qvlua itself calls.
    std::string header = qvtest::read_whole_file(std::string(QV_SOURCE_DIR) + "/client/quarvo.h");
    std::set<std::string> names;
    for (size_t at = header.find("quarvo_"); at != std::string::npos; at = header.find("quarvo_", at + 1)) {
        size_t end = at;
        while (end < header.size() && (std::isalnum(static_cast<unsigned char>(header[end])) || header[end] == '_'))
            ++end;
        size_t paren = header.find_first_not_of(" \t", end);
        if (paren != std::string::npos && header[paren] == '(') names.insert(header.substr(at, end - at));
    }
    ASSERT_GE(names.size(), 30u) << "the header names fewer functions than expected";
#ifdef _WIN32
    GTEST_SKIP() << "the export table of qvlua.exe is checked by the test win32_exports";
#endif
    qvtest::TempDir dir;
    auto o = qvtest::run_program(dir, {"/bin/sh", "-c", "nm -D --defined-only " + qvtest::qvlua_path()});
    if (o.status != 0) GTEST_SKIP() << "nm not available";
    for (const auto& name : names) EXPECT_NE(o.out.find(" T " + name + "\n"), std::string::npos) << name;
}

// qv_connect with one, two or four arguments tries no login: nothing even
// connects to the port that a login would use.
TEST(QvluaCommandLine, ConnectWithWrongCountOpensNoConnection) {
    int port = 0;
    PlatSocket listener = plat_tcp_listen(plat_tcp_loopback_ipv4(), 0, &port);
    ASSERT_NE(listener, PLAT_NO_SOCKET);
    qvtest::TempDir dir;
    auto o = qvtest::run_script(dir,
                                "print(qv_connect('127.0.0.1'), qv_connect('127.0.0.1', 'op'),\n"
                                "      qv_connect('127.0.0.1', 'op', 'pw', 'extra'), qv_read('Pump', '1'))",
                                {"QV_PORT=" + std::to_string(port)});
    PlatSocket s = plat_tcp_accept(listener, 0);
    EXPECT_EQ(s, PLAT_NO_SOCKET) << "qv_connect with a wrong argument count connected";
    if (s != PLAT_NO_SOCKET) plat_socket_close(s);
    plat_socket_close(listener);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "nil\tnil\tnil\tfalse\n");
    EXPECT_EQ(o.err, "");
}

TEST(QvluaDaemon, ReadsWithAndWithoutFlag) {
    qvtest::FakeDaemon d;
    script_login(d);
    // One group per device, sorted by id; the second read carries flag A.
    d.expect(hex("01 01 17")).send(ACK);
    d.expect(STX + hex("05 00 46 01") + text("12") + text("") + ETB).send(ACK);
    d.expect(STX + hex("07 00 46 01") + text("3") + text("A") + ETX).send(ACK);
    d.send(STX + hex("05 00 46 01 00") + text("12") + text("") + f32(21.5f) + ETB).expect(ACK);
    d.send(STX + hex("07 00 46 01 00") + text("3") + text("A") + f32(-4.25f) + ETX).expect(ACK);
    d.send(EOT).expect(EOT);
    d.start();

    qvtest::TempDir dir;
    auto o = qvtest::run_script(dir, std::string(kConnect) + R"(
print(qv_read('Tank', '3', 'A'), qv_read('Pump', 12), qv_read('Nope', '1'), qv_read('pump', '12'))
print(qv_result('Pump', '12'))
print(qv_flush())
print(qv_result('Pump', '12'), qv_result('Tank', '3', 'A'), qv_result('Tank', '3'), qv_result('Pump', '99'))
print(qv_result('Pump', 12, nil), qv_result('Tank', 3, 'A'))
print(qv_result('Pump', '12'))
qv_reset()
print(qv_result('Pump', '12'))
qv_disconnect()
)", {port_env(d)});
    EXPECT_TRUE(d.finish()) << d.error() << "\nreceived: " << qvtest::to_hex(d.received());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "true\ttrue\tfalse\tfalse\nnil\ntrue\n21.5\t-4.25\tnil\tnil\n21.5\t-4.25\n21.5\nnil\n");
    EXPECT_EQ(o.err, "");
}

TEST(QvluaDaemon, WritesWithAndWithoutFlag) {
    qvtest::FakeDaemon d;
    script_login(d);
    d.expect(hex("01 01 17")).send(ACK);
    d.expect(STX + hex("05 00") +                                   //
             hex("46 02") + text("12") + text("") + f32(7.5f) +      // value only
             hex("46 02") + text("13") + text("B") + f32(-2.0f) +    // flag and value
             hex("46 02") + text("14") + text("") + f32(0.0f) +      // a non-number counts as 0
             hex("46 02") + text("15") + text("") + f32(3.25f) +     // a numeric string is a number
             ETX)
        .send(ACK);
    // Answers: success with value; no access without value; failed.
    d.send(STX + hex("05 00") +                                 //
           hex("46 01 00") + text("12") + text("") + f32(7.5f) + //
           hex("46 00 04") + text("13") + text("B") +            //
           hex("46 01 02") + text("14") + text("") + f32(0.0f) + //
           hex("46 01 00") + text("15") + text("") + f32(3.25f) + ETX)
        .expect(ACK);
    d.send(EOT).expect(EOT);
    d.start();

    qvtest::TempDir dir;
    auto o = qvtest::run_script(dir, std::string(kConnect) + R"(
print(qv_write('Pump', '12', 7.5), qv_write('Pump', '13', 'B', -2), qv_write('Pump', '14', 'x'),
      qv_write('Pump', '15', '3.25'), qv_write('Nope', '1', 1))
print(qv_flush())
print(qv_result('Pump', '12'), qv_result('Pump', '13', 'B'), qv_result('Pump', '14'), qv_result('Pump', '15'))
qv_disconnect()
)", {port_env(d)});
    EXPECT_TRUE(d.finish()) << d.error() << "\nreceived: " << qvtest::to_hex(d.received());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "true\ttrue\ttrue\ttrue\tfalse\ntrue\n7.5\tnil\tnil\t3.25\n");
}

TEST(QvluaDaemon, ChallengeLoginWithoutArguments) {
    qvtest::TempDir dir;
    dir.write("challenge", "secret-token");
    qvtest::FakeDaemon d;
    d.expect(text("CHALLENGE")).send(ACK).send(text(dir.file("challenge")));
    d.expect(text("secret-token")).send(ACK);
    d.expect(hex("01 02 17")).send(ACK).send(EOT).expect(EOT);  // no devices
    d.start();
    auto o = qvtest::run_script(dir, "print(qv_connect()) print(qv_read('Pump', '1')) print(qv_flush())",
                                {port_env(d)});
    EXPECT_TRUE(d.finish()) << d.error() << "\nreceived: " << qvtest::to_hex(d.received());
    EXPECT_EQ(o.status, 0) << o.err;
    // An empty batch is a successful flush with nothing sent.
    EXPECT_EQ(o.out, "true\nfalse\ntrue\n");
}

TEST(QvluaDaemon, FailedLoginAndFailedDeviceListGiveNil) {
    qvtest::FakeDaemon d;
    d.expect(text("op") + text("bad")).send(hex("15"));    // login refused
    d.accept();
    d.expect(text("op") + text("pw")).send(ACK);
    d.expect(hex("01 02 17")).send(hex("15"));             // device list refused
    d.start();
    qvtest::TempDir dir;
    // Each qv_connect replaces the client before it; the script runs to its end.
    auto o = qvtest::run_script(dir, R"(
print(qv_connect('127.0.0.1', 'op', 'bad'))
print(qv_connect('127.0.0.1', 'op', 'pw'))
print(qv_connect('only-one'))
print('end')
)", {port_env(d)});
    EXPECT_TRUE(d.finish()) << d.error() << "\nreceived: " << qvtest::to_hex(d.received());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "nil\nnil\nnil\nend\n");
}

TEST(QvluaDaemon, DaemonGoneMidScriptGivesFalseAndNil) {
    qvtest::FakeDaemon d;
    script_login(d);
    d.close();
    d.start();
    qvtest::TempDir dir;
    auto o = qvtest::run_script(dir, std::string(kConnect) + R"(
print(qv_read('Pump', '12'), qv_write('Tank', '3', 1))
print(qv_flush())
print(qv_result('Pump', '12'))
print(qv_flush())
qv_reset()
qv_disconnect()
print('end')
)", {port_env(d)});
    EXPECT_TRUE(d.finish()) << d.error();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "true\ttrue\nfalse\nnil\nfalse\nend\n");
}

// Huge texts: a 100000-character item goes out whole; a device name of that
// size is simply not in the device list; nothing breaks.
TEST(QvluaDaemon, HugeTextsAreQueuedOrRefusedWithoutHarm) {
    const std::string big(100000, '9');
    qvtest::FakeDaemon d;
    script_login(d);
    d.expect(hex("01 01 17")).send(ACK);
    d.expect(STX + hex("05 00 46 01") + text(big) + text("") + ETX).send(ACK);
    d.send(STX + hex("05 00") + ETX).expect(ACK);  // a group without entries
    d.send(EOT).expect(EOT);
    d.start();

    qvtest::TempDir dir;
    auto o = qvtest::run_script(dir, std::string(kConnect) + R"(
local big = string.rep('9', 100000)
print(qv_read(big, '1'), qv_write(big, '1', 2), qv_result(big, '1'))
print(qv_read('Pump', big))
print(qv_flush(), qv_result('Pump', big))
qv_disconnect()
)", {port_env(d)});
    EXPECT_TRUE(d.finish()) << d.error();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "false\tfalse\tnil\ntrue\ntrue\tnil\n");
}
