/* The daemon's port for the programs that reach it: 7878, or the port in the
 * environment variable QV_PORT when it holds one. */
#ifndef QV_BASE_DAEMON_PORT_H
#define QV_BASE_DAEMON_PORT_H

#ifdef __cplusplus
extern "C" {
#endif

/* The port a text names: digits only, 1 to 65535; otherwise fallback. */
int port_from_text(const char* text, int fallback);

/* QV_PORT when it holds a port number, else 7878. */
int daemon_port_from_env(void);

#ifdef __cplusplus
}
#endif

#endif /* QV_BASE_DAEMON_PORT_H */
