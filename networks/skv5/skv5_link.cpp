// The SKV5 unit link over the platform's serial ports (see skv5_link.h).
#include "skv5_link.h"

#include <cerrno>
#include <cstring>

#include "base/diag.h"
#include "platform/utf8.h"

namespace {

// Port time-outs: 50 ms per byte plus 1500 ms for a whole read or write,
// and an answer ends once 50 ms pass without a further byte.
constexpr int kPerByteMs = 50;
constexpr int kConstantMs = 1500;
constexpr int kIntervalMs = 50;
constexpr int kDrainMs = 1000;

DIAG_SINK(skv5_print)

void purge(PlatSerial* port, int what) {
    plat_serial_drain(port, kDrainMs);
    plat_serial_purge(port, what);
}

bool send_request(Skv5Link* link, int address, int command, const char* data) {
    char request[SKV5_REQUEST_MAX];
    int n = skv5_build_request(request, address, command, data);
    if (n < 0) return false;
    // A late answer to an earlier request must not pass for this one's.
    plat_serial_purge(link->handle, PLAT_PURGE_INPUT);
    long written = plat_serial_write(link->handle, request, static_cast<size_t>(n), kPerByteMs * n + kConstantMs);
    if (written != n) {
        plat_serial_clear_error(link->handle);
        return false;
    }
    return true;
}

} // namespace

extern "C" {

void skv5_link_init(Skv5Link* link) {
    *link = Skv5Link{};
    link->answer_wait_ms = kPerByteMs * SKV5_ANSWER_READ + kConstantMs;
}

int skv5_link_open(Skv5Link* link, const char* port) {
    skv5_link_close(link);
    if (!port || !utf8_valid(port)) return SKV5_OPEN_FAILED;
    PlatSerial* h = nullptr;
    int err = plat_serial_open(port, &h);
    // ENOTTY: the file opened, but it has no line settings to read.
    if (err) return err == ENOTTY ? SKV5_OPEN_NO_SETTINGS : SKV5_OPEN_FAILED;
    PlatSerialConfig cfg{9600, PLAT_PARITY_EVEN, 1, 7};
    if (plat_serial_configure(h, &cfg) != 0) {
        plat_serial_close(h);
        return SKV5_OPEN_LINE_REFUSED;
    }
    // The time-outs are given with each read and write: nothing to refuse.
    purge(h, PLAT_PURGE_INPUT | PLAT_PURGE_OUTPUT);
    link->handle = h;
    return 0;
}

void skv5_link_close(Skv5Link* link) {
    plat_serial_close(link->handle);
    link->handle = nullptr;
}

int skv5_transaction(Skv5Link* link, int address, int command, const char* data) {
    if (!link->handle || address < 0 || address > SKV5_MAX_ADDRESS) return -1;
    if (!send_request(link, address, command, data)) return -1;
    char buf[SKV5_ANSWER_READ];
    long n = plat_serial_read(link->handle, buf, sizeof buf, link->answer_wait_ms, kIntervalMs);
    if (n <= 0) {
        if (n < 0) plat_serial_clear_error(link->handle);
        return -1;
    }
    Skv5Answer answer{};
    int rc = skv5_parse_answer(buf, static_cast<size_t>(n), &answer);
    if (rc == SKV5_ANSWER_NO_END) skv5_print(DIAG_STDOUT, "Ingen avslutande parantes ')'\n");
    if (rc != SKV5_ANSWER_OK) return -1;
    link->answer_address = answer.address;
    link->answer_command = answer.command;
    std::memcpy(link->answer_data, answer.data, sizeof link->answer_data);
    // The unit's error answer, or an answer to another request. The
    // answer's address is not compared.
    if (answer.command == SKV5_ERROR_COMMAND || answer.command != command) return -1;
    return 0;
}

int skv5_read_item(Skv5Link* link, int address, const char* name, int* out) {
    const Skv5Item* item = skv5_find_item(name);
    if (!item) return -1;
    if (skv5_transaction(link, address, item->command, nullptr) != 0) return -1;
    int value = 0;
    if (skv5_decode(item, link->answer_data, static_cast<int>(std::strlen(link->answer_data)), &value) != 0)
        return -1;
    *out = value;
    return 0;
}

int skv5_write_item(Skv5Link* link, int address, const char* name, int value) {
    const Skv5Item* item = skv5_find_item(name);
    if (!item || item->encode == SKV5_NOT_WRITABLE) return -1;
    char pair[SKV5_DATA_MAX + 1] = "";
    if (item->encode == SKV5_WRITE_PAIR) {
        // The other digit of the pair is written back as the unit has it.
        if (skv5_transaction(link, address, item->command, nullptr) != 0) return -1;
        std::memcpy(pair, link->answer_data, sizeof pair);
    }
    char data[8];
    if (skv5_write_data(item, value, pair, data) != 0) return -1;
    return skv5_transaction(link, address, item->command, data);
}

} // extern "C"
