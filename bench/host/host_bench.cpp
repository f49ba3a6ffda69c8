// Round trips through the client library, qvhost and the database network
// (batches of 1, 100 and 10,000 float reads), next to a plain TCP
// ping-pong of one byte on loopback in the same run: the counter
// round_trips gives a batch's time in ping-pong round trips. For
// comparable figures pin everything to one core:
//   taskset -c 0 build/bench/bin/bench_host
// (qvhost, started by the benchmark, inherits the affinity).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "client/quarvo.h"
#include "platform/socket.h"
#include "tests/hostrun/host_fixture.h"

namespace {

const int kItems = 10000;

const char* kConfig = R"([host]
plugin_dir = @LIBDIR@
plugins = drv_db
[user bench]
password = bench
[network plant]
type = db
filename = plant.db
[device Pump]
network = plant
hardware = 3
)";

struct Host {
    qvtest::HostRun run;
    bool ok = false;
    Host() {
        std::string db = "[3]\r\n";
        for (int i = 0; i < kItems; i++) db += std::to_string(i) + "=" + std::to_string(i) + ".5\r\n";
        ok = run.write_file("plant.db", db) && run.start(kConfig);
        if (!ok) std::fprintf(stderr, "qvhost did not start:\n%s\n", run.log().c_str());
    }
};

Host& host() {
    static Host h;
    return h;
}

// A one-byte echo over loopback: the round trip a batch is measured in.
class PingPong {
public:
    PingPong() {
        int port = 0;
        listener_ = plat_tcp_listen(plat_tcp_loopback_ipv4(), 0, &port);
        echo_ = std::thread([this] {
            PlatSocket s = plat_tcp_accept(listener_, 5000);
            if (s == PLAT_NO_SOCKET) return;
            plat_socket_set_nodelay(s, 1, nullptr);
            char b;
            while (plat_socket_recv(s, &b, 1, nullptr) == 1)
                if (plat_socket_send(s, &b, 1, nullptr) != 1) break;
            plat_socket_close(s);
        });
        client_ = plat_tcp_socket();
        ok_ = plat_tcp_connect(client_, plat_tcp_loopback_ipv4(), port) == 0;
        plat_socket_set_nodelay(client_, 1, nullptr);
    }
    ~PingPong() {
        plat_socket_close(client_);
        echo_.join();
        plat_socket_close(listener_);
    }
    // One round trip: false when the echo broke.
    bool once() {
        char b = 'x';
        return ok_ && plat_socket_send(client_, &b, 1, nullptr) == 1 && plat_socket_recv(client_, &b, 1, nullptr) == 1;
    }

private:
    PlatSocket listener_ = PLAT_NO_SOCKET, client_ = PLAT_NO_SOCKET;
    std::thread echo_;
    bool ok_ = false;
};

void BM_TcpPingPong(benchmark::State& state) {
    PingPong pp;
    for (auto _ : state) {
        if (!pp.once()) {
            state.SkipWithError("ping-pong broke");
            break;
        }
    }
}
BENCHMARK(BM_TcpPingPong)->UseRealTime();

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

double since_ns(Clock::time_point t0) { return std::chrono::duration<double, std::nano>(Clock::now() - t0).count(); }

// Times a burst of round trips: the mean in ns, or a negative value when
// the echo broke. The host first finishes what the last batch left it
// (freeing the batch), which would otherwise be timed with the burst.
double time_pings(PingPong& pp) {
    const int kPings = 20;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto t0 = Clock::now();
    for (int i = 0; i < kPings; i++)
        if (!pp.once()) return -1;
    return since_ns(t0) / kPings;
}

// Batches run back to back (each also pays what the one before left the
// host to do), and every tenth is followed by a burst of ping-pongs, so
// both are measured in the same run on the same machine. The counters come
// from the medians (the machine may be busy with other work): batch_us,
// ping_ns, round_trips (batch over ping-pong) and items_per_second; the
// iteration time includes the ping-pongs.
void BM_FloatReadBatch(benchmark::State& state) {
    if (!host().ok) {
        state.SkipWithError("qvhost did not start");
        return;
    }
    const int n = static_cast<int>(state.range(0));
    QuarvoClient* c = quarvo_new();
    if (quarvo_connect(c, "127.0.0.1", host().run.port(), "bench", "bench") != 0 ||
        quarvo_sync_devicelist(c) != 0) {
        state.SkipWithError("login failed");
        quarvo_delete(c);
        return;
    }
    std::vector<std::string> names;
    for (int i = 0; i < n; i++) names.push_back(std::to_string(i));
    PingPong pp;
    std::vector<double> batch_ns, ping_ns;
    bool after_pings = true;  // the batch has no batch before it
    long batches = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < n; i++) quarvo_request_float(c, "Pump", names[i].c_str(), "");
        if (quarvo_flush(c) != 0) {
            state.SkipWithError("flush failed");
            break;
        }
        quarvo_reset(c);
        if (!after_pings) batch_ns.push_back(since_ns(t0));
        after_pings = ++batches % 10 == 0;
        if (!after_pings) continue;
        double ping = time_pings(pp);
        if (ping < 0) {
            state.SkipWithError("ping-pong broke");
            break;
        }
        ping_ns.push_back(ping);
    }
    // The values must be the file's.
    quarvo_request_float(c, "Pump", names[n - 1].c_str(), "");
    double v = 0;
    if (quarvo_flush(c) != 0 || quarvo_result_float(c, "Pump", names[n - 1].c_str(), "", &v) != 0 ||
        v != (n - 1) + 0.5)
        state.SkipWithError("wrong value read");
    quarvo_delete(c);
    const double batch = median(batch_ns), ping = median(ping_ns);
    state.counters["batch_us"] = batch / 1000;
    state.counters["ping_ns"] = ping;
    state.counters["round_trips"] = ping > 0 ? batch / ping : 0;
    state.counters["items_per_second"] = batch > 0 ? n * 1e9 / batch : 0;
}
BENCHMARK(BM_FloatReadBatch)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();

}  // namespace
