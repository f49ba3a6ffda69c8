// dnetsim: DirectNET slaves on a serial line.
//
//   dnetsim [-t TABLE] [-d DEVICE] [-b BAUD] [-v]
//
// Without -d it creates a pseudo-terminal and prints its path on the first
// line of standard output ("dnetsim: serving /dev/pts/N"); programs open that
// path as their serial port. With -d it serves a serial device at BAUD
// (default 9600), 8 data bits, no parity, one stop bit. Given -b on a
// pseudo-terminal, each answer is held back by the time the request and the
// answer take on a line at that speed.
//
// TABLE, one entry a line ('#' starts a comment):
//     <node> <type> <address> <value>...   elements from a hex element address
//     <node> V<octal> <value>...           V-memory words (type 1, element octal + 1)
//     node <node> <behaviour>              ok, silent, badlrc, badterm, nak, noeot
// Values are hex, one per element (4 digits for type 1, 8 for type A),
// taken lowest byte first on the line. Nodes named in the table answer;
// memory not in the table reads as zero. Without a table node 1 answers.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "dnet_slave.h"
#include "platform/signals.h"
#include "base/program.h"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

void usage() { std::fprintf(stderr, "usage: dnetsim [-t TABLE] [-d DEVICE] [-b BAUD] [-v]\n"); }

} // namespace

int main(int argc, char** argv) {
    if (program_info_asked(argc, argv, "dnetsim", "usage: dnetsim [-t TABLE] [-d DEVICE] [-b BAUD] [-v]\n")) return 0;
    const char* table = nullptr;
    const char* device = nullptr;
    int baud = 0;
    bool verbose = false;
    int opt;
    while ((opt = getopt(argc, argv, "t:d:b:vh")) != -1) {
        switch (opt) {
        case 't': table = optarg; break;
        case 'd': device = optarg; break;
        case 'b': baud = std::atoi(optarg); break;
        case 'v': verbose = true; break;
        default: usage(); return opt == 'h' ? 0 : 2;
        }
    }
    DnetSlave slave;
    std::string error;
    if (table && !slave.load_table(table, &error)) {
        std::fprintf(stderr, "dnetsim: %s\n", error.c_str());
        return 2;
    }
    if (!table) slave.set_fault(1, SlaveFault::none);

    plat_on_stop_signals(on_signal);

    PlatLineConfig config{device, {baud ? baud : 9600, PLAT_PARITY_NONE, 1, 8}, 0, nullptr};
    PlatLine* line = plat_line_serve_announced("dnetsim", &config);
    if (!line) return 1;
    // On a real device the line itself paces the answers.
    dnet_slave_serve(slave, line, device ? 0 : baud, verbose, g_stop);
    plat_line_close(line);
    return 0;
}
