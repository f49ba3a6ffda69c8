/*
 * Provides the MODBUS test peers: MBAP frame builders, a Bank that computes a server's reply PDU,
 * a ScriptPeer that serves MODBUS/TCP from its own thread, and a SimProcess that spawns modbussim.
 * ScriptPeer's constructor binds a loopback listener and starts run(), which accepts connections
 * and calls serve_one() for each request. serve_one() parses the 7-byte header and the PDU,
 * records the Request under mu_ so requests() can copy the list from the test thread, and carries
 * out the handler's Action. The atomic stop_ flag, set by shut_down(), is checked around every
 * bounded wait. SimProcess learns the child's port or pseudo-terminal from the first line the
 * child prints.
 */
#include "peer.h"

#include <stdio.h>
#include <string.h>

#include <chrono>

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Declared so that posix_spawn can pass the parent's environment to modbussim.
extern char** environ;
#endif

namespace mbtest {

namespace {

void sleep_ms(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Reads n bytes, waiting at most 100 ms at a time while not stopped.
bool read_n(PlatSocket s, uint8_t* buf, size_t n, const std::atomic<bool>& stop) {
    // stop is checked before each wait of at most 100 ms, so a stop is seen within about that
    // long. A wait error, a closed peer (recv 0) or a recv error gives false and leaves buf partly
    // filled.
    size_t got = 0;
    while (got < n) {
        if (stop) return false;
        int rc = plat_socket_wait_readable(s, 100);
        if (rc < 0) return false;
        if (rc == 0) continue;
        long r = plat_socket_recv(s, buf + got, n - got, nullptr);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Writes the low 16 bits big-endian: 0x1234 gives 0x12 then 0x34.
void put16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

} // namespace

// length is written as given, so a test can build frames whose length or protocol field is wrong.
Bytes frame_raw(uint16_t transaction, uint16_t protocol, uint16_t length, uint8_t unit, const Bytes& pdu) {
    Bytes f;
    put16(f, transaction);
    put16(f, protocol);
    put16(f, length);
    f.push_back(unit);
    f.insert(f.end(), pdu.begin(), pdu.end());
    return f;
}

Bytes frame_for(const Request& r, const Bytes& pdu) {
    // length counts the unit byte plus the PDU: a 5-byte PDU gives 6. protocol is always 0.
    return frame_raw(r.transaction, 0, static_cast<uint16_t>(pdu.size() + 1), r.unit, pdu);
}

Bytes Bank::reply(const Request& r) {
    const Bytes& q = r.pdu;
    // A PDU too short for function, address and count gets exception code 3. An empty PDU uses
    // function 0x80.
    if (q.size() < 5) return {static_cast<uint8_t>(q.empty() ? 0x80 : q[0] | 0x80), 3};
    const uint8_t fn = q[0];
    const uint16_t a = static_cast<uint16_t>((q[1] << 8) | q[2]);
    const uint16_t n = static_cast<uint16_t>((q[3] << 8) | q[4]);
    Bytes out{fn};
    switch (fn) {
    case 1:
    case 2: {
        // With n = 10, (10+7)/8 gives 2 bytes. Bit k of byte i is bit a+8i+k, bits past n stay 0,
        // and addresses wrap at 65536 through the mask.
        const size_t bytes = (n + 7u) / 8u;
        out.push_back(static_cast<uint8_t>(bytes));
        for (size_t i = 0; i < bytes; ++i) {
            uint8_t v = 0;
            for (int k = 0; k < 8; ++k)
                if (i * 8 + k < n && bits[(a + i * 8 + k) & 0xFFFF]) v |= static_cast<uint8_t>(1u << k);
            out.push_back(v);
        }
        return out;
    }
    case 3:
    case 4:
        out.push_back(static_cast<uint8_t>(2 * n));
        for (uint32_t i = 0; i < n; ++i) put16(out, registers[(a + i) & 0xFFFF]);
        return out;
    case 5:
        // A single write echoes the whole request. A coil is set only for 0xFF00; any other value
        // clears it.
        bits[a] = n == 0xFF00;
        return q;
    case 6:
        registers[a] = n;
        return q;
    case 15:
        // q[5] is the byte count, so packed bits start at q[6], least significant first. The bound
        // stops at the PDU's end when n claims more bits than were sent, and the reply echoes
        // function, address and count.
        for (uint32_t i = 0; i < n && 6 + i / 8 < q.size(); ++i) bits[(a + i) & 0xFFFF] = (q[6 + i / 8] >> (i % 8)) & 1;
        return Bytes(q.begin(), q.begin() + 5);
    case 16:
        // Register values start at q[6], two big-endian bytes each; extra count beyond the data is
        // ignored.
        for (uint32_t i = 0; i < n && 7 + 2 * i < q.size(); ++i)
            registers[(a + i) & 0xFFFF] = static_cast<uint16_t>((q[6 + 2 * i] << 8) | q[7 + 2 * i]);
        return Bytes(q.begin(), q.begin() + 5);
    // Any other function gets exception code 1.
    default: return {static_cast<uint8_t>(fn | 0x80), 1};
    }
}

ScriptPeer::ScriptPeer(Handler handler) : handler_(std::move(handler)) {
    // The listener and port_ are set before the thread starts, so run() sees them. Port 0 gives an
    // ephemeral port.
    listener_ = plat_tcp_listen_backlog(plat_tcp_loopback_ipv4(), 0, 8, &port_);
    thread_ = std::thread([this] { run(); });
}

ScriptPeer::~ScriptPeer() { shut_down(); }

// stop_ is set before the join so the worker leaves within its bounded waits. The listener is
// closed only after the join, so run() never waits on a closed socket.
void ScriptPeer::shut_down() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    plat_socket_close(listener_);
    listener_ = PLAT_NO_SOCKET;
}

// Gives a copy taken under the lock, so the test can look while the worker appends.
std::vector<Request> ScriptPeer::requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

// A new connection is taken first; otherwise the client's next request is
// served. Each wait lasts at most 50 ms, so a stop is seen soon.
void ScriptPeer::run() {
    PlatSocket client = PLAT_NO_SOCKET;
    while (!stop_) {
        const bool idle = client == PLAT_NO_SOCKET;
        // While idle the listener wait lasts up to 50 ms; with a client it is only polled (0 ms),
        // so a pending connection is taken before the next request.
        if (plat_socket_wait_readable(listener_, idle ? 50 : 0) == 1) {
            PlatSocket c = plat_tcp_accept(listener_, 0);  // small writes go out at once
            if (c != PLAT_NO_SOCKET) {
                // A new connection replaces the old one, as a real server
                // would see after a client reconnects.
                plat_socket_close(client);
                client = c;
                ++connections_;
            }
            continue;
        }
        if (idle) continue;
        const int ready = plat_socket_wait_readable(client, 50);
        // A wait of 0 means no data within 50 ms and keeps the client. A wait error, a failed read
        // or send, or close_after drops it.
        if (ready != 0 && (ready < 0 || !serve_one(client))) {
            plat_socket_close(client);
            client = PLAT_NO_SOCKET;
        }
    }
    plat_socket_close(client);
}

bool ScriptPeer::serve_one(PlatSocket client) {
    uint8_t head[7];
    // The 7 bytes are transaction, protocol, length and unit, each field wider than one byte being
    // big-endian.
    if (!read_n(client, head, 7, stop_)) return false;
    Request r;
    r.transaction = static_cast<uint16_t>((head[0] << 8) | head[1]);
    r.protocol = static_cast<uint16_t>((head[2] << 8) | head[3]);
    const int length = (head[4] << 8) | head[5];
    r.unit = head[6];
    // length counts the unit byte plus the PDU, so 6 means 5 PDU bytes. Values outside 1..260 drop
    // the connection without reading further.
    if (length < 1 || length > 260) return false;
    r.pdu.resize(static_cast<size_t>(length - 1));
    if (!r.pdu.empty() && !read_n(client, r.pdu.data(), r.pdu.size(), stop_)) return false;
    r.frame.assign(head, head + 7);
    r.frame.insert(r.frame.end(), r.pdu.begin(), r.pdu.end());
    {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(r);
    }
    // The handler runs only on this worker thread, one request at a time. While it sleeps through
    // delays and gaps, nothing else is read or accepted. An Action without pieces sends nothing.
    Action a = handler_(r);
    sleep_ms(a.delay_ms);
    for (size_t i = 0; i < a.pieces.size(); ++i) {
        if (i > 0) sleep_ms(a.gap_ms);
        const Bytes& p = a.pieces[i];
        if (!p.empty() && plat_socket_send(client, p.data(), p.size(), nullptr) < 0) return false;
    }
    return !a.close_after;
}

#ifndef _WIN32
// If the pipe fails, pid_ stays -1 and port_ 0, so running() is false.
SimProcess::SimProcess(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return;
    std::string program = std::string(QV_BIN_DIR) + "/modbussim";
    std::vector<std::string> all{program, "-a", "127.0.0.1", "-p", "0"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : all) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, from which the parent reads the
    // ready line.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    // The parent keeps only the read end; the read fails once the child closes its output or
    // exits.
    close(out[1]);
    if (rc != 0) {
        pid_ = -1;
        close(out[0]);
        return;
    }
    // "modbussim listening on 127.0.0.1:PORT"; at most 5 s.
    std::string line;
    char c;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        // Reads one byte at a time until a newline, end of file or 5 s without data; only this
        // first line is used.
        if (poll(&p, 1, 5000) <= 0 || read(out[0], &c, 1) != 1 || c == '\n') break;
        line.push_back(c);
    }
    close(out[0]);
    const std::string rtu = "modbussim RTU on ";
    // In RTU mode the rest of the line after the prefix becomes line_, and port_ stays 0.
    if (line.rfind(rtu, 0) == 0) line_ = line.substr(rtu.size());
    const size_t colon = line.rfind(':');
    if (line.rfind("modbussim listening on", 0) == 0 && colon != std::string::npos)
        port_ = atoi(line.c_str() + colon + 1);
}

SimProcess::~SimProcess() { stop(); }

// SIGTERM is followed by an unbounded waitpid. Clearing port_ and line_ makes running() false, and
// a second call does nothing more.
void SimProcess::stop() {
    if (pid_ > 0) {
        kill(static_cast<pid_t>(pid_), SIGTERM);
        int status;
        waitpid(static_cast<pid_t>(pid_), &status, 0);
        pid_ = -1;
    }
    port_ = 0;
    line_.clear();
}
#else
// No modbussim here (MBTEST_NEEDS_MODBUSSIM): the process never runs.
SimProcess::SimProcess(const std::vector<std::string>&) {}
// port_ and line_ never get set here, so running() is false.
SimProcess::~SimProcess() {}
void SimProcess::stop() {}
#endif

} // namespace mbtest
