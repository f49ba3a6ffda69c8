// Request batches: queueing reads and writes, the batch exchange and the
// results.
//
// Decisions where the daemon's behaviour leaves a choice:
// - The request list is a vector of item pointers sorted by device id with
//   std::stable_sort: the same stable order as the list's own sort, in
//   n log n instead of quadratic time.
// - Reply entries find their items through a hash table of the distinct
//   keys (device id, type, item, flag) instead of walking the list for each
//   entry; identical items share one key, whose last reply entry is handed
//   to all of them after the reply. The same items end with the same values
//   as when each entry updates every matching item, in time linear in the
//   batch however many items are identical, and a result lookup still finds
//   the first matching item of the list.
// - An item that cannot be allocated is not queued; the queue function then
//   gives 13, the only failure its callers know.
// - Each request group is sent with as few send calls as the stack allows;
//   the bytes are those of item-by-item sends.
// - Queued items and their texts are carved from blocks the client keeps
//   from batch to batch, not allocated one by one.
// - The daemon answers a group's items in the order they were sent, so a
//   reply entry is first compared with the next item sent, and looked up
//   by its key only when it is another. Entries that lie whole in the
//   received bytes are decoded in place.
// - An item or flag text of a reply entry longer than 255 characters is cut
//   to 255 and the rest of it is dropped up to its NUL; continuing to read
//   the tail as the following fields would apply values to the wrong items.
// - Numbers are converted without undefined behaviour: a value outside the
//   float range becomes an infinity of its sign, a float or double outside
//   the integer range saturates, NaN gives the integer 0.
// - A negative buffer size queues an empty buffer; write data that is null
//   counts as an empty buffer. A reply buffer announced negative or above
//   16 MiB is a broken stream and fails the flush with 3.
// - A read buffer is zero-filled until the daemon's reply fills it; numeric
//   values keep their previous content when a reply carries no value.
#include "client/client_internal.h"
#include "base/text.h"

#include <algorithm>
#include <cmath>
#include <climits>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

using namespace quarvo;
using namespace wire;

namespace {

float to_float(double v) {
    if (std::isnan(v)) return NAN;
    if (v > FLT_MAX) return INFINITY;
    if (v < -FLT_MAX) return -INFINITY;
    return static_cast<float>(v);
}

int32_t truncate_to_int(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

uint64_t key_hash(uint16_t id, uint8_t type, const char* item, const char* flag) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    auto mix = [&h](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
    mix(static_cast<uint8_t>(id & 0xFF));
    mix(static_cast<uint8_t>(id >> 8));
    mix(type);
    for (const char* p = item; *p; ++p) mix(static_cast<uint8_t>(*p));
    mix(0);
    for (const char* p = flag; *p; ++p) mix(static_cast<uint8_t>(*p));
    return h;
}

// Blocks of this size hold the queued items; at most KEPT_ITEM_BLOCKS of
// them are kept when the list is cleared.
constexpr size_t ITEM_BLOCK_SIZE = 64 * 1024;
constexpr size_t KEPT_ITEM_BLOCKS = 16;

// Room for n bytes from the client's item blocks, aligned for an item;
// null when memory runs out.
void* carve(QuarvoClient* c, size_t n) {
    n = (n + alignof(RequestItem) - 1) & ~(alignof(RequestItem) - 1);
    for (; c->block < c->blocks.size(); ++c->block, c->block_used = 0) {
        ItemBlock& b = c->blocks[c->block];
        if (b.size - c->block_used >= n) {
            uint8_t* p = b.bytes.get() + c->block_used;
            c->block_used += n;
            return p;
        }
    }
    ItemBlock b;
    b.size = std::max(n, ITEM_BLOCK_SIZE);
    b.bytes.reset(new (std::nothrow) uint8_t[b.size]);
    if (!b.bytes) return nullptr;
    try {
        c->blocks.push_back(std::move(b));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    c->block = c->blocks.size() - 1;
    c->block_used = n;
    return c->blocks.back().bytes.get();
}

// Frees what an item owns; its own memory goes back with its block.
void free_item(RequestItem* it) {
    if (it->buffer) free(it->buffer);
    it->~RequestItem();
}

bool same_key(const KeyGroup& g, uint64_t h, uint16_t id, uint8_t type, const char* item, const char* flag) {
    const RequestItem* f = g.first;
    return g.hash == h && f->device_id == id && f->type == type && strcmp(f->item, item) == 0 &&
           strcmp(f->flag, flag) == 0;
}

// Places group number gi in the table (which has a free slot).
void index_put(std::vector<uint32_t>& table, uint64_t hash, uint32_t gi) {
    const size_t mask = table.size() - 1;
    size_t pos = hash & mask;
    while (table[pos]) pos = (pos + 1) & mask;
    table[pos] = gi + 1;
}

// The number of the key's group, whose hash is h, or -1.
long find_hashed(const QuarvoClient* c, uint64_t h, uint16_t id, uint8_t type, const char* item, const char* flag) {
    if (c->index.empty()) return -1;
    const size_t mask = c->index.size() - 1;
    for (size_t pos = h & mask; c->index[pos]; pos = (pos + 1) & mask) {
        const uint32_t gi = c->index[pos] - 1;
        if (same_key(c->groups[gi], h, id, type, item, flag)) return static_cast<long>(gi);
    }
    return -1;
}

// The number of the key's group, or -1.
long find_group(const QuarvoClient* c, uint16_t id, uint8_t type, const char* item, const char* flag) {
    return c->index.empty() ? -1 : find_hashed(c, key_hash(id, type, item, flag), id, type, item, flag);
}

// Appends the item to the request list, to its key's group or a new one:
// false, with nothing changed, when memory runs out.
bool append_item(QuarvoClient* c, RequestItem* it) {
    const uint64_t h = key_hash(it->device_id, it->type, it->item, it->flag);
    long found = find_hashed(c, h, it->device_id, it->type, it->item, it->flag);
    try {
        // Grow by doubling: reserving one more place at a time would copy the
        // whole list at every append of a fresh client's first batch.
        if (c->requests.size() == c->requests.capacity())
            c->requests.reserve(std::max<size_t>(16, 2 * c->requests.capacity()));
        if (found < 0) {
            if (c->groups.size() == c->groups.capacity())
                c->groups.reserve(std::max<size_t>(16, 2 * c->groups.capacity()));
            if (c->index.size() < 2 * (c->groups.size() + 1)) {
                std::vector<uint32_t> table(std::max<size_t>(32, 2 * c->index.size()), 0);
                for (size_t gi = 0; gi < c->groups.size(); ++gi)
                    index_put(table, c->groups[gi].hash, static_cast<uint32_t>(gi));
                c->index.swap(table);
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Room is reserved: nothing below allocates.
    if (found < 0) {
        found = static_cast<long>(c->groups.size());
        KeyGroup g;
        g.hash = h;
        g.first = it;
        c->groups.push_back(std::move(g));
        index_put(c->index, h, static_cast<uint32_t>(found));
    }
    it->group = static_cast<uint32_t>(found);
    c->requests.push_back(it);
    return true;
}

// Queues a new item for the named device: 0 or 13. The caller fills the value.
int queue_item(QuarvoClient* c, const char* device, const char* item, const char* flag,
               uint8_t type, uint8_t operation, RequestItem** out) {
    uint16_t id = lookup_device_id(c, device);
    if (id == 0) return QUARVO_DEVICE_NOT_FOUND;
    item = text_or_empty(item);
    flag = text_or_empty(flag);
    size_t item_len = strlen(item) + 1;
    size_t flag_len = strlen(flag) + 1;
    if (item_len > UINT32_MAX || flag_len > UINT32_MAX) return QUARVO_DEVICE_NOT_FOUND;  // no such item
    // The item and its two texts in one place.
    void* block = carve(c, sizeof(RequestItem) + item_len + flag_len);
    if (!block) return QUARVO_DEVICE_NOT_FOUND;
    RequestItem* it = new (block) RequestItem;
    char* texts = static_cast<char*>(block) + sizeof(RequestItem);
    it->item = static_cast<char*>(memcpy(texts, item, item_len));
    it->flag = static_cast<char*>(memcpy(texts + item_len, flag, flag_len));
    it->item_len = static_cast<uint32_t>(item_len - 1);
    it->flag_len = static_cast<uint32_t>(flag_len - 1);
    it->device_id = id;
    it->type = type;
    it->operation = operation;
    if (!append_item(c, it)) {
        free_item(it);
        return QUARVO_DEVICE_NOT_FOUND;
    }
    *out = it;
    return QUARVO_SUCCESS;
}

// First queued item with this device, type, item and flag, or null.
RequestItem* find_item(QuarvoClient* c, uint16_t id, uint8_t type, const char* item, const char* flag) {
    long gi = find_group(c, id, type, text_or_empty(item), text_or_empty(flag));
    return gi < 0 ? nullptr : c->groups[static_cast<size_t>(gi)].first;
}

// Queues a write of a number, which an item holds in both forms: 0 or 13.
int queue_number_write(QuarvoClient* c, const char* device, const char* item, const char* flag, uint8_t type,
                       float float_value, int32_t int_value) {
    RequestItem* it = nullptr;
    int rc = queue_item(c, device, item, flag, type, OP_WRITE, &it);
    if (rc != QUARVO_SUCCESS) return rc;
    it->float_value = float_value;
    it->int_value = int_value;
    return QUARVO_SUCCESS;
}

// The item a result function reports on: the first queued one of this
// device, type, item and flag; null with 13 or 12 in *rc when there is none.
RequestItem* result_item(QuarvoClient* c, const char* device, uint8_t type, const char* item, const char* flag,
                         int* rc) {
    uint16_t id = lookup_device_id(c, device);
    if (id == 0) {
        *rc = QUARVO_DEVICE_NOT_FOUND;
        return nullptr;
    }
    RequestItem* it = find_item(c, id, type, item, flag);
    if (!it) *rc = QUARVO_ITEM_NOT_IN_LIST;
    return it;
}

int status_code(uint8_t status) {
    switch (status) {
    case ITEM_OK: return QUARVO_SUCCESS;
    case ITEM_NOT_PROCESSED: return QUARVO_NOT_PROCESSED;
    case ITEM_NO_ACCESS: return QUARVO_NO_ACCESS;
    default: return QUARVO_OPERATION_FAILED;
    }
}

// The size of an item's request record.
size_t record_size(const RequestItem* it) {
    const size_t texts = 2 + it->item_len + 1 + it->flag_len + 1;
    switch (request_value(it->type, it->operation)) {
    case Value::WORD:
    case Value::LENGTH: return texts + 4;
    case Value::LENGTH_AND_BYTES: return texts + 4 + static_cast<size_t>(std::max(it->buffer_length, 0));
    case Value::NONE: break;
    }
    return texts;
}

uint8_t* store_record(uint8_t* p, const RequestItem* it) {
    *p++ = it->type;
    *p++ = it->operation;
    p = store_text(p, {it->item, it->item_len});
    p = store_text(p, {it->flag, it->flag_len});
    const int32_t length = std::max(it->buffer_length, 0);
    switch (request_value(it->type, it->operation)) {
    case Value::WORD:
        return store_u32(p, it->type == TYPE_FLOAT ? float_bits(it->float_value) : static_cast<uint32_t>(it->int_value));
    case Value::LENGTH: return store_u32(p, static_cast<uint32_t>(length));
    case Value::LENGTH_AND_BYTES:
        p = store_u32(p, static_cast<uint32_t>(length));
        return store_bytes(p, it->buffer, static_cast<size_t>(length));
    case Value::NONE: break;
    }
    return p;
}

// Sends the request groups, one per run of equal device ids: 0, 2, 3 or 4.
int send_groups(QuarvoClient* c) {
    std::vector<RequestItem*>& items = c->requests;
    auto by_id = [](const RequestItem* a, const RequestItem* b) { return a->device_id < b->device_id; };
    if (!std::is_sorted(items.begin(), items.end(), by_id)) std::stable_sort(items.begin(), items.end(), by_id);

    for (size_t i = 0; i < items.size();) {
        const uint16_t id = items[i]->device_id;
        size_t end = i, size = 4;  // STX, id, the end byte
        for (; end < items.size() && items[end]->device_id == id; ++end) size += record_size(items[end]);
        auto group = std::make_unique_for_overwrite<uint8_t[]>(size);
        uint8_t* p = group.get();
        *p++ = STX;
        p = store_u16(p, id);
        for (; i < end; ++i) p = store_record(p, items[i]);
        *p = group_end(i < items.size());
        // STX and the id must go out; failures later show at the ACK receive.
        if (sock_send_fully(c, size, group.get()) < 3) return QUARVO_SOCKET_WRITE_FAILED;
        uint8_t b = 0;
        if (sock_recv_byte(c, &b) != 1) return QUARVO_SOCKET_READ_FAILED;
        if (b != ACK) return QUARVO_NOT_ACKNOWLEDGED;
    }
    return QUARVO_SUCCESS;
}

// A reply text, cut to capacity - 1 characters when longer; the rest of a
// longer text is received and dropped, so the fields after it are read from
// their own bytes instead of the text's tail. false when a receive fails.
bool recv_cut_text(QuarvoClient* c, char* buffer, size_t capacity) {
    long r = sock_recv_string(c, buffer, capacity);
    if (r >= 0) return true;
    if (r != TEXT_CUT) return false;
    for (;;) {
        uint8_t b = 0;
        if (sock_recv_byte(c, &b) != 1) return false;
        if (b == 0) return true;
    }
}

// The group a reply entry answers, or -1: the next item sent when the
// entry is its (the usual case, which moves next on), else the key's.
// The texts are NUL-terminated.
long match_group(const QuarvoClient* c, size_t* next, uint16_t id, uint8_t type, std::string_view item,
                 std::string_view flag) {
    if (*next < c->requests.size()) {
        const RequestItem* it = c->requests[*next];
        if (it->device_id == id && it->type == type && item == std::string_view(it->item, it->item_len) &&
            flag == std::string_view(it->flag, it->flag_len)) {
            ++*next;
            return static_cast<long>(it->group);
        }
    }
    return find_group(c, id, type, item.data(), flag.data());
}

// Records a reply entry in its group (gi < 0: it matches nothing and is
// ignored).
void note_entry(QuarvoClient* c, long gi, uint8_t status, bool has_value, uint32_t raw,
                std::vector<uint8_t>* bytes) {
    if (gi < 0) return;
    KeyGroup& g = c->groups[static_cast<size_t>(gi)];
    g.answered = true;
    g.status = status;
    g.has_value = has_value;
    if (has_value) {
        g.any_value = true;
        g.raw = raw;
        if (bytes) g.bytes.swap(*bytes);
    }
}

// One reply entry after its type byte, read field by field (it may span
// receives); recorded in its group. 0, 3 or 5.
int recv_entry(QuarvoClient* c, uint16_t id, uint8_t type, size_t* next) {
    uint8_t head[2];  // value flag, status
    if (sock_recv_all(c, 2, head) != 2) return QUARVO_SOCKET_READ_FAILED;
    char item[REPLY_TEXT_CAPACITY];
    char flag[REPLY_TEXT_CAPACITY];
    if (!recv_cut_text(c, item, sizeof item) || !recv_cut_text(c, flag, sizeof flag))
        return QUARVO_SOCKET_READ_FAILED;

    bool has_value = head[0] == VALUE_FOLLOWS;
    uint32_t raw = 0;
    std::vector<uint8_t> bytes;
    if (has_value) {
        const Value value = reply_value(type);
        if (value == Value::NONE) return QUARVO_INVALID_DATATYPE;
        uint8_t word[4];
        if (sock_recv_all(c, 4, word) != 4) return QUARVO_SOCKET_READ_FAILED;
        raw = get_u32(word);
        if (value == Value::LENGTH_AND_BYTES) {
            int32_t n = static_cast<int32_t>(raw);
            if (n < 0 || n > MAX_REPLY_BUFFER) return QUARVO_SOCKET_READ_FAILED;
            bytes.resize(static_cast<size_t>(n));
            if (n > 0 && sock_recv_all(c, bytes.size(), bytes.data()) != n) return QUARVO_SOCKET_READ_FAILED;
        }
    }
    note_entry(c, match_group(c, next, id, type, item, flag), head[1], has_value, raw, &bytes);
    return QUARVO_SUCCESS;
}

// Where a reply text that starts at p, with end the end of the received
// bytes, has its NUL; null when it is not among them or the text would be
// cut.
const uint8_t* text_end(const uint8_t* p, const uint8_t* end) {
    if (p >= end) return nullptr;
    size_t n = std::min(static_cast<size_t>(end - p), REPLY_TEXT_CAPACITY);
    return static_cast<const uint8_t*>(memchr(p, 0, n));
}

// Takes the numeric reply entries that lie whole in the received bytes, in
// place: a large batch costs no receive call per field. Stops before
// anything else (a group end, a buffer entry, an entry cut by the end of the
// bytes, a text that would be cut), which recv_entry then reads.
void take_buffered_entries(QuarvoClient* c, uint16_t id, size_t* next) {
    const uint8_t* p = c->rbuf + c->rpos;
    const uint8_t* end = c->rbuf + c->rlen;
    while (end - p >= 5 && (p[0] == TYPE_FLOAT || p[0] == TYPE_INTEGER)) {
        const uint8_t* item_end = text_end(p + 3, end);
        const uint8_t* flag_end = item_end ? text_end(item_end + 1, end) : nullptr;
        if (!flag_end) break;
        const uint8_t* after = flag_end + 1;
        const bool has_value = p[1] == VALUE_FOLLOWS;
        if (has_value && end - after < 4) break;
        const uint32_t raw = has_value ? get_u32(after) : 0;
        const std::string_view item(reinterpret_cast<const char*>(p + 3), static_cast<size_t>(item_end - (p + 3)));
        const std::string_view flag(reinterpret_cast<const char*>(item_end + 1),
                                    static_cast<size_t>(flag_end - (item_end + 1)));
        note_entry(c, match_group(c, next, id, p[0], item, flag), p[2], has_value, raw, nullptr);
        p = has_value ? after + 4 : after;
    }
    c->rpos = static_cast<size_t>(p - c->rbuf);
}

// Hands what the reply entries left in each group to its items, as if every
// entry had been applied to every matching item in turn.
void apply_replies(QuarvoClient* c) {
    for (RequestItem* it : c->requests) {
        const KeyGroup& g = c->groups[it->group];
        if (!g.answered) continue;
        it->status = g.status;
        if (!g.has_value) it->buffer_length = 0;
        if (!g.any_value) continue;
        if (it->type == TYPE_FLOAT) {
            it->float_value = float_from_bits(g.raw);
            it->int_value = truncate_to_int(it->float_value);
        } else if (it->type == TYPE_INTEGER) {
            it->int_value = static_cast<int32_t>(g.raw);
            it->float_value = static_cast<float>(it->int_value);
        } else if (g.has_value) {
            uint8_t* copy = nullptr;
            if (!g.bytes.empty()) {
                copy = static_cast<uint8_t*>(malloc(g.bytes.size()));
                if (copy) memcpy(copy, g.bytes.data(), g.bytes.size());
            }
            free(it->buffer);
            it->buffer = copy;
            it->buffer_length = copy ? static_cast<int32_t>(g.bytes.size()) : 0;
        }
    }
    for (KeyGroup& g : c->groups) {
        g.answered = g.has_value = g.any_value = false;
        std::vector<uint8_t>().swap(g.bytes);
    }
}

// Receives the reply groups and the closing EOT: 0, 3, 5 or 6.
int recv_groups(QuarvoClient* c) {
    uint8_t b = 0;
    size_t next = 0;  // the item sent next after those answered, in the order sent
    for (;;) {
        if (sock_recv_byte(c, &b) != 1) return QUARVO_SOCKET_READ_FAILED;
        if (b != STX) {
            sync_warning();
            return QUARVO_UNEXPECTED_RESPONSE;
        }
        uint8_t id_bytes[2];
        if (sock_recv_all(c, 2, id_bytes) != 2) return QUARVO_SOCKET_READ_FAILED;
        uint16_t id = get_u16(id_bytes);
        for (;;) {
            take_buffered_entries(c, id, &next);
            if (sock_recv_byte(c, &b) != 1) return QUARVO_SOCKET_READ_FAILED;
            if (b == ETB || b == ETX) break;
            int rc = recv_entry(c, id, b, &next);
            if (rc != QUARVO_SUCCESS) return rc;
        }
        sock_send(c, 1, &ACK);
        if (b == ETX) break;
    }
    if (sock_recv_byte(c, &b) != 1) return QUARVO_SOCKET_READ_FAILED;
    if (b != EOT) return QUARVO_UNEXPECTED_RESPONSE;
    sock_send(c, 1, &EOT);
    return QUARVO_SUCCESS;
}

}  // namespace

namespace quarvo {

void clear_requests(QuarvoClient* c) {
    for (RequestItem* it : c->requests) free_item(it);
    // The table is kept for the next batch (emptied) unless it is far
    // larger than this one needed.
    if (c->index.size() > 16 * (c->groups.size() + 16)) std::vector<uint32_t>().swap(c->index);
    else std::fill(c->index.begin(), c->index.end(), 0);
    c->requests.clear();
    c->groups.clear();
    if (c->blocks.size() > KEPT_ITEM_BLOCKS) c->blocks.resize(KEPT_ITEM_BLOCKS);
    c->block = 0;
    c->block_used = 0;
}

}  // namespace quarvo

extern "C" {

QUARVO_API int quarvo_request_integer(QuarvoClient* c, const char* device, const char* item, const char* flag) {
    RequestItem* it = nullptr;
    return queue_item(c, device, item, flag, TYPE_INTEGER, OP_READ, &it);
}

QUARVO_API int quarvo_request_float(QuarvoClient* c, const char* device, const char* item, const char* flag) {
    RequestItem* it = nullptr;
    return queue_item(c, device, item, flag, TYPE_FLOAT, OP_READ, &it);
}

QUARVO_API int quarvo_request_buf(QuarvoClient* c, const char* device, const char* item, const char* flag,
                                  int size) {
    RequestItem* it = nullptr;
    int rc = queue_item(c, device, item, flag, TYPE_BUFFER, OP_READ, &it);
    if (rc != QUARVO_SUCCESS) return rc;
    if (size > 0) it->buffer = static_cast<uint8_t*>(calloc(static_cast<size_t>(size), 1));
    it->buffer_length = it->buffer ? size : 0;
    return QUARVO_SUCCESS;
}

QUARVO_API int quarvo_write_integer(QuarvoClient* c, const char* device, const char* item, const char* flag,
                                    int value) {
    return queue_number_write(c, device, item, flag, TYPE_INTEGER, static_cast<float>(value), value);
}

QUARVO_API int quarvo_write_float(QuarvoClient* c, const char* device, const char* item, const char* flag,
                                  double value) {
    const float f = to_float(value);
    return queue_number_write(c, device, item, flag, TYPE_FLOAT, f, truncate_to_int(f));
}

QUARVO_API int quarvo_write_buf(QuarvoClient* c, const char* device, const char* item, const char* flag,
                                const void* data, int size) {
    RequestItem* it = nullptr;
    int rc = queue_item(c, device, item, flag, TYPE_BUFFER, OP_WRITE, &it);
    if (rc != QUARVO_SUCCESS) return rc;
    if (size > 0 && data) {
        it->buffer = static_cast<uint8_t*>(malloc(static_cast<size_t>(size)));
        if (it->buffer) memcpy(it->buffer, data, static_cast<size_t>(size));
    }
    it->buffer_length = it->buffer ? size : 0;
    return QUARVO_SUCCESS;
}

QUARVO_API int quarvo_flush(QuarvoClient* c) { return quarvo_flush_with_prio(c, -1); }

QUARVO_API int quarvo_flush_with_prio(QuarvoClient* c, int priority) {
    if (!c->connected) return QUARVO_NO_CONNECTION;
    if (c->requests.empty()) return QUARVO_SUCCESS;
    if (send_header(c, priority > 0 ? CMD_PRIORITY_BATCH : CMD_BATCH) != 3) return QUARVO_SOCKET_WRITE_FAILED;
    uint8_t b = 0;
    if (sock_recv_byte(c, &b) != 1) return QUARVO_SOCKET_READ_FAILED;
    if (b != ACK) return QUARVO_NOT_ACKNOWLEDGED;
    // Memory running out while building a group or holding a reply buffer
    // fails the flush like the send or receive it stops.
    int rc;
    try {
        rc = send_groups(c);
    } catch (const std::bad_alloc&) {
        return QUARVO_SOCKET_WRITE_FAILED;
    }
    if (rc != QUARVO_SUCCESS) return rc;
    try {
        rc = recv_groups(c);
    } catch (const std::bad_alloc&) {
        rc = QUARVO_SOCKET_READ_FAILED;
    }
    // Also after a failure part-way: the items answered so far are updated.
    apply_replies(c);
    return rc;
}

QUARVO_API int quarvo_result_integer(QuarvoClient* c, const char* device, const char* item, const char* flag,
                                     int* out) {
    int rc = QUARVO_SUCCESS;
    RequestItem* it = result_item(c, device, TYPE_INTEGER, item, flag, &rc);
    if (!it) return rc;
    if (out) *out = it->int_value;
    return status_code(it->status);
}

QUARVO_API int quarvo_result_float(QuarvoClient* c, const char* device, const char* item, const char* flag,
                                   double* out) {
    int rc = QUARVO_SUCCESS;
    RequestItem* it = result_item(c, device, TYPE_FLOAT, item, flag, &rc);
    if (!it) return rc;
    if (out) *out = static_cast<double>(it->float_value);
    return status_code(it->status);
}

QUARVO_API int quarvo_result_buf(QuarvoClient* c, const char* device, const char* item, const char* flag,
                                 void* out, unsigned int size) {
    int rc = QUARVO_SUCCESS;
    RequestItem* it = result_item(c, device, TYPE_BUFFER, item, flag, &rc);
    if (!it) return rc;
    if (out) {
        memset(out, 0, size);
        if (it->buffer && it->buffer_length > 0) {
            size_t n = std::min(static_cast<size_t>(it->buffer_length), static_cast<size_t>(size));
            memcpy(out, it->buffer, n);
        }
    }
    return status_code(it->status);
}

QUARVO_API void quarvo_reset(QuarvoClient* c) { clear_requests(c); }

}  // extern "C"
