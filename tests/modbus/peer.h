// Test peers for the MODBUS tests.
//
// ScriptPeer: an in-process MODBUS/TCP server on 127.0.0.1 (ephemeral port)
// that hands every request to a handler; the handler's Action says what to
// send back (in pieces, late, never) or whether to drop the connection. So a
// test can make the server misbehave on purpose, one case per table row.
//
// SimProcess: the modbussim program started as a child on a free port (or,
// with -r, on a pseudo-terminal it creates); POSIX only.
#ifndef QV_TESTS_MODBUS_PEER_H
#define QV_TESTS_MODBUS_PEER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace mbtest {

using Bytes = std::vector<uint8_t>;

struct Request {
    uint16_t transaction = 0;
    uint16_t protocol = 0;
    uint8_t unit = 0;
    Bytes pdu;
    Bytes frame; // the whole frame as received
};

struct Action {
    std::vector<Bytes> pieces; // sent one after another
    int gap_ms = 0;            // pause before each piece after the first
    int delay_ms = 0;          // pause before the first piece
    bool close_after = false;  // drop the connection after sending
};

// A frame for the request: its transaction and unit unless overridden.
Bytes frame_for(const Request& r, const Bytes& pdu);
Bytes frame_raw(uint16_t transaction, uint16_t protocol, uint16_t length, uint8_t unit, const Bytes& pdu);

// A well-behaved server's reply PDU, from a small in-memory bank.
struct Bank {
    uint16_t registers[65536] = {};
    uint8_t bits[65536] = {};
    Bytes reply(const Request& r);
};

class ScriptPeer {
public:
    using Handler = std::function<Action(const Request&)>;
    explicit ScriptPeer(Handler handler);
    ~ScriptPeer();
    int port() const { return port_; }
    std::vector<Request> requests();
    int connections() const { return connections_.load(); }
    // Stops listening and drops the client (the server is then down).
    void shut_down();

private:
    void run();
    bool serve_one(PlatSocket client);
    Handler handler_;
    PlatSocket listener_ = PLAT_NO_SOCKET;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mu_;
    std::vector<Request> requests_;
    std::thread thread_;
};

class SimProcess {
public:
    // Starts build/bin/modbussim with the arguments and waits for its port.
    explicit SimProcess(const std::vector<std::string>& args);
    ~SimProcess();
    bool running() const { return port_ > 0 || !line_.empty(); }
    int port() const { return port_; }
    // In RTU mode (-r): the pseudo-terminal to open.
    const std::string& line() const { return line_; }
    long pid() const { return pid_; }
    void stop();

private:
    long pid_ = -1;
    int port_ = 0;
    std::string line_;
};

} // namespace mbtest

// modbussim is libmodbus's server, which has no Windows build: a test that
// runs it is skipped there, with this reason.
#ifdef _WIN32
#define MBTEST_NEEDS_MODBUSSIM() GTEST_SKIP() << "modbussim (a libmodbus server) is not built for Windows"
#else
#define MBTEST_NEEDS_MODBUSSIM() (void)0
#endif

#endif
