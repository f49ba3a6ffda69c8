// The broadcast work: each step driven on its own over a scripted line,
// with a clock the test sets, and the thread's start, survival and stop.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "peer.h"
#include "xkvbcast.h"
#include "xkvser.h"
#include "platform/clock.h"

using xkvtest::Peer;

namespace {

using Clock = std::chrono::steady_clock;

// Hooks of a test: a lock counter, captured log entries and a set clock.
struct TestHooks {
    std::mutex mu;
    std::vector<std::string> logs; // "E:" or "I:" then the text
    int locks = 0, unlocks = 0;
    bool fast_minutes = false; // every minute is already due
    std::atomic<int> due_minutes{0}; // this many minutes are due at once, then real time
    PlatLocalTime local{2026, 12, 12, 9, 5, 0, 6};

    XkvBcastHooks hooks() {
        XkvBcastHooks h{};
        h.ctx = this;
        h.lock = [](void* c) {
            auto* t = static_cast<TestHooks*>(c);
            std::lock_guard<std::mutex> g(t->mu);
            t->locks++;
        };
        h.unlock = [](void* c) {
            auto* t = static_cast<TestHooks*>(c);
            std::lock_guard<std::mutex> g(t->mu);
            t->unlocks++;
        };
        h.log = [](void* c, int is_error, const char* text) {
            auto* t = static_cast<TestHooks*>(c);
            std::lock_guard<std::mutex> g(t->mu);
            t->logs.push_back(std::string(is_error ? "E:" : "I:") + text);
        };
        h.now = [](void* c) -> int64_t {
            auto* t = static_cast<TestHooks*>(c);
            int64_t now = static_cast<int64_t>(std::time(nullptr));
            if (t->due_minutes > 0) {
                t->due_minutes--;
                return now - 88;
            }
            return t->fast_minutes ? now - 88 : now;
        };
        h.local_time = [](void* c, PlatLocalTime* out) {
            auto* t = static_cast<TestHooks*>(c);
            *out = t->local;
            if (!t->fast_minutes) {
                PlatLocalTime real{};
                plat_local_time(&real);
                out->second = real.second;
            }
        };
        return h;
    }
    std::vector<std::string> take_logs() {
        std::lock_guard<std::mutex> g(mu);
        auto l = logs;
        logs.clear();
        return l;
    }
    bool logged(const std::string& line) {
        std::lock_guard<std::mutex> g(mu);
        for (auto& l : logs)
            if (l == line) return true;
        return false;
    }
};

class BcastTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer.ok());
        link = xkvser_link_new();
        XkvSerialTiming t{0, 0, 100};
        xkvser_set_timing(link, &t);
        ASSERT_EQ(xkvser_open(link, peer.path(), 2400), 0);
        auto h = th.hooks();
        b = xkvbcast_new(link, &h);
        peer.set_responder([this](const std::string& m) {
            if (m.size() > 1 && m[0] != '/' && silent.count(std::stoi(m.substr(1, 3)))) return std::string();
            return xkvtest::controller_answer(m, [this](int sp) {
                std::lock_guard<std::mutex> g(values_mu);
                auto it = values.find(sp);
                return it == values.end() ? std::string("?") : it->second;
            });
        });
    }
    void TearDown() override {
        xkvbcast_free(b);
        xkvser_link_free(link);
    }
    // Messages on the line since the last call; waits (at most a second)
    // for at least `expect` of them, since broadcasts get no answer.
    std::vector<std::string> wire(size_t expect = 0) {
        auto t0 = Clock::now();
        while (peer.messages().size() < expect && Clock::now() - t0 < std::chrono::seconds(1))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        auto m = peer.messages();
        peer.clear();
        return m;
    }
    XkvBcastState state() {
        XkvBcastState s{};
        xkvbcast_get_state(b, &s);
        return s;
    }

    Peer peer;
    TestHooks th;
    XkvSerialLink* link = nullptr;
    XkvBcast* b = nullptr;
    std::mutex values_mu;
    std::map<int, std::string> values;
    std::set<int> silent; // setpoints the line does not answer
};

TEST_F(BcastTest, MasterScanSwitchOff) {
    values[63] = "5";
    xkvbcast_disable_master_scan(b);
    EXPECT_EQ(wire(), std::vector<std::string>{"A063=5"});
    EXPECT_EQ(th.take_logs(), std::vector<std::string>{"I:XKV Serial: Master scan disabled"});
    silent.insert(63);
    xkvbcast_disable_master_scan(b);
    EXPECT_EQ(th.take_logs(), std::vector<std::string>{"E:XKV Serial: Failed to disable master scan!"});
}

TEST_F(BcastTest, Co2CycleOverThreeCompartments) {
    for (bool one_off : {false, true}) {
        SCOPED_TRACE(one_off ? "one-off" : "plain");
        values = {{636, "2"}, {637, "3"}, {49, "450"}};
        xkvbcast_set_one_off(b, one_off);
        XkvBcastState s{};
        xkvbcast_set_state(b, &s);
        int base = one_off ? 0 : 1;
        auto sel = [base](int c) { return "A048=" + std::to_string(c - 1 + base); };

        testing::internal::CaptureStdout();
        xkvbcast_co2_step(b); // setup, then select compartment 1
        EXPECT_EQ(wire(), (std::vector<std::string>{"A636", "A637", sel(1)}));
        EXPECT_EQ(state().co2_state, XKV_CO2_MEASURING);
        EXPECT_EQ(state().measure_time, 2);
        xkvbcast_co2_step(b); // first measuring minute
        EXPECT_TRUE(wire().empty());
        xkvbcast_co2_step(b); // measured: send, select compartment 2
        EXPECT_EQ(wire(), (std::vector<std::string>{"A049", "A014=450", sel(2)}));
        xkvbcast_co2_step(b);
        xkvbcast_co2_step(b);
        EXPECT_EQ(wire(), (std::vector<std::string>{"A049", "B014=450", sel(3)}));
        xkvbcast_co2_step(b);
        xkvbcast_co2_step(b); // last compartment: back to setup in the same step
        EXPECT_EQ(wire(), (std::vector<std::string>{"A049", "C014=450", "A636", "A637", sel(1)}));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Enter co2 scan. State: 0. Time: 0/0\n"), std::string::npos);
        EXPECT_NE(out.find("Enter co2 scan. State: 2. Time: 1/2\n"), std::string::npos);
        EXPECT_TRUE(th.take_logs().empty());
    }
}

TEST_F(BcastTest, MeasureTimeBounds) {
    // The value itself must lie in 1 to 60; it is truncated only then.
    const std::pair<const char*, int> cases[] = {{"0", 1},    {"61", 1},  {"60", 60},   {"1", 1},  {"7.9", 7},
                                                  {"60.5", 1}, {"0.5", 1}, {"60.0", 60}, {"-5", 1}, {"1e30", 1}};
    testing::internal::CaptureStdout();
    for (auto& [answer, minutes] : cases) {
        values = {{636, answer}, {637, "2"}};
        XkvBcastState s{};
        xkvbcast_set_state(b, &s);
        xkvbcast_co2_step(b);
        EXPECT_EQ(state().measure_time, minutes) << answer;
        EXPECT_EQ(state().co2_state, XKV_CO2_MEASURING) << answer;
    }
    testing::internal::GetCapturedStdout();
}

// The number of compartments is the controller's value: past 26 the
// departments go on past 'Z' by their 8-bit codes; nothing overflows.
TEST_F(BcastTest, CompartmentsAreTheValueRead) {
    testing::internal::CaptureStdout();
    values = {{636, "1"}, {637, "40"}, {49, "450"}};
    XkvBcastState s{};
    xkvbcast_set_state(b, &s);
    xkvbcast_co2_step(b);
    EXPECT_EQ(state().compartments, 40);
    wire();
    s = state();
    s.compartment = 27;
    xkvbcast_set_state(b, &s);
    xkvbcast_co2_step(b);
    EXPECT_EQ(wire(), (std::vector<std::string>{"A049", "[014=450", "A048=28"}));
    EXPECT_EQ(state().compartment, 28);
    // Absurd counts and compartments stay defined.
    values[637] = "1e30";
    s = state();
    s.co2_state = XKV_CO2_SETUP;
    xkvbcast_set_state(b, &s);
    xkvbcast_co2_step(b);
    EXPECT_EQ(state().compartments, 2147483647);
    s = state();
    s.compartment = 2147483647;
    s.co2_state = XKV_CO2_MEASURING;
    xkvbcast_set_state(b, &s);
    xkvbcast_co2_step(b); // the last compartment: back to setup
    EXPECT_EQ(state().compartment, 1);
    testing::internal::GetCapturedStdout();
}

TEST_F(BcastTest, Co2FailuresAreLoggedAndRetried) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // No measure time: stays in setup.
    values = {{637, "2"}};
    xkvbcast_co2_step(b);
    EXPECT_EQ(state().co2_state, XKV_CO2_SETUP);
    EXPECT_EQ(th.take_logs(), std::vector<std::string>{"E:Failed to read measure time (636): Unavailable setpoint\n"});
    // No compartment count.
    values = {{636, "1"}};
    xkvbcast_co2_step(b);
    EXPECT_EQ(state().co2_state, XKV_CO2_SETUP);
    EXPECT_EQ(th.take_logs(),
              std::vector<std::string>{"E:XKV Serial: Failed to read number of compartments (637): Unavailable setpoint"});
    // Selecting fails: stays selecting.
    values = {{636, "1"}, {637, "2"}};
    silent = {48};
    xkvbcast_co2_step(b);
    EXPECT_EQ(state().co2_state, XKV_CO2_SELECT);
    EXPECT_EQ(th.take_logs(), std::vector<std::string>{"E:Failed to set current compartment (48=1): Timeout"});
    silent.clear();
    xkvbcast_co2_step(b);
    EXPECT_EQ(state().co2_state, XKV_CO2_MEASURING);
    // CO2 value cannot be read: back to setup.
    xkvbcast_co2_step(b);
    EXPECT_EQ(state().co2_state, XKV_CO2_SETUP);
    EXPECT_EQ(th.take_logs(), std::vector<std::string>{"E:Failed to read CO2 value (49): Unavailable setpoint\n"});
    // Sending the value fails: logged, the cycle goes on.
    values = {{636, "1"}, {637, "2"}, {49, "300.4"}};
    xkvbcast_co2_step(b);
    silent = {14};
    wire();
    xkvbcast_co2_step(b);
    EXPECT_EQ(th.take_logs(), std::vector<std::string>{"E:Failed to send CO2 value (A014=300): Timeout"});
    EXPECT_EQ(wire(), (std::vector<std::string>{"A049", "A014=300.40", "A048=2"}));
    EXPECT_EQ(state().compartment, 2);
    // A state out of range starts from setup.
    XkvBcastState s = state();
    s.co2_state = 7;
    xkvbcast_set_state(b, &s);
    xkvbcast_co2_step(b);
    EXPECT_EQ(wire(), (std::vector<std::string>{"A636", "A637", "A048=1"}));
    // Turning the option on again restarts the cycle.
    xkvbcast_set_enable_co2(b, 0);
    xkvbcast_set_enable_co2(b, 1);
    EXPECT_EQ(state().co2_state, XKV_CO2_SETUP);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
}

TEST_F(BcastTest, ClockStepRelaysAndWritesTimeEveryFifthStep) {
    values = {{50, "1"}, {51, "2"}, {52, "3.5"}, {54, "5"}, {56, "7"}}; // 53 and 55 unavailable
    xkvbcast_set_sync_clock(b, 1);
    std::vector<std::string> relay = {"/56=7", "/54=5", "/52=3.50", "/51=2", "/50=1"};
    std::vector<std::string> reads = {"A050", "A051", "A052", "A053", "A054", "A055", "A056"};
    testing::internal::CaptureStderr();
    for (int step = 1; step <= 10; ++step) {
        xkvbcast_clock_step(b);
        std::vector<std::string> want = reads;
        if (step % 5 == 0) want.push_back("/57=09.05");
        want.insert(want.end(), relay.begin(), relay.end());
        if (step % 5 == 0) want.push_back("A057=09.05");
        EXPECT_EQ(wire(want.size()), want) << "step " << step;
        auto logs = th.take_logs();
        // Failures in the order the reads were queued: 56 down to 50.
        std::vector<std::string> want_logs = {"E:XKV Serial: Failed to read A:55: Unavailable setpoint",
                                              "E:XKV Serial: Failed to read A:53: Unavailable setpoint",
                                              "I:XKV Serial: PC time: 9.05"};
        if (step % 5 == 0) want_logs.push_back("I:Synk klocka");
        EXPECT_EQ(logs, want_logs) << "step " << step;
    }
    EXPECT_EQ(state().clock_counter, 10);
    // Without synchronisation only the relay goes out.
    xkvbcast_set_sync_clock(b, 0);
    for (int step = 11; step <= 15; ++step) xkvbcast_clock_step(b);
    auto w = wire();
    EXPECT_EQ(std::count(w.begin(), w.end(), std::string("A057=09.05")), 0);
    testing::internal::GetCapturedStderr();
}

TEST_F(BcastTest, ThreadWorksEveryMinuteSurvivesFailuresAndStopsPromptly) {
    values = {{63, "5"}, {50, "1"}};
    xkvbcast_set_enable_co2(b, 0);
    th.fast_minutes = true;
    testing::internal::CaptureStderr();
    ASSERT_EQ(xkvbcast_start(b), 0);
    auto t0 = Clock::now();
    while (xkvbcast_iterations(b) < 3 && Clock::now() - t0 < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(xkvbcast_iterations(b), 3);
    // The line goes silent: the thread logs and carries on.
    {
        std::lock_guard<std::mutex> g(values_mu);
        values.clear();
    }
    int before = xkvbcast_iterations(b);
    while (xkvbcast_iterations(b) < before + 2 && Clock::now() - t0 < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(xkvbcast_iterations(b), before + 2);
    t0 = Clock::now();
    xkvbcast_stop(b);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(xkvbcast_running(b));
    EXPECT_TRUE(th.logged("I:XKV Serial: Broadcast thread started\n"));
    EXPECT_TRUE(th.logged("I:Broadcast thread iter....\n"));
    EXPECT_TRUE(th.logged("I:XKV Serial: Master scan disabled"));
    EXPECT_TRUE(th.logged("E:XKV Serial: Failed to read A:50: Unavailable setpoint"));
    EXPECT_TRUE(th.logged("I:XKV Serial: Broadcast thread stopped"));
    std::lock_guard<std::mutex> g(th.mu);
    EXPECT_EQ(th.locks, th.unlocks);
    // Master scan goes off at start and on every second minute.
    auto w = peer.messages();
    EXPECT_EQ(w.front(), "A063=5");
}

TEST_F(BcastTest, MasterScanAtStartAndEverySecondMinute) {
    values = {{63, "5"}};
    xkvbcast_set_enable_co2(b, 0);
    testing::internal::CaptureStderr();
    th.due_minutes = 5; // minutes 0 to 4, then the thread waits for a real minute
    ASSERT_EQ(xkvbcast_start(b), 0);
    auto t0 = Clock::now();
    while (xkvbcast_iterations(b) < 5 && Clock::now() - t0 < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(xkvbcast_iterations(b), 5);
    xkvbcast_stop(b);
    testing::internal::GetCapturedStderr();
    auto w = peer.messages();
    // At start, then in minutes 0, 2 and 4; every minute relays 50 to 56.
    EXPECT_EQ(std::count(w.begin(), w.end(), std::string("A063=5")), 4);
    EXPECT_EQ(std::count(w.begin(), w.end(), std::string("A050")), 5);
    EXPECT_EQ(w.front(), "A063=5");
    std::vector<std::string> minute0(w.begin() + 1, w.begin() + 3);
    EXPECT_EQ(minute0, (std::vector<std::string>{"A063=5", "A050"}));
}

TEST_F(BcastTest, StopWhileWaitingEndsAtOnceWithoutAnotherMinute) {
    values = {{63, "5"}};
    ASSERT_EQ(xkvbcast_start(b), 0);
    auto t0 = Clock::now();
    while (!th.logged("I:XKV Serial: Master scan disabled") && Clock::now() - t0 < std::chrono::seconds(3))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    t0 = Clock::now();
    xkvbcast_stop(b);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_FALSE(th.logged("I:Broadcast thread iter....\n"));
    EXPECT_TRUE(th.logged("I:XKV Serial: Broadcast thread stopped"));
    EXPECT_EQ(xkvbcast_iterations(b), 0);
}

// A stop that arrives while a minute's work is under way lets it finish:
// the step's log lines, the relays and the time are sent, and the CO2 state
// is kept. The clock counter survives a restart of the thread.
TEST_F(BcastTest, StopLetsTheMinuteUnderWayFinish) {
    XkvSerialTiming t{0, 0, 2000};
    xkvser_set_timing(link, &t);
    values = {{63, "5"}, {636, "3"}, {637, "2"}, {50, "1"}, {54, "5"}, {56, "7"}};
    xkvbcast_set_sync_clock(b, 1);
    XkvBcastState s = state();
    s.clock_counter = 4; // this minute writes the time
    xkvbcast_set_state(b, &s);
    std::atomic<bool> in_minute{false}, stop_asked{false};
    peer.set_responder([&](const std::string& m) {
        if (m == "A636") { // the minute's CO2 step: hold the answer until the stop is asked
            in_minute = true;
            auto t0 = Clock::now();
            while (!stop_asked && Clock::now() - t0 < std::chrono::seconds(5))
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return xkvtest::controller_answer(m, [this](int sp) {
            std::lock_guard<std::mutex> g(values_mu);
            auto it = values.find(sp);
            return it == values.end() ? std::string("?") : it->second;
        });
    });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    th.due_minutes = 1;
    ASSERT_EQ(xkvbcast_start(b), 0);
    auto t0 = Clock::now();
    while (!in_minute && Clock::now() - t0 < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(in_minute);
    std::thread stopper([&] { xkvbcast_stop(b); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop_asked = true;
    stopper.join();
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(xkvbcast_iterations(b), 1);
    EXPECT_EQ(state().co2_state, XKV_CO2_MEASURING);
    EXPECT_EQ(state().measure_time, 3);
    EXPECT_EQ(state().clock_counter, 5);
    auto w = peer.messages();
    for (const char* m : {"A637", "A048=1", "A050", "A056", "/57=09.05", "/56=7", "/54=5", "/50=1", "A057=09.05"})
        EXPECT_NE(std::find(w.begin(), w.end(), std::string(m)), w.end()) << m;
    EXPECT_EQ(w.back(), "A057=09.05");
    EXPECT_EQ(std::count(w.begin(), w.end(), std::string("A063=5")), 2); // at start and in minute 0
    EXPECT_TRUE(th.logged("E:XKV Serial: Failed to read A:55: Unavailable setpoint"));
    EXPECT_TRUE(th.logged("I:Synk klocka"));
    EXPECT_TRUE(th.logged("I:XKV Serial: Broadcast thread stopped"));
    ASSERT_EQ(xkvbcast_start(b), 0);
    xkvbcast_stop(b);
    EXPECT_EQ(state().clock_counter, 5);
}

} // namespace
