// Helpers of the ARCNET tests: a bus directory of the test's own, a station
// on it driven by the test, and arcnetsim as a child process.
#ifndef QV_TESTS_ARCNET_SUPPORT_H
#define QV_TESTS_ARCNET_SUPPORT_H

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/arcnet.h"
#include "platform/paths.h"

extern char** environ;

namespace arctest {

// A fresh bus directory in QV_ARCNET_DIR for the life of the object.
class BusDir {
public:
    BusDir() {
        char dir[] = "/tmp/arcbusXXXXXX";
        if (mkdtemp(dir)) path_ = dir;
        setenv("QV_ARCNET_DIR", path_.c_str(), 1);
    }
    ~BusDir() {
        unsetenv("QV_ARCNET_DIR");
        if (!path_.empty()) plat_remove_tree(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A station of the bus the test drives packet by packet.
class Station {
public:
    explicit Station(int node) {
        card_ = plat_arcnet_open("arc0", nullptr);
        unsigned char dcb[PLAT_ARCNET_DCB_SIZE] = {static_cast<unsigned char>(node)};
        init_error_ = plat_arcnet_ioctl(card_, PLAT_ARCNET_IOCTL_INIT, dcb, sizeof dcb, nullptr, 0, nullptr);
    }
    ~Station() { plat_arcnet_close(card_); }
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    uint32_t init_error() const { return init_error_; }
    PlatArcnet* card() { return card_; }
    // One packet within timeout_ms, or an empty vector.
    std::vector<uint8_t> read(int timeout_ms) {
        const unsigned char ms[4] = {static_cast<unsigned char>(timeout_ms), static_cast<unsigned char>(timeout_ms >> 8),
                                     static_cast<unsigned char>(timeout_ms >> 16), 0};
        plat_arcnet_ioctl(card_, PLAT_ARCNET_IOCTL_READ_TIMEOUT, ms, sizeof ms, nullptr, 0, nullptr);
        std::vector<uint8_t> buf(PLAT_ARCNET_MAX_PACKET);
        size_t got = 0;
        if (plat_arcnet_read(card_, buf.data(), buf.size(), &got) != 0) return {};
        buf.resize(got);
        return buf;
    }
    uint32_t write(const std::vector<uint8_t>& packet) {
        size_t written = 0;
        return plat_arcnet_write(card_, packet.data(), packet.size(), &written);
    }

private:
    PlatArcnet* card_ = nullptr;
    uint32_t init_error_ = 0;
};

// build/bin/arcnetsim on the current QV_ARCNET_DIR with a table written
// from `table`; ok() once it reported that it serves.
class SimProcess {
public:
    explicit SimProcess(const std::string& table, std::vector<std::string> extra = {}) {
        char dir[] = "/tmp/arcsimXXXXXX";
        if (!mkdtemp(dir)) return;
        dir_ = dir;
        const std::string path = dir_ + "/stations.txt";
        if (FILE* f = std::fopen(path.c_str(), "w")) {
            std::fputs(table.c_str(), f);
            std::fclose(f);
        }
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> args = {std::string(QV_BIN_DIR) + "/arcnetsim", "-t", path};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        out_ = out[0];
        ok_ = read_line(10000).rfind("arcnetsim: serving", 0) == 0;
    }
    ~SimProcess() {
        stop();
        if (out_ >= 0) close(out_);
        if (!dir_.empty()) plat_remove_tree(dir_.c_str());
    }
    bool ok() const { return ok_; }
    // The next line of its standard output within timeout_ms ("" on time-out).
    std::string read_line(int timeout_ms) {
        std::string line;
        char c;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (pid_ > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            struct pollfd p {out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            if (::read(out_, &c, 1) != 1) return "";
            if (c == '\n') return line;
            line += c;
        }
        return "";
    }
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
    int out_ = -1;
    bool ok_ = false;
    std::string dir_;
};

} // namespace arctest

#endif
