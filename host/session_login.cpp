// The login, the first bytes of a new connection: a user name and its
// password, or the user name "CHALLENGE" and the content of a file that
// the host writes into its private directory for this one login.
#include <algorithm>

#include "log.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "runtime.h"
#include "session_internal.h"

namespace {

// Refuses the login with NAK (the caller logs why); always false.
bool refuse(SessionConn& c) {
    c.put(wire::NAK);
    c.flush();
    return false;
}

std::string hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Waits out the slow-down that earlier failed logins from the client's
// address earned; false (refused, logged) when the wait would pass the
// login's time-out.
bool wait_turn(SessionConn& c, const SessionContext& ctx) {
    int wait = ctx.limits.attempt_wait(ctx.peer, ctx.settings.timeout_ms);
    if (wait < 0) {
        refuse(c);
        return false;
    }
    for (uint64_t end = plat_monotonic_ms() + static_cast<uint64_t>(wait); !ctx.limits.stopping;) {
        uint64_t now = plat_monotonic_ms();
        if (now >= end) return true;
        plat_sleep_ms(static_cast<unsigned>(std::min<uint64_t>(end - now, 50)));
    }
    return false;
}

// Records a checked attempt and logs a failure (at most one per slow-down
// step, so a stream of them cannot flood the log); the first failure of a
// run also says that the address is now slowed down.
void attempt_done(const SessionContext& ctx, bool ok, const std::string& what) {
    if (ok) {
        ctx.limits.attempt_result(ctx.peer, true);
        return;
    }
    if (ctx.limits.attempt_result(ctx.peer, false)) {
        char addr[32];
        host_log_error("client %u: %s; further login attempts from %s are slowed down", ctx.number, what.c_str(),
                       plat_tcp_ipv4_text(ctx.peer, addr, sizeof addr));
    } else {
        host_log_error("client %u: %s", ctx.number, what.c_str());
    }
}

// Names a fresh challenge file, sends its path and checks the client's
// answer against its content; the file is removed once the answer is in.
bool challenge_login(SessionConn& c, const SessionContext& ctx) {
    const unsigned number = ctx.number;
    const SessionSettings& settings = ctx.settings;
    if (!settings.challenge) {
        host_log_error("client %u: challenge login refused: not offered", number);
        return refuse(c);
    }
    uint8_t secret[32], name[8];
    if (plat_random_bytes(secret, sizeof secret) != 0 || plat_random_bytes(name, sizeof name) != 0) {
        host_log_error("client %u: challenge login refused: no random bytes", number);
        return refuse(c);
    }
    std::string content = hex(secret, sizeof secret);
    std::string path = settings.challenge_dir + "/challenge-" + hex(name, sizeof name);
    if (plat_write_private_file(path.c_str(), content.data(), content.size()) != 0) {
        host_log_error("client %u: challenge login refused: cannot write %s", number, path.c_str());
        return refuse(c);
    }
    c.put(wire::ACK);
    wire::put_text(c.out(), path);
    std::string answer;
    bool got = c.get_text(answer);
    plat_remove_path(path.c_str());
    if (!got || !wait_turn(c, ctx)) return false;
    attempt_done(ctx, answer == content, "challenge login refused: wrong content");
    if (answer != content) return refuse(c);
    return true;
}

// Receives the password of user and checks both against the configured users.
bool password_login(SessionConn& c, const SessionContext& ctx, const std::string& user, bool* read_only,
                    std::string* who) {
    std::string password;
    if (!c.get_text(password) || !wait_turn(c, ctx)) return false;
    const UserConfig* found = nullptr;
    for (const UserConfig& u : runtime().config.users)
        if (u.name == user) found = &u;
    const bool ok = found && found->password == password;
    attempt_done(ctx, ok, "login refused for user '" + log_text(user) + "'");
    if (!ok) return refuse(c);
    *read_only = found->read_only;
    *who = "user " + log_text(user) + (found->read_only ? " (read only)" : "");
    return true;
}

}  // namespace

bool session_login(SessionConn& c, const SessionContext& ctx, bool* read_only, std::string* who) {
    std::string user;
    if (!c.get_text(user)) return false;
    if (user == wire::CHALLENGE_USER) {
        if (!challenge_login(c, ctx)) return false;
        *read_only = false;
        *who = "challenge";
        return true;
    }
    return password_login(c, ctx, user, read_only, who);
}
