// The daemon's device list, device records and the client-information text.
#include "client/client_internal.h"

#include <cstdlib>
#include <cstring>

using namespace quarvo;
using namespace wire;

namespace {

// Gives a malloc'd copy of the text with its NUL, to be released with free as quarvo_device_delete
// does; null for a null text or a failed allocation.
char* copy_text(const char* text) {
    if (!text) return nullptr;
    size_t n = strlen(text) + 1;
    char* copy = static_cast<char*>(malloc(n));
    if (copy) memcpy(copy, text, n);
    return copy;
}

// Copies before freeing, so the field's own current text may be passed in; a null text or a failed
// copy leaves the field null.
void replace_text(char** field, const char* text) {
    char* copy = copy_text(text);
    free(*field);
    *field = copy;
}

// One device record after its STX: id, type, name, description, hardware.
// 0, or 3 when a receive fails or a text does not end within 256 bytes.
int recv_device(QuarvoClient* c, DeviceInfo* d) {
    // The id arrives as two bytes, decoded by get_u16 in the wire's byte order, then one type
    // byte.
    uint8_t id[2];
    uint8_t type = 0;
    if (sock_recv_all(c, 2, id) != 2 || sock_recv_byte(c, &type) != 1)
        return QUARVO_SOCKET_READ_FAILED;
    d->id = get_u16(id);
    d->type = type;
    // One buffer serves all three texts; TEXT_CUT is negative, so a text cut at the capacity fails
    // the record like a broken receive. Fields set before a failure stay in d, which the caller
    // deletes.
    char text[REPLY_TEXT_CAPACITY];
    if (sock_recv_string(c, text, sizeof text) < 0) return QUARVO_SOCKET_READ_FAILED;
    quarvo_device_set_name(d, text);
    if (sock_recv_string(c, text, sizeof text) < 0) return QUARVO_SOCKET_READ_FAILED;
    quarvo_device_set_description(d, text);
    if (sock_recv_string(c, text, sizeof text) < 0) return QUARVO_SOCKET_READ_FAILED;
    quarvo_device_set_hardware(d, text);
    return QUARVO_SUCCESS;
}

}  // namespace

namespace quarvo {

// Walks the list from its head and takes the first record whose name matches, skipping records
// without a name; moving it to the front makes repeated lookups of one device cost a single step.
uint16_t lookup_device_id(QuarvoClient* c, const char* name) {
    if (!name) return 0;
    for (ListNode* node = c->devices->head; node; node = node->next) {
        DeviceInfo* d = static_cast<DeviceInfo*>(node->data);
        if (d->name && strcmp(d->name, name) == 0) {
            list_move_to_front(c->devices, node);
            return d->id;
        }
    }
    return 0;
}

// Pops and frees each record but keeps the list itself, so devices stays usable for the next sync.
void clear_devices(QuarvoClient* c) {
    while (list_count(c->devices) > 0)
        quarvo_device_delete(static_cast<DeviceInfo*>(list_pop_front(c->devices)));
}

}  // namespace quarvo

extern "C" {

// After the header and ACK, each record comes as STX, record, terminator and is answered with ACK;
// an ETB terminator means more follow, and the exchange ends with EOT from both sides.
QUARVO_API int quarvo_sync_devicelist(QuarvoClient* c) {
    if (!c->connected) return QUARVO_NO_CONNECTION;
    send_header(c, CMD_DEVICE_LIST);  // a short header shows as a missing ACK
    uint8_t b = 0;
    if (sock_recv_byte(c, &b) != 1 || b != ACK) return QUARVO_NOT_ACKNOWLEDGED;
    // Cleared only after the ACK, so a refused request keeps the old list; a failure later leaves
    // the records received so far.
    clear_devices(c);
    for (;;) {
        if (sock_recv_byte(c, &b) != 1) return QUARVO_SOCKET_READ_FAILED;
        // EOT here ends the exchange with no further record, as for an empty device list.
        if (b == EOT) {
            sock_send(c, 1, &EOT);
            return QUARVO_SUCCESS;
        }
        if (b != STX) {
            sync_warning();
            return QUARVO_UNEXPECTED_RESPONSE;
        }
        DeviceInfo* d = quarvo_device_new();
        // A failed allocation is reported as a read failure, leaving the stream in the middle of
        // the record.
        if (!d) return QUARVO_SOCKET_READ_FAILED;
        int rc = recv_device(c, d);
        uint8_t terminator = 0;
        if (rc == QUARVO_SUCCESS && sock_recv_byte(c, &terminator) != 1)
            rc = QUARVO_SOCKET_READ_FAILED;
        if (rc != QUARVO_SUCCESS) {
            quarvo_device_delete(d);
            return rc;
        }
        sock_send(c, 1, &ACK);
        list_append_data(c->devices, d);
        if (terminator == ETB) continue;
        // The last record: the exchange should close with EOT.
        if (sock_recv_byte(c, &b) != 1 || b != EOT) sync_warning();
        sock_send(c, 1, &EOT);
        return QUARVO_SUCCESS;
    }
}

QUARVO_API int quarvo_get_device_count(QuarvoClient* c) { return list_count(c->devices); }

// The cursor holds the ListNode itself, which quarvo_get_next_device follows through its next
// link.
QUARVO_API DeviceInfo* quarvo_get_first_device(QuarvoClient* c, QuarvoCursor* cursor) {
    ListNode* node = c->devices->head;
    if (cursor) *cursor = node;
    return node ? static_cast<DeviceInfo*>(node->data) : nullptr;
}

QUARVO_API DeviceInfo* quarvo_get_next_device(QuarvoClient*, QuarvoCursor* cursor) {
    if (!cursor || !*cursor) return nullptr;
    ListNode* node = static_cast<ListNode*>(*cursor)->next;
    *cursor = node;
    return node ? static_cast<DeviceInfo*>(node->data) : nullptr;
}

// list_nth gives null for a negative or too large index.
QUARVO_API DeviceInfo* quarvo_get_nth_device(QuarvoClient* c, int index) {
    return static_cast<DeviceInfo*>(list_nth(c->devices, index));
}

QUARVO_API DeviceInfo* quarvo_device_new(void) {
    // calloc leaves id, type, name and description zero or null; hardware starts as the empty
    // text.
    DeviceInfo* d = static_cast<DeviceInfo*>(calloc(1, sizeof(DeviceInfo)));
    if (!d) return nullptr;
    d->hardware = copy_text("");
    if (!d->hardware) {
        free(d);
        return nullptr;
    }
    return d;
}

QUARVO_API void quarvo_device_delete(DeviceInfo* d) {
    if (!d) return;
    free(d->name);
    free(d->description);
    free(d->hardware);
    free(d);
}

QUARVO_API void quarvo_device_set_id(DeviceInfo* d, int id) { d->id = static_cast<uint16_t>(id & 0xFFFF); }
QUARVO_API void quarvo_device_set_type(DeviceInfo* d, int type) { d->type = static_cast<uint8_t>(type & 0xFF); }

// A null text leaves the field alone (the text must be given).
QUARVO_API void quarvo_device_set_name(DeviceInfo* d, const char* text) {
    if (text) replace_text(&d->name, text);
}
QUARVO_API void quarvo_device_set_description(DeviceInfo* d, const char* text) {
    if (text) replace_text(&d->description, text);
}
QUARVO_API void quarvo_device_set_hardware(DeviceInfo* d, const char* text) {
    if (text) replace_text(&d->hardware, text);
}

QUARVO_API const char* quarvo_device_get_name(DeviceInfo* d) { return d->name ? d->name : ""; }
QUARVO_API const char* quarvo_device_get_description(DeviceInfo* d) { return d->description; }
QUARVO_API const char* quarvo_device_get_hardware(DeviceInfo* d) { return d->hardware ? d->hardware : ""; }

// A null text clears the stored information, since copy_text gives null.
QUARVO_API void quarvo_set_client_info(QuarvoClient* c, const char* text) {
    replace_text(&c->client_info, text);
}

QUARVO_API const char* quarvo_get_client_info(QuarvoClient* c) { return c->client_info; }

// Sends the given text, not the stored client information; a null text goes out as the empty text.
// After ACK the client sends STX, text, ETX and expects EOT, which it echoes.
QUARVO_API int quarvo_send_client_info(QuarvoClient* c, const char* text) {
    if (!c->connected) return QUARVO_NO_CONNECTION;
    send_header(c, CMD_CLIENT_INFO);
    uint8_t b = 0;
    if (sock_recv_byte(c, &b) != 1 || b != ACK) return QUARVO_NOT_ACKNOWLEDGED;
    if (sock_send(c, 1, &STX) != 1) return QUARVO_SOCKET_WRITE_FAILED;
    sock_send_string(c, text);
    if (sock_send(c, 1, &ETX) != 1) return QUARVO_SOCKET_WRITE_FAILED;
    if (sock_recv_byte(c, &b) != 1) return QUARVO_SOCKET_READ_FAILED;
    if (b != EOT) return QUARVO_UNEXPECTED_RESPONSE;
    sock_send(c, 1, &EOT);
    return QUARVO_SUCCESS;
}

}  // extern "C"
