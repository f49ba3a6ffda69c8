// The ARCNET/XKV protocol state. Messages go to standard output unless
// standard error is named.
//
// Decisions where the behaviour was open or would lose an item:
// - A flush without a connection never reaches the driver: its requests
//   end with status 3 ("Disconnected") and the flush reports 3.
// - A request whose send fails, or whose wait ends on a receive or decoding
//   failure, ends in the answered list with that failure as its status; the
//   flush goes on with the other requests and reports the last failure.
//   Only a time-out ends the batch (every read behind it reports 4).
// - A packet is taken as the in-flight request's response only when it
//   comes from the node that was asked, as well as carrying its owner and
//   owner task.
// - An answer to another station gets offsets that match where its values
//   are stored.
#include "networks/arcnet/arcnet_xkv.h"

#include <cstdio>
#include <new>

#include "platform/clock.h"

namespace {

constexpr const char* kWhere = "...";

void free_all(List* list) {
    while (list && list_count(list) > 0) delete static_cast<xkv_request*>(list_pop_front(list));
}

void finish(arcnet_xkv_state* st, xkv_request* r, int status) {
    r->status = status;
    list_append_data(st->answered, r);
}

// Moves every pending request to the answered list with the status.
void finish_pending(arcnet_xkv_state* st, int status) {
    while (list_count(st->pending) > 0) finish(st, static_cast<xkv_request*>(list_pop_front(st->pending)), status);
}

int send_request(arcnet_xkv_state* st, xkv_request* r) {
    xkv_set_addresses(&r->request, st->node, r->request.dest, XKV_CMD_REQUEST);
    xkv_compute_offsets(&r->request);
    unsigned char raw[XKV_MAX_RAW];
    const int length = arcnet_xkv_to_raw_packet(&r->request, raw);
    return arcnet_send_packet(st->conn, raw, length);
}

// Sends every pending write; a sent write counts as done, its response a
// copy of the request with every entry status 0.
int send_writes(arcnet_xkv_state* st) {
    int last = ARCNET_OK;
    ListNode* cursor = nullptr;
    for (void* d = list_first(st->pending, &cursor); d;) {
        ListNode* node = cursor;
        auto* r = static_cast<xkv_request*>(d);
        d = list_next(&cursor);
        if (r->request.setp_command != XKV_SETP_WRITE) continue;
        list_unlink(st->pending, node);
        const int rc = send_request(st, r);
        if (rc == ARCNET_OK) {
            r->response = r->request;
            for (int i = 0; i < r->response.setp_count; i++) r->response.entries[i].status = 0;
        } else {
            last = rc;
        }
        finish(st, r, rc);
    }
    return last;
}

// Polls until the in-flight request is answered (0), the time-out passes
// (4), or the poll fails (its code; the request ends with it).
int await_response(arcnet_xkv_state* st) {
    const uint64_t start = st->now_ms();
    while (st->now_ms() - start < static_cast<uint64_t>(st->timeout_ms > 0 ? st->timeout_ms : 0)) {
        const int rc = arcnet_xkv_handler_poll(st, true);
        if (rc != ARCNET_OK && rc != ARCNET_TIMEOUT) {
            if (st->in_flight) finish(st, st->in_flight, rc);
            st->in_flight = nullptr;
            if (arcnet_verbosity >= 100) std::printf("arcnet_xkv_handler_poll: %s\n", arcnet_status_text(rc));
            return rc;
        }
        if (!st->in_flight) return ARCNET_OK;
    }
    return ARCNET_TIMEOUT;
}

// The station setpoints another node may ask this one for.
void answer_entry(arcnet_xkv_state* st, xkv_packet* response, int index, int* next_id) {
    int setpoint = 0, fmt = 0;
    xkv_get_setpoint(response, index, &setpoint, &fmt, nullptr, nullptr);
    int status = 0, value = 0;
    switch (setpoint) {
    case 2961: case 2962: case 2963: case 2964: case 2965: case 3005: case 3006: break;
    case 2966:
        if (*next_id == -2) *next_id = arcnet_read_next_id(st->conn);
        value = *next_id;
        break;
    case 2991: value = st->node; break;
    default: status = XKV_STATUS_UNKNOWN; break;
    }
    switch (fmt) {
    case XKV_INT16:
    case XKV_UINT16: xkv_set_value(response, index, status, XKV_VALUE_INT16, value, 0); break;
    case XKV_INT32:
    case XKV_UINT32: xkv_set_value(response, index, status, XKV_VALUE_INT32, value, 0); break;
    case XKV_FLOAT: xkv_set_value(response, index, status, XKV_VALUE_FLOAT, 0, static_cast<float>(value)); break;
    default: response->entries[index].status = XKV_STATUS_ILLEGAL_FORMAT; break;
    }
}

} // namespace

arcnet_xkv_state* arcnet_xkv_state_new() {
    auto* st = new (std::nothrow) arcnet_xkv_state{nullptr, list_new(), list_new(), nullptr, 100,
                                                   ARCNET_XKV_TIMEOUT_NEW_MS, 1, plat_monotonic_ms};
    if (st && (!st->pending || !st->answered)) {
        arcnet_xkv_state_free(st);
        return nullptr;
    }
    return st;
}

void arcnet_xkv_state_free(arcnet_xkv_state* st) {
    if (!st) return;
    arcnet_xkv_reset(st);
    list_free(st->pending);
    list_free(st->answered);
    delete st;
}

xkv_packet* xkv_find_request(arcnet_xkv_state* st, int node, int setp_command) {
    ListNode* cursor = nullptr;
    for (void* d = list_first(st->pending, &cursor); d; d = list_next(&cursor)) {
        xkv_packet* p = &static_cast<xkv_request*>(d)->request;
        if (p->dest == node && p->setp_command == setp_command && p->setp_count < XKV_REQUEST_LIMIT) return p;
    }
    xkv_request* r = xkv_request_new();
    if (!r) return nullptr;
    r->request.dest = static_cast<uint8_t>(node);
    r->request.owner_task = st->sequence++;
    r->request.command = XKV_CMD_REQUEST;
    r->request.setp_command = static_cast<int16_t>(setp_command);
    if (!list_append_data(st->pending, r)) {
        delete r;
        return nullptr;
    }
    return &r->request;
}

static bool addressable(int node, int setpoint) {
    return node >= 0 && node <= 255 && setpoint >= 0 && setpoint <= 0xFFFF;
}

void arcnet_xkv_queue_read(arcnet_xkv_state* st, int node, int setpoint, int fmt) {
    arcnet_trace(1000, kWhere, 0, "arcnet_xkv_queue_read enter");
    if (!addressable(node, setpoint)) return;
    if (xkv_packet* p = xkv_find_request(st, node, XKV_SETP_READ)) xkv_add_setpoint(p, fmt, setpoint);
}

void arcnet_xkv_queue_write(arcnet_xkv_state* st, int node, int setpoint, int fmt, int32_t integer, float real) {
    if (!addressable(node, setpoint)) return;
    xkv_packet* p = xkv_find_request(st, node, XKV_SETP_WRITE);
    if (!p || xkv_add_setpoint(p, fmt, setpoint) != ARCNET_OK) return;
    const XkvValueForm form = fmt == XKV_FLOAT ? XKV_VALUE_FLOAT : XKV_VALUE_INT32;
    xkv_set_value(p, p->setp_count - 1, XKV_STATUS_REQUEST, form, integer, real);
}

int arcnet_xkv_flush(arcnet_xkv_state* st) {
    arcnet_trace(1000, kWhere, 0, "arcnet_xkv_flush enter");
    if (list_count(st->pending) == 0) return ARCNET_OK;
    if (!st->conn) {
        finish_pending(st, ARCNET_DISCONNECTED);
        return ARCNET_DISCONNECTED;
    }
    int last = send_writes(st);
    while (list_count(st->pending) > 0) {
        auto* r = static_cast<xkv_request*>(list_pop_front(st->pending));
        int rc = send_request(st, r);
        if (rc != ARCNET_OK) {
            finish(st, r, rc);
            last = rc;
            continue;
        }
        st->in_flight = r;
        rc = await_response(st);
        if (rc == ARCNET_TIMEOUT) {
            finish(st, st->in_flight, ARCNET_TIMEOUT);
            st->in_flight = nullptr;
            finish_pending(st, ARCNET_TIMEOUT);
            return last;
        }
        if (rc != ARCNET_OK) last = rc;
    }
    return last;
}

int arcnet_xkv_handler_poll(arcnet_xkv_state* st, bool wait) {
    arcnet_trace(1000, kWhere, 0, "arcnet_xkv_handler_poll");
    unsigned char raw[ARCNET_RAW_SIZE];
    int length = 0;
    const int rc = arcnet_receive_packet(st->conn, raw, &length, wait ? st->timeout_ms / 2 : 0);
    if (rc != ARCNET_OK) return rc;
    xkv_request* r = st->in_flight;
    if (r && length >= 8 && raw[0] == r->request.dest && raw[6] == r->request.owner &&
        raw[7] == r->request.owner_task) {
        const int decoded = arcnet_raw_to_xkv_packet(raw, length, &r->response);
        if (decoded != ARCNET_OK) return decoded;
        if (r->response.command != XKV_CMD_RESPONSE) return ARCNET_UNEXPECTED_PACKET;
        finish(st, r, ARCNET_OK);
        st->in_flight = nullptr;
        return ARCNET_OK;
    }
    xkv_packet scratch;
    const int decoded = arcnet_raw_to_xkv_packet(raw, length, &scratch);
    if (decoded != ARCNET_OK) return decoded;
    if (scratch.command == XKV_CMD_RESPONSE) {
        arcnet_trace(100, kWhere, 0, "Received a late response");
        return ARCNET_OK;
    }
    return arcnet_xkv_answer_request(st, &scratch);
}

void arcnet_xkv_build_answer(arcnet_xkv_state* st, const xkv_packet* request, xkv_packet* response) {
    *response = *request;
    int next_id = -2; // asked of the driver once, when a request wants it
    for (int i = 0; i < response->setp_count; i++) answer_entry(st, response, i, &next_id);
    xkv_compute_offsets(response);
    xkv_set_addresses(response, st->node, request->source, XKV_CMD_RESPONSE);
}

int arcnet_xkv_answer_request(arcnet_xkv_state* st, const xkv_packet* request) {
    std::printf("######################################################\n");
    std::printf("INCOMING REQUEST FROM: %d To: %d. %d setpoints.\n", request->source, request->dest,
                request->setp_count);
    xkv_dump_packet(stdout, request);
    xkv_packet response;
    arcnet_xkv_build_answer(st, request, &response);
    unsigned char raw[XKV_MAX_RAW];
    const int length = arcnet_xkv_to_raw_packet(&response, raw);
    return arcnet_send_packet(st->conn, raw, length);
}

void arcnet_xkv_reset(arcnet_xkv_state* st) {
    arcnet_trace(1000, kWhere, 0, "arcnet_xkv_reset");
    free_all(st->pending);
    free_all(st->answered);
    delete st->in_flight;
    st->in_flight = nullptr;
}

// The first answered record whose request asks node for setpoint; its entry index.
static xkv_request* find_answered(arcnet_xkv_state* st, int node, int setpoint, int* index) {
    ListNode* cursor = nullptr;
    for (void* d = list_first(st->answered, &cursor); d; d = list_next(&cursor)) {
        auto* r = static_cast<xkv_request*>(d);
        if (r->request.dest != node) continue;
        *index = xkv_find_setpoint(&r->request, setpoint);
        if (*index >= 0) return r;
    }
    return nullptr;
}

int arcnet_xkv_lookup(arcnet_xkv_state* st, int node, int setpoint, int32_t* integer, double* real) {
    if (node < 0 || node > 255) return ARCNET_ILLEGAL_NODE;
    int index = -1;
    xkv_request* r = setpoint >= 0 && setpoint <= 0xFFFF ? find_answered(st, node, setpoint, &index) : nullptr;
    if (!r) return ARCNET_SETPOINT_NOT_FOUND;
    if (r->status != ARCNET_OK) return r->status;
    int fmt = 0, status = 0;
    const uint8_t* place = nullptr;
    if (xkv_get_setpoint(&r->response, index, nullptr, &fmt, &status, &place) != ARCNET_OK)
        return ARCNET_SETPOINT_NOT_FOUND;
    switch (status) {
    case 0: break;
    case XKV_STATUS_ILLEGAL_FORMAT: return ARCNET_ILLEGAL_FORMAT;
    case XKV_STATUS_UNKNOWN: return ARCNET_UNKNOWN_SETPOINT;
    default: std::printf("Status is %d\n", status); return ARCNET_SETPOINT_READ_ERROR;
    }
    if (!place && xkv_format_size(fmt) > 0) return ARCNET_ILLEGAL_PACKET; // value outside the received data
    if (integer) *integer = xkv_decode_value_int(place, fmt);
    if (real) *real = xkv_decode_value_float(place, fmt);
    return ARCNET_OK;
}
