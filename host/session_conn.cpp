// The buffered connection of one client session: receiving and checking
// the wire's fields, and sending what the exchanges put out.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/socket.h"
#include "session_internal.h"

// Gives one byte, refilling the buffer only when it is used up; because fill() first flushes
// pending output, the host's reply goes out before it waits for the client.
bool SessionConn::get(uint8_t& b) {
    if (pos_ == len_ && !fill()) return false;
    b = in_[pos_++];
    return true;
}

// Copies across as many refills as needed, so a field split between two receives is joined; on
// failure the bytes copied so far stay in out and why holds the reason.
bool SessionConn::get_n(void* out, size_t n) {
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

bool SessionConn::get_u16(uint16_t& v) {
    uint8_t b[2];
    if (!get_n(b, 2)) return false;
    v = wire::get_u16(b);
    return true;
}

bool SessionConn::get_i32(int32_t& v) {
    uint8_t b[4];
    if (!get_n(b, 4)) return false;
    v = static_cast<int32_t>(wire::get_u32(b));
    return true;
}

// Appends the text chunk by chunk. When wire::text_chunk reports the end, its k includes the
// terminator, which is counted but not kept. The size limit is checked before appending, so with a
// limit of 100, 90 bytes held and a 15-byte chunk, the text is refused and pos_ stays put.
bool SessionConn::get_text(std::string& s) {
    s.clear();
    for (;;) {
        if (pos_ == len_ && !fill()) return false;
        bool ended = false;
        size_t k = wire::text_chunk(in_ + pos_, len_ - pos_, &ended);
        size_t chars = ended ? k - 1 : k;
        if (s.size() + chars > wire::MAX_CLIENT_TEXT) {
            why = "text longer than " + std::to_string(wire::MAX_CLIENT_TEXT) + " bytes";
            return false;
        }
        s.append(reinterpret_cast<const char*>(in_ + pos_), chars);
        pos_ += k;
        if (ended) return true;
    }
}

// A failed read keeps the reason set by fill(); a wrong byte sets a reason such as "byte 0x15
// where ETX was due".
bool SessionConn::expect(uint8_t want, const char* what) {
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

// Without a socket the output is dropped. Partial sends are resumed from done, and the pending
// output is cleared even when the send fails.
bool SessionConn::flush() {
    if (fd_ < 0) {
        out_.clear();
        return true;
    }
    size_t done = 0;
    while (done < out_.size()) {
        long n = plat_socket_send(fd_, out_.data() + done, out_.size() - done, nullptr);
        // Only the first failure's reason is kept, so a read error already in why is not
        // overwritten here.
        if (n <= 0) {
            // The peer does not read, or is gone (reset or closed).
            if (why.empty()) why = n == PLAT_SOCK_TIMEOUT ? "time-out: the client takes no data" : "connection closed";
            out_.clear();
            return false;
        }
        done += static_cast<size_t>(n);
    }
    out_.clear();
    return true;
}

// Clears the output as a flush would. Takes at most sizeof in_ bytes per call, so a 70000-byte
// feed arrives as 65536 and then 4464. An empty feed acts like the client closing.
bool SessionConn::fill_from_feed() {
    out_.clear();
    if (feed_left_ == 0) {
        if (why.empty()) why = "connection closed";
        return false;
    }
    len_ = std::min(feed_left_, sizeof in_);
    std::memcpy(in_, feed_, len_);
    pos_ = 0;
    feed_ += len_;
    feed_left_ -= len_;
    return true;
}

// pos_ and len_ are reset only after a successful receive; on failure the buffer stays empty (pos_
// == len_).
bool SessionConn::fill() {
    if (fd_ < 0) return fill_from_feed();
    if (!out_.empty() && !flush()) return false;
    if (deadline_ != 0) {
        uint64_t now = plat_monotonic_ms();
        if (now >= deadline_ || plat_socket_wait_readable(fd_, static_cast<int>(deadline_ - now)) == 0) {
            // The text must match idle_timeout(), which compares why with "time-out" exactly.
            if (why.empty()) why = "time-out";
            return false;
        }
    }
    long n = plat_socket_recv(fd_, in_, sizeof in_, nullptr);
    if (n <= 0) {
        if (why.empty()) why = n == PLAT_SOCK_TIMEOUT ? "time-out" : "connection closed";
        return false;
    }
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return true;
}
