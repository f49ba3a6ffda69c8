// ARCNET driver access over platform/arcnet.h. Messages go to standard
// output unless standard error is named.
#include "networks/arcnet/arcnet.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

// Message level as this file uses it: at least 1 shows errors, 10 shows write failures, 100 traces
// arcnet_set_node, and 1000 traces connects and dumps every packet.
int arcnet_verbosity = 1;

namespace {

// The DCB each new connection starts with; byte 0 is the node number, which arcnet_set_node
// overwrites.
constexpr unsigned char kOpenDcb[PLAT_ARCNET_DCB_SIZE] = {42, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0};

struct CodeText {
    uint32_t code;
    const char* text;
};

constexpr CodeText kDriverTexts[] = {
    {2, "Driver is currently not started"},
    {6, "Invalid handle"},
    {995, "IOCTL_FARC_GET_NETMAP aborted due to Init/Deinit"},
    {996, "Request pending (E_FARC_INCOMPLETE)"},
    {997, "Request pending (E_FARC_PENDING)"},
    {0xE00503A9u, "IOCTL-number not supported"},
    {0xE00503B0u, "No token seen"},
    {0xE00503BAu, "Read-request or write-request not accepted due to uninitialized controller"},
    {0xE00503BDu, "Excessive reconfiguration occurs, write/read-request denied"},
    {0xE00503BEu, "Buffer too small"},
    {0xE00503BFu, "Wrong parameters in dcb"},
    {0xE00503C0u, "Invalid packet-length"},
    {0xE00503C5u, "No bus activity"},
    {0xE00503C7u, "IOCTL_FARC_ENABLE_RECEIVE not allowed because disable just performing"},
    {0xE00503C8u, "IOCTL_FARC_ENABLE_RECEIVE not allowed. All pages are enabled."},
    {0xE00503CAu, "Read timeout occured"},
    {0xE00503CDu, "Wrong SID in send-packet"},
    {0xE00503D5u, "No node set for checking in IOCTL_FARC_NETMAP_SETTINGS"},
    {0xE00503D6u, "GET_NETMAP just pending"},
    {0xE00503D7u, "No netmap changed detected"},
    {0xE00503DCu, "Nodeaddress exists (E_FARC_DUPID)"},
    {0xE00503DFu, "No response from receiver"},
    {0xE00503E0u, "Long packets not supported by receiver"},
    {0xE00503E2u, "Init forced with no activity or no token on bus!"},
    {0xE00503E3u, "No new-next-id received while initializing"},
    {0xE00503E5u, "No Tx-pages available, write-request denied"},
    {0xE00503EEu, "NAK received (4 or 128 NAKs, depends on initialization)"},
    {0xE00503EFu, "Read-request or write-request not accepted due to running initialization"},
    {0xE00503FFu, "Wrong parameter-mix in dcb"},
};

constexpr CodeText kStatusTexts[] = {
    {0, "Success"},
    {1, "Incomplete read"},
    {2, "Incomplete write"},
    {3, "Disconnected"},
    {4, "Timeout"},
    {5, "Read failed"},
    {6, "Write failed"},
    {10, "Connect failed"},
    {11, "Illegal node number"},
    {12, "Ioctl failed"},
    {20, "Unexpected packet ignored"},
    {100, "Request limit reached"},
    {101, "Setpoint not found in request"},
    {102, "Illegal setpoint data format"},
    {103, "Unknown setpoint"},
    {104, "Setpoint read error"},
    {110, "Illegal packet"},
    {254, "Inernal error: function not implemented"},
    {255, "No error description"},
};

// Linear search that returns the first entry with a matching code, or nullptr when none matches.
const char* find_text(const CodeText* table, size_t count, uint32_t code) {
    for (size_t i = 0; i < count; i++)
        if (table[i].code == code) return table[i].text;
    return nullptr;
}

} // namespace

// An unlisted code is always written to standard error in decimal and hex, whatever the verbosity,
// before the generic text is returned.
const char* arcnet_driver_error_text(uint32_t code) {
    if (const char* text = find_text(kDriverTexts, std::size(kDriverTexts), code)) return text;
    std::fprintf(stderr, "ERROR IS: %ld 0x%lx\n", static_cast<long>(code), static_cast<unsigned long>(code));
    return "Unsupported error!";
}

const char* arcnet_status_text(int code) {
    // Negative codes skip the search, since the cast would otherwise turn -1 into 0xFFFFFFFF.
    const char* text = code < 0 ? nullptr : find_text(kStatusTexts, std::size(kStatusTexts), static_cast<uint32_t>(code));
    return text ? text : "Internal error: no documentation for error code";
}

// Prints only when arcnet_verbosity reaches threshold; at the default of 1, a threshold of 10
// prints nothing.
void arcnet_trace(int threshold, const char* where, int line, const char* text) {
    if (arcnet_verbosity >= threshold) std::printf("%s (%d): %s\n", where, line, text);
}

// A null packet or a negative length prints as length 0. The source and destination need 2 bytes
// and the offset needs 4. Rows hold 8 bytes: characters first, then hex. For a length of 10, the
// second row shows 2 characters padded by 6 spaces and 2 hex bytes.
void arcnet_dump_raw(const unsigned char* packet, int length) {
    if (!packet || length < 0) length = 0;
    std::printf("Length: %d\n", length);
    if (length >= 2) {
        std::printf("Source = %d\n", packet[0]);
        std::printf("Dest = %d\n", packet[1]);
    }
    if (length >= 4) std::printf("Offset = %d, %d\n", packet[2], packet[3]);
    std::printf("\n");
    std::printf("Raw data:\n");
    for (int start = 0; start < length; start += 8) {
        char text[9];
        for (int i = 0; i < 8; i++) {
            int at = start + i;
            unsigned char c = at < length ? packet[at] : ' ';
            // Positions past the end become spaces; bytes outside 0x20..0x7F become '.'.
            text[i] = at >= length ? ' ' : (c >= 0x20 && c <= 0x7F ? static_cast<char>(c) : '.');
        }
        text[8] = '\0';
        std::printf("%s  ", text);
        for (int i = start; i < start + 8 && i < length; i++) std::printf("%02X ", packet[i]);
        std::printf("\n");
    }
}

// Sends the whole DCB with the init request. No bus activity and a duplicate node address still
// count as success, so the connection is kept; any other driver error gives false.
bool arcnet_apply_dcb(arcnet_conn* conn) {
    uint32_t err = plat_arcnet_ioctl(conn->device, PLAT_ARCNET_IOCTL_INIT, conn->dcb, sizeof conn->dcb, nullptr, 0,
                                     nullptr);
    if (err == 0) return true;
    if (arcnet_verbosity >= 1) std::printf("DeviceIoControl error: %s", arcnet_driver_error_text(err));
    if (err == PLAT_ARCNET_ERR_NO_ACTIVITY) {
        std::printf("No activity/token found");
        return true;
    }
    if (err == PLAT_ARCNET_ERR_DUPLICATE_NODE) {
        std::fprintf(stderr, "Ignoring E_FARC_DUPID\n");
        return true;
    }
    return false;
}

// A null name opens "". On every failure path the device is closed: directly when allocation
// fails, and through arcnet_release when the DCB is refused. A successful result is owned by the
// caller and freed with arcnet_release.
arcnet_conn* arcnet_connect(const char* device_name) {
    const char* name = device_name ? device_name : "";
    if (arcnet_verbosity >= 1000) std::printf("arcnet_connect (%s)\n", name);
    uint32_t err = 0;
    PlatArcnet* device = plat_arcnet_open(name, &err);
    if (!device) {
        if (arcnet_verbosity >= 1)
            std::printf("CreateFile returned INVALID_HANDLE_VALUE. %s\n", arcnet_driver_error_text(err));
        return nullptr;
    }
    auto* conn = new (std::nothrow) arcnet_conn{device, {}};
    if (!conn) {
        plat_arcnet_close(device);
        return nullptr;
    }
    std::memcpy(conn->dcb, kOpenDcb, sizeof kOpenDcb);
    if (!arcnet_apply_dcb(conn)) {
        if (arcnet_verbosity >= 1) std::printf("DeviceIoControl failed\n");
        arcnet_release(conn);
        return nullptr;
    }
    return conn;
}

// The range 1..255 is checked before conn, so node 0 gives ARCNET_ILLEGAL_NODE without any driver
// call. When the driver refuses, dcb[0] is restored to its previous value.
int arcnet_set_node(arcnet_conn* conn, int node) {
    if (arcnet_verbosity >= 100) std::fprintf(stderr, "arcnet_set_node() node = %d\n", node);
    if (node < 1 || node > 255) return ARCNET_ILLEGAL_NODE;
    if (!conn) return ARCNET_IOCTL_FAILED;
    unsigned char before = conn->dcb[0];
    conn->dcb[0] = static_cast<unsigned char>(node);
    if (arcnet_apply_dcb(conn)) return ARCNET_OK;
    conn->dcb[0] = before;
    return ARCNET_IOCTL_FAILED;
}

// Gives the byte read (0..255), or -1 when the request fails or does not return exactly one byte;
// a null conn is reported as an invalid handle.
int arcnet_read_next_id(arcnet_conn* conn) {
    unsigned char value = 0;
    size_t got = 0;
    uint32_t err = conn ? plat_arcnet_ioctl(conn->device, PLAT_ARCNET_IOCTL_NEXT_ID, nullptr, 0, &value, 1, &got)
                        : PLAT_ARCNET_ERR_INVALID_HANDLE;
    if (err == 0 && got == 1) return value;
    if (arcnet_verbosity >= 1)
        std::fprintf(stderr, "arcnet_read_next_id: DeviceIoControl: %s (read: %d, value: %d\n",
                     arcnet_driver_error_text(err), static_cast<int>(got), value);
    return -1;
}

// length is zeroed first, so every failure leaves 0. A negative timeout becomes 0, and the timeout
// is sent little-endian, so 1000 goes as e8 03 00 00. buffer must hold ARCNET_RAW_SIZE bytes. A
// read time-out gives ARCNET_TIMEOUT, separate from other failures.
int arcnet_receive_packet(arcnet_conn* conn, unsigned char* buffer, int* length, int timeout_ms) {
    if (length) *length = 0;
    if (!conn || !buffer) return ARCNET_READ_FAILED;
    const uint32_t ms = timeout_ms < 0 ? 0u : static_cast<uint32_t>(timeout_ms);
    const unsigned char le[4] = {static_cast<unsigned char>(ms), static_cast<unsigned char>(ms >> 8),
                                 static_cast<unsigned char>(ms >> 16), static_cast<unsigned char>(ms >> 24)};
    if (plat_arcnet_ioctl(conn->device, PLAT_ARCNET_IOCTL_READ_TIMEOUT, le, sizeof le, nullptr, 0, nullptr) != 0)
        return ARCNET_IOCTL_FAILED;
    size_t got = 0;
    uint32_t err = plat_arcnet_read(conn->device, buffer, ARCNET_RAW_SIZE, &got);
    if (err == PLAT_ARCNET_ERR_READ_TIMEOUT) return ARCNET_TIMEOUT;
    if (err != 0) return ARCNET_READ_FAILED;
    if (arcnet_verbosity >= 1000) {
        std::printf("Incoming packet:\n");
        arcnet_dump_raw(buffer, static_cast<int>(got));
    }
    if (length) *length = static_cast<int>(got);
    return ARCNET_OK;
}

// packet holds the header followed by payload_length bytes, and the total may not exceed
// ARCNET_RAW_SIZE. A short write gives ARCNET_INCOMPLETE_WRITE. At level 1000 the packet is dumped
// both before and after a successful write.
int arcnet_send_packet(arcnet_conn* conn, const unsigned char* packet, int payload_length) {
    const int size = payload_length + ARCNET_HEADER_SIZE;
    if (!conn || !packet || payload_length < 0 || size > ARCNET_RAW_SIZE) return ARCNET_WRITE_FAILED;
    if (arcnet_verbosity >= 1000) arcnet_dump_raw(packet, size);
    size_t written = 0;
    uint32_t err = plat_arcnet_write(conn->device, packet, static_cast<size_t>(size), &written);
    if (err != 0) {
        if (arcnet_verbosity >= 10) std::fprintf(stderr, "WriteFile() failed: %s\n", arcnet_driver_error_text(err));
        std::printf("Packet length: %d\n", size);
        return ARCNET_WRITE_FAILED;
    }
    if (written < static_cast<size_t>(size)) return ARCNET_INCOMPLETE_WRITE;
    if (arcnet_verbosity >= 1000) arcnet_dump_raw(packet, size);
    return ARCNET_OK;
}

// Accepts null. Closes the device before freeing the connection.
void arcnet_release(arcnet_conn* conn) {
    if (!conn) return;
    plat_arcnet_close(conn->device);
    delete conn;
}
