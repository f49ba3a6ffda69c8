// Holding-register reads of one unit at consecutive addresses against
// modbussim on loopback, through drv_modbus next to libmodbus's own client:
// - the same transactions: 920 registers through the plugin with the
//   default settings (block merging makes them 8 transactions of 115) and
//   libmodbus's 8 x 115 (BM_DrvModbus_Registers/920/1 against
//   BM_Libmodbus_8x115Registers);
// - 1,000 registers through the plugin with max_outstanding 8 (9 blocks,
//   up to 8 in flight) and libmodbus's 8 x 125 (BM_DrvModbus_Registers/1000/8
//   against BM_Libmodbus_1000Registers).
// Compare with both ends on one core:
//   taskset -c 0 build/bench/bin/modbus_bench
#include <benchmark/benchmark.h>
#include <modbus.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "peer.h"
#include "plugin/loader.h"
#include "plugin/status.h"

namespace {

constexpr int kRegisters = 1000;

// The least host a network plugin needs: one network type, no daemon.
NetworkFactory g_factory = nullptr;
const NetworkType* g_type = nullptr;
Network* svc_alloc(int size) { return static_cast<Network*>(calloc(1, static_cast<size_t>(size))); }
void svc_init(Network*, void*, const NetworkType* type) { g_type = type; }
// The plugin registers modbus/tcp and modbus/rtu: the bench takes the TCP one.
void svc_register(const char* name, NetworkFactory f) {
    if (strcmp(name, "modbus/tcp") == 0) g_factory = f;
}
void svc_unregister(const char*) {}
void svc_log(const char*, ...) {}
const char* svc_dir() { return "/tmp"; }

// Time the server process has spent on a CPU, in nanoseconds (0 when the
// system does not tell). Reported next to the client's CPU time, so that
// the comparison holds on a machine that is busy with other work, where
// real time also counts other programs' time slices on the pinned core.
uint64_t server_cpu_ns(pid_t pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/schedstat", static_cast<int>(pid));
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    unsigned long long ns = 0;
    if (fscanf(f, "%llu", &ns) != 1) ns = 0;
    fclose(f);
    return ns;
}

void report_server_cpu(benchmark::State& state, pid_t pid, uint64_t before) {
    const uint64_t after = server_cpu_ns(pid);
    if (after > before && state.iterations() > 0)
        state.counters["server_cpu_us"] = static_cast<double>(after - before) / 1000.0 / static_cast<double>(state.iterations());
}

// One modbussim for the whole run, holding registers 0..999 = their address.
mbtest::SimProcess& server() {
    static std::unique_ptr<mbtest::SimProcess> sim = [] {
        std::string values = "holding:0=";
        for (int i = 0; i < kRegisters; ++i) values += std::to_string(i) + (i + 1 < kRegisters ? "," : "");
        return std::make_unique<mbtest::SimProcess>(std::vector<std::string>{values});
    }();
    return *sim;
}

// drv_modbus loaded with the bench's own minimal host, one network.
struct LoadedPlugin {
    PluginFile file;
    const PluginInfo* info = nullptr;
    Network* net = nullptr;
    explicit LoadedPlugin(int max_outstanding = 1) {
        if (plugin_file_open(QV_LIB_DIR "/drv_modbus.so", &file, nullptr) != PLUGIN_LOADED) return;
        info = file.info;
        HostApi api{};
        api.status_error = host_status_error;
        api.status_ok = host_status_ok;
        api.network_alloc = svc_alloc;
        api.network_init = svc_init;
        api.register_network_type = svc_register;
        api.unregister_network_type = svc_unregister;
        api.config_dir = svc_dir;
        api.log_error = svc_log;
        api.log_info = svc_log;
        info->init(api);
        net = g_factory(nullptr);
        g_type->set_string(net, "address", "127.0.0.1");
        g_type->set_integer(net, "port", server().port());
        g_type->set_integer(net, "max_outstanding", max_outstanding);
    }
    ~LoadedPlugin() {
        if (!info) return;
        net->disconnect(net);
        net->destroy(net);
        free(net);
        info->unload();
        plugin_file_close(&file);
    }
};

std::vector<std::string> item_names(int count = kRegisters) {
    std::vector<std::string> names;
    char name[16];
    for (int a = 0; a < count; ++a) {
        snprintf(name, sizeof(name), "3%05d", a);
        names.push_back(name);
    }
    return names;
}

// One batch as the host runs it: queue, flush, results, reset; range(0)
// registers from 0, range(1) the option max_outstanding.
void BM_DrvModbus_Registers(benchmark::State& state) {
    if (!server().running()) {
        state.SkipWithError("modbussim did not start");
        return;
    }
    LoadedPlugin p(static_cast<int>(state.range(1)));
    if (!p.net || !status_is_ok(p.net->connect(p.net))) {
        state.SkipWithError("cannot load drv_modbus.so or connect");
        return;
    }
    Network* net = p.net;
    Device dev{};
    dev.hardware = const_cast<char*>("1");
    const std::vector<std::string> names = item_names(static_cast<int>(state.range(0)));
    long sum = 0;
    const uint64_t server_before = server_cpu_ns(server().pid());
    for (auto _ : state) {
        for (const auto& n : names) net->request_integer(net, &dev, n.c_str(), "");
        if (!status_is_ok(net->flush(net))) {
            state.SkipWithError("flush failed");
            break;
        }
        for (const auto& n : names) {
            int v = 0;
            net->result_integer(net, &dev, n.c_str(), "", &v);
            sum += v;
        }
        net->reset(net);
    }
    report_server_cpu(state, server().pid(), server_before);
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DrvModbus_Registers)->Args({920, 1})->Args({1000, 8})->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same batch without the flush: what the 2,000 slot calls cost.
void BM_DrvModbus_1000Items_NoTraffic(benchmark::State& state) {
    LoadedPlugin p;
    if (!p.net) {
        state.SkipWithError("cannot load drv_modbus.so");
        return;
    }
    Network* net = p.net;
    Device dev{};
    dev.hardware = const_cast<char*>("1");
    const std::vector<std::string> names = item_names();
    long sum = 0;
    for (auto _ : state) {
        for (const auto& n : names) net->request_integer(net, &dev, n.c_str(), "");
        for (const auto& n : names) {
            int v = 0;
            net->result_integer(net, &dev, n.c_str(), "", &v);
            sum += v;
        }
        net->reset(net);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kRegisters);
}
BENCHMARK(BM_DrvModbus_1000Items_NoTraffic)->Unit(benchmark::kMicrosecond)->UseRealTime();

// libmodbus reading `total` registers from 0 in requests of `per_request`.
void libmodbus_reads(benchmark::State& state, int total, int per_request) {
    if (!server().running()) {
        state.SkipWithError("modbussim did not start");
        return;
    }
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", server().port());
    if (!ctx || modbus_connect(ctx) != 0) {
        state.SkipWithError("libmodbus cannot connect");
        if (ctx) modbus_free(ctx);
        return;
    }
    uint16_t regs[kRegisters];
    long sum = 0;
    const uint64_t server_before = server_cpu_ns(server().pid());
    for (auto _ : state) {
        for (int start = 0; start < total; start += per_request) {
            const int n = start + per_request <= total ? per_request : total - start;
            if (modbus_read_registers(ctx, start, n, regs + start) != n) {
                state.SkipWithError((std::string("read failed: ") + std::to_string(start) + " " + modbus_strerror(errno)).c_str());
                break;
            }
        }
        for (int i = 0; i < total; ++i) sum += regs[i];
    }
    report_server_cpu(state, server().pid(), server_before);
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * total);
    modbus_close(ctx);
    modbus_free(ctx);
}

void BM_Libmodbus_1000Registers(benchmark::State& state) { libmodbus_reads(state, kRegisters, 125); }
BENCHMARK(BM_Libmodbus_1000Registers)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Libmodbus_8x115Registers(benchmark::State& state) { libmodbus_reads(state, 8 * 115, 115); }
BENCHMARK(BM_Libmodbus_8x115Registers)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One 115-register transaction, to set against modbus_master_bench's.
void BM_Libmodbus_Read115Registers(benchmark::State& state) {
    if (!server().running()) {
        state.SkipWithError("modbussim did not start");
        return;
    }
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", server().port());
    if (!ctx || modbus_connect(ctx) != 0) {
        state.SkipWithError("libmodbus cannot connect");
        if (ctx) modbus_free(ctx);
        return;
    }
    uint16_t regs[115];
    for (auto _ : state) {
        if (modbus_read_registers(ctx, 0, 115, regs) != 115) {
            state.SkipWithError(modbus_strerror(errno));
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 115);
    modbus_close(ctx);
    modbus_free(ctx);
}
BENCHMARK(BM_Libmodbus_Read115Registers)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
