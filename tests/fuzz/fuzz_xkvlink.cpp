// The XKV link over a real pseudo-terminal: a device thread answers each
// request the link sends with the next answer of the input (a length byte,
// then that many bytes); once the answers run out it stays silent, and the
// link's short answer time-out ends the exchange. Reads and writes of two
// departments are queued and flushed, and every result is read back.
#include <string>
#include <thread>

#include "networks/xkvserial/xkvser.h"
#include "platform/pty.h"

namespace {

struct Line {
    PlatPty pty{-1, -1, {}};
    XkvSerialLink* link = nullptr;
    Line() {
        if (plat_pty_open(&pty) != 0) return;
        link = xkvser_link_new();
        if (!link) return;
        XkvSerialTiming t{0, 0, 20};
        xkvser_set_timing(link, &t);
        if (xkvser_open(link, pty.slave_path, 9600) != 0) {
            xkvser_link_free(link);
            link = nullptr;
        }
    }
    ~Line() {
        if (link) xkvser_link_free(link);
        plat_pty_close(&pty);
    }
};

Line& line() {
    static Line l;
    return l;
}

void device(PlatPty* pty, const uint8_t* data, size_t size) {
    size_t pos = 0;
    char request[256];
    while (pos < size) {
        if (plat_pty_read(pty, request, sizeof request, 40) <= 0) return;
        size_t n = data[pos++];
        if (n > size - pos) n = size - pos;
        if (n > 0 && plat_pty_write(pty, data + pos, n, 200) != static_cast<long>(n)) return;
        pos += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Line& l = line();
    if (!l.link) return 0;
    char stale[256];
    while (plat_pty_read(&l.pty, stale, sizeof stale, 0) > 0) {
    }
    xkvser_reset(l.link);
    xkvser_queue_read(l.link, 'A', 5);
    xkvser_queue_write_integer(l.link, 'A', 7, 3);
    xkvser_queue_write_float(l.link, 'B', 8, 1.5);
    xkvser_queue_read(l.link, 'B', 636);
    xkvser_queue_read(l.link, 'A', 5);
    std::thread t(device, &l.pty, data, size);
    xkvser_flush(l.link);
    t.join();
    double v = 0;
    int i = 0;
    (void)xkvser_result(l.link, 'A', 5, &v);
    (void)xkvser_result_integer(l.link, 'A', 7, &i);
    (void)xkvser_result(l.link, 'B', 8, &v);
    (void)xkvser_result(l.link, 'B', 636, &v);
    (void)xkvser_result(l.link, 'C', 1, &v);
    xkvser_reset(l.link);
    return 0;
}
