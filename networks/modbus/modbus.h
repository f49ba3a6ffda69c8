/* MODBUS client: the MBAP transport over the pdsocket layer, the RTU
 * transport over a serial line, the master with its function-code routines
 * and reply checks (one request at a time, or pipelined over TCP), the
 * block queue that merges neighbouring items into as few transactions as
 * possible, and the item types named by flag texts.
 *
 * Nothing here is thread-safe: one network's transport and master are used
 * by one thread at a time. */
#ifndef QV_MODBUS_MODBUS_H
#define QV_MODBUS_MODBUS_H

#include <stddef.h>
#include <stdint.h>

#include "base/operation.h"
#include "networks/modbus/pdsocket.h"

/* Several names below (modbus_flush, modbus_read_bits, ...) are also
 * functions of libmodbus. They stay hidden in every binary that links this
 * engine, whatever its build flags: a call from here can never bind to
 * libmodbus, and libmodbus never to these. */
#pragma GCC visibility push(hidden)

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes; 0 is success. */
enum {
    MODBUS_OK = 0,
    MODBUS_ENOREPLY = 10,      /* no reply within the reply time-out */
    MODBUS_ESHORT = 11,        /* reply too short or truncated (or an impossible length) */
    MODBUS_ERECV = 15,         /* receive failed */
    MODBUS_ESEND = 16,         /* send failed */
    MODBUS_EFUNCTION = 20,     /* reply function code differs from the request's */
    MODBUS_EMISMATCH = 21,     /* reply content does not match the request */
    MODBUS_EUNIT = 22,         /* reply unit identifier differs from the request's */
    MODBUS_ECRC = 23,          /* RTU reply whose CRC does not match its bytes */
    MODBUS_ENOTCONN = 30,      /* not connected, or the connection was lost */
    MODBUS_ECOUNT = 40,        /* count out of range */
    MODBUS_EITEM = 41,         /* item name (or unit) not valid */
    MODBUS_EREADONLY = 42,     /* write to a table that cannot be written */
    MODBUS_ENOTREQUESTED = 43, /* result for an item that was never requested */
    MODBUS_EPENDING = 44,      /* requested, but no flush has run for it yet */
    MODBUS_ESPAN = 45,         /* a multi-register item overlaps a block it cannot share */
    MODBUS_ERANGE = 46,        /* value outside int: result_integer gave the saturated value */
    MODBUS_EVALUE = 47,        /* written value does not fit the item's type: nothing queued */
    MODBUS_EEXCEPTION = 1000   /* exception reply; 1001..1009 for the known codes */
};

/* Table types: the first digit of a six-character item name. */
enum {
    MODBUS_COILS = 0,
    MODBUS_DISCRETE_INPUTS = 1,
    MODBUS_HOLDING_REGISTERS = 3,
    MODBUS_INPUT_REGISTERS = 4
};

enum {
    MODBUS_MBAP_LENGTH = 7,
    MODBUS_FRAME_SIZE = 300,
    MODBUS_PDU_SIZE = 256,
    /* The protocol limits a PDU to 253 bytes; longer announced replies are refused. */
    MODBUS_MAX_PDU = 253,
    MODBUS_REPLY_TIMEOUT_MS = 800
};

typedef struct modbus_tcp_transport modbus_tcp_transport;

struct modbus_tcp_transport {
    void (*close)(modbus_tcp_transport* t);
    int (*recv)(modbus_tcp_transport* t, int unit, uint8_t* pdu, int capacity, int* pdu_length);
    int (*send)(modbus_tcp_transport* t, int unit, const uint8_t* pdu, int pdu_length);
    void (*del)(modbus_tcp_transport* t);
    int connected;
    pdsocket_t sock;
    uint8_t frame[MODBUS_FRAME_SIZE];
    uint16_t transaction;
    int timeout_ms;
    /* Bytes received but not yet taken: a reply is read with as few
     * receive calls as the stream allows, and whatever follows it waits
     * here for the next reply. */
    int rx_length;
    uint8_t rx[2 * MODBUS_FRAME_SIZE];
    /* Pipelined requests: the next reply whatever its transaction (null
     * where replies cannot be matched to requests, as on a serial line). */
    int (*recv_any)(modbus_tcp_transport* t, uint64_t deadline, uint8_t* pdu, int capacity, int* pdu_length,
                    uint16_t* transaction, int* unit);
    /* The reply stream from memory in place of the socket (tcp_feed): the
     * bytes not yet received; null when the socket is used. */
    const uint8_t* feed;
    size_t feed_left;
};

modbus_tcp_transport* tcp_new(void);
/* Replaces any socket the transport holds; 0 or 30. */
int tcp_connect(modbus_tcp_transport* t, const char* host, int port, int timeout_ms);
void tcp_close(modbus_tcp_transport* t);
/* For tests and fuzzing: the transport counts as connected without a
 * socket until it is closed; what it sends is dropped, and what it receives
 * is the size bytes at data (kept by the caller), whose end is a connection
 * the server closed. */
void tcp_feed(modbus_tcp_transport* t, const uint8_t* data, size_t size);
void tcp_mark_unconnected(modbus_tcp_transport* t);
int tcp_send(modbus_tcp_transport* t, int unit, const uint8_t* pdu, int pdu_length);
int tcp_recv(modbus_tcp_transport* t, int unit, uint8_t* pdu, int capacity, int* pdu_length);
/* The next whole reply frame by the deadline (plat_deadline_in), with its
 * transaction and unit; its PDU as it came (an exception reply too). */
int tcp_recv_any(modbus_tcp_transport* t, uint64_t deadline, uint8_t* pdu, int capacity, int* pdu_length,
                 uint16_t* transaction, int* unit);
void tcp_delete(modbus_tcp_transport* t);
/* Closes the socket, runs the delete operation, frees the record. */
void tcp_free(modbus_tcp_transport* t);

int modbus_exception_code(int exception);

/* MODBUS RTU on a serial line. The record starts with the transport the
 * master uses (send, recv, connected, timeout_ms); the rest is the line's. */
typedef struct PlatSerial PlatSerial;

typedef struct modbus_rtu_settings {
    int baud;      /* default 19200 */
    int parity;    /* PLAT_PARITY_*; default even */
    int stop_bits; /* 1 or 2 */
    int timeout_ms; /* reply time-out; default 800 */
} modbus_rtu_settings;

typedef struct modbus_rtu_transport {
    modbus_tcp_transport base;
    PlatSerial* port;
    int silence_ms;    /* 3.5 characters, at least 2 ms */
    uint64_t quiet_at; /* the line is free for the next request from then on */
    uint8_t request[MODBUS_PDU_SIZE];
    int request_length;
} modbus_rtu_transport;

modbus_rtu_transport* rtu_new(void);
/* Opens and sets up the line (replacing any line the transport holds); 0 or 30. */
int rtu_open(modbus_rtu_transport* t, const char* line, const modbus_rtu_settings* settings);
void rtu_close(modbus_rtu_transport* t);
void rtu_free(modbus_rtu_transport* t);

/* CRC-16 of RTU frames (polynomial 0xA001 reflected, initial 0xFFFF); it
 * goes on the wire low byte first. */
uint16_t modbus_crc16(const uint8_t* data, int length);
/* The length of the reply frame whose first have bytes are frame: the
 * whole frame's length once the bytes received tell it (at least 5), or
 * -1 for a function code no reply carries. */
int rtu_reply_length(const uint8_t* frame, int have);
/* A whole reply frame checked (CRC, then unit) and its PDU copied out; an
 * exception reply gives its code. */
int rtu_parse_reply(const uint8_t* frame, int length, int unit, uint8_t* pdu, int capacity, int* pdu_length);

typedef struct modbus_block {
    uint8_t unit;
    uint16_t start;
    uint32_t count;
    int type;
    uint32_t capacity; /* bytes in data */
    uint8_t* data;     /* packed bits (LSB first) or 16-bit host-order registers */
    int status;
    struct modbus_block* next;
} modbus_block;

typedef struct modbus_master {
    modbus_tcp_transport* transport; /* not owned */
    modbus_block* free_list;
    modbus_block* read_list;
    modbus_block* write_list;
    uint8_t pdu[MODBUS_PDU_SIZE];
    /* The block of each list that was found or grown last: items come in
     * address order, so the next one is usually in it. */
    modbus_block* read_hint;
    modbus_block* write_hint;
    /* One past the highest address any block of the list holds. */
    uint32_t read_end;
    uint32_t write_end;
    /* Requests sent before their replies are read (1..16; 0 or 1: one at a
     * time). Only where the transport has recv_any. */
    int max_outstanding;
} modbus_master;

modbus_master* modbus_master_new(modbus_tcp_transport* transport);
/* Frees the master with every block and buffer of its three lists. */
void modbus_master_free(modbus_master* m);

/* The request PDU is in m->pdu; the reply replaces it. */
int modbus_transact(modbus_master* m, int unit, int request_length, int* reply_length);

/* Function-code routines; function is 1/2 for bits, 3/4 for registers. */
int modbus_read_bits(modbus_master* m, int unit, int function, uint16_t start, uint32_t count,
                     uint8_t* dest, uint32_t dest_size);
int modbus_read_registers(modbus_master* m, int unit, int function, uint16_t start, uint32_t count,
                          uint8_t* dest, uint32_t dest_size);
/* 1 when the bit is set, 2 when clear, else an error code. */
int modbus_read_single_bit(modbus_master* m, int unit, int function, uint16_t address);
int modbus_write_single_coil(modbus_master* m, int unit, uint16_t address, int on);
int modbus_write_single_register(modbus_master* m, int unit, uint16_t address, uint16_t value);
int modbus_write_multiple_coils(modbus_master* m, int unit, uint16_t start, uint32_t count,
                                const uint8_t* bits);
int modbus_write_multiple_registers(modbus_master* m, int unit, uint16_t start, uint32_t count,
                                    const uint8_t* values);

/* Block queue. */
int modbus_parse_item(const char* name, int* table_type, uint16_t* address);
/* mode: QV_READ or QV_WRITE, the list the item goes to. */
modbus_block* modbus_add_block(modbus_master* m, int unit, QvOperation mode, int table_type, uint16_t address);
int modbus_block_full(const modbus_block* b);
modbus_block* modbus_find_block(modbus_master* m, int unit, int table_type, uint16_t address);
int modbus_queue_read(modbus_master* m, int unit, const char* name);
int modbus_queue_write(modbus_master* m, int unit, const char* name, int value);
int modbus_get_result(modbus_master* m, int unit, const char* name, int16_t* value);
int modbus_flush(modbus_master* m);
void modbus_reset(modbus_master* m);

/* Item types named by the flag text (register tables only). The default
 * (empty flag) is the plain 16-bit register, sign-extended, or a bit. */
enum {
    MODBUS_T_DEFAULT = 0,
    MODBUS_T_U16, MODBUS_T_I16, MODBUS_T_U32, MODBUS_T_I32, MODBUS_T_F32,
    MODBUS_T_U64, MODBUS_T_I64, MODBUS_T_F64
};

typedef struct modbus_type {
    int kind;
    int registers;  /* 1, 2 or 4 */
    int swap_words; /* register order reversed (cdab, dcba) */
    int swap_bytes; /* bytes of each register swapped (badc, dcba) */
    double scale;   /* read values are multiplied, written ones divided */
} modbus_type;

/* "type[:order][*scale]", e.g. "f32:cdab" or "i16*0.1"; null or "" is the
 * default. 0, or 41 for a text that is not a type. */
int modbus_parse_flag(const char* flag, modbus_type* type);
/* The value of registers regs[0..registers) (address order, host values). */
double modbus_decode(const modbus_type* type, const uint16_t* regs);
/* The registers of value; 0, or 47 when it does not fit the type. */
int modbus_encode(const modbus_type* type, double value, uint16_t* regs);

/* Typed items (type kind other than the default; register tables only):
 * the item takes type->registers consecutive registers from its address,
 * all in one block. */
int modbus_queue_read_typed(modbus_master* m, int unit, const char* name, const modbus_type* type);
int modbus_queue_write_typed(modbus_master* m, int unit, const char* name, const modbus_type* type,
                             double value);
int modbus_get_result_typed(modbus_master* m, int unit, const char* name, const modbus_type* type,
                            double* value);

/* Register slot i of a register block, in host order. */
uint16_t modbus_block_register(const modbus_block* b, uint32_t i);

#ifdef __cplusplus
}
#endif

#pragma GCC visibility pop

#endif
