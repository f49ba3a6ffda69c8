/* The client library of the quarvod daemon (this project ships qvhost as
 * that daemon): one TCP connection per client, login (user name and
 * password, or the local challenge), the daemon's device list, batches of
 * item reads and writes, their results and the status texts.
 *
 * Order of calls:
 *   quarvo_new
 *   quarvo_connect or quarvo_connect_with_challenge
 *   quarvo_sync_devicelist      -- required before queueing: the queue and
 *                                  result calls look devices up in this list
 *                                  and give QUARVO_DEVICE_NOT_FOUND otherwise
 *   quarvo_request_* / quarvo_write_*   (any number)
 *   quarvo_flush                -- one batch, one answer
 *   quarvo_result_*             -- each item's own status and value
 *   quarvo_reset                -- empties the list before the next batch
 *   quarvo_disconnect, quarvo_delete
 *
 * Every function that can fail returns an int status code (QUARVO_* below,
 * 0 is success); quarvo_error_string gives its fixed text.
 *
 * Thread rules: one client is used by one thread at a time; nothing is shared
 * between clients, so different clients may run on different threads. Texts
 * handed in are copied; texts handed out stay owned by the client or the
 * device record they come from.
 *
 * Blocking: connect, login, quarvo_sync_devicelist, the flushes and
 * quarvo_send_client_info wait for the daemon's answer. Sockets are blocking
 * without time-outs: an exchange waits as long as the daemon takes to
 * answer. Keep-alive probes end the wait (as a failed receive) when the
 * daemon's machine or the path to it has vanished. The queue, result and
 * device-list walking calls never block. */
#ifndef QUARVO_H
#define QUARVO_H

#include <stdint.h>

#if defined(_WIN32)
#define QUARVO_API __declspec(dllexport)
#else
#define QUARVO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes (texts from quarvo_error_string). */
#define QUARVO_SUCCESS                 0  /* "Success" */
#define QUARVO_NO_CONNECTION           1  /* "No connection" */
#define QUARVO_SOCKET_WRITE_FAILED     2  /* "Socket write failed" */
#define QUARVO_SOCKET_READ_FAILED      3  /* "Socket read failed" */
#define QUARVO_NOT_ACKNOWLEDGED        4  /* "Not acknowledged" */
#define QUARVO_INVALID_DATATYPE        5  /* "Invalid datatype" */
#define QUARVO_UNEXPECTED_RESPONSE     6  /* "Unexpected response" */
#define QUARVO_ALREADY_CONNECTED       7  /* "Already connected" */
#define QUARVO_SOCKET_CREATION_FAILED  8  /* "Socket creation failed" */
#define QUARVO_SERVER_NOT_FOUND        9  /* "Server not found" */
#define QUARVO_NO_RESPONSE            10  /* "No response from server" */
#define QUARVO_LOGIN_FAILED           11  /* "Login failed" */
#define QUARVO_ITEM_NOT_IN_LIST       12  /* "Item not in request list" */
#define QUARVO_DEVICE_NOT_FOUND       13  /* "Device not found" */
#define QUARVO_NOT_PROCESSED          14  /* "Operation not processed. See quarvod log for details" */
#define QUARVO_OPERATION_FAILED       15  /* "Operation failed. See quarvod log for details" */
#define QUARVO_NO_ACCESS              16  /* "No access to this operation" */
#define QUARVO_CHALLENGE_DISABLED     17  /* "Challenge authentication disabled on server" */
#define QUARVO_CHALLENGE_NOT_FOUND    18  /* "Challenge not found" */
#define QUARVO_CHALLENGE_OPEN_FAILED  19  /* "Failed to open challenge" */

/* The daemon's default TCP port. */
#define QUARVO_DEFAULT_PORT 7878

/* A device known to the daemon. Callers read the fields directly. */
typedef struct DeviceInfo {
    uint16_t id;        /* the daemon's id; 0 means none */
    char* name;         /* owned; null when none */
    char* description;  /* owned; null when none */
    char* hardware;     /* owned; the empty text when none was given */
    uint8_t type;       /* device type code of the daemon */
} DeviceInfo;

/* 20 bytes in a 32-bit build (the Windows DLL). */
#if UINTPTR_MAX == 0xffffffffu
#ifdef __cplusplus
static_assert(sizeof(DeviceInfo) == 20, "DeviceInfo is 20 bytes");
#else
_Static_assert(sizeof(DeviceInfo) == 20, "DeviceInfo is 20 bytes");
#endif
#endif

/* A client: socket, login state, request list, device list. Opaque. */
typedef struct QuarvoClient QuarvoClient;

/* Position in a client's device list for quarvo_get_first/next_device. */
typedef void* QuarvoCursor;

/* Connection and login. */
QUARVO_API QuarvoClient* quarvo_new(void);
QUARVO_API void quarvo_delete(QuarvoClient* client);
QUARVO_API int quarvo_connect(QuarvoClient* client, const char* host, int port,
                              const char* user, const char* password);
QUARVO_API int quarvo_connect_with_challenge(QuarvoClient* client, int port);
QUARVO_API int quarvo_disconnect(QuarvoClient* client);            /* always 0 */
QUARVO_API int quarvo_has_connection(QuarvoClient* client);        /* 1 or 0 */
/* Text of a status code; never null. Codes outside 0..19 give "Invalid error". */
QUARVO_API const char* quarvo_error_string(int code);

/* Queueing reads and writes. device and item must be given; a null flag is
 * the empty text. 0, or QUARVO_DEVICE_NOT_FOUND (nothing queued). */
QUARVO_API int quarvo_request_integer(QuarvoClient* client, const char* device,
                                      const char* item, const char* flag);
QUARVO_API int quarvo_request_float(QuarvoClient* client, const char* device,
                                    const char* item, const char* flag);
QUARVO_API int quarvo_request_buf(QuarvoClient* client, const char* device,
                                  const char* item, const char* flag, int size);
QUARVO_API int quarvo_write_integer(QuarvoClient* client, const char* device,
                                    const char* item, const char* flag, int value);
QUARVO_API int quarvo_write_float(QuarvoClient* client, const char* device,
                                  const char* item, const char* flag, double value);
QUARVO_API int quarvo_write_buf(QuarvoClient* client, const char* device,
                                const char* item, const char* flag,
                                const void* data, int size);

/* Sends the queued batch; a priority above 0 marks it as a priority batch.
 * quarvo_flush is quarvo_flush_with_prio with priority -1. */
QUARVO_API int quarvo_flush(QuarvoClient* client);
QUARVO_API int quarvo_flush_with_prio(QuarvoClient* client, int priority);

/* Results of the last flush. out may be null. The value is copied whatever
 * the item's status; the result is the status code of the item. */
QUARVO_API int quarvo_result_integer(QuarvoClient* client, const char* device,
                                     const char* item, const char* flag, int* out);
QUARVO_API int quarvo_result_float(QuarvoClient* client, const char* device,
                                   const char* item, const char* flag, double* out);
/* Zeroes size bytes of out, then copies at most size bytes of the item's buffer. */
QUARVO_API int quarvo_result_buf(QuarvoClient* client, const char* device,
                                 const char* item, const char* flag,
                                 void* out, unsigned int size);
/* Empties the request list. */
QUARVO_API void quarvo_reset(QuarvoClient* client);

/* The daemon's device list. The list owns its records; a device lookup of
 * the queue and result functions moves the device found to the front, so do
 * not queue or take results while walking the list. quarvo_sync_devicelist
 * replaces the list: every cursor and device pointer of the client from
 * before is then invalid. */
QUARVO_API int quarvo_sync_devicelist(QuarvoClient* client);
QUARVO_API int quarvo_get_device_count(QuarvoClient* client);
/* A walk: quarvo_get_first_device stores its position in *cursor and
 * quarvo_get_next_device moves on from it; both give null at the end (and
 * next gives null for a null cursor). The cursor may be null for
 * quarvo_get_first_device, which then only gives the first device. */
QUARVO_API DeviceInfo* quarvo_get_first_device(QuarvoClient* client, QuarvoCursor* cursor);
QUARVO_API DeviceInfo* quarvo_get_next_device(QuarvoClient* client, QuarvoCursor* cursor);
QUARVO_API DeviceInfo* quarvo_get_nth_device(QuarvoClient* client, int index);

/* Device records on their own. The setters copy text (it must be given). */
QUARVO_API DeviceInfo* quarvo_device_new(void);
QUARVO_API void quarvo_device_delete(DeviceInfo* device);
QUARVO_API void quarvo_device_set_id(DeviceInfo* device, int id);     /* low 16 bits */
QUARVO_API void quarvo_device_set_type(DeviceInfo* device, int type); /* low 8 bits */
QUARVO_API void quarvo_device_set_name(DeviceInfo* device, const char* text);
QUARVO_API void quarvo_device_set_description(DeviceInfo* device, const char* text);
QUARVO_API void quarvo_device_set_hardware(DeviceInfo* device, const char* text);
QUARVO_API const char* quarvo_device_get_name(DeviceInfo* device);        /* "" when none */
QUARVO_API const char* quarvo_device_get_description(DeviceInfo* device); /* null when none */
QUARVO_API const char* quarvo_device_get_hardware(DeviceInfo* device);    /* "" when none */

/* The client's information text: stored locally, or sent to the daemon. */
QUARVO_API void quarvo_set_client_info(QuarvoClient* client, const char* text);
QUARVO_API const char* quarvo_get_client_info(QuarvoClient* client);
QUARVO_API int quarvo_send_client_info(QuarvoClient* client, const char* text);

#ifdef __cplusplus
}
#endif

#endif /* QUARVO_H */
