/* SKV5 frames and items: building requests, checking answers, and what each
 * item reads and writes. No I/O here; skv5_link.h carries the frames.
 *
 * A request is "(" address-digit command(2) data checksum(2) ")" CR LF, the
 * checksum being the sum of address, command and data characters modulo
 * 256 in two uppercase hex digits. An answer has the same layout without
 * CR LF and with a data length fixed by its command. */
#ifndef QV_SKV5_PROTO_H
#define QV_SKV5_PROTO_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SKV5_MAX_ADDRESS = 15,
    SKV5_DATA_MAX = 10,      /* the longest answer data */
    SKV5_REQUEST_MAX = 32,   /* room for any request this module builds */
    SKV5_ANSWER_READ = 64,   /* one read of an answer takes at most this */
    SKV5_ERROR_COMMAND = 99, /* a unit's error answer */
};

/* Failures of skv5_parse_answer (0 is success). */
enum {
    SKV5_ANSWER_OK = 0,
    SKV5_ANSWER_NO_START = -1,     /* first character is not '(' */
    SKV5_ANSWER_BAD_DIGIT = -2,    /* address or command digit invalid */
    SKV5_ANSWER_BAD_COMMAND = -3,  /* command without a known data length */
    SKV5_ANSWER_NO_END = -4,       /* no ')' after the data and checksum */
    SKV5_ANSWER_BAD_CHECKSUM = -5, /* checksum digits invalid or wrong */
};

typedef struct Skv5Answer {
    int address;                  /* value of the address digit */
    int command;                  /* 10 * first digit + second digit */
    char data[SKV5_DATA_MAX + 1]; /* the data, terminated */
    int data_length;
} Skv5Answer;

/* Value of a hex digit '0'-'9', 'A'-'F'; -1 for anything else. */
int skv5_digit_value(char c);

/* Data length of an answer with this command, or -1 when the command has no
 * fixed length (such an answer is refused). */
int skv5_data_length(int command);

/* Writes the request into buf (at least SKV5_REQUEST_MAX bytes) and gives
 * its length; data may be null. -1 when the address is outside 0..15, the
 * command outside 0..99, or the data longer than SKV5_DATA_MAX. */
int skv5_build_request(char* buf, int address, int command, const char* data);

/* Checks the first size bytes of an answer and fills *out. SKV5_ANSWER_OK
 * or a failure code; never reads past size or writes past out->data. */
int skv5_parse_answer(const char* bytes, size_t size, Skv5Answer* out);

/* ---- Items ---- */

typedef enum Skv5Decode {
    SKV5_NUMBER6, /* data digits 1-6 as a six-digit decimal number */
    SKV5_NUMBER4, /* data digits 1-4 */
    SKV5_DIGIT,   /* one data digit (position in Skv5Item::digit) */
} Skv5Decode;

typedef enum Skv5Encode {
    SKV5_NOT_WRITABLE,
    SKV5_WRITE_DIGIT_0, /* the value as one digit, then '0' */
    SKV5_WRITE_PAIR,    /* one digit into a pair read first with the same command */
    SKV5_WRITE_FUNC,    /* "0999" with the value as one digit at position digit */
    SKV5_WRITE_NUMBER6, /* the value's last six decimal digits */
} Skv5Encode;

typedef struct Skv5Item {
    const char* name;
    int command;
    Skv5Decode decode;
    int digit; /* 0-based position in the data for SKV5_DIGIT and the pair and function writes */
    Skv5Encode encode;
} Skv5Item;

/* The item of that name in any letter case, or null. */
const Skv5Item* skv5_find_item(const char* name);

/* Decodes the item's value from answer data. 0, or -1 when a digit it uses
 * is missing or invalid. */
int skv5_decode(const Skv5Item* item, const char* data, int data_length, int* out);

/* One digit for a written value: '0'-'9', 'A'-'F', or 'x' outside 0..15. */
char skv5_value_digit(int value);

/* Builds the data of a write into buf (at least 7 bytes). pair is the data
 * of the read made first for SKV5_WRITE_PAIR items (null otherwise). 0, or
 * -1 for an item that cannot be written or a pair too short. */
int skv5_write_data(const Skv5Item* item, int value, const char* pair, char* buf);

#ifdef __cplusplus
}
#endif

#endif
