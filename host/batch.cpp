// Running one batch against the networks.
//
// Item statuses: 0 success; 1 not processed (the network is not connected,
// or lacks the operation); 4 no access (a write of a read-only user, whatever
// the state of the network: it never reaches the network); 2 failed (an operation returned a failure, or the
// device id is unknown). A value follows when the result operation
// succeeded. A network that is not connected is connected again first;
// failures are logged once per network and batch with the first failure's
// details, so a large failing batch does not flood the log.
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
            first = std::string(what) + " of item '" + it.item + "' flag '" + it.flag + "' failed (domain " +
                    std::to_string(status_domain(s)) + ", code " + std::to_string(status_code(s)) + ")";
    }
};

void run_network(HostNetwork& hn, std::vector<BatchItem*>& items, unsigned client) {
    std::lock_guard<std::mutex> op(hn.op);
    if (!hn.connected && !connect_network(hn)) {
        host_log_error("client %u: network %s is not connected; %zu item(s) not processed", client,
                       hn.name.c_str(), items.size());
        for (BatchItem* it : items) it->status = ITEM_NOT_PROCESSED;
        return;
    }
    Network* net = hn.net;
    Failures fails;
    int missing = 0;
    std::lock_guard<std::mutex> lock(hn.lock);
    std::vector<BatchItem*> queued;
    queued.reserve(items.size());
    for (BatchItem* it : items) {
        Device* dev = it->dev;
        const char* item = it->item.c_str();
        const char* flag = it->flag.c_str();
        int slot;
        if (it->op == 1) slot = it->type == 'I' ? 1 : it->type == 'F' ? 3 : 5;
        else slot = it->type == 'I' ? 2 : it->type == 'F' ? 4 : 6;
        if (!slot_provided(net, slot)) {
            it->status = ITEM_NOT_PROCESSED;
            missing++;
            continue;
        }
        Status s;
        switch (slot) {
        case 1: s = net->request_integer(net, dev, item, flag); break;
        case 3: s = net->request_float(net, dev, item, flag); break;
        case 5: s = net->request_buf(net, dev, item, flag, it->ivalue); break;
        case 2: s = net->write_integer(net, dev, item, flag, it->ivalue); break;
        case 4: s = net->write_float(net, dev, item, flag, static_cast<double>(it->fvalue)); break;
        default:
            s = net->write_buf(net, dev, item, flag, it->data.data(), static_cast<int>(it->data.size()));
            break;
        }
        if (!status_is_ok(s)) {
            it->status = ITEM_FAILED;
            fails.add(it->op == 1 ? "request" : "write", *it, s);
            continue;
        }
        queued.push_back(it);
    }
    bool flushed = true;
    if (slot_provided(net, 7)) {
        Status s = net->flush(net);
        if (!status_is_ok(s)) {
            flushed = false;
            host_log_error("client %u: network %s: flush failed (domain %d, code %d)", client, hn.name.c_str(),
                           status_domain(s), status_code(s));
        }
    }
    for (BatchItem* it : queued) {
        Device* dev = it->dev;
        const char* item = it->item.c_str();
        const char* flag = it->flag.c_str();
        int slot = it->type == 'I' ? 8 : it->type == 'F' ? 9 : 10;
        if (!slot_provided(net, slot)) {
            it->status = ITEM_NOT_PROCESSED;
            missing++;
            continue;
        }
        Status s;
        if (it->type == 'I') {
            int v = 0;
            s = net->result_integer(net, dev, item, flag, &v);
            it->out_i = v;
        } else if (it->type == 'F') {
            double v = 0;
            s = net->result_float(net, dev, item, flag, &v);
            it->out_f = static_cast<float>(v);
        } else {
            size_t size = it->op == 1 ? static_cast<size_t>(it->ivalue) : it->data.size();
            it->out_data.assign(size, 0);
            s = net->result_buf(net, dev, item, flag, it->out_data.data(), static_cast<int>(size));
        }
        if (status_is_ok(s)) {
            it->has_value = true;
            it->status = flushed ? ITEM_OK : ITEM_FAILED;
        } else {
            it->status = ITEM_FAILED;
            it->out_data.clear();
            fails.add("result", *it, s);
        }
    }
    if (slot_provided(net, 11)) {
        Status s = net->reset(net);
        if (!status_is_ok(s))
            host_log_error("client %u: network %s: reset failed (domain %d, code %d)", client, hn.name.c_str(),
                           status_domain(s), status_code(s));
    }
    if (fails.count > 0)
        host_log_error("client %u: network %s: %s%s", client, hn.name.c_str(), fails.first.c_str(),
                       fails.count > 1 ? (" (and " + std::to_string(fails.count - 1) + " more)").c_str() : "");
    if (missing > 0)
        host_log_error("client %u: network %s (%s) lacks the operation for %d item(s); not processed", client,
                       hn.name.c_str(), hn.type_name.c_str(), missing);
}

}  // namespace

void run_batch(std::vector<BatchItem>& items, bool read_only, unsigned client) {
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
    for (auto& [hn, list] : groups) run_network(*hn, list, client);
}
