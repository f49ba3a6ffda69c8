// Child processes on POSIX, started with posix_spawn (safe in threaded programs).
#include "../process.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The parent's environment, copied as the base of every child's.
extern char** environ;

extern "C" {

// Passing the same path for both streams makes stderr share stdout's descriptor.
long plat_process_start(const char* const* argv, const char* const* env_add, const char* log_path) {
    return plat_process_start_io(argv, env_add, log_path, log_path);
}

// Returns the child's pid or -1. argv[0] must be a path, because posix_spawn does not search PATH.
// The child's environment is the parent's plus env_add entries of the form NAME=value.
long plat_process_start_io(const char* const* argv, const char* const* env_add, const char* out_path,
                           const char* err_path) {
    if (!argv || !argv[0]) return -1;
    std::vector<char*> env;
    for (char** e = environ; e && *e; ++e) env.push_back(*e);
    for (const char* const* a = env_add; a && *a; ++a) {
        // A variable given here replaces one of the same name.
        std::string name(*a, std::string(*a).find('='));
        for (auto& e : env)
            if (e && std::string(e).compare(0, name.size() + 1, name + "=") == 0) e = nullptr;
        env.push_back(const_cast<char*>(*a));
    }
    std::vector<char*> envp;
    for (char* e : env)
        if (e) envp.push_back(e);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Output files are opened in the child for appending and created with mode 0644 if missing.
    if (out_path) posix_spawn_file_actions_addopen(&fa, 1, out_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (err_path && out_path && std::string(err_path) == out_path)
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    else if (err_path)
        posix_spawn_file_actions_addopen(&fa, 2, err_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The child starts with no blocked signals and default dispositions.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, &attr, const_cast<char* const*>(argv), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? static_cast<long>(pid) : -1;
}

// Each sends one signal and returns kill's 0 or -1.
int plat_process_terminate(long pid) { return kill(static_cast<pid_t>(pid), SIGTERM); }
int plat_process_interrupt(long pid) { return kill(static_cast<pid_t>(pid), SIGINT); }
int plat_process_kill(long pid) { return kill(static_cast<pid_t>(pid), SIGKILL); }

// Returns 1 once reaped, 0 on time-out and -1 on failure. *status gets the exit code, the negated
// signal number (SIGKILL gives -9), or -1. A negative timeout blocks in waitpid; otherwise it
// checks every 2 ms, and 0 checks once.
int plat_process_wait(long pid, int timeout_ms, int* status) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int st = 0;
        pid_t r = waitpid(static_cast<pid_t>(pid), &st, timeout_ms < 0 ? 0 : WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r > 0) {
            if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? -WTERMSIG(st) : -1;
            return 1;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= timeout_ms) return 0;
        usleep(2000);
    }
}
}
