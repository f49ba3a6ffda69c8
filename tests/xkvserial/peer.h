// A scripted controller line for tests: the device end of a test line
// (tests/support/test_line.h) served by a thread that splits what it
// receives into messages (each ends with a space), records them, and writes
// whatever the responder returns.
#ifndef QV_TESTS_XKV_PEER_H
#define QV_TESTS_XKV_PEER_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_line.h"

namespace xkvtest {

class Peer {
public:
    // Returns the bytes to send back for one message ("" sends nothing).
    using Responder = std::function<std::string(const std::string& msg)>;

    explicit Peer(Responder r = nullptr) : responder_(std::move(r)) {
        ok_ = line_.ok();
        if (ok_) thread_ = std::thread([this] { run(); });
    }
    ~Peer() { close(); }

    bool ok() const { return ok_; }
    const char* path() const { return line_.path(); }

    void set_responder(Responder r) {
        std::lock_guard<std::mutex> g(mu_);
        responder_ = std::move(r);
    }
    // Messages received so far, without their ending space.
    std::vector<std::string> messages() const {
        std::lock_guard<std::mutex> g(mu_);
        return messages_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mu_);
        messages_.clear();
    }
    // Sends bytes now, unasked.
    void send(const std::string& bytes) { line_.write(bytes.data(), bytes.size(), 1000); }

    // Makes the line vanish for its users (where it can: TestLine::kVanishes).
    void close() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        line_.close();
    }

private:
    void run() {
        std::string pending;
        char buf[256];
        while (!stop_) {
            long n = line_.read(buf, sizeof buf, 20);
            if (n <= 0) continue;
            for (long i = 0; i < n; ++i) {
                if (buf[i] != ' ') {
                    pending += buf[i];
                    continue;
                }
                Responder r;
                {
                    std::lock_guard<std::mutex> g(mu_);
                    messages_.push_back(pending);
                    r = responder_;
                }
                if (r) {
                    std::string out = r(pending);
                    if (!out.empty()) send(out);
                }
                pending.clear();
            }
        }
    }

    qvtest::TestLine line_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mu_;
    Responder responder_;
    std::vector<std::string> messages_;
};

// Responder of a well-behaved line: reads of department A answer with the
// value in the table (setpoint -> value text, '?' when absent), reads of 636
// as "/47=", writes echo their value, broadcasts get no answer.
inline std::string controller_answer(const std::string& msg, const std::function<std::string(int)>& value_of) {
    if (msg.empty() || msg[0] == '/') return "";
    std::string dep = msg.substr(0, 1);
    size_t eq = msg.find('=');
    int sp = std::stoi(msg.substr(1, eq == std::string::npos ? std::string::npos : eq - 1));
    std::string num = msg.substr(1, eq == std::string::npos ? std::string::npos : eq - 1);
    if (eq != std::string::npos) return "*" + dep + num + "=" + msg.substr(eq + 1) + "\r\n";
    if (sp == 636) return "/47=" + value_of(sp) + "\r\n";
    return "*" + dep + num + "=" + value_of(sp) + "\r\n";
}

} // namespace xkvtest

#endif
