// The MODBUS master without the plugin layer, against modbussim: one
// 115-register transaction, and the 1,000-register batch (queue, flush,
// results, reset). Set against modbus_bench's libmodbus numbers, they
// split the plugin's batch time into transactions and per-item work.
// Built apart from modbus_bench: the master's routine names overlap
// libmodbus's. Run with both ends on one core:
//   taskset -c 0 build/bench/bin/modbus_master_bench
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "networks/modbus/modbus.h"
#include "peer.h"

namespace {

constexpr int kRegisters = 1000;

mbtest::SimProcess& server() {
    static std::unique_ptr<mbtest::SimProcess> sim =
        std::make_unique<mbtest::SimProcess>(std::vector<std::string>{"holding:0=1,2,3"});
    return *sim;
}

struct Connected {
    modbus_tcp_transport* t = tcp_new();
    modbus_master* m = modbus_master_new(t);
    bool ok = tcp_connect(t, "127.0.0.1", server().port(), 1000) == MODBUS_OK;
    ~Connected() {
        modbus_master_free(m);
        tcp_free(t);
    }
};

void BM_Master_Read115Registers(benchmark::State& state) {
    Connected c;
    if (!server().running() || !c.ok) {
        state.SkipWithError("modbussim not reachable");
        return;
    }
    uint8_t regs[230];
    for (auto _ : state) {
        if (modbus_read_registers(c.m, 1, 3, 0, 115, regs, sizeof(regs)) != MODBUS_OK) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 115);
}
BENCHMARK(BM_Master_Read115Registers)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Master_1000RegistersBatch(benchmark::State& state) {
    Connected c;
    if (!server().running() || !c.ok) {
        state.SkipWithError("modbussim not reachable");
        return;
    }
    std::vector<std::string> names;
    char name[16];
    for (int a = 0; a < kRegisters; ++a) {
        snprintf(name, sizeof(name), "3%05d", a);
        names.push_back(name);
    }
    long sum = 0;
    for (auto _ : state) {
        for (const auto& n : names) modbus_queue_read(c.m, 1, n.c_str());
        if (modbus_flush(c.m) != MODBUS_OK) {
            state.SkipWithError("flush failed");
            break;
        }
        for (const auto& n : names) {
            int16_t v = 0;
            modbus_get_result(c.m, 1, n.c_str(), &v);
            sum += v;
        }
        modbus_reset(c.m);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kRegisters);
}
BENCHMARK(BM_Master_1000RegistersBatch)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
