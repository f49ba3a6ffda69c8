// Inside one client session: the buffered connection that encodes and
// decodes the wire's fields, and the exchanges that serve_client dispatches
// to. Each exchange gives false when the connection must end (the reason in
// SessionConn::why; empty when the client simply went away).
#ifndef QV_HOST_SESSION_INTERNAL_H
#define QV_HOST_SESSION_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <vector>

#include "base/wire.h"
#include "batch.h"
#include "limits.h"
#include "session.h"

// What the exchanges of one session share.
struct SessionContext {
    unsigned number;
    uint32_t peer;
    const SessionSettings& settings;
    HostLimits& limits;
};

// One client connection.
//
// Input is read through a buffer (a batch of many items arrives in few
// receive calls); output is collected and sent in one go just before the
// host waits for the client, so an exchange costs few system calls. The
// host sends a reply as soon as it has it and checks the client's ACKs and
// EOT afterwards; the client reads in order, so the bytes are the same.
class SessionConn {
public:
    explicit SessionConn(int fd) : fd_(fd) {}
    // A connection without a socket (for fuzzing): its input is the size
    // bytes at data, kept by the caller, whose end is the client going
    // away; what it sends is dropped, and deadlines do not apply.
    SessionConn(const uint8_t* data, size_t size) : fd_(-1), feed_(data), feed_left_(size) {}

    // Receives fail with a time-out once the monotonic clock passes
    // deadline_ms (0: only the socket's own time-out applies).
    void set_deadline(uint64_t deadline_ms) { deadline_ = deadline_ms; }
    int fd() const { return fd_; }

    // Why the last read failed ("" when the peer closed between exchanges).
    std::string why;
    // Whether the last failure was a receive time-out with nothing pending.
    bool idle_timeout() const { return why == "time-out" && out_.empty(); }

    bool get(uint8_t& b);
    bool get_n(void* out, size_t n);
    bool get_u16(uint16_t& v);
    bool get_i32(int32_t& v);
    // A NUL-terminated text of at most wire::MAX_CLIENT_TEXT bytes.
    bool get_text(std::string& s);
    // Reads one byte and checks it; what names the byte that was due.
    bool expect(uint8_t want, const char* what);
    // The received bytes not yet read, for decoding whole records in place
    // (consume(n) then takes n of them); empty until the next receive.
    const uint8_t* buffered(size_t* n) const {
        *n = len_ - pos_;
        return in_ + pos_;
    }
    void consume(size_t n) { pos_ += n; }

    // The table of the batch under way, kept from batch to batch (emptied)
    // so that a client's large batches do not grow it anew each time.
    std::vector<BatchItem> batch_items;

    // What the next flush sends.
    wire::Bytes& out() { return out_; }
    void put(uint8_t b) { out_.push_back(b); }
    // Sends what is pending; false (with why set) when the client does not
    // take it.
    bool flush();

private:
    // Sends what is pending, then receives more input.
    bool fill();

    // fill() from the input given in memory.
    bool fill_from_feed();

    int fd_;
    const uint8_t* feed_ = nullptr;
    size_t feed_left_ = 0;
    uint64_t deadline_ = 0;
    uint8_t in_[65536];
    size_t pos_ = 0, len_ = 0;
    wire::Bytes out_;
};

// Password or challenge login: true when the client is logged in, with its
// access and its name for the log.
// serve_client over a connection made already.
void serve_connection(SessionConn& c, unsigned number, const SessionSettings& settings, uint32_t peer);

bool session_login(SessionConn& c, const SessionContext& ctx, bool* read_only, std::string* who);
// The exchanges after a command header.
bool session_device_list(SessionConn& c);
bool session_client_info(SessionConn& c, unsigned number);
bool session_batch(SessionConn& c, const SessionContext& ctx, bool read_only, bool priority);

#endif
