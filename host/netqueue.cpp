// The queue in front of one network (the order rule is in netqueue.h).
#include "netqueue.h"

NetWaiter* NetOrder::next() {
    NetWaiter* w = nullptr;
    if (!priority_.empty() && (normal_.empty() || run_ < NET_PRIORITY_RUN)) {
        run_ = normal_.empty() ? 0 : run_ + 1;
        w = priority_.front();
        priority_.pop_front();
    } else if (!normal_.empty()) {
        passes_ = run_;
        run_ = 0;
        w = normal_.front();
        normal_.pop_front();
    }
    return w;
}

void NetOrder::pass(NetWaiter* w) {
    normal_.push_front(w);
    run_ = ++passes_;
}

void NetQueue::lock(bool priority) {
    std::unique_lock<std::mutex> g(mutex_);
    if (!busy_) {  // free: nobody waits, since unlock hands the network on
        busy_ = true;
        return;
    }
    if (priority && handed_ && order_.may_pass()) {
        // The normal batch handed the network has not started: it waits on
        // as the first in line, and this one takes the network.
        handed_->granted = false;
        order_.pass(handed_);
        handed_ = nullptr;
        return;
    }
    NetWaiter w;
    order_.arrive(&w, priority);
    w.cv.wait(g, [&w] { return w.granted; });
    if (handed_ == &w) handed_ = nullptr;  // started
}

void NetQueue::unlock() {
    std::lock_guard<std::mutex> g(mutex_);
    NetWaiter* w = order_.next();
    handed_ = w && !w->priority ? w : nullptr;
    if (!w) {
        busy_ = false;
        return;
    }
    // Still busy: the network passes to w. Notified under the mutex, since
    // w lives on its owner's stack and is gone once the owner sees granted.
    w->granted = true;
    w->cv.notify_one();
}

size_t NetQueue::waiting(bool priority) {
    std::lock_guard<std::mutex> g(mutex_);
    return order_.waiting(priority);
}
