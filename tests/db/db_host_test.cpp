// qvhost with a database network on a disk that fails at stop: the failed
// final save is logged and the host exits non-zero.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/db/small_disk.h"
#include "tests/hostrun/host_fixture.h"

namespace {

TEST(DbHost, AFailedFinalSaveIsLoggedAndTheHostExitsNonZero) {
    qvtest::HostRun host;
    const std::string disk_dir = host.path("disk");
    ASSERT_TRUE(std::filesystem::create_directory(disk_dir));
    qvtest::SmallDisk disk(disk_dir); // the database's disk; the log stays elsewhere
    SKIP_WITHOUT(disk);
    ASSERT_TRUE(host.start(R"(
[host]
plugin_dir = @LIBDIR@
plugins = drv_db
[user op]
password = pw
[network plant]
type = db
filename = @DIR@/disk/plant.db
[device Pump]
network = plant
hardware = 3
)")) << host.log();
    ASSERT_TRUE(host.wait_for_log("listening"));
    ASSERT_TRUE(disk.read_only());
    EXPECT_EQ(1, host.stop()) << host.log();
    std::string log = host.log();
    EXPECT_NE(std::string::npos, log.find("disk/plant.db' not saved")) << log;
    EXPECT_NE(std::string::npos, log.find("the final save failed")) << log;
    EXPECT_NE(std::string::npos, log.find("network plant: disconnect failed")) << log;
    ASSERT_TRUE(disk.writable());
}

} // namespace
