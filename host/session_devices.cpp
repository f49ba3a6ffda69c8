// The device list and client-information exchanges.
#include "log.h"
#include "runtime.h"
#include "session_internal.h"

using namespace wire;

// Writes every device record before reading any ACK, then expects one ACK per record and a closing
// EOT. Nothing is sent until the first expect needs input and fill() flushes the output. Each
// record's last byte comes from group_end, given whether another record follows.
bool session_device_list(SessionConn& c) {
    Runtime& rt = runtime();
    c.put(ACK);
    size_t n = rt.devices.size();
    for (size_t i = 0; i < n; i++) {
        const HostDevice& d = *rt.devices[i];
        c.put(STX);
        put_u16(c.out(), d.dev.id);
        c.put(d.dev.type);
        put_text(c.out(), d.name);
        put_text(c.out(), d.has_description ? d.description.c_str() : "");
        put_text(c.out(), d.hardware);
        c.put(group_end(i + 1 < n));
    }
    c.put(EOT);
    for (size_t i = 0; i < n; i++)
        if (!c.expect(ACK, "ACK after a device record")) return false;
    return c.expect(EOT, "EOT closing the device list");
}

// The client's text is logged through log_text, and only after the closing EOT has arrived.
bool session_client_info(SessionConn& c, unsigned number) {
    c.put(ACK);
    std::string info;
    if (!c.expect(STX, "STX") || !c.get_text(info) || !c.expect(ETX, "ETX")) return false;
    c.put(EOT);
    if (!c.expect(EOT, "EOT closing the exchange")) return false;
    host_log_info("client %u: client information '%s'", number, log_text(info).c_str());
    return true;
}
