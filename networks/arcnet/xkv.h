// XKV packets over ARCNET: the packet on the wire, its decoded form, the
// request record, and the routines that build, encode, decode and read them.
// All multi-byte fields are little-endian on the wire.
#ifndef QV_NETWORKS_ARCNET_XKV_H
#define QV_NETWORKS_ARCNET_XKV_H

#include <cstdint>
#include <cstdio>

enum XkvFormat { XKV_INT16 = 0, XKV_UINT16 = 1, XKV_FLOAT = 2, XKV_INT32 = 4, XKV_UINT32 = 5 };
enum XkvCommand { XKV_CMD_RESPONSE = 35, XKV_CMD_REQUEST = 36 };
enum XkvSetpCommand { XKV_SETP_READ = 1, XKV_SETP_WRITE = 2 };

constexpr int XKV_MAX_ENTRIES = 32;    // what one packet can carry
constexpr int XKV_REQUEST_LIMIT = 10;  // what our requests carry
constexpr int XKV_DATA_SIZE = 128;
constexpr int XKV_FIXED_SIZE = 28;     // raw bytes before the entries
constexpr int XKV_ENTRY_SIZE = 10;
constexpr uint16_t XKV_STATUS_REQUEST = 0xF0F0;
constexpr int XKV_STATUS_ILLEGAL_FORMAT = 16;
constexpr int XKV_STATUS_UNKNOWN = 32;
// The largest raw packet we encode: 32 entries with their 4 data bytes each.
constexpr int XKV_MAX_RAW = XKV_FIXED_SIZE + XKV_MAX_ENTRIES * (XKV_ENTRY_SIZE + 4);

struct xkv_setpoint {
    uint8_t fixed0, fixed1, fmt, reserved;
    uint16_t status, setpoint, offset;
};

struct xkv_packet {
    uint8_t source, dest;
    uint16_t offset;
    uint8_t owner, owner_task;
    int16_t command, handle, owner_handle;
    int32_t source_name, dest_name;
    int16_t setp_command, setp_count;
    xkv_setpoint entries[XKV_MAX_ENTRIES];
    uint8_t data[XKV_DATA_SIZE];
    // Bytes of data that hold received or stored values: the received
    // bytes after decoding, the whole area in packets we build.
    int data_length;
};

struct xkv_request {
    xkv_packet request, response;
    int status; // ARCNET status code; 0 once a response arrived
};

// A new record: headers zeroed, owner handle 0xFFFF, data areas zeroed.
xkv_request* xkv_request_new();
void xkv_packet_clear(xkv_packet* p);

// How xkv_set_value stores a value.
enum XkvValueForm { XKV_VALUE_INT16, XKV_VALUE_INT32, XKV_VALUE_FLOAT };

int xkv_add_setpoint(xkv_packet* p, int fmt, int setpoint);          // 0 or 100
int xkv_set_value(xkv_packet* p, int index, int status, XkvValueForm form, int32_t integer,
                  float real);                                       // 0 or 101
void xkv_set_addresses(xkv_packet* p, int own_node, int dest_node, int command);
void xkv_compute_offsets(xkv_packet* p);
// Encodes into buffer (XKV_MAX_RAW bytes); returns the payload length 22 + 14·n.
int arcnet_xkv_to_raw_packet(const xkv_packet* p, unsigned char* buffer);
// Decodes length bytes of raw: 0, or 110 for a packet that is not whole
// (shorter than its header or entries, or a count outside 0..32: count 0).
int arcnet_raw_to_xkv_packet(const unsigned char* raw, int length, xkv_packet* p);
// Entry index: 101 when out of range, else 0. *place is null when the
// entry's value does not lie wholly inside the data the packet holds.
int xkv_get_setpoint(const xkv_packet* p, int index, int* setpoint, int* fmt, int* status,
                     const uint8_t** place);
int xkv_find_setpoint(const xkv_packet* p, int setpoint); // index or -1
int xkv_format_size(int fmt);
const char* xkv_format_name(int fmt);
double xkv_decode_value_float(const uint8_t* place, int fmt);
int32_t xkv_decode_value_int(const uint8_t* place, int fmt);
int arcnet_xkv_round(float x);
void xkv_dump_packet(FILE* stream, const xkv_packet* p);

#endif
