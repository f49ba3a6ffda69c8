// ARCNET driver access: the connection to the driver (open, the dcb, next
// id, one packet in or out), the process-wide trace level with its trace
// lines and packet dumps, and the texts of the status and driver codes.
#ifndef QV_NETWORKS_ARCNET_ARCNET_H
#define QV_NETWORKS_ARCNET_ARCNET_H

#include <cstdint>

#include "platform/arcnet.h"

// ARCNET status codes: the plugin's own error codes (domain 8).
enum ArcnetStatus {
    ARCNET_OK = 0,
    ARCNET_INCOMPLETE_READ = 1,
    ARCNET_INCOMPLETE_WRITE = 2,
    ARCNET_DISCONNECTED = 3,
    ARCNET_TIMEOUT = 4,
    ARCNET_READ_FAILED = 5,
    ARCNET_WRITE_FAILED = 6,
    ARCNET_CONNECT_FAILED = 10,
    ARCNET_ILLEGAL_NODE = 11,
    ARCNET_IOCTL_FAILED = 12,
    ARCNET_UNEXPECTED_PACKET = 20,
    ARCNET_REQUEST_LIMIT = 100,
    ARCNET_SETPOINT_NOT_FOUND = 101,
    ARCNET_ILLEGAL_FORMAT = 102,
    ARCNET_UNKNOWN_SETPOINT = 103,
    ARCNET_SETPOINT_READ_ERROR = 104,
    ARCNET_ILLEGAL_PACKET = 110,
};

// The receive buffer: the largest raw packet the driver hands over.
constexpr int ARCNET_RAW_SIZE = PLAT_ARCNET_MAX_PACKET;
constexpr int ARCNET_HEADER_SIZE = PLAT_ARCNET_HEADER_SIZE;

// Trace level of every ARCNET network of the process; starts at 1.
extern int arcnet_verbosity;

struct arcnet_conn {
    PlatArcnet* device;
    unsigned char dcb[PLAT_ARCNET_DCB_SIZE];
};

// Opens the driver for the interface and initialises it with the open dcb
// (node 42); null when the open or the initialise fails.
arcnet_conn* arcnet_connect(const char* device_name);
// Sends the dcb; true on success (two driver refusals count as success).
bool arcnet_apply_dcb(arcnet_conn* conn);
// 0, 11 for a node outside 1..255 (nothing sent), 12 when refused.
int arcnet_set_node(arcnet_conn* conn, int node);
// The node this station passes the token to, or -1.
int arcnet_read_next_id(arcnet_conn* conn);
// Receives one packet into buffer (ARCNET_RAW_SIZE bytes) within timeout_ms:
// 0, 4 on a quiet bus, 5 on another read failure, 12 when the time-out is
// refused.
int arcnet_receive_packet(arcnet_conn* conn, unsigned char* buffer, int* length, int timeout_ms);
// Sends header and payload (payload_length + 6 bytes): 0, 2 or 6.
int arcnet_send_packet(arcnet_conn* conn, const unsigned char* packet, int payload_length);
// Drops the connection (closes the device); null is ignored.
void arcnet_release(arcnet_conn* conn);

const char* arcnet_driver_error_text(uint32_t code);
const char* arcnet_status_text(int code);
void arcnet_trace(int threshold, const char* where, int line, const char* text);
void arcnet_dump_raw(const unsigned char* packet, int length);

#endif
