// Service notices on Windows: no service manager asks for them, so there
// is nothing to send.
#include "platform/notify.h"

extern "C" int plat_notify_service(const char*) { return 0; }
