// The INI reader over a file's bytes: every key line's texts are read through.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/qini.h"

namespace {
void on_key(const char* section, const char* key, const char* value, void* user) {
    size_t* total = static_cast<size_t*>(user);
    if (section) *total += std::strlen(section);
    *total += std::strlen(key) + std::strlen(value);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t total = 0;
    QiniError* err = nullptr;
    int rc = qini_read_text(reinterpret_cast<const char*>(data), size, on_key, &total, &err);
    if (rc >= 2 && rc <= 5 && (!err || !err->message || err->code != rc)) __builtin_trap();
    if (err) qini_error_free(err);
    return 0;
}
