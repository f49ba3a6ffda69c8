// Throughput of the INI database and of the db network's batch path.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "networks/db/pd_ini.h"
#include "tests/plughost/test_host.h"

namespace {

// 100 devices of 100 items each.
constexpr int kDevices = 100;
constexpr int kItems = 100;

// Returns "1" to "n". The strings serve both as device sections and as item keys, so names[d]
// needs kDevices ≤ kItems.
std::vector<std::string> numbers(int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(std::to_string(i + 1));
    return v;
}

void BM_GetDouble(benchmark::State& state) {
    pd_ini* db = pd_ini_new();
    auto names = numbers(kItems);
    for (int d = 0; d < kDevices; ++d)
        for (int i = 0; i < kItems; ++i) pd_ini_set_double(db, names[d].c_str(), names[i].c_str(), i * 0.5);
    double sum = 0;
    for (auto _ : state) {
        for (int d = 0; d < kDevices; ++d)
            for (int i = 0; i < kItems; ++i) sum += pd_ini_get_double(db, names[d].c_str(), names[i].c_str(), 0);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kDevices * kItems);
    pd_ini_free(db);
}
BENCHMARK(BM_GetDouble);

void BM_ParseText(benchmark::State& state) {
    std::string text;
    auto names = numbers(kItems);
    for (int d = 0; d < kDevices; ++d) {
        text += "[" + names[d] + "]\r\n";
        // Values here are i plus one half: item "3" reads 2.500000. Lines end in CRLF and each
        // section ends with a blank line.
        for (int i = 0; i < kItems; ++i) text += names[i] + "=" + std::to_string(i) + ".500000\r\n";
        text += "\r\n";
    }
    for (auto _ : state) {
        pd_ini* db = pd_ini_new();
        // Creating and freeing the database is timed along with the parse.
        benchmark::DoNotOptimize(pd_ini_parse(db, text.data(), text.size()));
        pd_ini_free(db);
    }
    state.SetItemsProcessed(state.iterations() * kDevices * kItems);
}
BENCHMARK(BM_ParseText);

// One batch of 10,000 float reads through the plugin's slots, as the host runs it.
void BM_PluginReadBatch(benchmark::State& state) {
    char tmpl[] = "/tmp/dbbench_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string file = dir + "/bench.db";
    {
        qvtest::TestHost host(qvtest::plugin_path("drv_db"));
        Network* net = host.create("db");
        if (!net) {
            state.SkipWithError("drv_db not loaded");
            return;
        }
        host.set_string(net, "filename", file.c_str());
        host.connect(net);
        auto names = numbers(kItems);
        std::vector<Device> devs(kDevices);
        // hardware points into names, which outlives every use of devs.
        for (int d = 0; d < kDevices; ++d) devs[d].hardware = const_cast<char*>(names[d].c_str());
        for (int d = 0; d < kDevices; ++d)
            for (int i = 0; i < kItems; ++i) net->write_float(net, &devs[d], names[i].c_str(), "", i * 0.5);
        // One flush stores the 10,000 values before timing starts.
        net->flush(net);
        double sum = 0;
        for (auto _ : state) {
            for (int d = 0; d < kDevices; ++d)
                for (int i = 0; i < kItems; ++i) net->request_float(net, &devs[d], names[i].c_str(), "");
            // All 10,000 queued reads go out in a single flush, and the results are read back
            // afterwards.
            net->flush(net);
            for (int d = 0; d < kDevices; ++d)
                for (int i = 0; i < kItems; ++i) {
                    double v;
                    net->result_float(net, &devs[d], names[i].c_str(), "", &v);
                    sum += v;
                }
        }
        benchmark::DoNotOptimize(sum);
        state.SetItemsProcessed(state.iterations() * kDevices * kItems);
    }
    // Removes the temporary directory together with bench.db.
    std::system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_PluginReadBatch);

} // namespace
