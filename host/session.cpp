// One client connection.
//
// Input is read through a buffer (a batch of many items arrives in few
// receive calls); output is collected and sent in one go just before the
// host waits for the client, so an exchange costs few system calls. The
// host sends a reply as soon as it has it and checks the client's ACKs and
// EOT afterwards; the client reads in order, so the bytes are the same.
//
// Every length and text from the client is bounded before anything is
// allocated for it; anything that breaks the protocol is logged and ends
// this client's connection, never the host. Login and every exchange have a
// time-out (receive and send), so that a silent connection or a client that
// does not read cannot hold a thread forever; between exchanges a logged-in
// client may stay idle as long as it likes.
#include "session.h"

#include <cstring>

#include "batch.h"
#include "log.h"
#include "platform/server.h"
#include "platform/socket.h"
#include "runtime.h"

namespace {

enum : uint8_t { SOH = 0x01, STX = 0x02, ETX = 0x03, EOT = 0x04, ACK = 0x06, NAK = 0x15, ETB = 0x17 };
enum : uint8_t { CMD_BATCH = 1, CMD_DEVICE_LIST = 2, CMD_CLIENT_INFO = 3, CMD_PRIORITY_BATCH = 8 };

// Bounds on what a client may ask for.
const size_t MAX_TEXT = 1023;                 // item, flag, user, password, info texts
const int32_t MAX_ITEM_BUFFER = 1 << 20;      // one 'S' item: 1 MiB
const size_t MAX_BATCH_ITEMS = 1000000;
const size_t MAX_BATCH_BYTES = 64u << 20;     // texts and buffers of one batch
// A client sends one group per device id, so no batch needs more groups;
// without this bound a stream of empty groups would grow the group table
// without end.
const size_t MAX_BATCH_GROUPS = 65536;

class Conn {
public:
    explicit Conn(int fd) : fd_(fd) {}

    // Why the last read failed ("" when the peer closed between exchanges).
    std::string why;
    // Whether the last failure was a receive time-out with nothing pending.
    bool idle_timeout() const { return why == "time-out" && out_.empty(); }

    bool get(uint8_t& b) {
        if (pos_ == len_ && !fill()) return false;
        b = in_[pos_++];
        return true;
    }
    bool get_n(void* out, size_t n) {
        auto* p = static_cast<uint8_t*>(out);
        while (n > 0) {
            if (pos_ == len_ && !fill()) return false;
            size_t k = std::min(n, len_ - pos_);
            std::memcpy(p, in_ + pos_, k);
            pos_ += k;
            p += k;
            n -= k;
        }
        return true;
    }
    bool get_u16(uint16_t& v) {
        uint8_t b[2];
        if (!get_n(b, 2)) return false;
        v = static_cast<uint16_t>(b[0] | (b[1] << 8));
        return true;
    }
    bool get_i32(int32_t& v) {
        uint8_t b[4];
        if (!get_n(b, 4)) return false;
        v = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                                 (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24));
        return true;
    }
    // A NUL-terminated text of at most MAX_TEXT bytes.
    bool get_text(std::string& s) {
        s.clear();
        for (;;) {
            if (pos_ == len_ && !fill()) return false;
            const uint8_t* start = in_ + pos_;
            const void* nul = std::memchr(start, 0, len_ - pos_);
            size_t k = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - start) : len_ - pos_;
            if (s.size() + k > MAX_TEXT) {
                why = "text longer than " + std::to_string(MAX_TEXT) + " bytes";
                return false;
            }
            s.append(reinterpret_cast<const char*>(start), k);
            pos_ += k;
            if (nul) {
                pos_++;
                return true;
            }
        }
    }
    // Reads one byte and checks it.
    bool expect(uint8_t want, const char* what) {
        uint8_t b;
        if (!get(b)) return false;
        if (b != want) {
            char text[96];
            std::snprintf(text, sizeof text, "byte 0x%02x where %s was due", b, what);
            why = text;
            return false;
        }
        return true;
    }

    void put(uint8_t b) { out_.push_back(b); }
    void put_n(const void* p, size_t n) {
        auto* b = static_cast<const uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }
    void put_u16(uint16_t v) {
        put(static_cast<uint8_t>(v & 0xff));
        put(static_cast<uint8_t>(v >> 8));
    }
    void put_i32(int32_t v) {
        uint32_t u = static_cast<uint32_t>(v);
        uint8_t b[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
                        static_cast<uint8_t>(u >> 24)};
        put_n(b, 4);
    }
    void put_text(const std::string& s) { put_n(s.c_str(), s.size() + 1); }
    void put_text(const char* s) { put_n(s ? s : "", s ? std::strlen(s) + 1 : 1); }

    bool flush() {
        size_t done = 0;
        while (done < out_.size()) {
            long n = plat_send(fd_, out_.data() + done, out_.size() - done);
            if (n <= 0) {
                // The peer does not read, or is gone (reset or closed).
                if (why.empty())
                    why = n == PLAT_SOCK_TIMEOUT ? "time-out: the client takes no data" : "connection closed";
                out_.clear();
                return false;
            }
            done += static_cast<size_t>(n);
        }
        out_.clear();
        return true;
    }

private:
    // Sends what is pending, then receives more input.
    bool fill() {
        if (!out_.empty() && !flush()) return false;
        long n = plat_recv(fd_, in_, sizeof in_);
        if (n <= 0) {
            if (why.empty()) why = n == PLAT_SOCK_TIMEOUT ? "time-out" : "connection closed";
            return false;
        }
        pos_ = 0;
        len_ = static_cast<size_t>(n);
        return true;
    }

    int fd_;
    uint8_t in_[65536];
    size_t pos_ = 0, len_ = 0;
    std::vector<uint8_t> out_;
};

std::string hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Password or challenge login. true when the client is logged in.
bool login(Conn& c, unsigned number, const SessionSettings& settings, bool* read_only, std::string* who) {
    std::string user;
    if (!c.get_text(user)) return false;
    if (user == "CHALLENGE") {
        if (!settings.challenge) {
            host_log_error("client %u: challenge login refused: not offered", number);
            c.put(NAK);
            c.flush();
            return false;
        }
        uint8_t secret[32], name[8];
        if (plat_random_bytes(secret, sizeof secret) != 0 || plat_random_bytes(name, sizeof name) != 0) {
            host_log_error("client %u: challenge login refused: no random bytes", number);
            c.put(NAK);
            c.flush();
            return false;
        }
        std::string content = hex(secret, sizeof secret);
        std::string path = settings.challenge_dir + "/challenge-" + hex(name, sizeof name);
        if (plat_write_private_file(path.c_str(), content.data(), content.size()) != 0) {
            host_log_error("client %u: challenge login refused: cannot write %s", number, path.c_str());
            c.put(NAK);
            c.flush();
            return false;
        }
        c.put(ACK);
        c.put_text(path);
        std::string answer;
        bool got = c.get_text(answer);
        plat_remove_path(path.c_str());
        if (!got) return false;
        if (answer != content) {
            host_log_error("client %u: challenge login refused: wrong content", number);
            c.put(NAK);
            c.flush();
            return false;
        }
        *read_only = false;
        *who = "challenge";
    } else {
        std::string password;
        if (!c.get_text(password)) return false;
        const UserConfig* found = nullptr;
        for (const UserConfig& u : runtime().config.users)
            if (u.name == user) found = &u;
        if (!found || found->password != password) {
            host_log_error("client %u: login refused for user '%s'", number, user.c_str());
            c.put(NAK);
            c.flush();
            return false;
        }
        *read_only = found->read_only;
        *who = "user " + user + (found->read_only ? " (read only)" : "");
    }
    c.put(ACK);
    return c.flush();
}

bool device_list(Conn& c) {
    Runtime& rt = runtime();
    c.put(ACK);
    size_t n = rt.devices.size();
    for (size_t i = 0; i < n; i++) {
        const HostDevice& d = *rt.devices[i];
        c.put(STX);
        c.put_u16(d.dev.id);
        c.put(d.dev.type);
        c.put_text(d.name);
        c.put_text(d.has_description ? d.description.c_str() : "");
        c.put_text(d.hardware);
        c.put(i + 1 < n ? ETB : ETX);
    }
    c.put(EOT);
    for (size_t i = 0; i < n; i++)
        if (!c.expect(ACK, "ACK after a device record")) return false;
    return c.expect(EOT, "EOT closing the device list");
}

bool client_info(Conn& c, unsigned number) {
    c.put(ACK);
    std::string info;
    if (!c.expect(STX, "STX") || !c.get_text(info) || !c.expect(ETX, "ETX")) return false;
    c.put(EOT);
    if (!c.expect(EOT, "EOT closing the exchange")) return false;
    host_log_info("client %u: client information '%s'", number, info.c_str());
    return true;
}

bool batch(Conn& c, unsigned number, bool read_only) {
    c.put(ACK);
    std::vector<BatchItem> items;
    std::vector<std::pair<uint16_t, size_t>> groups;  // device id, first item index
    size_t bytes = 0;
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
            if (t != 'F' && t != 'I' && t != 'S') {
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
            if (it.op != 1 && it.op != 2) {
                c.why = "invalid operation " + std::to_string(it.op);
                return false;
            }
            if (!c.get_text(it.item) || !c.get_text(it.flag)) return false;
            bytes += sizeof(BatchItem) + it.item.size() + it.flag.size();
            if (t == 'F' && it.op == 2) {
                int32_t raw;
                if (!c.get_i32(raw)) return false;
                std::memcpy(&it.fvalue, &raw, 4);
            } else if (t == 'I' && it.op == 2) {
                if (!c.get_i32(it.ivalue)) return false;
            } else if (t == 'S') {
                int32_t n;
                if (!c.get_i32(n)) return false;
                if (n < 0 || n > MAX_ITEM_BUFFER) {
                    c.why = "buffer length " + std::to_string(n) + " out of range";
                    return false;
                }
                bytes += static_cast<size_t>(n) * (it.op == 2 ? 2 : 1);
                if (bytes > MAX_BATCH_BYTES) {
                    c.why = "batch larger than " + std::to_string(MAX_BATCH_BYTES) + " bytes";
                    return false;
                }
                if (it.op == 2) {
                    it.data.resize(static_cast<size_t>(n));
                    if (!c.get_n(it.data.data(), it.data.size())) return false;
                } else {
                    it.ivalue = n;
                }
            }
            if (bytes > MAX_BATCH_BYTES) {
                c.why = "batch larger than " + std::to_string(MAX_BATCH_BYTES) + " bytes";
                return false;
            }
            items.push_back(std::move(it));
        }
        c.put(ACK);
        if (t == ETX) break;
    }
    // The last ACK goes out with the reply: the client waits for both.

    run_batch(items, read_only, number);

    for (size_t g = 0; g < groups.size(); g++) {
        size_t end = g + 1 < groups.size() ? groups[g + 1].second : items.size();
        c.put(STX);
        c.put_u16(groups[g].first);
        for (size_t i = groups[g].second; i < end; i++) {
            const BatchItem& it = items[i];
            c.put(static_cast<uint8_t>(it.type));
            c.put(it.has_value ? 1 : 0);
            c.put(it.status);
            c.put_text(it.item);
            c.put_text(it.flag);
            if (!it.has_value) continue;
            if (it.type == 'F') {
                int32_t raw;
                std::memcpy(&raw, &it.out_f, 4);
                c.put_i32(raw);
            } else if (it.type == 'I') {
                c.put_i32(it.out_i);
            } else {
                c.put_i32(static_cast<int32_t>(it.out_data.size()));
                c.put_n(it.out_data.data(), it.out_data.size());
            }
        }
        c.put(g + 1 < groups.size() ? ETB : ETX);
    }
    c.put(EOT);
    for (size_t g = 0; g < groups.size(); g++)
        if (!c.expect(ACK, "ACK after a reply group")) return false;
    return c.expect(EOT, "EOT closing the batch");
}

}  // namespace

void serve_client(int socket, unsigned number, const SessionSettings& settings) {
    auto conn = std::make_unique<Conn>(socket);
    Conn& c = *conn;
    plat_socket_recv_timeout(socket, settings.timeout_ms);
    plat_socket_send_timeout(socket, settings.timeout_ms);
    bool read_only = false;
    std::string who;
    if (!login(c, number, settings, &read_only, &who)) {
        if (!c.why.empty() && c.why != "connection closed")
            host_log_error("client %u: login broken off: %s", number, c.why.c_str());
        return;
    }
    host_log_info("client %u: logged in as %s", number, who.c_str());
    for (;;) {
        uint8_t head;
        if (!c.get(head)) {
            if (c.idle_timeout()) {  // idle between exchanges: keep waiting
                c.why.clear();
                continue;
            }
            host_log_info("client %u: disconnected", number);
            return;
        }
        uint8_t cmd = 0;
        bool ok = head == SOH && c.get(cmd) && c.expect(ETB, "ETB closing the command header");
        if (head != SOH) {
            char text[64];
            std::snprintf(text, sizeof text, "byte 0x%02x where a command header was due", head);
            c.why = text;
        }
        if (ok) {
            switch (cmd) {
            case CMD_BATCH:
            case CMD_PRIORITY_BATCH: ok = batch(c, number, read_only); break;
            case CMD_DEVICE_LIST: ok = device_list(c); break;
            case CMD_CLIENT_INFO: ok = client_info(c, number); break;
            default:
                host_log_error("client %u: unknown command %u refused", number, cmd);
                c.put(NAK);
                ok = c.flush();
                break;
            }
        }
        if (!ok) {
            if (c.why.empty() || c.why == "connection closed")
                host_log_error("client %u: connection lost in the middle of an exchange", number);
            else if (c.why.compare(0, 8, "time-out") == 0)
                host_log_error("client %u: %s in the middle of an exchange, connection closed", number,
                               c.why.c_str());
            else
                host_log_error("client %u: protocol error, connection closed: %s", number, c.why.c_str());
            return;
        }
    }
}
