// --version and --help of the project's programs.
#include "base/program.h"

#include <cstdio>
#include <cstring>

extern "C" {

const char* qv_version(void) { return QV_VERSION_TEXT; }

// Only a single argument counts, so "prog --help extra" prints nothing and gives 0. The usage text
// goes out as given, so it must carry its own line end.
int program_info_asked(int argc, char** argv, const char* name, const char* usage) {
    if (argc != 2 || !argv[1]) return 0;
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s %s\n", name, qv_version());
        return 1;
    }
    if (std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage, stdout);
        return 1;
    }
    return 0;
}

}  // extern "C"
