// Opening files and devices by UTF-8 name.
#include "helpers.h"

#include <cerrno>

#include "platform/file.h"

extern "C" {

// An invalid name never reaches plat_open: -1 with errno EILSEQ.
int open_file_utf8(const char* name, int flags, int mode) {
    if (!utf8_valid(name)) {
        errno = EILSEQ;
        return -1;
    }
    return plat_open(name, flags, mode);
}

// Checks the mode text as well as the name; either being invalid returns null with EILSEQ.
FILE* fopen_utf8(const char* name, const char* mode) {
    if (!utf8_valid(name) || !utf8_valid(mode)) {
        errno = EILSEQ;
        return nullptr;
    }
    return plat_fopen(name, mode);
}

} // extern "C"
