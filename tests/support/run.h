// Runs a program with standard input fed from a string and both outputs captured, as a test
// would from a shell: posix_spawn with three pipes, drained together with poll so that neither
// side can block on a full pipe.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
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

// Runs `program` with `args` (not including the program name) in the directory `cwd` (empty:
// the current one), writes `input` to its standard input and closes it.
inline run_result run_program(const std::string& program,
                              const std::vector<std::string>& args,
                              const std::string& input,
                              const std::string& cwd = "") {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        return {"", "pipe failed", -1};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (!cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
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
