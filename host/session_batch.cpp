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

// Device id and index of the first item of each group, in arrival order.
using Groups = std::vector<std::pair<uint16_t, size_t>>;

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

// One request record after its type byte t, appended to items.
bool recv_request_record(SessionConn& c, uint16_t id, uint8_t t, std::vector<BatchItem>& items, BatchMemory& mem) {
    if (!is_item_type(t)) {
        char text[64];
        std::snprintf(text, sizeof text, "invalid item type 0x%02x", t);
        c.why = text;
        return false;
    }
    if (items.size() >= MAX_BATCH_ITEMS) {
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
    // The texts are held in the request and again in the reply.
    if (!mem.texts(sizeof(BatchItem) + 2 * (it.item.size() + it.flag.size() + 8))) {
        c.why = "batch texts over the batch memory budget";
        return false;
    }
    if (!recv_request_value(c, it, mem)) return false;
    items.push_back(std::move(it));
    return true;
}

// The request groups up to the one closed by ETX, each but the last
// answered by ACK (the last ACK goes out with the reply: the client waits
// for both).
bool recv_request_groups(SessionConn& c, std::vector<BatchItem>& items, Groups& groups, BatchMemory& mem) {
    for (;;) {
        uint16_t id;
        if (!c.expect(STX, "STX opening a request group") || !c.get_u16(id)) return false;
        if (groups.size() >= MAX_BATCH_GROUPS) {
            c.why = "batch of more than " + std::to_string(MAX_BATCH_GROUPS) + " groups";
            return false;
        }
        groups.emplace_back(id, items.size());
        uint8_t t;
        for (;;) {
            if (!c.get(t)) return false;
            if (t == ETB || t == ETX) break;
            if (!recv_request_record(c, id, t, items, mem)) return false;
        }
        c.put(ACK);
        if (t == ETX) return true;
    }
}

void put_reply_entry(Bytes& out, const BatchItem& it) {
    const uint8_t type = static_cast<uint8_t>(it.type);
    out.push_back(type);
    out.push_back(it.has_value ? VALUE_FOLLOWS : 0);
    out.push_back(it.status);
    put_text(out, it.item);
    put_text(out, it.flag);
    if (!it.has_value) return;
    if (reply_value(type) == Value::LENGTH_AND_BYTES) {
        put_u32(out, static_cast<uint32_t>(it.out_data.size()));
        put_bytes(out, it.out_data.data(), it.out_data.size());
    } else if (type == TYPE_FLOAT) {
        put_f32(out, it.out_f);
    } else {
        put_u32(out, static_cast<uint32_t>(it.out_i));
    }
}

// The reply: the items' outcomes in the groups they came in, then EOT.
void put_reply_groups(SessionConn& c, const std::vector<BatchItem>& items, const Groups& groups) {
    for (size_t g = 0; g < groups.size(); g++) {
        size_t end = g + 1 < groups.size() ? groups[g + 1].second : items.size();
        c.put(STX);
        put_u16(c.out(), groups[g].first);
        for (size_t i = groups[g].second; i < end; i++) put_reply_entry(c.out(), items[i]);
        c.put(group_end(g + 1 < groups.size()));
    }
    c.put(EOT);
}

}  // namespace

bool session_batch(SessionConn& c, const SessionContext& ctx, bool read_only, bool priority) {
    c.put(ACK);
    std::vector<BatchItem> items;
    Groups groups;
    BatchMemory mem(&ctx.limits);
    if (!recv_request_groups(c, items, groups, mem)) return false;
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
