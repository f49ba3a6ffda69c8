// What clients may make the host hold: connection slots (logged-in clients,
// connections still logging in, connections of one address), the slow-down
// of failed logins per address, and the memory budget of batches.
// Shared by the accept loop and every session thread; thread-safe.
#ifndef QV_HOST_LIMITS_H
#define QV_HOST_LIMITS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "config.h"

class HostLimits {
public:
    explicit HostLimits(const HostConfig& cfg);

    // A new connection from addr may start its login now: counted as
    // logging in. False when the login pool is full, or addr holds its
    // share of it or its cap of connections.
    bool begin_login(uint32_t addr);
    // The login succeeded: the connection moves to the clients' pool;
    // false (still counted as logging in) when that pool is full.
    bool enter_clients(uint32_t addr);
    // The connection ended.
    void end(uint32_t addr, bool was_client);

    // Before a password or challenge is checked: how long this attempt
    // must wait (ms) because of earlier failures from addr; -1 when the
    // wait would pass limit_ms (the attempt is refused unchecked).
    int attempt_wait(uint32_t addr, int limit_ms);
    // The outcome of a checked attempt; true for the failure that starts
    // slowing addr down (to be logged once).
    bool attempt_result(uint32_t addr, bool ok);

    // Memory held for batches: reserve fails (reserving nothing) when it
    // would pass the host's budget.
    bool reserve(size_t bytes);
    void release(size_t bytes);
    size_t batch_budget() const { return batch_budget_; }

    // Set when the host stops: waits end early.
    std::atomic<bool> stopping{false};

private:
    struct Address {
        int logging_in = 0, clients = 0;
        int fails = 0;
        uint64_t next_ms = 0;  // earliest time of the next checked attempt
    };
    void forget_idle(uint32_t addr);

    std::mutex mutex_;
    std::map<uint32_t, Address> addrs_;
    int max_clients_, max_logins_, max_per_address_, login_share_;
    int logging_in_ = 0, clients_ = 0;
    size_t batch_budget_, memory_budget_;
    std::atomic<size_t> held_{0};
};

// One batch's share of the memory budget, given back when it ends. Data
// (buffers and replies that carry them) that would pass a budget is not
// held: the batch is marked over budget and its items fail. Texts (needed
// for the reply) are always counted; past the batch budget the batch is
// refused.
class BatchMemory {
public:
    explicit BatchMemory(HostLimits* limits) : limits_(limits) {}
    ~BatchMemory();
    BatchMemory(const BatchMemory&) = delete;
    BatchMemory& operator=(const BatchMemory&) = delete;

    // Counts data bytes; false (nothing held) when over a budget.
    bool data(size_t bytes);
    // Counts text bytes; false when the texts alone pass the batch budget.
    bool texts(size_t bytes);
    bool over() const { return over_; }
    size_t held() const { return held_; }

private:
    HostLimits* limits_;
    size_t held_ = 0, text_bytes_ = 0, reserved_ = 0;
    bool over_ = false;
};

#endif
