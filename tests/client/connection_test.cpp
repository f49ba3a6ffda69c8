// Connecting, both logins, disconnecting, the status texts and the socket
// error classes.
#include "client_fixture.h"

#include "platform/socket.h"
#include "tests/support/system.h"
#include "tests/support/test_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The login sends the name and then the password, each ended by a NUL byte. The daemon answers
// with ACK (0x06).
TEST_F(ClientTest, LoginSendsNameAndPasswordAndRefusesASecondConnect) {
    d.expect("operator\0secret\0"s).send(ACK);
    d.start();
    EXPECT_EQ(quarvo_has_connection(c), 0);
    ASSERT_EQ(quarvo_connect(c, "127.0.0.1", d.port(), "operator", "secret"), 0);
    EXPECT_EQ(quarvo_has_connection(c), 1);
    // While connected, both connect forms are refused with QUARVO_ALREADY_CONNECTED, and the
    // existing connection is kept.
    EXPECT_EQ(quarvo_connect(c, "127.0.0.1", d.port(), "operator", "secret"), QUARVO_ALREADY_CONNECTED);
    EXPECT_EQ(quarvo_connect_with_challenge(c, d.port()), QUARVO_ALREADY_CONNECTED);
    EXPECT_EQ(quarvo_has_connection(c), 1);
    expect_finished();  // nothing sent by the refused calls
}

TEST_F(ClientTest, RefusedSecondConnectLeavesTheConnectionUsable) {
    script_login(d);
    // Client information is exchanged as follows. The client sends header 01 03 17 and the daemon
    // answers ACK. The client then sends STX, the text and ETX. The daemon ends with EOT and the
    // client echoes EOT. This exchange succeeding shows that the refused connects left the socket
    // and stream untouched.
    d.expect(hex("01 03 17")).send(ACK).expect(STX + text("x") + ETX).send(EOT).expect(EOT);
    d.start();
    ASSERT_EQ(quarvo_connect(c, "127.0.0.1", d.port(), "u", "p"), 0);
    EXPECT_EQ(quarvo_connect(c, "127.0.0.1", d.port(), "u", "p"), QUARVO_ALREADY_CONNECTED);
    EXPECT_EQ(quarvo_connect_with_challenge(c, d.port()), QUARVO_ALREADY_CONNECTED);
    EXPECT_EQ(quarvo_send_client_info(c, "x"), 0);
    expect_finished();
}

TEST_F(ClientTest, LoginByHostNameAndNullTexts) {
    // Null name and password are sent as empty texts, so the whole login is two NUL bytes. The
    // host is given by name and resolved.
    d.expect("\0\0"s).send(ACK);
    d.start();
    EXPECT_EQ(quarvo_connect(c, "localhost", d.port(), nullptr, nullptr), 0);
    expect_finished();
}

TEST_F(ClientTest, RefusedLoginLeavesTheClientIdleAndReconnectable) {
    // The daemon refuses the first login with NAK (0x15). The steps after accept() are played on
    // the client's second connection, where the same login succeeds.
    d.expect("u\0p\0"s).send(hex("15")).accept().expect("u\0p\0"s).send(ACK);
    d.start();
    EXPECT_EQ(quarvo_connect(c, "127.0.0.1", d.port(), "u", "p"), QUARVO_LOGIN_FAILED);
    EXPECT_EQ(quarvo_has_connection(c), 0);
    // A refused login leaves no connection, so exchanges are rejected before anything is sent.
    EXPECT_EQ(quarvo_sync_devicelist(c), QUARVO_NO_CONNECTION);
    EXPECT_EQ(quarvo_connect(c, "127.0.0.1", d.port(), "u", "p"), 0);
    EXPECT_EQ(quarvo_has_connection(c), 1);
    expect_finished();
}

TEST_F(ClientTest, LoginAnswerMissingGivesReadFailure) {
    // The daemon closes without answering the login. The client's read of the answer fails, and
    // the client is left free to connect again.
    d.expect("u\0p\0"s).close().accept().expect("u\0p\0"s).send(ACK);
    d.start();
    EXPECT_EQ(quarvo_connect(c, "127.0.0.1", d.port(), "u", "p"), QUARVO_SOCKET_READ_FAILED);
    EXPECT_EQ(quarvo_has_connection(c), 0);
    EXPECT_EQ(quarvo_connect(c, "127.0.0.1", d.port(), "u", "p"), 0);
    expect_finished();
}

TEST(Connect, UnknownHostGivesServerNotFound) {
    QuarvoClient* c = quarvo_new();
    // Names under the .invalid domain never resolve, so the lookup fails before any connection is
    // tried.
    EXPECT_EQ(quarvo_connect(c, "no-such-host.invalid", 7878, "u", "p"), QUARVO_SERVER_NOT_FOUND);
    EXPECT_EQ(quarvo_has_connection(c), 0);
    quarvo_delete(c);
}

TEST(Connect, RefusedConnectionPrintsOneLineAndGivesNoResponse) {
    int port = 0;
    // Listening on port 0 lets the system choose a free port and report it in port. Closing the
    // socket then leaves a local port that refuses connections.
    PlatSocket s = plat_tcp_listen(plat_tcp_loopback_ipv4(), 0, &port);
    ASSERT_NE(s, PLAT_NO_SOCKET);
    plat_socket_close(s);  // nobody listens there now
    QuarvoClient* c = quarvo_new();
    testing::internal::CaptureStderr();
    EXPECT_EQ(quarvo_connect(c, "127.0.0.1", port, "u", "p"), QUARVO_NO_RESPONSE);
    EXPECT_EQ(quarvo_connect_with_challenge(c, port), QUARVO_NO_RESPONSE);
    std::string err = testing::internal::GetCapturedStderr();
    // Each refused attempt writes exactly one line prefixed "quarvo_connect: ", even from the
    // challenge form. The line carries the platform's text for a refused connection, so two
    // attempts give the line twice.
    std::string line = "quarvo_connect: "s + plat_socket_error_text(QV_SYS(ECONNREFUSED)) + "\n";
    EXPECT_EQ(err, line + line);
    EXPECT_EQ(quarvo_has_connection(c), 0);
    quarvo_delete(c);
}

#ifndef _WIN32  // Windows has no descriptor limit to lower
TEST(Connect, NoSocketLeftGivesSocketCreationFailed) {
    // With the descriptor limit at the lowest free descriptor, no socket
    // can be created.
    QuarvoClient* c = quarvo_new();
    testing::internal::CaptureStderr();  // opens its file before the limit
    // dup returns the lowest free descriptor. Closing it again makes that number the soft limit,
    // so any socket the client tries to open would need a descriptor at or above the limit.
    int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    // Only the soft limit is lowered. That lets it be raised back below without privilege.
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    int rc = quarvo_connect(c, "127.0.0.1", 7878, "u", "p");
    int rc_challenge = quarvo_connect_with_challenge(c, 7878);
    // The limit is restored before any expectation is checked, so a failure is not reported by a
    // process short of descriptors.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    // Unlike a refused connection, a socket that cannot be created prints nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(rc, QUARVO_SOCKET_CREATION_FAILED);
    EXPECT_EQ(rc_challenge, QUARVO_SOCKET_CREATION_FAILED);
    EXPECT_EQ(quarvo_has_connection(c), 0);
    quarvo_delete(c);
}
#endif

TEST(Connect, DisconnectOfAnIdleClientGivesZero) {
    QuarvoClient* c = quarvo_new();
    // Disconnecting a client that never connected returns 0, and so does doing it twice.
    EXPECT_EQ(quarvo_disconnect(c), 0);
    EXPECT_EQ(quarvo_disconnect(c), 0);
    quarvo_delete(c);
}

TEST_F(ClientTest, DisconnectSendsNothingAndAllowsANewLogin) {
    // The daemon answers the device-list header with ACK and EOT at once, which is an empty list.
    // Nothing is scripted between that EOT and the next login, so disconnect must send no bytes.
    // The new login arrives on a fresh connection.
    d.expect("u\0p\0"s).send(ACK).expect(hex("01 02 17")).send(ACK + EOT).expect(EOT).accept()
        .expect("u\0p\0"s).send(ACK);
    d.start();
    ASSERT_EQ(quarvo_connect(c, "127.0.0.1", d.port(), "u", "p"), 0);
    ASSERT_EQ(quarvo_sync_devicelist(c), 0);
    EXPECT_EQ(quarvo_disconnect(c), 0);
    EXPECT_EQ(quarvo_has_connection(c), 0);
    EXPECT_EQ(quarvo_sync_devicelist(c), QUARVO_NO_CONNECTION);
    EXPECT_EQ(quarvo_connect(c, "127.0.0.1", d.port(), "u", "p"), 0);
    expect_finished();
}

// A temporary directory with challenge files in it.
class ChallengeTest : public ClientTest {
protected:
    // The directory is held by pointer so TearDown can remove it explicitly, after the client is
    // deleted.
    std::unique_ptr<qvtest::TempDir> tmp;
    std::string dir;
    void SetUp() override {
        tmp = std::make_unique<qvtest::TempDir>("qv_challenge");
        dir = tmp->path();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        // The client is deleted before the directory its challenge files live in is removed.
        ClientTest::TearDown();
        tmp.reset();
    }
    std::string write_file(const std::string& name, const std::string& content) {
        std::string path = dir + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before any daemon names it.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
};

TEST_F(ChallengeTest, SendsTheFileContentAndLogsIn) {
    std::string path = write_file("challenge", "line one\r\nline two\n");
    // The client sends the text "CHALLENGE". The daemon answers ACK and the NUL-ended path of a
    // file. The client sends that file's content as one text, byte for byte including CR LF, and
    // the daemon's ACK completes the login.
    d.expect(text("CHALLENGE")).send(ACK + text(path)).expect(text("line one\r\nline two\n")).send(ACK);
    d.start();
    EXPECT_EQ(quarvo_connect_with_challenge(c, d.port()), 0);
    EXPECT_EQ(quarvo_has_connection(c), 1);
    expect_finished();
}

TEST_F(ChallengeTest, FileOf896BytesIsSentWholeAndNulEndsTheContent) {
    // 896 bytes is the largest accepted size; the failure cases use 897. The repeating alphabet
    // makes any cut or shifted copy fail to match.
    std::string big(896, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    std::string long_path = write_file("challenge-long", big);
    // A NUL inside the file ends the content sent, so only "abc" and its terminator go out.
    std::string nul_path = write_file("challenge-nul", "abc\0def"s);
    d.expect(text("CHALLENGE")).send(ACK + text(long_path)).expect(text(big)).send(ACK);
    d.accept().expect(text("CHALLENGE")).send(ACK + text(nul_path)).expect(text("abc")).send(ACK);
    d.start();
    EXPECT_EQ(quarvo_connect_with_challenge(c, d.port()), 0);
    // Disconnecting first allows the second challenge login, which is refused while connected.
    quarvo_disconnect(c);
    EXPECT_EQ(quarvo_connect_with_challenge(c, d.port()), 0);
    expect_finished();
}

TEST_F(ChallengeTest, FailuresLeaveTheClientIdle) {
    std::string good = write_file("challenge", "token");
    // Files a daemon's challenge could not have made: only a file of root's
    // or this user's, named challenge..., not a link, at most 896 bytes, in
    // a directory nobody else may write is read.
    std::string other_name = write_file("secret", "token");
    // The file is one byte over the 896-byte limit.
    std::string too_big = write_file("challenge-big", std::string(897, 'x'));
#ifndef _WIN32  // pipes, devices, links and others' write access as POSIX has them
    // A name that exists but is not valid UTF-8, so it cannot be opened.
    std::string unopenable = write_file("bad\xff", "token");
    ASSERT_EQ(mkfifo((dir + "/challenge-pipe").c_str(), 0600), 0);
    ASSERT_EQ(symlink(good.c_str(), (dir + "/challenge-link").c_str()), 0);
    std::string open_dir = dir + "/open";
    // chmod follows mkdir because the process umask can strip write bits from the mode given to
    // mkdir.
    ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    std::ofstream(open_dir + "/challenge", std::ios::binary) << "token";
#endif
    struct Case {
        const char* what;
        std::string daemon_after_challenge;  // bytes sent after "CHALLENGE"
        // This field is true when the client is expected to get past the file checks and send the
        // file's content, "token".
        bool expect_token;
        std::string answer;
        int rc;
    } cases[] = {
        {"challenge refused", hex("15"), false, "", QUARVO_CHALLENGE_DISABLED},
        {"no such file", ACK + text(dir + "/missing"), false, "", QUARVO_CHALLENGE_NOT_FOUND},
        {"a directory", ACK + text(dir), false, "", QUARVO_CHALLENGE_OPEN_FAILED},
        {"not named challenge", ACK + text(other_name), false, "", QUARVO_CHALLENGE_OPEN_FAILED},
        {"larger than 896 bytes", ACK + text(too_big), false, "", QUARVO_CHALLENGE_OPEN_FAILED},
#ifndef _WIN32
        {"cannot open", ACK + text(unopenable), false, "", QUARVO_CHALLENGE_OPEN_FAILED},
        // Opening a named pipe would wait for a writer that never comes.
        {"a named pipe", ACK + text(dir + "/challenge-pipe"), false, "", QUARVO_CHALLENGE_OPEN_FAILED},
        {"a device", ACK + text("/dev/null"), false, "", QUARVO_CHALLENGE_OPEN_FAILED},
        {"a link", ACK + text(dir + "/challenge-link"), false, "", QUARVO_CHALLENGE_OPEN_FAILED},
        {"in a directory others may write", ACK + text(open_dir + "/challenge"), false, "",
         QUARVO_CHALLENGE_OPEN_FAILED},
#endif
        {"login refused", ACK + text(good), true, hex("15"), QUARVO_LOGIN_FAILED},
        {"closed before the path ends", ACK + "/tm"s, false, "", QUARVO_SOCKET_READ_FAILED},
    };
    // Every case uses a new daemon but the same client. So each failure must leave the client
    // idle, or the next connect would be refused as already connected.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        qvtest::FakeDaemon daemon;
        daemon.expect(text("CHALLENGE")).send(k.daemon_after_challenge);
        if (k.expect_token) daemon.expect(text("token")).send(k.answer);
        else if (k.rc == QUARVO_SOCKET_READ_FAILED) daemon.close();
        daemon.start();
        EXPECT_EQ(quarvo_connect_with_challenge(c, daemon.port()), k.rc);
        EXPECT_EQ(quarvo_has_connection(c), 0);
        EXPECT_TRUE(daemon.finish()) << daemon.error();
    }
}

TEST(ErrorString, TextsOfEveryCode) {
    const char* texts[] = {
        "Success", "No connection", "Socket write failed", "Socket read failed", "Not acknowledged",
        "Invalid datatype", "Unexpected response", "Already connected", "Socket creation failed",
        "Server not found", "No response from server", "Login failed", "Item not in request list",
        "Device not found", "Operation not processed. See quarvod log for details",
        "Operation failed. See quarvod log for details", "No access to this operation",
        "Challenge authentication disabled on server", "Challenge not found", "Failed to open challenge",
    };
    // Each status code from 0 to 19 indexes its text in the array above.
    for (int code = 0; code < 20; ++code) EXPECT_STREQ(quarvo_error_string(code), texts[code]) << code;
    // Codes past the end, negative codes and large codes all give "Invalid error".
    EXPECT_STREQ(quarvo_error_string(20), "Invalid error");
    EXPECT_STREQ(quarvo_error_string(-1), "Invalid error");
    EXPECT_STREQ(quarvo_error_string(1000), "Invalid error");
}

TEST(SocketErrorClass, SystemErrorsMapToTheClientClasses) {
    // The system errors are sorted into three classes: lost connection, timeout, and plain
    // failure. EPIPE is listed only where POSIX defines it.
    const std::pair<int, int> cases[] = {
        {QV_SYS(ENETDOWN), PLAT_SOCK_LOST},       {QV_SYS(ENETRESET), PLAT_SOCK_LOST},
        {QV_SYS(ECONNABORTED), PLAT_SOCK_LOST},   {QV_SYS(ENOTCONN), PLAT_SOCK_LOST},
        {QV_SYS(ESHUTDOWN), PLAT_SOCK_LOST},      {QV_SYS(EHOSTUNREACH), PLAT_SOCK_LOST},
        {QV_SYS(ETIMEDOUT), PLAT_SOCK_TIMEOUT},   {QV_SYS(EWOULDBLOCK), PLAT_SOCK_TIMEOUT},
        {QV_SYS(ECONNRESET), PLAT_SOCK_FAILED},   {QV_SYS(EBADF), PLAT_SOCK_FAILED},
#ifndef _WIN32
        {EPIPE, PLAT_SOCK_FAILED},
#endif
    };
    // The system's text for the error is printed with a failure, so the case can be identified.
    for (auto [err, cls] : cases) EXPECT_EQ(plat_socket_error_class(err), cls) << plat_socket_error_text(err);
}

TEST_F(ClientTest, PeerCloseIsNotConnectionLost) {
    // The daemon closes while the client waits: the exchange fails, the
    // client stays logged in (only a lost connection logs it out).
    d.expect("u\0p\0"s).send(ACK).expect(hex("01 02 17")).close();
    d.start();
    ASSERT_EQ(quarvo_connect(c, "127.0.0.1", d.port(), "u", "p"), 0);
    // The close is seen while the client waits for the header's ACK. It therefore reports
    // QUARVO_NOT_ACKNOWLEDGED rather than a read failure.
    EXPECT_EQ(quarvo_sync_devicelist(c), QUARVO_NOT_ACKNOWLEDGED);
    EXPECT_EQ(quarvo_has_connection(c), 1);
    expect_finished();
}

TEST(Reset, ResetByTheDaemonIsNotConnectionLost) {
    // A connection reset by the daemon fails each exchange on its own, with
    // the code of the first step that fails; the client stays logged in.
    if (qvtest::under_wine()) GTEST_SKIP() << "wine closes in order despite a zero linger time: no reset to see";
    struct Case {
        const char* what;
        std::string sent_before_reset;  // by the daemon, after the device list
        // The exchange run after the reset; each case checks the code it returns.
        int (*exchange)(QuarvoClient*);
        int rc;
    } cases[] = {
        {"batch header send fails", "", quarvo_flush, QUARVO_SOCKET_WRITE_FAILED},
        {"device list header unanswered", "", quarvo_sync_devicelist, QUARVO_NOT_ACKNOWLEDGED},
        {"client info header unanswered", "", [](QuarvoClient* c) { return quarvo_send_client_info(c, "x"); },
         QUARVO_NOT_ACKNOWLEDGED},
        {"client info STX send fails", ACK, [](QuarvoClient* c) { return quarvo_send_client_info(c, "x"); },
         QUARVO_SOCKET_WRITE_FAILED},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        QuarvoClient* c = quarvo_new();
        qvtest::FakeDaemon d;
        script_login(d);
        script_devices(d, {{5, 0, "Pump", "", ""}});
        // In the STX case the daemon ACKs the client-info header before resetting. The failure
        // therefore moves on to the client's next write.
        if (!k.sent_before_reset.empty()) d.send(k.sent_before_reset);
        d.reset();
        d.start();
        ASSERT_EQ(quarvo_connect(c, "127.0.0.1", d.port(), "u", "p"), 0);
        ASSERT_EQ(quarvo_sync_devicelist(c), 0);
        // Queuing a request gives quarvo_flush a batch to send in the first case.
        ASSERT_EQ(quarvo_request_float(c, "Pump", "1", ""), 0);
        EXPECT_TRUE(d.finish()) << d.error();  // the reset has gone out
        EXPECT_EQ(k.exchange(c), k.rc);
        EXPECT_EQ(quarvo_has_connection(c), 1);
        // The device list fetched before the reset survives the failed exchange.
        EXPECT_EQ(quarvo_get_device_count(c), 1);
        quarvo_delete(c);
    }
}

TEST_F(ChallengeTest, OverlongPathIsCutAt1022CharactersAndTheRestStaysInTheStream) {
    // A path of 1022 characters naming a real file, in nested directories.
    std::string path = dir;
    // Each step adds a 201-character component while more than 250 characters remain. This keeps
    // every component within common file-name limits.
    while (1022 - path.size() > 250) {
        path += "/" + std::string(200, 'd');
        ASSERT_TRUE(std::filesystem::create_directory(path));
    }
    // The final component is "/challenge" (10 characters) plus padding. For example, a
    // 900-character path gets 112 'f' characters, reaching exactly 1022.
    path += "/challenge" + std::string(1022 - path.size() - 10, 'f');
    ASSERT_EQ(path.size(), 1022u);
    std::ofstream(path, std::ios::binary) << "token";
    // The daemon sends the path with one more character and no NUL, then
    // ACK: the client takes 1023 bytes as the path, so the ACK is what it
    // reads as the answer to its credential.
    d.expect(text("CHALLENGE")).send(ACK + path + "x" + ACK).expect(text("token"));
    d.start();
    // Success needs two things. The 1023rd byte 'x' must be dropped, so that the first 1022
    // characters name the real file. The ACK after it must then serve as the login answer.
    EXPECT_EQ(quarvo_connect_with_challenge(c, d.port()), 0);
    expect_finished();
}

}  // namespace
