/* Names of the eighteen slots of the Network record, in record order, so
 * that code which picks a slot by number (the host's batch, the check of
 * which slots a plugin filled) says which one it means. */
#ifndef QV_PLUGIN_SLOTS_H
#define QV_PLUGIN_SLOTS_H

#include "plugin/plugin_api.h"

enum NetworkSlot {
    SLOT_HOST_RECORD = 0, /* the daemon's own word */
    SLOT_REQUEST_INTEGER = 1,
    SLOT_WRITE_INTEGER = 2,
    SLOT_REQUEST_FLOAT = 3,
    SLOT_WRITE_FLOAT = 4,
    SLOT_REQUEST_BUF = 5,
    SLOT_WRITE_BUF = 6,
    SLOT_FLUSH = 7,
    SLOT_RESULT_INTEGER = 8,
    SLOT_RESULT_FLOAT = 9,
    SLOT_RESULT_BUF = 10,
    SLOT_RESET = 11,
    SLOT_DESTROY = 12,
    SLOT_CONNECT = 13,
    SLOT_DISCONNECT = 14,
    SLOT_HOST_MARK = 15, /* the daemon's own word */
    SLOT_DESCRIBE = 16,
    SLOT_TYPE_NAME = 17,
    SLOT_COUNT = 18
};

#ifdef __cplusplus
#include <cstring>

/* The word in a slot (any slot, as an untyped pointer). */
inline void* network_slot(const Network* net, NetworkSlot slot) {
    void* word = nullptr;
    std::memcpy(&word, reinterpret_cast<const char*>(net) + slot * sizeof(void*), sizeof word);
    return word;
}

/* A set of slots as bits, e.g. slot_bit(SLOT_RESET) | slot_bit(SLOT_FLUSH). */
constexpr unsigned slot_bit(NetworkSlot slot) { return 1u << slot; }

static_assert(SLOT_COUNT * sizeof(void*) == sizeof(Network), "one name per slot");
#endif

#endif /* QV_PLUGIN_SLOTS_H */
