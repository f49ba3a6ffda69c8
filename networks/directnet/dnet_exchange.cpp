// DirectNET exchanges on the line: the enquiry, the header, data blocks as
// hex digits with their LRC, and the read and write exchanges with every
// reply check.
#include <cstdio>

#include "base/diag.h"
#include "dquarvo.h"

namespace {

DIAG_SINK(exchange_print)

constexpr char kHex[] = "0123456789ABCDEF";

// Fills out[0] to out[digits - 1] from the end, one low nibble at a time, so the most significant
// digit comes first; bits above digits * 4 are dropped, e.g. 0x1A3 with 4 digits gives "01A3" and
// with 2 digits gives "A3".
void put_hex(uint8_t* out, unsigned value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(kHex[value & 0xF]);
        value >>= 4;
    }
}

// Either case is accepted; -1 marks a character that makes dnet_hex_decode fail.
int hex_value(uint8_t ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

void send_byte(DnetConn* c, uint8_t b) { dnet_write(c, &b, 1); }

// Reads a two-byte reply; its first byte, or -1 when it did not come.
int reply(DnetConn* c) {
    uint8_t r[2];
    return dnet_read_safe(c, r, 2) == 0 ? r[0] : -1;
}

// Header with ACK, or the exchange's code.
int send_header(DnetConn* c, DnetRequest* r, bool write) {
    uint8_t h[kDnetHeaderSize];
    // In ASCII mode the header ends with two LRC digits; in any other mode it is one byte shorter,
    // with the raw LRC byte.
    int n = dnet_build_header(*r, write, c->mode, h);
    if (dnet_write(c, h, n) < n) return DNET_WRITE_FAILED;
    if (c->mode != DNET_MODE_ASCII) return DNET_WRITE_FAILED; // HEX data blocks are not carried out
    int first = reply(c);
    if (first < 0) return DNET_NO_RESPONSE;
    // A NAK, or an EOT on a read, is answered with EOT to close the exchange; any reply other than
    // ACK becomes DNET_NOT_ACCEPTED.
    if (first == DNET_NAK || (!write && first == DNET_EOT)) send_byte(c, DNET_EOT);
    return first == DNET_ACK ? 0 : DNET_NOT_ACCEPTED;
}

void data_chars(const DnetRequest& r, int block, uint8_t* out, int chars) {
    // Each byte takes two hex digits, so block b starts at byte b * kDnetBlockChars / 2; bytes
    // past the end of r.data go out as "00".
    const size_t from = static_cast<size_t>(block) * (kDnetBlockChars / 2);
    for (int i = 0; i < chars / 2; ++i) {
        size_t k = from + static_cast<size_t>(i);
        put_hex(out + 2 * i, k < r.data.size() ? r.data[k] : 0, 2);
    }
}

int write_block(DnetConn* c, DnetRequest* r, int block, bool last) {
    // buf holds the data digits, then ETX on the last block or ETB otherwise, then two LRC digits;
    // the LRC covers the data digits only, not STX or the terminator.
    const int chars = dnet_block_chars(r->count, block);
    uint8_t buf[kDnetBlockChars + 3];
    data_chars(*r, block, buf, chars);
    buf[chars] = last ? DNET_ETX : DNET_ETB;
    put_hex(buf + chars + 1, dnet_lrc(buf, static_cast<size_t>(chars)), 2);
    uint8_t stx = DNET_STX;
    if (dnet_write(c, &stx, 1) < 1) return DNET_WRITE_FAILED;
    dnet_write(c, buf, chars + 3);
    int first = reply(c);
    if (first < 0) return DNET_NO_RESPONSE;
    if (first == DNET_NAK || first == DNET_EOT) send_byte(c, DNET_EOT);
    return first == DNET_ACK ? 0 : DNET_NOT_ACCEPTED;
}

int read_block(DnetConn* c, DnetRequest* r, int block, bool last) {
    // After STX, chars + 4 bytes are read: the digits, the terminator, two LRC digits and one more
    // byte that is not examined.
    const int chars = dnet_block_chars(r->count, block);
    uint8_t stx = 0;
    if (dnet_read_safe(c, &stx, 1) != 0) return DNET_NO_RESPONSE;
    if (stx != DNET_STX) return DNET_BAD_RESPONSE;
    uint8_t buf[kDnetBlockChars + 4];
    if (dnet_read_safe(c, buf, chars + 4) != 0) return DNET_NO_RESPONSE;
    if (buf[chars] != (last ? DNET_ETX : DNET_ETB)) return DNET_BAD_RESPONSE;
    const size_t from = static_cast<size_t>(block) * (kDnetBlockChars / 2);
    // r->data grows to cover this block before decoding so the decode has room; it never shrinks.
    if (r->data.size() < from + static_cast<size_t>(chars / 2)) r->data.resize(from + static_cast<size_t>(chars / 2));
    uint8_t sum = 0;
    // The LRC is compared over the raw digits before they are decoded.
    if (!dnet_hex_decode(buf + chars + 1, 2, &sum) || sum != dnet_lrc(buf, static_cast<size_t>(chars)))
        return DNET_CHECKSUM;
    // Characters that are no hex digits under a right LRC: a malformed block.
    if (!dnet_hex_decode(buf, static_cast<size_t>(chars), r->data.data() + from)) return DNET_BAD_RESPONSE;
    // ACK is sent only after the block passes both the LRC and the hex checks.
    send_byte(c, DNET_ACK);
    return 0;
}

// Stores the code in r->status and returns it, so each exit of a request records its result.
int finish(DnetRequest* r, int code) { return r->status = code; }

} // namespace

// XOR of all bytes; zero bytes give 0, and "01" gives 0x30 ^ 0x31 = 0x01.
uint8_t dnet_lrc(const uint8_t* bytes, size_t n) {
    uint8_t x = 0;
    for (size_t i = 0; i < n; ++i) x ^= bytes[i];
    return x;
}

int dnet_build_header(const DnetRequest& r, bool write, int mode, uint8_t out[kDnetHeaderSize]) {
    // The count is carried as full blocks of kDnetBlockChars digits plus the digits of the last
    // partial block.
    const unsigned chars = 2u * static_cast<unsigned>(r.count);
    out[0] = DNET_SOH;
    put_hex(out + 1, static_cast<unsigned>(r.node) & 0xFF, 2);
    out[3] = write ? '8' : '0';
    out[4] = static_cast<uint8_t>(r.type);
    put_hex(out + 5, static_cast<unsigned>(r.start) & 0xFFFF, 4);
    put_hex(out + 9, (chars / kDnetBlockChars) & 0xFF, 2);
    put_hex(out + 11, chars % kDnetBlockChars, 2);
    out[13] = '0';
    out[14] = '0';
    out[15] = DNET_ETB;
    // The LRC covers bytes 1 to 14, leaving out SOH and the ETB.
    const uint8_t lrc = dnet_lrc(out + 1, 14);
    if (mode != DNET_MODE_ASCII) {
        out[16] = lrc;
        return kDnetHeaderSize - 1;
    }
    put_hex(out + 16, lrc, 2);
    return kDnetHeaderSize;
}

// Rounds up, so a partial block counts as one; a count of 0 gives no blocks.
int dnet_block_count(int bytes) {
    const int chars = 2 * bytes;
    return chars / kDnetBlockChars + (chars % kDnetBlockChars ? 1 : 0);
}

// Blocks below the number of full blocks get full size; any later index gets the remainder.
int dnet_block_chars(int bytes, int block) {
    const int chars = 2 * bytes;
    return block < chars / kDnetBlockChars ? kDnetBlockChars : chars % kDnetBlockChars;
}

bool dnet_hex_decode(const uint8_t* chars, size_t n, uint8_t* out) {
    // With odd n the last character is ignored; bytes decoded before a bad pair stay written in
    // out.
    for (size_t i = 0; i + 1 < n; i += 2) {
        int hi = hex_value(chars[i]), lo = hex_value(chars[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

bool dquarvo_dnet_initiate_request(DnetConn* c, int node) {
    dnet_drain(c);
    // The node travels offset by 0x20, e.g. node 1 as 0x21; the reply must echo 'N' and that byte,
    // then ACK and CR or LF.
    const uint8_t enq[3] = {'N', static_cast<uint8_t>(node + 0x20), DNET_ENQ};
    if (dnet_write(c, enq, 3) < 3) return false;
    uint8_t r[4];
    if (dnet_read_safe(c, r, 4) != 0) {
        exchange_print(DIAG_STDERR, "_dquarvo_dnet_initiate_request: timeout\n");
        return false;
    }
    if (r[0] != 'N' || r[1] != enq[1] || r[2] != DNET_ACK || (r[3] != '\r' && r[3] != '\n')) {
        // A wrong reply purges the connection before failing.
        dnet_purge(c);
        return false;
    }
    return true;
}

int dquarvo_do_write_request(DnetConn* c, DnetRequest* r) {
    if (!dquarvo_dnet_initiate_request(c, r->node)) return finish(r, DNET_HANDSHAKE_FAILED);
    if (int code = send_header(c, r, true)) return finish(r, code);
    const int blocks = dnet_block_count(r->count);
    for (int b = 0; b < blocks; ++b)
        if (int code = write_block(c, r, b, b == blocks - 1)) return finish(r, code);
    // The closing EOT is sent without waiting for a reply.
    send_byte(c, DNET_EOT);
    return finish(r, DNET_SUCCESS);
}

int dquarvo_do_read_request(DnetConn* c, DnetRequest* r) {
    if (!dquarvo_dnet_initiate_request(c, r->node)) return finish(r, DNET_HANDSHAKE_FAILED);
    if (int code = send_header(c, r, false)) return finish(r, code);
    const int blocks = dnet_block_count(r->count);
    for (int b = 0; b < blocks; ++b)
        if (int code = read_block(c, r, b, b == blocks - 1)) return finish(r, code);
    // After the last block the first byte of a two-byte reply must be EOT, which is echoed back.
    if (reply(c) != DNET_EOT) return finish(r, DNET_NO_EOT);
    send_byte(c, DNET_EOT);
    return finish(r, DNET_SUCCESS);
}
