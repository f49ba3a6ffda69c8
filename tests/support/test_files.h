// Small file helpers shared by the tests: a temporary directory removed with
// everything in it, and whole-file reads and writes in binary.
#ifndef QV_TEST_FILES_H
#define QV_TEST_FILES_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#ifdef _WIN32
#include <random>
#else
#include <unistd.h>
#endif

namespace qvtest {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "qvtest") {
#ifdef _WIN32
        // The system's folder for temporary files, a new name in it.
        std::error_code ec;
        const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        std::random_device random;
        for (int i = 0; !ec && path_.empty() && i < 100; ++i) {
            const std::filesystem::path p = base / (prefix + "_" + std::to_string(random()));
            if (std::filesystem::create_directory(p, ec)) path_ = p.generic_string();
        }
#else
        std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
        if (mkdtemp(tmpl.data())) path_ = tmpl;
#endif
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The whole file, or "" when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline bool file_exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

} // namespace qvtest

#endif
