/*
 * Implements the harness helpers. temp_dir() lazily creates one directory per process, held in a
 * function-local static that removes the directory with everything in it at exit. write_file()
 * replaces a file with the given bytes. read_stream() gives a FILE that reads the fuzz bytes,
 * using fmemopen where available and a tmpfile copy on Windows. null_stream() gives one shared
 * sink that drops whatever is written to it.
 */
#include "fuzz_util.h"

#include <stdlib.h>

#include <filesystem>
#include <random>
#include <vector>

namespace qvfuzz {

namespace {

// path stays empty when no directory could be made; the destructor then removes nothing and
// temp_dir() returns an empty string.
struct TempDir {
    std::string path;
    TempDir() {
#ifdef _WIN32
        // A fresh name under the system's temporary folder.
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        std::random_device random;
        // Up to 100 random names are tried. create_directory returns false for a name that already
        // exists, so a collision just moves on to the next number.
        for (int i = 0; i < 100 && path.empty(); ++i) {
            std::filesystem::path p = base / ("qvfuzz-" + std::to_string(random()));
            if (std::filesystem::create_directory(p, ec)) path = p.string();
        }
#else
        const char* base = std::getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp. mkdtemp rewrites the six X's in place, so
        // it needs a writable, NUL-terminated copy of the pattern.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qvfuzz-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path = buf.data();
#endif
    }
    ~TempDir() {
        if (path.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

const std::string& temp_dir() {
    // Built on the first call and destroyed at process exit, which is when the directory is
    // removed.
    static TempDir dir;
    return dir.path;
}

bool write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // An empty write counts as done without calling fwrite. The result of fclose still decides,
    // since buffered bytes can fail only when flushed.
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

FILE* read_stream(const uint8_t* data, size_t size) {
#ifdef _WIN32
    FILE* f = std::tmpfile();
    // The stream is rewound so reads start at the first byte; a failed write or seek closes the
    // file and gives null.
    if (f && ((size > 0 && std::fwrite(data, 1, size, f) != size) || std::fseek(f, 0, SEEK_SET) != 0)) {
        std::fclose(f);
        return nullptr;
    }
    return f;
#else
    // fmemopen wants a buffer it may write to and at least one byte.
    static const uint8_t nothing = 0;
    return fmemopen(const_cast<uint8_t*>(size > 0 ? data : &nothing), size, "rb");
#endif
}

FILE* null_stream() {
#ifdef _WIN32
    // Opened once. If the open fails, every call returns null.
    static FILE* sink = std::fopen("NUL", "wb");
#else
    static FILE* sink = std::fopen("/dev/null", "wb");
#endif
    return sink;
}

}  // namespace qvfuzz
