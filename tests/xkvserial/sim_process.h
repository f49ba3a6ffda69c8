// Runs build/bin/xkvsim as a child process on a line of its own and learns
// the path it serves from its first line of output. POSIX: xkvsim makes a
// pseudo-terminal. Windows: it serves the far end of a null-modem pair of
// COM ports, and the near end is the path (stopping it leaves the port
// there: kVanishes).
#ifndef QV_TESTS_XKV_SIM_PROCESS_H
#define QV_TESTS_XKV_SIM_PROCESS_H

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "tests/support/child_process.h"
#ifdef _WIN32
#include "tests/support/com_pair.h"
#endif

namespace xkvtest {

class SimProcess {
public:
#ifdef _WIN32
    static constexpr bool kVanishes = false;
#else
    static constexpr bool kVanishes = true;
#endif

    // Starts xkvsim with a table file written from `table` and extra arguments.
    explicit SimProcess(const std::string& table, std::vector<std::string> extra = {}) {
        char dir[512];
        if (plat_private_dir("xkvsim", dir, sizeof dir) != 0) return;
        dir_ = dir;
        std::ofstream(file("table.txt"), std::ios::binary) << table;
        std::vector<std::string> args = {std::string(QV_BIN_DIR) + "/xkvsim", "-t", file("table.txt")};
#ifdef _WIN32
        qvtest::ComPair pair;
        if ((pair_ = qvtest::claim_com_pair(&pair)) < 0) return;
        args.insert(args.end(), {"-d", pair.far_end});
#endif
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<const char*> argv;
        for (auto& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        pid_ = plat_process_start(argv.data(), nullptr, file("sim.log").c_str());
        // First line: "xkvsim: serving <path>", within ten seconds (a slow
        // start under an emulator), unless xkvsim ends first.
        const std::string prefix = "xkvsim: serving ";
        for (int i = 0; i < 1000 && pid_ > 0; i++) {
            std::string log = first_line();
            if (log.rfind(prefix, 0) == 0) {
#ifdef _WIN32
                path_ = pair.near_end;
#else
                path_ = log.substr(prefix.size());
#endif
                break;
            }
            int status = 0;
            if (plat_process_wait(pid_, 10, &status) == 1) {
                pid_ = -1;
                break;
            }
        }
    }
    ~SimProcess() {
        stop();
        if (!dir_.empty()) plat_remove_tree(dir_.c_str());
#ifdef _WIN32
        qvtest::release_com_pair(pair_);
#endif
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    // Ends the simulator: its line vanishes (where it can: kVanishes).
    void stop() {
        qvtest::end_process(pid_);
        pid_ = -1;
    }

private:
    std::string file(const std::string& name) const { return dir_ + "/" + name; }
    std::string first_line() const {
        std::ifstream in(file("sim.log"), std::ios::binary);
        std::string line;
        if (!std::getline(in, line) || in.eof()) return ""; // not a whole line yet
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }

    long pid_ = -1;
#ifdef _WIN32
    int pair_ = -1;  // the COM pair claimed for the line
#endif
    std::string dir_, path_;
};

} // namespace xkvtest

#endif
