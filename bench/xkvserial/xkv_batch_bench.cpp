// Time of a 20-read batch of the XKV serial engine against xkvsim, with the
// engine's real waits (100 ms before each read request, 2 s answer time-out).
//
// BM_ReadBatch/0: the simulator answers at once, so the batch costs the
//   20 pre-send waits plus the engine's own work: compare with 20 x 100 ms.
// BM_ReadBatch/2400: the simulator holds each answer back by the time the
//   request (5 characters) and the answer (9) take on a 2400 baud line at 11
//   bits a character (64.2 ms): compare with 20 x (100 ms + 64.2 ms).
// BM_ReadBatch/-1: no pre-send waits at all (a test timing), the simulator
//   answering at once: what the engine, the line and the simulator cost.
//
// Counter overhead_ms: per exchange, the measured time less the line time
// and the fixed waits (expected_ms / 20): what the engine, the
// pseudo-terminal and the simulator add. Run pinned to one core:
//   taskset -c 0 build/bench/bin/bench_xkvserial
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/xkvserial/sim_process.h"
#include "xkvser.h"

namespace {

void BM_ReadBatch(benchmark::State& state) {
    const int baud = static_cast<int>(state.range(0)) > 0 ? static_cast<int>(state.range(0)) : 0;
    const bool no_waits = state.range(0) < 0;
    std::string table;
    for (int sp = 1; sp <= 20; ++sp) table += "A " + std::to_string(sp) + " 1\n";
    std::vector<std::string> extra;
    if (baud > 0) extra = {"-b", std::to_string(baud)};
    xkvtest::SimProcess sim(table, extra);
    if (!sim.ok()) {
        state.SkipWithError("xkvsim did not start");
        return;
    }
    XkvSerialLink* link = xkvser_link_new();
    if (xkvser_open(link, sim.path().c_str(), 2400) != 0) {
        state.SkipWithError("cannot open the simulator's line");
        xkvser_link_free(link);
        return;
    }
    if (no_waits) {
        XkvSerialTiming t{0, 0, 2000};
        xkvser_set_timing(link, &t);
    }
    int failures = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        xkvser_reset(link);
        for (int sp = 1; sp <= 20; ++sp) xkvser_queue_read(link, 'A', sp);
        xkvser_flush(link);
        for (int sp = 1; sp <= 20; ++sp)
            if (xkvser_result(link, 'A', sp, nullptr) != 0) ++failures;
    }
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    double line_ms = baud > 0 ? (5 + 9) * 11 * 1000.0 / baud : 0;
    double expected_ms = 20 * ((no_waits ? 0 : 100) + line_ms);
    state.counters["expected_ms"] = expected_ms;
    state.counters["overhead_ms"] = (elapsed.count() / static_cast<double>(state.iterations()) - expected_ms) / 20;
    state.counters["failures"] = failures;
    xkvser_link_free(link);
}

BENCHMARK(BM_ReadBatch)->Arg(-1)->Arg(0)->Arg(2400)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
