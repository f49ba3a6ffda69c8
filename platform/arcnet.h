/* The ARCNET driver: open an interface by name, the three device requests
 * (initialise with the 16-byte dcb, next id, read time-out), read and write
 * one whole raw packet, and the driver's error codes.
 *
 * On Windows the calls go to the card's driver, the device \\.\NAME, with
 * CreateFileW, DeviceIoControl, ReadFile and WriteFile; the error codes are
 * the driver's (2 when it is not installed) and there is no bus directory.
 *
 * On POSIX the bus is simulated: every station of a bus is a Unix
 * datagram socket in the bus directory, named by its node number in decimal
 * ("/tmp/arcnet/arc0/100"). One datagram is one raw packet (6-byte header:
 * source node, destination node, offset, two reserved bytes; then the
 * payload), sent to the socket named by its destination byte. A station
 * whose socket file exists and accepts a connection is present on the bus.
 * The bus directory of interface NAME is $QV_ARCNET_DIR when that is set,
 * else /tmp/arcnet/NAME; it is created at open when missing.
 *
 * Every call returns 0 on success or the driver's error code (the code a
 * Windows caller would take from the system's last error). A handle is used
 * by one thread at a time. */
#ifndef QV_PLATFORM_ARCNET_H
#define QV_PLATFORM_ARCNET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Device requests. */
#define PLAT_ARCNET_IOCTL_INIT 0x00040014u         /* in: the 16-byte dcb (byte 0: node) */
#define PLAT_ARCNET_IOCTL_NEXT_ID 0x00040020u      /* out: 1 byte */
#define PLAT_ARCNET_IOCTL_READ_TIMEOUT 0x00040050u /* in: 4 bytes, ms, little-endian */

#define PLAT_ARCNET_DCB_SIZE 16
#define PLAT_ARCNET_HEADER_SIZE 6
#define PLAT_ARCNET_MAX_PACKET 514

/* Error codes (system errors the driver passes through, and its own). */
#define PLAT_ARCNET_ERR_NOT_STARTED 2u            /* no such interface */
#define PLAT_ARCNET_ERR_INVALID_HANDLE 6u
#define PLAT_ARCNET_ERR_IOCTL_UNSUPPORTED 0xE00503A9u
#define PLAT_ARCNET_ERR_UNINITIALISED 0xE00503BAu /* read or write before initialise */
#define PLAT_ARCNET_ERR_BUFFER_TOO_SMALL 0xE00503BEu
#define PLAT_ARCNET_ERR_DCB 0xE00503BFu           /* wrong parameters in dcb */
#define PLAT_ARCNET_ERR_PACKET_LENGTH 0xE00503C0u
#define PLAT_ARCNET_ERR_READ_TIMEOUT 0xE00503CAu
#define PLAT_ARCNET_ERR_DUPLICATE_NODE 0xE00503DCu
#define PLAT_ARCNET_ERR_NO_RESPONSE 0xE00503DFu   /* destination not on the bus */
#define PLAT_ARCNET_ERR_NO_ACTIVITY 0xE00503E2u   /* initialised alone on the bus */
#define PLAT_ARCNET_ERR_NO_TX_PAGES 0xE00503E5u   /* the receiver's queue stays full */

typedef struct PlatArcnet PlatArcnet;

/* Opens interface `name` (valid UTF-8, no '/', not "." or ".."). The
 * station is not on the bus until it is initialised. Null on failure, with
 * the code in *error (may be null). */
PlatArcnet* plat_arcnet_open(const char* name, uint32_t* error);

/* Leaves the bus (the station's socket file is removed) and frees the
 * handle; null is ignored. */
void plat_arcnet_close(PlatArcnet* card);

/* One device request. INIT joins the bus as the dcb's node: a node that is
 * already present gives ERR_DUPLICATE_NODE and the station stays off the
 * bus (it can still send); a station alone on the bus is initialised but
 * gives ERR_NO_ACTIVITY. NEXT_ID gives the next node present after this
 * one in ring order (this node itself when it is alone). READ_TIMEOUT sets
 * the time-out of the following reads (0: only what is already there).
 * *returned (may be null) gets the count of output bytes. */
uint32_t plat_arcnet_ioctl(PlatArcnet* card, uint32_t code, const void* in, size_t in_size, void* out,
                           size_t out_size, size_t* returned);

/* Reads one packet addressed to this station into buf, waiting at most the
 * read time-out: ERR_READ_TIMEOUT when none came. Datagrams that are no
 * packet for this station (shorter than the header, longer than
 * PLAT_ARCNET_MAX_PACKET, another destination byte) are dropped as a card
 * drops bad frames. A packet longer than size gives ERR_BUFFER_TOO_SMALL. */
uint32_t plat_arcnet_read(PlatArcnet* card, void* buf, size_t size, size_t* got);

/* Sends one packet (header and payload, 6 to PLAT_ARCNET_MAX_PACKET bytes)
 * to the station named by its destination byte: ERR_NO_RESPONSE when that
 * station is not on the bus. */
uint32_t plat_arcnet_write(PlatArcnet* card, const void* packet, size_t size, size_t* written);

/* The bus directory of interface `name` into out (capacity cap); 0 on
 * success, -1 when it does not fit (always on Windows). */
int plat_arcnet_bus_dir(const char* name, char* out, size_t cap);

#ifdef __cplusplus
}
#endif

#endif /* QV_PLATFORM_ARCNET_H */
