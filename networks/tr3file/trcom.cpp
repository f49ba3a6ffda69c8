// The requesting side of the exchange-file interface.
//
// Decisions where the behaviour was open or unsafe as it stood:
// - Deleting exchange files ignores every failure (a missing file is the
//   usual case).
// - A request that cannot be written as one line the other side reads back
//   as the same request (a name with a line break, a digit or line break as
//   letter, a negative setpoint, a value too long for a 255-character line
//   or not a finite number)
//   is not written at all, so it can never be mistaken for another request;
//   it still counts as sent and ends with outcome 5 (no answer).
// - A request file that cannot be written out completely (a failed write or
//   close) fails with 2 like one that cannot be created.
#include "trcom.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "base/diag.h"
#include "base/exchange.h"
#include "platform/utf8.h"
#include "platform/clock.h"

namespace {

// Every exchange file name is formatted into a buffer of this size.
constexpr size_t kNameSize = 256;
// Answer lines are read in pieces of at most 254 characters.
constexpr int kAnswerLine = 255;

DIAG_SINK(trcom_print)

void default_sleep(void*, unsigned ms) { plat_sleep_ms(ms); }

bool file_name(const Tr3Engine* e, ExchangeFile file, char (&buf)[kNameSize]) {
    if (!e->directory) return false;
    return exchange_file_name(buf, sizeof buf, e->directory, file, e->file_number) >= 0;
}

void free_list(List* list) {
    while (void* r = list_pop_front(list)) std::free(r);
}

void free_all(Tr3Engine* e) {
    free_list(e->pending);
    free_list(e->sent);
    free_list(e->results);
}

void move_all(List* from, List* to) {
    while (void* r = list_pop_front(from)) list_append_data(to, r);
}

// Writes the whole text, LF line ends turned into CR LF as the other side
// expects them on disk.
bool write_line(FILE* f, const char* line, int length) {
    if (length > 0 && line[length - 1] == '\n') {
        if (std::fwrite(line, 1, static_cast<size_t>(length - 1), f) != static_cast<size_t>(length - 1))
            return false;
        return std::fwrite("\r\n", 1, 2, f) == 2;
    }
    return std::fwrite(line, 1, static_cast<size_t>(length), f) == static_cast<size_t>(length);
}

// Fails the batch: frees every request and removes the exchange files.
int give_up(Tr3Engine* e, int code) {
    free_all(e);
    trcom_delete_files(e);
    return code;
}

}  // namespace

extern "C" {

Tr3Engine* trcom_new(void) {
    Tr3Engine* e = static_cast<Tr3Engine*>(std::calloc(1, sizeof(Tr3Engine)));
    if (!e) return nullptr;
    e->file_number = 1;
    e->timeout_ms = 5000;
    e->batch_limit = TRCOM_BATCH_LIMIT;
    e->pending = list_new();
    e->sent = list_new();
    e->results = list_new();
    e->sleep = default_sleep;
    if (!e->pending || !e->sent || !e->results) {
        trcom_free(e);
        return nullptr;
    }
    return e;
}

void trcom_free(Tr3Engine* e) {
    if (!e) return;
    for (List* l : {e->pending, e->sent, e->results}) {
        if (!l) continue;
        free_list(l);
        list_free(l);
    }
    std::free(e->directory);
    std::free(e);
}

void trcom_configure(Tr3Engine* e, const char* path, int flag, int timeout_s) {
    const char* p = path ? path : "";
    size_t len = std::strlen(p);
    bool slash = len > 0 && p[len - 1] == '/';
    char* dir = static_cast<char*>(std::malloc(len + 2));
    if (dir) {
        std::memcpy(dir, p, len);
        if (!slash) dir[len++] = '/';
        dir[len] = '\0';
        std::free(e->directory);
        e->directory = dir;
    }
    if (timeout_s < 0) timeout_s = 0;
    e->timeout_ms = timeout_s > INT_MAX / 1000 ? INT_MAX : timeout_s * 1000;
    e->file_number = flag;
}

int trcom_queue(Tr3Engine* e, const char* name, int setpoint, char letter, QvOperation operation, double value) {
    Tr3Request* r = static_cast<Tr3Request*>(std::calloc(1, sizeof(Tr3Request)));
    if (!r) return -1;
    if (name) std::strncpy(r->name, name, TRCOM_NAME_MAX);
    r->setpoint = setpoint;
    r->letter = letter;
    r->operation = operation;
    r->value = value;
    r->outcome = TRCOM_NO_ANSWER;
    if (!list_append_data(e->pending, r)) {
        std::free(r);
        return -1;
    }
    return 0;
}

void trcom_delete_files(Tr3Engine* e) {
    char name[kNameSize];
    for (ExchangeFile f : {EXCHANGE_REQUEST, EXCHANGE_REQUEST_FLAG, EXCHANGE_RESULT, EXCHANGE_RESULT_FLAG})
        if (file_name(e, f, name)) std::remove(name);
}

int trcom_write_requests(Tr3Engine* e, FILE* f) {
    trcom_print(DIAG_STDOUT, "trcom_send_request:\n");
    int count = 0;
    bool ok = true;
    char line[EXCHANGE_REQUEST_LINE_MAX + 1];
    while (count < e->batch_limit && list_count(e->pending) > 0) {
        Tr3Request* r = static_cast<Tr3Request*>(list_pop_front(e->pending));
        int n = exchange_format_request(line, sizeof line, r->name, r->letter, r->setpoint,
                                        r->operation, r->value);
        if (n > 0) {
            ok = write_line(f, line, n) && ok;
            trcom_print(DIAG_STDOUT, "  %s", line);
        }
        list_append_data(e->sent, r);
        ++count;
    }
    trcom_print(DIAG_STDOUT, "  %d requests sent\n", count);
    return ok && !std::ferror(f) ? TRCOM_DONE : TRCOM_NOT_WRITTEN;
}

int trcom_send_request(Tr3Engine* e) {
    char request[kNameSize];
    if (!e->directory || !file_name(e, EXCHANGE_REQUEST, request)) return TRCOM_NOT_WRITTEN;
    FILE* f = fopen_utf8(request, "wb");
    if (!f) return TRCOM_NOT_WRITTEN;
    bool ok = trcom_write_requests(e, f) == TRCOM_DONE;
    if (std::fclose(f) != 0) ok = false;
    if (!ok) return TRCOM_NOT_WRITTEN;

    char temp[kNameSize], flag[kNameSize];
    if (!file_name(e, EXCHANGE_REQUEST_TEMP, temp) || !file_name(e, EXCHANGE_REQUEST_FLAG, flag))
        return TRCOM_NOT_WRITTEN;
    FILE* t = fopen_utf8(temp, "wb");
    if (!t) return TRCOM_NOT_WRITTEN;
    std::fclose(t);
    if (std::rename(temp, flag) != 0) {
        trcom_print(DIAG_STDERR, "trcom: rename failed: %s\n", std::strerror(errno));
        return TRCOM_FLAG_FAILED;
    }
    return TRCOM_DONE;
}

void trcom_take_answer(Tr3Engine* e, FILE* f) {
    move_all(e->sent, e->results);
    char line[kAnswerLine];
    while (std::fgets(line, sizeof line, f)) {
        ExchangeResultLine a;
        if (!exchange_parse_result(line, &a)) continue;
        ListNode* cursor = nullptr;
        for (void* d = list_first(e->results, &cursor); d; d = list_next(&cursor)) {
            Tr3Request* r = static_cast<Tr3Request*>(d);
            if (r->setpoint != a.setpoint || r->letter != a.letter) continue;
            if (std::strlen(r->name) != a.name_length || std::memcmp(r->name, a.name, a.name_length) != 0)
                continue;
            r->value = a.value;
            r->outcome = TRCOM_DONE;
        }
    }
}

int trcom_read_answer(Tr3Engine* e) {
    char flag[kNameSize], answer[kNameSize];
    if (!file_name(e, EXCHANGE_RESULT_FLAG, flag) || !file_name(e, EXCHANGE_RESULT, answer))
        return TRCOM_WAITING;
    FILE* ff = fopen_utf8(flag, "rb");
    if (!ff) return TRCOM_WAITING;
    std::fclose(ff);
    FILE* f = fopen_utf8(answer, "rb");
    if (!f) return TRCOM_ANSWER_MISSING;
    trcom_take_answer(e, f);
    std::fclose(f);
    return TRCOM_DONE;
}

int trcom_pass(Tr3Engine* e) {
    if (list_count(e->sent) > 0) {
        int rc = trcom_read_answer(e);
        if (rc == TRCOM_WAITING) return rc;
        if (rc != TRCOM_DONE) return give_up(e, rc);
        trcom_delete_files(e);
    }
    if (list_count(e->pending) > 0) {
        int rc = trcom_send_request(e);
        if (rc == TRCOM_DONE) return TRCOM_WAITING;
        return give_up(e, rc);
    }
    trcom_delete_files(e);
    return TRCOM_DONE;
}

int trcom_flush(Tr3Engine* e) {
    trcom_delete_files(e);
    int rc = trcom_pass(e);
    if (rc != TRCOM_DONE && rc != TRCOM_WAITING) return rc;
    // Only the pauses count toward the time-out, not the file work.
    long long waited = 0;
    while (waited < e->timeout_ms) {
        rc = trcom_pass(e);
        if (rc == TRCOM_DONE) return rc;
        if (rc != TRCOM_WAITING) return rc;
        e->sleep(e->sleep_context, TRCOM_POLL_MS);
        waited += TRCOM_POLL_MS;
    }
    return give_up(e, TRCOM_TIMEOUT);
}

int trcom_lookup(Tr3Engine* e, const char* name, int setpoint, char letter, double* value) {
    char key[TRCOM_NAME_MAX + 1] = {0};
    if (name) std::strncpy(key, name, TRCOM_NAME_MAX);
    ListNode* cursor = nullptr;
    for (void* d = list_first(e->results, &cursor); d; d = list_next(&cursor)) {
        Tr3Request* r = static_cast<Tr3Request*>(d);
        if (r->setpoint == setpoint && r->letter == letter && std::strcmp(r->name, key) == 0) {
            if (value) *value = r->value;
            return r->outcome;
        }
    }
    return TRCOM_NOT_IN_BATCH;
}

void trcom_reset(Tr3Engine* e) { free_all(e); }

}  // extern "C"
