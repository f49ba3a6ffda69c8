// Opening a served line the way every simulator says so (both systems).
#include "platform/line.h"

#include <cstdio>
#include <cstring>

// Reports the outcome of plat_line_serve on the console and hands the line, or null on failure,
// back to the caller.
extern "C" PlatLine* plat_line_serve_announced(const char* prog, const PlatLineConfig* config) {
    int err = 0;
    PlatLine* line = plat_line_serve(config, &err);
    // The device field picks the failure text, just as it picks between opening a device and
    // creating a pseudo-terminal; err holds the errno value given to strerror.
    if (!line && config->device)
        std::fprintf(stderr, "%s: cannot open %s: %s\n", prog, config->device, std::strerror(err));
    else if (!line)
        std::fprintf(stderr, "%s: cannot create a pseudo-terminal%s%s: %s\n", prog, config->link ? " at " : "",
                     config->link ? config->link : "", std::strerror(err));
    else
        std::printf("%s: serving %s\n", prog, plat_line_path(line));
    // Standard output is flushed on every path, so a reader on a pipe gets the serving line before
    // the program goes on.
    std::fflush(stdout);
    return line;
}
