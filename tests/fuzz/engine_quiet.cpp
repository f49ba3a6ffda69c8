// Linked into the libFuzzer programs only (not into the corpus replays).
// The engines print their diagnostics and the host its log one flushed line
// at a time, so a harness spent up to a third of its time in write calls
// for text nobody reads. Before the first input, standard output and error
// are pointed at a stream that drops what it is given. libFuzzer took its
// own copy of the error stream before this runs, and the sanitizers write
// their reports to the descriptor, so no report is lost.
// QV_FUZZ_VERBOSE=1 in the environment keeps the harness's output.
#include <cstdio>
#include <cstdlib>

#if defined(__GLIBC__)
namespace {
ssize_t drop(void*, const char*, size_t size) { return static_cast<ssize_t>(size); }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* verbose = std::getenv("QV_FUZZ_VERBOSE");
    if (verbose && *verbose && *verbose != '0') return 0;
    cookie_io_functions_t io{};
    io.write = drop;
    if (FILE* sink = fopencookie(nullptr, "w", io)) {
        stdout = sink;
        stderr = sink;
    }
    return 0;
}
#endif
