// SKV5 answers as they come from the line: the parser checks them, and
// every item decodes the data of an answer that passed.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "networks/skv5/skv5_proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > SKV5_ANSWER_READ) size = SKV5_ANSWER_READ;  // one read of the line
    Skv5Answer answer;
    std::memset(&answer, 0x5a, sizeof answer);
    if (skv5_parse_answer(reinterpret_cast<const char*>(data), size, &answer) != SKV5_ANSWER_OK) return 0;
    if (answer.data_length < 0 || answer.data_length > SKV5_DATA_MAX || answer.data[answer.data_length] != '\0')
        __builtin_trap();
    static const char* const kItems[] = {"weight", "version", "status", "filter", "integ", "r1func",
                                         "r2func", "r3func", "r1low", "r3high"};
    for (const char* name : kItems) {
        const Skv5Item* item = skv5_find_item(name);
        int value = 0;
        if (skv5_decode(item, answer.data, static_cast<int>(std::strlen(answer.data)), &value) == 0) {
            char out[8];
            (void)skv5_write_data(item, value, answer.data, out);
        }
    }
    return 0;
}
