// Running one batch of a client against the networks.
#ifndef QV_HOST_BATCH_H
#define QV_HOST_BATCH_H

#include <cstdint>
#include <string>
#include <vector>

#include "base/wire.h"
#include "plugin/plugin_api.h"

// Item status values sent to clients.
using wire::ITEM_OK, wire::ITEM_NOT_PROCESSED, wire::ITEM_FAILED, wire::ITEM_NO_ACCESS;

struct BatchItem {
    uint16_t device = 0;
    Device* dev = nullptr;   // set by run_batch
    char type = 'F';         // 'F', 'I' or 'S'
    uint8_t op = 1;          // 1 read, 2 write
    std::string item, flag;
    int32_t ivalue = 0;      // 'I' write value, 'S' read size
    float fvalue = 0;        // 'F' write value
    std::vector<uint8_t> data;  // 'S' write data
    // Outcome.
    uint8_t status = ITEM_NOT_PROCESSED;
    bool has_value = false;
    int32_t out_i = 0;
    float out_f = 0;
    std::vector<uint8_t> out_data;
};

// Runs the items against their devices' networks: per network, under its
// lock, request/write per item, one flush, results, reset. Sets each item's
// outcome. read_only turns every write into status ITEM_NO_ACCESS. A
// priority batch takes each network ahead of waiting normal batches (the
// rule is in netqueue.h).
void run_batch(std::vector<BatchItem>& items, bool read_only, unsigned client, bool priority = false);

#endif
