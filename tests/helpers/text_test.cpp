/*
 * Tests the text helpers from base/text.h and platform/utf8.h: null-aware comparison, owned-copy
 * assignment, UTF-8 validation and conversion to UTF-16, opening files by UTF-8 name, and clamped
 * decimal parsing.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "base/text.h"
#include "platform/utf8.h"
#include "tests/support/test_files.h"

TEST(Text, SameText) {
    // Two nulls compare equal, while null never equals "". Comparison is case-sensitive and needs
    // equal length.
    EXPECT_EQ(same_text(nullptr, nullptr), 1);
    EXPECT_EQ(same_text(nullptr, ""), 0);
    EXPECT_EQ(same_text("", nullptr), 0);
    EXPECT_EQ(same_text("port", "port"), 1);
    EXPECT_EQ(same_text("port", "Port"), 0);
    EXPECT_EQ(same_text("port", "port2"), 0);
}

TEST(Text, SetTextCopiesFreesAndKeepsSelf) {
    char* field = nullptr;
    set_text(&field, "abc");
    ASSERT_STREQ(field, "abc");
    char* first = field;
    // Setting a field to its own pointer must not free the text before copying it.
    set_text(&field, field); // same pointer: nothing happens
    EXPECT_EQ(field, first);
    std::string other = "xyz";
    set_text(&field, other.c_str());
    EXPECT_STREQ(field, "xyz");
    // set_text stores its own copy, never the caller's pointer.
    EXPECT_NE(field, other.c_str());
    set_text(&field, nullptr);
    EXPECT_EQ(field, nullptr);
    EXPECT_STREQ(text_or_empty(nullptr), "");
    EXPECT_STREQ(text_or_empty("a"), "a");
}

TEST(Text, Utf8Validation) {
    struct Case { const char* text; int valid; } cases[] = {
        {"", 1}, {"plain", 1}, {"\xC3\xA4", 1}, {"\xE2\x82\xAC", 1}, {"\xF0\x9F\x98\x80", 1},
        {"\xC3", 0},             // truncated
        {"\xC0\xAF", 0},         // overlong
        {"\xED\xA0\x80", 0},     // surrogate
        {"\xF4\x90\x80\x80", 0}, // above U+10FFFF
        {"\x80", 0},             // stray continuation
        {"\xFF", 0},
    };
    // Rejects truncated and overlong sequences, surrogates, values above U+10FFFF, stray
    // continuation bytes and 0xFF.
    for (auto& c : cases) EXPECT_EQ(utf8_valid(c.text), c.valid) << c.text;
    // Null counts as invalid, not as empty.
    EXPECT_EQ(utf8_valid(nullptr), 0);
}

TEST(Text, Utf8ToWide) {
    // Trace: 'a' stays 0x61, C3 A4 becomes U+00E4, and F0 9F 98 80 is U+1F600. That value minus
    // 0x10000 is 0xF600, which splits into the pair 0xD800+0x3D and 0xDC00+0x200. The result ends
    // with a 0.
    uint16_t* w = utf8_to_wide("a\xC3\xA4\xF0\x9F\x98\x80");
    ASSERT_NE(w, nullptr);
    uint16_t expected[] = {'a', 0xE4, 0xD83D, 0xDE00, 0};
    for (int i = 0; i < 5; i++) EXPECT_EQ(w[i], expected[i]) << i;
    std::free(w);
    // A bad sequence gives null rather than a partial result.
    EXPECT_EQ(utf8_to_wide("\xC3("), nullptr);
}

TEST(Text, OpenInvalidNameOpensNothing) {
    qvtest::TempDir dir("qvtext");
    ASSERT_FALSE(dir.path().empty());
    std::string bad = dir.file("\xFF.txt");
    errno = 0;
    // The invalid name fails with EILSEQ before anything is created, so the directory must still
    // be empty afterwards.
    EXPECT_EQ(open_file_utf8(bad.c_str(), O_CREAT | O_WRONLY, 0600), -1);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(fopen_utf8(bad.c_str(), "w"), nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // A valid non-ASCII name is created under exactly that name.
    std::string good = dir.file("\xC3\xA4.txt");
    int fd = open_file_utf8(good.c_str(), O_CREAT | O_WRONLY, 0600);
    EXPECT_GE(fd, 0);
    close(fd);
    // The char8_t path makes the file system take the bytes as UTF-8 whatever the locale, so only
    // the exact name matches.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(reinterpret_cast<const char8_t*>(good.c_str()))));
}

TEST(Text, DecimalToInt) {
    struct Case { const char* text; int value; } cases[] = {
        {"123", 123}, {"  \t-42x", -42}, {"+7", 7}, {"", 0}, {"abc", 0}, {"-", 0},
        {"99999999999", 2147483647}, {"-2147483648", -2147483648}, {"-99999999999", -2147483647 - 1},
        {"12 34", 12},
    };
    // Leading blanks and a sign are accepted, and parsing stops at the first non-digit. No digits
    // gives 0. Values out of range clamp to 2147483647 or -2147483648, written as -2147483647 - 1
    // because 2147483648 does not fit an int.
    for (auto& c : cases) EXPECT_EQ(decimal_to_int(c.text), c.value) << c.text;
    // Null gives 0.
    EXPECT_EQ(decimal_to_int(nullptr), 0);
}
