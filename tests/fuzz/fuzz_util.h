// Helpers shared by the fuzz harnesses: a private temporary directory and a
// peer that serves the fuzz bytes on a connected socket.
#ifndef QV_FUZZ_UTIL_H
#define QV_FUZZ_UTIL_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvfuzz {

// A directory made once per process with mkdtemp (removed at exit).
const std::string& temp_dir();

// Writes the bytes to path (replacing it); false on failure.
bool write_file(const std::string& path, const uint8_t* data, size_t size);

// Plays the other end of a connection on a thread: writes the bytes, then
// shuts down its sending side, and reads (and drops) everything that comes
// until the peer closes. Reading and writing are interleaved, so neither
// side can block the other on full socket buffers.
class Peer {
public:
    // Takes ownership of fd.
    Peer(int fd, const uint8_t* data, size_t size);
    // Waits for the thread and closes the socket.
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace qvfuzz

#endif
