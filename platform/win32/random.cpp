// Random bytes on Windows: the system's preferred generator (BCryptGenRandom).
#include "platform/random.h"

#include "win_internal.h"

#include <bcrypt.h>

extern "C" {

int plat_random_bytes(void* buffer, size_t n) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (n > 0) {
        ULONG chunk = n > 0x100000 ? 0x100000 : static_cast<ULONG>(n);
        if (BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return -1;
        p += chunk;
        n -= chunk;
    }
    return 0;
}

}  // extern "C"
