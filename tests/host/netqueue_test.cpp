// The queue in front of a network: the order rule step by step, the same
// order with real threads, and mutual exclusion under a mixed stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/netqueue.h"

namespace {

// The scripts below are written for runs of four.
static_assert(NET_PRIORITY_RUN == 4);

// Runs a script of steps against a NetOrder: "n1" a normal waiter named n1
// arrives, "p1" a priority one, ">" serves the next; "^p1": p1 arrives while
// the normal waiter served last has not started, and passes it when the
// rule lets it ("p1<n1" in what is served), else it waits like any other.
// Gives the names served, "-" when nobody was there.
std::string serve(const std::string& script) {
    NetOrder order;
    std::map<std::string, NetWaiter> waiters;
    std::map<const NetWaiter*, std::string> names;
    std::string served;
    NetWaiter* handed = nullptr;  // the normal waiter served last
    auto say = [&served](const std::string& what) { served += (served.empty() ? "" : " ") + what; };
    std::istringstream in(script);
    for (std::string step; in >> step;) {
        if (step == ">") {
            NetWaiter* w = order.next();
            say(w ? names[w] : "-");
            handed = w && !w->priority ? w : nullptr;
            continue;
        }
        const bool passing = step[0] == '^';
        if (passing) step.erase(0, 1);
        NetWaiter* w = &waiters[step];
        names[w] = step;
        if (passing && handed && order.may_pass()) {
            order.pass(handed);
            say(step + "<" + names[handed]);
            handed = nullptr;
            continue;
        }
        order.arrive(w, step[0] == 'p');
    }
    return served;
}

TEST(NetOrder, ServesByTheRule) {
    struct Case {
        const char* what;
        const char* script;
        const char* served;
    };
    const Case cases[] = {
        {"nobody waits", "> n1 > >", "- n1 -"},
        {"priority first, each class in arrival order", "n1 n2 p1 n3 p2 > > > > > >", "p1 p2 n1 n2 n3 -"},
        {"a late priority still goes before earlier normals", "n1 n2 > p1 > >", "n1 p1 n2"},
        {"at most four priority in a row pass a waiting normal", "n1 p1 p2 p3 p4 p5 p6 > > > > > > > >",
         "p1 p2 p3 p4 n1 p5 p6 -"},
        {"the run starts again after each normal", "n1 n2 p1 p2 p3 p4 p5 p6 p7 p8 p9 > > > > > > > > > > >",
         "p1 p2 p3 p4 n1 p5 p6 p7 p8 n2 p9"},
        {"priority served while no normal waits does not count", "p1 p2 p3 > > > n1 p4 p5 p6 p7 p8 > > > > > >",
         "p1 p2 p3 p4 p5 p6 p7 n1 p8"},
        {"a run broken by an empty normal queue starts again", "n1 p1 p2 p3 > > > > p4 n2 p5 p6 p7 p8 > > > > > >",
         "p1 p2 p3 n1 p4 p5 p6 p7 n2 p8"},
        {"a priority batch passes a normal one handed the network", "n1 n2 > ^p1 > > >", "n1 p1<n1 n1 n2 -"},
        {"not after a full run", "n1 p1 p2 p3 p4 > > > > > ^p5 > >", "p1 p2 p3 p4 n1 p5 -"},
        {"a pass counts in the run", "n1 p1 p2 p3 > > > > ^p4 p5 p6 > > > >", "p1 p2 p3 n1 p4<n1 n1 p5 p6 -"},
        {"a priority batch handed the network is never passed", "p1 p2 > ^p3 > > >", "p1 p2 p3 -"},
    };
    for (const Case& c : cases) EXPECT_EQ(serve(c.script), c.served) << c.what << ": " << c.script;
}

// Waits (at most 30 s) until the queue holds n waiters of a class.
bool wait_waiting(NetQueue& q, bool priority, size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (q.waiting(priority) < n) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(NetQueue, ThreadsTakeTheNetworkInTheOrderOfTheRule) {
    NetQueue q;
    q.lock(false);  // the holder
    std::mutex m;
    std::vector<std::string> order;
    std::vector<std::thread> threads;
    size_t normal = 0, priority = 0;
    // One thread at a time, each queued before the next starts.
    for (std::string name : {"n1", "n2", "p1", "n3", "p2", "p3"}) {
        const bool prio = name[0] == 'p';
        threads.emplace_back([&, name, prio] {
            q.lock(prio);
            {
                std::lock_guard<std::mutex> g(m);
                order.push_back(name);
            }
            q.unlock();
        });
        ASSERT_TRUE(wait_waiting(q, prio, ++(prio ? priority : normal))) << name;
    }
    q.unlock();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<std::string>{"p1", "p2", "p3", "n1", "n2", "n3"}));
    EXPECT_EQ(q.waiting(false) + q.waiting(true), 0u);
}

// Many threads of both classes: never two inside (also when a priority
// batch passes a normal one handed the network), nobody lost (a lost
// hand-over would hang the test), and the queue is free afterwards.
TEST(NetQueue, MixedStreamKeepsMutualExclusion) {
    NetQueue q;
    std::atomic<int> inside{0}, overlaps{0};
    long count = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; i++) {
                NetHold hold(q, (t + i) % 3 == 0);
                if (inside.fetch_add(1) != 0) overlaps++;
                count++;
                std::this_thread::yield();  // let the others queue up
                inside.fetch_sub(1);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(count, 8 * 2000);
    NetHold again(q, false);  // free: taken at once
}

}  // namespace
