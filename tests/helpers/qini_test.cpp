/*
 * Tests qini_read by writing each text to a file in a fresh temporary directory and collecting
 * every key callback as an Entry. Whenever an error record comes back, it must carry error_class
 * 2, the returned code and the source "qini_read"; its message is kept for comparison and the
 * record is freed. Good files must return 0 with exactly the listed entries. Bad files must return
 * their code with only the entries that came before the failing line. A file that cannot be opened
 * returns 1 with no record.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/qini.h"
#include "tests/support/test_files.h"

namespace {

struct Entry {
    // A null section pointer from the callback is stored under this name.
    std::string section; // "(none)" for keys before any header
    std::string key, value;
    bool operator==(const Entry&) const = default;
};

void collect(const char* section, const char* key, const char* value, void* user) {
    static_cast<std::vector<Entry>*>(user)->push_back({section ? section : "(none)", key, value});
}

struct Result {
    int rc;
    std::vector<Entry> entries;
    std::string message;
};

Result read_text(const std::string& text) {
    qvtest::TempDir dir("qini");
    const std::string path = dir.file("test.ini");
    qvtest::write_file(path, text);
    Result r;
    QiniError* err = nullptr;
    // Here err is set only on the parse failures checked in Errors; opening failures leave it
    // null.
    r.rc = qini_read(path.c_str(), collect, &r.entries, &err);
    if (err) {
        EXPECT_EQ(err->error_class, 2);
        EXPECT_EQ(err->code, r.rc);
        EXPECT_STREQ(err->source, "qini_read");
        r.message = err->message;
        qini_error_free(err);
    }
    return r;
}

} // namespace

TEST(Qini, GoodFiles) {
    struct Case {
        std::string text;
        std::vector<Entry> entries;
    } cases[] = {
        {"", {}},
        {"k=v\n[s]\na = b c  \r\nx=1 ;note\n", {{"(none)", "k", "v"}, {"s", "a", "b c"}, {"s", "x", "1 ;note"}}},
        {"[map]\n5=A\na=b=c\n=x\nk = \t\n", {{"map", "5", "A"}, {"map", "a", "b=c"}, {"map", "", "x"}, {"map", "k", ""}}},
        {"; comment\n[ map ]\nq=1", {{" map ", "q", "1"}}},
        {"[last]", {}},
        {"[a]  \r\n\r\n  k\t=\tv", {{"a", "k", "v"}}},
        {"[multi\nline]\nk=v\n", {{"multi\nline", "k", "v"}}},
        {"; only a comment", {}},
    };
    // From the cases: values lose surrounding spaces, tabs and CR, but text after ";" inside a
    // value stays. Only the first = splits a line. Empty keys and values are kept. Section names
    // keep their inner spaces and even a newline. A header with no keys adds nothing.
    for (auto& c : cases) {
        Result r = read_text(c.text);
        EXPECT_EQ(r.rc, 0) << c.text;
        EXPECT_EQ(r.entries, c.entries) << c.text;
    }
}

TEST(Qini, Errors) {
    struct Case {
        std::string text;
        int rc;
        const char* message;
        size_t reported_before;
    } cases[] = {
        {"a=1\n[broken\n", 2, "Invalid section", 1},
        {"[s] ;c\n", 4, "Garbage after section", 0},
        {"[s]x\n", 4, "Garbage after section", 0},
        {"word\n", 5, "Expected equal sign", 0},
        {"word  \nx=1", 5, "Expected equal sign", 0},
        {"a=1\nword", 3, "Invalid key", 1},
        {"\xEF\xBB\xBF[s]\n", 5, "Expected equal sign", 0},
    };
    // From the cases: anything after the closing bracket, a comment included, gives 4. An unclosed
    // header gives 2. A leading UTF-8 BOM is not skipped, so "[s]" is read as a key line without
    // =. reported_before counts the entries delivered before reading stopped.
    for (auto& c : cases) {
        Result r = read_text(c.text);
        EXPECT_EQ(r.rc, c.rc) << c.text;
        EXPECT_EQ(r.message, c.message) << c.text;
        EXPECT_EQ(r.entries.size(), c.reported_before) << c.text;
    }
}

TEST(Qini, OpenFailuresGiveOneAndNoRecord) {
    std::vector<Entry> entries;
    QiniError* err = nullptr;
    // Both a missing directory and a name with an invalid UTF-8 byte return 1 without creating an
    // error record.
    EXPECT_EQ(qini_read("/nonexistent/qvhost.ini", collect, &entries, &err), 1);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(qini_read("/tmp/\xFF.ini", collect, &entries, &err), 1);
    EXPECT_EQ(err, nullptr);
}
