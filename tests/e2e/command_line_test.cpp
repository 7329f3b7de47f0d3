// The options, and standard output that cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run.h"
#include "scratch_dir.h"
#include "texts.h"

namespace {

TEST(Options, HelpPrintsUsageOnly) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"    },
             { "missing.vx", "--help", "--version"}
    }) {
        const run_result r = run_program(VORX_BIN, args, "(print 1)\n");
        EXPECT_EQ(r.out.rfind("Usage: vorx [--help] [--version] [--] [FILE]...\n", 0), 0u) << r.out;
        for (const char* word : {"--version",
                                 "--  ",
                                 "VORX_HISTORY",
                                 "prelude.vx",
                                 "--prelude",
                                 "VORX_MEMORY",
                                 "#!"}) {
            EXPECT_NE(r.out.find(word), std::string::npos) << word;
        }
        EXPECT_EQ(r.out.find("vorx Version"), std::string::npos); // no banner, nothing run
        EXPECT_EQ(r.out.find("1 \n"), std::string::npos);
        EXPECT_EQ(r.err, ""); // the file named before it was not loaded
        EXPECT_EQ(r.status, 0);
    }
}

// --prelude loads the prelude installed with the binary (the build tree keeps a copy where an
// installed one would be) before every file named, wherever it stands among the options.
TEST(Options, PreludeLoadsBeforeTheFiles) {
    const scratch_dir dir("vorx_command_line_");
    ASSERT_FALSE(dir.path().empty());
    const std::string uses = dir.write("uses.vx", "(print (len {1 2 3}))\n");
    const struct {
        std::vector<std::string> args;
        std::string in, out, err;
    } cases[] = {
        {{"--prelude"},                    "sum (map (\\ {x} {* x x}) {1 2 3})\n", "14\n", ""                                            },
        {{"--prelude", uses},              "",                                     "3 \n", ""                                            },
        {{uses, "--prelude", "--prelude"}, "",                                     "3 \n", ""                                            },
 // After "--" it is a file's name.
        {{"--", "--prelude"},
         "len {1}\n",                                                              "\n\n",
         "Unknown/Other Error: Load: --prelude: error: Unable to open file!\n"
         "Unknown/Invalid Symbol: Unbound Symbol 'len'"                                                                                  },
 // Without it nothing is loaded.
        {{uses},                           "",                                     "\n",   "Unknown/Invalid Symbol: Unbound Symbol 'len'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const run_result r = run_program(VORX_BIN, c.args, c.in, dir.path());
        EXPECT_EQ(r.out, banner + c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 0);
    }
}

// A file named on the command line may begin with a "#!" line, which is skipped, so that a
// script can run as a program; every position after it stays where it was. A file loaded with
// load reads that line as any other text.
TEST(Scripts, FirstLineAfterHashBangIsSkipped) {
    const scratch_dir dir("vorx_command_line_");
    ASSERT_FALSE(dir.path().empty());
    const std::string script =
        dir.write("hello", std::string("#!") + VORX_BIN + "\n(print \"hello\")\n(exit 3)\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    const run_result run = run_program(script, {}, "");
    EXPECT_EQ(run.out, banner + "\"hello\" \n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0); // exit in a file does not end the program

    const std::string broken =
        dir.write("broken.vx", "#! vorx ? with (odd) text\n(def {a} 1)\n(+ 1\n");
    const std::string only = dir.write("only.vx", "#!/usr/bin/env vorx");
    const std::string not_first = dir.write("second.vx", "(def {b} 2)\n#!/usr/bin/env vorx\n");
    const run_result r = run_program(VORX_BIN, {only, broken, not_first}, "a\nb\n", dir.path());
    EXPECT_EQ(r.out, banner + "\n\n\n\n"); // the two errors, then a and b
    EXPECT_NE(r.err.find("Unknown/Other Error: Load: " + broken + ":4:1: error: expected "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Load: " + not_first + ":2:1: error: expected"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Unbound Symbol 'a'"), std::string::npos) << r.err;

    const run_result loaded = run_program(VORX_BIN, {}, "load \"only.vx\"\n", dir.path());
    EXPECT_EQ(loaded.out, banner + "\n");
    EXPECT_EQ(loaded.err.rfind("Unknown/Other Error: Load: only.vx:1:1: error: expected ", 0), 0u)
        << loaded.err;
}

// Runs vorx with standard output on out_fd (closed here) and SIGPIPE ignored; standard input
// comes from the text given, standard error is returned. A file_limit other than 0 caps the size
// of files the child may write, so that a write beyond it fails.
run_result run_with_stdout(int out_fd,
                           const std::vector<std::string>& args,
                           const std::string& in,
                           rlim_t file_limit = 0) {
    int input[2], err[2];
    if (::pipe(input) != 0 || ::pipe(err) != 0) {
        return {"", "pipe failed", -1};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGPIPE, SIG_IGN); // ignored dispositions survive exec
        if (file_limit != 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{file_limit, file_limit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::close(input[0]);
        ::close(input[1]);
        ::close(err[0]);
        ::close(err[1]);
        ::close(out_fd);
        std::vector<char*> argv{const_cast<char*>(VORX_BIN)};
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(VORX_BIN, argv.data());
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(err[1]);
    ::close(out_fd);
    // Small enough for the pipe to take at once, and the child may never read it.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    [[maybe_unused]] const ssize_t n = ::write(input[1], in.data(), in.size());
    ::sigaction(SIGPIPE, &old, nullptr);
    ::close(input[1]);
    run_result r{"", "", -1};
    char buf[4096];
    for (ssize_t got; (got = ::read(err[0], buf, sizeof buf)) > 0;) {
        r.err.append(buf, static_cast<std::size_t>(got));
    }
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : signal_status + WTERMSIG(status);
    return r;
}

struct output_case {
    const char* name;
    std::vector<std::string> args;
    std::string in;
};

const output_case output_cases[] = {
    {"session",     {},            "(+ 1 2)\n(print \"x\")\n(+ 3 4)\n"},
    {"exit_zero",   {},            "exit 0\n"                         },
    {"error_lines", {},            "(error \"e\")\n(error \"f\")\n"   },
    {"help",        {"--help"},    ""                                 },
    {"version",     {"--version"}, ""                                 },
};

// The failure is told once, on standard error, and the status says it.
void expect_reported(const run_result& r, const std::string& reason) {
    EXPECT_EQ(r.status, 1);
    const std::string message = "vorx: cannot write to standard output: " + reason + "\n";
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(message), r.err.rfind(message)) << r.err;
    EXPECT_EQ(r.err.find("cannot write"), r.err.rfind("cannot write")) << r.err;
}

TEST(OutputFailure, FullDevice) {
    for (const output_case& c : output_cases) {
        SCOPED_TRACE(c.name);
        const int full = ::open("/dev/full", O_WRONLY);
        ASSERT_GE(full, 0);
        expect_reported(run_with_stdout(full, c.args, c.in), "No space left on device");
    }
}

TEST(OutputFailure, ClosedPipe) {
    for (const output_case& c : output_cases) {
        SCOPED_TRACE(c.name);
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        ::close(out[0]); // nobody will ever read
        expect_reported(run_with_stdout(out[1], c.args, c.in), "Broken pipe");
    }
}

std::string read_all(int fd) {
    std::string text;
    char buf[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// Output that fails part way: what was written stays, nothing more is evaluated after the
// failure shows, and an exit status asked for is kept when it is not 0.
TEST(OutputFailure, PartWayThrough) {
    const std::string long_text(200, 'x');
    struct {
        std::string in;
        std::string written;
        int status;
    } const cases[] = {
        {"(+ 1 2)\n(print \"" + long_text + "\")\n(print \"never\")\n", banner + "3\n", 1},
        {"(+ 1 2)\n(list (print \"" + long_text + "\") (exit 3))\n",    banner + "3\n", 3},
    };
    for (const auto& c : cases) {
        char path[] = "/tmp/vorx-out-XXXXXX";
        const int fd = ::mkstemp(path);
        ASSERT_GE(fd, 0);
        ::unlink(path);
        const int reader = ::dup(fd);
        const run_result r = run_with_stdout(fd, {}, c.in, 100);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, "vorx: cannot write to standard output: File too large\n");
        const std::string written = read_all(reader);
        EXPECT_EQ(written.rfind(c.written, 0), 0u) << written;
        EXPECT_EQ(written.find("never"), std::string::npos);
    }
}

// Output that works keeps its status: the same runs to /dev/null succeed or exit as asked.
TEST(OutputFailure, NotClaimedWhenOutputWorks) {
    const int null = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(null, 0);
    const run_result r = run_with_stdout(null, {}, "(+ 1 2)\nexit 4\n");
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "");
}

// Messages that cannot be written on standard error (closed, or a full device) are not lost
// silently: the session goes on to its end, and the status is 1, or what exit asked for when
// that is not 0. A run that had nothing to say there keeps its status.
struct stderr_case {
    const char* name;
    std::vector<std::string> args;
    std::string in;
    std::string out; // after the banner
    int status;
};

const stderr_case stderr_cases[] = {
    {"no_message",       {},             "(+ 1 2)\n",       "3\n",   0},
    {"error_value",      {},             "x\n(+ 1 2)\n",    "\n3\n", 1},
    {"parse_error",      {},             "(+ 1\n(+ 1 2)\n", "3\n",   1},
    {"load_error",       {"missing.vx"}, "(+ 1 2)\n",       "\n3\n", 1},
    {"exit_zero_kept_1", {},             "x\nexit 0\n",     "\n",    1},
    {"exit_status_kept", {},             "x\nexit 3\n",     "\n",    3},
    {"exit_without_one", {},             "exit 4\n",        "",      4},
    {"invalid_memory",   {},             "(+ 1 2)\n",       "3\n",   1},
};

TEST(ErrorOutputFailure, StatusSaysMessagesWereLost) {
    for (const std::string& target : {stderr_closed, std::string("/dev/full")}) {
        for (const stderr_case& c : stderr_cases) {
            SCOPED_TRACE(target + " " + c.name);
            run_limits limits;
            limits.stderr_to = target;
            if (std::string(c.name) == "invalid_memory") {
                limits.env.push_back("VORX_MEMORY=lots"); // its complaint goes to standard error
            }
            const run_result r = run_program(VORX_BIN, c.args, c.in, "", limits);
            EXPECT_EQ(r.out, banner + c.out);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, c.status);
        }
    }
}

// vorx on pipes it is given, running in the background: the test talks to it line by line.
struct piped_vorx {
    pid_t pid = -1;
    int in = -1;  // its standard input, written here
    int out = -1; // its standard output, and standard error too when merged

    explicit piped_vorx(bool merged) {
        int input[2], output[2], errors[2];
        if (::pipe(input) != 0 || ::pipe(output) != 0 || ::pipe(errors) != 0) {
            return;
        }
        pid = ::fork();
        if (pid == 0) {
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(output[1], STDOUT_FILENO);
            ::dup2(merged ? output[1] : errors[1], STDERR_FILENO);
            for (const int fd : {input[0], input[1], output[0], output[1], errors[0], errors[1]}) {
                ::close(fd);
            }
            ::execl(VORX_BIN, VORX_BIN, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        ::close(errors[0]);
        ::close(errors[1]);
        in = input[1];
        out = output[0];
    }
    piped_vorx(const piped_vorx&) = delete;
    piped_vorx& operator=(const piped_vorx&) = delete;
    ~piped_vorx() {
        close_input();
        if (out >= 0) {
            ::close(out);
        }
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    void send(const std::string& text) const {
        ASSERT_EQ(::write(in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void close_input() {
        if (in >= 0) {
            ::close(in);
            in = -1;
        }
    }
    // What it writes until `text` has come, or until ten seconds pass without it.
    [[nodiscard]] std::string read_until(const std::string& text) const {
        std::string got;
        char buf[4096];
        pollfd p{out, POLLIN, 0};
        while (got.find(text) == std::string::npos && ::poll(&p, 1, 10000) > 0) {
            const ssize_t n = ::read(out, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    [[nodiscard]] std::string read_all() const {
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) {
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
};

// A program that sends one line and waits for its answer before sending the next gets every
// answer while vorx waits for more, although results are not written after every line.
TEST(PipedOutput, EachAnswerComesBeforeTheNextLineIsSent) {
    piped_vorx v(false);
    ASSERT_GT(v.pid, 0);
    EXPECT_EQ(v.read_until("\n"), banner);
    const struct {
        const char* line;
        const char* answer;
    } exchange[] = {
        {"+ 1 2\n",       "3\n"         },
        {"def {x} 7\n",   "ok\n"        },
        {"print \"a\"\n", "\"a\" \nok\n"},
        {"* x 6\n",       "42\n"        },
    };
    for (const auto& e : exchange) {
        SCOPED_TRACE(e.line);
        v.send(e.line);
        EXPECT_EQ(v.read_until(e.answer), e.answer);
    }
    v.close_input();
    EXPECT_EQ(v.read_all(), "");
}

// With standard output and standard error on one pipe, errors keep their place among the
// results, however many lines arrive at once.
TEST(PipedOutput, ErrorsKeepTheirPlaceAmongResults) {
    piped_vorx v(true);
    ASSERT_GT(v.pid, 0);
    v.send("1\nx\n2\n(\n3\n");
    v.close_input();
    EXPECT_EQ(
        v.read_all(),
        banner +
            "1\nUnknown/Invalid Symbol: Unbound Symbol 'x'\n2\n"
            "<stdin>:1:2: error: expected '-', one or more of one of '0123456789', 'o', one "
            "or more of one of 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"
            "+-*/\\=<>!&|^', '\"', ';', '(', '{' or ')' at end of input\n3\n");
}

} // namespace
