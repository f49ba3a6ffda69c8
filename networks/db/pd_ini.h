/* The INI database: text values in sections of keys, loaded from and saved
 * to an INI-style text file.
 *
 * Model: sections and their entries are singly linked lists in file order.
 * Duplicates stay (the parser appends every header and key line, the writer
 * writes every element); lookups and updates act on the first match in list
 * order. Section names and keys are compared byte for byte (case-sensitive).
 * An index per database and per section finds that first match without
 * walking the lists; it never changes which element is found.
 *
 * File format as written: "[name]" CR LF, then "key=value" CR LF per entry,
 * then an empty line (CR LF) after each section. Files with LF or CR LF line
 * ends both load.
 *
 * Thread rules: one database is used by one thread at a time; different
 * databases share nothing (numbers are formatted into local buffers).
 */
#ifndef QV_PD_INI_H
#define QV_PD_INI_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pd_ini_entry {
    char* key;
    char* value;
    struct pd_ini_entry* next;
} pd_ini_entry;

typedef struct pd_ini_section {
    char* name;
    pd_ini_entry* entries;
    struct pd_ini_section* next;
    void* index; /* private: the section's key index and tail */
} pd_ini_section;

typedef struct pd_ini {
    pd_ini_section* sections;
    void* index; /* private: the section index and tail */
} pd_ini;

/* Error record, only for failures that name a routine ("fseek", "ftell",
 * "malloc", "fread", "fclose", "pd_fflush_to_disk"). Owned by the caller. */
enum { PD_ERROR_ERRNO = 1 };
typedef struct pd_error {
    int kind;   /* always PD_ERROR_ERRNO */
    int code;   /* the errno value */
    char* text; /* description of code, or "strerror_s failed" */
    char* where;
} pd_error;

void pd_error_free(pd_error* err);

/* Result codes; 0 is success. */
enum {
    PD_OK = 0,
    PD_ERR_OPEN_TEMP = 3,     /* file name not convertible, or temporary file not opened */
    PD_ERR_SECTION_CHAR = 4,  /* NUL, CR or LF inside a section header */
    PD_ERR_TRUNCATED = 5,     /* data ends inside a section header or a key */
    PD_ERR_AFTER_SECTION = 6, /* text after the "]" of a section header */
    PD_ERR_NO_SECTION = 7,    /* key line before the first section header */
    PD_ERR_NO_SEPARATOR = 8,  /* key line ends before a separator */
    PD_ERR_OPEN_READ = 9,     /* file not opened for reading */
    PD_ERR_FLUSH = 13,        /* temporary file not flushed or committed */
    PD_ERR_CLOSE = 14,
    PD_ERR_READ = 15,
    PD_ERR_TELL = 16,
    PD_ERR_SEEK = 17,
    PD_ERR_MOVE = 18,         /* temporary file not moved over the target */
    PD_ERR_MEMORY = 19,
    PD_ERR_WRITE = 20,
    PD_ERR_NOT_NUMBER = 108
};

pd_ini* pd_ini_new(void);
void pd_ini_free(pd_ini* db);

/* Discards the content, then reads the file (UTF-8 name). A missing file
 * gives 9 and an empty database. err may be null. */
int pd_ini_load(pd_ini* db, const char* file_name, pd_error** err);
/* Appends the parsed content; on failure what came before the failing
 * line stays. */
int pd_ini_parse(pd_ini* db, const char* data, size_t length);
/* Safe save: writes file_name + "-tmp" (or "-tmp2", "-tmp3"... while such a
 * file exists; never through a link), commits it to disk and moves it over
 * file_name, which keeps its mode. Codes: 3 temporary file not created, 20
 * not written, 13 not committed (record "pd_fflush_to_disk"), 14 not closed
 * (record "fclose"), 18 not moved over file_name or the move not committed. */
int pd_ini_save(pd_ini* db, const char* file_name, pd_error** err);
/* What a load or a save tells beyond its result code. */
typedef struct pd_ini_detail {
    int line;     /* load: the line (from 1) where parsing stopped; 0 when it did not */
    int os_error; /* the system's error number of the step that failed; 0 when none */
} pd_ini_detail;

/* pd_ini_load and pd_ini_save that also fill *detail (may be null). */
int pd_ini_load_detail(pd_ini* db, const char* file_name, pd_error** err, pd_ini_detail* detail);
int pd_ini_save_detail(pd_ini* db, const char* file_name, pd_error** err, pd_ini_detail* detail);
/* pd_ini_parse that fills *detail (may be null) as a load does: a file's
 * bytes already in memory. */
int pd_ini_parse_detail(pd_ini* db, const char* data, size_t length, pd_ini_detail* detail);

/* A short English text for a result code ("" for 0). */
const char* pd_ini_result_text(int code);

/* Keeps the file as it is beside it, as file_name + ".bad" (or ".bad2",
 * ".bad3"... while such a file exists). 0 with the name used in *kept
 * (malloc'd, the caller frees it), or the system's error number. */
int pd_ini_keep_file(const char* file_name, char** kept);

/* Writes the whole database to the stream; 0 or 20. */
int pd_ini_write(pd_ini* db, FILE* stream);

/* The value of the first matching section and key (owned by the database),
 * or null. */
const char* pd_ini_get(pd_ini* db, const char* section, const char* key);
/* Sets the value of the first matching entry, appending the section or the
 * entry when missing. A null value is stored as "". */
void pd_ini_set(pd_ini* db, const char* section, const char* key, const char* value);

/* Typed accessors. Integers are 32-bit on disk and in memory (the range of
 * the historical build's long); out-of-range texts clamp to it. */
int32_t pd_ini_get_int(pd_ini* db, const char* section, const char* key, int32_t dflt);
double pd_ini_get_double(pd_ini* db, const char* section, const char* key, double dflt);
const char* pd_ini_get_string(pd_ini* db, const char* section, const char* key, const char* dflt);
void pd_ini_set_int(pd_ini* db, const char* section, const char* key, int32_t value);
void pd_ini_set_double(pd_ini* db, const char* section, const char* key, double value);
void pd_ini_set_string(pd_ini* db, const char* section, const char* key, const char* value);

#ifdef __cplusplus
}
#endif

#endif /* QV_PD_INI_H */
