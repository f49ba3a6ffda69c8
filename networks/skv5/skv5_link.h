/* The link to the SKV5 units of one serial line: the port with its fixed
 * line settings, and one transaction at a time (a request written, one
 * answer read and checked). Reads and writes of items run one or two
 * transactions each.
 *
 * Thread rules: none; the owner makes one call at a time. */
#ifndef QV_SKV5_LINK_H
#define QV_SKV5_LINK_H

#include "platform/serial.h"
#include "skv5_proto.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Open codes (0 is success). */
enum {
    SKV5_OPEN_FAILED = 1,         /* the port cannot be opened */
    SKV5_OPEN_NO_SETTINGS = 2,    /* its settings cannot be read */
    SKV5_OPEN_LINE_REFUSED = 3,   /* the line settings are refused */
    SKV5_OPEN_TIMEOUT_REFUSED = 4 /* the time-outs are refused */
};

typedef struct Skv5Link {
    PlatSerial* handle; /* null when closed */
    int answer_address;
    int answer_command;
    char answer_data[SKV5_DATA_MAX + 1];
    int answer_wait_ms; /* bound on waiting for an answer; set by skv5_link_init */
} Skv5Link;

/* A closed link with the line's answer time-out (50 ms for each of the 64
 * bytes an answer read takes, plus 1500 ms). */
void skv5_link_init(Skv5Link* link);

/* Opens the port (closing any port the link still holds) at 9600 baud,
 * 7 data bits, even parity, one stop bit, and purges it. 0 or an open code. */
int skv5_link_open(Skv5Link* link, const char* port);
void skv5_link_close(Skv5Link* link);

/* One exchange with the unit at address; data may be null. 0 with the
 * answer in the link, or -1. A missing ')' in the answer is also printed to
 * standard output. */
int skv5_transaction(Skv5Link* link, int address, int command, const char* data);

/* Reads or writes an item (any letter case) of the unit at address: 0
 * (with *out set for a read), or -1. An unknown or read-only item fails
 * without a transaction. */
int skv5_read_item(Skv5Link* link, int address, const char* item, int* out);
int skv5_write_item(Skv5Link* link, int address, const char* item, int value);

#ifdef __cplusplus
}
#endif

#endif
