// Random bytes on POSIX: getrandom(2).
#include "platform/random.h"

#include <cerrno>

#include <sys/random.h>

extern "C" {

// getrandom may return fewer bytes than asked, so the loop fills the rest, retrying on EINTR. Any
// other failure returns -1 with the buffer only partly filled.
int plat_random_bytes(void* buffer, size_t n) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (n > 0) {
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return 0;
}

}  // extern "C"
