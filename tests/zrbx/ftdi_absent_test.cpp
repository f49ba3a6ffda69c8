// The Windows build where the adapter's library is not installed (as under
// wine): there are no devices, every open fails, and the network's connect
// reports the adapter's open failure.
#include <gtest/gtest.h>

#include "platform/ftdi.h"
#include "tests/plughost/test_host.h"

namespace {

TEST(FtdiWithoutLibrary, NoDevicesAndEveryCallFailsCleanly) {
    unsigned n = 99;
    EXPECT_EQ(plat_ftdi_count(&n), PLAT_FTDI_OK);
    EXPECT_EQ(n, 0u);
    PlatFtdi* dev = nullptr;
    for (int index : {0, 1, -1}) {
        EXPECT_EQ(plat_ftdi_open(index, &dev), PLAT_FTDI_DEVICE_NOT_FOUND) << index;
        EXPECT_EQ(dev, nullptr);
    }
    char buf[4];
    unsigned got = 7;
    EXPECT_EQ(plat_ftdi_read(nullptr, buf, sizeof buf, &got), PLAT_FTDI_INVALID_HANDLE);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(plat_ftdi_purge(nullptr, PLAT_FTDI_PURGE_RX), PLAT_FTDI_INVALID_HANDLE);
    EXPECT_EQ(plat_ftdi_close(nullptr), PLAT_FTDI_INVALID_HANDLE);
}

TEST(FtdiWithoutLibrary, ConnectFailsWithTheAdapterOpenCode) {
    qvtest::TestHost host(qvtest::plugin_path("drv_zrbx"));
    ASSERT_TRUE(host.loaded()) << host.error();
    Network* net = host.create("zrbx");
    ASSERT_NE(net, nullptr);
    Status s = host.connect(net);
    ASSERT_FALSE(qvtest::is_ok(s));
    EXPECT_EQ(qvtest::status_domain(s), 9);
    EXPECT_EQ(qvtest::status_code(s), -13);
    // Items fail as not connected; nothing hangs.
    Device d{1, nullptr, nullptr, const_cast<char*>("3"), 0};
    EXPECT_TRUE(qvtest::is_ok(net->request_integer(net, &d, "1", "")));
    Status f = net->flush(net);
    EXPECT_EQ(qvtest::status_code(f), -6);
    host.destroy(net);
}

} // namespace
