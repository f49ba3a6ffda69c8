// xkvsim: simulates a serial line of RCX7700 controllers.
//
//   xkvsim [-t TABLE] [-d DEVICE] [-b BAUD] [-v]
//
// Without -d it creates a pseudo-terminal and prints its path on the first
// line of standard output ("xkvsim: serving /dev/pts/N"); programs open that
// path as their serial port. With -d it serves a real serial device at BAUD
// (default 2400), 7 data bits, even parity, two stop bits. Given -b on a
// pseudo-terminal, answers are held back by the time the request and the
// answer would take on a line at that speed.
//
// TABLE holds the controllers' setpoints, one per line:
//     <department> <setpoint> <value> [silent] [late=<ms>]
// for example "A 48 3" or "B 636 10 late=2500"; '#' starts a comment. A
// value of '?' is a setpoint the controller does not have. Departments that
// appear in the table answer; others stay silent. A known department asked
// for a setpoint not in the table answers that it is unavailable.
//
// Requests end with a space: "A048 " reads, "A063=5 " writes (the answer
// echoes the value), "/57=09.05 " broadcasts to every department (no
// answer). A read of setpoint 636 is answered as "/47=<value>". Answers end
// in CR LF.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <unistd.h>

#include "base/text.h"
#include "platform/clock.h"
#include "platform/line.h"
#include "platform/signals.h"
#include "base/program.h"

namespace {

struct Setpoint {
    std::string value;
    bool silent = false;
    int late_ms = 0;
};

// department -> setpoint -> entry
std::map<char, std::map<int, Setpoint>> g_table;
bool g_verbose = false;
int g_pace_baud = 0;
volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

struct TableLoad {
    const char* path;
    bool ok;
};

// One table line: <department> <setpoint> <value> [options].
void table_line(void* ctx, char* line, int lineno) {
    TableLoad& load = *static_cast<TableLoad*>(ctx);
    const char* path = load.path;
    char dep[8], number[16], value[128], opt1[64] = "", opt2[64] = "";
    int n = std::sscanf(line, " %7s %15s %127s %63s %63s", dep, number, value, opt1, opt2);
    if (n <= 0) return;
    long sp = 0;
    if (n < 3 || std::strlen(dep) != 1 || !text_to_long_in_range(number, 0, 99999, &sp)) {
        std::fprintf(stderr, "xkvsim: %s:%d: expected <department> <setpoint> <value>\n", path, lineno);
        load.ok = false;
        return;
    }
    Setpoint e;
    e.value = value;
    for (const char* o : {opt1, opt2}) {
        if (!*o) continue;
        long ms = 0;
        if (std::strcmp(o, "silent") == 0)
            e.silent = true;
        else if (std::strncmp(o, "late=", 5) == 0 && text_to_long_in_range(o + 5, 0, 600000, &ms))
            e.late_ms = static_cast<int>(ms);
        else {
            std::fprintf(stderr, "xkvsim: %s:%d: unknown option %s\n", path, lineno, o);
            load.ok = false;
        }
    }
    g_table[dep[0]][static_cast<int>(sp)] = e;
}

bool load_table(const char* path) {
    TableLoad load{path, true};
    if (int err = table_file_lines(path, table_line, &load)) {
        std::fprintf(stderr, "xkvsim: cannot open table %s: %s\n", path, std::strerror(err));
        return false;
    }
    return load.ok;
}

// Parses decimal digits at p; -1 when there are none.
long digits(const char*& p) {
    if (*p < '0' || *p > '9') return -1;
    long n = 0;
    while (*p >= '0' && *p <= '9') {
        if (n < 100000000) n = n * 10 + (*p - '0');
        ++p;
    }
    return n;
}

void answer(PlatLine* line, const Setpoint* e, size_t request_len, const std::string& text) {
    if (e && e->silent) {
        if (g_verbose) std::fprintf(stderr, "xkvsim: staying silent\n");
        return;
    }
    int delay = e ? e->late_ms : 0;
    if (g_pace_baud > 0) // 11 bits a character: start, 7 data, parity, 2 stop
        delay += static_cast<int>((request_len + text.size()) * 11 * 1000 / static_cast<size_t>(g_pace_baud));
    if (delay > 0) plat_sleep_ms(static_cast<unsigned>(delay));
    if (g_verbose) std::fprintf(stderr, "xkvsim: answer %s\n", text.c_str());
    plat_line_write(line, text.data(), text.size(), 2000);
}

// Handles one message (without its ending space).
void handle(PlatLine* line, const std::string& msg) {
    if (g_verbose) std::fprintf(stderr, "xkvsim: got '%s'\n", msg.c_str());
    const char* p = msg.c_str();
    if (*p == '/') {
        ++p;
        long sp = digits(p);
        if (sp < 0 || *p != '=') return;
        std::string value(p + 1);
        for (auto& [dep, sps] : g_table) {
            Setpoint& e = sps[static_cast<int>(sp)];
            e.value = value;
        }
        return;
    }
    char dep = *p++;
    if (!((dep >= 'A' && dep <= 'Z') || (dep >= 'a' && dep <= 'z'))) return;
    long sp = digits(p);
    if (sp < 0) return;
    auto d = g_table.find(dep);
    if (d == g_table.end()) return; // no controller with this letter
    char num[32];
    std::snprintf(num, sizeof num, "%03ld", sp);
    if (*p == '\0') { // read
        auto it = d->second.find(static_cast<int>(sp));
        const Setpoint* e = it == d->second.end() ? nullptr : &it->second;
        std::string value = e ? e->value : "?";
        if (sp == 636)
            answer(line, e, msg.size() + 1, "/47=" + value + "\r\n");
        else
            answer(line, e, msg.size() + 1, std::string("*") + dep + num + "=" + value + "\r\n");
    } else if (*p == '=') { // addressed write
        Setpoint& e = d->second[static_cast<int>(sp)];
        e.value = p + 1;
        answer(line, &e, msg.size() + 1, std::string("*") + dep + num + "=" + e.value + "\r\n");
    }
}

void usage() {
    std::fprintf(stderr, "usage: xkvsim [-t TABLE] [-d DEVICE] [-b BAUD] [-v]\n");
}

} // namespace

int main(int argc, char** argv) {
    if (program_info_asked(argc, argv, "xkvsim", "usage: xkvsim [-t TABLE] [-d DEVICE] [-b BAUD] [-v]\n")) return 0;
    const char* table = nullptr;
    const char* device = nullptr;
    int baud = 0;
    int opt;
    while ((opt = getopt(argc, argv, "t:d:b:vh")) != -1) {
        switch (opt) {
        case 't': table = optarg; break;
        case 'd': device = optarg; break;
        case 'b': baud = std::atoi(optarg); break;
        case 'v': g_verbose = true; break;
        default: usage(); return opt == 'h' ? 0 : 2;
        }
    }
    if (table && !load_table(table)) return 2;
    if (!table) g_table['A'][63] = Setpoint{"5"};

    plat_on_stop_signals(on_signal);

    PlatLineConfig config{device, {baud ? baud : 2400, PLAT_PARITY_EVEN, 2, 7}, 0, nullptr};
    PlatLine* line = plat_line_serve_announced("xkvsim", &config);
    if (!line) return 1;
    if (!device) g_pace_baud = baud;

    std::string pending;
    char buf[256];
    while (!g_stop) {
        long n = plat_line_read(line, buf, sizeof buf, 100, 5);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "xkvsim: read failed: %s\n", std::strerror(errno));
            break;
        }
        for (long i = 0; i < n; ++i) {
            char c = static_cast<char>(buf[i] & 0x7f); // 7 data bits
            if (c == ' ') {
                if (!pending.empty()) handle(line, pending);
                pending.clear();
            } else if (c == '\r' || c == '\n') {
                pending.clear();
            } else if (pending.size() < 64) {
                pending += c;
            } else {
                pending.clear(); // garbage without an end: drop it
            }
        }
    }
    plat_line_close(line);
    return 0;
}
