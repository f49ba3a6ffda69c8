// The login, the first bytes of a new connection: a user name and its
// password, or the user name "CHALLENGE" and the content of a file that
// the host writes into its private directory for this one login.
#include "log.h"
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

// Names a fresh challenge file, sends its path and checks the client's
// answer against its content; the file is removed once the answer is in.
bool challenge_login(SessionConn& c, unsigned number, const SessionSettings& settings) {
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
    if (!got) return false;
    if (answer != content) {
        host_log_error("client %u: challenge login refused: wrong content", number);
        return refuse(c);
    }
    return true;
}

// Receives the password of user and checks both against the configured users.
bool password_login(SessionConn& c, unsigned number, const std::string& user, bool* read_only, std::string* who) {
    std::string password;
    if (!c.get_text(password)) return false;
    const UserConfig* found = nullptr;
    for (const UserConfig& u : runtime().config.users)
        if (u.name == user) found = &u;
    if (!found || found->password != password) {
        host_log_error("client %u: login refused for user '%s'", number, user.c_str());
        return refuse(c);
    }
    *read_only = found->read_only;
    *who = "user " + user + (found->read_only ? " (read only)" : "");
    return true;
}

}  // namespace

bool session_login(SessionConn& c, unsigned number, const SessionSettings& settings, bool* read_only,
                   std::string* who) {
    std::string user;
    if (!c.get_text(user)) return false;
    if (user == wire::CHALLENGE_USER) {
        if (!challenge_login(c, number, settings)) return false;
        *read_only = false;
        *who = "challenge";
    } else if (!password_login(c, number, user, read_only, who)) {
        return false;
    }
    c.put(wire::ACK);
    return c.flush();
}
