// Runs build/bin/qvhost as a child process for end-to-end tests.
#include "host_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/socket.h"

namespace qvtest {

// start() and run_to_exit() replace @LIBDIR@ and @DIR@ before the text becomes qvhost.ini, so
// plant.db ends up in each test's own temp dir.
const char* const kPlantConfig = R"(
[host]
plugin_dir = @LIBDIR@
plugins = drv_db
[user op]
password = pw
[user viewer]
password = look
access = read
[network plant]
type = db
filename = @DIR@/plant.db
[device Pump]
network = plant
hardware = 3
description = Feed pump
[device Tank]
network = plant
hardware = tank1
)";
namespace {

// Each search resumes after the inserted text, so a replacement that contains what is not replaced
// again. For example, "@DIR@/@DIR@" with "/t" finds the second match at index 3.
void replace_all(std::string& s, const std::string& what, const std::string& with) {
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size()))
        s.replace(p, what.size(), with);
}

}  // namespace

// Binding port 0 lets the system pick the port, and the socket is closed at once, so the port is
// only likely to stay free; start() copes with a clash by retrying. Gives 0 when no listener could
// be made.
int free_tcp_port() {
    int port = 0;
    PlatSocket s = plat_tcp_listen(plat_tcp_loopback_ipv4(), 0, &port);
    if (s == PLAT_NO_SOCKET) return 0;
    plat_socket_close(s);
    return port;
}

// When the private dir cannot be made, dir_ stays empty and start() and run_to_exit() then refuse
// to run.
HostRun::HostRun() {
    char buf[512];
    if (plat_private_dir("qvhost-test-", buf, sizeof buf) == 0) dir_ = buf;
}

// Any value of QV_KEEP_TEST_DIRS keeps the dir, with its config and log, after the test.
HostRun::~HostRun() {
    if (pid_ > 0) stop();
    if (!dir_.empty() && !std::getenv("QV_KEEP_TEST_DIRS")) plat_remove_tree(dir_.c_str());
}

// The stream's state after the write is the result, so a failed open also gives false.
bool HostRun::write_file(const std::string& name, const std::string& text) const {
    std::ofstream f(path(name), std::ios::binary | std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
}

std::string HostRun::read_file(const std::string& name) const {
    std::ifstream f(path(name), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The log file is reread on every 5 ms poll. The text is checked before the deadline, so a timeout
// of 0 still looks once.
bool HostRun::wait_for_log(const std::string& text, int timeout_ms) const {
    uint64_t end = plat_monotonic_ms() + static_cast<uint64_t>(timeout_ms);
    for (;;) {
        if (log().find(text) != std::string::npos) return true;
        if (plat_monotonic_ms() >= end) return false;
        plat_sleep_ms(5);
    }
}

bool HostRun::start(const std::string& config_text, const std::vector<std::string>& env) {
    if (pid_ > 0 || dir_.empty()) return false;
    std::string text = config_text;
    replace_all(text, "@LIBDIR@", QV_LIB_DIR);
    replace_all(text, "@DIR@", dir_);
    if (!write_file("qvhost.ini", text)) return false;
    // The free port may be taken by another program (an outgoing connection
    // of a test running beside this one) before the host binds it: then the
    // host is started again on another port.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Only log text written during this attempt is searched, so an earlier attempt's clash
        // message cannot trigger another try.
        size_t log_before = log().size();
        if (start_on_free_port(env)) return true;
        // Another port is tried, at most five times in all, only when the host exited and reported
        // that it could not listen. A host still running after the wait, or one that exited for
        // any other reason, ends start() at once.
        if (pid_ > 0 || log().find("cannot listen on port", log_before) == std::string::npos) return false;
    }
    return false;
}

bool HostRun::start_on_free_port(const std::vector<std::string>& env) {
    port_ = free_tcp_port();
    if (port_ == 0) return false;
    std::string program = std::string(QV_BIN_DIR) + "/qvhost";
    std::string config = path("qvhost.ini");
    std::string port = std::to_string(port_);
    std::string log_path = path("qvhost.log");
    const char* argv[] = {program.c_str(), "-c", config.c_str(), "-p", port.c_str(), nullptr};
    std::vector<std::string> env_texts = env;
    env_texts.push_back("QV_PORT=" + port);
    std::vector<const char*> envp;
    for (auto& e : env_texts) envp.push_back(e.c_str());
    envp.push_back(nullptr);
    // Searching only past the present length means a ready line left in the file by an earlier run
    // cannot count.
    size_t log_before = log().size();
    pid_ = plat_process_start(argv, envp.data(), log_path.c_str());
    if (pid_ <= 0) {
        pid_ = -1;
        return false;
    }
    // The port is part of the match: port 40123 waits for "listening on port 40123".
    std::string ready = "listening on port " + port;
    uint64_t end = plat_monotonic_ms() + 10000;
    while (plat_monotonic_ms() < end) {
        if (log().find(ready, log_before) != std::string::npos) return true;
        int status = 0;
        // A zero-timeout wait that returns 1 means the child has ended; pid_ is cleared so that
        // start() can check the log for the reason.
        if (plat_process_wait(pid_, 0, &status) == 1) {
            pid_ = -1;
            return false;
        }
        plat_sleep_ms(5);
    }
    // On timeout the child keeps running with pid_ set, which makes start() give up; stop() or the
    // destructor ends it.
    return false;
}

int HostRun::stop(bool interrupt) {
    if (pid_ <= 0) return -1001;
    if (interrupt) plat_process_interrupt(pid_);
    else plat_process_terminate(pid_);
    int status = 0;
    // A result of 1 means the child exited within 10 s. Otherwise it is killed, waited for without
    // limit (-1) and reported as -1000.
    int r = plat_process_wait(pid_, 10000, &status);
    if (r != 1) {
        plat_process_kill(pid_);
        plat_process_wait(pid_, -1, &status);
        status = -1000;
    }
    pid_ = -1;
    return status;
}

// With an empty config_text, any qvhost.ini already in the dir is used as it is.
int HostRun::run_to_exit(const std::string& config_text, const std::vector<std::string>& args) {
    if (pid_ > 0 || dir_.empty()) return -1001;
    if (!config_text.empty()) {
        std::string text = config_text;
        replace_all(text, "@LIBDIR@", QV_LIB_DIR);
        replace_all(text, "@DIR@", dir_);
        if (!write_file("qvhost.ini", text)) return -1001;
    }
    std::string program = std::string(QV_BIN_DIR) + "/qvhost";
    std::vector<const char*> argv{program.c_str()};
    for (auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    std::string log_path = path("qvhost.log");
    // Unlike start(), no environment list is passed, and the pid stays local, so pid_ and
    // running() are untouched.
    long pid = plat_process_start(argv.data(), nullptr, log_path.c_str());
    if (pid <= 0) return -1001;
    int status = 0;
    if (plat_process_wait(pid, 10000, &status) != 1) {
        plat_process_kill(pid);
        plat_process_wait(pid, -1, &status);
        return -1000;
    }
    return status;
}

}  // namespace qvtest
