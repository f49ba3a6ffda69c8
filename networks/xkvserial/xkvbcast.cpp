// Broadcast thread of an XKV serial network and its steps.
//
// Decisions where the protocol leaves a choice, and mended faults:
// - The stop request is a flag besides the condition: a spurious wake-up of
//   the condition wait does not end the thread, and a stop that arrives
//   while the thread is working is not lost (it would otherwise sleep until
//   the next minute before noticing).
// - As with the mutex held through a minute's work, a stop lets the work
//   under way finish: the minute's steps run to their end (their log lines,
//   the relays, the CO2 state); the stop flag is looked at only between
//   minutes. A thread that waits for its next minute stops at once.
// - The number of compartments is the value read, as an int. Only what
//   would be unsafe is bounded: every number read from a controller is
//   converted to int without overflow (saturating; NaN gives 0), and the
//   department letter of a compartment is 64 plus its number taken modulo
//   256, computed without overflow (compartments past 26 go on past 'Z').
// - A wait on the condition that fails outright is reported once per
//   minute-attempt and followed by a one-second pause, so it cannot spin.
#include "xkvbcast.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <pthread.h>

#include "base/diag.h"
#include "platform/clock.h"

struct XkvBcast {
    XkvSerialLink* link;
    XkvBcastHooks hooks;
    std::atomic<int> enable_co2{1};
    std::atomic<int> one_off{0};
    std::atomic<int> sync_clock{0};
    std::atomic<int> co2_state{XKV_CO2_SETUP};
    int compartment = 1;
    int compartments = 0;
    int measure_time = 1;
    int measure_counter = 0;
    int clock_counter = 0;

    pthread_mutex_t mutex;
    pthread_cond_t cond;
    pthread_t thread;
    bool running = false;
    // Set before the mutex is taken to signal, so a thread whose minutes
    // come back to back cannot keep a stop waiting; read under the mutex
    // before each wait, so the signal is never lost.
    std::atomic<bool> stop{false};
    std::atomic<int> iterations{0};
};

namespace {

DIAG_SINK(xkvbcast_print)

void logf(XkvBcast* b, int is_error, const char* fmt, ...) __attribute__((format(gnu_printf, 3, 4)));
void logf(XkvBcast* b, int is_error, const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (b->hooks.log) b->hooks.log(b->hooks.ctx, is_error, text);
}

// A controller's number as an int, truncated toward zero; NaN gives 0.
int to_int(double v) {
    if (std::isnan(v)) return 0;
    v = std::trunc(v);
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(v);
}

// The department letter of a compartment: compartment 1 is 'A', 2 is 'B',
// and so on, by the 8-bit code 64 + compartment.
char department_of(int compartment) {
    return static_cast<char>(static_cast<unsigned char>((64u + static_cast<unsigned>(compartment)) & 0xFFu));
}

int64_t system_now(void*) { return static_cast<int64_t>(std::time(nullptr)); }
void system_local(void*, PlatLocalTime* out) { plat_local_time(out); }

void lock(XkvBcast* b) {
    if (b->hooks.lock) b->hooks.lock(b->hooks.ctx);
}
void unlock(XkvBcast* b) {
    if (b->hooks.unlock) b->hooks.unlock(b->hooks.ctx);
}

void* thread_main(void* arg) {
    auto* b = static_cast<XkvBcast*>(arg);
    logf(b, 0, "XKV Serial: Broadcast thread started\n");
    b->co2_state = XKV_CO2_SETUP;
    pthread_mutex_lock(&b->mutex);
    lock(b);
    xkvbcast_disable_master_scan(b);
    unlock(b);

    for (int iter = 0;; ++iter) {
        if (b->stop) break;
        // Second 28 of the next minute: 28 to 88 seconds ahead.
        PlatLocalTime lt{};
        b->hooks.local_time(b->hooks.ctx, &lt);
        struct timespec deadline {};
        deadline.tv_sec = static_cast<time_t>(b->hooks.now(b->hooks.ctx) + 88 - lt.second);
        int rc;
        do {
            rc = pthread_cond_timedwait(&b->cond, &b->mutex, &deadline);
        } while (rc == 0 && !b->stop);
        if (b->stop) break;
        // The mutex stays held while the minute's work runs, so a stop
        // waits for it to finish.
        if (rc == ETIMEDOUT) {
            logf(b, 0, "Broadcast thread iter....\n");
            lock(b);
            if (iter % 2 == 0) xkvbcast_disable_master_scan(b);
            if (b->enable_co2.load()) xkvbcast_co2_step(b);
            xkvbcast_clock_step(b);
            unlock(b);
            b->iterations.fetch_add(1);
        } else {
            xkvbcast_print(DIAG_STDERR, "Unexpected return code: %s\n", std::strerror(rc));
            pthread_mutex_unlock(&b->mutex);
            plat_sleep_ms(1000);
            pthread_mutex_lock(&b->mutex);
        }
    }
    pthread_mutex_unlock(&b->mutex);
    logf(b, 0, "XKV Serial: Broadcast thread stopped");
    return nullptr;
}

// One exchange on its own: a read into *value, or a write.
int read_one(XkvSerialLink* link, char department, int setpoint, double* value) {
    xkvser_reset(link);
    xkvser_queue_read(link, department, setpoint);
    xkvser_flush(link);
    return xkvser_result(link, department, setpoint, value);
}

int write_one(XkvSerialLink* link, char department, int setpoint, int value) {
    xkvser_reset(link);
    xkvser_queue_write_integer(link, department, setpoint, value);
    xkvser_flush(link);
    return xkvser_result(link, department, setpoint, nullptr);
}

int write_one_float(XkvSerialLink* link, char department, int setpoint, double value) {
    xkvser_reset(link);
    xkvser_queue_write_float(link, department, setpoint, value);
    xkvser_flush(link);
    return xkvser_result(link, department, setpoint, nullptr);
}

// The CO2 stages. Each gives the next state, or kStepEnded when the step
// ends at once (a failed read that restarted the cycle).
constexpr int kStepEnded = -1;

// Reads setpoint of department A for a stage; false when the read failed
// (logged as "<what>: <error><end>"; the cycle restarts at setup).
bool co2_read(XkvBcast* b, int setpoint, double* value, const char* what, const char* end) {
    int rc = read_one(b->link, 'A', setpoint, value);
    if (rc == 0) return true;
    logf(b, 1, "%s: %s%s", what, xkvser_error_text(rc), end);
    b->co2_state = XKV_CO2_SETUP;
    return false;
}

// After the measure time, relays department A's CO2 value (setpoint 49) to
// setpoint 14 of the compartment measured, then moves to the next one.
int co2_measure(XkvBcast* b) {
    b->measure_counter++;
    if (b->measure_counter < b->measure_time) return XKV_CO2_MEASURING;
    double co2 = 0;
    if (!co2_read(b, 49, &co2, "Failed to read CO2 value (49)", "\n")) return kStepEnded;
    char letter = department_of(b->compartment);
    int rc = write_one_float(b->link, letter, 14, co2);
    if (rc != 0) logf(b, 1, "Failed to send CO2 value (%c014=%.0f): %s", letter, co2, xkvser_error_text(rc));
    if (b->compartment >= b->compartments) return XKV_CO2_SETUP;
    b->compartment++;
    return XKV_CO2_SELECT;
}

// Reads the measure time (636) and the number of compartments (637).
int co2_setup(XkvBcast* b) {
    double v = 0;
    if (!co2_read(b, 636, &v, "Failed to read measure time (636)", "\n")) return kStepEnded;
    // The value itself must lie in 1 to 60 (60.5 is out, 7.9 gives 7).
    b->measure_time = (v >= 1 && v <= 60) ? to_int(v) : 1;
    if (!co2_read(b, 637, &v, "XKV Serial: Failed to read number of compartments (637)", "")) return kStepEnded;
    b->compartments = to_int(v);
    b->compartment = 1;
    return XKV_CO2_SELECT;
}

// Selects the compartment to measure (setpoint 48 of department A).
int co2_select(XkvBcast* b) {
    int value = b->one_off.load() ? b->compartment - 1 : b->compartment;
    int rc = write_one(b->link, 'A', 48, value);
    if (rc != 0) {
        logf(b, 1, "Failed to set current compartment (48=%.0f): %s", static_cast<double>(value),
             xkvser_error_text(rc));
        return XKV_CO2_SELECT;
    }
    b->measure_counter = 0;
    return XKV_CO2_MEASURING;
}

} // namespace

extern "C" {

void xkvbcast_system_clock(XkvBcastHooks* hooks) {
    hooks->now = system_now;
    hooks->local_time = system_local;
}

XkvBcast* xkvbcast_new(XkvSerialLink* link, const XkvBcastHooks* hooks) {
    auto* b = new XkvBcast;
    b->link = link;
    b->hooks = *hooks;
    if (!b->hooks.now) b->hooks.now = system_now;
    if (!b->hooks.local_time) b->hooks.local_time = system_local;
    return b;
}

void xkvbcast_free(XkvBcast* b) {
    if (!b) return;
    xkvbcast_stop(b);
    delete b;
}

void xkvbcast_set_enable_co2(XkvBcast* b, int on) {
    int was = b->enable_co2.exchange(on ? 1 : 0);
    if (on && !was) b->co2_state = XKV_CO2_SETUP;
}
void xkvbcast_set_one_off(XkvBcast* b, int on) { b->one_off = on ? 1 : 0; }
void xkvbcast_set_sync_clock(XkvBcast* b, int on) { b->sync_clock = on ? 1 : 0; }
int xkvbcast_enable_co2(const XkvBcast* b) { return b->enable_co2.load(); }
int xkvbcast_one_off(const XkvBcast* b) { return b->one_off.load(); }
int xkvbcast_sync_clock(const XkvBcast* b) { return b->sync_clock.load(); }

int xkvbcast_start(XkvBcast* b) {
    if (b->running) return 0;
    pthread_mutex_init(&b->mutex, nullptr);
    pthread_cond_init(&b->cond, nullptr);
    b->stop = false;
    b->iterations = 0;
    int rc = pthread_create(&b->thread, nullptr, thread_main, b);
    if (rc != 0) {
        pthread_cond_destroy(&b->cond);
        pthread_mutex_destroy(&b->mutex);
        return rc;
    }
    b->running = true;
    return 0;
}

void xkvbcast_stop(XkvBcast* b) {
    if (!b->running) return;
    b->stop = true;
    pthread_mutex_lock(&b->mutex); // waits for a minute's work under way
    pthread_cond_signal(&b->cond);
    pthread_mutex_unlock(&b->mutex);
    pthread_join(b->thread, nullptr);
    pthread_cond_destroy(&b->cond);
    pthread_mutex_destroy(&b->mutex);
    b->running = false;
}

int xkvbcast_running(const XkvBcast* b) { return b->running ? 1 : 0; }
int xkvbcast_iterations(const XkvBcast* b) { return b->iterations.load(); }

void xkvbcast_disable_master_scan(XkvBcast* b) {
    int rc = write_one(b->link, 'A', 63, 5);
    if (rc != 0)
        logf(b, 1, "XKV Serial: Failed to disable master scan!");
    else
        logf(b, 0, "XKV Serial: Master scan disabled");
}

void xkvbcast_co2_step(XkvBcast* b) {
    int state = b->co2_state.load();
    xkvbcast_print(DIAG_STDOUT, "Enter co2 scan. State: %d. Time: %d/%d\n", state, b->measure_counter,
                   b->measure_time);
    if (state < XKV_CO2_SETUP || state > XKV_CO2_MEASURING) state = XKV_CO2_SETUP;
    // A stage may hand over to the next one within the same step.
    if (state == XKV_CO2_MEASURING) state = co2_measure(b);
    if (state == XKV_CO2_SETUP) state = co2_setup(b);
    if (state == XKV_CO2_SELECT) state = co2_select(b);
    if (state != kStepEnded) b->co2_state = state;
}

void xkvbcast_clock_step(XkvBcast* b) {
    XkvSerialLink* link = b->link;
    b->clock_counter++;
    xkvser_reset(link);
    for (int sp = 56; sp >= 50; --sp) xkvser_queue_read(link, 'A', sp);
    xkvser_flush(link);
    double values[7] = {};
    bool ok[7] = {};
    for (int sp = 56; sp >= 50; --sp) { // as queued: 56 down to 50
        int rc = xkvser_result(link, 'A', sp, &values[sp - 50]);
        ok[sp - 50] = rc == 0;
        if (rc != 0) logf(b, 1, "XKV Serial: Failed to read A:%d: %s", sp, xkvser_error_text(rc));
    }
    xkvser_reset(link);
    bool sync = b->sync_clock.load() != 0;
    double pc_time = 0;
    if (sync) {
        PlatLocalTime lt{};
        b->hooks.local_time(b->hooks.ctx, &lt);
        pc_time = lt.hour + lt.minute / 100.0;
        logf(b, 0, "XKV Serial: PC time: %g", pc_time);
    }
    for (int sp = 50; sp <= 56; ++sp)
        if (ok[sp - 50]) xkvser_queue_broadcast(link, sp, values[sp - 50]);
    if (sync && b->clock_counter % 5 == 0) {
        logf(b, 0, "Synk klocka");
        xkvser_queue_write_float(link, 'A', 57, pc_time);
        xkvser_queue_broadcast(link, 57, pc_time);
    }
    xkvser_flush(link);
}

void xkvbcast_get_state(const XkvBcast* b, XkvBcastState* out) {
    out->co2_state = b->co2_state.load();
    out->compartment = b->compartment;
    out->compartments = b->compartments;
    out->measure_time = b->measure_time;
    out->measure_counter = b->measure_counter;
    out->clock_counter = b->clock_counter;
}

void xkvbcast_set_state(XkvBcast* b, const XkvBcastState* in) {
    b->co2_state = in->co2_state;
    b->compartment = in->compartment;
    b->compartments = in->compartments;
    b->measure_time = in->measure_time;
    b->measure_counter = in->measure_counter;
    b->clock_counter = in->clock_counter;
}

} // extern "C"
