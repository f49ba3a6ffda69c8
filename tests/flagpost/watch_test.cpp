// The directory watcher on a real directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/watch.h"
#include "tests/support/system.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;

class Watch : public ::testing::Test {
public:
    void SetUp() override {
        tmp_ = std::make_unique<qvtest::TempDir>("watch");
        dir_ = tmp_->path();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        plat_watch_close(w_);
        tmp_.reset();
    }
    std::string path(const std::string& n) const { return dir_ + "/" + n; }
    void touch(const std::string& n) const { std::ofstream(path(n)) << ""; }
    bool mkdir(const std::string& p) const { return fs::create_directory(p); }
    static void collect(void* user, const char* name) {
        static_cast<std::vector<std::string>*>(user)->push_back(name);
    }
    int read(std::vector<std::string>& names) { return plat_watch_read(w_, collect, &names); }
    // Reads batch after batch until no change comes for a while (the system
    // may hand the changes over in several batches).
    int read_all(std::vector<std::string>& names) {
        int r = PLAT_WATCH_OK;
        while (r == PLAT_WATCH_OK && plat_watch_wait(w_, 300) == PLAT_WATCH_READY) r = read(names);
        return r;
    }

    std::unique_ptr<qvtest::TempDir> tmp_;
    std::string dir_;
    PlatWatch* w_ = nullptr;
};

TEST_F(Watch, ReportsCreatedAndMovedInNamesOnly) {
    touch("before");
    touch("elsewhere.tmp");
    ASSERT_TRUE(mkdir(path("sub")));
    w_ = plat_watch_open(dir_.c_str());
    ASSERT_NE(w_, nullptr);
    EXPECT_EQ(plat_watch_wait(w_, 0), PLAT_WATCH_TIMEOUT);
    touch("created");
    ASSERT_EQ(std::rename(path("elsewhere.tmp").c_str(), path("moved").c_str()), 0);
    ASSERT_EQ(std::remove(path("before").c_str()), 0);  // not an added name
    touch("sub/deeper");                                  // not in this directory
    ASSERT_TRUE(mkdir(path("netflag3.tr2")));  // a directory: not a name here
    ASSERT_EQ(plat_watch_wait(w_, 1000), PLAT_WATCH_READY);
    std::vector<std::string> names;
    EXPECT_EQ(read_all(names), PLAT_WATCH_OK);
    EXPECT_EQ(names, (std::vector<std::string>{"created", "moved"}));
    names.clear();
    EXPECT_EQ(read(names), PLAT_WATCH_OK);  // nothing pending
    EXPECT_TRUE(names.empty());
}

TEST_F(Watch, AScanListsTheNamesThatAreNotDirectories) {
    touch("a");
    std::vector<std::string> expected{"a"};
#ifndef _WIN32  // a dangling link is a name too (Windows links need privileges)
    fs::create_symlink("/nowhere", path("link"));
    expected.push_back("link");
#endif
    ASSERT_TRUE(mkdir(path("sub")));
    std::vector<std::string> names;
    EXPECT_EQ(plat_watch_scan(dir_.c_str(), collect, &names), PLAT_WATCH_OK);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(plat_watch_scan(path("missing").c_str(), collect, &names), PLAT_WATCH_FAILED);
}

TEST_F(Watch, WaitsAtMostTheGivenTime) {
    w_ = plat_watch_open((dir_ + "/").c_str());
    ASSERT_NE(w_, nullptr);
    uint64_t start = plat_monotonic_ms();
    EXPECT_EQ(plat_watch_wait(w_, 50), PLAT_WATCH_TIMEOUT);
    uint64_t took = plat_monotonic_ms() - start;
    EXPECT_GE(took, 45u);
    EXPECT_LT(took, 1000u);
}

TEST_F(Watch, ADirectoryThatGoesAwayFailsTheWatch) {
    w_ = plat_watch_open(dir_.c_str());
    ASSERT_NE(w_, nullptr);
    ASSERT_TRUE(fs::remove(dir_));
    if (qvtest::under_wine())
        GTEST_SKIP() << "wine keeps a deleted directory that is open until its last handle closes, and tells no one";
    ASSERT_EQ(plat_watch_wait(w_, 2000), PLAT_WATCH_READY);
    std::vector<std::string> names;
    EXPECT_EQ(read_all(names), PLAT_WATCH_FAILED);
    EXPECT_EQ(read(names), PLAT_WATCH_FAILED);  // stays failed
}

TEST_F(Watch, ADirectoryMovedAwayFailsTheWatch) {
    ASSERT_TRUE(mkdir(path("watched")));
    w_ = plat_watch_open(path("watched").c_str());
    ASSERT_NE(w_, nullptr);
    ASSERT_EQ(std::rename(path("watched").c_str(), path("moved").c_str()), 0);
    ASSERT_EQ(plat_watch_wait(w_, 300), PLAT_WATCH_READY);
    std::vector<std::string> names;
    EXPECT_EQ(read_all(names), PLAT_WATCH_FAILED);
}

TEST_F(Watch, RefusesWhatIsNotADirectory) {
    touch("file");
    EXPECT_EQ(plat_watch_open(path("file").c_str()), nullptr);
    EXPECT_EQ(plat_watch_open(path("missing").c_str()), nullptr);
    EXPECT_EQ(plat_watch_open("/tmp/\xff\xfe"), nullptr);
}

#ifndef _WIN32
TEST_F(Watch, AnOverflowIsTooManyChanges) {
    long limit = 0;
    if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
        if (std::fscanf(f, "%ld", &limit) != 1) limit = 0;
        std::fclose(f);
    }
    if (limit <= 0 || limit > 20000) GTEST_SKIP() << "queue limit " << limit;
    w_ = plat_watch_open(dir_.c_str());
    ASSERT_NE(w_, nullptr);
    // Renaming one file back and forth adds a name each time without
    // filling the directory.
    touch("a");
    for (long i = 0; i <= limit / 2 + 1; ++i) {
        ASSERT_EQ(std::rename(path("a").c_str(), path("b").c_str()), 0);
        ASSERT_EQ(std::rename(path("b").c_str(), path("a").c_str()), 0);
    }
    // One batch of records per read; the overflow comes after the records
    // that fitted in the queue, which are all still handed over.
    std::vector<std::string> names;
    int r = PLAT_WATCH_OK;
    for (long reads = 0; r == PLAT_WATCH_OK && reads <= limit; ++reads) r = read(names);
    EXPECT_EQ(r, PLAT_WATCH_OVERFLOW);
    EXPECT_GE(names.size(), static_cast<size_t>(limit) - 1);
    touch("later");
    names.clear();
    EXPECT_EQ(read(names), PLAT_WATCH_OK);
    EXPECT_EQ(names, std::vector<std::string>{"later"});
}
#else
// More changes than the 2000-byte buffer holds between two reads are "too
// many changes"; the watch goes on with the next name.
TEST_F(Watch, AnOverflowIsTooManyChanges) {
    w_ = plat_watch_open(dir_.c_str());
    ASSERT_NE(w_, nullptr);
    // 80 records of about 100 bytes each.
    for (int i = 0; i < 80; ++i) touch("a-name-of-forty-characters-for-the-records-" + std::to_string(i));
    std::vector<std::string> names;
    int r = PLAT_WATCH_OK;
    for (int reads = 0; r == PLAT_WATCH_OK && reads < 100; ++reads) {
        plat_watch_wait(w_, 200);
        r = read(names);
    }
    if (r == PLAT_WATCH_OK && qvtest::under_wine())
        GTEST_SKIP() << "wine keeps every change until it is read: no overflow to see";
    EXPECT_EQ(r, PLAT_WATCH_OVERFLOW);
    touch("later");
    ASSERT_EQ(plat_watch_wait(w_, 2000), PLAT_WATCH_READY);
    names.clear();
    EXPECT_EQ(read(names), PLAT_WATCH_OK);
    EXPECT_EQ(names, std::vector<std::string>{"later"});
}
#endif

}  // namespace
