// The batch exchange: the client's request groups, one run of the batch
// against the networks, and the reply groups.
//
// Every length and count from the client is bounded before anything is
// allocated for it. What a batch makes the host hold (its requests and its
// reply) is counted against the batch's and the host's memory budgets: the
// data of a batch over budget is read and dropped, its items fail (status
// 2), and the connection stays usable.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "batch.h"
#include "log.h"
#include "session_internal.h"

using namespace wire;

namespace {

const int32_t MAX_ITEM_BUFFER = 1 << 20;   // one 'S' item: 1 MiB
const size_t MAX_BATCH_ITEMS = 1000000;
// A client sends one group per device id, so no batch needs more groups;
// without this bound a stream of empty groups would grow the group table
// without end.
const size_t MAX_BATCH_GROUPS = 65536;

// A batch holds its text bytes (item and flag names, held for the reply)
// against the memory budgets in steps of this size and at the end of each
// group rather than item by item: an update of the host's shared total per
// item costs more than decoding the item. A batch's texts pass its budget
// by at most one step before it is refused.
const size_t TEXT_COUNT_STEP = 64 * 1024;

// The item table a session keeps between batches holds at most this many
// places; a larger one is given back when its batch ends.
const size_t KEPT_BATCH_ITEMS = 16384;

// Empties the session's item table when the batch ends, however it ends,
// before the batch's memory is counted free.
struct ItemsInUse {
    std::vector<BatchItem>& items;
    ~ItemsInUse() {
        items.clear();
        if (items.capacity() > KEPT_BATCH_ITEMS) std::vector<BatchItem>().swap(items);
    }
};

// Device id and index of the first item of each group, in arrival order.
using Groups = std::vector<std::pair<uint16_t, size_t>>;

// The request as it is received.
struct Request {
    std::vector<BatchItem>& items;
    Groups& groups;
    BatchMemory& mem;
    size_t texts = 0;  // text bytes of the items not yet counted in mem
};

// Counts the text bytes not yet counted: false (why set) when the batch's
// texts pass its budget.
bool count_texts(SessionConn& c, Request& rq) {
    const size_t n = std::exchange(rq.texts, 0);
    if (n == 0 || rq.mem.texts(n)) return true;
    c.why = "batch texts over the batch memory budget";
    return false;
}

// Notes the texts of the item just added; they are held in the request and
// again in the reply.
bool note_texts(SessionConn& c, Request& rq, const BatchItem& it) {
    rq.texts += sizeof(BatchItem) + 2 * (it.item.size() + it.flag.size() + 8);
    return rq.texts < TEXT_COUNT_STEP || count_texts(c, rq);
}

// Reads n bytes and drops them.
bool skip(SessionConn& c, size_t n) {
    uint8_t scratch[4096];
    while (n > 0) {
        size_t k = std::min(n, sizeof scratch);
        if (!c.get_n(scratch, k)) return false;
        n -= k;
    }
    return true;
}

// The value of a request record after its texts, counted in mem.
bool recv_request_value(SessionConn& c, BatchItem& it, BatchMemory& mem) {
    const Value value = request_value(static_cast<uint8_t>(it.type), it.op);
    if (value == Value::WORD) {
        if (it.type != TYPE_FLOAT) return c.get_i32(it.ivalue);
        int32_t raw;
        if (!c.get_i32(raw)) return false;
        it.fvalue = float_from_bits(static_cast<uint32_t>(raw));
        return true;
    }
    if (value == Value::NONE) return true;
    int32_t n;
    if (!c.get_i32(n)) return false;
    if (n < 0 || n > MAX_ITEM_BUFFER) {
        c.why = "buffer length " + std::to_string(n) + " out of range";
        return false;
    }
    // A read's result is held, then copied into the reply; a write's bytes
    // are held besides.
    const auto size = static_cast<size_t>(n);
    const bool held = mem.data(size * (value == Value::LENGTH_AND_BYTES ? 3 : 2));
    if (value == Value::LENGTH) {
        it.ivalue = held ? n : 0;
        return true;
    }
    if (!held) return skip(c, size);
    it.data.resize(size);
    return c.get_n(it.data.data(), it.data.size());
}

// One request record after its type byte t, read field by field (it may
// span receives), appended to the request.
bool recv_request_record(SessionConn& c, uint16_t id, uint8_t t, Request& rq) {
    if (!is_item_type(t)) {
        char text[64];
        std::snprintf(text, sizeof text, "invalid item type 0x%02x", t);
        c.why = text;
        return false;
    }
    if (rq.items.size() >= MAX_BATCH_ITEMS) {
        c.why = "batch of more than " + std::to_string(MAX_BATCH_ITEMS) + " items";
        return false;
    }
    BatchItem it;
    it.device = id;
    it.type = static_cast<char>(t);
    if (!c.get(it.op)) return false;
    if (it.op != OP_READ && it.op != OP_WRITE) {
        c.why = "invalid operation " + std::to_string(it.op);
        return false;
    }
    if (!c.get_text(it.item) || !c.get_text(it.flag)) return false;
    // The texts are counted before any data: what the data may hold depends
    // on what the batch holds already.
    if (!note_texts(c, rq, it) || !count_texts(c, rq)) return false;
    if (!recv_request_value(c, it, rq.mem)) return false;
    rq.items.push_back(std::move(it));
    return true;
}

// Where a text that starts at p, with end the end of the received bytes,
// has its NUL; null when it is not among them or the text is too long.
const uint8_t* text_end(const uint8_t* p, const uint8_t* end) {
    if (p >= end) return nullptr;
    size_t n = std::min(static_cast<size_t>(end - p), MAX_CLIENT_TEXT + 1);
    return static_cast<const uint8_t*>(std::memchr(p, 0, n));
}

// Decodes the numeric record (type byte first) that lies whole in the n
// received bytes at p and appends it: the bytes it took, or 0 when the
// record is cut by the end of the bytes or is anything but a valid numeric
// record (a group end, a buffer record); the field-by-field path then reads
// it, with every check and message.
size_t take_numeric_record(const uint8_t* p, size_t n, uint16_t id, std::vector<BatchItem>& items) {
    if (n < 4 || (p[0] != TYPE_FLOAT && p[0] != TYPE_INTEGER) || (p[1] != OP_READ && p[1] != OP_WRITE)) return 0;
    const uint8_t* end = p + n;
    const uint8_t* item_end = text_end(p + 2, end);
    const uint8_t* flag_end = item_end ? text_end(item_end + 1, end) : nullptr;
    if (!flag_end) return 0;
    const uint8_t* next = flag_end + 1;
    const bool write = p[1] == OP_WRITE;
    if (write && end - next < 4) return 0;
    BatchItem& it = items.emplace_back();
    it.device = id;
    it.type = static_cast<char>(p[0]);
    it.op = p[1];
    // Appended to the fresh (empty) texts: cheaper than assigning.
    it.item.append(reinterpret_cast<const char*>(p + 2), static_cast<size_t>(item_end - (p + 2)));
    it.flag.append(reinterpret_cast<const char*>(item_end + 1), static_cast<size_t>(flag_end - (item_end + 1)));
    if (write) {
        const uint32_t raw = get_u32(next);
        if (p[0] == TYPE_FLOAT) it.fvalue = float_from_bits(raw);
        else it.ivalue = static_cast<int32_t>(raw);
        next += 4;
    }
    return static_cast<size_t>(next - p);
}

// Takes the numeric records that lie whole among the received bytes, in
// place: a large batch of reads and writes costs no call per field.
bool take_buffered_records(SessionConn& c, uint16_t id, Request& rq) {
    size_t n = 0;
    const uint8_t* p = c.buffered(&n);
    size_t used = 0;
    bool ok = true;
    while (ok && rq.items.size() < MAX_BATCH_ITEMS) {
        const size_t k = take_numeric_record(p + used, n - used, id, rq.items);
        if (k == 0) break;
        used += k;
        ok = note_texts(c, rq, rq.items.back());
    }
    c.consume(used);
    return ok;
}

// The request groups up to the one closed by ETX, each but the last
// answered by ACK (the last ACK goes out with the reply: the client waits
// for both).
bool recv_request_groups(SessionConn& c, Request& rq) {
    for (;;) {
        uint16_t id;
        if (!c.expect(STX, "STX opening a request group") || !c.get_u16(id)) return false;
        if (rq.groups.size() >= MAX_BATCH_GROUPS) {
            c.why = "batch of more than " + std::to_string(MAX_BATCH_GROUPS) + " groups";
            return false;
        }
        rq.groups.emplace_back(id, rq.items.size());
        uint8_t t;
        for (;;) {
            if (!take_buffered_records(c, id, rq) || !c.get(t)) return false;
            if (t == ETB || t == ETX) break;
            if (!recv_request_record(c, id, t, rq)) return false;
        }
        if (!count_texts(c, rq)) return false;
        c.put(ACK);
        if (t == ETX) return true;
    }
}

size_t reply_entry_size(const BatchItem& it) {
    const size_t head = 3 + it.item.size() + 1 + it.flag.size() + 1;
    if (!it.has_value) return head;
    const bool bytes = reply_value(static_cast<uint8_t>(it.type)) == Value::LENGTH_AND_BYTES;
    return head + 4 + (bytes ? it.out_data.size() : 0);
}

uint8_t* store_reply_entry(uint8_t* p, const BatchItem& it) {
    const uint8_t type = static_cast<uint8_t>(it.type);
    *p++ = type;
    *p++ = it.has_value ? VALUE_FOLLOWS : 0;
    *p++ = it.status;
    p = store_text(p, it.item);
    p = store_text(p, it.flag);
    if (!it.has_value) return p;
    if (reply_value(type) == Value::LENGTH_AND_BYTES) {
        p = store_u32(p, static_cast<uint32_t>(it.out_data.size()));
        return store_bytes(p, it.out_data.data(), it.out_data.size());
    }
    if (type == TYPE_FLOAT) return store_u32(p, float_bits(it.out_f));
    return store_u32(p, static_cast<uint32_t>(it.out_i));
}

// The reply: the items' outcomes in the groups they came in, then EOT,
// written into room made once for all of it.
void put_reply_groups(SessionConn& c, const std::vector<BatchItem>& items, const Groups& groups) {
    size_t total = 4 * groups.size() + 1;  // STX, id and end of each group; EOT
    for (const BatchItem& it : items) total += reply_entry_size(it);
    Bytes& out = c.out();
    const size_t at = out.size();
    out.resize(at + total);
    uint8_t* p = out.data() + at;
    for (size_t g = 0; g < groups.size(); g++) {
        size_t end = g + 1 < groups.size() ? groups[g + 1].second : items.size();
        *p++ = STX;
        p = store_u16(p, groups[g].first);
        for (size_t i = groups[g].second; i < end; i++) p = store_reply_entry(p, items[i]);
        *p++ = group_end(g + 1 < groups.size());
    }
    *p = EOT;
}

}  // namespace

bool session_batch(SessionConn& c, const SessionContext& ctx, bool read_only, bool priority) {
    c.put(ACK);
    std::vector<BatchItem>& items = c.batch_items;
    Groups groups;
    BatchMemory mem(&ctx.limits);
    ItemsInUse in_use{items};
    Request rq{items, groups, mem};
    if (!recv_request_groups(c, rq)) return false;
    if (mem.over()) {
        // Nothing of it reaches a network: a part of a batch could leave
        // the devices in a state that the client did not ask for.
        host_log_error("client %u: batch of %zu item(s) over the memory budget; its items failed", ctx.number,
                       items.size());
        for (BatchItem& it : items) it.status = ITEM_FAILED;
    } else {
        run_batch(items, read_only, ctx.number, priority);
    }
    put_reply_groups(c, items, groups);
    for (size_t g = 0; g < groups.size(); g++)
        if (!c.expect(ACK, "ACK after a reply group")) return false;
    return c.expect(EOT, "EOT closing the batch");
}
