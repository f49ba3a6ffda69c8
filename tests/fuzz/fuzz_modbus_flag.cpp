// MODBUS item flags: the bytes are a flag text (cut at the first NUL); a
// flag that parses decodes registers taken from the same bytes and encodes
// the value it read back into registers.
#include <cstring>
#include <string>

#include "networks/modbus/modbus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string flag(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    modbus_type t;
    if (modbus_parse_flag(flag.c_str(), &t) != MODBUS_OK || t.kind == MODBUS_T_DEFAULT) return 0;
    if (t.registers < 1 || t.registers > 4 || t.scale == 0) __builtin_trap();
    uint16_t regs[4] = {};
    memcpy(regs, data, size < sizeof(regs) ? size : sizeof(regs));
    const double v = modbus_decode(&t, regs);
    uint16_t back[4];
    (void)modbus_encode(&t, v, back);
    return 0;
}
