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

#include <algorithm>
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

int parse_lines(pd_ini* db, const unsigned char* d, size_t n, size_t& i);

// The line (from 1) that holds offset at: CR LF, LF and a lone CR each end one.
int line_of(const unsigned char* d, size_t at) {
    long line = 1;
    for (size_t k = 0; k < at; ++k)
        if (d[k] == '\n' || (d[k] == '\r' && (k + 1 >= at || d[k + 1] != '\n'))) ++line;
    return line > INT32_MAX ? INT32_MAX : static_cast<int>(line);
}

// Parses; on failure *line is the line where parsing stopped.
int parse(pd_ini* db, const unsigned char* d, size_t n, int* line) {
    size_t i = 0;
    int rc = parse_lines(db, d, n, i);
    if (rc != PD_OK && line) {
        size_t line_start = i < n ? i : n;
        while (line_start > 0 && !is_eol(d[line_start - 1])) --line_start;
        *line = line_of(d, line_start);
    }
    return rc;
}

int parse_lines(pd_ini* db, const unsigned char* d, size_t n, size_t& i) {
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
                if (d[i] == '\0') return PD_ERR_SECTION_CHAR;
                if (is_eol(d[i])) {
                    i = start; // report the line of the header, not the next one
                    return PD_ERR_SECTION_CHAR;
                }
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
            if (d[i] == '\0') return PD_ERR_NO_SEPARATOR;
            if (is_eol(d[i])) {
                i = kstart;
                return PD_ERR_NO_SEPARATOR;
            }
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
// Only the first 18 digits count, and leading zeros are not among them: the
// 18 are the significant digits, a precision, as an 18-digit integer
// accumulator gives. Counting leading zeros would read a zero-padded
// "0000000000000000000012" as 0 and "0.0000000000000000001" as 0, and the
// digits after the 18th would have nothing to scale; every text the writer
// produces ("%f") reads alike either way. Digits after the 18th only scale.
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
    // Up to 15 significant digits and a power of ten up to 22 are exact
    // doubles, so one multiplication or division rounds as from_chars would.
    if (significant <= 15 && exp >= -22 && exp <= 22) {
        static const double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        double m = 0;
        for (size_t i = neg ? 1 : 0; i < b; ++i) m = m * 10 + (buf[i] - '0');
        const double v = exp < 0 ? m / kPowers[-exp] : m * kPowers[exp];
        *out = neg ? -v : v;
        return true;
    }
    // The exponent ("e" and at most 7 characters) fits: at most 19 bytes are in.
    buf[b++] = 'e';
    b = static_cast<size_t>(std::to_chars(buf + b, buf + sizeof buf, exp).ptr - buf);
    double v = 0;
    auto r = std::from_chars(buf, buf + b, v, std::chars_format::scientific);
    if (r.ec == std::errc::result_out_of_range)
        v = exp > 0 ? (neg ? -HUGE_VAL : HUGE_VAL) : (neg ? -0.0 : 0.0);
    else if (r.ec != std::errc())
        return false;
    *out = v;
    return true;
}

// Reads the whole file into buf (size from the end position, but grown only
// as bytes arrive: the size of a directory or special file means nothing).
int read_all(FILE* f, std::string& buf, pd_error** err, int* os_error) {
    auto fail = [&](int code, const char* where, int e) {
        set_error(err, e, where);
        *os_error = e;
        return code;
    };
    if (std::fseek(f, 0, SEEK_END) != 0) return fail(PD_ERR_SEEK, "fseek", errno);
    long size = std::ftell(f);
    if (size < 0) return fail(PD_ERR_TELL, "ftell", errno);
    if (std::fseek(f, 0, SEEK_SET) != 0) return fail(PD_ERR_SEEK, "fseek", errno);
    const size_t wanted = static_cast<size_t>(size);
    try {
        while (buf.size() < wanted) {
            size_t chunk = std::min(wanted - buf.size(), buf.size() < (size_t{1} << 20) ? size_t{1} << 20 : buf.size());
            size_t got = buf.size();
            buf.resize(got + chunk);
            size_t n = std::fread(buf.data() + got, 1, chunk, f);
            buf.resize(got + n);
            if (n == 0) {
                if (std::ferror(f)) return fail(PD_ERR_READ, "fread", errno);
                break; // end of file before the announced size
            }
        }
    } catch (...) {
        return fail(PD_ERR_MEMORY, "malloc", ENOMEM);
    }
    return PD_OK;
}

int load(pd_ini* db, const char* file_name, pd_error** err, pd_ini_detail* detail) {
    free_sections(db);
    FILE* f = file_name ? fopen_utf8(file_name, "rb") : nullptr;
    if (!f) {
        detail->os_error = file_name && utf8_valid(file_name) ? errno : EINVAL;
        return PD_ERR_OPEN_READ;
    }
    std::string buf;
    int rc = read_all(f, buf, err, &detail->os_error);
    if (std::fclose(f) != 0 && rc == PD_OK) {
        detail->os_error = errno;
        set_error(err, detail->os_error, "fclose");
        rc = PD_ERR_CLOSE;
    }
    if (rc != PD_OK) return rc;
    try {
        return parse(db, reinterpret_cast<const unsigned char*>(buf.data()), buf.size(), &detail->line);
    } catch (...) {
        return PD_ERR_MEMORY;
    }
}

// The safe save of content over file_name, each failed step mapped to its
// result code and error record: the temporary file not created 3, not
// written 20, not committed 13 ("pd_fflush_to_disk"), not closed 14
// ("fclose"), not moved over the target 18; a move that could not be
// committed (the directory's fsync) is a failed move, 18, as it would be
// for a write-through move. A stale temporary file from an earlier failed
// save stays; the next free name is taken.
int save_content(const char* file_name, const std::string& content, pd_error** err, pd_ini_detail* detail) {
    const std::string base(file_name);
    std::string suffix = "-tmp";
    for (int k = 2; k <= 1000000; ++k) {
        if (!plat_file_exists((base + suffix).c_str())) {
            int step = 0;
            int e = plat_save_file(file_name, suffix.c_str(), content.data(), content.size(), &step);
            detail->os_error = e;
            switch (e ? step : 0) {
            case 0: return PD_OK;
            case PLAT_SAVE_OPEN:
                if (e != EEXIST) return PD_ERR_OPEN_TEMP;
                break; // a name taken meanwhile (or a dangling link): the next one
            case PLAT_SAVE_WRITE: return PD_ERR_WRITE;
            case PLAT_SAVE_SYNC: set_error(err, e, "pd_fflush_to_disk"); return PD_ERR_FLUSH;
            case PLAT_SAVE_CLOSE: set_error(err, e, "fclose"); return PD_ERR_CLOSE;
            default: return PD_ERR_MOVE;
            }
        }
        suffix = "-tmp" + std::to_string(k);
    }
    detail->os_error = EEXIST;
    return PD_ERR_OPEN_TEMP;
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
        return parse(db, reinterpret_cast<const unsigned char*>(data), length, nullptr);
    } catch (...) {
        return PD_ERR_MEMORY;
    }
}

int pd_ini_parse_detail(pd_ini* db, const char* data, size_t length, pd_ini_detail* detail) {
    pd_ini_detail local{};
    if (!detail) detail = &local;
    *detail = pd_ini_detail{};
    try {
        return parse(db, reinterpret_cast<const unsigned char*>(data), length, &detail->line);
    } catch (...) {
        return PD_ERR_MEMORY;
    }
}

int pd_ini_load(pd_ini* db, const char* file_name, pd_error** err) {
    return pd_ini_load_detail(db, file_name, err, nullptr);
}

int pd_ini_load_detail(pd_ini* db, const char* file_name, pd_error** err, pd_ini_detail* detail) {
    if (err) *err = nullptr;
    pd_ini_detail local{};
    if (!detail) detail = &local;
    *detail = pd_ini_detail{};
    return load(db, file_name, err, detail);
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
    return pd_ini_save_detail(db, file_name, err, nullptr);
}

int pd_ini_save_detail(pd_ini* db, const char* file_name, pd_error** err, pd_ini_detail* detail) {
    if (err) *err = nullptr;
    pd_ini_detail local{};
    if (!detail) detail = &local;
    *detail = pd_ini_detail{};
    if (!file_name || !utf8_valid(file_name)) {
        detail->os_error = EINVAL;
        return PD_ERR_OPEN_TEMP;
    }
    std::string content;
    try {
        for (const pd_ini_section* s = db->sections; s; s = s->next) serialize_section(s, content);
        return save_content(file_name, content, err, detail);
    } catch (...) {
        detail->os_error = ENOMEM;
        return PD_ERR_WRITE;
    }
}

const char* pd_ini_result_text(int code) {
    switch (code) {
    case PD_OK: return "";
    case PD_ERR_OPEN_TEMP: return "the temporary file could not be created";
    case PD_ERR_SECTION_CHAR: return "a section header holds a zero byte or ends before its ']'";
    case PD_ERR_TRUNCATED: return "the file ends inside a section header or a key";
    case PD_ERR_AFTER_SECTION: return "text follows the ']' of a section header";
    case PD_ERR_NO_SECTION: return "a key line comes before the first section header";
    case PD_ERR_NO_SEPARATOR: return "a key line has no '=' or blank after its key";
    case PD_ERR_OPEN_READ: return "the file could not be opened";
    case PD_ERR_FLUSH: return "the temporary file could not be committed to the disk";
    case PD_ERR_CLOSE: return "a file could not be closed";
    case PD_ERR_READ: return "the file could not be read";
    case PD_ERR_TELL: return "the size of the file could not be read";
    case PD_ERR_SEEK: return "the file could not be positioned";
    case PD_ERR_MOVE: return "the temporary file could not be moved over the file";
    case PD_ERR_MEMORY: return "no memory for the file's content";
    case PD_ERR_WRITE: return "the temporary file could not be written";
    case PD_ERR_NOT_NUMBER: return "not a number";
    default: return "unknown failure";
    }
}

int pd_ini_keep_file(const char* file_name, char** kept) {
    if (kept) *kept = nullptr;
    if (!file_name || !utf8_valid(file_name)) return EINVAL;
    try {
        for (int k = 1; k < 1000; ++k) {
            std::string name = std::string(file_name) + ".bad" + (k == 1 ? "" : std::to_string(k));
            int e = plat_keep_file(file_name, name.c_str());
            if (e == EEXIST) continue;
            if (e == 0 && kept) *kept = copy_text(name.data(), name.size());
            return e;
        }
    } catch (...) {
        return ENOMEM;
    }
    return EEXIST;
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
