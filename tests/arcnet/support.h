// Helpers of the ARCNET tests: a bus directory of the test's own, a station
// on it driven by the test, and arcnetsim as a child process.
#ifndef QV_TESTS_ARCNET_SUPPORT_H
#define QV_TESTS_ARCNET_SUPPORT_H

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/arcnet.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tests/support/child_process.h"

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
// from `table`; ok() once it reported that it serves. Its output goes to a
// file that read_line follows.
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
        std::vector<std::string> args = {std::string(QV_BIN_DIR) + "/arcnetsim", "-t", path};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<const char*> argv;
        for (auto& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        pid_ = plat_process_start(argv.data(), nullptr, (dir_ + "/out.txt").c_str());
        ok_ = read_line(10000).rfind("arcnetsim: serving", 0) == 0;
    }
    ~SimProcess() {
        stop();
        if (!dir_.empty()) plat_remove_tree(dir_.c_str());
    }
    bool ok() const { return ok_; }
    // The next whole line of its output within timeout_ms ("" on time-out).
    std::string read_line(int timeout_ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (pid_ > 0) {
            std::ifstream in(dir_ + "/out.txt");
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const size_t nl = text.find('\n', seen_);
            if (nl != std::string::npos) {
                std::string line = text.substr(seen_, nl - seen_);
                seen_ = nl + 1;
                return line;
            }
            if (std::chrono::steady_clock::now() >= end) return "";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }
    void stop() {
        qvtest::end_process(pid_);
        pid_ = -1;
    }

private:
    long pid_ = -1;
    size_t seen_ = 0;
    bool ok_ = false;
    std::string dir_;
};

} // namespace arctest

#endif
