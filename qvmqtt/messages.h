// The texts qvmqtt exchanges with the broker: topics, the JSON payload of a
// published value, and the number a write message carries. Pure functions,
// no I/O, so the parsers can be fuzzed and tested on their own.
#ifndef QV_QVMQTT_MESSAGES_H
#define QV_QVMQTT_MESSAGES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvmqtt {

// One DEVICE:ITEM[:FLAG] of the configuration.
struct ItemName {
    std::string device, item, flag;
};

// Parses DEVICE:ITEM[:FLAG]; false when a part is missing or a part holds a
// character a topic level may not hold ('/', '+', '#', control characters).
bool parse_item_name(const std::string& text, ItemName* out);

// "DEVICE:ITEM" or "DEVICE:ITEM:FLAG".
std::string item_text(const ItemName& n);

// <prefix>/<device>/<item>[/<flag>]
std::string value_topic(const std::string& prefix, const ItemName& n);

// The item a "<prefix>/<device>/<item>[/<flag>]/set" topic names; false for
// any other topic.
bool parse_set_topic(const std::string& prefix, const std::string& topic, ItemName* out);

// A write's number: optional blanks, a decimal number (sign, digits, point,
// exponent), optional blanks; at most 64 bytes, finite. *is_float when it has
// a point or an exponent; an integer must fit in 32 bits.
bool parse_number_payload(const void* data, size_t size, double* value, bool* is_float);

// The JSON payload of one reading: {"value":V,"status":"ok","time":T} or,
// for a failed read, {"status":"TEXT","time":T} (no value). A float is
// given in the fewest digits that name the same 32-bit float. The texts go in
// as they are: the status texts are the client library's fixed ones and the
// time comes from utc_time_text, so none holds a quote or a backslash.
std::string value_payload(bool ok, double value, bool is_float, const char* status_text,
                          const std::string& time);

// The UTC time of unix_ms as 2026-01-31T12:00:00.123Z.
std::string utc_time_text(int64_t unix_ms);
// The current wall-clock time in Unix milliseconds.
int64_t unix_now_ms();

}  // namespace qvmqtt

#endif
