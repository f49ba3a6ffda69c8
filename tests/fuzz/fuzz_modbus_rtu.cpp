// MODBUS RTU replies: the first byte is the unit the reply is checked
// against, the second the PDU capacity given to the parser, the rest the
// received bytes. The frame length is asked for every prefix, as the
// transport does while reading, and the whole frame is parsed.
#include <cstring>
#include <vector>

#include "networks/modbus/modbus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 2 + MODBUS_FRAME_SIZE) return 0;
    const int unit = data[0];
    const int capacity = data[1];
    // Copies, so that a read past the end shows under the sanitizers.
    const std::vector<uint8_t> frame(data + 2, data + size);
    const int length = static_cast<int>(frame.size());
    for (int have = 0; have <= length; ++have) {
        const int want = rtu_reply_length(frame.data(), have);
        if (want != -1 && (want < 5 || want > 260)) __builtin_trap();
    }
    std::vector<uint8_t> pdu(static_cast<size_t>(capacity));
    int pdu_length = -1;
    const int rc = rtu_parse_reply(frame.data(), length, unit, pdu.data(), capacity, &pdu_length);
    if (pdu_length < 0 || pdu_length > capacity || (rc == MODBUS_OK && pdu_length < 2)) __builtin_trap();
    return 0;
}
