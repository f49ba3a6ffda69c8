// The simulated ZRBX interface: a table of nodes and items, and the answer
// to one request frame. Written from the frame format alone.
//
// Table text, one line each ('#' starts a comment):
//     <node> <item> <type> <value>   an item of the node (type 1 to 7)
//     <node> error <number>          the node answers every request with
//                                    an error response of that number
//     <node> silent                  the node never answers
//     <node> short                   the node's answers are cut short
// A node that appears in no line answers with error number 1; a request
// that does not parse gets error number 2, an unknown frame kind error
// number 3. An item the node lacks reads with entry status 1.
#ifndef QV_ZRBXSIM_DEVICE_H
#define QV_ZRBXSIM_DEVICE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zsim {

struct Item {
    uint8_t type = 5;
    uint32_t raw = 0;
};

struct Node {
    enum Mode { ANSWER, ERROR, SILENT, SHORT } mode = ANSWER;
    uint16_t error_number = 0;
    std::map<uint32_t, Item> items;
};

using Table = std::map<uint32_t, Node>;
using Bytes = std::vector<uint8_t>;

// Reads table text into table. False with *error_line (1-based) at the
// first line that does not parse.
bool parse_table(const std::string& text, Table* table, int* error_line);

// The value of an item as text in the table's notation, for a type.
bool parse_value(const std::string& text, uint8_t type, uint32_t* raw);

// Takes the first whole frame off the front of pending into frame. A frame
// whose length is beyond 506 drops everything pending. True when a frame
// was taken.
bool take_frame(Bytes& pending, Bytes& frame);

// The bytes to answer one whole request frame with (empty: stay silent).
// Writes change the table.
Bytes answer(Table& table, const Bytes& request);

} // namespace zsim

#endif
