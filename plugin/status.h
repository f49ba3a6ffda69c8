/* The one encoding of Status: what the host's status_ok and status_error
 * give (and the in-process test host with them), and how a failure's domain
 * and code are read back. Success is {1, 0}; a failure is {-1 - domain, code},
 * which never equals success whatever the domain. */
#ifndef QV_PLUGIN_STATUS_H
#define QV_PLUGIN_STATUS_H

#include "plugin/plugin_api.h"

inline Status host_status_ok(void) { return Status{1, 0}; }
inline Status host_status_error(int domain, int code) { return Status{-1 - domain, code}; }
inline bool status_is_ok(Status s) { return s.w0 == 1 && s.w1 == 0; }
/* Domain and code of a failure made by host_status_error. */
inline int status_domain(Status s) { return -1 - s.w0; }
inline int status_code(Status s) { return s.w1; }

#endif /* QV_PLUGIN_STATUS_H */
