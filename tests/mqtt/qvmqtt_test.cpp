// qvmqtt as a process between a real Mosquitto broker and a real qvhost with
// the database network: published payloads, retained values, writes through
// the broker (allowed, refused, not numbers, retained), the status and the
// last will, and recovery after the broker and the host restart.
#include "client/quarvo.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "tests/hostrun/host_fixture.h"
#include "tests/mqtt/mqtt_fixture.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using qvtest::contains;

// Each test gets its own qvhost seeded with plant.db and an anonymous broker in the host's
// directory. broker is declared after host, so it is destroyed first.
class Qvmqtt : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(qvtest::mosquitto_program().empty())
            << "the MQTT broker 'mosquitto' is not installed: run scripts/setup (Debian package mosquitto)";
        // These are the values the tests read back: Pump 12 = 1.5, Pump 13 = 2, Tank 1 = 80.
        ASSERT_TRUE(host.write_file("plant.db", "[3]\n12=1.5\n13=2\n\n[tank1]\n1=80\n"));
        ASSERT_TRUE(host.start(qvtest::kPlantConfig)) << host.log();
        broker = std::make_unique<qvtest::Broker>(host.dir(), "broker", true);
        ASSERT_TRUE(broker->start()) << broker->log();
    }
    // Topics are site/one/DEVICE/ITEM, plus the extra part for Tank:1:X. The fast group polls
    // every 50 ms and includes Nope:1, which the host does not know. The aged group republishes
    // Tank:1 after 300 ms even when unchanged, as an int. Pump:13 is missing from [write], so its
    // writes are refused. extra is appended after [write].
    std::string bridge_config(const std::string& extra = "") const {
        return "[host]\nport = " + std::to_string(host.port()) + "\nuser = op\npassword = pw\n" +
               "[broker]\nport = " + std::to_string(broker->port()) + "\nprefix = site/one\nkeepalive = 5\n" +
               "[bridge]\nreconnect_max_ms = 400\n" +
               "[poll fast]\ninterval_ms = 50\nitems = Pump:12 Pump:13 Tank:1:X Nope:1\n" +
               "[poll aged]\ninterval_ms = 50\nmax_age_ms = 300\ntype = int\nitems = Tank:1\n" +
               "[write]\nitems = Pump:12 Tank:1:X Nope:1\n" + extra;
    }
    // Reads one item from the host as float.
    double host_value(const char* device, const char* item, int* status) {
        // A fresh client per call. The first non-zero step status is kept and later steps are
        // skipped, so v stays 0 when any step fails.
        QuarvoClient* c = quarvo_new();
        double v = 0;
        *status = quarvo_connect(c, "127.0.0.1", host.port(), "op", "pw");
        if (*status == 0) *status = quarvo_sync_devicelist(c);
        if (*status == 0) quarvo_request_float(c, device, item, "");
        if (*status == 0) *status = quarvo_flush(c);
        if (*status == 0) *status = quarvo_result_float(c, device, item, "", &v);
        quarvo_disconnect(c);
        quarvo_delete(c);
        return v;
    }
    qvtest::HostRun host;
    std::unique_ptr<qvtest::Broker> broker;
};

}  // namespace

TEST_F(Qvmqtt, PublishesRetainedReadingsOnlyWhenTheyChange) {
    qvtest::BridgeRun bridge(host.dir());
    ASSERT_TRUE(bridge.start(bridge_config()));
    qvtest::Subscriber early(broker->port(), "site/one/#");
    ASSERT_TRUE(early.connected());
    qvtest::Message m;
    // The predicate passes over any status payload other than "online".
    ASSERT_TRUE(early.wait_for("site/one/status", &m, 10000, [](auto& x) { return x.payload == "online"; }))
        << bridge.log();
    ASSERT_TRUE(early.wait_for("site/one/Pump/12", &m)) << bridge.log();
    // Fixed prefix: value from plant.db, status, then the start of the time string.
    EXPECT_TRUE(contains(m.payload, R"({"value":1.5,"status":"ok","time":")")) << m.payload;
    EXPECT_EQ(m.payload.back(), '}');
    EXPECT_TRUE(contains(m.payload, "Z\"")) << m.payload;  // UTC
    ASSERT_TRUE(early.wait_for("site/one/Nope/1", &m)) << bridge.log();
    // An item the host cannot read carries the error text and no value field.
    EXPECT_TRUE(contains(m.payload, R"({"status":"Device not found","time":)")) << m.payload;
    EXPECT_FALSE(contains(m.payload, "value"));
    ASSERT_TRUE(early.wait_for("site/one/Tank/1/X", &m)) << bridge.log();

    // Many rounds later: unchanged readings came once, the aged group again.
    plat_sleep_ms(1500);
    // Unchanged fast readings are published exactly once.
    EXPECT_EQ(early.on("site/one/Pump/13").size(), 1u);
    EXPECT_EQ(early.on("site/one/Nope/1").size(), 1u);
    // The 300 ms max age forces repeats of Tank:1 even though it never changes.
    EXPECT_GE(early.on("site/one/Tank/1").size(), 2u);
    // type = int shows 80, not 80.0; 28 characters cover the value, status and the start of
    // "time".
    EXPECT_EQ(early.on("site/one/Tank/1").front().payload.substr(0, 28), R"({"value":80,"status":"ok","t)");

    // A later subscriber gets the retained readings and the status.
    qvtest::Subscriber late(broker->port(), "site/one/#");
    ASSERT_TRUE(late.wait_for("site/one/Pump/13", &m));
    // Delivery to a new subscription carries the broker's retain flag.
    EXPECT_TRUE(m.retained);
    EXPECT_TRUE(contains(m.payload, R"("value":2,)")) << m.payload;
    ASSERT_TRUE(late.wait_for("site/one/status", &m));
    EXPECT_TRUE(m.retained);
    EXPECT_EQ(m.payload, "online");

    EXPECT_EQ(bridge.stop(), 0) << bridge.log();
    // A clean stop leaves "offline" on the status topic.
    ASSERT_TRUE(late.wait_for("site/one/status", &m, 5000, [](auto& x) { return x.payload == "offline"; }));
}

TEST_F(Qvmqtt, WritesOnlyWhatIsListedAndAnswersEveryRequest) {
    qvtest::BridgeRun bridge(host.dir());
    ASSERT_TRUE(bridge.start(bridge_config()));
    qvtest::Subscriber sub(broker->port(), "site/one/#");
    qvtest::Message m;
    ASSERT_TRUE(sub.wait_for("site/one/status", &m, 10000, [](auto& x) { return x.payload == "online"; }))
        << bridge.log();

    // "refused" results come from the bridge's own checks (not listed, not a number). "failed"
    // carries the host's error text.
    struct Case {
        std::string topic, payload, result;
    } cases[] = {
        {"site/one/Pump/12/set", "7.25", "ok"},
        {"site/one/Tank/1/X/set", "-3", "ok"},
        {"site/one/Pump/13/set", "5", "refused: Pump:13 is not writable"},
        {"site/one/Pump/12/set", "abc", "refused: not a number"},
        {"site/one/Pump/12/set", "", "refused: not a number"},
        {"site/one/Nope/1/set", "1", "failed: Device not found"},
    };
    for (const Case& c : cases) {
        // Clearing first matters because wait_for would otherwise match an earlier result on the
        // same topic, as Pump/12/set is sent several times.
        sub.clear();
        sub.publish(c.topic, c.payload);
        ASSERT_TRUE(sub.wait_for(c.topic + "/result", &m)) << c.topic << "\n" << bridge.log();
        EXPECT_EQ(m.payload, c.result) << c.topic << " " << c.payload;
        EXPECT_FALSE(m.retained);
    }
    int status = -1;
    EXPECT_EQ(host_value("Pump", "12", &status), 7.25);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(host_value("Pump", "13", &status), 2);  // refused: unchanged
    // A subscription on the exact topic, so only the retained reading, which polling has updated
    // to 7.25, arrives.
    qvtest::Subscriber late(broker->port(), "site/one/Pump/12");  // the retained reading follows
    ASSERT_TRUE(late.wait_for("site/one/Pump/12", &m, 10000, [](auto& x) { return contains(x.payload, "7.25"); }));
    EXPECT_TRUE(contains(bridge.log(), "write on site/one/Pump/13/set: refused: Pump:13 is not writable"));

    // A retained set message is written once, when it is sent; the broker
    // hands it again to every new connection, and then it is refused.
    sub.clear();
    // The bridge is already subscribed, so this copy reaches it as a live message and is written.
    sub.publish("site/one/Pump/12/set", "9.5", true);
    ASSERT_TRUE(sub.wait_for("site/one/Pump/12/set/result", &m));
    EXPECT_EQ(m.payload, "ok");
    sub.clear();
    sub.publish("site/one/Pump/12/set", "3");
    ASSERT_TRUE(sub.wait_for("site/one/Pump/12/set/result", &m));
    EXPECT_EQ(m.payload, "ok");
    EXPECT_EQ(bridge.stop(), 0) << bridge.log();
    sub.clear();
    ASSERT_TRUE(bridge.start(bridge_config()));
    ASSERT_TRUE(sub.wait_for("site/one/Pump/12/set/result", &m));
    EXPECT_EQ(m.payload, "refused: a retained message is not a write");
    EXPECT_EQ(host_value("Pump", "12", &status), 3);
    // A zero-length retained publish removes the retained message from the broker.
    sub.publish("site/one/Pump/12/set", "", true);  // clears the retained message
    EXPECT_EQ(bridge.stop(), 0) << bridge.log();
}

TEST_F(Qvmqtt, LastWillMarksAKilledBridgeOffline) {
    qvtest::BridgeRun bridge(host.dir());
    ASSERT_TRUE(bridge.start(bridge_config()));
    qvtest::Subscriber sub(broker->port(), "site/one/status");
    qvtest::Message m;
    ASSERT_TRUE(sub.wait_for("site/one/status", &m, 10000, [](auto& x) { return x.payload == "online"; }));
    // A kill gives no clean disconnect, so only the broker's last will can mark it offline.
    bridge.kill();
    ASSERT_TRUE(sub.wait_for("site/one/status", &m, 10000, [](auto& x) { return x.payload == "offline"; }));
}

TEST_F(Qvmqtt, RecoversAfterTheBrokerAndTheHostRestart) {
    qvtest::BridgeRun bridge(host.dir());
    ASSERT_TRUE(bridge.start(bridge_config()));
    {
        // The scope destroys this subscriber before the broker goes away.
        qvtest::Subscriber sub(broker->port(), "site/one/#");
        qvtest::Message m;
        ASSERT_TRUE(sub.wait_for("site/one/Pump/12", &m)) << bridge.log();
    }
    // The broker restarts empty (no persistence): the bridge publishes again.
    broker->stop();
    plat_sleep_ms(300);
    ASSERT_TRUE(broker->start()) << broker->log();
    qvtest::Subscriber sub(broker->port(), "site/one/#");
    qvtest::Message m;
    // 15 s leaves room for the bridge's reconnection and for it to republish unchanged readings to
    // the now-empty broker.
    ASSERT_TRUE(sub.wait_for("site/one/Pump/12", &m, 15000)) << bridge.log();
    EXPECT_TRUE(contains(m.payload, R"("value":1.5)"));
    ASSERT_TRUE(sub.wait_for("site/one/status", &m, 10000, [](auto& x) { return x.payload == "online"; }));

    // The host goes away: offline, and a write is refused, not kept for later.
    long port = host.port();
    sub.clear();
    ASSERT_EQ(host.stop(), 0) << host.log();
    ASSERT_TRUE(sub.wait_for("site/one/status", &m, 10000, [](auto& x) { return x.payload == "offline"; }))
        << bridge.log();
    sub.publish("site/one/Pump/12/set", "3.5");
    ASSERT_TRUE(sub.wait_for("site/one/Pump/12/set/result", &m));
    EXPECT_EQ(m.payload, "failed: no connection to the host");

    // The host comes back on its port: online again, writes go through.
    std::string program = std::string(QV_BIN_DIR) + "/qvhost", conf = host.path("qvhost.ini");
    std::string port_text = std::to_string(port), log_path = host.path("qvhost2.log");
    const char* argv[] = {program.c_str(), "-c", conf.c_str(), "-p", port_text.c_str(), nullptr};
    sub.clear();
    long pid = plat_process_start(argv, nullptr, log_path.c_str());
    ASSERT_GT(pid, 0);
    bool online = sub.wait_for("site/one/status", &m, 15000, [](auto& x) { return x.payload == "online"; });
    if (online) {
        sub.publish("site/one/Pump/12/set", "4.5");
        EXPECT_TRUE(sub.wait_for("site/one/Pump/12/set/result", &m, 10000, [](auto& x) { return x.payload == "ok"; }))
            << bridge.log();
    }
    EXPECT_EQ(bridge.stop(), 0);
    qvtest::end_process(pid);
    EXPECT_TRUE(online) << bridge.log() << qvtest::read_text_file(log_path);
    // Read after the second host has ended, from the database file it wrote.
    EXPECT_TRUE(contains(host.read_file("plant.db"), "12=4.5")) << host.read_file("plant.db");
}

TEST_F(Qvmqtt, ReportsBadConfigurationAndARefusedLogin) {
    qvtest::BridgeRun bad(host.dir());
    // Four faults: a wildcard in the prefix, a non-numeric keepalive, an item without a colon, and
    // an unknown section.
    ASSERT_TRUE(bad.start("[broker]\nprefix = a/#\nkeepalive = x\n[poll p]\nitems = Pump Tank:1\n[nonsense]\nk = v\n"));
    EXPECT_EQ(bad.wait(10000), 2);
    std::string log = bad.log();
    for (const char* text : {"prefix: must be a topic", "keepalive: not a number", "'Pump' is not DEVICE:ITEM",
                             "[nonsense] k: unknown section or key"})
        EXPECT_TRUE(contains(log, text)) << log;

    // A broker that refuses the login: logged, retried, no crash; SIGTERM
    // still stops the bridge cleanly.
    qvtest::Broker strict(host.dir(), "strict", false);
    ASSERT_TRUE(strict.start()) << strict.log();
    qvtest::BridgeRun bridge(host.dir());
    std::string cfg = bridge_config();
    // 7 is the length of "port = ", so the whole "port = N" text for the broker port is replaced;
    // for example, "port = 40123" spans 12 characters.
    cfg.replace(cfg.find("port = " + std::to_string(broker->port())), 7 + std::to_string(broker->port()).size(),
                "port = " + std::to_string(strict.port()));
    ASSERT_TRUE(bridge.start(cfg));
    // Waits up to the default 10 s while the bridge keeps retrying.
    EXPECT_TRUE(bridge.wait_for_log("refused the connection")) << bridge.log();
    EXPECT_EQ(bridge.stop(), 0) << bridge.log();
}
