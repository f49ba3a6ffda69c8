// The ARCNET/XKV protocol state of one network: queued requests, the flush
// that sends writes first and then one read at a time, the poll handler
// that answers other stations while a read waits, and result lookup.
#ifndef QV_NETWORKS_ARCNET_ARCNET_XKV_H
#define QV_NETWORKS_ARCNET_ARCNET_XKV_H

#include <cstdint>

#include "base/list.h"
#include "networks/arcnet/arcnet.h"
#include "networks/arcnet/xkv.h"

constexpr int ARCNET_XKV_TIMEOUT_NEW_MS = 1500;
constexpr int ARCNET_XKV_TIMEOUT_MS = 10000; // after every connect

struct arcnet_xkv_state {
    arcnet_conn* conn;
    List* pending;          // xkv_request records not yet sent, in queueing order
    List* answered;         // records whose exchange is over, in finishing order
    xkv_request* in_flight; // the read awaiting its response
    int node;               // this station's configured node number
    int timeout_ms;         // response time-out
    uint8_t sequence;       // owner task of the next new request packet
    uint64_t (*now_ms)();   // clock of the response wait; tests may replace it
};

arcnet_xkv_state* arcnet_xkv_state_new();
// Frees every record, the lists and the state; the connection stays the caller's.
void arcnet_xkv_state_free(arcnet_xkv_state* st);

// The pending request for node and setp command with room for one more
// entry, or a new one at the tail of the pending list (null without memory).
xkv_packet* xkv_find_request(arcnet_xkv_state* st, int node, int setp_command);

// Queue a read or a write; nothing goes on the bus. A node outside 0..255
// or a setpoint outside 0..65535 is not queued (its results say why).
void arcnet_xkv_queue_read(arcnet_xkv_state* st, int node, int setpoint, int fmt);
void arcnet_xkv_queue_write(arcnet_xkv_state* st, int node, int setpoint, int fmt, int32_t integer, float real);

// Sends the writes, then each read and waits for its response: 0, or the
// last failure. Every request ends in the answered list with its own status.
int arcnet_xkv_flush(arcnet_xkv_state* st);
int arcnet_xkv_handler_poll(arcnet_xkv_state* st, bool wait);
// Answers another station's request (decoded) and sends the answer.
int arcnet_xkv_answer_request(arcnet_xkv_state* st, const xkv_packet* request);
// The answer to a request, without sending it.
void arcnet_xkv_build_answer(arcnet_xkv_state* st, const xkv_packet* request, xkv_packet* response);
void arcnet_xkv_reset(arcnet_xkv_state* st);

// The result of node's setpoint: 0 with the value in both forms, or a code.
int arcnet_xkv_lookup(arcnet_xkv_state* st, int node, int setpoint, int32_t* integer, double* real);

#endif
