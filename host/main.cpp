// qvhost: the host daemon. Loads the plugins, creates the configured
// networks and serves clients on TCP, one thread per client, until it gets
// an interrupt, terminate or hang-up signal.
//
//   qvhost [-c FILE] [-p PORT] [-h]
//
// Exit status: 0 after a clean stop, 1 for a bad command line, a bad
// configuration, a plugin that does not load, a port that cannot be
// opened, or a network that fails at stop (a final save). -p 0 takes any free port (the log names it).
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <string>
#include <thread>

#include "client/quarvo_version.h"
#include "config.h"
#include "limits.h"
#include "log.h"
#include "platform/clock.h"
#include "platform/notify.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "platform/socket.h"
#include "runtime.h"
#include "session.h"

namespace {

// Connections that wait for a login slot (a burst of clients, or one
// address at its cap) without a thread: at most this many, and at most half
// of them from one address; they wait at most the client time-out.
const size_t MAX_WAITING = 512;

// The kernel's queue of connections not yet accepted (the system caps it).
const int LISTEN_BACKLOG = 1024;

// Challenge directories: <prefix><pid>-XXXXXX under the temporary directory.
const char CHALLENGE_PREFIX[] = "qvhost-challenge-";

void usage(FILE* to) {
    std::fputs("usage: qvhost [-c FILE] [-p PORT] [--check]\n"
               "  -c FILE     configuration file (default qvhost.ini)\n"
               "  -p PORT     TCP port for clients (overrides the configuration; 0: a free one)\n"
               "  --check     check the configuration, load the plugins and create the networks\n"
               "              and devices without connecting; report every error; exit 0 or 1\n"
               "  -h, --help  show this help\n"
               "  --version   show the version\n",
               to);
}

struct Client {
    int socket;
    std::thread thread;
    std::atomic<bool> done{false};
};

struct Waiting {
    PlatSocket socket;
    uint32_t addr;
    uint64_t since_ms;
};

// The connections of the accept loop: served (a thread each) and waiting.
struct Connections {
    std::list<Client> clients;
    std::deque<Waiting> waiting;
    unsigned number = 0;
    uint32_t refused_addr = 0;  // the last address whose refusal was logged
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

// Plugins that are clients of this host (the file bridge) find it at the
// port in QV_PORT: set it to the port really listened on, before they load.
void tell_plugins_port(int port) {
    if (plat_set_env("QV_PORT", std::to_string(port).c_str()) != 0)
        host_log_error("cannot set QV_PORT for the plugins");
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
    bool check = false;      // --check: check the configuration and exit
};

// Reads the command line into opts; -1 to go on, else the exit status.
int parse_command_line(int argc, char** argv, Options* opts) {
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            return 0;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("qvhost %s\n", QUARVO_VERSION_STRING);
            return 0;
        } else if (std::strcmp(argv[i], "--check") == 0) {
            opts->check = true;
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

// Without plugin_dir, an installed qvhost takes its installed plugin
// directory (found from the program's own place, so any install prefix
// works); a qvhost of a build tree keeps the configuration file's directory.
void default_plugin_dir(HostConfig& cfg) {
    char dir[4096];
    if (cfg.plugin_dir_given || plat_program_dir(dir, sizeof dir) != 0) return;
    std::string installed = std::string(dir) + "/" + QV_INSTALLED_PLUGIN_DIR;
    if (plat_is_directory(installed.c_str())) cfg.plugin_dir = installed;
}

// Makes the directories absolute and enters the configuration directory;
// false with the error when it cannot.
bool enter_config_dir(const Options& opts, Runtime& rt, std::string* error) {
    if (opts.port_override >= 0) rt.config.port = opts.port_override;
    default_plugin_dir(rt.config);
    // Relative file names in network options (a database file, an exchange
    // directory) are taken from the configuration directory.
    char abs[4096];
    if (plat_absolute_path(rt.config.plugin_dir.c_str(), abs, sizeof abs) == 0) rt.config.plugin_dir = abs;
    if (plat_absolute_path(rt.config.config_dir.c_str(), abs, sizeof abs) == 0) rt.config.config_dir = abs;
    if (plat_change_dir(rt.config.config_dir.c_str()) != 0) {
        *error = config_error(opts.file, "host", "config_dir", "cannot enter directory " + rt.config.config_dir);
        return false;
    }
    return true;
}

// A host without users serves only the challenge login, or nobody.
void warn_without_users(const HostConfig& cfg) {
    if (!cfg.users.empty()) return;
    host_log_error("%s", config_error(cfg.file, "", "",
                                      cfg.challenge ? "warning: no [user ...] section: only the challenge login "
                                                      "of this machine can log in"
                                                    : "warning: no [user ...] section and challenge is off: no "
                                                      "client can log in")
                             .c_str());
}

// Loads the configuration and enters its configuration directory; false
// (logged) when either fails.
bool load_configuration(const Options& opts, Runtime& rt) {
    std::string error;
    if (config_load(opts.file, &rt.config, &error) != 0 || !enter_config_dir(opts, rt, &error)) {
        host_log_error("%s", error.c_str());
        return false;
    }
    warn_without_users(rt.config);
    return true;
}

// qvhost --check: reads the configuration, loads the plugins, creates the
// networks and devices without connecting them, and logs every error found.
int check_configuration(const Options& opts) {
    Runtime& rt = runtime();
    std::vector<std::string> errors;
    rt.check_errors = &errors;
    std::string error;
    if (config_check(opts.file, &rt.config, &errors) == 0) {
        if (!enter_config_dir(opts, rt, &error)) {
            errors.push_back(error);
        } else {
            warn_without_users(rt.config);
            load_plugins(rt, &error);
            create_networks(rt, &error);
        }
    }
    for (const std::string& e : errors) host_log_error("%s", e.c_str());
    shutdown_runtime(rt);
    if (errors.empty()) host_log_info("%s: configuration is usable", opts.file.c_str());
    else host_log_error("%s: %zu error%s", opts.file.c_str(), errors.size(), errors.size() == 1 ? "" : "s");
    return errors.empty() ? 0 : 1;
}

// Opens the port, loads the plugins and starts the networks; 0 with
// *listener open, else the exit status (logged, everything undone).
int start_host(const Options& opts, Runtime& rt, SessionSettings* settings, PlatSocket* listener) {
    settings->challenge = rt.config.challenge;
    settings->timeout_ms = rt.config.client_timeout_ms;
    if (settings->challenge) {
        char dir[512];
        if (plat_private_dir_of_process(CHALLENGE_PREFIX, dir, sizeof dir) != 0)
            return fail_start(rt, "cannot create a directory for challenge files", "");
        settings->challenge_dir = dir;
    }
    // The port is opened before the plugins start, so that a plugin that is
    // itself a client of this host (the file bridge) can connect at once;
    // its connection waits in the backlog until the networks are ready.
    uint32_t addr = 0;
    if (!rt.config.listen.empty() && plat_tcp_resolve_ipv4(rt.config.listen.c_str(), &addr) != 0)
        return fail_start(rt, config_error(opts.file, "host", "listen", "'" + rt.config.listen +
                                                                            "' is not an address of this machine"),
                          settings->challenge_dir);
    int port = 0;
    *listener = plat_tcp_listen_backlog(addr, rt.config.port, LISTEN_BACKLOG, &port);
    if (*listener == PLAT_NO_SOCKET)
        return fail_start(rt, config_error(opts.file, "host", rt.config.listen.empty() ? "port" : "listen",
                                           "cannot listen on " +
                                               (rt.config.listen.empty() ? "" : rt.config.listen + " ") + "port " +
                                               std::to_string(rt.config.port)),
                          settings->challenge_dir);
    tell_plugins_port(port);
    std::string error;
    if (load_plugins(rt, &error) != 0 || create_networks(rt, &error) != 0) {
        plat_socket_close(*listener);
        return fail_start(rt, error, settings->challenge_dir);
    }
    connect_networks(rt);
    host_log_info("qvhost listening on port %d", port);
    plat_notify_service("READY=1");  // a service manager learns we serve
    return 0;
}

// Starts a thread that serves a connection already counted as logging in;
// false when there is no thread to be had (the connection is closed).
bool start_session(Connections& conns, const Waiting& w, const SessionSettings& settings) {
    Client& c = conns.clients.emplace_back();
    c.socket = w.socket;
    unsigned n = ++conns.number;
    char text[32];
    host_log_info("client %u: connected from %s", n, plat_tcp_ipv4_text(w.addr, text, sizeof text));
    try {
        c.thread = std::thread([&c, n, &settings, addr = w.addr] {
            serve_client(c.socket, n, settings, addr);
            c.done = true;
        });
        return true;
    } catch (...) {  // no thread to be had: turn this client away
        host_log_error("client %u: no thread to serve it; connection closed", n);
        settings.limits->end(w.addr, false);
        plat_socket_close(w.socket);
        conns.clients.pop_back();
        return false;
    }
}

// Logs a refused connection, once for a run of refusals of one address.
void refuse_connection(Connections& conns, const Waiting& w, const char* why) {
    if (conns.refused_addr != w.addr) {
        char text[32];
        host_log_error("connection from %s refused: %s (further refusals of it are not logged)",
                       plat_tcp_ipv4_text(w.addr, text, sizeof text), why);
        conns.refused_addr = w.addr;
    }
    plat_socket_close(w.socket);
}

// Starts the waiting connections that now have a login slot, in arrival
// order; drops those that waited longer than the client time-out.
void admit_waiting(Connections& conns, const SessionSettings& settings) {
    const uint64_t now = plat_monotonic_ms();
    for (auto it = conns.waiting.begin(); it != conns.waiting.end();) {
        if (settings.limits->begin_login(it->addr)) {
            start_session(conns, *it, settings);
        } else if (now - it->since_ms > static_cast<uint64_t>(settings.timeout_ms)) {
            refuse_connection(conns, *it, "no login slot within the client time-out");
        } else {
            ++it;
            continue;
        }
        it = conns.waiting.erase(it);
    }
}

// A new connection: served at once when it has a login slot, else it waits
// (while the queue has room for it).
void admit(Connections& conns, const Waiting& w, const SessionSettings& settings) {
    if (conns.waiting.empty() && settings.limits->begin_login(w.addr)) {
        start_session(conns, w, settings);
        return;
    }
    size_t mine = 0;
    for (const Waiting& other : conns.waiting) mine += other.addr == w.addr;
    if (conns.waiting.size() >= MAX_WAITING || mine >= MAX_WAITING / 2)
        refuse_connection(conns, w, "too many connections waiting");
    else
        conns.waiting.push_back(w);
}

// Accepts clients until a stop signal arrives, then ends every client.
void serve_until_stopped(PlatSocket listener, const SessionSettings& settings) {
    Connections conns;
    while (!plat_stop_signal_wait(0)) {
        Waiting w{PLAT_NO_SOCKET, 0, 0};
        w.socket = plat_tcp_accept_peer(listener, conns.waiting.empty() ? 50 : 10, &w.addr);
        reap(conns.clients, false);
        admit_waiting(conns, settings);
        if (w.socket == PLAT_NO_SOCKET) continue;
        w.since_ms = plat_monotonic_ms();
        admit(conns, w, settings);
    }
    host_log_info("stopping");
    plat_notify_service("STOPPING=1");
    settings.limits->stopping = true;
    plat_socket_close(listener);
    for (const Waiting& w : conns.waiting) plat_socket_close(w.socket);
    reap(conns.clients, true);
}

}  // namespace

int main(int argc, char** argv) {
    Options opts;
    int status = parse_command_line(argc, argv, &opts);
    if (status >= 0) return status;
    if (opts.check) return check_configuration(opts);
    // Stop signals are taken synchronously by the main loop; every thread
    // started from here on inherits the blocked mask.
    plat_stop_signals_block();

    Runtime& rt = runtime();
    if (!load_configuration(opts, rt)) return 1;
    // Challenge directories of a host that was killed are not left behind.
    if (int n = plat_remove_orphaned_dirs(CHALLENGE_PREFIX))
        host_log_info("removed %d challenge director%s left by a stopped host", n, n == 1 ? "y" : "ies");
    HostLimits limits(rt.config);
    SessionSettings settings;
    settings.limits = &limits;
    PlatSocket listener = PLAT_NO_SOCKET;
    status = start_host(opts, rt, &settings, &listener);
    if (status != 0) return status;

    serve_until_stopped(listener, settings);
    bool clean = shutdown_runtime(rt);  // false: a network failed at stop (a final save)
    if (!settings.challenge_dir.empty()) plat_remove_tree(settings.challenge_dir.c_str());
    host_log_info("qvhost stopped");
    return clean ? 0 : 1;
}
