// Runs a fuzz harness over every file of the folders (or files) named on the
// command line, as the fuzzing engine would run them one by one. Used by the
// normal build, so every corpus and regression input stays a test.
// "--optional PATH" names a folder that may be missing (an empty regression
// folder is not kept by git).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

static bool run_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.string().c_str());
        return false;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An exact-size heap copy, so a sanitizer build sees any read past its end.
    auto* copy = new uint8_t[bytes.size()];
    std::copy(bytes.begin(), bytes.end(), copy);
    LLVMFuzzerTestOneInput(copy, bytes.size());
    delete[] copy;
    return true;
}

int main(int argc, char** argv) {
    int files = 0;
    bool ok = true;
    for (int i = 1; i < argc; i++) {
        bool optional = std::string(argv[i]) == "--optional" && i + 1 < argc;
        if (optional) i++;
        fs::path p(argv[i]);
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            std::vector<fs::path> names;
            for (const auto& e : fs::directory_iterator(p))
                if (e.is_regular_file()) names.push_back(e.path());
            std::sort(names.begin(), names.end());
            for (const auto& n : names) {
                ok = run_file(n) && ok;
                files++;
            }
        } else if (fs::exists(p, ec)) {
            ok = run_file(p) && ok;
            files++;
        } else if (!optional) {
            std::fprintf(stderr, "no such input: %s\n", argv[i]);
            ok = false;
        }
    }
    std::printf("%d inputs run\n", files);
    return ok && files > 0 ? 0 : 1;
}
