// One client connection: login, then device-list, client-information and
// batch exchanges until the client leaves or breaks the protocol.
#ifndef QV_HOST_SESSION_H
#define QV_HOST_SESSION_H

#include <cstddef>
#include <cstdint>
#include <string>

class HostLimits;

struct SessionSettings {
    bool challenge = false;
    std::string challenge_dir;  // private directory for challenge files
    int timeout_ms = 10000;     // the whole login, and silence inside an exchange
    // Slots, failed-login slow-down and memory budgets; null: the defaults
    // of an empty configuration, and no slot accounting.
    HostLimits* limits = nullptr;
};

// Serves the client on socket until it leaves; never closes the socket.
// number identifies the client in the log, peer is its IPv4 address. With
// settings.limits, the connection was counted as logging in (begin_login)
// and is counted out when it ends.
void serve_client(int socket, unsigned number, const SessionSettings& settings, uint32_t peer = 0);
// The same over the size bytes at data as what the client sends; what the
// host answers is dropped (session_bytes.cpp, for fuzzing).
void serve_client_bytes(const uint8_t* data, size_t size, unsigned number, const SessionSettings& settings,
                        uint32_t peer = 0);

#endif
