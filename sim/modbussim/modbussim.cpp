// modbussim: a MODBUS/TCP server (or an RTU unit on a pseudo-terminal) for
// tests and for trying the system without hardware. Serves 65536 coils,
// discrete inputs, holding and input registers (addresses as on the wire),
// over TCP answering any unit identifier.
//
//   modbussim [-a ADDRESS] [-p PORT] [-f FILE] [-d N] [TABLE:ADDR=V1,V2,...]...
//   modbussim -r [-u UNIT] [-l LINK] [-f FILE] [TABLE:ADDR=V1,V2,...]...
//
//   -a  address to listen on (default 127.0.0.1)
//   -p  TCP port (default 502; 0 picks a free port)
//   -f  file of initial values: one TABLE:ADDR=V1,... per line, '#' comments
//   -d  drop each connection after answering N requests
//   -r  MODBUS RTU on a new pseudo-terminal (8N1) instead of TCP
//   -u  the RTU unit identifier, 1 to 247 (default 1); broadcasts are obeyed
//   -l  also make LINK a symbolic link to the pseudo-terminal
//   TABLE is coil, discrete, holding or input; values are decimal or 0x hex.
//
// Once listening it prints "modbussim listening on ADDRESS:PORT" to standard
// output, in RTU mode "modbussim RTU on PATH" (the terminal a client opens).
// SIGINT or SIGTERM ends it.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <errno.h>
#include <modbus.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/pty.h"
#include "base/program.h"

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_signal(int) { stop_requested = 1; }

bool parse_number(const std::string& text, long* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = strtol(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

// TABLE:ADDR=V1,V2,... into the mapping; false with a message on bad input.
bool apply_spec(modbus_mapping_t* map, const std::string& spec) {
    const size_t colon = spec.find(':'), eq = spec.find('=');
    if (colon == std::string::npos || eq == std::string::npos || eq < colon) {
        fprintf(stderr, "modbussim: bad value spec '%s' (want TABLE:ADDR=V1,V2,...)\n", spec.c_str());
        return false;
    }
    const std::string table = spec.substr(0, colon);
    long address;
    if (!parse_number(spec.substr(colon + 1, eq - colon - 1), &address) || address < 0 || address > 65535) {
        fprintf(stderr, "modbussim: bad address in '%s'\n", spec.c_str());
        return false;
    }
    std::vector<long> values;
    std::string rest = spec.substr(eq + 1);
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t comma = rest.find(',', pos);
        if (comma == std::string::npos) comma = rest.size();
        long v;
        if (!parse_number(rest.substr(pos, comma - pos), &v) || v < -32768 || v > 65535) {
            fprintf(stderr, "modbussim: bad value in '%s'\n", spec.c_str());
            return false;
        }
        values.push_back(v);
        pos = comma + 1;
    }
    if (address + static_cast<long>(values.size()) > 65536) {
        fprintf(stderr, "modbussim: values run past address 65535 in '%s'\n", spec.c_str());
        return false;
    }
    for (size_t i = 0; i < values.size(); ++i) {
        const long a = address + static_cast<long>(i);
        const long v = values[i];
        if (table == "coil") map->tab_bits[a] = v ? 1 : 0;
        else if (table == "discrete") map->tab_input_bits[a] = v ? 1 : 0;
        else if (table == "holding") map->tab_registers[a] = static_cast<uint16_t>(v);
        else if (table == "input") map->tab_input_registers[a] = static_cast<uint16_t>(v);
        else {
            fprintf(stderr, "modbussim: unknown table '%s' (coil, discrete, holding, input)\n", table.c_str());
            return false;
        }
    }
    return true;
}

bool apply_file(modbus_mapping_t* map, const char* path) {
    std::ifstream in(path);
    if (!in) {
        fprintf(stderr, "modbussim: cannot open '%s'\n", path);
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        const size_t last = line.find_last_not_of(" \t");
        if (!apply_spec(map, line.substr(first, last - first + 1))) return false;
    }
    return true;
}

const char kUsage[] =
    "usage: modbussim [-a ADDRESS] [-p PORT] [-f FILE] [-d N] [TABLE:ADDR=V1,V2,...]...\n"
    "       modbussim -r [-u UNIT] [-l LINK] [-f FILE] [TABLE:ADDR=V1,V2,...]...\n"
    "  TABLE is coil, discrete, holding or input\n";

void usage() { fputs(kUsage, stderr); }

struct Options {
    std::string address = "127.0.0.1";
    long port = 502;
    long drop_after = 0;  // 0: never drop a connection
    const char* file = nullptr;
    std::vector<std::string> specs;
    bool rtu = false;
    long unit = 1;
    const char* link = nullptr;
};

// The value of option argv[*i] (advancing *i), or null with a message.
const char* option_value(int argc, char** argv, int* i) {
    if (*i + 1 >= argc) {
        fprintf(stderr, "modbussim: %s needs a value\n", argv[*i]);
        return nullptr;
    }
    return argv[++*i];
}

// Reads the command line into opts; -1 to go on, else the exit status.
int parse_command_line(int argc, char** argv, Options* opts) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* v = nullptr;
        if (arg == "-a") {
            if (!(v = option_value(argc, argv, &i))) return 2;
            opts->address = v;
        } else if (arg == "-p") {
            if (!(v = option_value(argc, argv, &i)) || !parse_number(v, &opts->port) || opts->port < 0 ||
                opts->port > 65535) {
                fprintf(stderr, "modbussim: bad port\n");
                return 2;
            }
        } else if (arg == "-f") {
            if (!(opts->file = option_value(argc, argv, &i))) return 2;
        } else if (arg == "-d") {
            if (!(v = option_value(argc, argv, &i)) || !parse_number(v, &opts->drop_after) || opts->drop_after < 1) {
                fprintf(stderr, "modbussim: bad request count for -d\n");
                return 2;
            }
        } else if (arg == "-r") {
            opts->rtu = true;
        } else if (arg == "-u") {
            if (!(v = option_value(argc, argv, &i)) || !parse_number(v, &opts->unit) || opts->unit < 1 ||
                opts->unit > 247) {
                fprintf(stderr, "modbussim: bad unit for -u (1 to 247)\n");
                return 2;
            }
        } else if (arg == "-l") {
            if (!(opts->link = option_value(argc, argv, &i))) return 2;
        } else if (arg == "-h" || arg == "--help") {
            usage();
            return 0;
        } else if (!arg.empty() && arg[0] == '-') {
            usage();
            return 2;
        } else {
            opts->specs.push_back(arg);
        }
    }
    return -1;
}

// The port the listening socket was given (for -p 0), else port.
long bound_port(int server, long port) {
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof(bound);
    if (getsockname(server, reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0) {
        if (bound.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    }
    return port;
}

void catch_stop_signals() {
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// Answers one request waiting on client socket s; drops the connection when
// it ends or has had its drop_after requests.
void answer(modbus_t* ctx, modbus_mapping_t* map, std::map<int, long>& clients, int s, long drop_after) {
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    modbus_set_socket(ctx, s);
    int rc = modbus_receive(ctx, query);
    if (rc > 0) {
        modbus_reply(ctx, query, rc, map);
        if (drop_after > 0 && ++clients[s] >= drop_after) {
            close(s);
            clients.erase(s);
        }
    } else if (rc < 0) {
        close(s);
        clients.erase(s);
    }
}

// Accepts and answers clients until a stop signal; closes them all.
void serve(modbus_t* ctx, int server, modbus_mapping_t* map, long drop_after) {
    std::map<int, long> clients; // socket -> requests answered
    while (!stop_requested) {
        std::vector<pollfd> fds;
        fds.push_back({server, POLLIN, 0});
        for (const auto& c : clients) fds.push_back({c.first, POLLIN, 0});
        int n = poll(fds.data(), fds.size(), 200);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents & POLLIN) {
            int s = modbus_tcp_accept(ctx, &server);
            if (s >= 0) {
                // Replies go out at once, also several in a row to a
                // client with requests in flight (no wait for its ACK).
                const int on = 1;
                setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
                clients[s] = 0;
            }
        }
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents) answer(ctx, map, clients, fds[i].fd, drop_after);
    }
    for (const auto& c : clients) close(c.first);
    close(server);
}

// The four tables with the values of -f and the arguments; null (reported)
// on bad input or no memory, *status then holds the exit status.
modbus_mapping_t* load_tables(const Options& opts, int* status) {
    modbus_mapping_t* map = modbus_mapping_new(65536, 65536, 65536, 65536);
    if (!map) {
        fprintf(stderr, "modbussim: out of memory\n");
        *status = 1;
        return nullptr;
    }
    bool ok = !opts.file || apply_file(map, opts.file);
    for (size_t i = 0; ok && i < opts.specs.size(); ++i) ok = apply_spec(map, opts.specs[i]);
    if (!ok) {
        modbus_mapping_free(map);
        *status = 2;
        return nullptr;
    }
    return map;
}

// Answers RTU requests arriving on the pseudo-terminal until a stop signal.
void serve_rtu(modbus_t* ctx, const PlatPty& pty, modbus_mapping_t* map) {
    modbus_set_socket(ctx, pty.master);
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!stop_requested) {
        pollfd p{pty.master, POLLIN, 0};
        const int n = poll(&p, 1, 200);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        // Frames for other units and broken frames are dropped by libmodbus.
        const int rc = modbus_receive(ctx, query);
        if (rc > 0) modbus_reply(ctx, query, rc, map);
    }
    modbus_set_socket(ctx, -1);
}

// RTU mode: a pseudo-terminal whose slave side a client opens; 0 or the
// exit status.
int run_rtu(const Options& opts, modbus_mapping_t* map) {
    PlatPty pty;
    if (plat_pty_open(&pty) != 0) {
        fprintf(stderr, "modbussim: cannot create a pseudo-terminal\n");
        return 1;
    }
    if (opts.link && plat_pty_link(&pty, opts.link) != 0) {
        fprintf(stderr, "modbussim: cannot link %s to %s\n", opts.link, pty.slave_path);
        plat_pty_close(&pty);
        return 1;
    }
    modbus_t* ctx = modbus_new_rtu(pty.slave_path, 19200, 'N', 8, 1);
    if (!ctx || modbus_set_slave(ctx, static_cast<int>(opts.unit)) != 0) {
        fprintf(stderr, "modbussim: %s\n", modbus_strerror(errno));
        if (ctx) modbus_free(ctx);
        plat_pty_close(&pty);
        return 1;
    }
    catch_stop_signals();
    printf("modbussim RTU on %s\n", pty.slave_path);
    fflush(stdout);
    serve_rtu(ctx, pty, map);
    modbus_free(ctx);
    plat_pty_close(&pty);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (program_info_asked(argc, argv, "modbussim", kUsage)) return 0;
    Options opts;
    int status = parse_command_line(argc, argv, &opts);
    if (status >= 0) return status;
    modbus_mapping_t* map = load_tables(opts, &status);
    if (!map) return status;
    if (opts.rtu) {
        status = run_rtu(opts, map);
        modbus_mapping_free(map);
        return status;
    }

    modbus_t* ctx = modbus_new_tcp(opts.address.c_str(), static_cast<int>(opts.port));
    if (!ctx) {
        fprintf(stderr, "modbussim: %s\n", modbus_strerror(errno));
        modbus_mapping_free(map);
        return 1;
    }
    int server = modbus_tcp_listen(ctx, 16);
    if (server < 0) {
        fprintf(stderr, "modbussim: cannot listen on %s:%ld: %s\n", opts.address.c_str(), opts.port,
                modbus_strerror(errno));
        modbus_free(ctx);
        modbus_mapping_free(map);
        return 1;
    }
    catch_stop_signals();
    printf("modbussim listening on %s:%ld\n", opts.address.c_str(), bound_port(server, opts.port));
    fflush(stdout);

    serve(ctx, server, map, opts.drop_after);
    modbus_set_socket(ctx, -1);
    modbus_free(ctx);
    modbus_mapping_free(map);
    return 0;
}
