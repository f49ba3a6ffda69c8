// ZRBX frames: the unit on the line in both directions.
//
//   kind (1 byte) | payload length L (2 bytes, little-endian) | payload (L) | trailer (3)
//
// Request payload: 0, the node (4 bytes), then entries: a read entry is the
// item (4), the data type (1) and 3 zero bytes; a write entry is the item
// (4), the type (1), 0 and the value (4). A read response holds 10-byte
// entries: item (4), type (1), status (1, 0 = valid), value (4); a write
// request's entries have the same layout after its 5-byte head. An error
// response carries its error number in payload bytes 0 and 1.
//
// Frames live in fixed 512-byte rooms; nothing here reads or writes outside
// a room, whatever a frame's length field says.
#ifndef QV_ZRBX_FRAME_H
#define QV_ZRBX_FRAME_H

#include <cstddef>
#include <cstdint>

enum ZrbxKind : uint8_t {
    ZRBX_READ_REQUEST = 10,
    ZRBX_WRITE_REQUEST = 20,
    ZRBX_READ_RESPONSE = 110,
    ZRBX_WRITE_RESPONSE = 245,
    ZRBX_ERROR_RESPONSE = 255,
};

// The plugin's error codes.
enum ZrbxCode {
    ZRBX_OK = 0,
    ZRBX_NOT_CONNECTED = -6,
    ZRBX_WRITE_FAILED = -7,
    ZRBX_BAD_SUBADDRESS = -8,
    ZRBX_BAD_NODE = -9,
    ZRBX_FRAME_FULL = -10,
    ZRBX_SETUP_FAILED = -12,
    ZRBX_OPEN_FAILED = -13,
    ZRBX_PURGE_FAILED = -14,
    ZRBX_READ_FAILED = -15,
    ZRBX_SHORT_READ = -16,
    ZRBX_WRONG_KIND = -18,
    ZRBX_BAD_ENTRY = -19,
    ZRBX_BAD_TYPE = -20,
    ZRBX_NOT_FOUND = -21,
    ZRBX_NOT_FLUSHED = -101, // also error response number 1
    ZRBX_ERROR_100 = -108,
    ZRBX_OTHER_RESPONSE = -200,
};

constexpr int kZrbxErrorDomain = 9;
constexpr size_t kZrbxFrameRoom = 512;
constexpr size_t kZrbxHead = 3;
constexpr size_t kZrbxTrailer = 3;
constexpr size_t kZrbxMaxPayload = kZrbxFrameRoom - kZrbxHead - kZrbxTrailer; // 506
constexpr size_t kZrbxRequestHead = 5;  // 0, then the node
constexpr size_t kZrbxReadEntry = 8;
constexpr size_t kZrbxValueEntry = 10;  // write entries and read response entries
constexpr int kZrbxEntriesPerFrame = 11;
constexpr uint32_t kZrbxMaxNode = 254;

enum ZrbxType : uint8_t { ZRBX_S8 = 1, ZRBX_U8, ZRBX_S16, ZRBX_U16, ZRBX_S32, ZRBX_U32, ZRBX_FLOAT };

struct ZrbxFrame {
    uint8_t bytes[kZrbxFrameRoom];
};

// A value as it travels: its data type and its 4 value bytes.
struct ZrbxValue {
    uint8_t type;
    uint32_t raw;
};

inline bool zrbx_type_valid(int type) { return type >= ZRBX_S8 && type <= ZRBX_FLOAT; }

uint8_t zrbx_frame_kind(const ZrbxFrame* f);
uint16_t zrbx_frame_length(const ZrbxFrame* f);
// L + 6: the bytes the frame takes on the line.
size_t zrbx_frame_size(const ZrbxFrame* f);
uint32_t zrbx_request_node(const ZrbxFrame* f);
// The entries of a read or write request.
int zrbx_request_entries(const ZrbxFrame* f);

// A request of kind for node, without entries (L = 5).
void zrbx_start_request(ZrbxFrame* f, uint8_t kind, uint32_t node);
// Appends an entry: a read entry of the value's type, or a write entry with
// the value coded by its type. ZRBX_FRAME_FULL when the frame has no room,
// ZRBX_BAD_TYPE for a write of an invalid type.
int zrbx_add_entry(ZrbxFrame* f, uint32_t item, ZrbxValue value);
// 1 when the request holds an entry for item.
bool zrbx_request_holds(const ZrbxFrame* f, uint32_t item);

// The value for item: in a read response (kind 110) or in a write request
// (kind 20). ZRBX_BAD_ENTRY when no entry names the item or its value lies
// outside the payload, ZRBX_BAD_TYPE for a type outside 1 to 7,
// ZRBX_WRONG_KIND for another kind of frame; a non-zero entry status is
// returned as it is (positive).
int zrbx_find_value(const ZrbxFrame* f, uint32_t item, ZrbxValue* out);

// What a response frame says for its request: 0 for a read or write
// response, -101 to -107 for error numbers 1 to 7, -108 for 100, -200 for
// any other number or kind.
int zrbx_response_status(const ZrbxFrame* f);

// A value by its type: the integer form (a single value truncated toward
// zero, saturated to the int range) and the single form.
int zrbx_value_int(ZrbxValue v);
float zrbx_value_float(ZrbxValue v);

#endif
