// Round trips through the client library, qvhost and the database network
// (batches of 1, 100 and 10,000 float reads), next to a plain TCP
// ping-pong of one byte on loopback in the same run. For comparable
// figures pin everything to one core: taskset -c 0 build/bench/bin/bench_host
// (qvhost, started by the benchmark, inherits the affinity).
#include <benchmark/benchmark.h>

#include <atomic>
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

void BM_TcpPingPong(benchmark::State& state) {
    int port = 0;
    PlatSocket listener = plat_tcp_listen(plat_tcp_loopback_ipv4(), 0, &port);
    std::thread echo([listener] {
        PlatSocket s = plat_tcp_accept(listener, 5000);
        if (s == PLAT_NO_SOCKET) return;
        plat_socket_set_nodelay(s, 1, nullptr);
        char b;
        while (plat_socket_recv(s, &b, 1, nullptr) == 1)
            if (plat_socket_send(s, &b, 1, nullptr) != 1) break;
        plat_socket_close(s);
    });
    PlatSocket c = plat_tcp_socket();
    plat_tcp_connect(c, plat_tcp_loopback_ipv4(), port);
    plat_socket_set_nodelay(c, 1, nullptr);
    char b = 'x';
    for (auto _ : state) {
        plat_socket_send(c, &b, 1, nullptr);
        if (plat_socket_recv(c, &b, 1, nullptr) != 1) {
            state.SkipWithError("ping-pong broke");
            break;
        }
    }
    plat_socket_close(c);
    echo.join();
    plat_socket_close(listener);
}
BENCHMARK(BM_TcpPingPong)->UseRealTime();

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
    for (auto _ : state) {
        for (int i = 0; i < n; i++) quarvo_request_float(c, "Pump", names[i].c_str(), "");
        if (quarvo_flush(c) != 0) {
            state.SkipWithError("flush failed");
            break;
        }
        quarvo_reset(c);
    }
    // The values must be the file's.
    quarvo_request_float(c, "Pump", names[n - 1].c_str(), "");
    double v = 0;
    if (quarvo_flush(c) != 0 || quarvo_result_float(c, "Pump", names[n - 1].c_str(), "", &v) != 0 ||
        v != (n - 1) + 0.5)
        state.SkipWithError("wrong value read");
    quarvo_delete(c);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FloatReadBatch)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();

}  // namespace
