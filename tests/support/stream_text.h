// What a program wrote to its standard output or error, as LF-ended lines:
// on Windows those streams are in text mode and end lines with CR LF.
#ifndef QV_TEST_STREAM_TEXT_H
#define QV_TEST_STREAM_TEXT_H

#include <string>

namespace qvtest {

inline std::string stream_text(const std::string& bytes) {
#ifdef _WIN32
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); i++)
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) out += bytes[i];
    return out;
#else
    return bytes;
#endif
}

}  // namespace qvtest

#endif
