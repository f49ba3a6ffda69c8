// XKV answers: the first two bytes choose the setpoint and department the
// answer is matched against, the rest is the answer text.
#include <string>

#include "networks/xkvserial/xkvser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    int setpoint = data[0] == 0 ? 636 : data[0];  // 636 answers as a broadcast
    char department = static_cast<char>(data[1]);
    std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    double out = 0;
    (void)xkvser_parse_answer(setpoint, text.c_str(), department, &out);
    (void)xkvser_parse_answer(setpoint + 1000, text.c_str(), department, &out);
    return 0;
}
