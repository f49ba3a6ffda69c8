// The socket module: one classification of system errors, and what a
// receive and a bounded wait report on real loopback connections.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include "platform/clock.h"
#include "platform/socket.h"
#include "tests/support/system.h"

namespace {

// A connected pair on 127.0.0.1: client side and accepted server side.
struct Pair {
    PlatSocket listener = PLAT_NO_SOCKET, client = PLAT_NO_SOCKET, server = PLAT_NO_SOCKET;
    Pair() {
        int port = 0;
        listener = plat_tcp_listen(plat_tcp_loopback_ipv4(), 0, &port);
        client = plat_tcp_socket();
        if (plat_tcp_connect(client, plat_tcp_loopback_ipv4(), port) == 0) server = plat_tcp_accept(listener, 2000);
    }
    ~Pair() {
        plat_socket_close(server);
        plat_socket_close(client);
        plat_socket_close(listener);
    }
};

} // namespace

TEST(SocketErrors, EachSystemErrorHasOneClassAndOneFold) {
    struct Case {
        int sys, cls, folded;
    };
    const Case cases[] = {
        {QV_SYS(EWOULDBLOCK), PLAT_SOCKET_ERR_WOULDBLOCK, PLAT_SOCK_TIMEOUT},
        {QV_SYS(EINPROGRESS), PLAT_SOCKET_ERR_INPROGRESS, PLAT_SOCK_FAILED},
        {QV_SYS(ENETDOWN), PLAT_SOCKET_ERR_NETDOWN, PLAT_SOCK_LOST},
        {QV_SYS(ENETRESET), PLAT_SOCKET_ERR_NETRESET, PLAT_SOCK_LOST},
        {QV_SYS(ECONNABORTED), PLAT_SOCKET_ERR_ABORTED, PLAT_SOCK_LOST},
        {QV_SYS(ECONNRESET), PLAT_SOCKET_ERR_RESET, PLAT_SOCK_FAILED},
#ifndef _WIN32
        {EPIPE, PLAT_SOCKET_ERR_RESET, PLAT_SOCK_FAILED},
#endif
        {QV_SYS(ENOTCONN), PLAT_SOCKET_ERR_NOTCONN, PLAT_SOCK_LOST},
        {QV_SYS(ESHUTDOWN), PLAT_SOCKET_ERR_SHUTDOWN, PLAT_SOCK_LOST},
        {QV_SYS(EHOSTUNREACH), PLAT_SOCKET_ERR_HOSTUNREACH, PLAT_SOCK_LOST},
        {QV_SYS(ETIMEDOUT), PLAT_SOCKET_ERR_TIMEDOUT, PLAT_SOCK_TIMEOUT},
        {QV_SYS(EBADF), PLAT_SOCKET_ERR_NOTSOCK, PLAT_SOCK_FAILED},
        {QV_SYS(ENOTSOCK), PLAT_SOCKET_ERR_NOTSOCK, PLAT_SOCK_FAILED},
        {QV_SYS(ECONNREFUSED), PLAT_SOCKET_ERR_OTHER, PLAT_SOCK_FAILED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plat_socket_error(c.sys), c.cls) << plat_socket_error_text(c.sys);
        EXPECT_EQ(plat_socket_error_class(c.sys), c.folded) << plat_socket_error_text(c.sys);
    }
#ifdef _WIN32
    // The system's message, on one line.
    const char* text = plat_socket_error_text(WSAECONNRESET);
    EXPECT_GT(strlen(text), 0u);
    EXPECT_EQ(strchr(text, '\n'), nullptr);
#else
    EXPECT_STREQ(plat_socket_error_text(ECONNRESET), strerror(ECONNRESET));
#endif
}

TEST(SocketErrors, ReceiveTellsNothingYetFromCloseFromReset) {
    Pair p;
    ASSERT_NE(p.server, PLAT_NO_SOCKET);
    char b[8];
    PlatSocketError e{};
    EXPECT_EQ(plat_socket_recv_nowait(p.client, b, sizeof b, &e), PLAT_SOCK_TIMEOUT);
    EXPECT_EQ(e.cls, PLAT_SOCKET_ERR_WOULDBLOCK);

    ASSERT_EQ(plat_socket_send(p.server, "ab", 2, &e), 2);
    EXPECT_EQ(e.cls, PLAT_SOCKET_ERR_NONE);
    EXPECT_EQ(plat_socket_recv(p.client, b, sizeof b, &e), 2);

    plat_socket_close(p.server);
    p.server = PLAT_NO_SOCKET;
    EXPECT_EQ(plat_socket_recv(p.client, b, sizeof b, &e), PLAT_SOCK_FAILED);
    EXPECT_EQ(e.cls, PLAT_SOCKET_ERR_CLOSED);
    EXPECT_EQ(e.sys, 0);

    if (qvtest::under_wine()) GTEST_SKIP() << "wine closes in order despite a zero linger time: no reset to see";
    Pair q;
    ASSERT_NE(q.server, PLAT_NO_SOCKET);
    plat_socket_reset(q.server);
    q.server = PLAT_NO_SOCKET;
    ASSERT_EQ(plat_socket_wait_readable(q.client, 2000), 1);
    EXPECT_EQ(plat_socket_recv(q.client, b, sizeof b, &e), PLAT_SOCK_FAILED);
    EXPECT_EQ(e.cls, PLAT_SOCKET_ERR_RESET);
    EXPECT_EQ(e.sys, QV_SYS(ECONNRESET));
}

TEST(SocketWait, OnlyLooksAtZeroAndRefusesAClosedHandle) {
    EXPECT_EQ(plat_socket_startup(), 0);
    EXPECT_EQ(plat_socket_startup(), 0);  // once per process; later calls only tell
    Pair p;
    ASSERT_NE(p.server, PLAT_NO_SOCKET);
    PlatSocketError e{};
    EXPECT_EQ(plat_socket_wait(p.client, PLAT_SOCKET_READABLE, 0, &e), 0);
    EXPECT_EQ(plat_socket_wait(p.client, PLAT_SOCKET_WRITABLE, 0, &e), 1);
    EXPECT_EQ(plat_socket_wait(PLAT_NO_SOCKET, PLAT_SOCKET_READABLE, 100, &e), -1);
    EXPECT_EQ(e.cls, PLAT_SOCKET_ERR_NOTSOCK);
}

// A refused background connect ends the wait at once (Windows reports it in
// the exception set only), and its outcome is the refusal.
TEST(SocketWait, ARefusedBackgroundConnectIsReadyAtOnce) {
    int port = 0;
    PlatSocket closed = plat_tcp_listen(plat_tcp_loopback_ipv4(), 0, &port);
    ASSERT_NE(closed, PLAT_NO_SOCKET);
    plat_socket_close(closed);
    PlatSocketAddress addr{};
    PlatSocketError e{};
    ASSERT_EQ(plat_tcp_resolve_first("127.0.0.1", std::to_string(port).c_str(), &addr, &e), 0);
    PlatSocket s = plat_socket_open(&addr, &e);
    ASSERT_NE(s, PLAT_NO_SOCKET);
    ASSERT_EQ(plat_socket_set_nonblocking(s, 1), 0);
    const uint64_t start = plat_monotonic_ms();
    if (plat_socket_connect(s, &addr, &e) != 0) {
        EXPECT_TRUE(e.cls == PLAT_SOCKET_ERR_INPROGRESS || e.cls == PLAT_SOCKET_ERR_WOULDBLOCK ||
                    e.sys == QV_SYS(ECONNREFUSED));
        if (e.sys != QV_SYS(ECONNREFUSED)) {
            EXPECT_EQ(plat_socket_wait(s, PLAT_SOCKET_WRITABLE, 20000, &e), 1);
            EXPECT_EQ(plat_socket_connect_result(s, &e), -1);
        }
    }
    EXPECT_EQ(e.sys, QV_SYS(ECONNREFUSED));
    EXPECT_LT(plat_monotonic_ms() - start, 10000u);
    plat_socket_close(s);
}

// A socket time-out ends a receive as "would block"; a shutdown from
// another thread ends a receive that waits without one.
TEST(SocketReceive, ATimeOutWouldBlockAndAShutdownEndsTheWait) {
    Pair p;
    ASSERT_NE(p.server, PLAT_NO_SOCKET);
    char b[8];
    PlatSocketError e{};
    ASSERT_EQ(plat_socket_set_recv_timeout(p.client, 100), 0);
    EXPECT_EQ(plat_socket_recv(p.client, b, sizeof b, &e), PLAT_SOCK_TIMEOUT);
    EXPECT_EQ(e.cls, PLAT_SOCKET_ERR_WOULDBLOCK);

    ASSERT_EQ(plat_socket_set_recv_timeout(p.server, 0), 0);
    long got = 1;
    std::thread reader([&] { got = plat_socket_recv(p.server, b, sizeof b, nullptr); });
    plat_sleep_ms(100);  // the reader is (most likely) blocked by now
    plat_socket_shutdown(p.server);
    reader.join();
    EXPECT_LE(got, 0);
}

// A wait never ends before its time.
TEST(SocketWait, WaitsTheWholeTime) {
    Pair p;
    ASSERT_NE(p.server, PLAT_NO_SOCKET);
    const uint64_t start = plat_monotonic_ms();
    EXPECT_EQ(plat_socket_wait_readable(p.client, 300), 0);
    const uint64_t took = plat_monotonic_ms() - start;
    EXPECT_GE(took, 300u);
    EXPECT_LT(took, 5000u);
}

// POSIX only: signals do not interrupt a wait on Windows.
#ifndef _WIN32
namespace {
void on_signal(int) {}
} // namespace

// A signal in the middle of a wait does not end it early: the wait polls
// again with what is left of its deadline.
TEST(SocketWait, SignalsDoNotShortenTheWait) {
    Pair p;
    ASSERT_NE(p.server, PLAT_NO_SOCKET);
    struct sigaction sa {}, old {};
    sa.sa_handler = on_signal;  // no SA_RESTART: poll fails with EINTR
    sigaction(SIGUSR1, &sa, &old);
    const pthread_t waiter = pthread_self();
    std::thread kicker([waiter] {
        for (int i = 0; i < 5; ++i) {
            plat_sleep_ms(40);
            pthread_kill(waiter, SIGUSR1);
        }
    });
    const uint64_t start = plat_monotonic_ms();
    EXPECT_EQ(plat_socket_wait_readable(p.client, 400), 0);
    const uint64_t took = plat_monotonic_ms() - start;
    kicker.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GE(took, 400u);
    EXPECT_LT(took, 2000u);
}
#endif
