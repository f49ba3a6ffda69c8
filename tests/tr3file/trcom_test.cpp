// The requesting engine against a responder scripted in the test. The
// engine's pause between polls is replaced by the responder, so every
// "100 ms" of the flush is one step of the script and no test waits.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "networks/tr3file/trcom.h"
#include "tests/support/test_files.h"

namespace {

using qvtest::read_file;
using qvtest::write_file;
using qvtest::file_exists;




// Splits a request file into its lines; every line must end in CR LF.
std::vector<std::string> crlf_lines(const std::string& bytes) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t end = bytes.find("\r\n", pos);
        if (end == std::string::npos) {
            ADD_FAILURE() << "line without CR LF: " << bytes.substr(pos);
            break;
        }
        lines.push_back(bytes.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

class TrcomTest : public ::testing::Test {
public:
    void SetUp() override {
        tmp_ = std::make_unique<qvtest::TempDir>("trcom");
        dir_ = tmp_->path();
        ASSERT_FALSE(dir_.empty());
        engine_ = trcom_new();
        ASSERT_NE(engine_, nullptr);
        engine_->sleep = &TrcomTest::on_sleep;
        engine_->sleep_context = this;
        trcom_configure(engine_, dir_.c_str(), 3, 20);  // no trailing '/': one is added
    }
    void TearDown() override {
        trcom_free(engine_);
        tmp_.reset();
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // The responder: called at every pause of the flush. When the request
    // flag is there it takes the request file, hands its lines to answer()
    // and raises the result flag the way the other side does.
    static void on_sleep(void* self, unsigned ms) {
        auto* t = static_cast<TrcomTest*>(self);
        EXPECT_EQ(ms, 100u);
        ++t->pauses_;
        if (!file_exists(t->path("netflag3.tr2"))) return;
        std::vector<std::string> lines = crlf_lines(read_file(t->path("net3.tr2")));
        t->requests_.push_back(lines);
        if (!t->answer) return;
        std::string out;
        for (const std::string& l : lines) out += t->answer(l);
        write_file(t->path("rcx3.tr2"), out);
        std::remove(t->path("netflag3.tr2").c_str());
        std::remove(t->path("net3.tr2").c_str());
        write_file(t->path("rcxflag3.tr_"), "");
        std::rename(t->path("rcxflag3.tr_").c_str(), t->path("rcxflag3.tr2").c_str());
    }

    std::unique_ptr<qvtest::TempDir> tmp_;
    std::string dir_;
    Tr3Engine* engine_ = nullptr;
    int pauses_ = 0;
    std::vector<std::vector<std::string>> requests_;  // lines of each request file
    std::function<std::string(const std::string&)> answer;
};

TEST_F(TrcomTest, ConfigureEnsuresTheTrailingSlash) {
    EXPECT_EQ(std::string(engine_->directory), dir_ + "/");
    EXPECT_EQ(engine_->file_number, 3);
    EXPECT_EQ(engine_->timeout_ms, 20000);
    trcom_configure(engine_, (dir_ + "/").c_str(), 1, -5);
    EXPECT_EQ(std::string(engine_->directory), dir_ + "/");
    EXPECT_EQ(engine_->timeout_ms, 0);
}

TEST_F(TrcomTest, WritesRequestLinesAndAppliesTheAnswers) {
    trcom_queue(engine_, "12", 5, 'A', QV_WRITE, 21.5);
    trcom_queue(engine_, "12", 123, 0, QV_READ, 0);
    trcom_queue(engine_, "3", 7, 0, QV_WRITE, -0.25);
    trcom_queue(engine_, "12", 8, 'B', QV_READ, 0);
    answer = [](const std::string& line) {
        if (line == "12:A05=21.5") return std::string("12:A05=21.5\r\n");
        if (line == "12:123") return std::string("12:123=7.25\r\n");
        if (line == "12:B08") return std::string("12:B08=1e+06\r\n");
        return "FAILED: " + line + ": Device not found\r\n";
    };
    EXPECT_EQ(trcom_flush(engine_), TRCOM_DONE);
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0], (std::vector<std::string>{"12:A05=21.5", "12:123", "3:07=-0.2", "12:B08"}));
    double v = 0;
    EXPECT_EQ(trcom_lookup(engine_, "12", 5, 'A', &v), TRCOM_DONE);
    EXPECT_EQ(v, 21.5);
    EXPECT_EQ(trcom_lookup(engine_, "12", 123, 0, &v), TRCOM_DONE);
    EXPECT_EQ(v, 7.25);
    EXPECT_EQ(trcom_lookup(engine_, "12", 8, 'B', &v), TRCOM_DONE);
    EXPECT_EQ(v, 1e6);
    // A failure line carries no value: the request stays unanswered.
    EXPECT_EQ(trcom_lookup(engine_, "3", 7, 0, &v), TRCOM_NO_ANSWER);
    EXPECT_EQ(trcom_lookup(engine_, "12", 5, 'B', &v), TRCOM_NOT_IN_BATCH);
    EXPECT_EQ(trcom_lookup(engine_, "1", 5, 'A', &v), TRCOM_NOT_IN_BATCH);
    // Every exchange file is gone after the flush.
    for (const char* f : {"net3.tr2", "netflag3.tr2", "rcx3.tr2", "rcxflag3.tr2"}) EXPECT_FALSE(file_exists(path(f))) << f;
    trcom_reset(engine_);
    EXPECT_EQ(trcom_lookup(engine_, "12", 5, 'A', &v), TRCOM_NOT_IN_BATCH);
}

TEST_F(TrcomTest, ThreeHundredRequestsGoOutInThreeFiles) {
    for (int i = 0; i < 300; ++i) trcom_queue(engine_, "7", i, 'C', QV_READ, 0);
    answer = [](const std::string& line) {
        // 7:Cnn -> value nn / 2
        int sp = std::atoi(line.c_str() + 3);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s=%g\r\n", line.c_str(), sp / 2.0);
        return std::string(buf);
    };
    EXPECT_EQ(trcom_flush(engine_), TRCOM_DONE);
    ASSERT_EQ(requests_.size(), 3u);
    EXPECT_EQ(requests_[0].size(), 128u);
    EXPECT_EQ(requests_[1].size(), 128u);
    EXPECT_EQ(requests_[2].size(), 44u);
    EXPECT_EQ(requests_[0][0], "7:C00");
    EXPECT_EQ(requests_[1][0], "7:C128");
    EXPECT_EQ(requests_[2][43], "7:C299");
    for (int i = 0; i < 300; ++i) {
        double v = -1;
        ASSERT_EQ(trcom_lookup(engine_, "7", i, 'C', &v), TRCOM_DONE) << i;
        EXPECT_EQ(v, i / 2.0);
    }
}

TEST_F(TrcomTest, MissingLinesAndWrongLettersLeaveOutcomeFive) {
    trcom_queue(engine_, "12", 5, 'A', QV_READ, 0);
    trcom_queue(engine_, "12", 6, 'A', QV_READ, 0);
    trcom_queue(engine_, "12", 7, 'A', QV_READ, 0);
    trcom_queue(engine_, "123", 8, 0, QV_READ, 0);
    answer = [](const std::string& line) -> std::string {
        if (line == "12:A05") return "12:B05=1\r\n";   // wrong letter
        if (line == "12:A06") return "";               // no line at all
        if (line == "12:A07") return "12:A07\r\n";     // no value
        if (line == "123:08") return "12:08=3\r\n1234:08=3\r\n";  // other names
        return "";
    };
    EXPECT_EQ(trcom_flush(engine_), TRCOM_DONE);
    for (int sp : {5, 6, 7}) EXPECT_EQ(trcom_lookup(engine_, "12", sp, 'A', nullptr), TRCOM_NO_ANSWER) << sp;
    EXPECT_EQ(trcom_lookup(engine_, "123", 8, 0, nullptr), TRCOM_NO_ANSWER);
}

TEST_F(TrcomTest, NoAnswerTimesOutAndFreesTheBatch) {
    trcom_configure(engine_, dir_.c_str(), 3, 2);
    trcom_queue(engine_, "12", 5, 'A', QV_READ, 0);
    EXPECT_EQ(trcom_flush(engine_), TRCOM_TIMEOUT);
    EXPECT_EQ(pauses_, 20);  // 2 s in pauses of 100 ms
    EXPECT_EQ(trcom_lookup(engine_, "12", 5, 'A', nullptr), TRCOM_NOT_IN_BATCH);
    EXPECT_FALSE(file_exists(path("net3.tr2")));
    EXPECT_FALSE(file_exists(path("netflag3.tr2")));
}

TEST_F(TrcomTest, TimeoutZeroFailsEveryFlushAfterWritingTheRequests) {
    trcom_configure(engine_, dir_.c_str(), 3, 0);
    EXPECT_EQ(trcom_flush(engine_), TRCOM_TIMEOUT);  // nothing to send
    trcom_queue(engine_, "12", 5, 'A', QV_WRITE, 1.25);
    // Watch the request file go out: the first pass writes it.
    EXPECT_EQ(trcom_pass(engine_), TRCOM_WAITING);
    EXPECT_EQ(read_file(path("net3.tr2")), "12:A05=1.2\r\n");
    EXPECT_TRUE(file_exists(path("netflag3.tr2")));
    trcom_reset(engine_);
    trcom_queue(engine_, "12", 5, 'A', QV_WRITE, 1.25);
    testing::internal::CaptureStdout();
    EXPECT_EQ(trcom_flush(engine_), TRCOM_TIMEOUT);
    // The flush itself wrote the request before it gave up.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "trcom_send_request:\n  12:A05=1.2\n  1 requests sent\n");
    EXPECT_EQ(pauses_, 0);
    EXPECT_EQ(trcom_lookup(engine_, "12", 5, 'A', nullptr), TRCOM_NOT_IN_BATCH);
}

TEST_F(TrcomTest, FailuresOfTheExchangeFiles) {
    // An answer flag without its answer file.
    trcom_queue(engine_, "12", 5, 'A', QV_READ, 0);
    answer = nullptr;
    engine_->sleep = [](void* self, unsigned) {
        auto* t = static_cast<TrcomTest*>(self);
        write_file(t->path("rcxflag3.tr2"), "");
    };
    EXPECT_EQ(trcom_flush(engine_), TRCOM_ANSWER_MISSING);
    EXPECT_EQ(trcom_lookup(engine_, "12", 5, 'A', nullptr), TRCOM_NOT_IN_BATCH);
    EXPECT_FALSE(file_exists(path("rcxflag3.tr2")));

    // The request flag cannot be raised: a non-empty directory holds its name.
    ASSERT_TRUE(std::filesystem::create_directory(path("netflag3.tr2")));
    write_file(path("netflag3.tr2/x"), "");
    trcom_queue(engine_, "12", 5, 'A', QV_READ, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(trcom_flush(engine_), TRCOM_FLAG_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("trcom: rename failed: ", 0), 0u);
    EXPECT_EQ(trcom_lookup(engine_, "12", 5, 'A', nullptr), TRCOM_NOT_IN_BATCH);

    // A directory that does not exist: the request file cannot be created.
    trcom_configure(engine_, path("missing").c_str(), 3, 20);
    trcom_queue(engine_, "12", 5, 'A', QV_READ, 0);
    EXPECT_EQ(trcom_flush(engine_), TRCOM_NOT_WRITTEN);
}

TEST(Trcom, NoDirectoryBeforeConfigure) {
    Tr3Engine* e = trcom_new();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->timeout_ms, 5000);
    EXPECT_EQ(e->file_number, 1);
    trcom_queue(e, "12", 5, 'A', QV_READ, 0);
    EXPECT_EQ(trcom_flush(e), TRCOM_NOT_WRITTEN);
    // Nothing queued: nothing to write, so the flush succeeds.
    EXPECT_EQ(trcom_flush(e), TRCOM_DONE);
    trcom_free(e);
}

TEST_F(TrcomTest, RequestsThatCannotBeOneLineAreNotWritten) {
    trcom_queue(engine_, "12\n4", 5, 'A', QV_READ, 0);  // would add a request for node 4
    trcom_queue(engine_, "12", 5, '7', QV_READ, 0);     // would read setpoint 705
    trcom_queue(engine_, "12", -5, 0, QV_READ, 0);
    trcom_queue(engine_, "12", 5, 0, QV_WRITE, 1e300);  // longer than a line
    trcom_queue(engine_, "12", 6, 0, QV_READ, 0);
    answer = [](const std::string& line) { return line + "=1\r\n"; };
    EXPECT_EQ(trcom_flush(engine_), TRCOM_DONE);
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0], std::vector<std::string>{"12:06"});
    EXPECT_EQ(trcom_lookup(engine_, "12", 5, '7', nullptr), TRCOM_NO_ANSWER);
    EXPECT_EQ(trcom_lookup(engine_, "12", 6, 0, nullptr), TRCOM_DONE);
}

TEST_F(TrcomTest, LongNamesAreCutTo63Characters) {
    std::string name(80, 'n');
    trcom_queue(engine_, name.c_str(), 1, 0, QV_READ, 0);
    answer = [](const std::string& line) { return line + "=2\r\n"; };
    EXPECT_EQ(trcom_flush(engine_), TRCOM_DONE);
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0][0], std::string(63, 'n') + ":01");
    double v = 0;
    EXPECT_EQ(trcom_lookup(engine_, name.c_str(), 1, 0, &v), TRCOM_DONE);
    EXPECT_EQ(v, 2);
}

}  // namespace
