// The device-list and client-information exchanges, device records and
// device iteration.
#include "client_fixture.h"

namespace {

TEST_F(ClientTest, DeviceListWorkedExample) {
    script_login(d);
    // The record reads as follows. 02 is STX. 05 00 is id 5, low byte first. 03 is the type. 50 75
    // 6d 70 00 is "Pump" with its NUL, 00 is an empty description, 37 00 is the hardware "7", and
    // 03 is ETX. The client ACKs the record, and the EOT that follows is echoed.
    d.expect(hex("01 02 17")).send(hex("06")).send(hex("02 05 00 03 50 75 6d 70 00 00 37 00 03"))
        .expect(hex("06")).send(hex("04")).expect(hex("04"));
    d.start();
    ASSERT_EQ(quarvo_connect(c, "127.0.0.1", d.port(), "u", "p"), 0);
    ASSERT_EQ(quarvo_sync_devicelist(c), 0);
    expect_finished();
    ASSERT_EQ(quarvo_get_device_count(c), 1);
    // A null cursor is accepted when only the first device is wanted.
    DeviceInfo* dev = quarvo_get_first_device(c, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->id, 5);
    EXPECT_EQ(dev->type, 3);
    EXPECT_STREQ(dev->name, "Pump");
    // An empty text from the daemon is stored as "", not as a null pointer.
    EXPECT_STREQ(dev->description, "");
    EXPECT_STREQ(dev->hardware, "7");
}

TEST_F(ClientTest, EmptyDeviceList) {
    script_login(d);
    script_devices(d, {});
    d.start();
    ASSERT_EQ(quarvo_connect(c, "127.0.0.1", d.port(), "u", "p"), 0);
    EXPECT_EQ(quarvo_sync_devicelist(c), 0);
    expect_finished();
    EXPECT_EQ(quarvo_get_device_count(c), 0);
    // The cursor starts at a non-null value, its own address. That shows quarvo_get_first_device
    // sets it to null when the list is empty.
    QuarvoCursor cursor = &cursor;
    EXPECT_EQ(quarvo_get_first_device(c, &cursor), nullptr);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(quarvo_get_next_device(c, &cursor), nullptr);
    EXPECT_EQ(quarvo_get_nth_device(c, 0), nullptr);
}

TEST_F(ClientTest, DevicesArriveInOrderAndCanBeWalked) {
    script_session();
    d.start();
    start_session();
    expect_finished();
    ASSERT_EQ(quarvo_get_device_count(c), 3);
    // quarvo_get_first_device sets the cursor, and quarvo_get_next_device advances it. It becomes
    // null after the last device.
    QuarvoCursor cursor = nullptr;
    std::vector<std::string> names;
    for (DeviceInfo* dev = quarvo_get_first_device(c, &cursor); dev; dev = quarvo_get_next_device(c, &cursor))
        names.push_back(dev->name);
    EXPECT_EQ(names, (std::vector<std::string>{"Pump", "Fan", "Valve"}));
    EXPECT_EQ(cursor, nullptr);
    // Once the walk has ended, a further call keeps returning null.
    EXPECT_EQ(quarvo_get_next_device(c, &cursor), nullptr);
    // Indexes start at zero, and index 0 returns the same record pointer as
    // quarvo_get_first_device.
    EXPECT_EQ(quarvo_get_nth_device(c, 0), quarvo_get_first_device(c, nullptr));
    EXPECT_STREQ(quarvo_get_nth_device(c, 1)->description, "Hall fan");
    EXPECT_STREQ(quarvo_get_nth_device(c, 2)->name, "Valve");
    // An index equal to the count, or a negative one, gives null.
    EXPECT_EQ(quarvo_get_nth_device(c, 3), nullptr);
    EXPECT_EQ(quarvo_get_nth_device(c, -1), nullptr);
}

TEST_F(ClientTest, RecordsEndingInEtbClosedByEotAndControlBytesAsValues) {
    // Ids and types equal to control bytes are read by position.
    script_login(d);
    d.expect(hex("01 02 17")).send(ACK);
    // Id 0x0403 goes out as 03 04, which are the ETX and EOT bytes, and type 0x17 is ETB. These
    // are read as values by position, so they do not end the record.
    d.send(STX + device_record({0x0403, 0x17, "A", "", ""}) + ETB).expect(ACK);
    // Id 0x0201 goes out as 01 02, which begins with the STX byte.
    d.send(STX + device_record({0x0201, 0x04, "B", "", ""}) + ETB).expect(ACK);
    d.send(EOT).expect(EOT);
    d.start();
    ASSERT_EQ(quarvo_connect(c, "127.0.0.1", d.port(), "u", "p"), 0);
    EXPECT_EQ(quarvo_sync_devicelist(c), 0);
    expect_finished();
    ASSERT_EQ(quarvo_get_device_count(c), 2);
    EXPECT_EQ(quarvo_get_nth_device(c, 0)->id, 0x0403);
    EXPECT_EQ(quarvo_get_nth_device(c, 0)->type, 0x17);
    EXPECT_EQ(quarvo_get_nth_device(c, 1)->id, 0x0201);
}

TEST_F(ClientTest, SyncReplacesTheOldList) {
    script_session();
    // A second complete list is scripted after the session's three devices. The second sync must
    // replace the list, not append to it.
    script_devices(d, {{9, 0, "Only", "", ""}});
    d.start();
    start_session();
    ASSERT_EQ(quarvo_sync_devicelist(c), 0);
    expect_finished();
    ASSERT_EQ(quarvo_get_device_count(c), 1);
    EXPECT_STREQ(quarvo_get_first_device(c, nullptr)->name, "Only");
}

TEST(DeviceList, FailuresOfTheExchange) {
    const std::string rec = STX + device_record({5, 3, "Pump", "", "7"});
    // In these cases the list is kept on a refused header. It ends with the records already read
    // after bad framing, and is emptied by a failed read. An over-long name or hardware text fails
    // the read even though the daemon stays open. A missing or wrong trailer after ETX still gives
    // 0, with a warning.
    struct Case {
        const char* what;
        std::vector<std::pair<bool, std::string>> after_header;  // (daemon sends?, bytes)
        bool close_at_end;
        int rc;
        int devices_left;  // -1: the old list (two devices) is kept
        // This field is true when the sync is expected to print the "__sync() called" warning to
        // stderr.
        bool warns;
    } cases[] = {
        {"header answered with NAK", {{true, hex("15")}}, false, QUARVO_NOT_ACKNOWLEDGED, -1, false},
        {"closed instead of ACK", {}, true, QUARVO_NOT_ACKNOWLEDGED, -1, false},
        {"garbage where a record starts", {{true, ACK + rec + ETB}, {false, ACK}, {true, hex("41")}}, false,
         QUARVO_UNEXPECTED_RESPONSE, 1, true},
        {"closed inside a record", {{true, ACK + STX + hex("05 00 03") + "Pu"}}, true, QUARVO_SOCKET_READ_FAILED, 0,
         false},
        {"closed before the terminator", {{true, ACK + rec}}, true, QUARVO_SOCKET_READ_FAILED, 0, false},
        {"closed before the first record", {{true, ACK}}, true, QUARVO_SOCKET_READ_FAILED, 0, false},
        {"name of 256 characters", {{true, ACK + STX + hex("05 00 03") + std::string(256, 'n') + text("")}}, false,
         QUARVO_SOCKET_READ_FAILED, 0, false},
        {"hardware of 300 characters", {{true, ACK + STX + hex("05 00 03") + text("N") + text("") +
                                                   std::string(300, 'h')}},
         false, QUARVO_SOCKET_READ_FAILED, 0, false},
        {"trailer after ETX is not EOT", {{true, ACK + rec + ETX}, {false, ACK}, {true, hex("06")}, {false, EOT}},
         false, 0, 1, true},
        {"closed after the last record", {{true, ACK + rec + ETX}, {false, ACK}}, true, 0, 1, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        QuarvoClient* c = quarvo_new();
        qvtest::FakeDaemon d;
        script_login(d);
        // Each case starts from a known two-device list. That lets devices_left tell a kept list
        // from an emptied one.
        script_devices(d, {{1, 0, "Old1", "", ""}, {2, 0, "Old2", "", ""}});
        d.expect(hex("01 02 17"));
        for (const auto& [daemon_sends, bytes] : k.after_header) {
            if (daemon_sends) d.send(bytes);
            else d.expect(bytes);
        }
        if (k.close_at_end) d.close();
        d.start();
        ASSERT_EQ(quarvo_connect(c, "127.0.0.1", d.port(), "u", "p"), 0);
        // stderr is captured only around the second sync, so only the case's own warning is
        // compared.
        ASSERT_EQ(quarvo_sync_devicelist(c), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(quarvo_sync_devicelist(c), k.rc);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, k.warns ? "Warning! __sync() called\n" : "");
        EXPECT_EQ(quarvo_get_device_count(c), k.devices_left < 0 ? 2 : k.devices_left);
        // None of these failures ends the login.
        EXPECT_EQ(quarvo_has_connection(c), 1);
        EXPECT_TRUE(d.finish()) << d.error();
        quarvo_delete(c);
    }
}

TEST(DeviceRecord, NewRecordAndSetters) {
    DeviceInfo* dev = quarvo_device_new();
    EXPECT_EQ(dev->id, 0);
    // A new record has a null description but empty name and hardware texts.
    EXPECT_EQ(quarvo_device_get_description(dev), nullptr);
    EXPECT_STREQ(quarvo_device_get_name(dev), "");
    EXPECT_STREQ(quarvo_device_get_hardware(dev), "");
    // The id keeps its low 16 bits, so 0x12345 becomes 0x2345. The type keeps its low 8 bits, so
    // 0x1FF becomes 0xFF.
    quarvo_device_set_id(dev, 0x12345);
    quarvo_device_set_type(dev, 0x1FF);
    EXPECT_EQ(dev->id, 0x2345);
    EXPECT_EQ(dev->type, 0xFF);
    std::string name = "Boiler";
    quarvo_device_set_name(dev, name.c_str());
    // Setting the name from the record's own name must keep the text intact.
    quarvo_device_set_name(dev, dev->name);  // its own text
    quarvo_device_set_description(dev, "Hot");
    quarvo_device_set_hardware(dev, "B7");
    EXPECT_STREQ(quarvo_device_get_name(dev), "Boiler");
    // The record holds its own copy, not the caller's pointer.
    EXPECT_NE(quarvo_device_get_name(dev), name.c_str());
    EXPECT_STREQ(quarvo_device_get_description(dev), "Hot");
    EXPECT_STREQ(quarvo_device_get_hardware(dev), "B7");
    quarvo_device_delete(dev);
    // Deleting a null record does nothing.
    quarvo_device_delete(nullptr);
}

TEST(ClientInfo, StoredCopy) {
    QuarvoClient* c = quarvo_new();
    EXPECT_EQ(quarvo_get_client_info(c), nullptr);
    std::string info = "TR flagpost";
    quarvo_set_client_info(c, info.c_str());
    EXPECT_STREQ(quarvo_get_client_info(c), "TR flagpost");
    // The client stores a copy of the text, not the caller's pointer.
    EXPECT_NE(quarvo_get_client_info(c), info.c_str());
    // A null text clears the stored information.
    quarvo_set_client_info(c, nullptr);
    EXPECT_EQ(quarvo_get_client_info(c), nullptr);
    // Text still stored when the client is deleted is released with it.
    quarvo_set_client_info(c, "kept until delete");
    quarvo_delete(c);
}

TEST_F(ClientTest, SendClientInfoBytes) {
    script_login(d);
    // quarvo_send_client_info sends the text it is given, not the stored one.
    d.expect(hex("01 03 17")).send(ACK).expect(STX + text("TR flagpost") + ETX).send(EOT).expect(EOT);
    // A null text is sent as an empty text: STX, a lone NUL, ETX.
    d.expect(hex("01 03 17")).send(ACK).expect(hex("02 00 03")).send(EOT).expect(EOT);
    d.start();
    ASSERT_EQ(quarvo_connect(c, "127.0.0.1", d.port(), "u", "p"), 0);
    quarvo_set_client_info(c, "stored, not sent");
    EXPECT_EQ(quarvo_send_client_info(c, "TR flagpost"), 0);
    EXPECT_EQ(quarvo_send_client_info(c, nullptr), 0);
    expect_finished();
}

TEST(ClientInfo, FailuresOfTheExchange) {
    QuarvoClient* idle = quarvo_new();
    // Without a connection the exchange is refused before anything is sent.
    EXPECT_EQ(quarvo_send_client_info(idle, "x"), QUARVO_NO_CONNECTION);
    quarvo_delete(idle);
    struct Case {
        const char* what;
        std::string reply_to_header;
        bool data_expected;
        std::string reply_to_data;
        int rc;
    } cases[] = {
        {"header answered with NAK", hex("15"), false, "", QUARVO_NOT_ACKNOWLEDGED},
        {"header not answered", "", false, "", QUARVO_NOT_ACKNOWLEDGED},
        {"ACK instead of EOT", ACK, true, ACK, QUARVO_UNEXPECTED_RESPONSE},
        {"closed instead of EOT", ACK, true, "", QUARVO_SOCKET_READ_FAILED},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        QuarvoClient* c = quarvo_new();
        qvtest::FakeDaemon d;
        script_login(d);
        d.expect(hex("01 03 17")).send(k.reply_to_header);
        if (k.data_expected) d.expect(STX + text("x") + ETX).send(k.reply_to_data);
        // When no reply to the data is scripted, the daemon closes instead. This covers both the
        // unanswered header and the missing EOT.
        if (k.reply_to_data.empty()) d.close();
        d.start();
        ASSERT_EQ(quarvo_connect(c, "127.0.0.1", d.port(), "u", "p"), 0);
        EXPECT_EQ(quarvo_send_client_info(c, "x"), k.rc);
        EXPECT_TRUE(d.finish()) << d.error();
        quarvo_delete(c);
    }
}

TEST_F(ClientTest, BytesAfterAFailedExchangeAreReadByTheNextOne) {
    // The stream is not resynchronised: what the daemon sent after the byte
    // that failed the device list (here the ACK for the next header) is
    // consumed in order by the next exchange.
    script_login(d);
    // The daemon sends ACK, then 'Z' where a record should start, then an early ACK meant for the
    // next header.
    d.expect(hex("01 02 17")).send(ACK + "Z" + ACK);
    // The early ACK is already waiting, so the client sends the next header and its data without
    // pausing. They arrive as one run of bytes.
    d.expect(hex("01 03 17") + STX + text("x") + ETX).send(EOT).expect(EOT);
    d.start();
    ASSERT_EQ(quarvo_connect(c, "127.0.0.1", d.port(), "u", "p"), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(quarvo_sync_devicelist(c), QUARVO_UNEXPECTED_RESPONSE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning! __sync() called\n");
    EXPECT_EQ(quarvo_send_client_info(c, "x"), 0);
    expect_finished();
}

TEST_F(ClientTest, DeviceListArrivingByteByByte) {
    script_login(d);
    d.expect(hex("01 02 17"));
    // Every byte is written separately, so the client must assemble the records from many short
    // reads.
    for (char b : hex("06 02 05 00 03 50 75 6d 70 00 00 37 00 03")) d.send(std::string(1, b));
    d.expect(hex("06")).send(hex("04")).expect(hex("04"));
    d.start();
    ASSERT_EQ(quarvo_connect(c, "127.0.0.1", d.port(), "u", "p"), 0);
    ASSERT_EQ(quarvo_sync_devicelist(c), 0);
    expect_finished();
    ASSERT_EQ(quarvo_get_device_count(c), 1);
    EXPECT_STREQ(quarvo_get_first_device(c, nullptr)->name, "Pump");
    EXPECT_STREQ(quarvo_get_first_device(c, nullptr)->hardware, "7");
}

}  // namespace
