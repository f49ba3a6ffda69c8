// A Mosquitto broker of its own for a test (127.0.0.1, a free port, no
// persistence), a subscriber that records every message, and qvmqtt as a
// process.
#ifndef QV_TESTS_MQTT_FIXTURE_H
#define QV_TESTS_MQTT_FIXTURE_H

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace qvtest {

// The broker program: mosquitto on the PATH or in /usr/sbin; "" when none.
std::string mosquitto_program();

class Broker {
public:
    // Its files are <dir>/<name>.conf and <dir>/<name>.log; anonymous: whether
    // clients without a login are let in (no one else is).
    Broker(const std::string& dir, const std::string& name, bool anonymous);
    ~Broker();
    // Starts (or starts again, on the same port) and waits until it accepts
    // connections (10 s at most).
    bool start();
    void stop();
    int port() const { return port_; }
    std::string log() const;

private:
    std::string dir_, name_;
    bool anonymous_;
    int port_ = 0;
    long pid_ = -1;
};

struct Message {
    std::string topic, payload;
    bool retained = false;
};

// A libmosquitto subscriber on its own network thread.
class Subscriber {
public:
    Subscriber(int port, const std::string& pattern);
    ~Subscriber();
    bool connected() const { return connected_ok_; }
    // Waits at most timeout_ms for a message on topic for which accept is
    // true (any message when accept is empty); true and *out when one came.
    bool wait_for(const std::string& topic, Message* out, int timeout_ms = 10000,
                  const std::function<bool(const Message&)>& accept = {});
    // Forgets the messages so far (wait_for then sees only later ones).
    void clear();
    // Every message on topic so far.
    std::vector<Message> on(const std::string& topic);
    void publish(const std::string& topic, const std::string& payload, bool retain = false);

private:
    static void on_message(mosquitto*, void*, const mosquitto_message*);
    mosquitto* mosq_ = nullptr;
    bool connected_ok_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Message> messages_;
};

// qvmqtt -c <dir>/qvmqtt.ini as a child process; its output goes to
// <dir>/qvmqtt.log.
class BridgeRun {
public:
    explicit BridgeRun(const std::string& dir) : dir_(dir) {}
    ~BridgeRun();
    bool start(const std::string& config_text);
    // Terminates it and waits (10 s); its exit status, or -1000.
    int stop();
    // Waits at most timeout_ms for it to end by itself; its exit status, or
    // -1000 (then it was killed).
    int wait(int timeout_ms);
    // Ends it at once, as a crash would.
    void kill();
    std::string log() const;
    bool wait_for_log(const std::string& text, int timeout_ms = 10000) const;

private:
    std::string dir_;
    long pid_ = -1;
};

std::string read_text_file(const std::string& path);

}  // namespace qvtest

#endif
