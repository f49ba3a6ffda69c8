// DirectNET item names and value codings: an item text names a memory
// location of the slave (data type and element address), the flag text how
// its value is coded (IEEE single, 2 or 4 bytes, binary or BCD).
#ifndef QV_DIRECTNET_DNET_ITEM_H
#define QV_DIRECTNET_DNET_ITEM_H

#include <cstdint>

struct DnetItem {
    int type;    // data type character, '1' or 'A'
    int address; // element address on the line
};

// false when the text names no location (then *out is untouched).
bool dnet_parse_item(const char* text, DnetItem* out);

struct DnetCoding {
    bool ieee;   // r: a 4-byte IEEE single
    bool wide;   // d: 4 bytes (else 2)
    bool binary; // b: plain binary (else BCD)
    int bytes() const { return ieee || wide ? 4 : 2; }
};

// The flag's letters; a missing or empty flag is "R" for type 'A', "H" else.
DnetCoding dnet_coding(const char* flag, int type);

// An integer in n (2 or 4) bytes, lowest first, and back.
void dnet_encode_int(int value, const DnetCoding& coding, uint8_t* out);
int dnet_decode_int(const uint8_t* bytes, const DnetCoding& coding);
void dnet_encode_float(float value, uint8_t out[4]);
float dnet_decode_float(const uint8_t bytes[4]);

// A double truncated toward zero into int range (0 for a value that is not a number).
int dnet_truncate(double value);

#endif
