// One client connection: the login, then one exchange per command header
// until the client leaves or breaks the protocol.
//
// Anything that breaks the protocol is logged and ends this client's
// connection, never the host. Login and every exchange have a time-out
// (receive and send), so that a silent connection or a client that does
// not read cannot hold a thread forever; between exchanges a logged-in
// client may stay idle as long as it likes.
#include "session.h"

#include <cstdio>
#include <memory>

#include "log.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "session_internal.h"

using namespace wire;

namespace {

// Reads the rest of a command header after its first byte and runs the
// exchange: false when the connection must end.
bool run_command(SessionConn& c, uint8_t head, const SessionContext& ctx, bool read_only) {
    const unsigned number = ctx.number;
    uint8_t cmd = 0;
    bool ok = head == SOH && c.get(cmd) && c.expect(ETB, "ETB closing the command header");
    if (head != SOH) {
        char text[64];
        std::snprintf(text, sizeof text, "byte 0x%02x where a command header was due", head);
        c.why = text;
    }
    if (!ok) return false;
    switch (cmd) {
    case CMD_BATCH: return session_batch(c, ctx, read_only, false);
    case CMD_PRIORITY_BATCH: return session_batch(c, ctx, read_only, true);
    case CMD_DEVICE_LIST: return session_device_list(c);
    case CMD_CLIENT_INFO: return session_client_info(c, number);
    default:
        host_log_error("client %u: unknown command %u refused", number, cmd);
        c.put(NAK);
        return c.flush();
    }
}

// Logs why an exchange ended the connection.
void log_broken_exchange(const SessionConn& c, unsigned number) {
    if (c.why.empty() || c.why == "connection closed")
        host_log_error("client %u: connection lost in the middle of an exchange", number);
    else if (c.why.compare(0, 8, "time-out") == 0)
        host_log_error("client %u: %s in the middle of an exchange, connection closed", number, c.why.c_str());
    else
        host_log_error("client %u: protocol error, connection closed: %s", number, c.why.c_str());
}

// The login, bounded as a whole by the client time-out; then a slot among
// the logged-in clients. False when the connection must end.
bool log_in(SessionConn& c, const SessionContext& ctx, bool* read_only, bool* counted) {
    std::string who;
    c.set_deadline(plat_monotonic_ms() + static_cast<uint64_t>(ctx.settings.timeout_ms));
    bool ok = session_login(c, ctx, read_only, &who);
    c.set_deadline(0);
    if (!ok) {
        if (!c.why.empty() && c.why != "connection closed")
            host_log_error("client %u: login broken off: %s", ctx.number, c.why.c_str());
        return false;
    }
    if (*counted && !ctx.limits.enter_clients(ctx.peer)) {
        host_log_error("client %u: too many clients logged in; login of %s refused", ctx.number, who.c_str());
        c.put(wire::NAK);
        c.flush();
        return false;
    }
    c.put(wire::ACK);
    if (!c.flush()) return false;
    host_log_info("client %u: logged in as %s", ctx.number, who.c_str());
    return true;
}

// Exchanges until the client leaves or breaks the protocol.
void serve_logged_in(SessionConn& c, const SessionContext& ctx, bool read_only) {
    for (;;) {
        uint8_t head;
        if (!c.get(head)) {
            if (c.idle_timeout()) {  // idle between exchanges: keep waiting
                c.why.clear();
                continue;
            }
            host_log_info("client %u: disconnected", ctx.number);
            return;
        }
        if (!run_command(c, head, ctx, read_only)) {
            log_broken_exchange(c, ctx.number);
            return;
        }
    }
}

}  // namespace

void serve_client(int socket, unsigned number, const SessionSettings& settings, uint32_t peer) {
    auto conn = std::make_unique<SessionConn>(socket);
    plat_socket_set_recv_timeout(socket, settings.timeout_ms);
    plat_socket_set_send_timeout(socket, settings.timeout_ms);
    serve_connection(*conn, number, settings, peer);
}

void serve_connection(SessionConn& c, unsigned number, const SessionSettings& settings, uint32_t peer) {
    // Without limits of its own, a session has those of an empty
    // configuration, and takes no slot.
    static HostLimits defaults{HostConfig{}};
    const bool accounted = settings.limits != nullptr;
    SessionContext ctx{number, peer, settings, accounted ? *settings.limits : defaults};
    bool read_only = false;
    bool client = accounted;  // set to whether a client slot is held
    if (log_in(c, ctx, &read_only, &client)) serve_logged_in(c, ctx, read_only);
    else client = false;
    if (accounted) settings.limits->end(peer, client);
}
