// Helpers shared by the fuzz harnesses: a private temporary directory, and
// streams over the fuzz bytes for parsers that read or write a FILE.
#ifndef QV_FUZZ_UTIL_H
#define QV_FUZZ_UTIL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qvfuzz {

// A directory made once per process with mkdtemp (removed at exit).
const std::string& temp_dir();

// Writes the bytes to path (replacing it); false on failure.
bool write_file(const std::string& path, const uint8_t* data, size_t size);

// A stream that reads the bytes, kept by the caller until it is closed
// (in memory where the C library can; a temporary file elsewhere); null on
// failure. Close it with fclose.
FILE* read_stream(const uint8_t* data, size_t size);

// A stream that takes whatever is written to it and drops it; one for the
// process, never closed.
FILE* null_stream();

}  // namespace qvfuzz

#endif
