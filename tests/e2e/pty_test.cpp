// The line editor in a real pseudo-terminal: prompt, evaluation, history recall and its file,
// continued lines, completion, Ctrl-C and end of input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "scratch_dir.h"
#include "texts.h"

namespace {

constexpr int wait_ms = 10000; // only reached when something is broken

namespace fs = std::filesystem;

// A fresh home directory, removed with everything in it.
class Home : public scratch_dir {
  public:
    Home() : scratch_dir("vorx-pty-") {}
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
    // variables given; no VORX_HISTORY unless given. A file_limit other than 0 caps the size of
    // the files it may write (RLIMIT_FSIZE), as a full disk would.
    explicit Terminal(const Home& home,
                      const environment& vars = {},
                      const std::vector<std::string>& args = {},
                      rlim_t file_limit = 0) {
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
            if (file_limit != 0) {
                const rlimit limit{file_limit, file_limit};
                ::setrlimit(RLIMIT_FSIZE, &limit);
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
        for (int waited = 0; waited < wait_ms; ++waited) {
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
            ::usleep(1000);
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

    ASSERT_TRUE(t.read_until(banner_line + "\r\n")) << t.seen();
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

// Keys are read as the characters of the locale: multibyte text typed arrives whole, and a
// byte that is no character is dropped, as the editor itself drops it.
TEST(LineEditor, MultibyteTextTyped) {
    Home home;
    Terminal t(home,
               {
                   {"VORX_HISTORY", ""       },
                   {"LC_ALL",       "C.UTF-8"}
    });
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    t.send("join \"caf\xc3\xa9\" \"\xe2\x82\xac\"\r");
    ASSERT_TRUE(t.read_until("\"caf\xc3\xa9\xe2\x82\xac\"\r\n")) << t.seen();
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    t.send("join \"a\xff\" \"b\"\r");
    ASSERT_TRUE(t.read_until("\"ab\"\r\n")) << t.seen();
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    EXPECT_EQ(t.end_input(), 0) << t.seen();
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

// --- The history file under attack ---------------------------------------------------------------

// The entries "(+ 0 first)" to "(+ 0 first+n-1)", one per line, as the file keeps them.
std::string sums(int first, int n) {
    std::string text;
    for (int k = first; k < first + n; ++k) {
        text += "(+ 0 " + std::to_string(k) + ")\n";
    }
    return text;
}

const std::string full_history = sums(0, 1000); // at the limit: the next entry rewrites it

struct stat status_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

unsigned mode_of(const std::string& path) {
    return status_of(path).st_mode & 07777;
}

// The names in a directory, sorted: no new file made beside the history may stay behind.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Enters each entry and waits for its result.
void enter_all(Terminal& t, int first, int n) {
    for (int k = first; k < first + n; ++k) {
        t.send("(+ 0 " + std::to_string(k) + ")\r");
        ASSERT_TRUE(t.read_until(std::to_string(k) + "\r\n")) << t.seen();
        ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    }
}

// One session that enters "(+ 1 1)" with VORX_HISTORY set to what prepare made, then ends.
struct setup_case {
    const char* name;
    std::function<std::string(const Home&)> prepare; // gives the history path
    std::function<void(const Home&, const std::string& path, const std::string& seen)> check;
};

TEST(HistoryFile, RewriteKeepsWhatTheUserSetUp) {
    const std::string after_one = sums(1, 999) + "(+ 1 1)\n";
    const auto full = [](unsigned mode) {
        return [mode](const Home& home) {
            write_file(home.file("h"), full_history);
            ::chmod(home.file("h").c_str(), mode);
            return home.file("h");
        };
    };
    const auto no_warning = [](const std::string& seen) {
        EXPECT_EQ(seen.find("vorx: cannot"), std::string::npos) << seen;
    };
    const setup_case cases[] = {
        {"private_file_stays_private",
         full(0600),
         [&](const Home& home,                                                  const std::string& path, const std::string& seen) {
             EXPECT_EQ(read_file(path), after_one);
             EXPECT_EQ(mode_of(path), 0600u);
             EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"h"});
             no_warning(seen);
         }},
        {"group_readable_file_keeps_its_mode",
         full(0640),
         [&](const Home& home,                                                  const std::string& path, const std::string& seen) {
             EXPECT_EQ(read_file(path), after_one);
             EXPECT_EQ(mode_of(path), 0640u);
             EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"h"});
             no_warning(seen);
         }},
        {"new_file_is_private",
         [](const Home& home) { return home.file("h"); },
         [&](const Home&,                                                       const std::string& path, const std::string& seen) {
             EXPECT_EQ(read_file(path), "(+ 1 1)\n");
             EXPECT_EQ(mode_of(path), 0600u);
             no_warning(seen);
         }},
        {"link_is_followed_and_stays_a_link",
         [](const Home& home) {
             fs::create_directory(home.file("dotfiles"));
             write_file(home.file("dotfiles/h"), full_history);
             ::chmod(home.file("dotfiles/h").c_str(), 0644);
             fs::create_symlink("dotfiles/h", home.file("h"));
             return home.file("h");
         },                                               [&](const Home& home, const std::string& path, const std::string& seen) {
             ASSERT_TRUE(fs::is_symlink(path));
             EXPECT_EQ(fs::read_symlink(path), "dotfiles/h");
             EXPECT_EQ(read_file(home.file("dotfiles/h")), after_one);
             EXPECT_EQ(mode_of(home.file("dotfiles/h")), 0644u);
             EXPECT_EQ(names_in(home.file("dotfiles")), std::vector<std::string>{"h"});
             no_warning(seen);
         }},
        {"dangling_link_makes_its_target",
         [](const Home& home) {
             fs::create_directory(home.file("dotfiles"));
             fs::create_symlink(home.file("dotfiles/h"), home.file("h"));
             return home.file("h");
         },                                               [&](const Home& home, const std::string& path, const std::string& seen) {
             EXPECT_TRUE(fs::is_symlink(path));
             EXPECT_EQ(read_file(home.file("dotfiles/h")), "(+ 1 1)\n");
             EXPECT_EQ(mode_of(home.file("dotfiles/h")), 0600u);
             no_warning(seen);
         }},
 // What another user may plant where the new file used to be made is left alone.
        {"link_planted_at_the_old_new_name",
         [](const Home& home) {
             write_file(home.file("victim"), "keep\n");
             fs::create_symlink(home.file("victim"), home.file("h.new"));
             write_file(home.file("h"), full_history);
             return home.file("h");
         },                                               [&](const Home& home, const std::string& path, const std::string& seen) {
             EXPECT_EQ(read_file(home.file("victim")), "keep\n");
             EXPECT_TRUE(fs::is_symlink(home.file("h.new")));
             EXPECT_FALSE(fs::is_symlink(path));
             EXPECT_EQ(read_file(path), after_one);
             no_warning(seen);
         }},
        {"directory_at_the_old_new_name",
         [](const Home& home) {
             fs::create_directory(home.file("h.new"));
             write_file(home.file("h"), full_history);
             return home.file("h");
         },                                               [&](const Home&,      const std::string& path, const std::string& seen) {
             EXPECT_EQ(read_file(path), after_one);
             no_warning(seen);
         }},
 // A file without write permission is read, and neither replaced nor appended to.
        {"read_only_file_at_the_limit",
         full(0444),
         [&](const Home& home,                                                  const std::string& path, const std::string& seen) {
             EXPECT_EQ(read_file(path), full_history);
             EXPECT_EQ(mode_of(path), 0444u);
             EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"h"});
             EXPECT_EQ(
                 count_of(seen,
                          "vorx: cannot write the history file " + path + ": Permission denied"),
                 1u)
                 << seen;
         }},
        {"read_only_file_below_the_limit",
         [](const Home& home) {
             write_file(home.file("h"), "(+ 5 5)\n");
             ::chmod(home.file("h").c_str(), 0444);
             return home.file("h");
         },                                               [&](const Home&,      const std::string& path, const std::string& seen) {
             EXPECT_EQ(read_file(path), "(+ 5 5)\n");
             EXPECT_EQ(
                 count_of(seen,
                          "vorx: cannot write the history file " + path + ": Permission denied"),
                 1u)
                 << seen;
         }},
    };
    for (const setup_case& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        const std::string path = c.prepare(home);
        const ino_t before = status_of(path).st_ino;
        {
            Terminal t(home,
                       {
                           {"VORX_HISTORY", path}
            });
            ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
            t.send("(+ 1 1)\r");
            ASSERT_TRUE(t.read_until("2\r\n")) << t.seen();
            ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
            EXPECT_EQ(t.end_input(), 0) << t.seen();
            c.check(home, path, t.seen());
        }
        if (std::string(c.name).find("read_only") != std::string::npos) {
            EXPECT_EQ(status_of(path).st_ino, before); // the very same file
        }
    }
}

// A FIFO is never opened for reading, so the session never waits on it before the prompt; what
// is entered is written to it when something reads it, and it stays a FIFO.
TEST(HistoryFile, FifoIsNeverReadNorReplaced) {
    for (const bool reader : {true, false}) {
        SCOPED_TRACE(reader ? "with a reader" : "without one");
        Home home;
        const std::string path = home.file("fifo");
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // Held open both ways: a reader for the entries, and a writer whose text is no history.
        const int held = reader ? ::open(path.c_str(), O_RDWR | O_NONBLOCK) : -1;
        const std::string planted = "(+ 100 1)\n";
        if (reader) {
            ASSERT_EQ(::write(held, planted.data(), planted.size()),
                      static_cast<ssize_t>(planted.size()));
        }
        {
            Terminal t(home,
                       {
                           {"VORX_HISTORY", path}
            });
            ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
            t.send("(+ 1 1)\r");
            ASSERT_TRUE(t.read_until("2\r\n")) << t.seen();
            ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
            t.send("\x1b[A\x1b[A\r"); // no further back than this session's own entry
            ASSERT_TRUE(t.read_until("2\r\n")) << t.seen();
            ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
            EXPECT_EQ(t.end_input(), 0) << t.seen();
            EXPECT_EQ(t.seen().find("101"), std::string::npos) << t.seen();
            const std::string warning =
                "vorx: cannot write the history file " + path + ": No such device or address";
            EXPECT_EQ(count_of(t.seen(), warning), reader ? 0u : 1u) << t.seen();
        }
        EXPECT_TRUE(S_ISFIFO(status_of(path).st_mode));
        if (reader) {
            char buf[256];
            const ssize_t n = ::read(held, buf, sizeof buf);
            EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
                      planted + "(+ 1 1)\n(+ 1 1)\n");
            ::close(held);
        }
    }
}

// A device (a copy of /dev/null) is appended to past the limit, and never replaced.
TEST(HistoryFile, DeviceStaysADevicePastTheLimit) {
    Home home;
    const std::string path = home.file("null");
    if (::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
        GTEST_SKIP() << "cannot make a device here: " << std::strerror(errno);
    }
    Terminal t(home,
               {
                   {"VORX_HISTORY", path}
    });
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    enter_all(t, 0, 1005);
    EXPECT_EQ(t.end_input(), 0) << t.seen();
    EXPECT_EQ(t.seen().find("vorx: cannot"), std::string::npos) << t.seen();
    const struct stat st = status_of(path);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, ::makedev(1, 3));
    EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"null"});
}

// Two sessions at the limit at once: each rewrite reads what the other added, under the lock, so
// the file ends with every entry of both, each session's in its order.
TEST(HistoryFile, TwoSessionsAtTheLimitKeepEachOthersEntries) {
    constexpr int each = 100;
    Home home;
    const std::string path = home.file("h");
    write_file(path, full_history);
    Terminal a(home,
               {
                   {"VORX_HISTORY", path}
    });
    Terminal b(home,
               {
                   {"VORX_HISTORY", path}
    });
    ASSERT_TRUE(a.read_until("vorx> ")) << a.seen();
    ASSERT_TRUE(b.read_until("vorx> ")) << b.seen();
    for (int k = 0; k < each; ++k) {
        // Both are sent before either answer is awaited, so that the two rewrites overlap.
        a.send("(+ 1000 " + std::to_string(k) + ")\r");
        b.send("(+ 2000 " + std::to_string(k) + ")\r");
        ASSERT_TRUE(a.read_until(std::to_string(1000 + k) + "\r\n")) << a.seen();
        ASSERT_TRUE(b.read_until(std::to_string(2000 + k) + "\r\n")) << b.seen();
        ASSERT_TRUE(a.read_until("vorx> ")) << a.seen();
        ASSERT_TRUE(b.read_until("vorx> ")) << b.seen();
    }
    EXPECT_EQ(a.end_input(), 0) << a.seen();
    EXPECT_EQ(b.end_input(), 0) << b.seen();
    EXPECT_EQ(a.seen().find("vorx: cannot"), std::string::npos) << a.seen();
    EXPECT_EQ(b.seen().find("vorx: cannot"), std::string::npos) << b.seen();

    std::istringstream in(read_file(path));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines.front(), "(+ 0 " + std::to_string(2 * each) + ")");
    std::vector<std::string> from_a, from_b;
    for (std::size_t k = 1000 - 2 * each; k < lines.size(); ++k) {
        (lines[k].rfind("(+ 1000 ", 0) == 0 ? from_a : from_b).push_back(lines[k]);
    }
    ASSERT_EQ(from_a.size(), static_cast<std::size_t>(each));
    ASSERT_EQ(from_b.size(), static_cast<std::size_t>(each));
    for (std::size_t k = 0; k < from_a.size(); ++k) {
        EXPECT_EQ(from_a[k], "(+ 1000 " + std::to_string(k) + ")");
        EXPECT_EQ(from_b[k], "(+ 2000 " + std::to_string(k) + ")");
    }
    EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"h"});
}

// A disk that fills (a file size limit stands in for it): the part of an entry written is taken
// back, the warning names the file that failed, and the next session's entries start on a line
// of their own.
TEST(HistoryFile, WriteCutShortLeavesNoPartOfAnEntry) {
    struct {
        const char* name;
        std::string before;
        rlim_t limit; // bytes a file may reach
        std::string warning_from;
        std::string after_next; // once a later session, not limited, entered "(+ 2 2)"
    } const cases[] = {
        {"append",      "(+ 5 5)\n", 12,  "the history file ", "(+ 5 5)\n(+ 2 2)\n"},
        { "rewrite", full_history,         100, ".",              sums(1,   999) + "(+ 2 2)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        const std::string path = home.file("h");
        write_file(path, c.before);
        {
            Terminal t(home,
                       {
                           {"VORX_HISTORY", path}
            },
                       {},
                       c.limit);
            ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
            t.send("(+ 1 1)\r");
            ASSERT_TRUE(t.read_until("2\r\n")) << t.seen();
            ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
            EXPECT_EQ(t.end_input(), 0) << t.seen();
            const std::string& seen = t.seen();
            const std::string start = "vorx: cannot write " + (c.warning_from == "." ? path : "");
            const std::size_t at = seen.find("vorx: cannot write ");
            ASSERT_NE(at, std::string::npos) << seen;
            EXPECT_EQ(seen.compare(at, start.size(), start), 0) << seen;
            EXPECT_NE(seen.find(path + ": File too large; history is kept for this session only"),
                      std::string::npos)
                << seen;
            EXPECT_EQ(count_of(seen, "vorx: cannot"), 1u) << seen;
        }
        EXPECT_EQ(read_file(path), c.before);
        EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"h"});
        Terminal t(home,
                   {
                       {"VORX_HISTORY", path}
        });
        ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
        t.send("(+ 2 2)\r");
        ASSERT_TRUE(t.read_until("4\r\n")) << t.seen();
        ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
        EXPECT_EQ(t.end_input(), 0) << t.seen();
        EXPECT_EQ(read_file(path), c.after_next);
    }
}

// A history too large for the memory ceiling: only its last entries are held, so a long file of
// short entries is read; one whose last entries alone pass the bound gives the one warning. The
// session goes on either way.
TEST(HistoryFile, LargerThanTheCeiling) {
    const std::string short_lines = [] {
        std::string text;
        const std::string line = "(+ 0 1) ; " + std::string(90, 'x') + "\n";
        while (text.size() < 40'000'000) {
            text += line;
        }
        return text + "(+ 0 7)\n";
    }();
    struct {
        const char* name;
        std::string text;
        bool read;
    } const cases[] = {
        {"many_short_entries",    short_lines,          true },
        { "one_huge_entry", std::string(20'000'000, 'y') + "\n(+ 0 7)\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        const std::string path = home.file("h");
        write_file(path, c.text);
        Terminal t(home,
                   {
                       {"VORX_HISTORY", path },
                       {"VORX_MEMORY",  "16M"}
        });
        ASSERT_TRUE(t.read_until("vorx> ", 4 * wait_ms)) << t.seen();
        t.send("\x1b[A\r"); // the newest entry read, if any
        if (c.read) {
            ASSERT_TRUE(t.read_until("7\r\n")) << t.seen();
        } else {
            ASSERT_TRUE(t.read_until("<stdin>:1:1: error")) << t.seen(); // nothing to recall
        }
        ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
        t.send("(+ 1 2)\r");
        ASSERT_TRUE(t.read_until("3\r\n")) << t.seen();
        ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
        EXPECT_EQ(t.end_input(), 0) << t.seen();
        const std::string warning = "vorx: cannot read the history file " + path +
                                    ": Cannot allocate memory; history is kept for this "
                                    "session only";
        EXPECT_EQ(count_of(t.seen(), warning), c.read ? 0u : 1u) << t.seen().substr(0, 2000);
        EXPECT_EQ(count_of(t.seen(), "vorx: cannot"), c.read ? 0u : 1u);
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

// Every Ctrl-C while the editor waits abandons the line at once, however soon it comes.
TEST(Interrupt, EveryCtrlCAtThePromptEndsTheWait) {
    Home home;
    Terminal t(home,
               {
                   {"VORX_HISTORY", ""}
    });
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    for (int k = 0; k < 20; ++k) {
        SCOPED_TRACE(k);
        t.send("abc");
        ASSERT_TRUE(t.read_until("abc")) << t.seen();
        t.send("\x03", false); // once only
        ASSERT_TRUE(t.read_until("\r\nvorx> ")) << t.seen();
    }
    t.send("7\r");
    ASSERT_TRUE(t.read_until("7\r\n")) << t.seen();
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    EXPECT_EQ(t.end_input(), 0) << t.seen();
    EXPECT_EQ(t.seen().find("Unbound"), std::string::npos) << t.seen();
}

// Output stopped (Ctrl-S) while the editor echoes: a Ctrl-C then must not cut the echo short
// and end the session; once output goes on (Ctrl-Q), the line is abandoned and everything stays.
TEST(Interrupt, WhileOutputIsStoppedDuringEditing) {
    Home home;
    Terminal t(home,
               {
                   {"VORX_HISTORY", ""}
    });
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    t.send("def {x} 5\r");
    ASSERT_TRUE(t.read_until("ok\r\n")) << t.seen();
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    t.send("\x13"); // the echo of what follows waits
    t.send("abc", false);
    ::usleep(200'000);
    t.send("\x03", false);
    ::usleep(200'000);
    t.send("\x11", false);
    ASSERT_TRUE(t.read_until("\r\nvorx> ")) << t.seen();
    t.send("+ x 1\r");
    ASSERT_TRUE(t.read_until("6\r\n")) << t.seen();
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    EXPECT_EQ(t.end_input(), 0) << t.seen();
    EXPECT_EQ(t.seen().find("cannot write"), std::string::npos) << t.seen();
}

// A Ctrl-C that comes after Enter, before the evaluation has begun, ends it rather than being
// dropped. The history file's lock, held here, keeps the session between the two.
TEST(Interrupt, RightAfterEnterEndsTheEvaluation) {
    Home home;
    const std::string path = home.file("h");
    write_file(path, "");
    Terminal t(home,
               {
                   {"VORX_HISTORY", path}
    });
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    const int lock = ::open(path.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    t.send("(print \"ran\")\r");
    ASSERT_TRUE(t.read_until("(print \"ran\")\r\n")) << t.seen();
    ::usleep(100'000); // waiting for the lock, to add the entry
    t.send("\x03", false);
    ::usleep(100'000);
    ::close(lock);
    ASSERT_TRUE(t.read_until("Runtime Error: Interrupted")) << t.seen();
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    t.send("(+ 1 2)\r");
    ASSERT_TRUE(t.read_until("3\r\n")) << t.seen();
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    EXPECT_EQ(t.end_input(), 0) << t.seen();
    EXPECT_EQ(t.seen().find("\"ran\" \r\n"), std::string::npos) << t.seen(); // never printed
    EXPECT_EQ(read_file(path), "(print \"ran\")\n(+ 1 2)\n");
}

// load of a FIFO whose writer stays open waits for more; Ctrl-C ends that wait with its error.
TEST(Interrupt, EndsALoadWaitingOnAFifo) {
    Home home;
    const std::string path = home.file("fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const int writer = ::open(path.c_str(), O_RDWR | O_NONBLOCK); // never closed while loading
    ASSERT_GE(writer, 0);
    const std::string text = "(def {y} 5)\n";
    ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    Terminal t(home,
               {
                   {"VORX_HISTORY", ""}
    });
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    t.send("load \"" + path + "\"\r");
    ASSERT_TRUE(t.read_until("\"\r\n")) << t.seen();
    ::usleep(200'000);
    t.send("\x03", false); // once: the wait gives way to the first
    ASSERT_TRUE(t.read_until("Runtime Error: Interrupted")) << t.seen();
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    t.send("(+ 1 2)\r");
    ASSERT_TRUE(t.read_until("3\r\n")) << t.seen();
    ASSERT_TRUE(t.read_until("vorx> ")) << t.seen();
    EXPECT_EQ(t.end_input(), 0) << t.seen();
    ::close(writer);
}

} // namespace
