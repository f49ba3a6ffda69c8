// The ARCNET driver on Windows where it is not installed (as under wine):
// the device does not open, with the driver error "Driver is currently not
// started", and the network's connect fails with "Connect failed".
#include <gtest/gtest.h>

#include <string>

#include "networks/arcnet/arcnet.h"
#include "platform/arcnet.h"
#include "tests/plughost/test_host.h"

namespace {

TEST(ArcnetDriverWin32, NoDriverNoDevice) {
    for (const char* name : {"arc0", "arc1", "", "a\\b", "a/b", "..", "\xff\xfe"}) {
        uint32_t err = 0;
        EXPECT_EQ(plat_arcnet_open(name, &err), nullptr) << name;
        EXPECT_EQ(err, PLAT_ARCNET_ERR_NOT_STARTED) << name;
    }
    char dir[64];
    EXPECT_EQ(plat_arcnet_bus_dir("arc0", dir, sizeof dir), -1); // the bus is the driver's
    size_t n = 7;
    EXPECT_EQ(plat_arcnet_ioctl(nullptr, PLAT_ARCNET_IOCTL_NEXT_ID, nullptr, 0, nullptr, 0, &n),
              PLAT_ARCNET_ERR_INVALID_HANDLE);
    EXPECT_EQ(n, 0u);
}

TEST(ArcnetDriverWin32, ConnectSaysWhyAndFails) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(arcnet_connect("arc0"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "CreateFile returned INVALID_HANDLE_VALUE. Driver is currently not started\n");

    qvtest::TestHost host(qvtest::plugin_path("drv_arcnet"));
    ASSERT_TRUE(host.loaded()) << host.error();
    Network* net = host.create("arcnet/xkv");
    ASSERT_NE(net, nullptr);
    testing::internal::CaptureStdout();
    Status s = host.connect(net);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(qvtest::status_domain(s), 8);
    EXPECT_EQ(qvtest::status_code(s), 10);
    host.destroy(net);
}

} // namespace
