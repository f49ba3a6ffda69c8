// Runs build/bin/skv5sim as a child process with a table, serving a
// pseudo-terminal reached through a symbolic link in a temp dir (on
// Windows: the far end of a null-modem pair of COM ports, whose near end is
// the port).
#ifndef QV_TESTS_SKV5_SIM_RUN_H
#define QV_TESTS_SKV5_SIM_RUN_H

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "platform/process.h"
#include "tests/support/child_process.h"
#ifdef _WIN32
#include "tests/support/com_pair.h"
#endif

namespace skv5test {

class SimRun {
public:
    explicit SimRun(const std::string& table) {
        char dir[512];
        if (plat_private_dir("skv5sim", dir, sizeof dir) != 0) return;
        dir_ = dir;
        std::ofstream(file("table.txt"), std::ios::binary) << table;
        std::string sim = std::string(QV_BIN_DIR) + "/skv5sim";
        std::string table_path = file("table.txt"), link = file("line");
#ifdef _WIN32
        qvtest::ComPair pair;
        if ((pair_ = qvtest::claim_com_pair(&pair)) < 0) return;
        const char* argv[] = {sim.c_str(), "-t", table_path.c_str(), "-d", pair.far_end.c_str(), nullptr};
        port_ = pair.near_end;
#else
        const char* argv[] = {sim.c_str(), "-t", table_path.c_str(), "-l", link.c_str(), nullptr};
        port_ = link;
#endif
        pid_ = plat_process_start(argv, nullptr, file("sim.log").c_str());
        // The line is open once the link appears or skv5sim says it serves
        // (within ten seconds: a slow start under an emulator).
        for (int i = 0; i < 1000 && pid_ > 0 && !serving(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~SimRun() {
        qvtest::end_process(pid_);
        if (!dir_.empty()) plat_remove_tree(dir_.c_str());
#ifdef _WIN32
        qvtest::release_com_pair(pair_);
#endif
    }
    SimRun(const SimRun&) = delete;
    SimRun& operator=(const SimRun&) = delete;

    bool ok() const { return pid_ > 0 && serving(); }
    std::string port() const { return port_; }
    std::string log() const {
        std::stringstream ss;
        ss << std::ifstream(file("sim.log")).rdbuf();
        return ss.str();
    }

private:
    std::string file(const std::string& name) const { return dir_ + "/" + name; }

    bool serving() const {
        return std::filesystem::exists(file("line")) || log().find("skv5sim: serving ") != std::string::npos;
    }

    std::string dir_, port_;
    long pid_ = -1;
#ifdef _WIN32
    int pair_ = -1;  // the COM pair claimed for the line
#endif
};

} // namespace skv5test

#endif
