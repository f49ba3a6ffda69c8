// A small tmpfs mounted in a private mount namespace of the test process,
// for full and read-only disks. Needs root (CAP_SYS_ADMIN); a test skips
// when it cannot have one:  SmallDisk disk(dir); SKIP_WITHOUT(disk);
// Every test runs as a process of its own under CTest, so the namespace
// touches nothing else; programs the test starts inherit it.
#ifndef QV_TESTS_DB_SMALL_DISK_H
#define QV_TESTS_DB_SMALL_DISK_H

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
namespace qvtest {
// Windows has no small disk to mount: tests that need one skip, saying so.
class SmallDisk {
public:
    explicit SmallDisk(const std::string&, const char* = "256k") {}
    bool mounted() const { return false; }
    std::string why() const { return "no small disk can be mounted on Windows"; }
    bool fill() { return false; }
    bool read_only() { return false; }
    bool writable() { return false; }
};
}  // namespace qvtest
#else
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace qvtest {

class SmallDisk {
public:
    explicit SmallDisk(const std::string& dir, const char* size = "256k") : dir_(dir) {
        std::string opts = std::string("size=") + size;
        if (::unshare(CLONE_NEWNS) != 0)
            fail("unshare");
        else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            fail("private mounts");
        else if (::mount("qvtest", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0)
            fail("mount tmpfs");
        else
            mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

    // Fills the disk with one file until no byte more fits.
    bool fill() {
        int fd = ::open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0) return false;
        char block[4096] = {};
        ssize_t n;
        while ((n = ::write(fd, block, sizeof block)) > 0) {
        }
        int e = errno;
        ::close(fd);
        return n < 0 && e == ENOSPC;
    }
    bool read_only() { return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }
    // Writable again, and the filler gone.
    bool writable() {
        if (::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT, nullptr) != 0) return false;
        ::unlink((dir_ + "/filler").c_str());
        return true;
    }

private:
    void fail(const char* what) { why_ = std::string(what) + ": " + std::strerror(errno) + " (needs root)"; }
    std::string dir_;
    std::string why_;
    bool mounted_ = false;
};

} // namespace qvtest
#endif

#define SKIP_WITHOUT(disk) \
    if (!(disk).mounted()) GTEST_SKIP() << (disk).why()

#endif
