// zrbxsim: simulates a ZRBX interface behind an FTDI adapter.
//
//   zrbxsim [-t TABLE] [-d DEVICE] [-v]
//
// Without -d it creates a pseudo-terminal and prints its path on the first
// line of standard output ("zrbxsim: serving /dev/pts/N"); point the
// adapter at it with QV_FTDI_PORT. With -d it serves a serial device at
// 20000 baud, 8 data bits, no parity, one stop bit. TABLE is described in
// zrbx_device.h (for example "3 1000 5 42"); without -t node 3 has item
// 1000 of type 5 with the value 0. -v prints every frame, in hexadecimal,
// to standard error.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/clock.h"
#include "platform/line.h"
#include "sim/zrbxsim/zrbx_device.h"
#include "base/program.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

void trace(bool verbose, const char* dir, const zsim::Bytes& b) {
    if (!verbose || b.empty()) return;
    std::fprintf(stderr, "%s", dir);
    for (uint8_t c : b) std::fprintf(stderr, " %02X", c);
    std::fputc('\n', stderr);
}

int usage(const char* argv0) {
    std::fprintf(stderr, "Usage: %s [-t TABLE] [-d DEVICE] [-v]\n", argv0);
    return 2;
}

bool load_table(const char* path, zsim::Table* table) {
    std::string text = "3 1000 5 0\n";
    if (path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "zrbxsim: cannot read %s\n", path);
            return false;
        }
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    int line = 0;
    if (zsim::parse_table(text, table, &line)) return true;
    std::fprintf(stderr, "zrbxsim: %s line %d: not a table line\n", path ? path : "table", line);
    return false;
}

// The device runs at 20000 baud, a speed set apart from the format.
PlatLine* open_line(const char* device) {
    PlatLineConfig config{device, {9600, PLAT_PARITY_NONE, 1, 8}, 20000, nullptr};
    int err = 0;
    PlatLine* line = plat_line_serve(&config, &err);
    if (!line && device)
        std::fprintf(stderr, "zrbxsim: cannot open %s at 20000 baud\n", device);
    else if (!line)
        std::fprintf(stderr, "zrbxsim: cannot create a pseudo-terminal\n");
    else
        std::printf("zrbxsim: serving %s\n", plat_line_path(line));
    std::fflush(stdout);
    return line;
}

// Answers frames until a stop signal or until the line fails. A frame that
// stays incomplete for a second is dropped.
int serve(PlatLine* line, zsim::Table& table, bool verbose) {
    zsim::Bytes pending, frame;
    uint64_t last_byte = plat_monotonic_ms();
    while (!g_stop) {
        uint8_t buf[512];
        long n = plat_line_read(line, buf, sizeof buf, 100, 2);
        if (n < 0) return 1;
        if (n > 0) {
            pending.insert(pending.end(), buf, buf + n);
            last_byte = plat_monotonic_ms();
        } else if (!pending.empty() && plat_monotonic_ms() - last_byte > 1000) {
            pending.clear();
        }
        while (zsim::take_frame(pending, frame)) {
            trace(verbose, "<", frame);
            zsim::Bytes reply = zsim::answer(table, frame);
            trace(verbose, ">", reply);
            plat_line_write(line, reply.data(), reply.size(), 2000);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (program_info_asked(argc, argv, "zrbxsim", "usage: zrbxsim [-t TABLE] [-d DEVICE] [-v]\n")) return 0;
    const char* table_path = nullptr;
    const char* device = nullptr;
    bool verbose = false;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "-t") == 0 && i + 1 < argc)
            table_path = argv[++i];
        else if (std::strcmp(argv[i], "-d") == 0 && i + 1 < argc)
            device = argv[++i];
        else if (std::strcmp(argv[i], "-v") == 0)
            verbose = true;
        else
            return usage(argv[0]);
    }
    zsim::Table table;
    if (!load_table(table_path, &table)) return 1;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    PlatLine* line = open_line(device);
    if (!line) return 1;
    int rc = serve(line, table, verbose);
    plat_line_close(line);
    return rc;
}
