/* The broadcast work of an XKV serial network: once a minute it switches
 * the controllers' master scanning off (every second minute), steps the CO2
 * measuring cycle, relays department A's setpoints 50 to 56 to every
 * controller and, when enabled, writes the PC's time of day every fifth
 * minute.
 *
 * The thread reaches its host only through XkvBcastHooks (the network lock,
 * logging, the clock), so the steps can be driven one by one with a clock a
 * test controls.
 *
 * Thread rules: the step functions run with the network lock held (the
 * thread takes it through the hooks). Flags may be set from any thread.
 * start/stop from one thread at a time. */
#ifndef QV_XKVSERIAL_XKVBCAST_H
#define QV_XKVSERIAL_XKVBCAST_H

#include <stdint.h>

#include "platform/clock.h"
#include "xkvser.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct XkvBcastHooks {
    void* ctx;
    void (*lock)(void* ctx);   /* network_lock(net, 10) */
    void (*unlock)(void* ctx); /* network_unlock(net) */
    /* One log entry, already formatted (it may end in a newline). */
    void (*log)(void* ctx, int is_error, const char* text);
    int64_t (*now)(void* ctx); /* seconds since 1970 */
    void (*local_time)(void* ctx, PlatLocalTime* out);
} XkvBcastHooks;

/* Fills hooks->now and hooks->local_time with the system clock. */
void xkvbcast_system_clock(XkvBcastHooks* hooks);

typedef struct XkvBcast XkvBcast;

/* CO2 cycle states. */
enum { XKV_CO2_SETUP = 0, XKV_CO2_SELECT = 1, XKV_CO2_MEASURING = 2 };

typedef struct XkvBcastState {
    int co2_state;
    int compartment;     /* 1-based compartment being measured */
    int compartments;    /* number of compartments (setpoint 637) */
    int measure_time;    /* minutes per compartment (setpoint 636), 1 to 60 */
    int measure_counter; /* minutes spent measuring */
    int clock_counter;   /* clock steps since creation */
} XkvBcastState;

/* The link stays the caller's; it must outlive the object. */
XkvBcast* xkvbcast_new(XkvSerialLink* link, const XkvBcastHooks* hooks);
/* Stops the thread if it runs, then frees. */
void xkvbcast_free(XkvBcast* b);

/* Options. Setting enable_co2 from off to on restarts the cycle at setup. */
void xkvbcast_set_enable_co2(XkvBcast* b, int on);
void xkvbcast_set_one_off(XkvBcast* b, int on);
void xkvbcast_set_sync_clock(XkvBcast* b, int on);
int xkvbcast_enable_co2(const XkvBcast* b);
int xkvbcast_one_off(const XkvBcast* b);
int xkvbcast_sync_clock(const XkvBcast* b);

/* Starts the thread (0, or an errno value); stop lets the minute's work
 * under way finish, signals the thread and joins it (at once when the thread
 * is waiting for its next minute). */
int xkvbcast_start(XkvBcast* b);
void xkvbcast_stop(XkvBcast* b);
int xkvbcast_running(const XkvBcast* b);
/* Minutes the current thread has worked through (for tests). */
int xkvbcast_iterations(const XkvBcast* b);

/* The steps; each runs with the network lock held. */
void xkvbcast_disable_master_scan(XkvBcast* b);
void xkvbcast_co2_step(XkvBcast* b);
void xkvbcast_clock_step(XkvBcast* b);

void xkvbcast_get_state(const XkvBcast* b, XkvBcastState* out);
void xkvbcast_set_state(XkvBcast* b, const XkvBcastState* in);

#ifdef __cplusplus
}
#endif

#endif
