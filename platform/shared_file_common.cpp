// The record of a replacement, the same on every system (shared_file_internal.h).
#include "platform/shared_file_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
// Returns a malloc'd copy of s including its terminator, or null when memory runs out; the caller
// frees it with free.
char* copy_text(const char* s) {
    size_t n = std::strlen(s) + 1;
    char* out = static_cast<char*>(std::malloc(n));
    if (out) std::memcpy(out, s, n);
    return out;
}
}  // namespace

// All three fields are stored before anything is checked, so one test covers a null stream and
// either failed copy; on failure the stream is closed and plat_replacement_clear frees whichever
// copy was made.
bool plat_replacement_fill(PlatReplacement* r, FILE* file, const std::string& temp, const char* path) {
    r->file = file;
    r->temp = copy_text(temp.c_str());
    r->path = copy_text(path);
    if (r->file && r->temp && r->path) return true;
    if (r->file) std::fclose(r->file);
    r->file = nullptr;
    plat_replacement_clear(r);
    return false;
}

void plat_replacement_clear(PlatReplacement* r) {
    std::free(r->temp);
    std::free(r->path);
    r->file = nullptr;
    r->temp = r->path = nullptr;
}

// The stream is flushed before it is closed so that a buffered write error is seen. errno is reset
// so that a failure that sets no errno reports EIO, and ferror catches an earlier failed write.
// fclose always runs, but its error counts only when flushing succeeded.
int plat_replacement_close(PlatReplacement* r) {
    int err = 0;
    errno = 0;
    if (std::fflush(r->file) != 0) err = errno ? errno : EIO;
    else if (std::ferror(r->file)) err = EIO;
    if (std::fclose(r->file) != 0 && !err) err = errno ? errno : EIO;
    r->file = nullptr;
    return err;
}
