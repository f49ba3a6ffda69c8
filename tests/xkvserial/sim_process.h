// Runs build/bin/xkvsim as a child process on a pseudo-terminal of its own
// and learns the path it serves from its first line of output.
#ifndef QV_TESTS_XKV_SIM_PROCESS_H
#define QV_TESTS_XKV_SIM_PROCESS_H

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace xkvtest {

class SimProcess {
public:
    // Starts xkvsim with a table file written from `table` and extra arguments.
    explicit SimProcess(const std::string& table, std::vector<std::string> extra = {}) {
        char dir[] = "/tmp/xkvsimXXXXXX";
        if (!mkdtemp(dir)) return;
        dir_ = dir;
        std::string path = dir_ + "/table.txt";
        FILE* f = std::fopen(path.c_str(), "w");
        if (!f) return;
        std::fputs(table.c_str(), f);
        std::fclose(f);

        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> args = {std::string(QV_BIN_DIR) + "/xkvsim", "-t", path};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        // First line: "xkvsim: serving <path>", within two seconds.
        std::string line;
        char c;
        struct pollfd p {out[0], POLLIN, 0};
        while (pid_ > 0 && poll(&p, 1, 2000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        const std::string prefix = "xkvsim: serving ";
        if (line.rfind(prefix, 0) == 0) path_ = line.substr(prefix.size());
    }
    ~SimProcess() {
        stop();
        if (!dir_.empty()) {
            std::remove((dir_ + "/table.txt").c_str());
            rmdir(dir_.c_str());
        }
    }
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    // Ends the simulator: its line vanishes.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st;
            waitpid(pid_, &st, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    std::string dir_, path_;
};

} // namespace xkvtest

#endif
