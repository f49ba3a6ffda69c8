// The pdsocket layer on real loopback sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "networks/modbus/pdsocket.h"
#include "platform/socket.h"

namespace {

// A listening socket on 127.0.0.1 with a free port.
struct Listener {
    int port = 0;
    PlatSocket fd = plat_tcp_listen(plat_tcp_loopback_ipv4(), 0, &port);
    ~Listener() { plat_socket_close(fd); }
    PlatSocket accept_one() { return plat_tcp_accept(fd, 5000); }
};

// A free port with nobody listening on it.
int closed_port() {
    Listener l;
    return l.port;
}

long elapsed_ms(std::chrono::steady_clock::time_point t0) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - t0)
                                 .count());
}

} // namespace

TEST(PdSocket, PortRangeAndRecords) {
    pdsocket_t s;
    pdsocket_init(&s);
    EXPECT_EQ(s, PDSOCKET_INVALID);
    pdsocket_error* err = nullptr;
    EXPECT_EQ(pdsocket_connect(&s, "127.0.0.1", 65536, 1000, &err), PDSOCKET_EBADPORT);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->kind, PDSOCKET_KIND_OWN);
    EXPECT_EQ(err->code, 201);
    EXPECT_STREQ(err->text, "Invalid port");
    EXPECT_STREQ(err->where, "pdsocket_connect");
    pdsocket_error_free(err);
    EXPECT_EQ(s, PDSOCKET_INVALID);
    // Without a record place the code is the same.
    EXPECT_EQ(pdsocket_connect(&s, "127.0.0.1", 70000, 1000, nullptr), PDSOCKET_EBADPORT);

    // 65535 is a valid port: whatever happens, it is not refused as a port.
    EXPECT_NE(pdsocket_connect(&s, "127.0.0.1", 65535, 500, nullptr), PDSOCKET_EBADPORT);
    pdsocket_close(&s);
    EXPECT_EQ(s, PDSOCKET_INVALID);
}

TEST(PdSocket, ConnectFailuresAreCodes) {
    pdsocket_t s;
    pdsocket_init(&s);
    pdsocket_error* err = nullptr;
    // Refused: a finished background connect is checked, not taken as success.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(pdsocket_connect(&s, "127.0.0.1", static_cast<unsigned>(closed_port()), 3000, &err), PDSOCKET_EFAIL);
    EXPECT_LT(elapsed_ms(t0), 1000);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->kind, PDSOCKET_KIND_SYSTEM);
    EXPECT_STREQ(err->where, "pdsocket_connect");
    EXPECT_GT(strlen(err->text), 0u);
    pdsocket_error_free(err);
    EXPECT_NE(s, PDSOCKET_INVALID); // the failed socket stays with the caller
    pdsocket_close(&s);

    err = nullptr;
    EXPECT_EQ(pdsocket_connect(&s, "no-such-host.invalid", 502, 1000, &err), PDSOCKET_EFAIL);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err->where, "getaddrinfo");
    pdsocket_error_free(err);
    pdsocket_close(&s);

    // A handle that is not a socket: the wait says -1, a receive fails.
    pdsocket_t none = PDSOCKET_INVALID;
    char c;
    EXPECT_EQ(pdsocket_wait(&none, 1, 10, nullptr), -1);
    EXPECT_EQ(pdsocket_recv(&none, &c, 1, 10, nullptr), -PDSOCKET_EFAIL);
    err = nullptr;
    EXPECT_EQ(pdsocket_recv(&none, &c, 1, 10, &err), -PDSOCKET_EFAIL);
    EXPECT_EQ(err, nullptr); // like the wait, without a record
}

TEST(PdSocket, ReceiveWaitsAreBounded) {
    Listener l;
    pdsocket_t s;
    pdsocket_init(&s);
    ASSERT_EQ(pdsocket_connect(&s, "127.0.0.1", static_cast<unsigned>(l.port), 1000, nullptr), 0);
    PlatSocket peer = l.accept_one();
    ASSERT_NE(peer, PLAT_NO_SOCKET);
    EXPECT_EQ(pdsocket_set_nodelay(&s, 5, nullptr), 0);
    EXPECT_EQ(pdsocket_set_keepalive(&s, 1, nullptr), 0);

    char buf[16];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(pdsocket_recv(&s, buf, sizeof(buf), 200, nullptr), -PDSOCKET_ETIMEOUT);
    const long waited = elapsed_ms(t0);
    EXPECT_GE(waited, 190);
    EXPECT_LT(waited, 1000);

    // A short read is returned as it is.
    ASSERT_EQ(plat_socket_send(peer, "abc", 3, nullptr), 3);
    EXPECT_EQ(pdsocket_recv(&s, buf, sizeof(buf), 200, nullptr), 3);

    // Everything goes out, however the stack splits it.
    std::vector<char> big(4 << 20, 'x');
    std::thread reader([&] {
        size_t total = 0;
        char chunk[65536];
        while (total < big.size()) {
            long n = plat_socket_recv(peer, chunk, sizeof(chunk), nullptr);
            if (n <= 0) break;
            total += static_cast<size_t>(n);
        }
        EXPECT_EQ(total, big.size());
    });
    EXPECT_EQ(pdsocket_send_all(&s, big.data(), static_cast<long>(big.size()), nullptr), 0);
    reader.join();
    EXPECT_EQ(pdsocket_send_all(&s, big.data(), 0, nullptr), 0);

    plat_socket_close(peer);
    EXPECT_EQ(pdsocket_recv(&s, buf, sizeof(buf), 200, nullptr), -PDSOCKET_ECONNLOST);
    // Sending into a closed connection ends in a lost connection.
    long rc = 0;
    for (int i = 0; i < 50 && rc >= 0; ++i) {
        rc = pdsocket_send(&s, "x", 1, nullptr);
        if (rc >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(rc, -PDSOCKET_ECONNLOST);
    pdsocket_close(&s);
}

// The status codes of failed calls by error class, as the layer's tables
// list them: a shut-down socket is "not connected" only for a send.
TEST(PdSocket, FailureCodesByCall) {
    struct Row {
        int cls, send, recv, option;
    } rows[] = {
        {PLAT_SOCKET_ERR_NOTCONN, 204, 204, 204},  {PLAT_SOCKET_ERR_SHUTDOWN, 204, 3, 3},
        {PLAT_SOCKET_ERR_RESET, 203, 203, 3},      {PLAT_SOCKET_ERR_ABORTED, 203, 203, 3},
        {PLAT_SOCKET_ERR_NETRESET, 3, 203, 203},   {PLAT_SOCKET_ERR_WOULDBLOCK, 202, 3, 3},
        {PLAT_SOCKET_ERR_TIMEDOUT, 106, 106, 3},   {PLAT_SOCKET_ERR_OTHER, 3, 3, 3},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(pdsocket_code_of(PDSOCKET_CALL_SEND, r.cls), r.send) << r.cls;
        EXPECT_EQ(pdsocket_code_of(PDSOCKET_CALL_RECV, r.cls), r.recv) << r.cls;
        EXPECT_EQ(pdsocket_code_of(PDSOCKET_CALL_OPTION, r.cls), r.option) << r.cls;
    }
}
