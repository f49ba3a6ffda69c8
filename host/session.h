// One client connection: login, then device-list, client-information and
// batch exchanges until the client leaves or breaks the protocol.
#ifndef QV_HOST_SESSION_H
#define QV_HOST_SESSION_H

#include <string>

struct SessionSettings {
    bool challenge = false;
    std::string challenge_dir;  // private directory for challenge files
    int timeout_ms = 10000;     // login, and silence inside an exchange
};

// Serves the client on socket until it leaves; never closes the socket.
// number identifies the client in the log.
void serve_client(int socket, unsigned number, const SessionSettings& settings);

#endif
