#include "fuzz_util.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

namespace qvfuzz {

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qvfuzz-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path = buf.data();
    }
    ~TempDir() {
        if (path.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

const std::string& temp_dir() {
    static TempDir dir;
    return dir.path;
}

bool write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

struct Peer::Impl {
    int fd;
    std::vector<uint8_t> bytes;
    std::thread thread;

    void run() {
        size_t sent = 0;
        bool shut = false;
        uint8_t sink[4096];
        for (;;) {
            if (!shut && sent == bytes.size()) {
                shutdown(fd, SHUT_WR);
                shut = true;
            }
            pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
            if (poll(&p, 1, 5000) <= 0) return;  // a stuck side: give up
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
                if (n == 0) return;
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
            }
            if (!shut && (p.revents & POLLOUT)) {
                ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) sent += static_cast<size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) shut = true;
            }
        }
    }
};

Peer::Peer(int fd, const uint8_t* data, size_t size) : impl_(new Impl{fd, {data, data + size}, {}}) {
    impl_->thread = std::thread([this] { impl_->run(); });
}

Peer::~Peer() {
    impl_->thread.join();
    close(impl_->fd);
    delete impl_;
}

}  // namespace qvfuzz
