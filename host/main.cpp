// qvhost: the host daemon. Loads the plugins, creates the configured
// networks and serves clients on TCP, one thread per client, until it gets
// an interrupt or terminate signal.
//
//   qvhost [-c FILE] [-p PORT] [-h]
//
// Exit status: 0 after a clean stop, 1 for a bad command line, a bad
// configuration, a plugin that does not load, a port that cannot be
// opened, or a network that fails at stop (a final save). -p 0 takes any free port (the log names it).
#include <atomic>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <thread>

#include "config.h"
#include "log.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "platform/socket.h"
#include "runtime.h"
#include "session.h"

namespace {

// Upper bound on clients served at once; more are turned away.
const size_t MAX_CLIENTS = 256;

void usage(FILE* to) {
    std::fputs("usage: qvhost [-c FILE] [-p PORT] [-h]\n"
               "  -c FILE  configuration file (default qvhost.ini)\n"
               "  -p PORT  TCP port for clients (overrides the configuration)\n"
               "  -h       show this help\n",
               to);
}

struct Client {
    int socket;
    std::thread thread;
    std::atomic<bool> done{false};
};

void reap(std::list<Client>& clients, bool all) {
    for (auto it = clients.begin(); it != clients.end();) {
        if (all) plat_socket_shutdown(it->socket);
        if (all || it->done) {
            it->thread.join();
            plat_socket_close(it->socket);
            it = clients.erase(it);
        } else {
            ++it;
        }
    }
}

int fail_start(Runtime& rt, const std::string& error, const std::string& challenge_dir) {
    host_log_error("%s", error.c_str());
    shutdown_runtime(rt);
    if (!challenge_dir.empty()) plat_remove_tree(challenge_dir.c_str());
    return 1;
}

struct Options {
    std::string file = "qvhost.ini";
    int port_override = -1;  // -1: the configured port
};

// Reads the command line into opts; -1 to go on, else the exit status.
int parse_command_line(int argc, char** argv, Options* opts) {
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        } else if (std::strcmp(argv[i], "-c") == 0 && i + 1 < argc) {
            opts->file = argv[++i];
        } else if (std::strcmp(argv[i], "-p") == 0 && i + 1 < argc) {
            int p = 0;
            if (!config_parse_int(argv[++i], &p) || p < 0 || p > 65535) {
                std::fprintf(stderr, "qvhost: '%s' is not a port number\n", argv[i]);
                return 1;
            }
            opts->port_override = p;
        } else {
            std::fprintf(stderr, "qvhost: unknown argument '%s'\n", argv[i]);
            usage(stderr);
            return 1;
        }
    }
    return -1;
}

// Loads the configuration and enters its configuration directory; false
// (logged) when either fails.
bool load_configuration(const Options& opts, Runtime& rt) {
    std::string error;
    if (config_load(opts.file, &rt.config, &error) != 0) {
        host_log_error("%s", error.c_str());
        return false;
    }
    if (opts.port_override >= 0) rt.config.port = opts.port_override;
    // Relative file names in network options (a database file, an exchange
    // directory) are taken from the configuration directory.
    char abs[4096];
    if (plat_absolute_path(rt.config.plugin_dir.c_str(), abs, sizeof abs) == 0) rt.config.plugin_dir = abs;
    if (plat_absolute_path(rt.config.config_dir.c_str(), abs, sizeof abs) == 0) rt.config.config_dir = abs;
    if (plat_change_dir(rt.config.config_dir.c_str()) != 0) {
        host_log_error("%s", config_error(opts.file, "host", "config_dir",
                                          "cannot enter directory " + rt.config.config_dir).c_str());
        return false;
    }
    return true;
}

// Opens the port, loads the plugins and starts the networks; 0 with
// *listener open, else the exit status (logged, everything undone).
int start_host(const Options& opts, Runtime& rt, SessionSettings* settings, PlatSocket* listener) {
    settings->challenge = rt.config.challenge;
    settings->timeout_ms = rt.config.client_timeout_ms;
    if (settings->challenge) {
        char dir[512];
        if (plat_private_dir("qvhost-challenge-", dir, sizeof dir) != 0)
            return fail_start(rt, "cannot create a directory for challenge files", "");
        settings->challenge_dir = dir;
    }
    // The port is opened before the plugins start, so that a plugin that is
    // itself a client of this host (the file bridge) can connect at once;
    // its connection waits in the backlog until the networks are ready.
    int port = 0;
    *listener = plat_tcp_listen(0, rt.config.port, &port);
    if (*listener == PLAT_NO_SOCKET)
        return fail_start(rt, config_error(opts.file, "host", "port", "cannot listen on port " +
                                                                          std::to_string(rt.config.port)),
                          settings->challenge_dir);
    std::string error;
    if (load_plugins(rt, &error) != 0 || create_networks(rt, &error) != 0) {
        plat_socket_close(*listener);
        return fail_start(rt, error, settings->challenge_dir);
    }
    connect_networks(rt);
    host_log_info("qvhost listening on port %d", port);
    return 0;
}

// Starts a thread that serves client n on socket s; turns the client away
// when there is no room or no thread.
void admit_client(std::list<Client>& clients, PlatSocket s, unsigned* number, const SessionSettings& settings) {
    if (clients.size() >= MAX_CLIENTS) {
        host_log_error("too many clients (%zu); connection refused", clients.size());
        plat_socket_close(s);
        return;
    }
    plat_socket_set_nodelay(s, 1, nullptr);
    Client& c = clients.emplace_back();
    c.socket = s;
    unsigned n = ++*number;
    host_log_info("client %u: connected", n);
    try {
        c.thread = std::thread([&c, n, &settings] {
            serve_client(c.socket, n, settings);
            c.done = true;
        });
    } catch (...) {  // no thread to be had: turn this client away
        host_log_error("client %u: no thread to serve it; connection closed", n);
        plat_socket_close(s);
        clients.pop_back();
    }
}

// Accepts clients until a stop signal arrives, then ends every client.
void serve_until_stopped(PlatSocket listener, const SessionSettings& settings) {
    std::list<Client> clients;
    unsigned number = 0;
    while (!plat_stop_signal_wait(0)) {
        PlatSocket s = plat_tcp_accept(listener, 50);
        reap(clients, false);
        if (s != PLAT_NO_SOCKET) admit_client(clients, s, &number, settings);
    }
    host_log_info("stopping");
    plat_socket_close(listener);
    reap(clients, true);
}

}  // namespace

int main(int argc, char** argv) {
    Options opts;
    int status = parse_command_line(argc, argv, &opts);
    if (status >= 0) return status;
    // Stop signals are taken synchronously by the main loop; every thread
    // started from here on inherits the blocked mask.
    plat_stop_signals_block();

    Runtime& rt = runtime();
    if (!load_configuration(opts, rt)) return 1;
    SessionSettings settings;
    PlatSocket listener = PLAT_NO_SOCKET;
    status = start_host(opts, rt, &settings, &listener);
    if (status != 0) return status;

    serve_until_stopped(listener, settings);
    bool clean = shutdown_runtime(rt);  // false: a network failed at stop (a final save)
    if (!settings.challenge_dir.empty()) plat_remove_tree(settings.challenge_dir.c_str());
    host_log_info("qvhost stopped");
    return clean ? 0 : 1;
}
