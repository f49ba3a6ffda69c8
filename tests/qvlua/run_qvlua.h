// Runs build/bin/qvlua (or another program of this build) as a child process
// with its standard output and error captured apart, in a temp dir.
#ifndef QV_TESTS_QVLUA_RUN_H
#define QV_TESTS_QVLUA_RUN_H

#include <string>
#include <vector>

namespace qvtest {

struct Outcome {
    int status = -1000;  // exit status; minus the signal; -1000 when it had to be killed
    std::string out;     // standard output
    std::string err;     // standard error
};

// A fresh directory under the system's temp dir, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    bool write(const std::string& name, const std::string& content) const;
    std::string read(const std::string& name) const;

private:
    std::string path_;
};

// Runs argv (argv[0] a path) with env ("NAME=value") added, at most
// timeout_ms, capturing both streams into files of dir.
Outcome run_program(const TempDir& dir, const std::vector<std::string>& argv,
                    const std::vector<std::string>& env = {}, int timeout_ms = 20000);

// qvlua with these arguments.
Outcome run_qvlua(const TempDir& dir, const std::vector<std::string>& args,
                  const std::vector<std::string>& env = {});

// Writes script to dir/name and runs qvlua on it.
Outcome run_script(const TempDir& dir, const std::string& script,
                   const std::vector<std::string>& env = {}, const std::string& name = "script.lua");

std::string qvlua_path();
std::string read_whole_file(const std::string& path);

}  // namespace qvtest

#endif
