// Runs a program with standard input fed from a string and both outputs captured, as a test
// would from a shell: posix_spawn with three pipes, drained together with poll so that neither
// side can block on a full pipe.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

extern char** environ;

// What a finished run left behind.
struct run_result {
    std::string out;
    std::string err;
    int status; // the exit status, or signal_status + the signal number when killed by one
};

inline constexpr int signal_status = 1000;

// Whether the program under test was built with AddressSanitizer: its shadow memory rules out
// address-space limits, and it runs large inputs many times slower.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

// What the child gets beyond the test's own surroundings.
struct run_limits {
    std::size_t address_space = 0; // RLIMIT_AS in bytes, set in the child before exec; 0: none
    std::vector<std::string> env;  // NAME=value entries added to the environment
    // Standard error: empty for a pipe read into run_result::err, stderr_closed for none, or
    // else a path opened for writing (such as /dev/full).
    std::string stderr_to = {};
};

inline const std::string stderr_closed = "(closed)";

namespace run_detail {

// fork and exec, for what posix_spawn cannot set up. Only async-signal-safe calls in the child.
inline pid_t fork_exec(const char* program,
                       char* const* argv,
                       char* const* envp,
                       const int fds[3],
                       const std::string& cwd,
                       std::size_t address_space) {
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    for (int k = 0; k < 3; ++k) {
        if (fds[k] < 0) {
            ::close(k);
        } else {
            ::dup2(fds[k], k);
        }
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
        ::_exit(127);
    }
    if (address_space != 0) {
        const rlimit limit{address_space, address_space};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) {
            ::_exit(127);
        }
    }
    ::execve(program, argv, envp);
    ::_exit(127);
}

} // namespace run_detail

// Runs `program` with `args` (not including the program name) in the directory `cwd` (empty:
// the current one), writes `input` to its standard input and closes it.
inline run_result run_program(const std::string& program,
                              const std::vector<std::string>& args,
                              const std::string& input,
                              const std::string& cwd = "",
                              const run_limits& limits = {}) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        return {"", "pipe failed", -1};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const bool err_piped = limits.stderr_to.empty();
    int err_target = err[1];
    if (!err_piped) {
        ::close(err[0]);
        ::close(err[1]);
        err[0] = err[1] = -1;
        err_target = limits.stderr_to == stderr_closed
                         ? -1
                         : ::open(limits.stderr_to.c_str(), O_WRONLY | O_CLOEXEC);
    }
    if (err_target >= 0) {
        posix_spawn_file_actions_adddup2(&actions, err_target, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
    }
    if (!cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& mine : limits.env) {
            const std::size_t eq = mine.find('=');
            replaced = replaced || entry.compare(0, eq + 1, mine, 0, eq + 1) == 0;
        }
        if (!replaced) {
            envp.push_back(*e);
        }
    }
    for (const std::string& e : limits.env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);

    pid_t pid = 0;
    int spawned = 0;
    if (limits.address_space != 0) {
        const int fds[3] = {in[0], out[1], err_target};
        pid = run_detail::fork_exec(
            program.c_str(), argv.data(), envp.data(), fds, cwd, limits.address_space);
        spawned = pid > 0 ? 0 : errno;
    } else {
        spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (err_target >= 0) {
        ::close(err_target);
    }
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        if (err[0] >= 0) {
            ::close(err[0]);
        }
        return {"", "spawn failed", -1};
    }

    // A child that stops reading must not kill the test with SIGPIPE.
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);

    run_result r{"", "", -1};
    std::size_t written = 0;
    int in_fd = in[1];
    if (input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    } else {
        ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
    }
    int out_fd = out[0];
    int err_fd = err[0];
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3] = {
            {in_fd,  POLLOUT, 0},
            {out_fd, POLLIN,  0},
            {err_fd, POLLIN,  0}
        };
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (in_fd >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            }
            if ((n < 0 && errno != EAGAIN) || written == input.size()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
        int* readers[2] = {&out_fd, &err_fd};
        std::string* sinks[2] = {&r.out, &r.err};
        for (int k = 0; k < 2; ++k) {
            if (*readers[k] >= 0 && (fds[k + 1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                char buf[65536];
                const ssize_t n = ::read(*readers[k], buf, sizeof buf);
                if (n > 0) {
                    sinks[k]->append(buf, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    ::close(*readers[k]);
                    *readers[k] = -1;
                }
            }
        }
    }
    if (in_fd >= 0) {
        ::close(in_fd);
    }
    ::sigaction(SIGPIPE, &old, nullptr);

    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) {
        r.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        r.status = signal_status + WTERMSIG(wstatus);
    }
    return r;
}
