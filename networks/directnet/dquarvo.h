// The DirectNET master protocol layer: the serial port, the queue of read
// and write exchanges built from the plugin's requests (neighbouring
// elements merged into one exchange), each exchange run byte by byte on the
// line, and lookups of the values afterwards. ASCII mode only; HEX mode is a
// setting whose exchanges end with DNET_WRITE_FAILED after the header.
//
// Thread rules: none; one thread at a time per connection.
#ifndef QV_DIRECTNET_DQUARVO_H
#define QV_DIRECTNET_DQUARVO_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/serial.h"

enum DnetStatus {
    DNET_SUCCESS = 0,
    DNET_OPEN_FAILED = 1,
    DNET_BAD_BAUD = 2,
    DNET_BAD_PARITY = 3,
    DNET_BAD_STOPBITS = 4,
    DNET_BAD_DATABITS = 5,
    DNET_SETTINGS_FAILED = 6,
    DNET_TIMEOUTS_FAILED = 7,
    DNET_UNAVAILABLE_ITEM = 8,
    DNET_HANDSHAKE_FAILED = 9,
    DNET_WRITE_FAILED = 10,
    DNET_NO_RESPONSE = 11,
    DNET_NOT_ACCEPTED = 12,
    DNET_BAD_RESPONSE = 13,
    DNET_CHECKSUM = 14,
    DNET_NO_EOT = 15,
    DNET_NOT_FOUND = 16,
    DNET_NOT_EXECUTED = 17,
};

enum { DNET_MODE_HEX = 1, DNET_MODE_ASCII = 2 };
enum { DNET_DIR_WRITE = 1, DNET_DIR_READ = 2 };
enum { DNET_PARITY_ODD = 1, DNET_PARITY_NONE = 2, DNET_PARITY_EVEN = 3 };

// Line control characters.
enum : uint8_t {
    DNET_SOH = 0x01, DNET_STX = 0x02, DNET_ETX = 0x03, DNET_EOT = 0x04,
    DNET_ENQ = 0x05, DNET_ACK = 0x06, DNET_NAK = 0x15, DNET_ETB = 0x17,
};

constexpr int kDnetHeaderSize = 18;
constexpr int kDnetBlockChars = 256; // a full block: 128 data bytes as hex digits

// One queued exchange.
struct DnetRequest {
    int node = 0;
    int type = '1';       // data type character
    int start = 0;        // element address of the first element
    int count = 0;        // bytes covered from start
    int direction = DNET_DIR_READ;
    std::vector<uint8_t> data; // zero-filled, grown on demand
    int status = DNET_NOT_EXECUTED;
};

// How the connection reaches its line; the default is the serial port.
// read: up to n bytes within total_ms (and interval_ms between bytes), the
// count or -1; write: the count accepted or -1; drain lets output leave,
// purge drops unread input (and output that cannot leave).
struct DnetIo {
    long (*read)(void* ctx, void* buf, size_t n, int total_ms, int interval_ms);
    long (*write)(void* ctx, const void* data, size_t n, int timeout_ms);
    void (*drain)(void* ctx);
    void (*purge)(void* ctx);
    int (*clear_error)(void* ctx);
};

// Read waits: interval between bytes, and per byte plus a constant in total.
struct DnetTimeouts {
    int interval_ms = 50;
    int per_byte_ms = 50;
    int constant_ms = 500;
};

struct DnetConn {
    PlatSerial* port = nullptr;
    int last_error = 0;
    int mode = DNET_MODE_ASCII;
    std::vector<DnetRequest> queue;
    const DnetIo* io = nullptr; // null: the serial port
    void* io_ctx = nullptr;
    DnetTimeouts timeouts;
};

const char* dnet_status_text(int code);

// Bytes of one element of a data type.
int dnet_element_size(int type);

// Port setup; 0 or a code 1 to 7, also kept in last_error.
int dnet_open(DnetConn* c, const char* port, int baud, int parity, int stop_bits, int data_bits, int mode);
// Closes the port, keeps the queue.
void dnet_close(DnetConn* c);

// Exactly n bytes with one read: 0, 2 when fewer came in time, 1 on a read error.
int dnet_read_safe(DnetConn* c, void* buf, int n);
// Bytes written, or -1 (after "WriteFile error: %d" on standard error).
int dnet_write(DnetConn* c, const void* data, int n);
// Lets written output leave the port.
void dnet_drain(DnetConn* c);
void dnet_purge(DnetConn* c);
uint8_t dnet_lrc(const uint8_t* bytes, size_t n);

// The header of an entry for the mode; its length (18 ASCII, 17 HEX).
int dnet_build_header(const DnetRequest& r, bool write, int mode, uint8_t out[kDnetHeaderSize]);
// Blocks of an entry: count and the characters of block i.
int dnet_block_count(int bytes);
int dnet_block_chars(int bytes, int block);
// Decodes n hex digits into n / 2 bytes; false on a character that is no hex digit.
bool dnet_hex_decode(const uint8_t* chars, size_t n, uint8_t* out);

// The enquiry of one node: true when the slave answered.
bool dquarvo_dnet_initiate_request(DnetConn* c, int node);
int dquarvo_do_read_request(DnetConn* c, DnetRequest* r);
int dquarvo_do_write_request(DnetConn* c, DnetRequest* r);

// Queueing; 0, or DNET_UNAVAILABLE_ITEM for a node outside 0..255 or an
// element outside 0..0xFFFF (nothing is queued then).
int dnet_queue_write(DnetConn* c, int node, int type, int start, const void* bytes, int length);
int dnet_queue_read(DnetConn* c, int node, int type, int start, int length);
// Fills length bytes from the queue: 0, the first failing entry's status,
// or DNET_NOT_FOUND (always for length 0).
int dnet_lookup(DnetConn* c, int node, int type, int start, void* buffer, int length);
void dnet_flush(DnetConn* c);
void dnet_reset(DnetConn* c);

#endif
