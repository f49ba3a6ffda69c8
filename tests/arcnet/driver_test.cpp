// The simulated ARCNET bus of platform/arcnet.h.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support.h"

using arctest::BusDir;
using arctest::Station;

namespace {

// Byte 0 is the source node and byte 1 the destination; size is the whole packet length, with the
// rest filled with 0x55.
std::vector<uint8_t> packet(int source, int dest, size_t size) {
    std::vector<uint8_t> p(size, 0x55);
    p[0] = static_cast<uint8_t>(source);
    p[1] = static_cast<uint8_t>(dest);
    return p;
}

// Sends raw bytes to a station's socket from outside the bus layer.
void send_datagram(const std::string& dir, int node, const std::vector<uint8_t>& bytes) {
    // Addresses the station socket as "<bus dir>/<node>"; the results of sendto are not checked,
    // so a send to a missing socket just goes nowhere.
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s/%d", dir.c_str(), node);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(fd);
}

TEST(ArcnetBus, StationsJoinPassPacketsAndFindTheNextNode) {
    BusDir bus;
    Station alone(100);
    // The first station still joins the bus despite the error: it appears in the ring and receives
    // packets below.
    EXPECT_EQ(alone.init_error(), PLAT_ARCNET_ERR_NO_ACTIVITY); // alone on the bus, yet on it
    Station five(5), seven(7);
    EXPECT_EQ(five.init_error(), 0u);
    EXPECT_EQ(seven.init_error(), 0u);
    // A second station with node 5 is refused, so it is absent from the ring checked next.
    Station twin(5);
    EXPECT_EQ(twin.init_error(), PLAT_ARCNET_ERR_DUPLICATE_NODE);

    // Next id in ring order: 5 -> 7 -> 100 -> 5.
    const std::pair<Station*, int> ring[] = {{&five, 7}, {&seven, 100}, {&alone, 5}};
    // The NEXT_ID ioctl returns one byte: the next higher node on the bus, wrapping from the
    // highest to the lowest.
    for (auto [st, next] : ring) {
        unsigned char id = 0;
        size_t got = 0;
        EXPECT_EQ(plat_arcnet_ioctl(st->card(), PLAT_ARCNET_IOCTL_NEXT_ID, nullptr, 0, &id, 1, &got), 0u);
        EXPECT_EQ(got, 1u);
        EXPECT_EQ(id, next);
    }

    EXPECT_EQ(five.write(packet(5, 100, 42)), 0u);
    EXPECT_EQ(alone.read(2000), packet(5, 100, 42));
    // A write to a node with no station fails instead of being lost silently.
    EXPECT_EQ(five.write(packet(5, 9, 42)), PLAT_ARCNET_ERR_NO_RESPONSE); // nobody at 9
    // Packets of 5 and 515 bytes are refused for their length, while 42 bytes passes.
    EXPECT_EQ(five.write(packet(5, 7, 5)), PLAT_ARCNET_ERR_PACKET_LENGTH);
    EXPECT_EQ(five.write(packet(5, 7, 515)), PLAT_ARCNET_ERR_PACKET_LENGTH);
    EXPECT_TRUE(twin.read(0).empty()); // the refused twin hears nothing
}

TEST(ArcnetBus, ReadTimesOutAndDropsWhatIsNoPacketForTheStation) {
    BusDir bus;
    Station st(20);
    const unsigned char ms[4] = {50, 0, 0, 0};
    // Sets a four-byte read time-out of 50 ms, so the empty read below returns the time-out error
    // without a long wait.
    ASSERT_EQ(plat_arcnet_ioctl(st.card(), PLAT_ARCNET_IOCTL_READ_TIMEOUT, ms, 4, nullptr, 0, nullptr), 0u);
    unsigned char buf[PLAT_ARCNET_MAX_PACKET];
    size_t got = 0;
    EXPECT_EQ(plat_arcnet_read(st.card(), buf, sizeof buf, &got), PLAT_ARCNET_ERR_READ_TIMEOUT);

    // These three datagrams are dropped without error, so the read below returns only the good
    // packet sent after them.
    send_datagram(bus.path(), 20, {1, 20, 0});                 // shorter than a header
    send_datagram(bus.path(), 20, std::vector<uint8_t>(600, 20)); // longer than any packet
    send_datagram(bus.path(), 20, packet(1, 21, 10));          // another destination byte
    send_datagram(bus.path(), 20, packet(1, 20, 30));
    EXPECT_EQ(st.read(2000), packet(1, 20, 30));
    send_datagram(bus.path(), 20, packet(1, 20, 300));
    // A 300-byte packet does not fit a 100-byte buffer and is reported as too small, not cut
    // short.
    EXPECT_EQ(plat_arcnet_read(st.card(), buf, 100, &got), PLAT_ARCNET_ERR_BUFFER_TOO_SMALL);
}

TEST(ArcnetBus, BadNamesRequestsAndAVanishedBusFailWithDriverCodes) {
    BusDir bus;
    uint32_t err = 0;
    // Empty names, names with a slash, "..", and bytes that are not valid text all fail to open
    // with the not-started code.
    for (const char* name : {"", "a/b", "..", "\xff\xfe"}) {
        EXPECT_EQ(plat_arcnet_open(name, &err), nullptr) << name;
        EXPECT_EQ(err, PLAT_ARCNET_ERR_NOT_STARTED);
    }
    PlatArcnet* card = plat_arcnet_open("arc0", &err);
    ASSERT_NE(card, nullptr);
    unsigned char buf[8];
    size_t got = 0;
    // A card that is open but has not been initialised refuses reads.
    EXPECT_EQ(plat_arcnet_read(card, buf, sizeof buf, &got), PLAT_ARCNET_ERR_UNINITIALISED);
    EXPECT_EQ(plat_arcnet_ioctl(card, 0x1234, nullptr, 0, nullptr, 0, nullptr), PLAT_ARCNET_ERR_IOCTL_UNSUPPORTED);
    unsigned char short_dcb[4] = {9};
    // A four-byte DCB is refused by the INIT ioctl.
    EXPECT_EQ(plat_arcnet_ioctl(card, PLAT_ARCNET_IOCTL_INIT, short_dcb, 4, nullptr, 0, nullptr), PLAT_ARCNET_ERR_DCB);
    plat_arcnet_close(card);

    Station a(1), b(2);
    // With the bus directory gone, writes find no receiver, reads time out empty, and the station
    // sees only itself in the ring.
    plat_remove_tree(bus.path().c_str());
    EXPECT_EQ(a.write(packet(1, 2, 10)), PLAT_ARCNET_ERR_NO_RESPONSE);
    EXPECT_TRUE(a.read(20).empty());
    unsigned char id = 0;
    EXPECT_EQ(plat_arcnet_ioctl(a.card(), PLAT_ARCNET_IOCTL_NEXT_ID, nullptr, 0, &id, 1, &got), 0u);
    EXPECT_EQ(id, 1); // alone now
}

} // namespace
