// Exchange-file lines: request lines as a responder reads them, result lines
// and numbers as a requester reads them.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/exchange.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The parsers take NUL-terminated text; the line may hold any other byte.
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* line = text.c_str();
    const char* end_of_text = line + text.size();

    ExchangeRequestLine req{};
    if (exchange_parse_request(line, &req)) {
        if (req.setpoint && (req.setpoint < line || req.setpoint + req.setpoint_length > end_of_text))
            __builtin_trap();
        // What was accepted can be written again as a line.
        char buf[EXCHANGE_REQUEST_LINE_MAX + 64];
        std::string sp(req.setpoint ? req.setpoint : "", req.setpoint_length);
        (void)exchange_format_result(buf, sizeof buf, req.node, req.flag, sp.c_str(), req.value);
        (void)exchange_format_failure(buf, sizeof buf, req.node, req.flag, sp.c_str(), "x");
    }

    ExchangeResultLine res{};
    if (exchange_parse_result(line, &res)) {
        if (res.name < line || res.name + res.name_length > end_of_text) __builtin_trap();
    }

    // The bytes as a request file read line by line: every line fits.
    if (FILE* f = qvfuzz::read_stream(data, size)) {
        char buf[EXCHANGE_REQUEST_TEXT_MAX + 2];
        size_t skipped = 0, lines = 0;
        while (exchange_read_line(f, buf, &skipped)) {
            if (std::strlen(buf) > EXCHANGE_REQUEST_TEXT_MAX) __builtin_trap();
            ++lines;
        }
        if (lines + skipped > size + 1) __builtin_trap();
        std::fclose(f);
    }

    const char* end = nullptr;
    double v = exchange_read_number(line, &end);
    if (end < line || end > end_of_text) __builtin_trap();
    if (end == line && v != 0) __builtin_trap();
    (void)std::isfinite(v);
    return 0;
}
