// The queue in front of one network: batches (and the host's connect and
// disconnect) take the network one at a time, in this order:
//
// - A priority batch goes before every waiting normal batch; priority
//   batches among themselves, and normal batches among themselves, are
//   served in arrival order.
// - So that a stream of priority batches cannot starve the normal ones, at
//   most NET_PRIORITY_RUN priority batches in a row are served while a
//   normal batch waits; then the oldest normal batch goes, and the count
//   starts again.
// - The network passes straight from the one who releases it to the next
//   in this order: a newcomer never slips in ahead of those that wait. A
//   normal batch that was handed the network but has not started yet (its
//   thread waits for the processor) still counts as waiting: a priority
//   batch that arrives then takes the network first, and the normal batch
//   stays the first in line.
//
// A normal batch therefore waits at most for the holder, the normal batches
// ahead of it and NET_PRIORITY_RUN priority batches for each of them; a
// priority batch for the holder, the priority batches ahead of it and one
// normal batch for every NET_PRIORITY_RUN of those.
#ifndef QV_HOST_NETQUEUE_H
#define QV_HOST_NETQUEUE_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

// Priority batches served in a row while a normal batch waits.
constexpr int NET_PRIORITY_RUN = 4;

// One who waits for the network.
struct NetWaiter {
    std::condition_variable cv;
    bool granted = false;
    bool priority = false;
};

// The order rule alone: who is next, without threads.
class NetOrder {
public:
    void arrive(NetWaiter* w, bool priority) {
        w->priority = priority;
        (priority ? priority_ : normal_).push_back(w);
    }
    // Removes and gives the next to be served; null when nobody waits.
    NetWaiter* next();
    // Whether a priority batch that arrives now may go before the normal
    // one that next() just gave (it has not started yet), by the rule.
    bool may_pass() const { return passes_ < NET_PRIORITY_RUN; }
    // The priority batch goes first: w, the normal one next() gave, is the
    // first normal waiter again.
    void pass(NetWaiter* w);
    size_t waiting(bool priority) const { return (priority ? priority_ : normal_).size(); }

private:
    std::deque<NetWaiter*> normal_, priority_;
    int run_ = 0;     // priority batches served in a row while a normal one waited
    int passes_ = 0;  // run_ before the last normal batch was given
};

class NetQueue {
public:
    // Returns when the caller has the network.
    void lock(bool priority);
    // Passes the network to the next waiter, or leaves it free.
    void unlock();
    // Waiters of one class (for tests).
    size_t waiting(bool priority);

private:
    std::mutex mutex_;
    bool busy_ = false;
    NetWaiter* handed_ = nullptr;  // a normal batch handed the network, not started
    NetOrder order_;
};

// Holds a network's queue for a scope.
class NetHold {
public:
    NetHold(NetQueue& q, bool priority) : q_(q) { q_.lock(priority); }
    ~NetHold() { q_.unlock(); }
    NetHold(const NetHold&) = delete;
    NetHold& operator=(const NetHold&) = delete;

private:
    NetQueue& q_;
};

#endif
