// The INI database: parser, writer, safe save, lookups and typed accessors.
//
// Decisions where the file format leaves a choice:
// - Files are read as bytes; a CR or an LF ends a line, so LF and CR LF files
//   load alike. The writer always writes CR LF.
// - The file is read as it arrives rather than into one buffer of the size
//   the file claims, so a directory or a file that changes size never makes
//   the loader allocate more than the bytes actually read.
// - A section name holding "]", CR or LF, or a key holding "=", a blank, CR
//   or LF, or beginning with "[", cannot be written so that it reads back:
//   pd_ini_set stores nothing for it. A value is cut at its first CR or LF
//   for the same reason. Without this one odd item would make the next load
//   stop at that line and drop the rest of the file.
// - Numbers are formatted into local buffers (any length), so databases can
//   be used from different threads.
#include "pd_ini.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "base/diag.h"
#include "platform/file.h"
#include "platform/utf8.h"

namespace {

// Finds the first entry of each key and the last entry of a section; keys
// of the map point at the entries' own key texts.
struct SectionIndex {
    pd_ini_entry* tail = nullptr;
    std::unordered_map<std::string_view, pd_ini_entry*> first;
};

struct DbIndex {
    pd_ini_section* tail = nullptr;
    std::unordered_map<std::string_view, pd_ini_section*> first;
};

SectionIndex* sec_index(pd_ini_section* s) { return static_cast<SectionIndex*>(s->index); }
DbIndex* db_index(pd_ini* db) { return static_cast<DbIndex*>(db->index); }

char* copy_text(const char* p, size_t n) {
    char* t = static_cast<char*>(std::malloc(n + 1));
    if (!t) throw std::bad_alloc();
    if (n) std::memcpy(t, p, n);
    t[n] = '\0';
    return t;
}

void free_sections(pd_ini* db) {
    pd_ini_section* s = db->sections;
    while (s) {
        pd_ini_entry* e = s->entries;
        while (e) {
            pd_ini_entry* next = e->next;
            std::free(e->key);
            std::free(e->value);
            delete e;
            e = next;
        }
        pd_ini_section* next = s->next;
        delete sec_index(s);
        std::free(s->name);
        delete s;
        s = next;
    }
    db->sections = nullptr;
    DbIndex* ix = db_index(db);
    ix->tail = nullptr;
    ix->first.clear();
}

pd_ini_section* append_section(pd_ini* db, const char* name, size_t n) {
    auto* s = new pd_ini_section{};
    try {
        s->name = copy_text(name, n);
        s->index = new SectionIndex();
        DbIndex* ix = db_index(db);
        ix->first.emplace(std::string_view(s->name, n), s); // keeps an earlier match
    } catch (...) {
        delete sec_index(s);
        std::free(s->name);
        delete s;
        throw;
    }
    DbIndex* ix = db_index(db);
    if (ix->tail)
        ix->tail->next = s;
    else
        db->sections = s;
    ix->tail = s;
    return s;
}

pd_ini_entry* append_entry(pd_ini_section* s, const char* key, size_t kn, const char* value, size_t vn) {
    auto* e = new pd_ini_entry{};
    try {
        e->key = copy_text(key, kn);
        e->value = copy_text(value, vn);
        sec_index(s)->first.emplace(std::string_view(e->key, kn), e);
    } catch (...) {
        std::free(e->key);
        std::free(e->value);
        delete e;
        throw;
    }
    SectionIndex* ix = sec_index(s);
    if (ix->tail)
        ix->tail->next = e;
    else
        s->entries = e;
    ix->tail = e;
    return e;
}

pd_ini_section* find_section(pd_ini* db, const char* name) {
    auto& m = db_index(db)->first;
    auto it = m.find(std::string_view(name));
    return it == m.end() ? nullptr : it->second;
}

pd_ini_entry* find_entry(pd_ini_section* s, const char* key) {
    auto& m = sec_index(s)->first;
    auto it = m.find(std::string_view(key));
    return it == m.end() ? nullptr : it->second;
}

void set_error(pd_error** err, int code, const char* where) {
    if (!err) return;
    *err = nullptr;
    auto* e = static_cast<pd_error*>(std::calloc(1, sizeof(pd_error)));
    if (!e) return;
    e->kind = PD_ERROR_ERRNO;
    e->code = code;
    std::string text;
    try {
        text = std::error_code(code, std::generic_category()).message();
    } catch (...) {
        text = "strerror_s failed";
    }
    if (text.size() > 199) text.resize(199); // the historical 200-byte buffer
    e->text = static_cast<char*>(std::malloc(text.size() + 1));
    e->where = static_cast<char*>(std::malloc(std::strlen(where) + 1));
    if (!e->text || !e->where) {
        pd_error_free(e);
        return;
    }
    std::memcpy(e->text, text.c_str(), text.size() + 1);
    std::memcpy(e->where, where, std::strlen(where) + 1);
    *err = e;
}

DIAG_SINK(pd_ini_print)

bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }
bool is_eol(unsigned char c) { return c == '\r' || c == '\n'; }

int parse(pd_ini* db, const unsigned char* d, size_t n) {
    size_t i = 0;
    if (n >= 3 && d[0] == 0xEF && d[1] == 0xBB && d[2] == 0xBF) {
        pd_ini_print(DIAG_STDOUT, "UTF-8 BOM encountered. Skipped.\n");
        i = 3;
    } else if (n >= 2 && ((d[0] == 0xFE && d[1] == 0xFF) || (d[0] == 0xFF && d[1] == 0xFE))) {
        pd_ini_print(DIAG_STDOUT, "UTF-16 BOM encountered. Not supported!\n");
        i = 2;
    }
    pd_ini_section* current = nullptr;
    while (i < n) {
        while (i < n && is_blank(d[i])) ++i;
        if (i >= n) break;
        if (is_eol(d[i])) {
            ++i;
            continue;
        }
        if (d[i] == '[') {
            size_t start = ++i;
            while (i < n && d[i] != ']') {
                if (d[i] == '\0' || is_eol(d[i])) return PD_ERR_SECTION_CHAR;
                ++i;
            }
            if (i >= n) return PD_ERR_TRUNCATED;
            size_t end = i++;
            while (i < n && is_blank(d[i])) ++i;
            if (i < n && !is_eol(d[i])) return PD_ERR_AFTER_SECTION;
            current = append_section(db, reinterpret_cast<const char*>(d + start), end - start);
            continue;
        }
        if (!current) return PD_ERR_NO_SECTION;
        size_t kstart = i;
        while (i < n && d[i] != '=' && !is_blank(d[i])) {
            if (d[i] == '\0' || is_eol(d[i])) return PD_ERR_NO_SEPARATOR;
            ++i;
        }
        if (i >= n) return PD_ERR_TRUNCATED;
        size_t kend = i++;
        size_t vstart = i;
        while (i < n && d[i] != '\0' && !is_eol(d[i])) ++i;
        append_entry(current, reinterpret_cast<const char*>(d + kstart), kend - kstart,
                     reinterpret_cast<const char*>(d + vstart), i - vstart);
    }
    return PD_OK;
}

void serialize_section(const pd_ini_section* s, std::string& out) {
    out += '[';
    out += s->name;
    out += "]\r\n";
    for (const pd_ini_entry* e = s->entries; e; e = e->next) {
        out += e->key;
        out += '=';
        out += e->value;
        out += "\r\n";
    }
    out += "\r\n";
}

bool section_name_storable(const char* name) {
    return std::strpbrk(name, "]\r\n") == nullptr;
}

bool key_storable(const char* key) {
    return key[0] != '[' && std::strpbrk(key, "= \t\r\n") == nullptr;
}

// strtol base 10 into the 32-bit range: white space, a sign, digits.
bool parse_int(const char* p, int32_t* out) {
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    if (*p < '0' || *p > '9') return false;
    int64_t v = 0;
    const int64_t limit = neg ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > limit) v = limit; // clamp, keep consuming digits
    }
    *out = static_cast<int32_t>(neg ? -v : v);
    return true;
}

// Blanks, optional "-", digits, optionally "." or "," and digits, blanks.
// Only the first 18 significant digits count; the rest only scale.
bool parse_double(const char* p, double* out) {
    while (is_blank(static_cast<unsigned char>(*p))) ++p;
    char buf[48];
    size_t b = 0;
    bool neg = false;
    if (*p == '-') {
        neg = true;
        buf[b++] = *p++;
    }
    if (*p < '0' || *p > '9') return false;
    int significant = 0;
    long exp = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (significant == 0 && *p == '0') continue;
        if (significant < 18) {
            buf[b++] = *p;
            ++significant;
        } else if (exp < 100000) {
            ++exp;
        }
    }
    if (*p == '.' || *p == ',') {
        ++p;
        if (*p < '0' || *p > '9') return false;
        for (; *p >= '0' && *p <= '9'; ++p) {
            if (significant >= 18) continue;
            if (significant == 0 && *p == '0') {
                if (exp > -100000) --exp;
                continue;
            }
            buf[b++] = *p;
            ++significant;
            --exp;
        }
    }
    while (is_blank(static_cast<unsigned char>(*p))) ++p;
    if (*p != '\0') return false;
    if (significant == 0) {
        *out = neg ? -0.0 : 0.0;
        return true;
    }
    b += static_cast<size_t>(std::snprintf(buf + b, sizeof buf - b, "e%ld", exp));
    double v = 0;
    auto r = std::from_chars(buf, buf + b, v, std::chars_format::scientific);
    if (r.ec == std::errc::result_out_of_range)
        v = exp > 0 ? (neg ? -HUGE_VAL : HUGE_VAL) : (neg ? -0.0 : 0.0);
    else if (r.ec != std::errc())
        return false;
    *out = v;
    return true;
}

} // namespace

extern "C" {

void pd_error_free(pd_error* err) {
    if (!err) return;
    std::free(err->text);
    std::free(err->where);
    std::free(err);
}

pd_ini* pd_ini_new(void) {
    auto* db = new (std::nothrow) pd_ini{};
    if (!db) return nullptr;
    db->index = new (std::nothrow) DbIndex();
    if (!db->index) {
        delete db;
        return nullptr;
    }
    return db;
}

void pd_ini_free(pd_ini* db) {
    if (!db) return;
    free_sections(db);
    delete db_index(db);
    delete db;
}

int pd_ini_parse(pd_ini* db, const char* data, size_t length) {
    try {
        return parse(db, reinterpret_cast<const unsigned char*>(data), length);
    } catch (...) {
        return PD_ERR_MEMORY;
    }
}

int pd_ini_load(pd_ini* db, const char* file_name, pd_error** err) {
    if (err) *err = nullptr;
    free_sections(db);
    FILE* f = file_name ? fopen_utf8(file_name, "rb") : nullptr;
    if (!f) return PD_ERR_OPEN_READ;
    if (std::fseek(f, 0, SEEK_END) != 0) {
        set_error(err, errno, "fseek");
        std::fclose(f);
        return PD_ERR_SEEK;
    }
    long size = std::ftell(f);
    if (size < 0) {
        set_error(err, errno, "ftell");
        std::fclose(f);
        return PD_ERR_TELL;
    }
    if (std::fseek(f, 0, SEEK_SET) != 0) {
        set_error(err, errno, "fseek");
        std::fclose(f);
        return PD_ERR_SEEK;
    }
    if (size == 0) {
        std::fclose(f);
        return PD_OK;
    }
    // Read up to the announced size, but grow the buffer only as bytes
    // arrive: the size of a directory or special file means nothing.
    const size_t wanted = static_cast<size_t>(size);
    size_t cap = wanted < (size_t{1} << 20) ? wanted : (size_t{1} << 20);
    char* buf = static_cast<char*>(std::malloc(cap + 2));
    if (!buf) {
        set_error(err, ENOMEM, "malloc");
        std::fclose(f);
        return PD_ERR_MEMORY;
    }
    size_t got = 0;
    while (got < wanted) {
        if (got == cap) {
            size_t ncap = cap * 2 < wanted ? cap * 2 : wanted;
            char* nb = static_cast<char*>(std::realloc(buf, ncap + 2));
            if (!nb) {
                set_error(err, ENOMEM, "malloc");
                std::free(buf);
                std::fclose(f);
                return PD_ERR_MEMORY;
            }
            buf = nb;
            cap = ncap;
        }
        size_t n = std::fread(buf + got, 1, cap - got, f);
        got += n;
        if (n == 0) {
            if (std::ferror(f)) {
                set_error(err, errno, "fread");
                std::free(buf);
                std::fclose(f);
                return PD_ERR_READ;
            }
            break; // end of file before the announced size
        }
    }
    if (std::fclose(f) != 0) {
        set_error(err, errno, "fclose");
        std::free(buf);
        return PD_ERR_CLOSE;
    }
    int rc = pd_ini_parse(db, buf, got);
    std::free(buf);
    return rc;
}

int pd_ini_write(pd_ini* db, FILE* stream) {
    try {
        std::string out;
        for (const pd_ini_section* s = db->sections; s; s = s->next) {
            out.clear();
            serialize_section(s, out);
            if (std::fwrite(out.data(), 1, out.size(), stream) != out.size()) return PD_ERR_WRITE;
        }
    } catch (...) {
        return PD_ERR_WRITE;
    }
    return PD_OK;
}

int pd_ini_save(pd_ini* db, const char* file_name, pd_error** err) {
    if (err) *err = nullptr;
    if (!file_name || !utf8_valid(file_name)) return PD_ERR_OPEN_TEMP;
    std::string content;
    std::string suffix = "-tmp";
    try {
        for (const pd_ini_section* s = db->sections; s; s = s->next) serialize_section(s, content);
        // A stale temporary file from an earlier failed save stays; take the
        // next free name.
        const std::string base(file_name);
        for (int k = 2; plat_file_exists((base + suffix).c_str()); ++k) {
            if (k == 1000000) return PD_ERR_OPEN_TEMP;
            suffix = "-tmp" + std::to_string(k);
        }
    } catch (...) {
        return PD_ERR_WRITE;
    }
    // Write, commit to disk and move over the target in one platform call.
    int e = plat_save_file(file_name, suffix.c_str(), content.data(), content.size());
    if (e == 0) return PD_OK;
    // Tell the steps apart: could the temporary file be created at all?
    std::string tmp = std::string(file_name) + suffix;
    FILE* probe = fopen_utf8(tmp.c_str(), "wb");
    if (!probe) return PD_ERR_OPEN_TEMP;
    std::fclose(probe);
    std::remove(tmp.c_str());
    if (e == ENOSPC || e == EDQUOT || e == EFBIG || e == EIO) {
        set_error(err, e, "pd_fflush_to_disk");
        return PD_ERR_FLUSH;
    }
    return PD_ERR_MOVE;
}

const char* pd_ini_get(pd_ini* db, const char* section, const char* key) {
    if (!db || !section || !key) return nullptr;
    pd_ini_section* s = find_section(db, section);
    if (!s) return nullptr;
    pd_ini_entry* e = find_entry(s, key);
    return e ? e->value : nullptr;
}

void pd_ini_set(pd_ini* db, const char* section, const char* key, const char* value) {
    if (!db || !section || !key) return;
    if (!section_name_storable(section) || !key_storable(key)) return;
    const char* v = value ? value : "";
    size_t vn = std::strcspn(v, "\r\n");
    try {
        pd_ini_section* s = find_section(db, section);
        if (!s) s = append_section(db, section, std::strlen(section));
        pd_ini_entry* e = find_entry(s, key);
        if (!e) {
            append_entry(s, key, std::strlen(key), v, vn);
            return;
        }
        if (e->value == v) return;
        char* copy = copy_text(v, vn);
        std::free(e->value);
        e->value = copy;
    } catch (...) {
        // out of memory: the value stays as it was
    }
}

int32_t pd_ini_get_int(pd_ini* db, const char* section, const char* key, int32_t dflt) {
    const char* v = pd_ini_get(db, section, key);
    int32_t out;
    return v && parse_int(v, &out) ? out : dflt;
}

double pd_ini_get_double(pd_ini* db, const char* section, const char* key, double dflt) {
    const char* v = pd_ini_get(db, section, key);
    double out;
    return v && parse_double(v, &out) ? out : dflt;
}

const char* pd_ini_get_string(pd_ini* db, const char* section, const char* key, const char* dflt) {
    const char* v = pd_ini_get(db, section, key);
    return v ? v : dflt;
}

void pd_ini_set_int(pd_ini* db, const char* section, const char* key, int32_t value) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf - 1, value);
    *r.ptr = '\0';
    pd_ini_set(db, section, key, buf);
}

void pd_ini_set_double(pd_ini* db, const char* section, const char* key, double value) {
    // "%f": six decimals, the whole text however long (up to ~317 characters).
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf - 1, value, std::chars_format::fixed, 6);
    if (r.ec != std::errc()) return;
    *r.ptr = '\0';
    pd_ini_set(db, section, key, buf);
}

void pd_ini_set_string(pd_ini* db, const char* section, const char* key, const char* value) {
    pd_ini_set(db, section, key, value);
}

} // extern "C"
