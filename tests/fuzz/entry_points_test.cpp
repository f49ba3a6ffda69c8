// The in-memory entry points the fuzz harnesses call give what their file
// counterparts give for the same bytes, so fuzzing them fuzzes the parser
// that reads the files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/qini.h"
#include "host/config.h"
#include "networks/db/pd_ini.h"
#include "tests/support/test_files.h"

namespace {

using namespace std::string_literals;

// Texts with every outcome of the readers (a zero byte inside one too).
const std::string kTexts[] = {
    ""s,
    "[host]\r\nport = 7900\r\nplugins = drv_db\r\n[user a]\npassword=x\naccess=write\n"s,
    "[network n]\ntype=db\n[device D]\nnetwork=n\nhardware=1\nid=3\n"s,
    "[device D]\nnetwork=missing\nid=0\n"s,
    "key before any section=1\n[s]\nk=v"s,
    "[s]\nno equal sign here\n"s,
    "[unclosed\nk=v\n"s,
    "[s] trailing\n"s,
    "[s]\nk=v\0after a zero byte\n[t]\nx=y\n"s,
    "\xEF\xBB\xBF[bom]\nk=v\n"s,
};

// Flattens each reported entry into "section|key|value", with "-" standing in for a null section
// (as for a key before any section), so the file and text readers' outputs compare as plain string
// lists.
void collect(const char* section, const char* key, const char* value, void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back(std::string(section ? section : "-") + "|" + key + "|" +
                                                           value);
}

}  // namespace

// For each text, the same bytes go to a file and straight to the in-memory reader, and both the
// return codes and everything reported must agree.
TEST(FuzzEntryPoints, InMemoryReadersMatchTheFileReaders) {
    qvtest::TempDir dir("fuzzentry");
    const std::string path = dir.file("in.ini");
    // The literals use the s suffix, so the text with a zero byte keeps what follows it; the
    // in-memory readers get data() and size(), not a NUL-terminated string.
    for (const std::string& text : kTexts) {
        SCOPED_TRACE(text);
        qvtest::write_file(path, text);

        std::vector<std::string> from_file, from_text;
        EXPECT_EQ(qini_read(path.c_str(), collect, &from_file, nullptr),
                  qini_read_text(text.data(), text.size(), collect, &from_text, nullptr));
        EXPECT_EQ(from_file, from_text);

        HostConfig file_config, text_config;
        std::vector<std::string> file_errors, text_errors;
        // The text check is given the same path, so error messages that name the file can match
        // word for word.
        EXPECT_EQ(config_check(path, &file_config, &file_errors),
                  config_check_text(path, text, &text_config, &text_errors));
        EXPECT_EQ(file_errors, text_errors);
        EXPECT_EQ(file_config.devices.size(), text_config.devices.size());
        EXPECT_EQ(file_config.plugin_dir, text_config.plugin_dir);

        pd_ini* loaded = pd_ini_new();
        pd_ini* parsed = pd_ini_new();
        // Value-initialised, so a line a reader leaves unset still compares equal.
        pd_ini_detail load_detail{}, parse_detail{};
        EXPECT_EQ(pd_ini_load_detail(loaded, path.c_str(), nullptr, &load_detail),
                  pd_ini_parse_detail(parsed, text.data(), text.size(), &parse_detail));
        EXPECT_EQ(load_detail.line, parse_detail.line);
        // A fresh pair of pd_ini objects per text keeps one text's entries from carrying into the
        // next comparison.
        pd_ini_free(loaded);
        pd_ini_free(parsed);
    }
}
