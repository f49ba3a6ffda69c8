// Request buffers, the flush and the result lookup of a ZRBX network.
#include "networks/zrbx/zrbx_net.h"

#include <initializer_list>

namespace {

bool is_for(const ZrbxRequest* r, uint8_t kind, uint32_t node) {
    return zrbx_frame_kind(&r->request) == kind && zrbx_request_node(&r->request) == node;
}

// The buffer the next entry of kind for node goes into: a request of that
// kind for the node with room left, else a fresh one at the head.
ZrbxRequest* request_for(ZrbxNet* net, uint8_t kind, uint32_t node) {
    // Requests are kept newest first, so when several requests for this kind and node exist, the
    // newest one with fewer than 11 entries takes the entry.
    for (ZrbxRequest* r = net->requests; r; r = r->next)
        if (is_for(r, kind, node) && zrbx_request_entries(&r->request) < kZrbxEntriesPerFrame) return r;
    // A buffer from the free list is reused before a new one is allocated.
    ZrbxRequest* r = net->free_list;
    if (r)
        net->free_list = r->next;
    else
        r = new ZrbxRequest;
    r->status = ZRBX_NOT_FLUSHED;
    zrbx_start_request(&r->request, kind, node);
    // A kind byte of 0 matches no response kind, so a response left over from the buffer's earlier
    // use is not taken for this request's.
    r->response.bytes[0] = 0;
    // Pushing at the head keeps the list newest first.
    r->next = net->requests;
    net->requests = r;
    return r;
}

// Sends the request and takes its response; the request's status.
int transfer(ZrbxLink* link, ZrbxRequest* r, int* last_failure) {
    int code = link ? link->ops->send(link, &r->request) : ZRBX_NOT_CONNECTED;
    // The response is received only when the send succeeded.
    if (code == ZRBX_OK) code = link->ops->receive(link, &r->response);
    // Only link failures reach last_failure. An error response gives a negative status to the
    // request alone and leaves the flush result unchanged.
    if (code != ZRBX_OK) {
        *last_failure = code;
        return code;
    }
    return zrbx_response_status(&r->response);
}

ZrbxRequest* first_holding(ZrbxNet* net, uint8_t kind, uint32_t node, uint32_t item) {
    for (ZrbxRequest* r = net->requests; r; r = r->next)
        if (is_for(r, kind, node) && zrbx_request_holds(&r->request, item)) return r;
    return nullptr;
}

void free_chain(ZrbxRequest* r) {
    while (r) {
        ZrbxRequest* next = r->next;
        delete r;
        r = next;
    }
}

} // namespace

ZrbxNet* zrbx_net_new() { return new ZrbxNet{{nullptr, kZrbxDefaultTimeout}, nullptr, nullptr}; }

void zrbx_net_free(ZrbxNet* net) {
    if (!net) return;
    zrbx_link_free(net->holder.link);
    free_chain(net->requests);
    free_chain(net->free_list);
    delete net;
}

int zrbx_net_connect(ZrbxNet* net) {
    zrbx_link_free(net->holder.link);
    net->holder.link = zrbx_link_new();
    ZrbxLink* link = net->holder.link;
    int code = link->ops->connect(link);
    // On failure the new link stays with its default time-out.
    if (code == ZRBX_OK) link->ops->set_timeout(link, net->holder.timeout_ms);
    return code;
}

void zrbx_net_disconnect(ZrbxNet* net) {
    if (net->holder.link) net->holder.link->ops->disconnect(net->holder.link);
}

void zrbx_net_set_timeout(ZrbxNet* net, int ms) {
    net->holder.timeout_ms = ms;
    if (net->holder.link) net->holder.link->ops->set_timeout(net->holder.link, ms);
}

int zrbx_queue(ZrbxNet* net, uint8_t kind, int node, uint32_t item, ZrbxValue value) {
    if (node < 0 || static_cast<uint32_t>(node) > kZrbxMaxNode) return ZRBX_BAD_NODE;
    ZrbxRequest* r = request_for(net, kind, static_cast<uint32_t>(node));
    return zrbx_add_entry(&r->request, item, value);
}

int zrbx_flush(ZrbxNet* net) {
    int last_failure = ZRBX_OK;
    // Writes go before reads: with read requests A and B and write request C queued, C is sent
    // first, then A and B. Each pass walks the whole list.
    for (uint8_t kind : {uint8_t{ZRBX_WRITE_REQUEST}, uint8_t{ZRBX_READ_REQUEST}})
        for (ZrbxRequest* r = net->requests; r; r = r->next)
            if (zrbx_frame_kind(&r->request) == kind) r->status = transfer(net->holder.link, r, &last_failure);
    return last_failure;
}

int zrbx_result(ZrbxNet* net, int node, uint32_t item, ZrbxValue* out) {
    *out = ZrbxValue{ZRBX_S32, 0};
    if (node < 0 || static_cast<uint32_t>(node) > kZrbxMaxNode) return ZRBX_NOT_FOUND;
    ZrbxRequest* r = first_holding(net, ZRBX_READ_REQUEST, static_cast<uint32_t>(node), item);
    if (!r) r = first_holding(net, ZRBX_WRITE_REQUEST, static_cast<uint32_t>(node), item);
    if (!r) return ZRBX_NOT_FOUND;
    // A request not yet flushed answers -101 here.
    if (r->status != ZRBX_OK) return r->status;
    // A write's value is read back from the request as it was sent. A read's value comes from the
    // stored response.
    const ZrbxFrame* f = zrbx_frame_kind(&r->request) == ZRBX_READ_REQUEST ? &r->response : &r->request;
    ZrbxValue v{};
    int code = zrbx_find_value(f, item, &v);
    // A positive entry status is returned together with the entry's value.
    if (code == ZRBX_OK || code > 0) *out = v;
    return code;
}

int zrbx_reset(ZrbxNet* net) {
    // Buffers move to the free list one by one, and none is freed.
    while (ZrbxRequest* r = net->requests) {
        net->requests = r->next;
        r->next = net->free_list;
        net->free_list = r;
    }
    ZrbxLink* link = net->holder.link;
    return link ? link->ops->check(link) : ZRBX_NOT_CONNECTED;
}
