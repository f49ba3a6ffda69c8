// The stations of arcnetsim: XKV controllers on the simulated ARCNET bus,
// written from the packet layout alone. Parsing of the station table and of
// every packet that arrives from the bus lives here, apart from the program,
// so that the fuzz harness reaches it.
#ifndef QV_SIM_ARCNETSIM_STATION_H
#define QV_SIM_ARCNETSIM_STATION_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace arcnetsim {

struct Station {
    int node = 0;
    bool silent = false; // takes writes, never answers
    int late_ms = 0;     // answers this long after the request
    std::map<int, double> setpoints;
};

using Table = std::map<int, Station>;

// Lines "<node> <setpoint> <value>", "<node> silent", "<node> late=<ms>";
// '#' starts a comment. False with a message naming the line on bad input.
bool parse_table(const std::string& text, Table* out, std::string* error);

// What a packet that arrived at a station asks of it.
enum class Outcome { Ignored, Answer, Written, Response };

// Handles one raw packet for the station: a read request gets an answer in
// *reply, a write request changes the setpoints it names; a response is
// left to the caller (Outcome::Response). Anything malformed is ignored.
Outcome handle_packet(Station& st, const uint8_t* raw, size_t length, std::vector<uint8_t>* reply);

// A read request from `own` to `dest` for setpoints as (number, format).
std::vector<uint8_t> make_read_request(int own, int dest, uint8_t task, const std::vector<std::pair<int, int>>& asks);

// "2966=5 (status 0) 2991=100 (status 0)" for a response, "" for anything
// that is not a whole response.
std::string describe_response(const uint8_t* raw, size_t length);

} // namespace arcnetsim

#endif
