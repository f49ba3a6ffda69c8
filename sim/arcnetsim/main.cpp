// arcnetsim: XKV controller stations on the simulated ARCNET bus.
//
//   arcnetsim -t TABLE [-d DEVICE] [-a FROM:TO] [-i MS] [-v]
//
// Every node named in TABLE (see station.h) joins the bus of interface
// DEVICE (default arc0; the bus directory is $QV_ARCNET_DIR, else
// /tmp/arcnet/DEVICE) and answers read requests for its setpoints, with
// status 32 for a setpoint it does not hold and 16 for a format without a
// value, carrying the request's owner and owner task back. Write requests
// change the setpoints they name and are not answered. A "silent" node
// never answers; a "late=<ms>" node answers that long after the request.
//
// With -a FROM:TO, station FROM asks station TO for its station setpoints
// 2966 (next node), 2991 (node number) and 2961, every MS milliseconds
// (default 1000) until it gets an answer, and prints
//   arcnetsim: answer from TO: 2966=6 (status 0) 2991=100 (status 0) ...
// When all stations are on the bus it prints
//   arcnetsim: serving 5 6 on /tmp/arcnet/arc0
// SIGINT and SIGTERM end it; its stations leave the bus.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/arcnet.h"
#include "platform/clock.h"
#include "station.h"
#include "base/program.h"

using arcnetsim::Outcome;
using arcnetsim::Station;

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct Card {
    Station* station;
    PlatArcnet* device;
};

struct Due {
    uint64_t at_ms;
    PlatArcnet* device;
    std::vector<uint8_t> packet;
};

struct Options {
    std::string table, device = "arc0";
    int ask_from = 0, ask_to = 0, interval_ms = 1000;
    bool verbose = false;
};

int usage(const char* argv0) {
    std::fprintf(stderr, "Usage: %s -t TABLE [-d DEVICE] [-a FROM:TO] [-i MS] [-v]\n", argv0);
    return 2;
}

bool parse_args(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "-v") o->verbose = true;
        else if (a == "-t" && has_value) o->table = argv[++i];
        else if (a == "-d" && has_value) o->device = argv[++i];
        else if (a == "-i" && has_value) o->interval_ms = std::atoi(argv[++i]);
        else if (a == "-a" && has_value && std::sscanf(argv[++i], "%d:%d", &o->ask_from, &o->ask_to) == 2) continue;
        else return false;
    }
    return !o->table.empty() && o->interval_ms > 0 && (o->ask_from == 0 || (o->ask_from >= 1 && o->ask_from <= 255 &&
                                                                            o->ask_to >= 1 && o->ask_to <= 255));
}

// Joins the bus as the station's node; a node already present is an error.
PlatArcnet* join(const std::string& device, int node) {
    uint32_t err = 0;
    PlatArcnet* card = plat_arcnet_open(device.c_str(), &err);
    if (!card) {
        std::fprintf(stderr, "arcnetsim: cannot open %s (0x%X)\n", device.c_str(), err);
        return nullptr;
    }
    unsigned char dcb[PLAT_ARCNET_DCB_SIZE] = {static_cast<unsigned char>(node), 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 0, 1};
    err = plat_arcnet_ioctl(card, PLAT_ARCNET_IOCTL_INIT, dcb, sizeof dcb, nullptr, 0, nullptr);
    if (err != 0 && err != PLAT_ARCNET_ERR_NO_ACTIVITY) {
        std::fprintf(stderr, "arcnetsim: node %d cannot join the bus (0x%X)\n", node, err);
        plat_arcnet_close(card);
        return nullptr;
    }
    const unsigned char no_wait[4] = {0, 0, 0, 0};
    plat_arcnet_ioctl(card, PLAT_ARCNET_IOCTL_READ_TIMEOUT, no_wait, sizeof no_wait, nullptr, 0, nullptr);
    return card;
}

void handle(Card& card, const uint8_t* raw, size_t length, const Options& o, std::deque<Due>* due, bool* answered) {
    std::vector<uint8_t> reply;
    const Outcome what = arcnetsim::handle_packet(*card.station, raw, length, &reply);
    if (o.verbose)
        std::fprintf(stderr, "arcnetsim: node %d got %zu bytes from %d (%d)\n", card.station->node, length, raw[0],
                     static_cast<int>(what));
    if (what == Outcome::Answer && !card.station->silent)
        due->push_back({plat_monotonic_ms() + static_cast<uint64_t>(card.station->late_ms), card.device, reply});
    if (what == Outcome::Response && card.station->node == o.ask_from && raw[0] == o.ask_to && !*answered) {
        std::string text = arcnetsim::describe_response(raw, length);
        if (text.empty()) return;
        std::printf("arcnetsim: answer from %d: %s\n", o.ask_to, text.c_str());
        std::fflush(stdout);
        *answered = true;
    }
}

void send_due(std::deque<Due>* due) {
    const uint64_t now = plat_monotonic_ms();
    for (auto it = due->begin(); it != due->end();) {
        if (it->at_ms > now) {
            ++it;
            continue;
        }
        size_t written = 0;
        plat_arcnet_write(it->device, it->packet.data(), it->packet.size(), &written);
        it = due->erase(it);
    }
}

// Serves until a stop signal.
void serve(std::vector<Card>& cards, const Options& o) {
    std::deque<Due> due;
    bool answered = false;
    uint64_t next_ask = 0;
    uint8_t task = 200; // our own requests' owner tasks, apart from a host's that start at 1
    PlatArcnet* asker = nullptr;
    for (Card& c : cards)
        if (c.station->node == o.ask_from) asker = c.device;
    while (!g_stop) {
        bool idle = true;
        for (Card& c : cards) {
            uint8_t raw[PLAT_ARCNET_MAX_PACKET];
            size_t got = 0;
            if (plat_arcnet_read(c.device, raw, sizeof raw, &got) != 0) continue;
            idle = false;
            handle(c, raw, got, o, &due, &answered);
        }
        send_due(&due);
        if (asker && !answered && plat_monotonic_ms() >= next_ask) {
            std::vector<uint8_t> ask = arcnetsim::make_read_request(o.ask_from, o.ask_to, task++,
                                                                    {{2966, 4}, {2991, 4}, {2961, 0}});
            size_t written = 0;
            plat_arcnet_write(asker, ask.data(), ask.size(), &written);
            next_ask = plat_monotonic_ms() + static_cast<uint64_t>(o.interval_ms);
        }
        if (idle) plat_sleep_ms(2);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (program_info_asked(argc, argv, "arcnetsim", "usage: arcnetsim -t TABLE [-d DEVICE] [-a FROM:TO] [-i MS] [-v]\n")) return 0;
    Options o;
    if (!parse_args(argc, argv, &o)) return usage(argv[0]);
    std::ifstream in(o.table);
    std::stringstream text;
    text << in.rdbuf();
    arcnetsim::Table table;
    std::string error;
    if (!in || !arcnetsim::parse_table(text.str(), &table, &error)) {
        std::fprintf(stderr, "arcnetsim: %s: %s\n", o.table.c_str(), in ? error.c_str() : "cannot read");
        return 1;
    }
    if (o.ask_from != 0 && !table.count(o.ask_from)) table[o.ask_from].node = o.ask_from;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::vector<Card> cards;
    std::string nodes;
    int rc = 0;
    for (auto& [node, st] : table) {
        PlatArcnet* device = join(o.device, node);
        if (!device) {
            rc = 1;
            break;
        }
        cards.push_back({&st, device});
        nodes += " " + std::to_string(node);
    }
    if (rc == 0) {
        char dir[512] = "";
        plat_arcnet_bus_dir(o.device.c_str(), dir, sizeof dir);
        std::printf("arcnetsim: serving%s on %s\n", nodes.c_str(), dir);
        std::fflush(stdout);
        serve(cards, o);
    }
    for (Card& c : cards) plat_arcnet_close(c.device);
    return rc;
}
