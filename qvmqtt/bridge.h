// The bridge itself: one host connection through the client library, one
// broker connection through libmosquitto, the poll groups and the writes,
// all driven from one thread until a stop signal arrives.
#ifndef QV_QVMQTT_BRIDGE_H
#define QV_QVMQTT_BRIDGE_H

#include "qvmqtt/config.h"

namespace qvmqtt {

// Runs until SIGTERM, SIGINT or SIGHUP (blocked by the caller); 0 after a
// clean stop, 1 when the broker client could not be set up.
int run_bridge(const Config& cfg);

}  // namespace qvmqtt

#endif
