// POSIX backend of platform/arcnet.h: the simulated bus. Each station is a
// Unix datagram socket named by its node number in the bus directory.
#include "platform/arcnet.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "platform/clock.h"
#include "platform/utf8.h"
#include "poll_internal.h"

// One station's state: dir is fixed by plat_arcnet_open, while node, fd and bound are set by
// initialise. leave_bus clears fd and bound but keeps node.
struct PlatArcnet {
    std::string dir;
    int fd = -1;        // the station's socket (bound when on the bus)
    bool bound = false; // our socket file is in the bus directory
    int node = 0;       // 0 until initialised
    // Set by the READ_TIMEOUT ioctl and clamped to INT32_MAX when a read starts.
    uint32_t read_timeout_ms = 0;
};

namespace {

// How long a send waits for room in a full receiver's queue.
constexpr int kSendRoomMs = 1000;

// The bus name becomes one path component, so a slash, "." and ".." are refused, as is text that
// is not valid UTF-8.
bool name_ok(const char* name) {
    if (!name || !*name || !utf8_valid(name) || strchr(name, '/')) return false;
    return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

bool address_of(const std::string& dir, int node, sockaddr_un* addr) {
    std::string path = dir + "/" + std::to_string(node);
    // The path and its terminating zero must fit in sun_path; a longer path reports failure
    // instead of being cut short.
    if (path.size() >= sizeof addr->sun_path) return false;
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Non-blocking, so that read and write do their own waiting against a deadline with poll or short
// sleeps.
int new_socket() { return socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// A station is present when its socket accepts a connection.
bool present(const std::string& dir, int node) {
    sockaddr_un addr;
    if (!address_of(dir, node, &addr)) return false;
    int fd = new_socket();
    if (fd < 0) return false;
    // On a datagram socket, connect succeeds only when a socket is bound at that path. A file left
    // by a station that is gone fails to connect and does not count as present.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Creates the directory and its parents (mode 0777 less the umask, so that
// stations of other users can reach ours when the umask allows).
bool make_dirs(const std::string& dir) {
    // Creates each prefix that ends before a '/' and then the whole path, starting at 1 to skip
    // the root. Example: "/tmp/arcnet/a" makes "/tmp", "/tmp/arcnet", then "/tmp/arcnet/a".
    for (size_t i = 1; i <= dir.size(); i++) {
        if (i < dir.size() && dir[i] != '/') continue;
        std::string part = dir.substr(0, i);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    // EEXIST is accepted for any kind of file, so this check makes a non-directory at the path a
    // failure.
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void leave_bus(PlatArcnet* card) {
    // The socket file is removed only while bound. After a failed bind, the file at our node
    // number may belong to another live station.
    if (card->bound) {
        sockaddr_un addr;
        if (address_of(card->dir, card->node, &addr)) unlink(addr.sun_path);
    }
    if (card->fd >= 0) close(card->fd);
    card->fd = -1;
    card->bound = false;
}

bool other_station_present(const PlatArcnet* card) {
    // One connect attempt per node number other than ours; it stops at the first station found.
    for (int n = 1; n <= 255; n++)
        if (n != card->node && present(card->dir, n)) return true;
    return false;
}

uint32_t initialise(PlatArcnet* card, const void* in, size_t in_size) {
    if (!in || in_size != PLAT_ARCNET_DCB_SIZE) return PLAT_ARCNET_ERR_DCB;
    // The first byte of the control block is the node number; 0 is refused.
    const int node = static_cast<const unsigned char*>(in)[0];
    if (node == 0) return PLAT_ARCNET_ERR_DCB;
    // The same node while already bound keeps the socket and only reports whether anyone else is
    // on the bus.
    if (card->node == node && card->bound) return other_station_present(card) ? 0 : PLAT_ARCNET_ERR_NO_ACTIVITY;
    leave_bus(card);
    card->node = node;
    card->fd = new_socket();
    sockaddr_un addr;
    if (card->fd < 0 || !address_of(card->dir, node, &addr)) return PLAT_ARCNET_ERR_NOT_STARTED;
    // Checked before the unlink, so a live station's file is never removed; only a file with no
    // socket behind it is cleared.
    if (present(card->dir, node)) return PLAT_ARCNET_ERR_DUPLICATE_NODE;
    unlink(addr.sun_path); // a file left behind by a station that is gone
    if (bind(card->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return errno == EADDRINUSE ? PLAT_ARCNET_ERR_DUPLICATE_NODE : PLAT_ARCNET_ERR_NOT_STARTED;
    card->bound = true;
    // NO_ACTIVITY still leaves the station bound and able to read and write.
    return other_station_present(card) ? 0 : PLAT_ARCNET_ERR_NO_ACTIVITY;
}

uint32_t next_id(PlatArcnet* card, void* out, size_t out_size, size_t* returned) {
    if (card->node == 0) return PLAT_ARCNET_ERR_UNINITIALISED;
    if (!out || out_size < 1) return PLAT_ARCNET_ERR_BUFFER_TOO_SMALL;
    int next = card->node;
    for (int step = 1; step < 255; step++) {
        // Walks the node numbers above ours and wraps from 255 to 1. For node 254: step 1 gives
        // 255, step 2 gives (253+2)%255+1 = 1. Steps 1 to 254 visit every other node once; with
        // none present, our own node is returned.
        int n = (card->node - 1 + step) % 255 + 1;
        if (present(card->dir, n)) {
            next = n;
            break;
        }
    }
    static_cast<unsigned char*>(out)[0] = static_cast<unsigned char>(next);
    if (returned) *returned = 1;
    return 0;
}

} // namespace

extern "C" {

int plat_arcnet_bus_dir(const char* name, char* out, size_t cap) {
    const char* env = getenv("QV_ARCNET_DIR");
    // QV_ARCNET_DIR wins over the name. Trailing slashes are stripped, but a lone "/" stays.
    std::string dir = env && *env ? std::string(env) : std::string("/tmp/arcnet/") + (name ? name : "");
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // cap must hold the path plus its terminator; otherwise -1 and out is untouched.
    if (!out || dir.size() + 1 > cap) return -1;
    memcpy(out, dir.c_str(), dir.size() + 1);
    return 0;
}

PlatArcnet* plat_arcnet_open(const char* name, uint32_t* error) {
    char dir[512];
    sockaddr_un probe;
    // Node 255 gives the longest socket name, so this probe proves that every node's path fits
    // sun_path before anything is created.
    if (!name_ok(name) || plat_arcnet_bus_dir(name, dir, sizeof dir) != 0 || !address_of(dir, 255, &probe) ||
        !make_dirs(dir)) {
        if (error) *error = PLAT_ARCNET_ERR_NOT_STARTED;
        return nullptr;
    }
    // nothrow, so a failed allocation comes back as NOT_STARTED through the C interface instead of
    // an exception.
    auto* card = new (std::nothrow) PlatArcnet();
    if (!card) {
        if (error) *error = PLAT_ARCNET_ERR_NOT_STARTED;
        return nullptr;
    }
    card->dir = dir;
    if (error) *error = 0;
    return card;
}

void plat_arcnet_close(PlatArcnet* card) {
    if (!card) return;
    leave_bus(card);
    delete card;
}

uint32_t plat_arcnet_ioctl(PlatArcnet* card, uint32_t code, const void* in, size_t in_size, void* out,
                           size_t out_size, size_t* returned) {
    if (returned) *returned = 0;
    if (!card) return PLAT_ARCNET_ERR_INVALID_HANDLE;
    switch (code) {
    case PLAT_ARCNET_IOCTL_INIT: return initialise(card, in, in_size);
    case PLAT_ARCNET_IOCTL_NEXT_ID: return next_id(card, out, out_size, returned);
    case PLAT_ARCNET_IOCTL_READ_TIMEOUT: {
        if (!in || in_size != 4) return PLAT_ARCNET_ERR_BUFFER_TOO_SMALL;
        const auto* b = static_cast<const unsigned char*>(in);
        // Four bytes, least significant first. The top byte is widened to uint32_t before the
        // shift, so values of 128 and above don't overflow an int. Example: E8 03 00 00 gives 1000
        // ms.
        card->read_timeout_ms = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
        return 0;
    }
    default: return PLAT_ARCNET_ERR_IOCTL_UNSUPPORTED;
    }
}

uint32_t plat_arcnet_read(PlatArcnet* card, void* buf, size_t size, size_t* got) {
    if (got) *got = 0;
    if (!card) return PLAT_ARCNET_ERR_INVALID_HANDLE;
    if (card->node == 0 || card->fd < 0) return PLAT_ARCNET_ERR_UNINITIALISED;
    const uint32_t limit = card->read_timeout_ms > INT32_MAX ? INT32_MAX : card->read_timeout_ms;
    // The deadline is fixed once, so packets that are dropped do not extend the total wait.
    const uint64_t deadline = plat_deadline_in(static_cast<int>(limit));
    unsigned char packet[PLAT_ARCNET_MAX_PACKET];
    for (;;) {
        // With MSG_TRUNC the full datagram length comes back even when it exceeds packet, so an
        // oversized datagram fails the length test below and is dropped.
        ssize_t n = recv(card->fd, packet, sizeof packet, MSG_TRUNC);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return PLAT_ARCNET_ERR_INVALID_HANDLE;
        // Accepted only when its length lies between the header size and the maximum and its byte
        // 1, the destination, is our node.
        if (n >= PLAT_ARCNET_HEADER_SIZE && n <= PLAT_ARCNET_MAX_PACKET && packet[1] == card->node) {
            // The packet is already off the queue, so a buffer that is too small loses it.
            if (static_cast<size_t>(n) > size || !buf) return PLAT_ARCNET_ERR_BUFFER_TOO_SMALL;
            memcpy(buf, packet, static_cast<size_t>(n));
            if (got) *got = static_cast<size_t>(n);
            return 0;
        }
        // A datagram that was received but not accepted is discarded, and the next one is tried
        // without waiting.
        if (n >= 0) continue; // not a packet for us: dropped
        int ready = plat_poll_until(card->fd, POLLIN, deadline, nullptr);
        if (ready == 0) return PLAT_ARCNET_ERR_READ_TIMEOUT;
        if (ready < 0) return PLAT_ARCNET_ERR_INVALID_HANDLE;
    }
}

uint32_t plat_arcnet_write(PlatArcnet* card, const void* packet, size_t size, size_t* written) {
    if (written) *written = 0;
    if (!card) return PLAT_ARCNET_ERR_INVALID_HANDLE;
    if (card->node == 0 || card->fd < 0) return PLAT_ARCNET_ERR_UNINITIALISED;
    if (!packet || size < PLAT_ARCNET_HEADER_SIZE || size > PLAT_ARCNET_MAX_PACKET)
        return PLAT_ARCNET_ERR_PACKET_LENGTH;
    sockaddr_un addr;
    // Byte 1 names the destination node; 0 has no socket name and is refused.
    const int dest = static_cast<const unsigned char*>(packet)[1];
    if (dest == 0 || !address_of(card->dir, dest, &addr)) return PLAT_ARCNET_ERR_NO_RESPONSE;
    const uint64_t deadline = plat_deadline_in(kSendRoomMs);
    for (;;) {
        ssize_t n = sendto(card->fd, packet, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (n >= 0) {
            if (written) *written = static_cast<size_t>(n);
            return 0;
        }
        if (errno == EINTR) continue;
        // A full receiver queue shows up as EAGAIN or ENOBUFS. The send is retried every 5 ms
        // until kSendRoomMs has passed, then NO_TX_PAGES is returned.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) return PLAT_ARCNET_ERR_NO_RESPONSE;
        if (plat_deadline_left_ms(deadline) == 0) return PLAT_ARCNET_ERR_NO_TX_PAGES;
        plat_sleep_ms(5);
    }
}

} // extern "C"
