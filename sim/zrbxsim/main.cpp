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
#include "platform/pty.h"
#include "platform/serial.h"
#include "sim/zrbxsim/zrbx_device.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct Line {
    PlatPty pty{-1, -1, {}};
    PlatSerial* dev = nullptr;

    long read(uint8_t* buf, size_t size, int timeout_ms) {
        if (dev) return plat_serial_read(dev, buf, size, timeout_ms, 2);
        return plat_pty_read(&pty, buf, size, timeout_ms);
    }
    void write(const zsim::Bytes& b) {
        if (b.empty()) return;
        if (dev)
            plat_serial_write(dev, b.data(), b.size(), 2000);
        else
            plat_pty_write(&pty, b.data(), b.size(), 2000);
    }
};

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

bool open_line(const char* device, Line* line) {
    if (!device) {
        if (plat_pty_open(&line->pty) != 0) {
            std::fprintf(stderr, "zrbxsim: cannot create a pseudo-terminal\n");
            return false;
        }
        std::printf("zrbxsim: serving %s\n", line->pty.slave_path);
        std::fflush(stdout);
        return true;
    }
    PlatSerialConfig config{9600, PLAT_PARITY_NONE, 1, 8};
    if (plat_serial_open(device, &line->dev) != 0 || plat_serial_configure(line->dev, &config) != 0 ||
        plat_serial_set_custom_baud(line->dev, 20000) != 0) {
        std::fprintf(stderr, "zrbxsim: cannot open %s at 20000 baud\n", device);
        return false;
    }
    std::printf("zrbxsim: serving %s\n", device);
    std::fflush(stdout);
    return true;
}

// Answers frames until a stop signal or until the line fails. A frame that
// stays incomplete for a second is dropped.
int serve(Line& line, zsim::Table& table, bool verbose) {
    zsim::Bytes pending, frame;
    uint64_t last_byte = plat_monotonic_ms();
    while (!g_stop) {
        uint8_t buf[512];
        long n = line.read(buf, sizeof buf, 100);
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
            line.write(reply);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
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
    Line line;
    if (!open_line(device, &line)) return 1;
    int rc = serve(line, table, verbose);
    plat_serial_close(line.dev);
    plat_pty_close(&line.pty);
    return rc;
}
