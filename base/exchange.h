/* The exchange files shared by a requester and a responder in one exchange
 * directory: their names, the request lines (written by the requester, read
 * by the responder) and the result lines (written by the responder, read by
 * the requester). Numbers always use '.' as the decimal point.
 *
 * One exchange with number n: the requester writes net<n>.tr2, creates
 * nettmp<n>.tr2 empty and renames it to netflag<n>.tr2; the responder reads
 * the requests, writes rcx<n>.tr2, deletes netflag<n>.tr2 and net<n>.tr2,
 * creates rcxflag<n>.tr_ empty and renames it to rcxflag<n>.tr2. */
#ifndef QV_BASE_EXCHANGE_H
#define QV_BASE_EXCHANGE_H

#include <stddef.h>
#include <stdio.h>

#include "base/operation.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The files of one exchange. */
typedef enum ExchangeFile {
    EXCHANGE_REQUEST,       /* net<n>.tr2 */
    EXCHANGE_REQUEST_TEMP,  /* nettmp<n>.tr2 */
    EXCHANGE_REQUEST_FLAG,  /* netflag<n>.tr2 */
    EXCHANGE_RESULT,        /* rcx<n>.tr2 */
    EXCHANGE_RESULT_TEMP,   /* rcxflag<n>.tr_ */
    EXCHANGE_RESULT_FLAG    /* rcxflag<n>.tr2 */
} ExchangeFile;

/* Writes prefix followed by the file's name for exchange n into buf (prefix
 * may be null or ""). Gives the length, or -1 when it does not fit. */
int exchange_file_name(char* buf, size_t size, const char* prefix, ExchangeFile file, int n);

/* A request line as the responder reads it. The setpoint points into the
 * parsed line (setpoint_length digits, possibly none). */
typedef struct ExchangeRequestLine {
    int node;
    char flag;               /* 0 when the line has none */
    const char* setpoint;
    size_t setpoint_length;
    QvOperation operation;
    double value;            /* the value of a write */
} ExchangeRequestLine;

/* Parses one request line ("12:A05", "3:07=21.5"); the line ends at CR, LF
 * or NUL. 1 when accepted, 0 when the line is to be ignored. */
int exchange_parse_request(const char* line, ExchangeRequestLine* out);

/* Longest request line a requester writes, line end included. */
#define EXCHANGE_REQUEST_LINE_MAX 255

/* Longest request line a responder reads whole, its line end (LF or CR LF)
 * not counted: the longest line a requester writes, whose LF text mode
 * may have written as CR LF. */
#define EXCHANGE_REQUEST_TEXT_MAX (EXCHANGE_REQUEST_LINE_MAX - 1)

/* Reads the next request line of f into line (room for
 * EXCHANGE_REQUEST_TEXT_MAX + 2 bytes): the line without its LF or CR LF,
 * NUL-terminated (it may hold other NUL bytes, which end it for the
 * parser). Lines longer than EXCHANGE_REQUEST_TEXT_MAX are dropped whole
 * and counted in *skipped (when given), never read as several lines.
 * 1 with a line, 0 at the end of the file or on a read error (ferror
 * tells). */
int exchange_read_line(FILE* f, char* line, size_t* skipped);

/* Formats a request line, LF included: "name:<letter>SS" for a read,
 * "name:<letter>SS=V.V" for a write (letter 0: none; setpoint at least two
 * digits; one decimal). Gives the length, or -1 when the request cannot be
 * written as one line that a responder reads back as the same request: the
 * line would be longer than EXCHANGE_REQUEST_LINE_MAX, the name holds a line
 * break, the letter is a digit or a line break, the setpoint is negative, or
 * the value of a write is not a finite number. */
int exchange_format_request(char* buf, size_t size, const char* name, char letter,
                            int setpoint, QvOperation operation, double value);

/* Result line texts, CR LF included ("%d:%s%s=%g" and
 * "FAILED: %d:%s%s: %s"). Give the length, or -1 when buf is too small. */
int exchange_format_result(char* buf, size_t size, int node, char flag,
                           const char* setpoint, double value);
int exchange_format_failure(char* buf, size_t size, int node, char flag,
                            const char* setpoint, const char* reason);

/* Longest node name compared in a result line. */
#define EXCHANGE_NAME_MAX 64

/* A result line as the requester reads it. */
typedef struct ExchangeResultLine {
    const char* name;    /* points into the line */
    size_t name_length;  /* characters before the first ':' */
    char letter;         /* 0 when none */
    int setpoint;
    double value;
} ExchangeResultLine;

/* Parses a result line carrying a value; 0 for lines to be ignored (no ':',
 * no '=' after the setpoint, no number after the '=', failure lines). */
int exchange_parse_result(const char* line, ExchangeResultLine* out);

/* The exchange number of a request flag name ("netflag<d>.tr2", letters in
 * either case, anything may follow the twelfth character), else -1. */
int match_flag_name(const char* name);

/* Reads a decimal number ("-1.5", "1e3", ".5"), leading blanks allowed, '.'
 * as the decimal point in every locale; *end is set after the number, or to
 * text when there is none (the value is then 0). Hexadecimal forms,
 * infinities and NaN are not numbers here. */
double exchange_read_number(const char* text, const char** end);

#ifdef __cplusplus
}
#endif

#endif
