// The bridge loop. One thread does everything: libmosquitto's network loop
// runs in short slices, its callbacks only record what happened, and the
// loop then reconnects what is lost, publishes the status, carries out the
// writes that arrived and runs the poll rounds that are due.
//
// Decisions:
// - A write is tried once. When the host is not connected it is refused, and
//   a write whose batch failed is never sent again (it may have reached the
//   host), so nothing is written twice.
// - A retained message on a set topic is refused: it would be delivered
//   again at every reconnect and repeat the write each time.
// - After a broker (re)connect every value is published again, since a
//   restarted broker may have lost its retained messages.
#include "qvmqtt/bridge.h"

#include <mosquitto.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "client/quarvo.h"
#include "platform/clock.h"
#include "platform/signals.h"
#include "qvmqtt/messages.h"

namespace qvmqtt {

namespace {

// What was last published for one polled item: the status and value of that publish and its
// monotonic time. published is false until the first publish and again after each broker connect.
struct ItemState {
    bool published = false;
    int status = 0;
    double value = 0;
    uint64_t at_ms = 0;
};

// group points into the Config's poll list, so that list must not change while the bridge runs.
// next_ms 0 makes the first round due at once.
struct PollState {
    const PollGroup* group;
    std::vector<ItemState> items;
    uint64_t next_ms = 0;
};

// A message copied out of on_message and carried out later by handle_incoming.
struct Incoming {
    std::string topic, payload;
    bool retained;
};

// Waits between reconnects: 500 ms, doubling up to the configured maximum.
struct Backoff {
    long delay_ms = 0;
    uint64_t next_ms = 0;
    // The first failure waits 500 ms and later ones double: with a maximum of 5000 the waits are
    // 500, 1000, 2000, 4000, 5000, 5000. The first wait is 500 even if the maximum is smaller.
    void failed(uint64_t now, long max_ms) {
        delay_ms = delay_ms == 0 ? 500 : std::min(delay_ms * 2, max_ms);
        next_ms = now + static_cast<uint64_t>(delay_ms);
    }
    void succeeded() { delay_ms = 0, next_ms = 0; }
};

// The whole loop state, handed to libmosquitto as the callback object. cfg is a reference, so the
// Config must outlive the Bridge.
struct Bridge {
    explicit Bridge(const Config& c) : cfg(c) {}
    const Config& cfg;
    mosquitto* mosq = nullptr;
    QuarvoClient* host = nullptr;
    bool ever_connected = false;
    bool socket_open = false;  // a broker connection was started
    bool broker_up = false;    // and accepted
    bool host_up = false;
    int status_sent = -1;  // 1 online, 0 offline, -1 not yet on this connection
    int status_mid = -1;   // message id of the last status publish
    bool status_delivered = false;
    Backoff broker_retry, host_retry;
    std::vector<PollState> polls;
    std::vector<Incoming> incoming;
    // Keys are the item_text of the configured writable items; a set message is matched by the
    // same text.
    std::set<std::string> writable;
};

void log(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
void log(const char* format, ...) {
    // The format is joined into the line before formatting, so the prefix, time and message are
    // formatted by one vfprintf call, and the flush pushes each line out at once.
    std::string line = "qvmqtt: " + utc_time_text(unix_now_ms()) + " " + format + "\n";
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, line.c_str(), args);
    va_end(args);
    std::fflush(stderr);
}

// ---- libmosquitto callbacks: they only record ----

void on_connect(mosquitto* m, void* obj, int rc) {
    Bridge* b = static_cast<Bridge*>(obj);
    // A refused connection leaves broker_up false, so no status, results or values are published.
    if (rc != 0) {
        log("broker %s:%d refused the connection: %s", b->cfg.broker_host.c_str(), b->cfg.broker_port,
            mosquitto_connack_string(rc));
        return;
    }
    log("connected to broker %s:%d", b->cfg.broker_host.c_str(), b->cfg.broker_port);
    b->broker_up = true;
    b->broker_retry.succeeded();
    // Clearing status_sent and every published flag makes update_status and the next poll rounds
    // publish everything again on this connection.
    b->status_sent = -1;
    for (PollState& p : b->polls)
        for (ItemState& s : p.items) s.published = false;
    // The two patterns match set topics with two or three levels between the prefix and /set;
    // parse_set_topic decides what they name.
    for (const char* pattern : {"/+/+/set", "/+/+/+/set"})
        mosquitto_subscribe(m, nullptr, (b->cfg.prefix + pattern).c_str(), 1);
}

void on_disconnect(mosquitto*, void* obj, int rc) {
    Bridge* b = static_cast<Bridge*>(obj);
    // rc 0 is a disconnect the bridge asked for, so only other losses of an accepted connection
    // are logged.
    if (b->broker_up && rc != 0) log("lost the broker connection");
    b->broker_up = false;
}

void on_message(mosquitto*, void* obj, const mosquitto_message* msg) {
    Bridge* b = static_cast<Bridge*>(obj);
    if (!msg || !msg->topic) return;
    const char* data = static_cast<const char*>(msg->payload);
    // Topic and payload are copied into owned strings because the message is only lent for the
    // callback; a null payload becomes empty text.
    b->incoming.push_back({msg->topic, std::string(data ? data : "", data ? static_cast<size_t>(msg->payloadlen) : 0),
                           msg->retain});
}

void on_publish(mosquitto*, void* obj, int mid) {
    Bridge* b = static_cast<Bridge*>(obj);
    // Only the status publish is tracked; shut_down waits for this flag.
    if (mid == b->status_mid) b->status_delivered = true;
}

// ---- connections ----

bool publish(Bridge* b, const std::string& topic, const std::string& payload, bool retain, int* mid = nullptr) {
    // All publishes use QoS 1, and the library's message id is stored through mid when given.
    int rc = mosquitto_publish(b->mosq, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
    if (rc != MOSQ_ERR_SUCCESS) log("cannot publish %s: %s", topic.c_str(), mosquitto_strerror(rc));
    return rc == MOSQ_ERR_SUCCESS;
}

void broker_lost(Bridge* b, int rc, uint64_t now) {
    if (b->broker_up) log("lost the broker connection: %s", mosquitto_strerror(rc));
    // Clearing socket_open lets ensure_broker reconnect once the backoff wait has passed.
    b->socket_open = false;
    b->broker_up = false;
    mosquitto_disconnect(b->mosq);
    b->broker_retry.failed(now, b->cfg.reconnect_max_ms);
}

void ensure_broker(Bridge* b, uint64_t now) {
    if (b->socket_open || now < b->broker_retry.next_ms) return;
    // The first attempt connects with the configured host, port and keepalive; later ones use
    // mosquitto_reconnect with the same settings. Success only means the connection was started;
    // broker_up follows in on_connect.
    int rc = !b->ever_connected ? mosquitto_connect(b->mosq, b->cfg.broker_host.c_str(), b->cfg.broker_port, b->cfg.keepalive)
                   : mosquitto_reconnect(b->mosq);
    if (rc == MOSQ_ERR_SUCCESS) {
        b->ever_connected = true;
        b->socket_open = true;
        return;
    }
    log("cannot reach broker %s:%d: %s", b->cfg.broker_host.c_str(), b->cfg.broker_port, mosquitto_strerror(rc));
    b->broker_retry.failed(now, b->cfg.reconnect_max_ms);
}

void ensure_host(Bridge* b, uint64_t now) {
    if (b->host_up || now < b->host_retry.next_ms) return;
    const Config& c = b->cfg;
    int rc = c.host_user.empty()
                 ? quarvo_connect_with_challenge(b->host, c.host_port)
                 : quarvo_connect(b->host, c.host_address.c_str(), c.host_port, c.host_user.c_str(), c.host_password.c_str());
    if (rc == QUARVO_SUCCESS) rc = quarvo_sync_devicelist(b->host);
    if (rc == QUARVO_SUCCESS) {
        log("connected to host %s:%d", c.host_address.c_str(), c.host_port);
        b->host_up = true;
        b->host_retry.succeeded();
        return;
    }
    // Only the first failure of a series is logged, so a host that stays down does not log every
    // retry.
    if (b->host_retry.delay_ms == 0)
        log("cannot reach host %s:%d: %s", c.host_address.c_str(), c.host_port, quarvo_error_string(rc));
    quarvo_disconnect(b->host);
    b->host_retry.failed(now, c.reconnect_max_ms);
}

// A batch failed because the connection to the host is gone.
bool connection_failed(QuarvoClient* c, int rc) {
    // Socket and response errors, or any failure after which the client has no connection, count
    // as a lost host. Other codes are errors of the items or the request and keep the connection.
    return rc == QUARVO_NO_CONNECTION || rc == QUARVO_SOCKET_WRITE_FAILED || rc == QUARVO_SOCKET_READ_FAILED ||
           rc == QUARVO_NO_RESPONSE || rc == QUARVO_UNEXPECTED_RESPONSE || (rc != QUARVO_SUCCESS && !quarvo_has_connection(c));
}

void host_lost(Bridge* b, int rc) {
    log("lost the host connection: %s", quarvo_error_string(rc));
    quarvo_disconnect(b->host);
    b->host_up = false;
    b->host_retry.failed(plat_monotonic_ms(), b->cfg.reconnect_max_ms);
}

void update_status(Bridge* b) {
    int online = b->host_up ? 1 : 0;
    // A status is published only while the broker is up and only when it differs from what this
    // connection already got. A failed publish leaves status_sent unchanged, so the next step
    // tries again.
    if (!b->broker_up || online == b->status_sent) return;
    b->status_delivered = false;
    if (publish(b, b->cfg.prefix + "/status", online ? "online" : "offline", true, &b->status_mid))
        b->status_sent = online;
}

// ---- writes ----

// Carries out one write; the outcome text ("ok" or why not).
std::string write_item(Bridge* b, const ItemName& n, const std::string& payload) {
    // The checks run in this order, so a refused message never touches the host: writable item,
    // numeric payload, host connection. The write is queued alone in a fresh batch and flushed
    // once, and its result lookup passes nullptr to read only the status.
    if (!b->writable.count(item_text(n))) return "refused: " + item_text(n) + " is not writable";
    double v = 0;
    bool is_float = false;
    if (!parse_number_payload(payload.data(), payload.size(), &v, &is_float)) return "refused: not a number";
    if (!b->host_up) return "failed: no connection to the host";
    quarvo_reset(b->host);
    const char *d = n.device.c_str(), *i = n.item.c_str(), *f = n.flag.c_str();
    int rc = is_float ? quarvo_write_float(b->host, d, i, f, v) : quarvo_write_integer(b->host, d, i, f, static_cast<int>(v));
    if (rc == QUARVO_SUCCESS) {
        rc = quarvo_flush(b->host);
        // A lost connection is marked for reconnect, and the write is reported as failed rather
        // than repeated.
        if (connection_failed(b->host, rc)) host_lost(b, rc);
        else if (rc == QUARVO_SUCCESS)
            rc = is_float ? quarvo_result_float(b->host, d, i, f, nullptr) : quarvo_result_integer(b->host, d, i, f, nullptr);
    }
    return rc == QUARVO_SUCCESS ? "ok" : std::string("failed: ") + quarvo_error_string(rc);
}

void handle_incoming(Bridge* b) {
    std::vector<Incoming> batch;
    // The swap takes the queued messages and leaves an empty queue for the callbacks of the next
    // mosquitto_loop.
    batch.swap(b->incoming);
    for (const Incoming& in : batch) {
        ItemName n;
        std::string outcome;
        if (in.retained) outcome = "refused: a retained message is not a write";
        else if (!parse_set_topic(b->cfg.prefix, in.topic, &n)) outcome = "refused: not an item's set topic";
        else outcome = write_item(b, n, in.payload);
        if (outcome != "ok") log("write on %s: %s", in.topic.c_str(), outcome.c_str());
        // Each message gets its outcome, not retained, on its own topic plus /result; "ok" is not
        // logged.
        if (b->broker_up) publish(b, in.topic + "/result", outcome, false);
    }
}

// ---- polls ----

bool should_publish(const ItemState& s, int status, double value, long max_age_ms, uint64_t now) {
    // Publishes on the first poll, on a status change, or on a value change while reading
    // succeeds. Otherwise it publishes only once max_age_ms has passed since the last publish, and
    // only if max_age_ms is positive: with 60000 and a publish at 1000, an unchanged value is sent
    // again at 61000.
    if (!s.published || s.status != status || (status == QUARVO_SUCCESS && s.value != value)) return true;
    return max_age_ms > 0 && now - s.at_ms >= static_cast<uint64_t>(max_age_ms);
}

void publish_item(Bridge* b, const PollGroup& g, ItemState* s, const ItemName& n, int status, double value,
                  const std::string& time, uint64_t now) {
    if (!should_publish(*s, status, value, g.max_age_ms, now)) return;
    bool ok = status == QUARVO_SUCCESS;
    // A failure is logged only when the item's status is new, so a steady error logs once.
    if (!ok && (!s->published || s->status != status))
        log("reading %s failed: %s", item_text(n).c_str(), quarvo_error_string(status));
    // If the publish fails, the state stays as it was, so the next round tries again.
    if (!publish(b, value_topic(b->cfg.prefix, n), value_payload(ok, value, g.is_float, quarvo_error_string(status), time), true))
        return;
    *s = ItemState{true, status, value, now};
}

void poll_round(Bridge* b, PollState* p, uint64_t now) {
    const PollGroup& g = *p->group;
    QuarvoClient* c = b->host;
    quarvo_reset(c);
    // Holds each item's queue code, later replaced by its result code.
    std::vector<int> status(g.items.size());
    for (size_t i = 0; i < g.items.size(); ++i) {
        const ItemName& n = g.items[i];
        status[i] = g.is_float ? quarvo_request_float(c, n.device.c_str(), n.item.c_str(), n.flag.c_str())
                               : quarvo_request_integer(c, n.device.c_str(), n.item.c_str(), n.flag.c_str());
    }
    int rc = quarvo_flush(c);
    // On a lost connection nothing is published this round, and the items keep their last retained
    // values.
    if (connection_failed(c, rc)) return host_lost(b, rc);
    std::string time = utc_time_text(unix_now_ms());
    for (size_t i = 0; i < g.items.size(); ++i) {
        const ItemName& n = g.items[i];
        double v = 0;
        int iv = 0;
        // A flush that failed without losing the connection marks every queued item with the
        // flush's code; items that failed to queue keep their own.
        if (status[i] == QUARVO_SUCCESS && rc != QUARVO_SUCCESS) status[i] = rc;
        else if (status[i] == QUARVO_SUCCESS && g.is_float)
            status[i] = quarvo_result_float(c, n.device.c_str(), n.item.c_str(), n.flag.c_str(), &v);
        else if (status[i] == QUARVO_SUCCESS)
            status[i] = quarvo_result_integer(c, n.device.c_str(), n.item.c_str(), n.flag.c_str(), &iv), v = iv;
        publish_item(b, g, &p->items[i], n, status[i], v, time, now);
    }
}

void run_polls(Bridge* b, uint64_t now) {
    for (PollState& p : b->polls) {
        if (now < p.next_ms || !b->host_up || !b->broker_up) continue;
        uint64_t interval = static_cast<uint64_t>(p.group->interval_ms);
        // Rounds keep their cadence when on time and restart from now when late: with interval
        // 1000 and next_ms 5000, a run at 5020 sets 6000 and one at 7500 sets 8500. Groups are
        // skipped while the host or broker is down.
        p.next_ms = p.next_ms + interval > now ? p.next_ms + interval : now + interval;
        poll_round(b, &p, now);
    }
}

// Milliseconds until the next poll round is due (at most 100).
int wait_ms(const Bridge& b, uint64_t now) {
    // 0 when any round is already due, so mosquitto_loop does not wait.
    uint64_t wait = 100;
    for (const PollState& p : b.polls) wait = std::min(wait, p.next_ms > now ? p.next_ms - now : 0);
    return static_cast<int>(wait);
}

// One pass of the loop; false once a stop signal arrived.
bool step(Bridge* b) {
    // Connections come first, so status, writes and polls see the current state. Later steps read
    // the monotonic clock again because the earlier ones talk to the host and take time.
    uint64_t now = plat_monotonic_ms();
    ensure_broker(b, now);
    ensure_host(b, now);
    update_status(b);
    handle_incoming(b);
    run_polls(b, plat_monotonic_ms());
    int wait = wait_ms(*b, plat_monotonic_ms());
    // Without a broker connection there is nothing for mosquitto_loop to serve, so the wait is
    // spent watching for a stop signal.
    if (!b->socket_open) return plat_stop_signal_wait(wait) == 0;
    // mosquitto_loop runs the callbacks above; a failure is treated as a lost broker connection.
    int rc = mosquitto_loop(b->mosq, wait, 1);
    if (rc != MOSQ_ERR_SUCCESS) broker_lost(b, rc, plat_monotonic_ms());
    return plat_stop_signal_wait(0) == 0;
}

// Marks the bridge offline (the will only covers a lost connection) and
// leaves the broker, waiting at most 2 s for the broker to take the status.
void shut_down(Bridge* b) {
    log("stopping");
    if (b->broker_up) {
        b->status_delivered = false;
        if (publish(b, b->cfg.prefix + "/status", "offline", true, &b->status_mid)) {
            uint64_t deadline = plat_deadline_in(2000);
            // Keeps the network running until on_publish confirms the status, the broker goes
            // down, a loop call fails or 2 s pass.
            while (!b->status_delivered && b->broker_up && plat_deadline_left_ms(deadline) > 0)
                if (mosquitto_loop(b->mosq, 50, 1) != MOSQ_ERR_SUCCESS) break;
        }
    }
    if (b->socket_open) mosquitto_disconnect(b->mosq);
    quarvo_disconnect(b->host);
}

bool set_up_broker(Bridge* b) {
    const Config& c = b->cfg;
    // true asks for a clean session, and b becomes the obj of every callback.
    b->mosq = mosquitto_new(c.client_id.c_str(), true, b);
    if (!b->mosq) return log("cannot create the broker client"), false;
    mosquitto_connect_callback_set(b->mosq, on_connect);
    mosquitto_disconnect_callback_set(b->mosq, on_disconnect);
    mosquitto_message_callback_set(b->mosq, on_message);
    mosquitto_publish_callback_set(b->mosq, on_publish);
    std::string status_topic = c.prefix + "/status";
    // The broker publishes this retained "offline" (7 bytes, QoS 1) if the connection is lost
    // without a disconnect.
    int rc = mosquitto_will_set(b->mosq, status_topic.c_str(), 7, "offline", 1, true);
    if (rc == MOSQ_ERR_SUCCESS && !c.broker_user.empty())
        rc = mosquitto_username_pw_set(b->mosq, c.broker_user.c_str(), c.broker_password.c_str());
    // TLS is set up only when a CA file is configured; the certificate and key are optional.
    if (rc == MOSQ_ERR_SUCCESS && !c.cafile.empty())
        rc = mosquitto_tls_set(b->mosq, c.cafile.c_str(), nullptr, c.certfile.empty() ? nullptr : c.certfile.c_str(),
                               c.keyfile.empty() ? nullptr : c.keyfile.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return log("cannot set up the broker client: %s", mosquitto_strerror(rc)), false;
    return true;
}

}  // namespace

int run_bridge(const Config& cfg) {
    Bridge b(cfg);
    // One ItemState per configured item, in the group's order, so index i in poll_round matches
    // both.
    for (const PollGroup& g : cfg.polls) b.polls.push_back({&g, std::vector<ItemState>(g.items.size()), 0});
    for (const ItemName& n : cfg.writable) b.writable.insert(item_text(n));
    mosquitto_lib_init();
    b.host = quarvo_new();
    int status = 1;
    if (b.host && set_up_broker(&b)) {
        log("starting: host %s:%d, broker %s:%d, prefix %s", cfg.host_address.c_str(), cfg.host_port,
            cfg.broker_host.c_str(), cfg.broker_port, cfg.prefix.c_str());
        // step does all the work; the loop ends when a stop signal arrives.
        while (step(&b)) {
        }
        shut_down(&b);
        // 0 after a stop; 1 only when the clients could not be created or set up.
        status = 0;
    }
    if (b.mosq) mosquitto_destroy(b.mosq);
    if (b.host) quarvo_delete(b.host);
    mosquitto_lib_cleanup();
    return status;
}

}  // namespace qvmqtt
