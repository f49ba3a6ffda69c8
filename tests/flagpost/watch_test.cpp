// The directory watcher on a real directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/watch.h"

namespace {

class Watch : public ::testing::Test {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/watchXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        plat_watch_close(w_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string path(const std::string& n) const { return dir_ + "/" + n; }
    void touch(const std::string& n) const { std::ofstream(path(n)) << ""; }
    static void collect(void* user, const char* name) {
        static_cast<std::vector<std::string>*>(user)->push_back(name);
    }
    int read(std::vector<std::string>& names) { return plat_watch_read(w_, collect, &names); }

    std::string dir_;
    PlatWatch* w_ = nullptr;
};

TEST_F(Watch, ReportsCreatedAndMovedInNamesOnly) {
    touch("before");
    touch("elsewhere.tmp");
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    w_ = plat_watch_open(dir_.c_str());
    ASSERT_NE(w_, nullptr);
    EXPECT_EQ(plat_watch_wait(w_, 0), PLAT_WATCH_TIMEOUT);
    touch("created");
    ASSERT_EQ(std::rename(path("elsewhere.tmp").c_str(), path("moved").c_str()), 0);
    ASSERT_EQ(std::remove(path("before").c_str()), 0);  // not an added name
    touch("sub/deeper");                                  // not in this directory
    ASSERT_EQ(mkdir(path("netflag3.tr2").c_str(), 0755), 0);  // a directory: not a name here
    ASSERT_EQ(plat_watch_wait(w_, 1000), PLAT_WATCH_READY);
    std::vector<std::string> names;
    EXPECT_EQ(read(names), PLAT_WATCH_OK);
    EXPECT_EQ(names, (std::vector<std::string>{"created", "moved"}));
    names.clear();
    EXPECT_EQ(read(names), PLAT_WATCH_OK);  // nothing pending
    EXPECT_TRUE(names.empty());
}

TEST_F(Watch, AScanListsTheNamesThatAreNotDirectories) {
    touch("a");
    ASSERT_EQ(symlink("/nowhere", path("link").c_str()), 0);
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    std::vector<std::string> names;
    EXPECT_EQ(plat_watch_scan(dir_.c_str(), collect, &names), PLAT_WATCH_OK);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "link"}));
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
    ASSERT_EQ(rmdir(dir_.c_str()), 0);
    ASSERT_EQ(plat_watch_wait(w_, 1000), PLAT_WATCH_READY);
    std::vector<std::string> names;
    EXPECT_EQ(read(names), PLAT_WATCH_FAILED);
    EXPECT_EQ(read(names), PLAT_WATCH_FAILED);  // stays failed
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);     // for TearDown
}

TEST_F(Watch, RefusesWhatIsNotADirectory) {
    touch("file");
    EXPECT_EQ(plat_watch_open(path("file").c_str()), nullptr);
    EXPECT_EQ(plat_watch_open(path("missing").c_str()), nullptr);
    EXPECT_EQ(plat_watch_open("/tmp/\xff\xfe"), nullptr);
}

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

}  // namespace
