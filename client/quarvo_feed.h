/* For tests and fuzzing of the client's side of the wire without a daemon:
 * the client takes its input from memory instead of a socket. Not part of
 * the public interface: the call is hidden, never exported from the shared
 * library. */
#ifndef QUARVO_FEED_H
#define QUARVO_FEED_H

#include <stddef.h>

#include "client/quarvo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Drops any connection; then, until the client is disconnected, the
 * connect calls open no socket, what the client sends is dropped, and what
 * it receives is the size bytes at data (kept by the caller until then);
 * past their end the connection counts as lost. */
void quarvo_feed_input(QuarvoClient* c, const void* data, size_t size);

#ifdef __cplusplus
}
#endif

#endif
