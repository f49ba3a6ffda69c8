// Broker, subscriber and bridge processes for the MQTT tests.
#include "tests/mqtt/mqtt_fixture.h"

#include <mosquitto.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "tests/hostrun/host_fixture.h"

namespace qvtest {

namespace {

// Counts a path only when it is a regular file with the others-execute bit set, so a file
// executable only by its owner or group is passed over; a missing path or a status error gives
// false.
bool executable(const std::string& path) {
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    return !ec && std::filesystem::is_regular_file(st) &&
           (st.permissions() & std::filesystem::perms::others_exec) != std::filesystem::perms::none;
}

// Truncates any earlier content and returns false when the file could not be opened or written,
// which BridgeRun::start checks and Broker::start ignores.
bool write_text_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
}

// Probes readiness by making a real TCP connection to loopback and closing it at once; true only
// when the connect returned 0.
bool accepts(int port) {
    PlatSocket s = plat_tcp_socket();
    if (s == PLAT_NO_SOCKET) return false;
    bool ok = plat_tcp_connect(s, plat_tcp_loopback_ipv4(), port) == 0;
    plat_socket_close(s);
    return ok;
}

// Waits for a process to end: terminate, then kill after 10 s.
int end_process(long* pid, bool kill_now) {
    // A pid of zero or below means nothing is running, so no signal is sent and -1001 comes back;
    // this makes a second stop, or a destructor after stop, harmless.
    if (*pid <= 0) return -1001;
    int status = -1000;
    // kill_now skips the polite terminate and kills at once, as BridgeRun::wait and
    // BridgeRun::kill need.
    if (kill_now) plat_process_kill(*pid);
    else plat_process_terminate(*pid);
    // A wait that does not return 1 within 10000 ms means the process is still alive: it is
    // killed, waited for without limit (-1), and its status is reported as -1000 instead of a real
    // one.
    if (plat_process_wait(*pid, 10000, &status) != 1) {
        plat_process_kill(*pid);
        plat_process_wait(*pid, -1, &status);
        status = -1000;
    }
    *pid = -1;
    return status;
}

// Used as a function-local static in the Subscriber constructor, so mosquitto_lib_init runs once,
// on the first Subscriber, with thread-safe initialisation.
struct LibInit {
    LibInit() { mosquitto_lib_init(); }
};

}  // namespace

std::string read_text_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string mosquitto_program() {
    const char* path = std::getenv("PATH");
    // The two sbin directories go after PATH, so a mosquitto on the PATH wins; with PATH unset
    // only those two are searched, and empty entries such as "::" are skipped.
    std::stringstream dirs(std::string(path ? path : "") + ":/usr/sbin:/usr/local/sbin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && executable(dir + "/mosquitto")) return dir + "/mosquitto";
    return "";
}

Broker::Broker(const std::string& dir, const std::string& name, bool anonymous)
    : dir_(dir), name_(name), anonymous_(anonymous) {}
Broker::~Broker() { stop(); }

bool Broker::start() {
    std::string program = mosquitto_program();
    if (program.empty()) return false;
    // The port is picked only once, so a restart after stop listens on the same port and clients
    // configured with port() can reconnect.
    if (port_ == 0) port_ = free_tcp_port();
    std::string conf = dir_ + "/" + name_ + ".conf";
    write_text_file(conf, "listener " + std::to_string(port_) + " 127.0.0.1\nallow_anonymous " +
                              (anonymous_ ? "true" : "false") + "\npersistence false\n");
    const char* argv[] = {program.c_str(), "-c", conf.c_str(), nullptr};
    std::string log_path = dir_ + "/" + name_ + ".log";
    pid_ = plat_process_start(argv, nullptr, log_path.c_str());
    if (pid_ <= 0) return false;
    // Polls every 20 ms for up to 10 s. It succeeds as soon as the port accepts. If the process
    // has already exited (a zero-timeout wait returns 1), the pid is cleared and start fails at
    // once. On timeout the pid is kept, so stop or the destructor still end the process.
    for (uint64_t end = plat_deadline_in(10000); plat_deadline_left_ms(end) > 0; plat_sleep_ms(20)) {
        if (accepts(port_)) return true;
        int status = 0;
        if (plat_process_wait(pid_, 0, &status) == 1) return pid_ = -1, false;
    }
    return false;
}

void Broker::stop() { end_process(&pid_, false); }
std::string Broker::log() const { return read_text_file(dir_ + "/" + name_ + ".log"); }

Subscriber::Subscriber(int port, const std::string& pattern) {
    static LibInit init;
    // The null client id with clean session true lets libmosquitto pick an id. Passing this as
    // user data is what on_message later receives as obj.
    mosq_ = mosquitto_new(nullptr, true, this);
    if (!mosq_) return;
    mosquitto_message_callback_set(mosq_, on_message);
    // Each early return leaves connected_ok_ false, which callers see through connected(). The
    // keepalive is 30 s.
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return;
    // QoS 1 subscription, queued before the network thread starts.
    if (mosquitto_subscribe(mosq_, nullptr, pattern.c_str(), 1) != MOSQ_ERR_SUCCESS) return;
    // connected_ok_ is true only when all four steps succeeded, including the network thread
    // having started.
    connected_ok_ = mosquitto_loop_start(mosq_) == MOSQ_ERR_SUCCESS;
}

Subscriber::~Subscriber() {
    if (!mosq_) return;
    // Disconnecting first lets the network loop end by itself, so loop_stop(false) can join it
    // without forcing; loop_stop is called only when the loop was started.
    mosquitto_disconnect(mosq_);
    if (connected_ok_) mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

// Runs on the libmosquitto network thread. The payload is copied by payloadlen, so embedded zero
// bytes survive. Appending under mu_ and notify_all wake any wait_for.
void Subscriber::on_message(mosquitto*, void* obj, const mosquitto_message* msg) {
    Subscriber* self = static_cast<Subscriber*>(obj);
    Message m{msg->topic, std::string(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen)),
              msg->retain};
    std::lock_guard<std::mutex> lock(self->mu_);
    self->messages_.push_back(m);
    self->cv_.notify_all();
}

bool Subscriber::wait_for(const std::string& topic, Message* out, int timeout_ms,
                          const std::function<bool(const Message&)>& accept) {
    std::unique_lock<std::mutex> lock(mu_);
    // seen survives between predicate calls, so each wake-up scans only newly appended messages.
    // It starts at 0 on every call, so messages are never consumed: a second wait_for on the same
    // topic finds the same old message again unless clear() ran in between.
    size_t seen = 0;
    auto found = [&] {
        for (; seen < messages_.size(); ++seen) {
            const Message& m = messages_[seen];
            if (m.topic == topic && (!accept || accept(m))) return *out = m, true;
        }
        return false;
    };
    // The predicate is checked before sleeping, so an already-recorded match returns at once; on
    // timeout the result is the last predicate check.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), found);
}

void Subscriber::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    messages_.clear();
}

std::vector<Message> Subscriber::on(const std::string& topic) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Message> out;
    for (const Message& m : messages_)
        if (m.topic == topic) out.push_back(m);
    return out;
}

void Subscriber::publish(const std::string& topic, const std::string& payload, bool retain) {
    // QoS 1; the return code is ignored, and sending happens on the network thread.
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
}

BridgeRun::~BridgeRun() { end_process(&pid_, false); }

bool BridgeRun::start(const std::string& config_text) {
    std::string conf = dir_ + "/qvmqtt.ini", log_path = dir_ + "/qvmqtt.log";
    if (!write_text_file(conf, config_text)) return false;
    // QV_BIN_DIR is a build-time macro naming the directory of the built programs.
    std::string program = std::string(QV_BIN_DIR) + "/qvmqtt";
    const char* argv[] = {program.c_str(), "-c", conf.c_str(), nullptr};
    pid_ = plat_process_start(argv, nullptr, log_path.c_str());
    // True means only that the child was launched, not that it connected anywhere; tests wait on
    // topics or the log for that.
    return pid_ > 0;
}

int BridgeRun::stop() { return end_process(&pid_, false); }
int BridgeRun::wait(int timeout_ms) {
    int status = -1000;
    // An exit within timeout_ms clears the pid and returns the real status. Otherwise, or when
    // nothing was running, the child is killed at once and -1000 is returned.
    if (pid_ > 0 && plat_process_wait(pid_, timeout_ms, &status) == 1) return pid_ = -1, status;
    end_process(&pid_, true);
    return -1000;
}
void BridgeRun::kill() { end_process(&pid_, true); }
std::string BridgeRun::log() const { return read_text_file(dir_ + "/qvmqtt.log"); }

bool BridgeRun::wait_for_log(const std::string& text, int timeout_ms) const {
    // Rereads the whole log every 20 ms and checks before the deadline, so a timeout of 0 still
    // gives one look. A negative timeout yields PLAT_NO_DEADLINE, whose time left is -1, never 0,
    // so the loop only ends when the text appears.
    for (uint64_t end = plat_deadline_in(timeout_ms);; plat_sleep_ms(20)) {
        if (log().find(text) != std::string::npos) return true;
        if (plat_deadline_left_ms(end) == 0) return false;
    }
}

}  // namespace qvtest
