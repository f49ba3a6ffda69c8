// Scripted fake daemon: see fake_daemon.h.
#include "tests/fakedaemon/fake_daemon.h"

#include "platform/socket.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace qvtest {

namespace {
// kStepTimeoutMs bounds both the wait for a client in an accept step and the whole of each expect
// step. kLingerMs is how long the connection stays open after a successful script when finish() is
// not called.
constexpr int kStepTimeoutMs = 5000;
constexpr int kLingerMs = 5000;

// Returns -1 for anything that is not a hex digit, which lets hex() skip spaces and other
// separators.
int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}
}  // namespace

// Digits pair up across skipped characters, so "0 6" gives the single byte 0x06. An odd final
// digit is left in `high` and never emitted. Example: "01 02 17" gives the three bytes 0x01 0x02
// 0x17.
std::string hex(const char* t) {
    std::string out;
    int high = -1;
    for (; *t; ++t) {
        int d = hex_digit(*t);
        if (d < 0) continue;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<char>(high * 16 + d));
            high = -1;
        }
    }
    return out;
}

// The NUL is appended as a one-character std::string; appending the literal "\0" would add
// nothing, because it reads as an empty C string.
std::string text(const std::string& s) { return s + std::string(1, '\0'); }

// buf holds " xx" plus its terminator. The dump stops with " ..." once it passes 600 characters,
// which keeps failure messages from long steps readable.
std::string to_hex(const std::string& bytes) {
    std::string out;
    char buf[4];
    for (unsigned char b : bytes) {
        snprintf(buf, sizeof buf, out.empty() ? "%02x" : " %02x", b);
        out += buf;
        if (out.size() > 600) {
            out += " ...";
            break;
        }
    }
    return out;
}

FakeDaemon::FakeDaemon() {
    // Asking for port 0 lets the system pick a free port, which is written to port_. On failure,
    // port_ is reset to 0 as port() documents.
    listener_ = plat_tcp_listen(plat_tcp_loopback_ipv4(), 0, &port_);
    if (listener_ == PLAT_NO_SOCKET) port_ = 0;
}

// The shutdowns, made under the lock, wake a script thread blocked in accept or in a wait for
// bytes. The thread is joined before the sockets are closed, so it never uses a closed descriptor.
FakeDaemon::~FakeDaemon() {
    {
        // Wakes a script still waiting for a client or for its bytes.
        std::lock_guard<std::mutex> lock(mutex_);
        finishing_ = true;
        if (conn_ != PLAT_NO_SOCKET) plat_socket_shutdown(conn_);
        if (listener_ != PLAT_NO_SOCKET) plat_socket_shutdown(listener_);
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (conn_ != PLAT_NO_SOCKET) plat_socket_close(conn_);
    if (listener_ != PLAT_NO_SOCKET) plat_socket_close(listener_);
}

// Steps are appended without the lock and later read by the script thread, so every step must be
// added before start().
FakeDaemon& FakeDaemon::expect(const std::string& bytes) {
    steps_.push_back({EXPECT, bytes});
    return *this;
}
FakeDaemon& FakeDaemon::send(const std::string& bytes) {
    steps_.push_back({SEND, bytes});
    return *this;
}
FakeDaemon& FakeDaemon::close() {
    steps_.push_back({CLOSE, {}});
    return *this;
}
FakeDaemon& FakeDaemon::reset() {
    steps_.push_back({RESET, {}});
    return *this;
}
FakeDaemon& FakeDaemon::accept() {
    steps_.push_back({ACCEPT, {}});
    return *this;
}

// Only the first call starts the thread; later calls do nothing while it is joinable.
void FakeDaemon::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

// Replacing conn_ under the lock closes, or with `reset` aborts, the previous connection. If
// finishing_ is already set, a connection just accepted is shut down at once, so an accept that
// races the destructor or finish() cannot leave the script waiting on it.
void FakeDaemon::set_connection(int s, bool reset) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (conn_ != PLAT_NO_SOCKET) {
        if (reset) plat_socket_reset(conn_);
        else plat_socket_close(conn_);
    }
    conn_ = s;
    if (finishing_ && conn_ != PLAT_NO_SOCKET) plat_socket_shutdown(conn_);
}

// Only the first failure is kept, since later ones usually follow from it.
void FakeDaemon::fail(const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_.empty()) error_ = why;
}

bool FakeDaemon::run_step(const Step& step) {
    switch (step.kind) {
    case ACCEPT: {
        // The old connection is closed before waiting, so the client sees end of stream before it
        // is expected to reconnect.
        set_connection(PLAT_NO_SOCKET);
        int s = plat_tcp_accept(listener_, kStepTimeoutMs);
        if (s == PLAT_NO_SOCKET) {
            fail("no client connected");
            return false;
        }
        set_connection(s);
        return true;
    }
    case CLOSE:
        set_connection(PLAT_NO_SOCKET);
        return true;
    case RESET:
        set_connection(PLAT_NO_SOCKET, true);
        return true;
    case SEND: {
        size_t sent = 0;
        // plat_socket_send may send only part of the buffer, so the loop continues from where it
        // stopped until everything is out or a send fails.
        while (sent < step.bytes.size()) {
            long r = plat_socket_send(conn_, step.bytes.data() + sent, step.bytes.size() - sent, nullptr);
            if (r <= 0) {
                fail("send failed after " + std::to_string(sent) + " bytes of " + to_hex(step.bytes));
                return false;
            }
            sent += static_cast<size_t>(r);
        }
        return true;
    }
    case EXPECT: {
        std::string got;
        char buf[4096];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepTimeoutMs);
        while (got.size() < step.bytes.size()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The deadline covers the whole step, not each read, so a client that trickles in
            // bytes still fails after kStepTimeoutMs in total.
            if (left.count() <= 0 || plat_socket_wait_readable(conn_, static_cast<int>(left.count())) != 1) {
                fail("timed out: expected " + to_hex(step.bytes) + ", got " + to_hex(got));
                return false;
            }
            // Only the bytes this step still lacks are read. Anything more stays in the socket for
            // the next expect, or for finish() to report as unexpected.
            long r = plat_socket_recv(conn_, buf, std::min(sizeof buf, step.bytes.size() - got.size()), nullptr);
            if (r <= 0) {
                fail("client closed: expected " + to_hex(step.bytes) + ", got " + to_hex(got));
                return false;
            }
            got.append(buf, static_cast<size_t>(r));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // received_ is appended under the lock because received() may be called from the
                // test thread while the script runs.
                received_.append(buf, static_cast<size_t>(r));
            }
        }
        // The comparison waits until the full expected length has arrived, so a mismatch reports
        // the whole received chunk.
        if (got != step.bytes) {
            fail("expected " + to_hex(step.bytes) + ", got " + to_hex(got));
            return false;
        }
        return true;
    }
    }
    return false;
}

// An accept always runs first, so a script's steps start with a client connected. After a failure,
// the thread skips the linger and closes the connection at once, so a waiting client sees the
// failure.
void FakeDaemon::run() {
    bool ok = run_step({ACCEPT, {}});
    for (size_t i = 0; ok && i < steps_.size(); ++i) ok = run_step(steps_[i]);
    std::unique_lock<std::mutex> lock(mutex_);
    done_ = true;
    cv_.notify_all();
    // After a passing script, the connection stays open until finish() or the destructor sets
    // finishing_, or until kLingerMs elapses.
    if (ok) cv_.wait_for(lock, std::chrono::milliseconds(kLingerMs), [this] { return finishing_; });
    if (conn_ != PLAT_NO_SOCKET) {
        plat_socket_close(conn_);
        conn_ = PLAT_NO_SOCKET;
    }
}

// On a timeout, the sockets are shut down to wake the script thread. Otherwise, a zero-wait poll
// checks for bytes beyond the script: if the client sent 5 bytes where the last step expected 3,
// the 2 extra are still unread and are reported here.
bool FakeDaemon::finish(int timeout_ms) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return done_; })) {
            if (error_.empty()) error_ = "script did not finish";
            if (conn_ != PLAT_NO_SOCKET) plat_socket_shutdown(conn_);
            if (listener_ != PLAT_NO_SOCKET) plat_socket_shutdown(listener_);
        } else if (error_.empty() && conn_ != PLAT_NO_SOCKET && plat_socket_wait_readable(conn_, 0) == 1) {
            char buf[4096];
            long r = plat_socket_recv(conn_, buf, sizeof buf, nullptr);
            if (r > 0) {
                received_.append(buf, static_cast<size_t>(r));
                error_ = "unexpected bytes from the client: " + to_hex(std::string(buf, static_cast<size_t>(r)));
            }
        }
        // Setting finishing_ releases the linger in run(), so the join below returns promptly.
        finishing_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return error_.empty();
}

std::string FakeDaemon::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

std::string FakeDaemon::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

}  // namespace qvtest
