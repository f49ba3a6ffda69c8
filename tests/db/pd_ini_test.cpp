// The INI database: parsing, lookups, typed accessors, writing and the safe save.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "networks/db/pd_ini.h"
#include "tests/db/small_disk.h"
#include "tests/support/test_files.h"

namespace {

using qvtest::TempDir;
using qvtest::read_file;
using qvtest::write_file;

// Owns one database for a test: each Db starts from `pd_ini_new` and frees it with `pd_ini_free`
// when it leaves scope. The conversion operator lets a Db be passed wherever the `pd_ini_*`
// functions take a `pd_ini*`.
struct Db {
    pd_ini* db = pd_ini_new();
    ~Db() { pd_ini_free(db); }
    operator pd_ini*() const { return db; }
};




// Passes the size along with the data, so a std::string with embedded NUL bytes reaches the parser
// whole. Returns the parser's code: 0 on success, a `PD_ERR_*` value otherwise.
int parse(pd_ini* db, const std::string& text) { return pd_ini_parse(db, text.data(), text.size()); }

// Renders every section in list order as "[name]". An empty name shows as "[]" and inner blanks
// stay, so "[dev][ other ][]" means three sections named "dev", " other " and "".
std::string section_names(pd_ini* db) {
    std::string out;
    for (pd_ini_section* s = db->sections; s; s = s->next) {
        out += '[';
        out += s->name;
        out += ']';
    }
    return out;
}

// Renders the entries of the first section whose name equals `section` exactly, as "key|value;" in
// list order. The break after that section means later sections with the same name are never
// shown. An unknown section, or one with no entries, gives "".
std::string entries(pd_ini* db, const char* section) {
    std::string out;
    for (pd_ini_section* s = db->sections; s; s = s->next) {
        if (std::string(s->name) != section) continue;
        for (pd_ini_entry* e = s->entries; e; e = e->next)
            out += std::string(e->key) + "|" + e->value + ";";
        break;
    }
    return out;
}

TEST(PdIniParse, KeysValuesAndSeparators) {
    Db db;
    // Taken together, these lines show the parser's rules. Leading blanks before a key are
    // skipped, and the key ends at the first '=' or blank. That one character is consumed, and the
    // value is the rest of the line as written. Blank lines are skipped, and comments are not
    // recognised.
    ASSERT_EQ(0, parse(db,
                       "[dev]\r\n"
                       "a=1\r\n"
                       "  b = 2\r\n"  // separator is the space: value "= 2"
                       "c d e\n"      // separator is the space: value "d e"
                       "\t\r\n\r\n"
                       "=empty\n"     // empty key
                       "x=1=2  \n"    // value keeps "=" and trailing blanks
                       "[ other ]  \t\n"
                       "; comment\n"  // no comments: key ";"
                       "[]\n"
                       "k=\n"));
    // Blanks inside the brackets stay in the name, while blanks and tabs after ']' are dropped. An
    // empty "[]" is a valid section.
    EXPECT_EQ("[dev][ other ][]", section_names(db));
    // Each value keeps everything after the single separator: "b = 2" gives "= 2", and "x=1=2  "
    // keeps both the second '=' and the trailing blanks. A line starting with '=' gives an empty
    // key.
    EXPECT_EQ("a|1;b|= 2;c|d e;|empty;x|1=2  ;", entries(db, "dev"));
    EXPECT_EQ(";|comment;", entries(db, " other "));
    EXPECT_EQ("k|;", entries(db, ""));
}

TEST(PdIniParse, CrLfAndLfGiveTheSameDatabase) {
    Db lf, crlf;
    ASSERT_EQ(0, parse(lf, "[s]\nk=v\nj=w\n\n[t]\nz=1"));
    ASSERT_EQ(0, parse(crlf, "[s]\r\nk=v\r\nj=w\r\n\r\n[t]\r\nz=1\r\n"));
    // Both texts must give identical entries. The LF text also ends without a final newline, which
    // shows that a last line holding a separator needs none.
    for (pd_ini* db : {lf.db, crlf.db}) {
        EXPECT_EQ("k|v;j|w;", entries(db, "s"));
        EXPECT_EQ("z|1;", entries(db, "t"));
    }
}

TEST(PdIniParse, Failures) {
    struct Case {
        const char* text;
        int code;
        // On failure the parser stops at the bad line, but sections and entries built before it
        // stay in the database. A key line before any header fails with no-section. A last line
        // that has no separator and no newline reports truncation rather than a missing separator.
        const char* kept; // sections and entries of "s" kept from before the failing line
    } cases[] = {
        {"[s]\nk=1\n[bad\n]\n", PD_ERR_SECTION_CHAR, "k|1;"},
        {"[s]\nk=1\n[ba\rd]\n", PD_ERR_SECTION_CHAR, "k|1;"},
        {"[s]\nk=1\n[unterminated", PD_ERR_TRUNCATED, "k|1;"},
        {"[s]\nk=1\n[t] x\n", PD_ERR_AFTER_SECTION, "k|1;"},
        {"k=1\n[s]\n", PD_ERR_NO_SECTION, ""},
        {"; comment\n", PD_ERR_NO_SECTION, ""},
        {"[s]\nk=1\nnosep\nz=2\n", PD_ERR_NO_SEPARATOR, "k|1;"},
        {"[s]\nk=1\nkeyonly", PD_ERR_TRUNCATED, "k|1;"},
    };
    // A fresh Db per case, so the kept entries come only from that case's text.
    for (const Case& c : cases) {
        Db db;
        EXPECT_EQ(c.code, parse(db, c.text)) << c.text;
        EXPECT_EQ(c.kept, entries(db, "s")) << c.text;
    }
    // NUL bytes are not text: inside a header, and at the start of a line.
    Db db;
    // The explicit length 6 keeps the NUL inside the header; a header containing a NUL is refused
    // like any other bad header character.
    EXPECT_EQ(PD_ERR_SECTION_CHAR, parse(db, std::string("[a\0b]\n", 6)));
    Db db2;
    // The length 13 keeps the NUL and "tail" after it. The value ends at the NUL, so "k" keeps
    // "v", and parsing then fails with no-separator.
    EXPECT_EQ(PD_ERR_NO_SEPARATOR, parse(db2, std::string("[s]\nk=v\0tail\n", 13)));
    EXPECT_STREQ("v", pd_ini_get(db2, "s", "k"));
}

TEST(PdIniParse, ByteOrderMarks) {
    Db db;
    // gtest's internal capture collects everything printed to stdout until GetCapturedStdout,
    // which must be called before the next capture starts.
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, parse(db, "\xEF\xBB\xBF[s]\nk=v\n"));
    EXPECT_EQ("UTF-8 BOM encountered. Skipped.\n", testing::internal::GetCapturedStdout());
    EXPECT_STREQ("v", pd_ini_get(db, "s", "k"));

    Db db16;
    testing::internal::CaptureStdout();
    // The UTF-16 mark is only reported: the parse still returns 0 and the key is found, so the two
    // mark bytes are skipped just as the UTF-8 mark is.
    ASSERT_EQ(0, parse(db16, "\xFF\xFE[s]\nk=v\n"));
    EXPECT_EQ("UTF-16 BOM encountered. Not supported!\n", testing::internal::GetCapturedStdout());
    EXPECT_STREQ("v", pd_ini_get(db16, "s", "k"));
}

TEST(PdIniLookup, FirstMatchCaseSensitiveAndDuplicatesKept) {
    Db db;
    ASSERT_EQ(0, parse(db, "[dev]\nx=1\nx=2\n[Dev]\nx=3\n[dev]\nx=4\ny=5\n"));
    EXPECT_STREQ("1", pd_ini_get(db, "dev", "x"));
    EXPECT_STREQ("3", pd_ini_get(db, "Dev", "x"));
    // Key comparison is case-sensitive, just as section names are ("dev" and "Dev" are different
    // sections).
    EXPECT_EQ(nullptr, pd_ini_get(db, "dev", "X"));
    EXPECT_EQ(nullptr, pd_ini_get(db, "dev", "y")); // only the first "dev" is searched
    EXPECT_EQ(nullptr, pd_ini_get(db, "none", "x"));

    pd_ini_set(db, "dev", "x", "9");     // updates the first match only
    pd_ini_set(db, "dev", "new", nullptr); // appended to the first "dev", value ""
    pd_ini_set(db, "fresh", "k", "v");   // new section at the end
    EXPECT_EQ("x|9;x|2;new|;", entries(db, "dev"));
    // Setting a key in an unknown section appends a new section at the end; duplicate section
    // names are never merged.
    EXPECT_EQ("[dev][Dev][dev][fresh]", section_names(db));
    EXPECT_STREQ("v", pd_ini_get(db, "fresh", "k"));
}

TEST(PdIniLookup, ManyItemsKeepOrderAndFirstMatch) {
    Db db;
    std::string text = "[s]\n";
    // 5000 keys "0" to "4999", each with twice its number as value, plus a later duplicate of key
    // "17".
    for (int i = 0; i < 5000; ++i) text += std::to_string(i) + "=" + std::to_string(i * 2) + "\n";
    text += "17=dup\n";
    ASSERT_EQ(0, parse(db, text));
    // Checks keys 0, 499, 998 … 4990, eleven lookups in all, across the whole list.
    for (int i = 0; i < 5000; i += 499) EXPECT_EQ(std::to_string(i * 2), pd_ini_get(db, "s", std::to_string(i).c_str()));
    // The first "17" wins over the later "17=dup": 17 × 2 = 34.
    EXPECT_STREQ("34", pd_ini_get(db, "s", "17"));
    // Creates 300 new one-entry sections named "0" to "299", each appended after the existing
    // ones; the last is still found by name.
    for (int i = 0; i < 300; ++i) pd_ini_set_int(db, std::to_string(i).c_str(), "k", i);
    EXPECT_EQ(299, pd_ini_get_int(db, "299", "k", -1));
    // Parsing more appends: the earlier "s" still wins.
    ASSERT_EQ(0, parse(db, "[s]\n17=later\n"));
    EXPECT_STREQ("34", pd_ini_get(db, "s", "17"));
}

TEST(PdIniAccessors, Integers) {
    struct Case {
        const char* text;
        int32_t want;
    } cases[] = {
        {"7", 7}, {"  -12", -12}, {"+5", 5}, {"12abc", 12}, {"abc", -1}, {"", -1}, {"-", -1},
        {"1.9", 1}, {"99999999999999", INT32_MAX}, {"-99999999999999", INT32_MIN}, {"\t\v\f 3", 3},
    };
    for (const Case& c : cases) {
        Db db;
        // `pd_ini_set` stores the text as written, so the integer getter parses the raw string.
        // Leading whitespace (including tab, vertical tab and form feed) and a sign are accepted.
        // Parsing stops at the first non-digit ("12abc" gives 12, "1.9" gives 1), and no digits at
        // all gives the default. Out-of-range values saturate at INT32_MAX and INT32_MIN.
        pd_ini_set(db, "s", "k", c.text);
        EXPECT_EQ(c.want, pd_ini_get_int(db, "s", "k", -1)) << c.text;
    }
    Db db;
    EXPECT_EQ(42, pd_ini_get_int(db, "s", "missing", 42));
    // Written as -2147483647 - 1 because the literal 2147483648 does not fit in an int. The stored
    // text must hold every digit of the minimum.
    pd_ini_set_int(db, "s", "k", -2147483647 - 1);
    EXPECT_STREQ("-2147483648", pd_ini_get(db, "s", "k"));
}

TEST(PdIniAccessors, Doubles) {
    struct Case {
        const char* text;
        double want;
    } cases[] = {
        {"2.5", 2.5}, {"2,5", 2.5}, {" -3.25\t", -3.25}, {"7", 7.0}, {"0.05", 0.05}, {"-0", 0.0},
        {"1.500000", 1.5}, {"000012.50", 12.5},
        {"1234567890123456789.5", 1234567890123456780.0}, // digits after the 18th only scale
        // Leading zeros are not among the 18 digits that count.
        {"0000000000000000000012", 12.0}, {"0.0000000000000000001", 1e-19},
        {"0.00000000000000000012345678901234567899", 1.2345678901234567e-19},
        {"2.", -1}, {".5", -1}, {"+1", -1}, {"1e3", -1}, {"1.2.3", -1}, {"1 2", -1}, {"abc", -1},
        {"", -1}, {"-", -1}, {"1,", -1},
    };
    for (const Case& c : cases) {
        Db db;
        pd_ini_set(db, "s", "k", c.text);
        // The double parser accepts '.' or ',' as the decimal mark, blanks around the number and a
        // leading '-', but not '+'. It needs digits on both sides of the mark and allows no
        // exponent, second mark or inner blank; any such text gives the default -1. Only 18
        // significant digits count. In "1234567890123456789.5" the 19th digit and ".5" are
        // dropped, leaving 123456789012345678 scaled by ten, which is 1234567890123456780.
        EXPECT_DOUBLE_EQ(c.want, pd_ini_get_double(db, "s", "k", -1)) << c.text;
    }
    Db db;
    EXPECT_DOUBLE_EQ(4.5, pd_ini_get_double(db, "s", "missing", 4.5));
    pd_ini_set_double(db, "s", "k", 2.5);
    // The setter formats with six decimals: 2.5 becomes "2.500000" and -1/3 becomes "-0.333333".
    EXPECT_STREQ("2.500000", pd_ini_get(db, "s", "k"));
    pd_ini_set_double(db, "s", "k", -1.0 / 3);
    EXPECT_STREQ("-0.333333", pd_ini_get(db, "s", "k"));
    pd_ini_set_double(db, "s", "big", 1e30); // longer than 31 characters: stored whole
    // 1e30 prints as 31 integer digits plus ".000000", 38 characters, and the whole text is kept.
    // The printed integer is the exact binary value, so reading it back gives 1e30 again.
    EXPECT_STREQ("1000000000000000019884624838656.000000", pd_ini_get(db, "s", "big"));
    EXPECT_DOUBLE_EQ(1e30, pd_ini_get_double(db, "s", "big", 0));
}

TEST(PdIniAccessors, Strings) {
    Db db;
    // A missing key gives the default pointer's text.
    EXPECT_STREQ("dflt", pd_ini_get_string(db, "s", "k", "dflt"));
    pd_ini_set_string(db, "s", "k", "hello world");
    EXPECT_STREQ("hello world", pd_ini_get_string(db, "s", "k", "dflt"));
}

TEST(PdIniSet, NamesAndValuesTheFileCannotHoldAreRefusedOrCut) {
    Db db;
    pd_ini_set(db, "a]b", "k", "1");
    pd_ini_set(db, "a\nb", "k", "1");
    pd_ini_set(db, "s", "a b", "1");
    pd_ini_set(db, "s", "a=b", "1");
    pd_ini_set(db, "s", "[k", "1");
    pd_ini_set(db, "s", "k\r", "1");
    // Each of these names would read back differently after a save. A ']' or line break in a
    // section name, and a blank, '=', CR or leading '[' in a key, would end the name early or turn
    // the line into a header on the next parse. All six calls are refused, so no section was
    // created at all.
    EXPECT_EQ(nullptr, db.db->sections);
    pd_ini_set(db, "s", "k", "line1\r\nline2");
    // A value is cut at its first line break, so only "line1" is stored.
    EXPECT_STREQ("line1", pd_ini_get(db, "s", "k"));
    pd_ini_set(db, "[s", "k]", "v"); // storable: "[" in a name, "]" in a key
    EXPECT_STREQ("v", pd_ini_get(db, "[s", "k]"));
}

TEST(PdIniWrite, WritesEveryElementWithCrLf) {
    Db db;
    ASSERT_EQ(0, parse(db, "[dev]\nx=1\nx=2\n[e]\n[dev]\ny= a b\n"));
    TempDir dir;
    // Binary mode, so the CRLF line ends reach the file unchanged on every platform.
    FILE* f = std::fopen(dir.file("out.ini").c_str(), "wb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(0, pd_ini_write(db, f));
    std::fclose(f);
    // Every section is written as "[name]" and every entry as "key=value", each line ended by
    // CRLF. Every section, even an empty one, is followed by one blank CRLF line. Order,
    // duplicates and the leading blank of " a b" are preserved.
    EXPECT_EQ("[dev]\r\nx=1\r\nx=2\r\n\r\n[e]\r\n\r\n[dev]\r\ny= a b\r\n\r\n", read_file(dir.file("out.ini")));
}

TEST(PdIniWrite, StreamFailureIs20) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no device that is always full (/dev/full)";
#endif
    Db db;
    pd_ini_set(db, "s", "k", "v");
    FILE* f = std::fopen("/dev/full", "w");
    ASSERT_NE(nullptr, f);
    // Unbuffered, so the first write already hits /dev/full and fails with ENOSPC. The failure
    // must then come from `pd_ini_write` itself rather than surfacing only at fclose.
    std::setvbuf(f, nullptr, _IONBF, 0);
    EXPECT_EQ(PD_ERR_WRITE, pd_ini_write(db, f));
    std::fclose(f);
}

TEST(PdIniFile, SaveAndLoadRoundTrip) {
    TempDir dir;
    const std::string path = dir.file("db.ini");
    Db db;
    pd_ini_set_int(db, "3", "12", 7);
    pd_ini_set_double(db, "3", "13", 1.5);
    pd_ini_set_string(db, "pump", "name", "Feed pump");
    // The save writes a "-tmp" file beside the target and then moves it over the target; nullptr
    // means no error record is wanted.
    ASSERT_EQ(0, pd_ini_save(db, path.c_str(), nullptr));
    EXPECT_EQ("[3]\r\n12=7\r\n13=1.500000\r\n\r\n[pump]\r\nname=Feed pump\r\n\r\n", read_file(path));
    // After a successful save no temporary file is left.
    EXPECT_FALSE(qvtest::file_exists(path + "-tmp"));

    Db back;
    pd_ini_set(back, "old", "k", "v"); // load discards what was there
    ASSERT_EQ(0, pd_ini_load(back, path.c_str(), nullptr));
    EXPECT_EQ("[3][pump]", section_names(back));
    EXPECT_EQ(7, pd_ini_get_int(back, "3", "12", 0));
    EXPECT_DOUBLE_EQ(1.5, pd_ini_get_double(back, "3", "13", 0));
    EXPECT_STREQ("Feed pump", pd_ini_get(back, "pump", "name"));
}

TEST(PdIniFile, SaveWithStaleTemporaryFilesTakesTheNextFreeName) {
    TempDir dir;
    const std::string path = dir.file("db.ini");
    write_file(path, "[old]\r\n");
    write_file(path + "-tmp", "stale");
    Db db;
    pd_ini_set(db, "s", "k", "v");
    // With "-tmp" already present, the save writes to "-tmp2" instead and leaves the stale file
    // untouched.
    ASSERT_EQ(0, pd_ini_save(db, path.c_str(), nullptr));
    EXPECT_EQ("[s]\r\nk=v\r\n\r\n", read_file(path));
    EXPECT_EQ("stale", read_file(path + "-tmp"));
    EXPECT_FALSE(qvtest::file_exists(path + "-tmp2")); // moved over the target

    // With "-tmp" and "-tmp2" both taken, the next free name is "-tmp3", which is likewise moved
    // over the target.
    write_file(path + "-tmp2", "stale2");
    pd_ini_set(db, "s", "k", "w");
    ASSERT_EQ(0, pd_ini_save(db, path.c_str(), nullptr));
    EXPECT_EQ("[s]\r\nk=w\r\n\r\n", read_file(path));
    EXPECT_EQ("stale2", read_file(path + "-tmp2"));
    EXPECT_FALSE(qvtest::file_exists(path + "-tmp3"));
}

TEST(PdIniFile, SaveFailures) {
    TempDir dir;
    Db db;
    pd_ini_set(db, "s", "k", "v");
    // Temporary file cannot be created: missing directory, or a name that is not UTF-8.
    EXPECT_EQ(PD_ERR_OPEN_TEMP, pd_ini_save(db, dir.file("nodir/db.ini").c_str(), nullptr));
    // The asserted result: a path containing the byte 0xFF is refused when the temporary file is
    // opened, before anything is written.
    EXPECT_EQ(PD_ERR_OPEN_TEMP, pd_ini_save(db, dir.file("bad\xff.ini").c_str(), nullptr));
    // The target is a directory that is not empty: the move fails, the target stays.
    const std::string target = dir.file("target");
    ASSERT_TRUE(std::filesystem::create_directory(target));
    write_file(target + "/inside", "x");
    // The temporary file is written, but moving it onto a non-empty directory fails with
    // `PD_ERR_MOVE`, and the directory's contents survive.
    EXPECT_EQ(PD_ERR_MOVE, pd_ini_save(db, target.c_str(), nullptr));
    EXPECT_EQ("x", read_file(target + "/inside"));
}

TEST(PdIniFile, LoadCases) {
    TempDir dir;
    Db db;
    pd_ini_set(db, "s", "k", "v");
    // A non-null dummy pointer: the next line then proves that a failed open writes nullptr into
    // `err` rather than leaving it unchanged. The dummy is never dereferenced.
    pd_error* err = reinterpret_cast<pd_error*>(1);
    EXPECT_EQ(PD_ERR_OPEN_READ, pd_ini_load(db, dir.file("missing.ini").c_str(), &err));
    EXPECT_EQ(nullptr, err);
    // The failed load still emptied the database, so a load discards the old content before it
    // tries to open the file.
    EXPECT_EQ(nullptr, db.db->sections);
    EXPECT_EQ(PD_ERR_OPEN_READ, pd_ini_load(db, dir.file("bad\xff").c_str(), nullptr));

    write_file(dir.file("empty.ini"), "");
    pd_ini_set(db, "s", "k", "v");
    // An empty file is a successful load with no sections.
    EXPECT_EQ(0, pd_ini_load(db, dir.file("empty.ini").c_str(), nullptr));
    EXPECT_EQ(nullptr, db.db->sections);

    // A bad line keeps what came before it.
    write_file(dir.file("bad.ini"), "[s]\r\na=1\r\nnoseparator\r\nb=2\r\n");
    EXPECT_EQ(PD_ERR_NO_SEPARATOR, pd_ini_load(db, dir.file("bad.ini").c_str(), nullptr));
    EXPECT_STREQ("1", pd_ini_get(db, "s", "a"));
    EXPECT_EQ(nullptr, pd_ini_get(db, "s", "b"));

    // Binary garbage fails cleanly.
    std::string garbage;
    // 4096 bytes spread over all byte values; only a non-zero result is asserted, since which
    // error comes first depends on the bytes.
    for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919) & 0xff);
    write_file(dir.file("garbage.bin"), garbage);
    EXPECT_NE(0, pd_ini_load(db, dir.file("garbage.bin").c_str(), nullptr));

    // An overlong line (several megabytes) loads whole.
    std::string big(3 << 20, 'x');
    write_file(dir.file("long.ini"), "[s]\r\nlong=" + big + "\r\nafter=1\r\n");
    EXPECT_EQ(0, pd_ini_load(db, dir.file("long.ini").c_str(), nullptr));
    EXPECT_EQ(big, pd_ini_get(db, "s", "long"));
    EXPECT_STREQ("1", pd_ini_get(db, "s", "after"));
}

TEST(PdIniFile, LoadTellsTheLineWhereItStoppedAndTheSystemsReason) {
    TempDir dir;
    const std::string path = dir.file("db.ini");
    struct Case {
        const char* text;
        int code;
        int line;
    } cases[] = {
        {"[s]\r\na=1\r\nnoseparator\r\nb=2\r\n", PD_ERR_NO_SEPARATOR, 3},
        {"[s]\na=1\n\n\nk\n", PD_ERR_NO_SEPARATOR, 5},
        {"[s]\ra=1\r[t] x\r", PD_ERR_AFTER_SECTION, 3},
        {"[s]\r\n[bad\r\n]\r\n", PD_ERR_SECTION_CHAR, 2},
        {"k=1\n", PD_ERR_NO_SECTION, 1},
        {"[s]\nk=1\n[unterminated", PD_ERR_TRUNCATED, 3},
        {"[s]\nk=1\n", PD_OK, 0},
    };
    for (const Case& c : cases) {
        write_file(path, c.text);
        Db db;
        // Both fields start at -1, so each check proves `pd_ini_load_detail` writes them.
        pd_ini_detail d{-1, -1};
        EXPECT_EQ(c.code, pd_ini_load_detail(db, path.c_str(), nullptr, &d)) << c.text;
        EXPECT_EQ(c.line, d.line) << c.text;
        EXPECT_EQ(0, d.os_error) << c.text;
    }
    Db db;
    pd_ini_detail d{};
    EXPECT_EQ(PD_ERR_OPEN_READ, pd_ini_load_detail(db, dir.file("missing").c_str(), nullptr, &d));
    EXPECT_EQ(ENOENT, d.os_error);
    EXPECT_EQ(0, d.line);
    EXPECT_STRNE("", pd_ini_result_text(PD_ERR_NO_SEPARATOR));
}

TEST(PdIniFile, SaveKeepsTheModeAndNeverWritesThroughALink) {
#ifdef _WIN32
    GTEST_SKIP() << "file modes and symbolic links are POSIX's";
#else
    TempDir dir;
    const std::string path = dir.file("db.ini");
    Db db;
    pd_ini_set(db, "s", "k", "v");
    write_file(path, "[old]\r\n");
    ASSERT_EQ(0, chmod(path.c_str(), 0600));
    ASSERT_EQ(0, pd_ini_save(db, path.c_str(), nullptr));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // The saved file keeps the mode 0600 the target had before the save, although the content came
    // from a new temporary file.
    EXPECT_EQ(0600u, st.st_mode & 07777);

    // A link where the temporary file goes (dangling or not) is left alone.
    const std::string victim = dir.file("victim");
    ASSERT_EQ(0, symlink(victim.c_str(), (path + "-tmp").c_str()));
    write_file(dir.file("other"), "keep");
    ASSERT_EQ(0, symlink(dir.file("other").c_str(), (path + "-tmp2").c_str()));
    pd_ini_set(db, "s", "k", "w");
    // Both "-tmp" and "-tmp2" are links, and neither is written through. The dangling link's
    // target "victim" is never created, "other" keeps "keep", and the save still succeeds under a
    // later free name.
    ASSERT_EQ(0, pd_ini_save(db, path.c_str(), nullptr));
    EXPECT_EQ("[s]\r\nk=w\r\n\r\n", read_file(path));
    EXPECT_FALSE(qvtest::file_exists(victim));
    EXPECT_EQ("keep", read_file(dir.file("other")));
#endif
}

TEST(PdIniFile, KeepFileBesideTakesTheNextFreeName) {
    TempDir dir;
    const std::string path = dir.file("plant.db");
    write_file(path, "[s]\r\nbroken\r\n");
    char* kept = nullptr;
    // The kept copy's name is returned in memory the caller frees with std::free. The first copy
    // is "<path>.bad", the next one "<path>.bad2".
    ASSERT_EQ(0, pd_ini_keep_file(path.c_str(), &kept));
    EXPECT_EQ(path + ".bad", kept);
    std::free(kept);
    ASSERT_EQ(0, pd_ini_keep_file(path.c_str(), &kept));
    EXPECT_EQ(path + ".bad2", kept);
    std::free(kept);
    EXPECT_EQ("[s]\r\nbroken\r\n", read_file(path + ".bad"));
    EXPECT_EQ("[s]\r\nbroken\r\n", read_file(path + ".bad2"));
    // Saving over the file leaves the kept copies as they were.
    Db db;
    pd_ini_set(db, "s", "k", "v");
    ASSERT_EQ(0, pd_ini_save(db, path.c_str(), nullptr));
    EXPECT_EQ("[s]\r\nbroken\r\n", read_file(path + ".bad"));
    EXPECT_EQ(ENOENT, pd_ini_keep_file(dir.file("missing").c_str(), &kept));
    // A missing file returns the errno value ENOENT and sets the name to nullptr.
    EXPECT_EQ(nullptr, kept);
}

// Each step of the safe save that fails gives its code and the system's
// reason, and leaves the file and no temporary file behind.
TEST(PdIniFile, SaveOnAFullOrReadOnlyDiskNamesTheFailedStep) {
    TempDir dir;
    qvtest::SmallDisk disk(dir.path());
    // Skips the test, giving the reason, when the tmpfs cannot be mounted (this needs root).
    SKIP_WITHOUT(disk);
    const std::string path = dir.file("db.ini");
    Db db;
    // An 8192-byte value, so the save has real bytes to write onto the full disk.
    pd_ini_set(db, "s", "k", std::string(8192, 'v').c_str());
    write_file(path, "[old]\r\n");

    ASSERT_TRUE(disk.fill());
    pd_ini_detail d{};
    pd_error* err = nullptr;
    // The write step fails with ENOSPC. The old target content survives, and the partly written
    // temporary file is removed.
    EXPECT_EQ(PD_ERR_WRITE, pd_ini_save_detail(db, path.c_str(), &err, &d));
    EXPECT_EQ(ENOSPC, d.os_error);
    EXPECT_EQ(nullptr, err); // the write step has no error record
    EXPECT_EQ("[old]\r\n", read_file(path));
    EXPECT_FALSE(qvtest::file_exists(path + "-tmp"));

    ASSERT_TRUE(disk.writable());
    // `writable()` first removes the filler, then `read_only()` remounts the disk read-only, so
    // creating the temporary file fails with EROFS.
    ASSERT_TRUE(disk.read_only());
    EXPECT_EQ(PD_ERR_OPEN_TEMP, pd_ini_save_detail(db, path.c_str(), nullptr, &d));
    EXPECT_EQ(EROFS, d.os_error);

    ASSERT_TRUE(disk.writable());
    // With the disk writable and empty again, the same save succeeds and `os_error` is reset to 0.
    EXPECT_EQ(PD_OK, pd_ini_save_detail(db, path.c_str(), nullptr, &d));
    EXPECT_EQ(0, d.os_error);
}

TEST(PdIniFile, LoadOfADirectoryFailsWithAnErrorRecord) {
    TempDir dir;
    const std::string sub = dir.file("sub");
    ASSERT_TRUE(std::filesystem::create_directory(sub));
    Db db;
    pd_error* err = nullptr;
    int rc = pd_ini_load(db, sub.c_str(), &err);
    // Depending on the file system the seek or the read refuses a directory
    // (on Windows already the open).
#ifdef _WIN32
    ASSERT_EQ(rc, PD_ERR_OPEN_READ);
    // On Windows the open step refuses the directory, so the test frees any record and ends here.
    pd_error_free(err);
    return;
#else
    // On POSIX, fopen of a directory for reading may succeed, and the first refusing call can then
    // be the seek, the tell or the read.
    ASSERT_TRUE(rc == PD_ERR_SEEK || rc == PD_ERR_READ || rc == PD_ERR_TELL) << rc;
#endif
    ASSERT_NE(nullptr, err);
    EXPECT_EQ(PD_ERROR_ERRNO, err->kind);
    EXPECT_NE(0, err->code);
    EXPECT_STRNE("", err->text);
    // The record's `where` names the C library call that failed, matched to the returned code.
    EXPECT_STREQ(rc == PD_ERR_SEEK ? "fseek" : rc == PD_ERR_READ ? "fread" : "ftell", err->where);
    pd_error_free(err);
}

} // namespace
