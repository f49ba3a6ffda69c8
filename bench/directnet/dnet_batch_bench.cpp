// Time of DirectNET batches against dnetsim on a pseudo-terminal.
//
// BM_MergedRead/0: 100 consecutive V-memory words, merged into one read
//   exchange, the simulator answering at once: the engine, line and
//   simulator cost.
// BM_MergedRead/9600: the same with the simulator holding each answer back
//   by the time its bytes and the request's take at 9600 baud (10 bits a
//   character). line_ms is that line time: the exchange moves 442
//   characters (enquiry 3 + 4, header 18 + ACK 2, two blocks of 256 and
//   144 digits with 5 framing bytes each, 2 ACKs, EOT 2 + 1), 460.4 ms.
// BM_SilentSlave: one read from a node that never answers: one enquiry
//   time-out, 500 + 4 x 50 ms.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "networks/directnet/dquarvo.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace {

constexpr int kWords = 100;
constexpr int kLineChars = 442;

// dnetsim with a table of kWords words at V2000 on node 1, on its own pseudo-terminal.
class Sim {
public:
    explicit Sim(int baud) {
        char dir[] = "/tmp/dnetbenchXXXXXX";
        if (!mkdtemp(dir)) return;
        dir_ = dir;
        std::string table = "1 V2000";
        for (int i = 0; i < kWords; ++i) table += " " + std::to_string(1000 + i);
        if (FILE* f = std::fopen((dir_ + "/table").c_str(), "w")) {
            std::fprintf(f, "%s\n", table.c_str());
            std::fclose(f);
        }
        const std::string bin = std::string(QV_BIN_DIR) + "/dnetsim", t = dir_ + "/table", b = std::to_string(baud);
        const char* argv[] = {bin.c_str(), "-t", t.c_str(), "-b", b.c_str(), nullptr};
        pid_ = plat_process_start(argv, nullptr, (dir_ + "/out").c_str());
        const std::string prefix = "dnetsim: serving ";
        for (int i = 0; i < 100 && path_.empty(); ++i) {
            plat_sleep_ms(20);
            char line[256] = "";
            if (FILE* f = std::fopen((dir_ + "/out").c_str(), "r")) {
                if (std::fgets(line, sizeof line, f) && std::string(line).rfind(prefix, 0) == 0)
                    path_ = std::string(line + prefix.size(), std::string(line).find('\n') - prefix.size());
                std::fclose(f);
            }
        }
    }
    ~Sim() {
        if (pid_ > 0) {
            int st = 0;
            plat_process_terminate(pid_);
            plat_process_wait(pid_, 5000, &st);
        }
        std::remove((dir_ + "/table").c_str());
        std::remove((dir_ + "/out").c_str());
        rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    long pid_ = -1;
    std::string dir_, path_;
};

void BM_MergedRead(benchmark::State& state) {
    const int baud = static_cast<int>(state.range(0));
    Sim sim(baud);
    DnetConn c;
    if (sim.path().empty() || dnet_open(&c, sim.path().c_str(), 9600, 2, 1, 8, DNET_MODE_ASCII) != 0) {
        state.SkipWithError("dnetsim did not start");
        return;
    }
    int failures = 0;
    size_t exchanges = 0;
    for (auto _ : state) {
        dnet_reset(&c);
        for (int i = 0; i < kWords; ++i) dnet_queue_read(&c, 1, '1', 0x401 + i, 2);
        dnet_flush(&c);
        exchanges = c.queue.size();
        uint8_t word[2];
        for (int i = 0; i < kWords; ++i)
            if (dnet_lookup(&c, 1, '1', 0x401 + i, word, 2) != 0) ++failures;
    }
    state.counters["exchanges"] = static_cast<double>(exchanges);
    state.counters["failures"] = failures;
    state.counters["line_ms"] = baud > 0 ? kLineChars * 10 * 1000.0 / baud : 0;
    dnet_close(&c);
}

void BM_SilentSlave(benchmark::State& state) {
    Sim sim(0);
    DnetConn c;
    if (sim.path().empty() || dnet_open(&c, sim.path().c_str(), 9600, 2, 1, 8, DNET_MODE_ASCII) != 0) {
        state.SkipWithError("dnetsim did not start");
        return;
    }
    for (auto _ : state) {
        dnet_reset(&c);
        dnet_queue_read(&c, 9, '1', 0x401, 2);
        dnet_flush(&c);
    }
    state.counters["status"] = c.queue.empty() ? -1 : c.queue[0].status;
    state.counters["expected_ms"] = 500 + 4 * 50;
    dnet_close(&c);
}

BENCHMARK(BM_MergedRead)->Arg(0)->Arg(9600)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SilentSlave)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
