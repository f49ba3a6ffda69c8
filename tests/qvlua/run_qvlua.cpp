/*
 * Creates a randomly named scratch directory that is removed again on destruction, and runs a
 * program as a child process whose standard output and error go to two files in that directory.
 * run_script writes the script file and calls run_qvlua, which puts the qvlua path in front of the
 * arguments and calls run_program. run_program waits for the child, then reads both files back
 * through stream_text.
 */
#include "tests/qvlua/run_qvlua.h"

#include "platform/process.h"
#include "tests/support/stream_text.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace qvtest {

TempDir::TempDir() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    std::random_device random;
    // Up to 100 random names are tried; if the temp path cannot be found or every try fails, path_
    // stays empty and the destructor removes nothing.
    for (int i = 0; !ec && path_.empty() && i < 100; ++i) {
        const std::filesystem::path p = base / ("qvlua-test-" + std::to_string(random()));
        if (std::filesystem::create_directory(p, ec)) path_ = p.generic_string();
    }
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

bool TempDir::write(const std::string& name, const std::string& content) const {
    std::ofstream f(file(name), std::ios::binary);
    f << content;
    // A failed open or write leaves the stream in a failed state, so this gives false.
    return static_cast<bool>(f);
}

std::string TempDir::read(const std::string& name) const { return read_whole_file(file(name)); }

std::string read_whole_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

Outcome run_program(const TempDir& dir, const std::vector<std::string>& argv,
                    const std::vector<std::string>& env, int timeout_ms) {
    std::string out = dir.file("stdout.txt"), err = dir.file("stderr.txt");
    std::error_code ec;
    // Each run in the directory reuses these two names, so old files are removed first and only
    // this run's output is read back.
    std::filesystem::remove(out, ec);
    std::filesystem::remove(err, ec);
    std::vector<const char*> args;
    for (const auto& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    std::vector<const char*> env_add;
    for (const auto& e : env) env_add.push_back(e.c_str());
    env_add.push_back(nullptr);

    Outcome o;
    long pid = plat_process_start_io(args.data(), env_add.data(), out.c_str(), err.c_str());
    // A failed start gives the default Outcome: status -1000 and both streams empty.
    if (pid <= 0) return o;
    int status = 0;
    // Only a result of 1 means the child ended in time; otherwise it is killed and reaped, and
    // status stays -1000 while its output so far is still read.
    if (plat_process_wait(pid, timeout_ms, &status) == 1) {
        o.status = status;
    } else {
        plat_process_kill(pid);
        plat_process_wait(pid, -1, &status);
    }
    o.out = stream_text(read_whole_file(out));
    o.err = stream_text(read_whole_file(err));
    return o;
}

std::string qvlua_path() { return std::string(QV_BIN_DIR) + "/qvlua"; }

Outcome run_qvlua(const TempDir& dir, const std::vector<std::string>& args,
                  const std::vector<std::string>& env) {
    std::vector<std::string> argv{qvlua_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(dir, argv, env);
}

Outcome run_script(const TempDir& dir, const std::string& script,
                   const std::vector<std::string>& env, const std::string& name) {
    dir.write(name, script);
    return run_qvlua(dir, {dir.file(name)}, env);
}

}  // namespace qvtest
