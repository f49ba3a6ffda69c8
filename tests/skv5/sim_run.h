// Runs build/bin/skv5sim as a child process with a table, serving a
// pseudo-terminal reached through a symbolic link in a temp dir.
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

namespace skv5test {

class SimRun {
public:
    explicit SimRun(const std::string& table) {
        char dir[512];
        if (plat_private_dir("skv5sim", dir, sizeof dir) != 0) return;
        dir_ = dir;
        std::ofstream(file("table.txt"), std::ios::binary) << table;
        std::string sim = std::string(QV_BIN_DIR) + "/skv5sim";
        std::string table_path = file("table.txt"), link = port();
        const char* argv[] = {sim.c_str(), "-t", table_path.c_str(), "-l", link.c_str(), nullptr};
        pid_ = plat_process_start(argv, nullptr, file("sim.log").c_str());
        // The link appears once the line is open.
        for (int i = 0; i < 500 && pid_ > 0 && !std::filesystem::exists(link); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~SimRun() {
        if (pid_ > 0) {
            int status = 0;
            plat_process_terminate(pid_);
            if (plat_process_wait(pid_, 10000, &status) != 1) {
                plat_process_kill(pid_);
                plat_process_wait(pid_, -1, &status);
            }
        }
        if (!dir_.empty()) plat_remove_tree(dir_.c_str());
    }
    SimRun(const SimRun&) = delete;
    SimRun& operator=(const SimRun&) = delete;

    bool ok() const { return pid_ > 0 && std::filesystem::exists(port()); }
    std::string port() const { return file("line"); }
    std::string log() const {
        std::stringstream ss;
        ss << std::ifstream(file("sim.log")).rdbuf();
        return ss.str();
    }

private:
    std::string file(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
    long pid_ = -1;
};

} // namespace skv5test

#endif
