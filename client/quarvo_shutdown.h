/* For a program that links the client library statically and must cut a
 * client's blocking call short from another thread (the file-exchange
 * bridge, whose unload cannot wait for a daemon that stopped answering).
 * Not part of the public interface: the call is hidden, never exported
 * from the shared library.
 *
 * The thread that owns the client takes the socket before a call and holds
 * a duplicate of it (plat_watch_hold_socket) while the call runs; the other
 * thread shuts that duplicate down (plat_shutdown_socket), and the call
 * then fails like a lost connection. */
#ifndef QUARVO_SHUTDOWN_H
#define QUARVO_SHUTDOWN_H

#include "client/quarvo.h"
#include "platform/socket.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The client's socket, or PLAT_NO_SOCKET when it has none. Only the thread
 * that uses the client may ask. */
PlatSocket quarvo_socket_for_shutdown(const QuarvoClient* c);

#ifdef __cplusplus
}
#endif

#endif
