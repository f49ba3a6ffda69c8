// A ZRBX network's requests: per node and kind, up to 11 entries per
// request buffer; flushed writes first; results answered from the stored
// frames. Request buffers go to a free list at reset and are reused; they
// are freed only with the network.
#ifndef QV_ZRBX_NET_H
#define QV_ZRBX_NET_H

#include <cstdint>

#include "networks/zrbx/zrbx_frame.h"
#include "networks/zrbx/zrbx_link.h"

struct ZrbxRequest {
    ZrbxFrame request;
    ZrbxFrame response;
    int32_t status; // -101 until flushed, then 0 or what went wrong
    ZrbxRequest* next;
};

struct ZrbxHolder {
    ZrbxLink* link;     // none until the first connect
    int32_t timeout_ms; // option "timeout"
};

struct ZrbxNet {
    ZrbxHolder holder;
    ZrbxRequest* free_list;
    ZrbxRequest* requests; // newest first
};

// An empty network record without a link (time-out 2500 ms).
ZrbxNet* zrbx_net_new();
// Closes and frees the link, every request buffer and the record.
void zrbx_net_free(ZrbxNet* net);

// Closes and frees the link, makes a new one and connects it; on success
// the holder's time-out applies. 0 or a code.
int zrbx_net_connect(ZrbxNet* net);
void zrbx_net_disconnect(ZrbxNet* net);
// Stores the time-out and applies it to the link, when there is one.
void zrbx_net_set_timeout(ZrbxNet* net, int ms);

// Queues a read entry (kind 10) or a write entry (kind 20; the value coded
// by its type) for node. ZRBX_BAD_NODE for a node outside 0 to 254.
int zrbx_queue(ZrbxNet* net, uint8_t kind, int node, uint32_t item, ZrbxValue value);
// Sends every write request, then every read request, each once, and
// receives its response. 0, or the last transfer failure.
int zrbx_flush(ZrbxNet* net);
// The value of item on node: the first read request that holds it, else
// the first write request. A request's non-zero status is the error (the
// value then is type 5, 0); ZRBX_NOT_FOUND when no request holds the item.
int zrbx_result(ZrbxNet* net, int node, uint32_t item, ZrbxValue* out);
// Every request buffer goes to the free list; then the link's check
// (ZRBX_NOT_CONNECTED without a link).
int zrbx_reset(ZrbxNet* net);

#endif
