// The line editor in a real pseudo-terminal: prompt, evaluation, history recall, end of input.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

namespace {

constexpr int wait_ms = 10000; // only reached when something is broken

class Terminal {
  public:
    Terminal() {
        char home[] = "/tmp/vorx-pty-XXXXXX";
        home_ = ::mkdtemp(home) != nullptr ? home : "/tmp";
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 80;
        pid_ = ::forkpty(&fd_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            // A clean home keeps a user's line-editor settings out of the test.
            ::setenv("TERM", "xterm", 1);
            ::setenv("HOME", home_.c_str(), 1);
            ::unsetenv("EDITRC");
            ::execl(VORX_BIN, VORX_BIN, static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    ~Terminal() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (home_ != "/tmp") {
            ::rmdir(home_.c_str());
        }
    }

    bool started() const {
        return pid_ > 0 && fd_ >= 0;
    }

    void send(const std::string& s) {
        std::size_t done = 0;
        while (done < s.size()) {
            const ssize_t n = ::write(fd_, s.data() + done, s.size() - done);
            if (n <= 0) {
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }

    // Reads until the text seen since the last call contains `want`; false on timeout or end.
    bool read_until(const std::string& want) {
        while (pending_.find(want) == std::string::npos) {
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, wait_ms);
            if (ready <= 0) {
                return false;
            }
            char buf[4096];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) {
                return false; // EIO once the child has gone
            }
            pending_.append(buf, static_cast<std::size_t>(n));
        }
        seen_ += pending_.substr(0, pending_.find(want) + want.size());
        pending_.erase(0, pending_.find(want) + want.size());
        return true;
    }

    // Drains what is left and waits for the child, at most wait_ms; its exit status or -1.
    int wait_exit() {
        for (int waited = 0; waited < wait_ms; waited += 10) {
            char buf[4096];
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0 && ::read(fd_, buf, sizeof buf) > 0) {
                continue;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ::usleep(10000);
        }
        return -1;
    }

    const std::string& seen() const {
        return seen_;
    }

  private:
    std::string home_;
    int fd_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string pending_;
    std::string seen_;
};

TEST(LineEditor, PromptEvaluationHistoryAndEndOfInput) {
    Terminal t;
    ASSERT_TRUE(t.started());

    ASSERT_TRUE(t.read_until("vorx Version 0.0.0.1\r\n")) << t.seen();
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();

    t.send("(* 6 7)\r");
    ASSERT_TRUE(t.read_until("42\r\n")) << t.seen();
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();

    t.send("(+ 1 2)\r");
    ASSERT_TRUE(t.read_until("3\r\n")) << t.seen();
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();

    // Up-arrow shows the previous line again, and Enter runs it.
    t.send("\x1b[A");
    ASSERT_TRUE(t.read_until("(+ 1 2)")) << t.seen();
    t.send("\r");
    ASSERT_TRUE(t.read_until("3\r\n")) << t.seen();
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();

    // Further back: the recalled line was added again, so three steps up is the first line.
    // (The editor redraws only what changed, so its result shows it, not the screen.)
    t.send("\x1b[A\x1b[A\x1b[A\r");
    ASSERT_TRUE(t.read_until("42\r\n")) << t.seen();
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();

    t.send("\x04"); // Ctrl-D on an empty line
    EXPECT_EQ(t.wait_exit(), 0) << t.seen();
}

TEST(LineEditor, ExitStatusFromTheTerminal) {
    Terminal t;
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    t.send("exit 7\r");
    EXPECT_EQ(t.wait_exit(), 7) << t.seen();
}

} // namespace
