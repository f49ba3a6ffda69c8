// skv5sim: simulates SKV5 weighing units 0 to 15 on one serial line.
//
//   skv5sim [-t TABLE] [-d DEVICE] [-l LINK] [-v]
//
// Without -d it creates a pseudo-terminal and prints its path on the first
// line of standard output ("skv5sim: serving /dev/pts/N"); -l also makes
// LINK a symbolic link to it, so a configuration can name a fixed path.
// With -d it serves a real serial device at 9600 baud, 7 data bits, even
// parity, one stop bit.
//
// TABLE gives the units, one setting per line: "<unit> <key> <value>",
// '#' starting a comment. Keys: weight, version, status, filter, integ,
// r1func, r2func, r3func (one digit 0 to 15 each), r1low, r2low, r3low,
// r1high, r2high, r3high (0 to 999999), and fault, whose value makes every
// answer of that unit go wrong: checksum (a wrong checksum), command (an
// answer of another command), paren (no closing parenthesis), error (the
// unit's error answer, command 99) or silent (no answer). Units named in the
// table answer; others stay silent. Without -t unit 1 answers with zeros.
//
// Requests are "(" address command data checksum ")" CR LF; answers have
// the same layout without CR LF. A request with a wrong checksum gets no
// answer; a write the unit cannot take (a digit 'x', a malformed value) and
// an unknown command get the error answer. In a function write ("0959"),
// a '9' leaves that function as it is.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "base/text.h"
#include "platform/line.h"
#include "platform/signals.h"
#include "base/program.h"

namespace {

enum Fault { FAULT_NONE, FAULT_CHECKSUM, FAULT_COMMAND, FAULT_PAREN, FAULT_ERROR, FAULT_SILENT };

struct Unit {
    bool present = false;
    long weight = 0, version = 0;
    int status = 0, filter = 0, integ = 0;
    int func[3] = {0, 0, 0};
    long limit[6] = {0, 0, 0, 0, 0, 0}; // commands 30 to 35: r1low r2low r3low r1high r2high r3high
    Fault fault = FAULT_NONE;
};

Unit g_units[16];
bool g_verbose = false;
volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

const char kHex[] = "0123456789ABCDEF";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

unsigned sum_of(const std::string& s) {
    unsigned sum = 0;
    for (char c : s) sum += static_cast<unsigned char>(c);
    return sum & 0xFF;
}

bool set_fault(Unit& u, const char* value) {
    static const struct { const char* name; Fault fault; } kFaults[] = {
        {"none", FAULT_NONE},   {"checksum", FAULT_CHECKSUM}, {"command", FAULT_COMMAND},
        {"paren", FAULT_PAREN}, {"error", FAULT_ERROR},       {"silent", FAULT_SILENT}};
    for (const auto& f : kFaults)
        if (std::strcmp(value, f.name) == 0) {
            u.fault = f.fault;
            return true;
        }
    return false;
}

// One table setting of a unit; false for an unknown key or a bad value.
bool set_key(Unit& u, const char* key, const char* value) {
    static const char* const kDigitKeys[] = {"status", "filter", "integ", "r1func", "r2func", "r3func"};
    static const char* const kLimitKeys[] = {"r1low", "r2low", "r3low", "r1high", "r2high", "r3high"};
    int* digits[] = {&u.status, &u.filter, &u.integ, &u.func[0], &u.func[1], &u.func[2]};
    long v = 0;
    if (std::strcmp(key, "fault") == 0) return set_fault(u, value);
    if (std::strcmp(key, "weight") == 0) return text_to_long_in_range(value, 0, 999999, &u.weight);
    if (std::strcmp(key, "version") == 0) return text_to_long_in_range(value, 0, 9999, &u.version);
    for (int i = 0; i < 6; i++) {
        if (std::strcmp(key, kDigitKeys[i]) == 0) {
            if (!text_to_long_in_range(value, 0, 15, &v)) return false;
            *digits[i] = static_cast<int>(v);
            return true;
        }
        if (std::strcmp(key, kLimitKeys[i]) == 0) return text_to_long_in_range(value, 0, 999999, &u.limit[i]);
    }
    return false;
}

struct TableLoad {
    const char* path;
    bool ok;
};

// One table line: <unit> <key> <value>.
void table_line(void* ctx, char* line, int lineno) {
    TableLoad& load = *static_cast<TableLoad*>(ctx);
    char unit[16], key[32], value[64];
    int n = std::sscanf(line, " %15s %31s %63s", unit, key, value);
    if (n <= 0) return;
    long address = 0;
    if (n < 3 || !text_to_long_in_range(unit, 0, 15, &address) || !set_key(g_units[address], key, value)) {
        std::fprintf(stderr, "skv5sim: %s:%d: expected <unit 0-15> <key> <value>\n", load.path, lineno);
        load.ok = false;
        return;
    }
    g_units[address].present = true;
}

bool load_table(const char* path) {
    TableLoad load{path, true};
    if (int err = table_file_lines(path, table_line, &load)) {
        std::fprintf(stderr, "skv5sim: cannot open table %s: %s\n", path, std::strerror(err));
        return false;
    }
    return load.ok;
}

std::string number(long value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*ld", digits, value);
    return buf;
}

// A written one-digit value ('0'-'9', 'A'-'F'); false for anything else.
bool take_digit(char c, int* out) {
    int v = hex_value(c);
    if (v < 0) return false;
    *out = v;
    return true;
}

bool take_functions(Unit& u, const std::string& data) {
    if (data.size() != 4) return false;
    int next[3];
    for (int i = 0; i < 3; i++) {
        next[i] = u.func[i];
        if (data[1 + i] != '9' && !take_digit(data[1 + i], &next[i])) return false;
    }
    for (int i = 0; i < 3; i++) u.func[i] = next[i];
    return true;
}

bool take_limit(long* limit, const std::string& data) {
    long v = 0;
    return data.size() == 6 && data.find_first_not_of("0123456789") == std::string::npos &&
           text_to_long_in_range(data.c_str(), 0, 999999, &v) && (*limit = v, true);
}

// Carries out one command; false when the unit answers with its error.
bool run_command(Unit& u, int command, const std::string& data, std::string* answer) {
    bool write = !data.empty();
    switch (command) {
    case 60: *answer = number(u.weight, 6); return !write;
    case 2: *answer = number(u.version, 4); return !write;
    case 1:
        if (write && (data.size() != 2 || !take_digit(data[0], &u.status))) return false;
        *answer = std::string(1, kHex[u.status]) + "0";
        return true;
    case 10:
        if (write) {
            int filter = 0, integ = 0;
            if (data.size() != 2 || !take_digit(data[0], &filter) || !take_digit(data[1], &integ)) return false;
            u.filter = filter;
            u.integ = integ;
        }
        *answer = std::string(1, kHex[u.filter]) + kHex[u.integ];
        return true;
    case 50:
        if (write && !take_functions(u, data)) return false;
        *answer = std::string("0") + kHex[u.func[0]] + kHex[u.func[1]] + kHex[u.func[2]];
        return true;
    case 30: case 31: case 32: case 33: case 34: case 35:
        if (write && !take_limit(&u.limit[command - 30], data)) return false;
        *answer = number(u.limit[command - 30], 6);
        return true;
    case 3: case 20: answer->clear(); return !write; // zeroing and taring: nothing to report
    default: return false;
    }
}

// The answer frame of a unit, spoiled as its fault says.
std::string frame(int address, int command, const std::string& data, Fault fault) {
    std::string body = std::string(1, kHex[address]) + number(command, 2) + data;
    unsigned sum = sum_of(body);
    if (fault == FAULT_CHECKSUM) sum = (sum + 1) & 0xFF;
    std::string out = "(" + body + kHex[sum >> 4] + kHex[sum & 0xF];
    if (fault != FAULT_PAREN) out += ")";
    return out;
}

// Handles one request (what stood between '(' and ')').
void handle(PlatLine* line, const std::string& msg) {
    if (g_verbose) std::fprintf(stderr, "skv5sim: got (%s)\n", msg.c_str());
    if (msg.size() < 5) return;
    std::string body = msg.substr(0, msg.size() - 2);
    int c1 = hex_value(msg[msg.size() - 2]), c2 = hex_value(msg[msg.size() - 1]);
    if (c1 < 0 || c2 < 0 || static_cast<unsigned>(c1 * 16 + c2) != sum_of(body)) {
        if (g_verbose) std::fprintf(stderr, "skv5sim: wrong checksum, no answer\n");
        return;
    }
    int address = hex_value(body[0]);
    if (address < 0 || !g_units[address].present || body[1] < '0' || body[1] > '9' || body[2] < '0' ||
        body[2] > '9')
        return;
    Unit& u = g_units[address];
    if (u.fault == FAULT_SILENT) return;
    int command = (body[1] - '0') * 10 + (body[2] - '0');
    std::string data;
    if (u.fault == FAULT_ERROR || !run_command(u, command, body.substr(3), &data)) {
        command = 99;
        data = "01";
    } else if (u.fault == FAULT_COMMAND) {
        command = command == 3 ? 20 : 3; // an answer of another command, with its own (empty) data
        data.clear();
    }
    std::string out = frame(address, command, data, u.fault);
    if (g_verbose) std::fprintf(stderr, "skv5sim: answer %s\n", out.c_str());
    plat_line_write(line, out.data(), out.size(), 2000);
}

// Splits what arrives into requests: from '(' to ')', then CR LF.
void serve(PlatLine* line) {
    std::string pending;
    bool inside = false;
    char buf[256];
    while (!g_stop) {
        long n = plat_line_read(line, buf, sizeof buf, 100, 5);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "skv5sim: read failed: %s\n", std::strerror(errno));
            return;
        }
        for (long i = 0; i < n; ++i) {
            char c = static_cast<char>(buf[i] & 0x7f); // 7 data bits
            if (c == '(') {
                pending.clear();
                inside = true;
            } else if (c == ')' && inside) {
                handle(line, pending);
                inside = false;
            } else if (inside && c != '\r' && c != '\n' && pending.size() < 64) {
                pending += c;
            } else {
                inside = false; // garbage, an unended request or one too long: dropped
            }
        }
    }
}

void usage() { std::fprintf(stderr, "usage: skv5sim [-t TABLE] [-d DEVICE] [-l LINK] [-v]\n"); }

} // namespace

int main(int argc, char** argv) {
    if (program_info_asked(argc, argv, "skv5sim", "usage: skv5sim [-t TABLE] [-d DEVICE] [-l LINK] [-v]\n")) return 0;
    const char* table = nullptr;
    const char* device = nullptr;
    const char* link = nullptr;
    int opt;
    while ((opt = getopt(argc, argv, "t:d:l:vh")) != -1) {
        switch (opt) {
        case 't': table = optarg; break;
        case 'd': device = optarg; break;
        case 'l': link = optarg; break;
        case 'v': g_verbose = true; break;
        default: usage(); return opt == 'h' ? 0 : 2;
        }
    }
    if (optind < argc) {
        usage();
        return 2;
    }
    if (table && !load_table(table)) return 2;
    if (!table) g_units[1].present = true;

    plat_on_stop_signals(on_signal);

    PlatLineConfig config{device, {9600, PLAT_PARITY_EVEN, 1, 7}, 0, device ? nullptr : link};
    PlatLine* line = plat_line_serve_announced("skv5sim", &config);
    if (!line) return 1;
    serve(line);
    plat_line_close(line);
    return 0;
}
