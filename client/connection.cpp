// Client handle, connecting and logging in, the socket routines of the wire
// and the status texts.
//
// Decisions where the daemon's behaviour leaves a choice:
// - Received bytes are read in blocks into a buffer inside the client and
//   consumed from there; the byte stream is consumed in exactly the order of
//   one-byte receives. The buffer is dropped when the socket is closed.
// - The challenge file is read in binary: no line-end conversion happens, so
//   at most 896 bytes (seven chunks of 128) are ever sent.
// - The challenge file must be one that a daemon's challenge could have
//   made: a file whose name begins with "challenge", a regular file and not
//   a link, of at most 896 bytes (all the client ever sends), in a directory
//   of root or this user that no one else may write. Anything else gives 19
//   (failed to open): a process that listens on the daemon's port must not
//   be able to name any file of the user's and get its content back, and a
//   named pipe would make the client wait for a writer without end.
#include "client/client_internal.h"
#include "client/quarvo_feed.h"
#include "client/quarvo_shutdown.h"

#include "platform/file.h"
#include "platform/shared_file.h"
#include "platform/utf8.h"
#include "platform/socket.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

using namespace quarvo;
using namespace wire;

namespace {

const char* const kErrorTexts[] = {
    "Success",
    "No connection",
    "Socket write failed",
    "Socket read failed",
    "Not acknowledged",
    "Invalid datatype",
    "Unexpected response",
    "Already connected",
    "Socket creation failed",
    "Server not found",
    "No response from server",
    "Login failed",
    "Item not in request list",
    "Device not found",
    "Operation not processed. See quarvod log for details",
    "Operation failed. See quarvod log for details",
    "No access to this operation",
    "Challenge authentication disabled on server",
    "Challenge not found",
    "Failed to open challenge",
};

// Socket start-up needs nothing on this platform; the once-per-process flag
// stays so a platform that needs it has one place to do it.
// Atomic, so two threads creating their first clients at once do not race.
std::atomic<bool> g_first_client{true};

// The side effect of a failed socket call: a lost connection forgets the socket.
long socket_failed(QuarvoClient* c, long error_class) {
    if (error_class == PLAT_SOCK_LOST) sock_close(c);
    return error_class;
}

// One receive from the socket, or from the fed input (whose end is a
// closed connection): the count, or an error class.
long recv_some(QuarvoClient* c, void* buffer, size_t n) {
    if (!c->feed) return plat_socket_recv(c->socket, buffer, n, nullptr);
    if (c->feed_left == 0) return PLAT_SOCK_LOST;
    size_t take = std::min(n, c->feed_left);
    memcpy(buffer, c->feed, take);
    c->feed += take;
    c->feed_left -= take;
    return static_cast<long>(take);
}

// Opens the TCP connection: 0, or 7, 8, 9, 10.
int connect_socket(QuarvoClient* c, const char* host, int port) {
    if (c->connected) return QUARVO_ALREADY_CONNECTED;
    if (c->feed) return QUARVO_SUCCESS;
    if (c->socket != PLAT_NO_SOCKET) sock_close(c);
    PlatSocket s = plat_tcp_socket();
    if (s == PLAT_NO_SOCKET) return QUARVO_SOCKET_CREATION_FAILED;
    c->socket = s;
    uint32_t addr = 0;
    if (plat_tcp_resolve_ipv4(host, &addr) != 0) {
        sock_close(c);
        return QUARVO_SERVER_NOT_FOUND;
    }
    int err = plat_tcp_connect(s, addr, port);
    if (err != 0) {
        fprintf(stderr, "quarvo_connect: %s\n", plat_socket_error_text(err));
        sock_close(c);
        return QUARVO_NO_RESPONSE;
    }
    return QUARVO_SUCCESS;
}

// Receives one byte of the login: 0 on ACK, else closes and gives 3
// (receive failed) or refused_code.
int recv_login_ack(QuarvoClient* c, int refused_code) {
    uint8_t b = 0;
    if (sock_recv_byte(c, &b) != 1) {
        sock_close(c);
        return QUARVO_SOCKET_READ_FAILED;
    }
    if (b != ACK) {
        sock_close(c);
        return refused_code;
    }
    return QUARVO_SUCCESS;
}

// Receives the daemon's answer to the login: 0 and connected on ACK, else
// closed with 3 or 11.
int finish_login(QuarvoClient* c) {
    int rc = recv_login_ack(c, QUARVO_LOGIN_FAILED);
    if (rc == QUARVO_SUCCESS) c->connected = 1;
    return rc;
}

}  // namespace

namespace quarvo {

long sock_recv_all(QuarvoClient* c, size_t n, void* buffer) {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    size_t got = 0;
    while (got < n) {
        if (c->rpos < c->rlen) {
            size_t take = std::min(n - got, c->rlen - c->rpos);
            memcpy(out + got, c->rbuf + c->rpos, take);
            c->rpos += take;
            got += take;
            continue;
        }
        if (c->socket == PLAT_NO_SOCKET && !c->feed) return PLAT_SOCK_FAILED;
        if (n - got >= sizeof c->rbuf) {  // large block: straight into the caller's buffer
            long r = recv_some(c, out + got, n - got);
            if (r < 0) return socket_failed(c, r);
            got += static_cast<size_t>(r);
            continue;
        }
        long r = recv_some(c, c->rbuf, sizeof c->rbuf);
        if (r < 0) return socket_failed(c, r);
        c->rpos = 0;
        c->rlen = static_cast<size_t>(r);
    }
    return static_cast<long>(n);
}

long sock_recv_byte(QuarvoClient* c, uint8_t* byte) { return sock_recv_all(c, 1, byte); }

long sock_send(QuarvoClient* c, size_t n, const void* bytes) {
    if (c->feed) return static_cast<long>(n);
    if (c->socket == PLAT_NO_SOCKET) return PLAT_SOCK_FAILED;
    long r = plat_socket_send(c->socket, bytes, n, nullptr);
    if (r < 0) return socket_failed(c, r);
    return r;
}

size_t sock_send_fully(QuarvoClient* c, size_t n, const void* bytes) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    size_t sent = 0;
    while (sent < n) {
        long r = sock_send(c, n - sent, p + sent);
        if (r <= 0) break;
        sent += static_cast<size_t>(r);
    }
    return sent;
}

void sock_send_string(QuarvoClient* c, const char* text) {
    if (!text) text = "";
    sock_send_fully(c, strlen(text) + 1, text);
}

long sock_recv_string(QuarvoClient* c, char* buffer, size_t capacity) {
    size_t i = 0;
    while (i < capacity) {
        if (c->rpos < c->rlen) {  // take buffered bytes up to the NUL at once
            bool ended = false;
            size_t take = text_chunk(c->rbuf + c->rpos, std::min(capacity - i, c->rlen - c->rpos), &ended);
            memcpy(buffer + i, c->rbuf + c->rpos, take);
            c->rpos += take;
            i += take;
            if (ended) return static_cast<long>(i - 1);
            continue;
        }
        uint8_t b = 0;
        long r = sock_recv_byte(c, &b);
        if (r != 1) return r;
        buffer[i++] = static_cast<char>(b);
        if (b == 0) return static_cast<long>(i - 1);
    }
    if (capacity > 0) buffer[capacity - 1] = '\0';
    return TEXT_CUT;
}

void sock_close(QuarvoClient* c) {
    if (c->socket != PLAT_NO_SOCKET) plat_socket_close(c->socket);
    c->socket = PLAT_NO_SOCKET;
    c->connected = 0;
    c->rpos = c->rlen = 0;
    c->feed = nullptr;
    c->feed_left = 0;
}

void sync_warning() { fputs("Warning! __sync() called\n", stderr); }

long send_header(QuarvoClient* c, uint8_t command) {
    const auto bytes = header(command);
    return sock_send(c, bytes.size(), bytes.data());
}

void* list_nth(List* list, int index) {
    if (index < 0 || index >= list_count(list)) return nullptr;
    ListNode* node = list->head;
    for (int i = 0; i < index && node; ++i) node = node->next;
    return node ? node->data : nullptr;
}

}  // namespace quarvo

extern "C" {

QUARVO_API QuarvoClient* quarvo_new(void) {
    QuarvoClient* c = new (std::nothrow) QuarvoClient;
    if (!c) return nullptr;
    c->devices = list_new();
    if (!c->devices) {
        delete c;
        return nullptr;
    }
    g_first_client.exchange(false);
    return c;
}

QUARVO_API void quarvo_delete(QuarvoClient* c) {
    if (!c) return;
    quarvo_reset(c);
    clear_devices(c);
    list_free(c->devices);
    sock_close(c);
    free(c->client_info);
    delete c;
}

QUARVO_API int quarvo_connect(QuarvoClient* c, const char* host, int port, const char* user,
                              const char* password) {
    if (c->connected || c->socket != PLAT_NO_SOCKET) return QUARVO_ALREADY_CONNECTED;
    int rc = connect_socket(c, host, port);
    if (rc != QUARVO_SUCCESS) return rc;
    sock_send_string(c, user);
    sock_send_string(c, password);
    return finish_login(c);
}

QUARVO_API int quarvo_connect_with_challenge(QuarvoClient* c, int port) {
    if (c->connected) return QUARVO_ALREADY_CONNECTED;
    int rc = connect_socket(c, "127.0.0.1", port);
    if (rc != QUARVO_SUCCESS) return rc;
    sock_send_string(c, CHALLENGE_USER.data());
    rc = recv_login_ack(c, QUARVO_CHALLENGE_DISABLED);
    if (rc != QUARVO_SUCCESS) return rc;
    // The path of the challenge file, then its content (at most 1023 bytes
    // and a NUL, below).
    char buffer[1024];
    static_assert(sizeof buffer > CHALLENGE_PATH_CAPACITY);
    long n = sock_recv_string(c, buffer, CHALLENGE_PATH_CAPACITY);
    if (n < 0 && n != TEXT_CUT) {
        sock_close(c);
        return QUARVO_SOCKET_READ_FAILED;
    }
    if (!plat_file_exists(buffer)) {
        sock_close(c);
        return QUARVO_CHALLENGE_NOT_FOUND;
    }
    const char* name = std::strrchr(buffer, '/');
    name = name ? name + 1 : buffer;
    FILE* f = std::strncmp(name, "challenge", 9) == 0 ? plat_open_private_file(buffer, 896) : nullptr;
    if (!f) {
        sock_close(c);
        return QUARVO_CHALLENGE_OPEN_FAILED;
    }
    // Chunks of 128 bytes, a new one only while fewer than 896 bytes are in:
    // never more than 1023 bytes, leaving room for the NUL.
    size_t total = 0;
    for (;;) {
        size_t got = fread(buffer + total, 1, 128, f);
        total += got;
        if (got < 128 || total >= 896) break;  // end of file, error, or bound reached
    }
    bool unreadable = total == 0 && ferror(f);
    fclose(f);
    if (unreadable) {
        sock_close(c);
        return QUARVO_CHALLENGE_OPEN_FAILED;
    }
    buffer[total] = '\0';
    sock_send_string(c, buffer);
    return finish_login(c);
}

QUARVO_API int quarvo_disconnect(QuarvoClient* c) {
    sock_close(c);
    return QUARVO_SUCCESS;
}

QUARVO_API int quarvo_has_connection(QuarvoClient* c) { return c->connected ? 1 : 0; }

PlatSocket quarvo_socket_for_shutdown(const QuarvoClient* c) { return c->socket; }

void quarvo_feed_input(QuarvoClient* c, const void* data, size_t size) {
    sock_close(c);
    c->feed = static_cast<const uint8_t*>(data);
    c->feed_left = size;
}

QUARVO_API const char* quarvo_error_string(int code) {
    unsigned u = static_cast<unsigned>(code);
    if (u >= sizeof kErrorTexts / sizeof kErrorTexts[0]) return "Invalid error";
    return kErrorTexts[u];
}

}  // extern "C"
