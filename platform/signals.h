/* Stop signals of a long-running process: interrupt, terminate and hang-up
 * end it cleanly, through a wait in its main thread instead of a handler. */
#ifndef QV_PLATFORM_SIGNALS_H
#define QV_PLATFORM_SIGNALS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Blocks the stop signals (interrupt, terminate, hang-up) in the calling thread and
 * every thread it starts later, and ignores broken-pipe signals. Call it
 * first in main. 0 on success. */
int plat_stop_signals_block(void);

/* Waits at most timeout_ms for a blocked stop signal. 1 when one arrived
 * (it is consumed), 0 otherwise. */
int plat_stop_signal_wait(int timeout_ms);

/* For programs that poll a flag instead: calls handler on interrupt and
 * terminate (system calls are not restarted, so a wait returns), and
 * ignores broken-pipe signals. 0 on success. */
int plat_on_stop_signals(void (*handler)(int));

#ifdef __cplusplus
}
#endif

#endif
