// Internals of the client library shared by its source files: the client
// record, the queued request items and the socket routines of the wire
// (whose bytes and fields are those of base/wire.h).
#ifndef QV_CLIENT_INTERNAL_H
#define QV_CLIENT_INTERNAL_H

#include "client/quarvo.h"
#include "base/list.h"
#include "base/wire.h"
#include "platform/socket.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quarvo {

// sock_recv_string: a text that did not end within the capacity (it is kept
// cut, NUL-terminated). Distinct from every socket error class.
constexpr long TEXT_CUT = -1000;

// Largest byte buffer accepted in a reply entry; a longer announced length
// is treated as a broken stream rather than allocated.
constexpr int32_t MAX_REPLY_BUFFER = 16 * 1024 * 1024;

struct RequestItem {
    uint16_t device_id = 0;
    uint8_t type = 0;       // 'F', 'I', 'S'
    uint8_t operation = 0;  // wire::OP_READ, wire::OP_WRITE
    uint8_t status = 1;     // 1: not processed yet
    uint32_t group = 0;     // its KeyGroup in QuarvoClient::groups
    int32_t buffer_length = -1;  // -1 while no buffer is attached
    float float_value = 0;
    int32_t int_value = 0;
    uint32_t item_len = 0;  // the texts' lengths
    uint32_t flag_len = 0;
    char* item = nullptr;   // stored right after the item, in its block
    char* flag = nullptr;   // likewise; "" when none was given
    uint8_t* buffer = nullptr;  // owned
};

// The queued items that share (device id, type, item, flag). Every reply
// entry of a key updates all of its items alike, so a flush records each
// entry once in the key's group and hands the outcome to the items in one
// pass after the reply: identical items cost constant time each.
struct KeyGroup {
    uint64_t hash = 0;
    RequestItem* first = nullptr;  // first queued item of the key: its texts
                                   // are the key's, results report on it
    // What the reply entries of the flush under way left for the key.
    bool answered = false;  // an entry matched
    uint8_t status = 0;     // the last entry's status
    bool has_value = false; // the last entry carried a value
    bool any_value = false; // some entry carried one (numbers keep the last)
    uint32_t raw = 0;       // the last value word
    std::vector<uint8_t> bytes;  // the last 'S' value
};

// Memory that queued items and their texts are carved from, one block
// after another; the list's end gives it back at once.
struct ItemBlock {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
};

}  // namespace quarvo

struct QuarvoClient {
    PlatSocket socket = PLAT_NO_SOCKET;
    int connected = 0;
    char* client_info = nullptr;  // owned
    // Queued items in request-list order; the items are owned by the client.
    std::vector<quarvo::RequestItem*> requests;
    // The blocks the items are carved from, the one in use and its used
    // bytes; the first blocks are kept for the next batch.
    std::vector<quarvo::ItemBlock> blocks;
    size_t block = 0;
    size_t block_used = 0;
    List* devices = nullptr;      // of DeviceInfo*, owned by the client

    // One group per distinct key of the queued items, and an open-addressing
    // table of them (group number + 1; 0 is an empty slot), so reply
    // matching and result lookup neither walk the list nor its duplicates.
    std::vector<quarvo::KeyGroup> groups;
    std::vector<uint32_t> index;

    // Bytes received from the socket and not yet consumed; the stream is
    // consumed in order exactly as by one-byte receives.
    uint8_t rbuf[65536];
    size_t rpos = 0;
    size_t rlen = 0;

    // Input from memory in place of the socket (quarvo_feed.h): the bytes
    // not yet received; null when the socket is used.
    const uint8_t* feed = nullptr;
    size_t feed_left = 0;
};

namespace quarvo {

// Receives exactly n bytes: n, or the error class of the failing receive.
long sock_recv_all(QuarvoClient* c, size_t n, void* buffer);
// Receives one byte: 1 or an error class.
long sock_recv_byte(QuarvoClient* c, uint8_t* byte);
// One send call: the count it reports, or an error class.
long sock_send(QuarvoClient* c, size_t n, const void* bytes);
// Sends all n bytes (several calls when needed): the count sent before a
// failure, or n.
size_t sock_send_fully(QuarvoClient* c, size_t n, const void* bytes);
// Sends the text and its NUL (one NUL for a null text).
void sock_send_string(QuarvoClient* c, const char* text);
// Receives a NUL-terminated text: its length; TEXT_CUT when no NUL came
// within capacity bytes (the last place then holds a NUL); or an error class.
long sock_recv_string(QuarvoClient* c, char* buffer, size_t capacity);
void sock_close(QuarvoClient* c);
// Warns that the daemon's bytes are out of step (nothing is resynchronised).
void sync_warning();

// Sends SOH, command, ETB: the count sent or an error class.
long send_header(QuarvoClient* c, uint8_t command);

// Id of the named device, moving it to the front of the device list; 0 when
// the name is not listed.
uint16_t lookup_device_id(QuarvoClient* c, const char* name);

// Data of the node at a 0-based index, or null.
void* list_nth(List* list, int index);

// Frees every queued item, its group and the index.
void clear_requests(QuarvoClient* c);
// Frees every device record.
void clear_devices(QuarvoClient* c);

}  // namespace quarvo

#endif
