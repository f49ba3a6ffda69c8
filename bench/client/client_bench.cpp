// Batches of float reads over 10 devices, flushed against a fast in-process
// daemon on loopback. The cost of a batch should grow linearly with its size.
//
//   taskset -c 0 build/bench/bin/bench_client
#include "client/quarvo.h"
#include "platform/socket.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The fake daemon announces this many devices, named dev0 to dev9, and the benchmarks spread their
// reads over those same names, so both sides must agree on the count.
constexpr int kDevices = 10;

// The daemon's side of one connection, reading through a buffer.
class Peer {
public:
    // Peer owns the socket and its destructor closes it, so the connection ends when
    // serve_connection returns.
    explicit Peer(PlatSocket s) : s_(s) {}
    ~Peer() { plat_socket_close(s_); }
    // fill(1) guarantees one buffered byte, then the comma expression stores it, advances pos_ and
    // yields true.
    bool byte(uint8_t* b) { return fill(1) && (*b = static_cast<uint8_t>(buf_[pos_++]), true); }
    // Reads exactly n bytes; a null out discards them, which is how a request's payload gets
    // skipped.
    bool bytes(size_t n, std::string* out) {
        if (!fill(n)) return false;
        if (out) out->append(buf_.data() + pos_, n);
        pos_ += n;
        return true;
    }
    // Reads a zero-terminated string and consumes the terminator without storing it; returns false
    // if the connection ends first.
    bool text(std::string* out) {
        for (;;) {
            uint8_t b;
            if (!byte(&b)) return false;
            if (b == 0) return true;
            if (out) out->push_back(static_cast<char>(b));
        }
    }
    // Loops because one send may take fewer bytes than asked; a result of zero or less counts as a
    // broken connection.
    bool send(const std::string& data) {
        size_t sent = 0;
        while (sent < data.size()) {
            long r = plat_socket_send(s_, data.data() + sent, data.size() - sent, nullptr);
            if (r <= 0) return false;
            sent += static_cast<size_t>(r);
        }
        return true;
    }

private:
    // Blocks until at least n unread bytes are buffered. It drops the consumed prefix first, so
    // the buffer holds only unread data: with pos_ 3 of 5 and n 4, it erases 3, keeps 2 and
    // receives more.
    bool fill(size_t n) {
        while (buf_.size() - pos_ < n) {
            if (pos_ > 0) {
                buf_.erase(0, pos_);
                pos_ = 0;
            }
            char tmp[65536];
            long r = plat_socket_recv(s_, tmp, sizeof tmp, nullptr);
            if (r <= 0) return false;
            buf_.append(tmp, static_cast<size_t>(r));
        }
        return true;
    }
    PlatSocket s_;
    std::string buf_;
    size_t pos_ = 0;
};

// Little-endian: 0x0102 becomes the bytes 0x02, 0x01.
void put_u16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}

// Answers a batch: reads the request groups, then replies with one group per
// device, every float read answered with the value 1.5.
bool serve_batch(Peer& p) {
    const std::string ack(1, '\x06');
    // Replies are collected and sent only after the whole request has been read.
    std::vector<std::pair<uint16_t, std::string>> replies;
    if (!p.send(ack)) return false;
    for (;;) {
        uint8_t b;
        std::string id;
        // Each group starts with 0x02 and a 16-bit little-endian device id; anything else ends the
        // connection.
        if (!p.byte(&b) || b != 0x02 || !p.bytes(2, &id)) return false;
        uint16_t dev = static_cast<uint16_t>(static_cast<uint8_t>(id[0]) | (static_cast<uint8_t>(id[1]) << 8));
        std::string reply;
        put_u16(reply, dev);
        for (;;) {
            uint8_t type, op;
            if (!p.byte(&type)) return false;
            // 0x17 ends a group with more to follow and 0x03 ends the last one. It is kept in b so
            // the outer loop stops only after acknowledging that group.
            if (type == 0x17 || type == 0x03) {
                b = type;
                break;
            }
            std::string item, flag;
            if (!p.byte(&op) || !p.text(&item) || !p.text(&flag)) return false;
            // Op 2 or type 'S' carries a 4-byte length in host byte order. Only an 'S' with op 2
            // is followed by that many bytes, which are skipped.
            if (op == 2 || type == 'S') {
                std::string len;
                if (!p.bytes(4, &len)) return false;
                uint32_t n = 0;
                memcpy(&n, len.data(), 4);
                if (type == 'S' && op == 2 && !p.bytes(n, nullptr)) return false;
            }
            // Each answer echoes the type, then the bytes 1 and 0, item and flag zero-terminated,
            // and the float 1.5 in host byte order.
            reply.push_back(static_cast<char>(type));
            reply.push_back(1);
            reply.push_back(0);
            reply += item;
            reply.push_back(0);
            reply += flag;
            reply.push_back(0);
            float v = 1.5f;
            char raw[4];
            memcpy(raw, &v, 4);
            reply.append(raw, 4);
        }
        replies.emplace_back(dev, std::move(reply));
        if (!p.send(ack)) return false;
        if (b == 0x03) break;
    }
    for (size_t i = 0; i < replies.size(); ++i) {
        // Every group is framed with 0x02 and ends in 0x17, except the last, which ends in 0x03.
        // For 3 groups that gives 0x17, 0x17, 0x03. The client must acknowledge each group with
        // 0x06.
        std::string group = "\x02" + replies[i].second + (i + 1 < replies.size() ? "\x17" : "\x03");
        uint8_t b;
        if (!p.send(group) || !p.byte(&b) || b != 0x06) return false;
    }
    uint8_t b;
    // The batch closes with 0x04, which the client must echo.
    return p.send("\x04") && p.byte(&b) && b == 0x04;
}

void serve_connection(PlatSocket s) {
    Peer p(s);
    // The connection opens with two zero-terminated strings, which are discarded, and is answered
    // with an acknowledgement.
    if (!p.text(nullptr) || !p.text(nullptr) || !p.send("\x06")) return;
    for (;;) {
        std::string header;
        if (!p.bytes(3, &header)) return;
        // Any other value in the header's second byte is handled as a batch.
        if (header[1] == 2) {  // device list
            if (!p.send("\x06")) return;
            for (int i = 0; i < kDevices; ++i) {
                std::string rec = "\x02";
                put_u16(rec, static_cast<uint16_t>(i + 1));
                rec.push_back(0);
                rec += "dev" + std::to_string(i);
                rec.push_back(0);
                rec.push_back(0);
                rec.push_back(0);
                // The byte read after each record is not checked.
                rec.push_back(i + 1 < kDevices ? '\x17' : '\x03');
                uint8_t b;
                if (!p.send(rec) || !p.byte(&b)) return;
            }
            uint8_t b;
            if (!p.send("\x04") || !p.byte(&b)) return;
        } else if (!serve_batch(p)) {
            return;
        }
    }
}

// Serves one connection after the other until the listener is shut down.
void serve(PlatSocket listener) {
    for (;;) {
        // Connections are served one at a time on this thread. A failed accept, such as after the
        // listener's shutdown, ends the loop.
        PlatSocket s = plat_tcp_accept(listener, 10000);
        if (s == PLAT_NO_SOCKET) return;
        serve_connection(s);
    }
}

void BM_FlushFloatReads(benchmark::State& state) {
    int port = 0;
    // Port 0 lets the system pick a free port and writes it to port.
    PlatSocket listener = plat_tcp_listen(plat_tcp_loopback_ipv4(), 0, &port);
    std::thread daemon(serve, listener);
    QuarvoClient* c = quarvo_new();
    if (quarvo_connect(c, "127.0.0.1", port, "bench", "bench") != 0 || quarvo_sync_devicelist(c) != 0) {
        state.SkipWithError("no daemon");
    } else {
        const int n = static_cast<int>(state.range(0));
        std::vector<std::string> devices, items;
        for (int i = 0; i < kDevices; ++i) devices.push_back("dev" + std::to_string(i));
        // Second argument 1: every item is the same read of one device.
        const bool identical = state.range(1) != 0;
        // Distinct items run 100, 101, … and go round-robin over devices. With n = 12, item 111
        // goes to dev1.
        for (int i = 0; i < n; ++i) items.push_back(std::to_string(identical ? 100 : 100 + i));
        for (auto _ : state) {
            for (int i = 0; i < n; ++i)
                quarvo_request_float(c, devices[identical ? 0 : i % kDevices].c_str(), items[i].c_str(), "A");
            if (quarvo_flush(c) != 0) {
                state.SkipWithError("flush failed");
                break;
            }
            // Clears the flushed batch so the next iteration queues a fresh one.
            quarvo_reset(c);
        }
        state.SetItemsProcessed(state.iterations() * n);
    }
    // Deleting the client first lets serve_connection return. Shutting down the listener then
    // makes accept fail, so serve returns and join can finish.
    quarvo_delete(c);  // the daemon sees the connection end
    plat_socket_shutdown(listener);
    daemon.join();
    plat_socket_close(listener);
}

// Queueing a batch on a fresh client, whose request list has no room yet:
// the cost must grow linearly with the batch, like a flush.
void BM_QueueFloatReadsFreshClient(benchmark::State& state) {
    int port = 0;
    PlatSocket listener = plat_tcp_listen(plat_tcp_loopback_ipv4(), 0, &port);
    std::thread daemon(serve, listener);
    const int n = static_cast<int>(state.range(0));
    std::vector<std::string> devices, items;
    for (int i = 0; i < kDevices; ++i) devices.push_back("dev" + std::to_string(i));
    for (int i = 0; i < n; ++i) items.push_back(std::to_string(100 + i));
    for (auto _ : state) {
        // Client creation, login and the device-list sync are left out of the timing; only the
        // queueing is measured.
        state.PauseTiming();
        QuarvoClient* c = quarvo_new();
        bool ok = quarvo_connect(c, "127.0.0.1", port, "bench", "bench") == 0 && quarvo_sync_devicelist(c) == 0;
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("no daemon");
            quarvo_delete(c);
            break;
        }
        for (int i = 0; i < n; ++i) quarvo_request_float(c, devices[i % kDevices].c_str(), items[i].c_str(), "A");
        state.PauseTiming();
        // Each iteration deletes its client unflushed, so the next one starts with an empty
        // request list.
        quarvo_delete(c);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
    plat_socket_shutdown(listener);
    daemon.join();
    plat_socket_close(listener);
}

// Real time: the daemon thread shares the core, and its work is part of a flush.
BENCHMARK(BM_FlushFloatReads)
    ->ArgsProduct({{1, 100, 1000, 10000, 80000}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueueFloatReadsFreshClient)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
