// Running one batch against the networks.
//
// Item statuses: 0 success; 1 not processed (the network is not connected,
// or lacks the operation); 4 no access (a write of a read-only user, whatever
// the state of the network: it never reaches the network); 2 failed (an operation returned a failure, or the
// device id is unknown). A value follows when the result operation
// succeeded. Each item's status comes from its own operations: a failing
// flush (a network reports its last failing block) is logged once, but
// never turns an item whose own result succeeded into a failure. A network
// that is not connected is connected again first; failures are logged once
// per network and batch with the first failure's details, so a large
// failing batch does not flood the log.
#include "batch.h"

#include <map>
#include <mutex>

#include "log.h"
#include "runtime.h"

namespace {

struct Failures {
    int count = 0;
    std::string first;
    void add(const char* what, const BatchItem& it, Status s) {
        if (count++ == 0)
            first = std::string(what) + " of item '" + log_text(it.item) + "' flag '" + log_text(it.flag) +
                    "' failed (" + failure_words(s) + ")";
    }
};

// The slot that queues an item: a request when reading, a write otherwise.
NetworkSlot queue_slot(const BatchItem& it) {
    if (it.op == 1) return it.type == 'I' ? SLOT_REQUEST_INTEGER : it.type == 'F' ? SLOT_REQUEST_FLOAT : SLOT_REQUEST_BUF;
    return it.type == 'I' ? SLOT_WRITE_INTEGER : it.type == 'F' ? SLOT_WRITE_FLOAT : SLOT_WRITE_BUF;
}

NetworkSlot result_slot(const BatchItem& it) {
    return it.type == 'I' ? SLOT_RESULT_INTEGER : it.type == 'F' ? SLOT_RESULT_FLOAT : SLOT_RESULT_BUF;
}

Status queue_item(Network* net, NetworkSlot slot, BatchItem& it) {
    Device* dev = it.dev;
    const char* item = it.item.c_str();
    const char* flag = it.flag.c_str();
    switch (slot) {
    case SLOT_REQUEST_INTEGER: return net->request_integer(net, dev, item, flag);
    case SLOT_REQUEST_FLOAT: return net->request_float(net, dev, item, flag);
    case SLOT_REQUEST_BUF: return net->request_buf(net, dev, item, flag, it.ivalue);
    case SLOT_WRITE_INTEGER: return net->write_integer(net, dev, item, flag, it.ivalue);
    case SLOT_WRITE_FLOAT: return net->write_float(net, dev, item, flag, static_cast<double>(it.fvalue));
    default: return net->write_buf(net, dev, item, flag, it.data.data(), static_cast<int>(it.data.size()));
    }
}

// Reads the item's result into its outcome.
Status result_item(Network* net, BatchItem& it) {
    Device* dev = it.dev;
    const char* item = it.item.c_str();
    const char* flag = it.flag.c_str();
    if (it.type == 'I') {
        int v = 0;
        Status s = net->result_integer(net, dev, item, flag, &v);
        it.out_i = v;
        return s;
    }
    if (it.type == 'F') {
        double v = 0;
        Status s = net->result_float(net, dev, item, flag, &v);
        it.out_f = static_cast<float>(v);
        return s;
    }
    size_t size = it.op == 1 ? static_cast<size_t>(it.ivalue) : it.data.size();
    it.out_data.assign(size, 0);
    return net->result_buf(net, dev, item, flag, it.out_data.data(), static_cast<int>(size));
}

// What one network's part of a batch went through, for its log lines.
struct NetworkRun {
    HostNetwork& hn;
    unsigned client;
    Failures fails;
    int missing = 0;
};

// Requests and writes; gives the items that were queued.
std::vector<BatchItem*> queue_items(NetworkRun& run, std::vector<BatchItem*>& items) {
    Network* net = run.hn.net;
    std::vector<BatchItem*> queued;
    queued.reserve(items.size());
    for (BatchItem* it : items) {
        NetworkSlot slot = queue_slot(*it);
        if (!slot_provided(net, slot)) {
            it->status = ITEM_NOT_PROCESSED;
            run.missing++;
            continue;
        }
        Status s = queue_item(net, slot, *it);
        if (!status_is_ok(s)) {
            it->status = ITEM_FAILED;
            run.fails.add(it->op == 1 ? "request" : "write", *it, s);
            continue;
        }
        queued.push_back(it);
    }
    return queued;
}

// A network-wide step (flush, reset); false when it reported a failure.
bool network_step(NetworkRun& run, NetworkSlot slot, const char* what) {
    Network* net = run.hn.net;
    if (!slot_provided(net, slot)) return true;
    Status s = slot == SLOT_FLUSH ? net->flush(net) : net->reset(net);
    if (status_is_ok(s)) return true;
    host_log_error("client %u: network %s: %s failed (%s)", run.client, run.hn.name.c_str(), what,
                   failure_words(s).c_str());
    return false;
}

void collect_results(NetworkRun& run, const std::vector<BatchItem*>& queued) {
    Network* net = run.hn.net;
    for (BatchItem* it : queued) {
        if (!slot_provided(net, result_slot(*it))) {
            it->status = ITEM_NOT_PROCESSED;
            run.missing++;
            continue;
        }
        Status s = result_item(net, *it);
        if (status_is_ok(s)) {
            it->has_value = true;
            it->status = ITEM_OK;
        } else {
            it->status = ITEM_FAILED;
            it->out_data.clear();
            run.fails.add("result", *it, s);
        }
    }
}

void report(const NetworkRun& run) {
    const char* name = run.hn.name.c_str();
    if (run.fails.count > 0)
        host_log_error("client %u: network %s: %s%s", run.client, name, run.fails.first.c_str(),
                       run.fails.count > 1 ? (" (and " + std::to_string(run.fails.count - 1) + " more)").c_str() : "");
    if (run.missing > 0)
        host_log_error("client %u: network %s (%s) lacks the operation for %d item(s); not processed", run.client,
                       name, run.hn.type_name.c_str(), run.missing);
}

void run_network(HostNetwork& hn, std::vector<BatchItem*>& items, unsigned client, bool priority) {
    NetHold op(hn.op, priority);
    if (!hn.connected && !connect_network(hn)) {
        host_log_error("client %u: network %s is not connected; %zu item(s) not processed", client,
                       hn.name.c_str(), items.size());
        for (BatchItem* it : items) it->status = ITEM_NOT_PROCESSED;
        return;
    }
    NetworkRun run{hn, client, {}, 0};
    std::lock_guard<std::mutex> lock(hn.lock);
    std::vector<BatchItem*> queued = queue_items(run, items);
    network_step(run, SLOT_FLUSH, "flush");
    collect_results(run, queued);
    network_step(run, SLOT_RESET, "reset");
    report(run);
}

}  // namespace

void run_batch(std::vector<BatchItem>& items, bool read_only, unsigned client, bool priority) {
    Runtime& rt = runtime();
    // Networks in the order the batch first touches them.
    std::vector<std::pair<HostNetwork*, std::vector<BatchItem*>>> groups;
    std::map<HostNetwork*, size_t> index;
    int unknown = 0;
    for (BatchItem& it : items) {
        auto d = rt.by_id.find(it.device);
        if (d == rt.by_id.end()) {
            it.status = ITEM_FAILED;
            if (unknown++ == 0) host_log_error("client %u: batch names unknown device id %u", client, it.device);
            continue;
        }
        it.dev = &d->second->dev;
        if (read_only && it.op == 2) {
            it.status = ITEM_NO_ACCESS;
            continue;
        }
        HostNetwork* hn = d->second->network;
        auto [pos, fresh] = index.emplace(hn, groups.size());
        if (fresh) groups.emplace_back(hn, std::vector<BatchItem*>{});
        groups[pos->second].second.push_back(&it);
    }
    for (auto& [hn, list] : groups) run_network(*hn, list, client, priority);
}
