// Shared set-up of the client tests: a client, a scripted fake daemon, and
// helpers that script the login and device-list exchanges.
#ifndef QV_TESTS_CLIENT_FIXTURE_H
#define QV_TESTS_CLIENT_FIXTURE_H

#include "client/quarvo.h"
#include "tests/fakedaemon/fake_daemon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace std::string_literals;
using qvtest::hex;
using qvtest::text;

inline const std::string ACK = "\x06"s, STX = "\x02"s, ETX = "\x03"s, EOT = "\x04"s, ETB = "\x17"s;

inline std::string u16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
inline std::string i32(int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
    return s;
}
inline std::string f32(float f) {
    int32_t v;
    memcpy(&v, &f, sizeof v);
    return i32(v);
}

struct Dev {
    uint16_t id;
    uint8_t type;
    std::string name, description, hardware;
};

// The daemon's bytes of one device record, after STX, before its terminator.
inline std::string device_record(const Dev& d) {
    return u16(d.id) + std::string(1, static_cast<char>(d.type)) + text(d.name) + text(d.description) +
           text(d.hardware);
}

// The login "u"/"p" answered with ACK.
inline void script_login(qvtest::FakeDaemon& d) { d.expect("u\0p\0"s).send(ACK); }

// A complete device-list exchange for these devices.
inline void script_devices(qvtest::FakeDaemon& d, const std::vector<Dev>& devs) {
    d.expect(hex("01 02 17")).send(ACK);
    for (size_t i = 0; i < devs.size(); ++i) {
        d.send(STX + device_record(devs[i]) + (i + 1 < devs.size() ? ETB : ETX)).expect(ACK);
    }
    d.send(EOT).expect(EOT);
}

class ClientTest : public ::testing::Test {
protected:
    QuarvoClient* c = quarvo_new();
    qvtest::FakeDaemon d;

    const std::vector<Dev> devices{{5, 3, "Pump", "", "7"}, {3, 1, "Fan", "Hall fan", "A1"}, {7, 0, "Valve", "", ""}};

    void TearDown() override { quarvo_delete(c); }

    // Scripts login and the device list; call before adding the test's own steps.
    void script_session() {
        script_login(d);
        script_devices(d, devices);
    }
    // Starts the daemon, logs in and fetches the device list.
    void start_session() {
        d.start();
        ASSERT_EQ(quarvo_connect(c, "127.0.0.1", d.port(), "u", "p"), 0);
        ASSERT_EQ(quarvo_sync_devicelist(c), 0);
    }
    void expect_finished() { EXPECT_TRUE(d.finish()) << d.error(); }
};

#endif
