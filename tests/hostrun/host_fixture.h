// Runs build/bin/qvhost as a child process for end-to-end tests.
//
//   qvtest::HostRun host;                       // makes a fresh temp dir
//   ASSERT_TRUE(host.start(R"(
//   [host]
//   plugin_dir = @LIBDIR@
//   plugins = drv_db
//   [user op]
//   password = pw
//   [network plant]
//   type = db
//   filename = plant.db
//   [device Pump]
//   network = plant
//   hardware = 3
//   )")) << host.log();
//   ... quarvo_connect(c, "127.0.0.1", host.port(), "op", "pw") ...
//   EXPECT_EQ(host.stop(), 0) << host.log();
//
// start() writes the text to <dir>/qvhost.ini (replacing "@LIBDIR@" with this
// build's library directory and "@DIR@" with the temp dir), picks a free
// port, runs "qvhost -c <dir>/qvhost.ini -p <port>" with QV_PORT=<port> in its
// environment (so a flagpost plugin inside it reaches it), and waits until
// the host logs that it listens. Its standard error goes to <dir>/qvhost.log.
// The destructor stops a running host (terminate, then kill after 10 s) and
// removes the temp dir.
#ifndef QV_TESTS_HOST_FIXTURE_H
#define QV_TESTS_HOST_FIXTURE_H

#include <string>
#include <vector>

#include "tests/support/stream_text.h"

namespace qvtest {

class HostRun {
public:
    HostRun();
    ~HostRun();
    HostRun(const HostRun&) = delete;
    HostRun& operator=(const HostRun&) = delete;

    // The temp dir (also the host's configuration directory) and a path in it.
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Writes a file into the temp dir; true on success.
    bool write_file(const std::string& name, const std::string& text) const;
    // Reads a file of the temp dir ("" when missing).
    std::string read_file(const std::string& name) const;

    // Starts the host (see above); env holds extra "NAME=value" texts. True
    // when it listens within 10 s; false when it exited or timed out.
    bool start(const std::string& config_text, const std::vector<std::string>& env = {});
    int port() const { return port_; }
    // The host's process id (-1 when none runs).
    long pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    // Terminates the host (interrupt signal instead when asked) and waits
    // for it (10 s, then kill). Its exit status, minus the signal number
    // when a signal ended it, -1000 when it had to be killed, -1001 when no
    // host was running.
    int stop(bool interrupt = false);

    // Runs "qvhost args..." to its end (at most 10 s) with config_text in
    // <dir>/qvhost.ini (when not empty); gives its exit status as stop() does.
    int run_to_exit(const std::string& config_text, const std::vector<std::string>& args);

    // Everything the host wrote to standard error so far.
    std::string log() const { return stream_text(read_file("qvhost.log")); }
    // Waits at most timeout_ms until the log holds text; true when it does.
    bool wait_for_log(const std::string& text, int timeout_ms = 5000) const;

private:
    bool start_on_free_port(const std::vector<std::string>& env);
    std::string dir_;
    long pid_ = -1;
    int port_ = 0;
};

// A TCP port that was free a moment ago (bound to port 0 and released).
int free_tcp_port();

// The host most end-to-end tests of the programs run against: the database
// network "plant" in <dir>/plant.db with the devices Pump (hardware 3,
// "Feed pump") and Tank (hardware tank1); users op/pw (write) and
// viewer/look (read only).
extern const char* const kPlantConfig;

inline bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

}  // namespace qvtest

#endif
