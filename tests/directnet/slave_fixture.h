// dnetsim's slave served on a pseudo-terminal by a thread of the test, and
// a connection of the protocol layer opened on it.
#ifndef QV_TESTS_DIRECTNET_SLAVE_FIXTURE_H
#define QV_TESTS_DIRECTNET_SLAVE_FIXTURE_H

#include <atomic>
#include <thread>

#include "dnet_slave.h"

namespace dnettest {

class SlaveOnPty {
public:
    // Opens the pair; start() begins serving (set up slave() first).
    SlaveOnPty() {
        PlatLineConfig config{nullptr, {}, 0, nullptr};
        int err = 0;
        line_ = plat_line_serve(&config, &err);
    }
    ~SlaveOnPty() {
        stop();
        plat_line_close(line_);
    }
    bool ok() const { return line_ != nullptr; }
    const char* path() const { return plat_line_path(line_); }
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
    DnetSlave slave_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace dnettest

#endif
