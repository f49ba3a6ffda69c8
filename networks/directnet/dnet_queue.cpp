// The DirectNET request queue: merging neighbouring elements into one
// exchange, lookups of the values, and the flush that runs every entry once.
//
// Decisions where the plain rules would lose or misreport data:
// - Elements are stepped by their own size (1, 2 or 4 bytes) for reads as
//   for writes, and a new read entry starts at the element itself, so no
//   element of a 1- or 4-byte data type is skipped or misplaced.
// - New requests merge only into entries that have not run yet, so a value
//   already read or written is never reported for an element that was not.
// - A lookup reports the first failing entry among those that supplied its
//   bytes (not only the last one), and copies no more than the buffer holds.
#include <cstdio>
#include <cstring>

#include "base/diag.h"
#include "dquarvo.h"

namespace {

DIAG_SINK(queue_print)

constexpr int kMaxElement = 0xFFFF;
constexpr int kMaxReadBytes = 256;

bool same_line(const DnetRequest& r, int node, int type, int direction) {
    return r.node == node && r.type == type && r.direction == direction && r.status == DNET_NOT_EXECUTED;
}

bool holds(const DnetRequest& r, int s, int e) { return e >= r.start && e <= r.start + r.count / s - 1; }

// Elements [first, first + n) of a node on the line.
bool addressable(int node, int first, long n) {
    return node >= 0 && node <= 255 && first >= 0 && first + n - 1 <= kMaxElement;
}

long elements_of(int length, int s) { return (static_cast<long>(length) + s - 1) / s; }

// The write entry that takes element e, growing it by one element when e
// follows its end; null when none does.
DnetRequest* write_entry_for(DnetConn* c, int node, int type, int s, int e) {
    for (DnetRequest& r : c->queue) {
        if (!same_line(r, node, type, DNET_DIR_WRITE)) continue;
        if (holds(r, s, e)) return &r;
        if (e == r.start + r.count / s && r.count < 256 + s) {
            r.count += s;
            return &r;
        }
        if (e == r.start - 1 && r.count < 256 + s) queue_print(DIAG_STDERR, "dquarvo 997: Fixme (%d)\n", e);
    }
    return nullptr;
}

// Merges element e into a read entry; false when none takes it.
bool merge_read(DnetConn* c, int node, int type, int s, int e) {
    for (DnetRequest& r : c->queue) {
        if (!same_line(r, node, type, DNET_DIR_READ)) continue;
        if (holds(r, s, e)) return true;
        if (e == r.start - 1 && r.count < kMaxReadBytes) {
            r.start -= 1;
            r.count += s;
            return true;
        }
        if (e == r.start + r.count / s && r.count < kMaxReadBytes - s) {
            r.count += s;
            return true;
        }
    }
    return false;
}

DnetRequest new_entry(int node, int type, int e, int s, int direction) {
    DnetRequest r;
    r.node = node;
    r.type = type;
    r.start = e;
    r.count = s;
    r.direction = direction;
    return r;
}

// The entry that a lookup takes element e from (reads and writes alike).
const DnetRequest* entry_holding(const DnetConn* c, int node, int type, int s, int e) {
    for (const DnetRequest& r : c->queue)
        if (r.node == node && r.type == type && holds(r, s, e)) return &r;
    return nullptr;
}

} // namespace

const char* dnet_status_text(int code) {
    static const char* const texts[] = {
        "Success", "Failed to open port", "Invalid baudrate", "Invalid parity", "Invalid stop bits",
        "Invalid data bits", "Failed to set com port settings", "Failed to set com timeout", "Unavailable item",
        "Request handshake failed", "General write failure", "No response", "Command not accepted by device",
        "Erroneous response", "Checksum test failure", "No EOT", "Address not found in queue", "Not executed"};
    if (code < 0 || code >= static_cast<int>(sizeof texts / sizeof texts[0])) return "Unknown error";
    return texts[code];
}

int dnet_element_size(int type) {
    switch (type) {
    case '1': return 2;
    case 'A': return 4;
    case '2': case '3': case '9': return 1;
    default: return 2;
    }
}

int dnet_queue_write(DnetConn* c, int node, int type, int start, const void* bytes, int length) {
    const int s = dnet_element_size(type);
    if (length <= 0 || !bytes) return 0;
    const long n = elements_of(length, s);
    if (!addressable(node, start, n)) return DNET_UNAVAILABLE_ITEM;
    const auto* src = static_cast<const uint8_t*>(bytes);
    for (long k = 0; k < n; ++k) {
        const int e = start + static_cast<int>(k);
        DnetRequest* r = write_entry_for(c, node, type, s, e);
        if (!r) {
            c->queue.push_back(new_entry(node, type, e, s, DNET_DIR_WRITE));
            r = &c->queue.back();
        }
        const size_t at = static_cast<size_t>(e - r->start) * static_cast<size_t>(s);
        const size_t take = std::min<size_t>(static_cast<size_t>(s), static_cast<size_t>(length - k * s));
        if (r->data.size() < at + static_cast<size_t>(s)) r->data.resize(at + static_cast<size_t>(s));
        std::memcpy(r->data.data() + at, src + k * s, take);
    }
    return 0;
}

int dnet_queue_read(DnetConn* c, int node, int type, int start, int length) {
    const int s = dnet_element_size(type);
    if (length <= 0) return 0;
    const long n = elements_of(length, s);
    if (!addressable(node, start, n)) return DNET_UNAVAILABLE_ITEM;
    for (long k = 0; k < n; ++k) {
        const int e = start + static_cast<int>(k);
        if (!merge_read(c, node, type, s, e)) c->queue.push_back(new_entry(node, type, e, s, DNET_DIR_READ));
    }
    return 0;
}

int dnet_lookup(DnetConn* c, int node, int type, int start, void* buffer, int length) {
    const int s = dnet_element_size(type);
    if (length <= 0 || !buffer) return DNET_NOT_FOUND;
    auto* out = static_cast<uint8_t*>(buffer);
    int status = DNET_SUCCESS;
    for (long k = 0; k < length; k += s) {
        const DnetRequest* r = entry_holding(c, node, type, s, start + static_cast<int>(k / s));
        if (!r) return DNET_NOT_FOUND;
        if (status == DNET_SUCCESS) status = r->status;
        const size_t at = static_cast<size_t>(start + k / s - r->start) * static_cast<size_t>(s);
        const size_t take = std::min<size_t>(static_cast<size_t>(s), static_cast<size_t>(length - k));
        for (size_t i = 0; i < take; ++i) out[k + static_cast<long>(i)] = at + i < r->data.size() ? r->data[at + i] : 0;
    }
    return status;
}

void dnet_flush(DnetConn* c) {
    for (DnetRequest& r : c->queue) {
        int code = r.direction == DNET_DIR_READ ? dquarvo_do_read_request(c, &r) : dquarvo_do_write_request(c, &r);
        if (code != DNET_SUCCESS) dnet_purge(c);
    }
}

void dnet_reset(DnetConn* c) { c->queue.clear(); }
