// Strict INI reader. The whole file is read into memory and the parser marks
// the ends of section names, keys and values in that copy with NULs.
#include "base/qini.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/utf8.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_eol(char c) { return c == '\r' || c == '\n'; }

const char* message_of(int code) {
    switch (code) {
    case QINI_INVALID_SECTION: return "Invalid section";
    case QINI_INVALID_KEY: return "Invalid key";
    case QINI_GARBAGE_AFTER_SECTION: return "Garbage after section";
    default: return "Expected equal sign";
    }
}

// Reads in 8192-byte chunks. Gives false when the file does not open or a read fails; the bytes
// read before a failure are not used, since the caller then reports QINI_OPEN_FAILED.
bool read_whole(const char* path, std::vector<char>& data) {
    FILE* f = fopen_utf8(path, "r");
    if (!f) return false;
    char chunk[8192];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// d holds size data bytes and one spare NUL. Each turn of the loop starts after a line's leading
// blanks. ';' opens a comment only there, so "k=v ;x" keeps " ;x" in its value, trimmed to "v ;x".
int parse(char* d, size_t size, qini_handler handler, void* user) {
    size_t i = 0;
    const char* section = nullptr;
    for (;;) {
        while (i < size && is_blank(d[i])) i++;
        if (i >= size) return QINI_OK;
        char c = d[i];
        if (c == ';') {
            while (i < size && !is_eol(d[i])) i++;
            if (i >= size) return QINI_OK;
            continue;
        }
        if (is_eol(c)) {
            i++;
            continue;
        }
        if (c == '[') {
            size_t start = i + 1;
            size_t end = start;
            while (end < size && d[end] != ']') end++;
            if (end >= size) return QINI_INVALID_SECTION;
            d[end] = '\0';
            i = end + 1;
            while (i < size && is_blank(d[i])) i++;
            // Only blanks may follow the ']', so "[a] x" fails, and so does "[a] ;c", because ';'
            // is neither blank nor a line end.
            if (i < size && !is_eol(d[i])) return QINI_GARBAGE_AFTER_SECTION;
            section = d + start;
            continue;
        }
        size_t key = i;
        while (i < size && !is_blank(d[i]) && !is_eol(d[i]) && d[i] != '=') i++;
        // A key that runs to the end of the data fails here; "name\n" gets past this point and
        // fails below with QINI_EXPECTED_EQUAL, because its '\n' is not '='.
        if (i >= size) return QINI_INVALID_KEY;
        size_t key_end = i;
        while (i < size && is_blank(d[i])) i++;
        if (i >= size || d[i] != '=') return QINI_EXPECTED_EQUAL;
        i++;
        // Written only after the '=' has been checked: in "a=1" key_end is the '=' itself, so
        // writing the NUL earlier would erase it.
        d[key_end] = '\0';
        while (i < size && is_blank(d[i])) i++;
        size_t value = i;
        while (i < size && !is_eol(d[i])) i++;
        size_t value_end = i;
        while (value_end > value && is_blank(d[value_end - 1])) value_end--;
        d[value_end] = '\0'; // the buffer has one spare byte past the data
        // section and the texts point into the buffer, which lives only until the read returns.
        handler(section, d + key, d + value, user);
        if (i < size) i++; // past the line break
    }
}

} // namespace

extern "C" {

namespace {

// Parses data (which it may change) and makes the error record.
int read_data(std::vector<char>& data, qini_handler handler, void* user, QiniError** error) {
    // Taken before the spare NUL is pushed, so the parser never reads that NUL as data.
    size_t size = data.size();
    data.push_back('\0');
    int rc = parse(data.data(), size, handler, user);
    // The record is made only when asked for. If its allocation fails, *error is set to null;
    // QINI_OPEN_FAILED from qini_read never gets a record.
    if (rc != QINI_OK && error) {
        auto* e = static_cast<QiniError*>(std::calloc(1, sizeof(QiniError)));
        if (e) {
            e->error_class = 2;
            e->code = rc;
            e->message = strdup(message_of(rc));
            e->source = strdup("qini_read");
        }
        *error = e;
    }
    return rc;
}

} // namespace

int qini_read(const char* path, qini_handler handler, void* user, QiniError** error) {
    std::vector<char> data;
    if (!read_whole(path, data)) return QINI_OPEN_FAILED;
    return read_data(data, handler, user, error);
}

int qini_read_text(const char* text, size_t size, qini_handler handler, void* user, QiniError** error) {
    // Copied, so the caller's bytes are never changed. A NUL inside them is neither blank nor a
    // line end, so it becomes part of a key or value and cuts it short for the handler.
    std::vector<char> data(text, text + size);
    return read_data(data, handler, user, error);
}

void qini_error_free(QiniError* error) {
    if (!error) return;
    std::free(error->message);
    std::free(error->source);
    std::free(error);
}

} // extern "C"
