// The null-modem pairs of COM ports that the Windows build's serial tests
// run on (made by tests/support/com-pairs, named in QV_COM_PAIRS as
// "COM1:COM2,COM3:COM4"): what is written to one end of a pair is read at
// the other.
#ifndef QV_TESTS_SUPPORT_COM_PAIR_H
#define QV_TESTS_SUPPORT_COM_PAIR_H

#include <cstdlib>
#include <mutex>
#include <string>

namespace qvtest {

struct ComPair {
    std::string near_end; // the port the code under test opens
    std::string far_end;  // the port the test (or a simulator) serves
};

// Pair number n (from 0); false when there is no such pair.
inline bool com_pair(int n, ComPair* out) {
    const char* env = std::getenv("QV_COM_PAIRS");
    std::string list = env ? env : "";
    size_t start = 0;
    for (int i = 0; i < n && start != std::string::npos; i++) {
        start = list.find(',', start);
        if (start != std::string::npos) start++;
    }
    if (start == std::string::npos || start >= list.size()) return false;
    std::string item = list.substr(start, list.find(',', start) - start);
    size_t colon = item.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == item.size()) return false;
    out->near_end = item.substr(0, colon);
    out->far_end = item.substr(colon + 1);
    return true;
}

// Takes the first pair no other part of this test program holds; its
// number (release it with release_com_pair), or -1 when all are taken.
inline std::mutex& com_pairs_mutex() {
    static std::mutex m;
    return m;
}
inline bool* com_pairs_held() {
    static bool held[8] = {};
    return held;
}
inline int claim_com_pair(ComPair* out) {
    std::lock_guard<std::mutex> g(com_pairs_mutex());
    for (int n = 0; n < 8; n++) {
        if (com_pairs_held()[n] || !com_pair(n, out)) continue;
        com_pairs_held()[n] = true;
        return n;
    }
    return -1;
}
inline void release_com_pair(int n) {
    std::lock_guard<std::mutex> g(com_pairs_mutex());
    if (n >= 0 && n < 8) com_pairs_held()[n] = false;
}

} // namespace qvtest

#endif
