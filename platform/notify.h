/* Telling a service manager that the program is ready (systemd's notify
 * protocol: one datagram "READY=1" to the socket named in NOTIFY_SOCKET).
 * Without a service manager it does nothing. */
#ifndef QV_PLATFORM_NOTIFY_H
#define QV_PLATFORM_NOTIFY_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sends state (e.g. "READY=1") to the service manager. 1 when sent, 0 when
 * no manager asked for it, -1 when the send failed. */
int plat_notify_service(const char* state);

#ifdef __cplusplus
}
#endif

#endif /* QV_PLATFORM_NOTIFY_H */
