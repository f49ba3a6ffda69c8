// Runs build/bin/skv5sim as a child process with a table, serving a
// pseudo-terminal reached through a symbolic link in a temp dir.
#ifndef QV_TESTS_SKV5_SIM_RUN_H
#define QV_TESTS_SKV5_SIM_RUN_H

#include <chrono>
#include <string>
#include <thread>

#include "platform/process.h"
#include "tests/support/test_files.h"

namespace skv5test {

class SimRun {
public:
    explicit SimRun(const std::string& table) : dir_("skv5sim") {
        qvtest::write_file(dir_.file("table.txt"), table);
        std::string sim = std::string(QV_BIN_DIR) + "/skv5sim";
        std::string table_path = dir_.file("table.txt"), link = port();
        const char* argv[] = {sim.c_str(), "-t", table_path.c_str(), "-l", link.c_str(), nullptr};
        pid_ = plat_process_start(argv, nullptr, dir_.file("sim.log").c_str());
        // The link appears once the line is open.
        for (int i = 0; i < 500 && pid_ > 0 && !qvtest::file_exists(link); i++)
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
    }
    SimRun(const SimRun&) = delete;
    SimRun& operator=(const SimRun&) = delete;

    bool ok() const { return pid_ > 0 && qvtest::file_exists(port()); }
    std::string port() const { return dir_.file("line"); }
    std::string log() const { return qvtest::read_file(dir_.file("sim.log")); }

private:
    qvtest::TempDir dir_;
    long pid_ = -1;
};

} // namespace skv5test

#endif
