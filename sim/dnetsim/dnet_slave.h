// A DirectNET slave (or several node numbers on one line), fed the bytes
// that arrive from the master and answering with the bytes to send back.
// It answers the enquiry of its nodes, takes the header and data blocks,
// checks their LRCs, answers ACK, NAK or EOT as a slave does, and serves
// memory from a table (bytes by node, data type and element address).
//
// Every two-byte reply is the control character and CR; every data block it
// sends is STX, the hex digits, ETB or ETX, two LRC digits and CR.
//
// Written from the line protocol alone; it shares no code with the master.
#ifndef QV_SIM_DNET_SLAVE_H
#define QV_SIM_DNET_SLAVE_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <map>
#include <string>
#include <tuple>

#include "platform/line.h"

// What a node does wrong, for tests of the master's checks.
enum class SlaveFault {
    none,
    silent,   // never answers
    bad_lrc,  // data blocks it sends carry a wrong LRC
    bad_term, // data blocks it sends end with the wrong terminator
    nak,      // refuses every header with NAK
    no_eot,   // ends a read with ETX instead of EOT
};

class DnetSlave {
public:
    // Element size of a data type: 'A' 4, '2' '3' '9' 1, others 2 bytes.
    static int element_size(int type);
    // Sets one element (its bytes lowest first); the node then answers.
    void set_element(int node, int type, int address, uint32_t value);
    uint32_t element(int node, int type, int address) const;
    void set_fault(int node, SlaveFault fault);
    // Loads a table file (see dnetsim's usage); false with a message on error.
    bool load_table(const char* path, std::string* error);
    // The same from an open stream; path names it in the message.
    bool load_table_stream(FILE* f, const char* path, std::string* error);

    // One byte from the master; the bytes to answer (often none).
    std::string feed(uint8_t byte);
    // The line went quiet: forget a half-received message.
    void idle() { state_ = State::idle; }
    int exchanges() const { return exchanges_; }

private:
    enum class State { idle, header, block, wait_ack, wait_eot };
    std::string enquiry(uint8_t node_byte);
    std::string take_header();
    std::string take_block();
    std::string send_block();
    std::string after_ack(uint8_t byte);
    bool parse_line(const std::string& first, const std::string& second, std::istream& rest);
    bool answers(int node) const { return nodes_.count(node) && nodes_.at(node) != SlaveFault::silent; }

    std::map<int, SlaveFault> nodes_;
    std::map<std::tuple<int, int, long>, uint8_t> memory_; // node, type, byte offset
    State state_ = State::idle;
    std::string buf_;
    uint8_t recent_[2] = {0, 0}; // the two bytes before this one
    int node_ = -1;              // node of the running exchange
    bool write_ = false;
    int type_ = 0;
    long start_ = 0;
    int count_ = 0;
    int block_ = 0;
    int exchanges_ = 0;
};

// Serves the line until stop is set or the line fails. With baud > 0 each
// answer is held back by the time the request and answer take on a line of
// that speed (10 bits a character).
void dnet_slave_serve(DnetSlave& slave, PlatLine* line, int baud, bool verbose, const std::atomic<bool>& stop);

#endif
