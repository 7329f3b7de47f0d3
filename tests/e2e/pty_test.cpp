// The line editor in a real pseudo-terminal: prompt, evaluation, history recall and its file,
// continued lines, completion, Ctrl-C and end of input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int wait_ms = 10000; // only reached when something is broken

namespace fs = std::filesystem;

// A fresh home directory, removed with everything in it.
class Home {
  public:
    Home() {
        char dir[] = "/tmp/vorx-pty-XXXXXX";
        if (::mkdtemp(dir) != nullptr) {
            path_ = dir;
        }
    }
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;
    ~Home() {
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    const std::string& path() const {
        return path_;
    }
    std::string file(const std::string& name) const {
        return path_ + "/" + name;
    }

  private:
    std::string path_;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::size_t count_of(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        ++n;
    }
    return n;
}

using environment = std::vector<std::pair<std::string, std::string>>;

class Terminal {
  public:
    // Runs vorx with the arguments in a new pseudo-terminal, with HOME set to home and the
    // variables given; no VORX_HISTORY unless given.
    explicit Terminal(const Home& home,
                      const environment& vars = {},
                      const std::vector<std::string>& args = {}) {
        std::vector<char*> argv{const_cast<char*>(VORX_BIN)};
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 80;
        pid_ = ::forkpty(&fd_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            // A clean home keeps a user's line-editor settings out of the test.
            ::setenv("TERM", "xterm", 1);
            ::setenv("HOME", home.path().c_str(), 1);
            ::unsetenv("EDITRC");
            ::unsetenv("VORX_HISTORY");
            for (const auto& [name, value] : vars) {
                ::setenv(name.c_str(), value.c_str(), 1);
            }
            ::execv(VORX_BIN, argv.data());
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
    }

    bool started() const {
        return pid_ > 0 && fd_ >= 0;
    }

    // Types keys for the editor, once it has the terminal (see wait_editing); keys meant for a
    // running evaluation go at once.
    void send(const std::string& s, bool for_editor = true) {
        if (for_editor && !wait_editing()) {
            return;
        }
        std::size_t done = 0;
        while (done < s.size()) {
            const ssize_t n = ::write(fd_, s.data() + done, s.size() - done);
            if (n <= 0) {
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }

    // Reads until the text seen since the last call contains `want`; false on timeout (after
    // `within` milliseconds) or end.
    bool read_until(const std::string& want, int within = wait_ms) {
        while (pending_.find(want) == std::string::npos) {
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, within);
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

    // Drains what is left and waits for the child, at most `within` milliseconds; its exit
    // status, -1 when a signal ended it, or still_running.
    int wait_exit(int within = wait_ms) {
        for (int waited = 0; waited < within; waited += 10) {
            char buf[4096];
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) {
                if (const ssize_t n = ::read(fd_, buf, sizeof buf); n > 0) {
                    seen_.append(buf, static_cast<std::size_t>(n)); // for the failure message
                    continue;
                }
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ::usleep(10000);
        }
        return still_running;
    }

    // The editor shows its prompt a moment before it takes the terminal over. A key typed in
    // that moment meets the terminal's own line discipline instead: Ctrl-C is lost on the
    // editor, and Ctrl-D leaves the terminal waiting for a line break. A person is never that
    // quick; a test is, so it waits until the terminal has left line mode. The editor is in charge
    // from then on: it sets line mode again only after it has taken the line.
    bool wait_editing() {
        for (int waited = 0; waited < wait_ms; waited += 5) {
            // The terminal's side: the master keeps settings of its own. Opened only for the
            // look, so that the child's end still ends the terminal.
            const int terminal = ::open(::ptsname(fd_), O_RDWR | O_NOCTTY);
            termios mode{};
            const bool editing =
                terminal >= 0 && ::tcgetattr(terminal, &mode) == 0 && (mode.c_lflag & ICANON) == 0;
            if (terminal >= 0) {
                ::close(terminal);
            }
            if (editing) {
                return true;
            }
            ::usleep(5000);
        }
        return false;
    }
    // Ctrl-C until want is seen. A signal that comes while the editor is between two reads is
    // seen by the program but cannot end the read that follows; the next one does.
    // Ctrl-C until want shows; patience is how long one Ctrl-C is given to show it, which must
    // be long enough on a loaded machine where a second one would reach what comes next.
    bool interrupt_until(const std::string& want, int patience = 500) {
        for (int tries = 0; tries < 20; ++tries) {
            send("\x03", false);
            if (read_until(want, patience)) {
                return true;
            }
        }
        return false;
    }
    int end_input() { // Ctrl-D on an empty line: the exit status
        send("\x04");
        return wait_exit();
    }

    static constexpr int still_running = -2;

    const std::string& seen() const {
        return seen_;
    }

  private:
    int fd_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string pending_;
    std::string seen_;
};

TEST(LineEditor, PromptEvaluationHistoryAndEndOfInput) {
    Home home;
    Terminal t(home);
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

    EXPECT_EQ(t.end_input(), 0) << t.seen();
}

TEST(LineEditor, ExitStatusFromTheTerminal) {
    Home home;
    Terminal t(home);
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    t.send("exit 7\r");
    EXPECT_EQ(t.wait_exit(), 7) << t.seen();
}

// --- History that lasts --------------------------------------------------------------------------

TEST(History, KeptInTheHomeFileAndRecalledNextSession) {
    Home home;
    {
        Terminal t(home);
        ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
        t.send("(+ 1 2)\r");
        ASSERT_TRUE(t.read_until("3\r\n")) << t.seen();
        // A continued expression is one entry; the file keeps its line break escaped.
        t.send("(+ 10\r");
        ASSERT_TRUE(t.read_until("  ... ")) << t.seen();
        t.send("5) ; a \\ comment\r");
        ASSERT_TRUE(t.read_until("15\r\n")) << t.seen();
        ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
        // Written as entered: the file is complete before the session ends.
        EXPECT_EQ(read_file(home.file(".vorx_history")), "(+ 1 2)\n(+ 10\\n5) ; a \\\\ comment\n");
        EXPECT_EQ(t.end_input(), 0) << t.seen();
    }
    Terminal t(home);
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    t.send("\x1b[A\x1b[A\r"); // two back: the first session's first entry
    ASSERT_TRUE(t.read_until("3\r\n")) << t.seen();
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    t.send("\x1b[A\x1b[A\r"); // the recalled line was added again; two back is the continued one
    ASSERT_TRUE(t.read_until("15\r\n")) << t.seen();
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    EXPECT_EQ(t.end_input(), 0) << t.seen();
    EXPECT_EQ(read_file(home.file(".vorx_history")),
              "(+ 1 2)\n(+ 10\\n5) ; a \\\\ comment\n(+ 1 2)\n(+ 10\\n5) ; a \\\\ comment\n");
}

TEST(History, VariableNamesTheFileOrNone) {
    Home home;
    {
        Terminal t(home,
                   {
                       {"VORX_HISTORY", home.file("other")}
        });
        ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
        t.send("(* 2 21)\r");
        ASSERT_TRUE(t.read_until("42\r\n")) << t.seen();
        EXPECT_EQ(t.end_input(), 0) << t.seen();
    }
    EXPECT_EQ(read_file(home.file("other")), "(* 2 21)\n");
    {
        Terminal t(home,
                   {
                       {"VORX_HISTORY", ""}
        });
        ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
        t.send("(* 2 21)\r");
        ASSERT_TRUE(t.read_until("42\r\n")) << t.seen();
        EXPECT_EQ(t.end_input(), 0) << t.seen();
    }
    EXPECT_FALSE(fs::exists(home.file(".vorx_history")));
    EXPECT_EQ(read_file(home.file("other")), "(* 2 21)\n");
}

TEST(History, KeepsTheLastThousandEntries) {
    Home home;
    std::string old;
    for (int i = 0; i < 1005; ++i) {
        old += "(+ 0 " + std::to_string(i) + ")\n";
    }
    write_file(home.file(".vorx_history"), old);
    Terminal t(home);
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    t.send("\x1b[A\r"); // the newest entry read from the file
    ASSERT_TRUE(t.read_until("1004\r\n")) << t.seen();
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    EXPECT_EQ(t.end_input(), 0) << t.seen();

    const std::string now = read_file(home.file(".vorx_history"));
    EXPECT_EQ(count_of(now, "\n"), 1000u);
    EXPECT_EQ(now.rfind("(+ 0 6)\n(+ 0 7)\n", 0), 0u) << now.substr(0, 40);
    EXPECT_EQ(now.substr(now.size() - 22), "(+ 0 1004)\n(+ 0 1004)\n");
    EXPECT_FALSE(fs::exists(home.file(".vorx_history.new")));
}

// A history file that cannot be read or written: one warning, and the session goes on.
TEST(History, UnusableFileWarnsOnce) {
    Home home;
    fs::create_directory(home.file("dir"));
    const std::pair<const char*, std::string> cases[] = {
        {"read",  home.file("dir")            }, // a directory reads as an error
        {"write", home.file("missing/history")}, // absent, so empty; then cannot be made
    };
    for (const auto& [doing, path] : cases) {
        SCOPED_TRACE(path);
        Terminal t(home,
                   {
                       {"VORX_HISTORY", path}
        });
        ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
        t.send("(+ 1 2)\r");
        ASSERT_TRUE(t.read_until("3\r\n")) << t.seen();
        t.send("(+ 3 4)\r");
        ASSERT_TRUE(t.read_until("7\r\n")) << t.seen();
        ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
        t.send("\x1b[A\x1b[A\r"); // the session's own history still works
        ASSERT_TRUE(t.read_until("3\r\n")) << t.seen();
        EXPECT_EQ(t.end_input(), 0) << t.seen();
        const std::string warning =
            std::string("vorx: cannot ") + doing + " the history file " + path;
        EXPECT_EQ(count_of(t.seen(), warning), 1u) << t.seen();
        EXPECT_EQ(count_of(t.seen(), "history file"), 1u) << t.seen();
    }
}

// --- Completion
// ------------------------------------------------------------------------------------

TEST(Completion, TabCompletesGlobalNames) {
    Home home;
    Terminal t(home,
               {
                   {"VORX_HISTORY", ""}
    });
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    t.send("(def {answer_of_all} 42)\r");
    ASSERT_TRUE(t.read_until("ok\r\n")) << t.seen();
    // A definition, after a bracket; then a built-in whose name is unique from "loado".
    t.send("(+ 0 answer_o\t)\r");
    ASSERT_TRUE(t.read_until("42\r\n")) << t.seen();
    t.send("loado\t\r");
    ASSERT_TRUE(t.read_until("<loadonce>\r\n")) << t.seen();
    // Only names: nothing in the working directory is offered.
    t.send("zz_no_such\t\r");
    ASSERT_TRUE(t.read_until("Unbound Symbol 'zz_no_such'")) << t.seen();
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    EXPECT_EQ(t.end_input(), 0) << t.seen();
}

// --- Continued lines
// -------------------------------------------------------------------------------

TEST(ContinuedLines, OpenBracketsAndStringsGoOn) {
    Home home;
    Terminal t(home);
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    EXPECT_EQ(std::strlen("  ... "), std::strlen("vorx> "));

    t.send("(def {f} (\\ {x}\r"); // two brackets open
    ASSERT_TRUE(t.read_until("\r\n  ... ")) << t.seen();
    t.send("{* x 2}))\r");
    ASSERT_TRUE(t.read_until("ok\r\n")) << t.seen();
    // A string keeps its line break; brackets inside strings and comments do not count.
    t.send("(join \"a(\r");
    ASSERT_TRUE(t.read_until("  ... ")) << t.seen();
    t.send("b\" ; (\r");
    ASSERT_TRUE(t.read_until("  ... ")) << t.seen();
    t.send("\"c\")\r");
    ASSERT_TRUE(t.read_until("\"a(\\nbc\"\r\n")) << t.seen();
    // A line that closes more than it opens does not go on: its parse error shows at once.
    t.send("f 4)\r");
    ASSERT_TRUE(t.read_until("<stdin>:1:4: error:")) << t.seen();

    // Ctrl-C and Ctrl-D abandon the expression and return to the first prompt.
    t.send("(f\r");
    ASSERT_TRUE(t.read_until("  ... ")) << t.seen();
    ASSERT_TRUE(t.interrupt_until("vorx> ")) << t.seen();
    t.send("{1\r");
    ASSERT_TRUE(t.read_until("  ... ")) << t.seen();
    t.send("\x04");
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    t.send("f 21\r");
    ASSERT_TRUE(t.read_until("42\r\n")) << t.seen();
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    EXPECT_EQ(t.end_input(), 0) << t.seen();

    // Each complete expression is one entry; abandoned ones are not kept.
    EXPECT_EQ(read_file(home.file(".vorx_history")),
              "(def {f} (\\\\ {x}\\n{* x 2}))\n"
              "(join \"a(\\nb\" ; (\\n\"c\")\n"
              "f 4)\n"
              "f 21\n");
}

// --- Ctrl-C
// ----------------------------------------------------------------------------------------

constexpr const char* slow_fib =
    "(def {fib} (\\ {n} {if (< n 2) {n} {+ (fib (- n 1)) (fib (- n 2))}}))\r";

TEST(Interrupt, EndsEvaluationAndKeepsEverything) {
    Home home;
    Terminal t(home);
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    t.send(slow_fib);
    ASSERT_TRUE(t.read_until("ok\r\n")) << t.seen();
    t.send("(print \"started\") (fib 60)\r"); // years, unless interrupted
    ASSERT_TRUE(t.read_until("\"started\" \r\n")) << t.seen();
    ASSERT_TRUE(t.interrupt_until("Runtime Error: Interrupted")) << t.seen();
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    // The environment and the history are intact, and the next evaluation runs in full.
    t.send("fib 15\r");
    ASSERT_TRUE(t.read_until("610\r\n")) << t.seen();
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    t.send("\x1b[A\x1b[A\x1b[A\r");
    ASSERT_TRUE(t.read_until("ok\r\n")) << t.seen();
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    EXPECT_EQ(t.end_input(), 0) << t.seen();
}

TEST(Interrupt, EndsALoadWithItsError) {
    Home home;
    write_file(home.file("slow.vx"),
               std::string(slow_fib) +
                   "\n(def {before} 1)\n(print \"started\")\n(fib 60)\n(def {after} 1)\n");
    Terminal t(home);
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    t.send("load \"" + home.file("slow.vx") + "\"\r");
    ASSERT_TRUE(t.read_until("\"started\" \r\n")) << t.seen();
    ASSERT_TRUE(t.interrupt_until("Runtime Error: Interrupted")) << t.seen();
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    // What came before the interrupt stays; nothing after it ran.
    t.send("list before\r");
    ASSERT_TRUE(t.read_until("{1}\r\n")) << t.seen();
    t.send("after\r");
    ASSERT_TRUE(t.read_until("Unbound Symbol 'after'")) << t.seen();
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    EXPECT_EQ(t.end_input(), 0) << t.seen();
    EXPECT_EQ(count_of(t.seen(), "Interrupted"), 1u) << t.seen();
}

// Ctrl-C during a file named on the command line ends that file; the next one is loaded.
TEST(Interrupt, EndsACommandLineFileOnly) {
    Home home;
    write_file(home.file("slow.vx"),
               std::string(slow_fib) + "\n(print \"started\")\n(fib 60)\n(def {after} 1)\n");
    write_file(home.file("next.vx"), "(def {next} 2)\n");
    Terminal t(home,
               {
                   {"VORX_HISTORY", ""}
    },
               {home.file("slow.vx"), home.file("next.vx")});
    ASSERT_TRUE(t.read_until("\"started\" \r\n")) << t.seen();
    // A second Ctrl-C would end the next file too: the first is given all the time it needs.
    ASSERT_TRUE(t.interrupt_until("Runtime Error: Interrupted", wait_ms)) << t.seen();
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    t.send("list next (fib 10)\r");
    ASSERT_TRUE(t.read_until("{2 55}\r\n")) << t.seen();
    t.send("after\r");
    ASSERT_TRUE(t.read_until("Unbound Symbol 'after'")) << t.seen();
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    EXPECT_EQ(t.end_input(), 0) << t.seen();
}

TEST(Interrupt, AtThePromptClearsTheLine) {
    Home home;
    Terminal t(home,
               {
                   {"VORX_HISTORY", ""}
    });
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    t.send("abc");
    ASSERT_TRUE(t.read_until("abc")) << t.seen();
    ASSERT_TRUE(t.interrupt_until("\r\nvorx> ")) << t.seen();
    t.send("7\r"); // had the line been kept, this would be the unbound abc7
    ASSERT_TRUE(t.read_until("7\r\n")) << t.seen();
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    EXPECT_EQ(t.end_input(), 0) << t.seen();
    EXPECT_EQ(t.seen().find("Unbound"), std::string::npos) << t.seen();
}

} // namespace
