// dnetsim's slave served by a thread of the test on a pseudo-terminal (on
// Windows: on the far end of a null-modem pair of COM ports, whose near end
// is the path), and a connection of the protocol layer opened on it.
#ifndef QV_TESTS_DIRECTNET_SLAVE_FIXTURE_H
#define QV_TESTS_DIRECTNET_SLAVE_FIXTURE_H

#include <atomic>
#include <string>
#include <thread>

#include "dnet_slave.h"
#ifdef _WIN32
#include "tests/support/com_pair.h"
#endif

namespace dnettest {

class SlaveOnPty {
public:
    // Opens the pair; start() begins serving (set up slave() first).
    SlaveOnPty() {
        PlatLineConfig config{nullptr, {9600, PLAT_PARITY_NONE, 1, 8}, 0, nullptr};
#ifdef _WIN32
        qvtest::ComPair pair;
        if ((pair_ = qvtest::claim_com_pair(&pair)) < 0) return;
        config.device = pair.far_end.c_str();
        path_ = pair.near_end;
#endif
        int err = 0;
        line_ = plat_line_serve(&config, &err);
        if (line_ && path_.empty()) path_ = plat_line_path(line_);
    }
    ~SlaveOnPty() {
        stop();
        plat_line_close(line_);
#ifdef _WIN32
        qvtest::release_com_pair(pair_);
#endif
    }
    bool ok() const { return line_ != nullptr; }
    const char* path() const { return path_.c_str(); }
    DnetSlave& slave() { return slave_; }
    void start() {
        thread_ = std::thread([this] { dnet_slave_serve(slave_, line_, 0, false, stop_); });
    }
    // Ends serving; the slave's memory may then be read.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    PlatLine* line_ = nullptr;
    std::string path_;
    int pair_ = -1;
    DnetSlave slave_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace dnettest

#endif
