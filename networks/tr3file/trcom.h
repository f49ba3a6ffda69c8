/* The requesting side of the exchange-file interface: requests are queued,
 * written into a request file of at most 128 lines in the exchange
 * directory, flagged, and answered by whatever program watches that
 * directory through a result file and its flag.
 *
 * Requests move pending -> sent (in a request file) -> results (once the
 * answer file was read) and stay there until trcom_reset or a failed flush.
 * One engine is used by one thread at a time. */
#ifndef QV_TRCOM_H
#define QV_TRCOM_H

#include <stdio.h>

#include "base/list.h"
#include "base/operation.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Outcomes and flush failures (error domain 4). */
enum {
    TRCOM_DONE = 0,
    TRCOM_TIMEOUT = 1,        /* no answer within the time-out */
    TRCOM_NOT_WRITTEN = 2,    /* request file not written */
    TRCOM_FLAG_FAILED = 3,    /* request flag not raised (rename failed) */
    TRCOM_NOT_IN_BATCH = 4,   /* no result for this item in the current batch */
    TRCOM_NO_ANSWER = 5,      /* sent, but the answer file held no line for it */
    TRCOM_WAITING = 7,        /* answer not there yet (internal) */
    TRCOM_ANSWER_MISSING = 8  /* answer flag present, answer file missing */
};


#define TRCOM_NAME_MAX 63       /* characters of a device name kept */
#define TRCOM_BATCH_LIMIT 128   /* requests per request file */
#define TRCOM_POLL_MS 100

typedef struct Tr3Request {
    char name[TRCOM_NAME_MAX + 1];
    int setpoint;
    char letter;     /* 0 when none */
    QvOperation operation;
    double value;
    int outcome;
} Tr3Request;

/* How the engine pauses between polls; tests put their own here. */
typedef void (*Tr3Sleep)(void* context, unsigned ms);

typedef struct Tr3Engine {
    char* directory;   /* null until configured; always ends in '/' */
    int file_number;
    int timeout_ms;
    int batch_limit;
    List* pending;
    List* sent;
    List* results;
    Tr3Sleep sleep;
    void* sleep_context;
} Tr3Engine;

/* A new engine (no directory, file 1, time-out 5000 ms), or null. */
Tr3Engine* trcom_new(void);
/* Frees the engine and every request it holds; null is ignored. */
void trcom_free(Tr3Engine* engine);

/* Takes the options: directory = path with a '/' ensured at the end,
 * time-out = seconds x 1000 (negative counts as 0), file number = flag. */
void trcom_configure(Tr3Engine* engine, const char* path, int flag, int timeout_s);

/* Queues a request at the end of the pending list; 0, or -1 when memory
 * runs out. name is cut to TRCOM_NAME_MAX characters. */
int trcom_queue(Tr3Engine* engine, const char* name, int setpoint, char letter,
                QvOperation operation, double value);

/* Runs the whole exchange; 0 or a failure code. */
int trcom_flush(Tr3Engine* engine);
/* One step of the exchange: read an awaited answer, send the next request
 * file, or finish; 0 done, TRCOM_WAITING, or a failure code. */
int trcom_pass(Tr3Engine* engine);
/* Writes the next request file and raises its flag. */
int trcom_send_request(Tr3Engine* engine);
/* Reads the answer when its flag is there. */
int trcom_read_answer(Tr3Engine* engine);
/* The file work of those two on open streams: the next request file's
 * lines written to f (its requests move to sent; 0, or TRCOM_NOT_WRITTEN
 * when a write fails), and the answer file's lines read from f (every sent
 * request moves to results, each answered one takes its value). */
int trcom_write_requests(Tr3Engine* engine, FILE* f);
void trcom_take_answer(Tr3Engine* engine, FILE* f);

/* The outcome of the first result with this name, setpoint and letter (the
 * value goes to *value when given), or TRCOM_NOT_IN_BATCH. */
int trcom_lookup(Tr3Engine* engine, const char* name, int setpoint, char letter, double* value);

/* Frees every request of the three lists. */
void trcom_reset(Tr3Engine* engine);

/* Deletes the request, request flag, answer and answer flag files. */
void trcom_delete_files(Tr3Engine* engine);

#ifdef __cplusplus
}
#endif

#endif
