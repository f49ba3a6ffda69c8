// The socket module: one classification of system errors, and what a
// receive and a bounded wait report on real loopback connections.
#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <thread>

#include "platform/clock.h"
#include "platform/socket.h"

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
        {EWOULDBLOCK, PLAT_SOCKET_ERR_WOULDBLOCK, PLAT_SOCK_TIMEOUT},
        {EINPROGRESS, PLAT_SOCKET_ERR_INPROGRESS, PLAT_SOCK_FAILED},
        {ENETDOWN, PLAT_SOCKET_ERR_NETDOWN, PLAT_SOCK_LOST},
        {ENETRESET, PLAT_SOCKET_ERR_NETRESET, PLAT_SOCK_LOST},
        {ECONNABORTED, PLAT_SOCKET_ERR_ABORTED, PLAT_SOCK_LOST},
        {ECONNRESET, PLAT_SOCKET_ERR_RESET, PLAT_SOCK_FAILED},
        {EPIPE, PLAT_SOCKET_ERR_RESET, PLAT_SOCK_FAILED},
        {ENOTCONN, PLAT_SOCKET_ERR_NOTCONN, PLAT_SOCK_LOST},
        {ESHUTDOWN, PLAT_SOCKET_ERR_SHUTDOWN, PLAT_SOCK_LOST},
        {EHOSTUNREACH, PLAT_SOCKET_ERR_HOSTUNREACH, PLAT_SOCK_LOST},
        {ETIMEDOUT, PLAT_SOCKET_ERR_TIMEDOUT, PLAT_SOCK_TIMEOUT},
        {EBADF, PLAT_SOCKET_ERR_NOTSOCK, PLAT_SOCK_FAILED},
        {ENOTSOCK, PLAT_SOCKET_ERR_NOTSOCK, PLAT_SOCK_FAILED},
        {ECONNREFUSED, PLAT_SOCKET_ERR_OTHER, PLAT_SOCK_FAILED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plat_socket_error(c.sys), c.cls) << strerror(c.sys);
        EXPECT_EQ(plat_socket_error_class(c.sys), c.folded) << strerror(c.sys);
    }
    EXPECT_STREQ(plat_socket_error_text(ECONNRESET), strerror(ECONNRESET));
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

    Pair q;
    ASSERT_NE(q.server, PLAT_NO_SOCKET);
    plat_socket_reset(q.server);
    q.server = PLAT_NO_SOCKET;
    ASSERT_EQ(plat_socket_wait_readable(q.client, 2000), 1);
    EXPECT_EQ(plat_socket_recv(q.client, b, sizeof b, &e), PLAT_SOCK_FAILED);
    EXPECT_EQ(e.cls, PLAT_SOCKET_ERR_RESET);
    EXPECT_EQ(e.sys, ECONNRESET);
}

TEST(SocketWait, OnlyLooksAtZeroAndRefusesAClosedHandle) {
    Pair p;
    ASSERT_NE(p.server, PLAT_NO_SOCKET);
    PlatSocketError e{};
    EXPECT_EQ(plat_socket_wait(p.client, PLAT_SOCKET_READABLE, 0, &e), 0);
    EXPECT_EQ(plat_socket_wait(p.client, PLAT_SOCKET_WRITABLE, 0, &e), 1);
    EXPECT_EQ(plat_socket_wait(PLAT_NO_SOCKET, PLAT_SOCKET_READABLE, 100, &e), -1);
    EXPECT_EQ(e.cls, PLAT_SOCKET_ERR_NOTSOCK);
}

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
