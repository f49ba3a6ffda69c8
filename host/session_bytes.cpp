// serve_client over bytes in memory instead of a socket: the whole session
// (login, command headers, every exchange's decoding and the work it asks
// for) without a system call of its own, for the fuzz harness.
#include <memory>

#include "session.h"
#include "session_internal.h"

void serve_client_bytes(const uint8_t* data, size_t size, unsigned number, const SessionSettings& settings,
                        uint32_t peer) {
    auto conn = std::make_unique<SessionConn>(data, size);
    serve_connection(*conn, number, settings, peer);
}
