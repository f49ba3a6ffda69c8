// The FTDI adapter calls over a serial device: the device list comes from
// QV_FTDI_PORT or /dev/serial/by-id, the line is a PlatSerial.
#include "../ftdi.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file.h"
#include "platform/serial.h"

// A serial port plus the time-outs that set_timeouts gives to each later read and write.
struct PlatFtdi {
    PlatSerial* port = nullptr;
    int read_ms = 0;
    int write_ms = 0;
};

namespace {

// The device paths by index.
std::vector<std::string> device_paths() {
    const char* env = std::getenv("QV_FTDI_PORT");
    // The variable names exactly one device, which replaces the directory scan.
    if (env && *env) return {env};
    std::vector<std::string> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/dev/serial/by-id", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.rfind("usb-FTDI", 0) == 0) found.push_back(it->path().string());
    }
    // Sorted so that an index names the same adapter from one call to the next.
    std::sort(found.begin(), found.end());
    if (found.empty()) found.push_back("/dev/ttyUSB0");
    return found;
}

} // namespace

extern "C" {

int plat_ftdi_count(unsigned* count) {
    if (!count) return PLAT_FTDI_INVALID_PARAMETER;
    unsigned n = 0;
    // Counts only paths that exist, so the fallback /dev/ttyUSB0 counts as 0 when absent.
    for (const std::string& p : device_paths()) n += plat_file_exists(p.c_str()) ? 1 : 0;
    *count = n;
    return PLAT_FTDI_OK;
}

int plat_ftdi_open(int index, PlatFtdi** out) {
    if (!out) return PLAT_FTDI_INVALID_PARAMETER;
    *out = nullptr;
    std::vector<std::string> paths = device_paths();
    if (index < 0 || static_cast<size_t>(index) >= paths.size() || !plat_file_exists(paths[index].c_str()))
        return PLAT_FTDI_DEVICE_NOT_FOUND;
    PlatSerial* port = nullptr;
    if (plat_serial_open(paths[index].c_str(), &port) != 0) return PLAT_FTDI_DEVICE_NOT_OPENED;
    // Each open starts at 9600 with no parity; set_baud_rate changes the speed later.
    PlatSerialConfig eight_n_one{9600, PLAT_PARITY_NONE, 1, 8};
    if (plat_serial_configure(port, &eight_n_one) != 0) {
        plat_serial_close(port);
        return PLAT_FTDI_DEVICE_NOT_OPENED;
    }
    *out = new PlatFtdi{port, 0, 0};
    return PLAT_FTDI_OK;
}

int plat_ftdi_purge(PlatFtdi* dev, int mask) {
    if (!dev) return PLAT_FTDI_INVALID_HANDLE;
    // The adapter's purge bits map one to one onto the serial purge flags; a mask with neither bit
    // set passes 0.
    int what = ((mask & PLAT_FTDI_PURGE_RX) ? PLAT_PURGE_INPUT : 0) | ((mask & PLAT_FTDI_PURGE_TX) ? PLAT_PURGE_OUTPUT : 0);
    return plat_serial_purge(dev->port, what) == 0 ? PLAT_FTDI_OK : PLAT_FTDI_IO_ERROR;
}

int plat_ftdi_set_baud_rate(PlatFtdi* dev, int baud) {
    if (!dev) return PLAT_FTDI_INVALID_HANDLE;
    if (baud < 1) return PLAT_FTDI_INVALID_BAUD_RATE;
    // Any positive rate goes to plat_serial_set_custom_baud, standard or not; a rate the device
    // refuses is reported as an invalid baud rate.
    return plat_serial_set_custom_baud(dev->port, baud) == 0 ? PLAT_FTDI_OK : PLAT_FTDI_INVALID_BAUD_RATE;
}

int plat_ftdi_set_timeouts(PlatFtdi* dev, int read_ms, int write_ms) {
    if (!dev) return PLAT_FTDI_INVALID_HANDLE;
    // Negative time-outs become 0.
    dev->read_ms = std::max(read_ms, 0);
    dev->write_ms = std::max(write_ms, 0);
    return PLAT_FTDI_OK;
}

int plat_ftdi_write(PlatFtdi* dev, const void* data, unsigned count, unsigned* written) {
    if (written) *written = 0;
    if (!dev) return PLAT_FTDI_INVALID_HANDLE;
    if (!data && count > 0) return PLAT_FTDI_INVALID_PARAMETER;
    long n = plat_serial_write(dev->port, data, count, dev->write_ms);
    if (n < 0) {
        // The port's error state is cleared before IO_ERROR is returned.
        plat_serial_clear_error(dev->port);
        return PLAT_FTDI_IO_ERROR;
    }
    if (written) *written = static_cast<unsigned>(n);
    return PLAT_FTDI_OK;
}

int plat_ftdi_read(PlatFtdi* dev, void* buf, unsigned count, unsigned* got) {
    if (got) *got = 0;
    if (!dev) return PLAT_FTDI_INVALID_HANDLE;
    if (!buf && count > 0) return PLAT_FTDI_INVALID_PARAMETER;
    // Interval 0 is passed as the interval_ms argument, so only read_ms bounds the wait.
    long n = plat_serial_read(dev->port, buf, count, dev->read_ms, 0);
    if (n < 0) {
        plat_serial_clear_error(dev->port);
        return PLAT_FTDI_IO_ERROR;
    }
    if (got) *got = static_cast<unsigned>(n);
    return PLAT_FTDI_OK;
}

int plat_ftdi_close(PlatFtdi* dev) {
    if (!dev) return PLAT_FTDI_INVALID_HANDLE;
    plat_serial_close(dev->port);
    delete dev;
    return PLAT_FTDI_OK;
}

} // extern "C"
