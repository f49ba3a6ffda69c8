// XKV serial protocol engine: the queues, the exchanges on the port, the
// results.
//
// Decisions where the protocol leaves a choice, and mended faults:
// - A flush without an open port gives every queued exchange outcome 1
//   (Disconnected) at once.
#include "xkvser.h"

#include <cmath>
#include <cstdint>

#include "base/diag.h"
#include "comlib.h"
#include "platform/clock.h"

// One queued exchange. The record sits in exactly one of the link's four lists. outcome starts at
// 2 (unhandled) and is replaced at each flush. value holds the number to send and, after a
// successful read or write exchange, the number the controller answered with.
struct XkvSerialRequest {
    char department;
    int setpoint;
    int outcome;
    double value;
    char kind;
    XkvSerialRequest* next;
};

// Each queue is a singly linked list, newest first, because push prepends. Records are never freed
// between cycles: reset moves them onto free_list and take_record hands them out again.
struct XkvSerialLink {
    SerialPort* port = nullptr;
    const XkvSerialLine* line = nullptr; // replaces the port when set
    XkvSerialRequest* reads = nullptr;
    XkvSerialRequest* writes = nullptr;
    XkvSerialRequest* broadcasts = nullptr;
    XkvSerialRequest* free_list = nullptr;
    XkvSerialTiming timing{100, 250, 2000};
};

namespace {

constexpr int kAnswerSize = 64; // answers are short; 64 bytes without a line end is garbage

DIAG_SINK(xkvser_print)

XkvSerialRequest* take_record(XkvSerialLink* link) {
    // Reuses a record from free_list when one is there, otherwise allocates a new one; push
    // overwrites every field either way.
    XkvSerialRequest* r = link->free_list;
    if (r)
        link->free_list = r->next;
    else
        r = new XkvSerialRequest{};
    return r;
}

// Prepends to the queue, so flush handles the last request queued first. Duplicates are kept, and
// lookup_result finds the newest of them.
void push(XkvSerialLink* link, XkvSerialRequest** queue, char dep, int setpoint, double value, char kind) {
    XkvSerialRequest* r = take_record(link);
    r->department = dep;
    r->setpoint = setpoint;
    r->outcome = XKVSER_UNHANDLED;
    r->value = value;
    r->kind = kind;
    r->next = *queue;
    *queue = r;
}

void free_chain(XkvSerialRequest* r) {
    while (r) {
        XkvSerialRequest* next = r->next;
        delete r;
        r = next;
    }
}

// Moves every record of the queue onto free_list one by one and leaves the queue empty; nothing is
// deleted.
void move_to_free(XkvSerialLink* link, XkvSerialRequest** queue) {
    while (XkvSerialRequest* r = *queue) {
        *queue = r->next;
        r->next = link->free_list;
        link->free_list = r;
    }
}

// When a line is set it is used instead of the port, the same choice send_message makes for
// writing.
int line_wait(XkvSerialLink* link, int timeout_ms) {
    return link->line ? link->line->wait(link->line->ctx, timeout_ms) : comlib_wait(link->port, timeout_ms);
}

int line_read(XkvSerialLink* link, char* buf, int size) {
    return link->line ? link->line->read(link->line->ctx, buf, size) : comlib_read(link->port, buf, size);
}

// Sends one message after the given pause; 0, 1 (no port) or 10. Every
// exchange runs to its end: nothing cuts a pause or a wait short.
int send_message(XkvSerialLink* link, int delay_ms, const char* msg, int len) {
    // With neither a port nor a line, returns 1 at once, with no pause and no write.
    if (!link->port && !link->line) return XKVSER_DISCONNECTED;
    if (delay_ms > 0) plat_sleep_ms(static_cast<unsigned>(delay_ms));
    // Only a real port is purged; a test line gets no purge before the write.
    if (link->port) comlib_purge(link->port);
    // A negative length means the message did not fit its buffer; this is reported as 10 only
    // after the pause.
    if (len < 0) return XKVSER_WRITE_FAILED;
    int sent = link->line ? link->line->write(link->line->ctx, msg, len) : comlib_write_all(link->port, msg, len);
    // A short write counts as a failure, even though some bytes went out.
    return sent < len ? XKVSER_WRITE_FAILED : XKVSER_OK;
}

// Collects and parses the answer to a request for setpoint of department.
// bad_tag tells write (4) and read (5) exchanges apart in diagnostics.
int collect_answer(XkvSerialLink* link, char department, int setpoint, int bad_tag, double* value) {
    // The extra byte is for the terminator written at buf[count]; the read below asks for at most
    // the remaining room, so count never passes kAnswerSize.
    char buf[kAnswerSize + 1];
    int count = 0;
    for (;;) {
        // The timeout applies to each wait, not to the whole answer. An answer arriving in several
        // small pieces can therefore take several times answer_timeout_ms in total.
        int w = line_wait(link, link->timing.answer_timeout_ms);
        if (w == 0) return XKVSER_TIMEOUT;
        if (w < 0) return XKVSER_READ_FAILED;
        int n = line_read(link, buf + count, kAnswerSize - count);
        if (n < 0) return XKVSER_READ_FAILED;
        count += n;
        buf[count] = '\0';
        // The size check comes before parsing, so 64 bytes received give 4 even if they contain a
        // line end.
        if (count >= kAnswerSize) {
            xkvser_print(DIAG_STDERR, "RCX7700 bad response %d: '%64s'\n", bad_tag, buf);
            return XKVSER_BAD_RESPONSE;
        }
        // Every piece received is parsed again from the start. 3 means no line end yet, so the
        // loop waits for more; every other code ends the exchange.
        int r = xkvser_parse_answer(setpoint, buf, department, value);
        if (r == XKVSER_INCOMPLETE) continue;
        if (r == XKVSER_UNAVAILABLE)
            xkvser_print(DIAG_STDERR, "The setpoint '%d' in department '%c' is not available.\n", setpoint, department);
        return r;
    }
}

// A broadcast gets no answer, so its outcome is only the result of sending.
int xkvser_broadcast(XkvSerialLink* link, const XkvSerialRequest* r) {
    char msg[512];
    int len = xkvser_format_broadcast(msg, sizeof msg, r->setpoint, r->value, r->kind);
    return send_message(link, link->timing.write_delay_ms, msg, len);
}

// On success, the answer's value replaces the value sent. On any failure, r->value keeps the value
// that was queued.
int xkvser_write_exchange(XkvSerialLink* link, XkvSerialRequest* r) {
    char msg[512];
    int len = xkvser_format_write(msg, sizeof msg, r->department, r->setpoint, r->value, r->kind);
    int rc = send_message(link, link->timing.write_delay_ms, msg, len);
    if (rc != XKVSER_OK) return rc;
    return collect_answer(link, r->department, r->setpoint, 4, &r->value);
}

int xkvser_read_exchange(XkvSerialLink* link, XkvSerialRequest* r) {
    char msg[64];
    int len = xkvser_format_read(msg, sizeof msg, r->department, r->setpoint);
    int rc = send_message(link, link->timing.read_delay_ms, msg, len);
    if (rc != XKVSER_OK) return rc;
    return collect_answer(link, r->department, r->setpoint, 5, &r->value);
}

// The result rules: the outcome for department and setpoint, and in *value
// the record whose value answers (null when no value goes with it).
int lookup_result(XkvSerialLink* link, char department, int setpoint, const double** value) {
    // R is the newest read of this department and setpoint. W is the newest write of it or, when
    // there is none, the newest broadcast of the setpoint, whatever its department.
    XkvSerialRequest* R = nullptr;
    XkvSerialRequest* W = nullptr;
    for (XkvSerialRequest* r = link->reads; r && !R; r = r->next)
        if (r->department == department && r->setpoint == setpoint) R = r;
    for (XkvSerialRequest* r = link->writes; r && !W; r = r->next)
        if (r->department == department && r->setpoint == setpoint) W = r;
    for (XkvSerialRequest* r = link->broadcasts; r && !W; r = r->next)
        if (r->setpoint == setpoint) W = r;
    *value = nullptr;
    if (!R && !W) return XKVSER_NOT_REQUESTED;
    // Only a read or only a write: its outcome is returned together with its value, even when that
    // outcome is a failure; for an unflushed record the code is 2.
    if (R && !W) {
        *value = &R->value;
        return R->outcome;
    }
    if (W && !R) {
        *value = &W->value;
        return W->outcome;
    }
    // Both a read and a write: a failed write wins, then a failed read, and in both cases no value
    // is given. Example: write 0, read 8 gives 8 and leaves the caller's output untouched.
    if (W->outcome != XKVSER_OK) return W->outcome;
    if (R->outcome != XKVSER_OK) return R->outcome;
    *value = &R->value;
    return XKVSER_OK;
}

} // namespace

extern "C" {

XkvSerialLink* xkvser_link_new(void) { return new XkvSerialLink; }

// Accepts null. Closes the port and frees every record in all four lists; the line is not the
// link's and is left alone.
void xkvser_link_free(XkvSerialLink* link) {
    if (!link) return;
    xkvser_close(link);
    free_chain(link->reads);
    free_chain(link->writes);
    free_chain(link->broadcasts);
    free_chain(link->free_list);
    delete link;
}

void xkvser_set_timing(XkvSerialLink* link, const XkvSerialTiming* timing) { link->timing = *timing; }

// Only the pointer is kept, so the line must stay valid while the link uses it.
void xkvser_set_line(XkvSerialLink* link, const XkvSerialLine* line) { link->line = line; }

// Closes any port already open before opening, so a failed open leaves the link with no port at
// all.
int xkvser_open(XkvSerialLink* link, const char* port_name, int baud) {
    xkvser_close(link);
    link->port = comlib_open_serial(port_name, baud, COMLIB_PARITY_EVEN, COMLIB_STOPBITS_TWO, COMLIB_DATABITS_7);
    return link->port ? XKVSER_OK : XKVSER_DISCONNECTED;
}

void xkvser_close(XkvSerialLink* link) {
    if (link->port) comlib_close(link->port);
    link->port = nullptr;
}

// A link with only a test line counts as open.
int xkvser_is_open(const XkvSerialLink* link) { return link->port != nullptr || link->line != nullptr; }

void xkvser_queue_read(XkvSerialLink* link, char department, int setpoint) {
    push(link, &link->reads, department, setpoint, 0.0, 'f');
}

// The integer is stored as a double; kind 'i' makes the formatter truncate it again.
void xkvser_queue_write_integer(XkvSerialLink* link, char department, int setpoint, int value) {
    push(link, &link->writes, department, setpoint, static_cast<double>(value), 'i');
}

void xkvser_queue_write_float(XkvSerialLink* link, char department, int setpoint, double value) {
    push(link, &link->writes, department, setpoint, value, 'f');
}

// Department 0 is never compared: lookup_result matches a broadcast by setpoint alone.
void xkvser_queue_broadcast(XkvSerialLink* link, int setpoint, double value) {
    push(link, &link->broadcasts, 0, setpoint, value, 'f');
}

// All broadcasts go first, then writes, then reads, so a read of a setpoint written in the same
// cycle sees the new value. Flushing twice repeats every exchange and overwrites the outcomes.
void xkvser_flush(XkvSerialLink* link) {
    for (XkvSerialRequest* r = link->broadcasts; r; r = r->next) r->outcome = xkvser_broadcast(link, r);
    for (XkvSerialRequest* r = link->writes; r; r = r->next) r->outcome = xkvser_write_exchange(link, r);
    for (XkvSerialRequest* r = link->reads; r; r = r->next) r->outcome = xkvser_read_exchange(link, r);
}

int xkvser_result(XkvSerialLink* link, char department, int setpoint, double* out) {
    const double* value = nullptr;
    int rc = lookup_result(link, department, setpoint, &value);
    // out is left unchanged whenever the rules give no value (9, or a failure when both a read and
    // a write exist).
    if (out && value) *out = *value;
    return rc;
}

// Example: 3.9 gives 3, -3.9 gives -3, 1e10 gives INT32_MAX, and NaN gives 0.
int xkvser_result_integer(XkvSerialLink* link, char department, int setpoint, int* out) {
    const double* value = nullptr;
    int rc = lookup_result(link, department, setpoint, &value);
    if (out && value) {
        // Truncation toward zero, kept inside the int range.
        double t = std::trunc(*value);
        *out = std::isnan(t) ? 0 : t >= 2147483647.0 ? INT32_MAX : t <= -2147483648.0 ? INT32_MIN : static_cast<int>(t);
    }
    return rc;
}

// After a reset, every lookup returns 9 until new requests are queued.
void xkvser_reset(XkvSerialLink* link) {
    move_to_free(link, &link->reads);
    move_to_free(link, &link->writes);
    move_to_free(link, &link->broadcasts);
}

} // extern "C"
