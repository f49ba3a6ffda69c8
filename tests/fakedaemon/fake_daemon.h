/* A scripted fake daemon for byte-exact client tests over real TCP.
 *
 * It listens on 127.0.0.1 at a free port, accepts one client connection and
 * runs a script of steps in its own thread:
 *   expect(bytes)  receive exactly these bytes (a mismatch, a close by the
 *                  client or 5 s without them fails the script)
 *   send(bytes)    send these bytes
 *   close()        close the connection (the client sees end of stream)
 *   reset()        close the connection with a reset (the client's next
 *                  send or receive fails as reset by the peer)
 *   accept()       close the connection, if any, and accept the next one
 * On the first failure the script stops and the connection is closed, so the
 * client is never left waiting. After the last step the connection stays
 * open until finish() (at most 5 s), then it is closed.
 *
 *   qvtest::FakeDaemon d;
 *   d.expect("user\0pw\0"s).send(qvtest::hex("06"));
 *   d.start();
 *   int rc = quarvo_connect(c, "127.0.0.1", d.port(), "user", "pw");
 *   EXPECT_TRUE(d.finish()) << d.error();
 *
 * finish() waits for the script, then fails when the client sent more bytes
 * than the script expected. Destroying the daemon ends a script that still
 * waits at once. */
#ifndef QV_FAKE_DAEMON_H
#define QV_FAKE_DAEMON_H

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

/* Bytes from hexadecimal pairs, white space ignored: hex("01 02 17"). */
std::string hex(const char* text);
/* A text as it goes on the wire: its bytes and a NUL. */
std::string text(const std::string& s);
/* Bytes in hexadecimal pairs separated by spaces, for messages. */
std::string to_hex(const std::string& bytes);

class FakeDaemon {
public:
    FakeDaemon();
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    /* The port it listens on; 0 when listening failed. */
    int port() const { return port_; }

    FakeDaemon& expect(const std::string& bytes);
    FakeDaemon& send(const std::string& bytes);
    FakeDaemon& close();
    FakeDaemon& reset();
    FakeDaemon& accept();

    /* Starts the script thread; call once, after the steps are added. */
    void start();
    /* Waits for the script (at most timeout_ms); true when every step
     * passed and nothing more than expected arrived. */
    bool finish(int timeout_ms = 5000);
    /* The first failure, empty when none. */
    std::string error() const;
    /* Every byte received from clients so far. */
    std::string received() const;

private:
    enum Kind { EXPECT, SEND, CLOSE, RESET, ACCEPT };
    struct Step {
        Kind kind;
        std::string bytes;
    };
    void run();
    bool run_step(const Step& step);
    void fail(const std::string& why);
    void set_connection(int s, bool reset = false);  // closes the old connection

    std::vector<Step> steps_;
    int listener_ = -1;
    int conn_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;      // the script ran to its end or failed
    bool finishing_ = false; // finish() or the destructor asks to close
    std::string error_;
    std::string received_;
};

}  // namespace qvtest

#endif
