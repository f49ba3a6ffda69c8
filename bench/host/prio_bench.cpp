// Latency of a 1-item priority batch next to a 1-item normal batch while
// 200 other clients keep running 100-item batches against one qvhost and
// its database network. Reported as counters (milliseconds): the 50th,
// 99th percentile and the maximum of each kind, sampled in the same run.
// Pin everything to one core (qvhost, started by the benchmark, inherits
// the affinity):
//   taskset -c 0 build/bench/bin/bench_host_prio
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "client/quarvo.h"
#include "tests/hostrun/host_fixture.h"

namespace {

const int kLoadClients = 200;
const int kLoadItems = 100;

const char* kConfig = R"([host]
plugin_dir = @LIBDIR@
plugins = drv_db
max_clients = 1024
max_logins = 1024
max_per_address = 1024
[user bench]
password = bench
[network plant]
type = db
filename = plant.db
[device Pump]
network = plant
hardware = 3
)";

using Clock = std::chrono::steady_clock;

QuarvoClient* log_in(int port) {
    QuarvoClient* c = quarvo_new();
    if (quarvo_connect(c, "127.0.0.1", port, "bench", "bench") == 0 && quarvo_sync_devicelist(c) == 0) return c;
    quarvo_delete(c);
    return nullptr;
}

// The clients that keep the host busy, each running 100-item float reads
// back to back until stopped.
struct Load {
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0}, failed{0};
    std::atomic<long> batches{0};

    void run(int port) {
        QuarvoClient* c = log_in(port);
        if (!c) {
            failed++;
            return;
        }
        std::vector<std::string> names;
        for (int i = 0; i < kLoadItems; i++) names.push_back(std::to_string(i));
        bool first = true;
        while (!stop) {
            for (const std::string& n : names) quarvo_request_float(c, "Pump", n.c_str(), "");
            int r = quarvo_flush(c);
            quarvo_reset(c);
            if (r != 0) {
                failed++;
                break;
            }
            batches++;
            if (first) ready++;
            first = false;
        }
        quarvo_delete(c);
    }
    void start(int port) {
        for (int i = 0; i < kLoadClients; i++) threads.emplace_back([this, port] { run(port); });
    }
    void end() {
        stop = true;
        for (std::thread& t : threads) t.join();
        threads.clear();
    }
};

// One timed 1-item read batch (priority 1 or the normal flush); ms, or -1.
double timed_read(QuarvoClient* c, int priority) {
    quarvo_request_float(c, "Pump", "7", "");
    auto t0 = Clock::now();
    int r = priority > 0 ? quarvo_flush_with_prio(c, priority) : quarvo_flush(c);
    auto t1 = Clock::now();
    double v = 0;
    bool ok = r == 0 && quarvo_result_float(c, "Pump", "7", "", &v) == 0 && v == 7.5;
    quarvo_reset(c);
    return ok ? std::chrono::duration<double, std::milli>(t1 - t0).count() : -1;
}

double percentile(std::vector<double>& v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void report(benchmark::State& state, const char* kind, std::vector<double>& v) {
    std::string k = kind;
    state.counters[k + "_p50_ms"] = percentile(v, 0.50);
    state.counters[k + "_p99_ms"] = percentile(v, 0.99);
    state.counters[k + "_max_ms"] = v.back();
}

bool wait_ready(const Load& load) {
    auto until = Clock::now() + std::chrono::seconds(60);
    while (load.ready + load.failed < kLoadClients && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return load.failed == 0 && load.ready == kLoadClients;
}

// Each iteration takes one priority and one normal sample, in alternating
// order, so both see the same load.
void BM_PriorityUnderLoad(benchmark::State& state) {
    qvtest::HostRun host;
    std::string db = "[3]\r\n";
    for (int i = 0; i < kLoadItems; i++) db += std::to_string(i) + "=" + std::to_string(i) + ".5\r\n";
    if (!host.write_file("plant.db", db) || !host.start(kConfig)) {
        state.SkipWithError("qvhost did not start");
        return;
    }
    QuarvoClient* prio = log_in(host.port());
    QuarvoClient* normal = log_in(host.port());
    Load load;
    load.start(host.port());
    if (!prio || !normal || !wait_ready(load)) state.SkipWithError("clients did not log in");
    std::vector<double> p, n;
    long before = load.batches;
    auto t0 = Clock::now();
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        double a = timed_read(flip ? prio : normal, flip ? 1 : 0);
        double b = timed_read(flip ? normal : prio, flip ? 0 : 1);
        if (a < 0 || b < 0) {
            state.SkipWithError("a sample batch failed");
            break;
        }
        (flip ? p : n).push_back(a);
        (flip ? n : p).push_back(b);
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    long batches = load.batches - before;
    load.end();
    if (!p.empty() && !state.error_occurred()) {
        report(state, "prio", p);
        report(state, "normal", n);
        state.counters["load_items_per_s"] = static_cast<double>(batches) * kLoadItems / secs;
    }
    quarvo_delete(prio);
    quarvo_delete(normal);
}
BENCHMARK(BM_PriorityUnderLoad)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
