// Running out of memory, for the real binary: under its own ceiling (VORX_MEMORY) and under an
// address-space limit set before it starts. The evaluation, line or load in progress ends with
// an error; the session goes on with every earlier definition.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "run.h"
#include "texts.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t mib = std::size_t{1} << 20;

// Sanitizer builds pass a shorter list down the recursion, under a ceiling as much lower: the
// full length would take them minutes.
constexpr std::size_t long_list = sanitized ? 20'000 : 1'000'000;
constexpr const char* long_list_ceiling = sanitized ? "8M" : "256M";
constexpr std::size_t address_space = 768 * mib;
constexpr std::size_t piped_lines = 100'000;

const std::string out_of_memory = "Runtime Error: Out of memory";

// The runaway of the issue at hand: a list that doubles on every call, with no end.
const std::string grow = "(def {grow} (\\ {l} {grow (join l l)}))\n";
const std::string text_grow = "(def {twice} (\\ {t} {twice (join t t)}))\n";

// A list of n numbers, written out.
std::string numbers(std::size_t n) {
    return repeat("12345 ", n);
}

struct memory_case {
    const char* name;
    std::size_t address_space; // 0: none
    const char* ceiling;       // VORX_MEMORY; null: unset
    std::vector<std::string> args;
    std::string in;  // a "@" stands for `times` copies of `unit`, made when the case runs
    std::string out; // after the banner
    std::string err;
    std::string unit = {};
    std::size_t times = 0;
};

const std::vector<memory_case>& cases() {
    // clang-format off
    static const std::vector<memory_case> all = {
        // The runaway ends with the error; the definitions before it are still there, and the
        // next evaluations work.
        {"doubling_list_under_own_ceiling", 0, "32M", {},
         "(def {x} 42)\n" + grow + "(grow {1 2 3 4 5 6 7 8})\nx\n(+ x 1)\n",
         "ok\nok\n\n42\n43\n",
         out_of_memory},
        {"doubling_list_under_address_space_limit", address_space, nullptr, {},
         "(def {x} 42)\n" + grow + "(grow {1 2 3 4 5 6 7 8})\nx\n(+ x 1)\n",
         "ok\nok\n\n42\n43\n",
         out_of_memory},
        {"doubling_text", 0, "32M", {},
         "(def {x} 42)\n" + text_grow + "(twice \"ab\")\nx\n",
         "ok\nok\n\n42\n",
         out_of_memory},
        {"doubling_text_under_address_space_limit", address_space, nullptr, {},
         "(def {x} 42)\n" + text_grow + "(twice \"ab\")\nx\n",
         "ok\nok\n\n42\n",
         out_of_memory},
        // A ceiling above what the system allows: the system's refusal ends the runaway.
        {"system_refuses_below_the_ceiling", address_space, "64G", {},
         "(def {x} 42)\n" + grow + "(grow {1 2 3 4 5 6 7 8})\nx\n",
         "ok\nok\n\n42\n",
         out_of_memory},
        {"system_refuses_text_below_the_ceiling", address_space, "64G", {},
         "(def {x} 42)\n" + text_grow + "(twice \"ab\")\nx\n",
         "ok\nok\n\n42\n",
         out_of_memory},
        // Every runaway in a session gets its error, not just the first.
        {"twice_in_a_row", 0, "32M", {},
         grow + "(grow {1 2 3})\n(grow {4 5 6})\n(+ 1 2)\n",
         "ok\n\n\n3\n",
         out_of_memory + out_of_memory},
        // A list of a million numbers, passed down a recursion that makes it longer: each call
        // adds its item where the list ends, sharing the rest, so the ceiling holds them all.
        {"long_list_down_a_recursion", 0, long_list_ceiling, {},
         "(def {x} 42)\n(def {l} {@})\n"
         "(def {down} (\\ {n l} {if (== n 0) {0} {down (- n 1) (join l {1})}}))\n"
         "(down 5000 l)\n"
         "(def {up} (\\ {n l} {if (== n 0) {0} {+ 0 (up (- n 1) (join l {1}))}}))\n"
         "(up 5000 l)\nx\n",
         "ok\nok\nok\n0\nok\n0\n42\n",
         "", "7 ", long_list},
        // A text is copied whole by every join: a million bytes held by each of 5,000 calls.
        {"long_text_down_a_recursion", 0, long_list_ceiling, {},
         "(def {x} 42)\n(def {t} \"@\")\n"
         "(def {up} (\\ {n t} {if (== n 0) {0} {+ 0 (up (- n 1) (join t \"1\"))}}))\n"
         "(up 5000 t)\nx\n",
         "ok\nok\nok\n\n42\n",
         out_of_memory, "7", long_list},
        // A call a body ends with takes its place when it binds every name of the body's
        // scope: a loop of a million such calls, or of two functions calling each other, runs
        // in the memory of one. Where the callee leaves a name of that scope unbound, the scope
        // stays, as its name could still be looked up, and the million calls run out.
        {"tail_loop_in_constant_memory", 0, "8M", {},
         "(def {count} (\\ {n acc} {if (== n 0) {acc} {count (- n 1) (+ acc 1)}}))\n"
         "(count 1000000 0)\n"
         "(def {ev} (\\ {n} {if (== n 0) {1} {od (- n 1)}}))\n"
         "(def {od} (\\ {n} {if (== n 0) {0} {ev (- n 1)}}))\n(ev 1000000)\n",
         "ok\n1e+06\nok\nok\n1\n",
         ""},
        {"scope_that_can_be_seen_is_kept", 0, "8M", {},
         "(def {f} (\\ {n extra} {if (== n 0) {0} {g (- n 1)}}))\n"
         "(def {g} (\\ {n} {f n 0}))\n(f 1000000 0)\n(f 10 0)\n",
         "ok\nok\n\n0\n",
         out_of_memory},
        // Lists of 100,000 built by appending to an accumulator and by prepending to what a
        // recursion gives back: linear in memory.
        {"lists_built_one_item_at_a_time", 0, "128M", {},
         "(def {r2} (\\ {a b acc} {if (>= a b) {acc} {r2 (+ a 1) b (join acc (list a))}}))\n"
         "(def {range} (\\ {a b} {if (>= a b) {{}} {join (list a) (range (+ a 1) b)}}))\n"
         "(def {l} (r2 0 100000 {}))\n(def {m} (range 0 100000))\n(== l m)\n"
         "(eval (head (tail (tail l))))\n",
         "ok\nok\nok\nok\n1\n2\n",
         ""},
        // A definition that runs out binds nothing: y stays unbound, z keeps its value.
        {"definition_that_runs_out", 0, "64M", {},
         "(def {z} 7)\n" + grow + "(def {y z} (grow {1 2}) 8)\nz\ny\n",
         "ok\nok\n\n7\n\n",
         out_of_memory + "Unknown/Invalid Symbol: Unbound Symbol 'y'"},
        // A line longer than the memory left to read it into is passed over.
        {"line_longer_than_memory", 256 * mib, nullptr, {},
         "(def {x} 42)\n@\nx\n",
         "ok\n\n42\n",
         out_of_memory, "a", 200'000'000},
        // The line being read counts against the ceiling, even one that would take nothing once
        // read (a comment): passed over with the error, where the system would have given more.
        {"comment_line_longer_than_the_ceiling", 0, "16M", {},
         "(def {x} 42)\n+ 1 2 ;@\nx\n",
         "ok\n\n42\n",
         out_of_memory, "c", 40'000'000},
        // Piped lines are kept in no history: a long stream of them under an address-space
        // limit leaves the parser the room it needs to the end.
        {"piped_lines_keep_no_history", 256 * mib, "16M", {},
         "@(+ 40 2)\n",
         repeat("3\n", piped_lines) + "42\n",
         "", "+ 1 2 ;" + std::string(1000, 'c') + "\n", piped_lines},
        // A file loaded at start-up whose evaluation runs out: that expression's error is
        // printed and the rest of the file still runs, as after any other error. Loaded from
        // the prompt, the load is the evaluation in progress, and it ends there.
        {"load_that_runs_out", 0, "32M", {"runaway.vx"},
         "a\nb\n",
         "\n1\n2\n",
         out_of_memory},
        {"load_that_runs_out_from_the_prompt", 0, "32M", {},
         "(load \"runaway.vx\")\na\nb\n",
         "\n1\n\n",
         out_of_memory + "Unknown/Invalid Symbol: Unbound Symbol 'b'"},
        // A ceiling too small to be of use is raised to the least one.
        {"tiny_ceiling", 0, "1K", {},
         "(+ 1 2)\n" + grow + "(grow {1})\n(+ 3 4)\n",
         "3\nok\n\n7\n",
         out_of_memory},
        // A value that is not a size is reported once and the default is used.
        {"invalid_ceiling", 0, "lots", {},
         "(+ 1 2)\n",
         "3\n",
         "vorx: ignoring VORX_MEMORY=lots: not a size such as 512M or 2G\n"},
        {"ceiling_with_a_fraction", 0, "1.5G", {},
         "(+ 1 2)\n",
         "3\n",
         "vorx: ignoring VORX_MEMORY=1.5G: not a size such as 512M or 2G\n"},
    };
    // clang-format on
    return all;
}

// Failures name the case rather than dump its bytes.
void PrintTo(const memory_case& c, std::ostream* out) {
    *out << c.name;
}

class Memory : public testing::TestWithParam<memory_case> {
  protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/vorx_memory_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        std::ofstream(fs::path(dir) / "runaway.vx") << "(def {a} 1)\n"
                                                    << grow << "(grow {1 2 3 4})\n(def {b} 2)\n";
    }
    static void TearDownTestSuite() {
        fs::remove_all(dir);
    }
    static std::string dir;
};

std::string Memory::dir;

TEST_P(Memory, Run) {
    const memory_case& c = GetParam();
    if (sanitized && c.address_space != 0) {
        GTEST_SKIP() << "the sanitizer runtime cannot run under an address-space limit";
    }
    run_limits limits;
    limits.address_space = c.address_space;
    if (c.ceiling != nullptr) {
        limits.env.push_back(std::string("VORX_MEMORY=") + c.ceiling);
    }
    std::string in = c.in;
    if (const std::size_t at = in.find('@'); at != std::string::npos) {
        in.replace(at, 1, repeat(c.unit, c.times));
    }
    const run_result r = run_program(VORX_BIN, c.args, in, dir, limits);
    EXPECT_EQ(r.out, banner + c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         Memory,
                         testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<memory_case>& p) {
                             return std::string(p.param.name);
                         });

// A huge line of numbers under an address-space limit: whichever runs out first, the parse or
// the values made of its tree, the line ends with an error that names the memory. The values of
// twelve million numbers alone pass the limit, however directly the line is read.
TEST(MemoryLarge, HugeLineOfNumbers) {
    if (sanitized) {
        GTEST_SKIP() << "the sanitizer runtime cannot run under an address-space limit";
    }
    const std::string in = "(def {x} 42)\n" + numbers(12'000'000) + "\nx\n";
    const run_result r = run_program(VORX_BIN, {}, in, "", {address_space, {}});
    EXPECT_NE(r.err.find("Out of memory"), std::string::npos) << r.err.substr(0, 200);
    EXPECT_EQ(r.out.substr(0, banner.size() + 3), banner + "ok\n");
    EXPECT_EQ(r.out.substr(r.out.size() - 3), "42\n");
    EXPECT_EQ(r.status, 0);
}

// Evaluation is bounded by the stack of the thread it runs on: under an address-space limit too
// low for the thread of its own, on the main thread's stack. A runaway ends with the stack's
// error, which says how deep the calls went, and the session goes on.
TEST(MemoryStack, DeepRecursionOnAnyStackEndsWithTheError) {
    if (sanitized) {
        GTEST_SKIP() << "the sanitizer runtime cannot run under an address-space limit";
    }
    const std::string prefix = "Runtime Error: Stack exhausted at call depth ";
    const std::string in = "(def {c} (\\ {n} {if (== n 0) {0} {+ 1 (c (- n 1))}}))\n(c 1000)\n"
                           "(def {g} (\\ {n} {+ 1 (g n)}))\n(g 0)\n(c 1000)\n";
    for (const std::size_t limit : {std::size_t{0}, 200 * mib, 100 * mib}) {
        SCOPED_TRACE(limit);
        const run_result r = run_program(VORX_BIN, {}, in, "", {limit, {}});
        EXPECT_EQ(r.out, banner + "ok\n1000\nok\n\n1000\n");
        ASSERT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
        EXPECT_GT(std::stol(r.err.substr(prefix.size())), 1000);
        EXPECT_EQ(r.status, 0);
    }
}

// The parser library running out, while it reads a line or a file too large for the ceiling.
// Its error names the memory; the session goes on.
struct parser_case {
    const char* name;
    std::vector<std::string> args;
    std::string in;
};

TEST(MemoryParser, LineOrFileTooLargeToParse) {
    if (sanitized) {
        GTEST_SKIP() << "the library's memory fails only under the address-space limit the binary "
                        "sets for itself, which sanitizer builds do not";
    }
    char pattern[] = "/tmp/vorx_memory_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    std::ofstream(fs::path(dir) / "huge.vx") << "(def {y} {" << numbers(4'000'000) << "})\n";
    const parser_case cases[] = {
        {"line",                 {},          "(def {x} 42)\n" + numbers(4'000'000) + "\nx\n"},
        {"file_at_start_up",     {"huge.vx"}, "(def {x} 42)\nx\n"                            },
        {"file_from_the_prompt", {},          "(def {x} 42)\n(load \"huge.vx\")\nx\n"        },
    };
    for (const parser_case& c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r = run_program(VORX_BIN, c.args, c.in, dir, {0, {"VORX_MEMORY=64M"}});
        EXPECT_NE(r.err.find("Out of memory"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.substr(r.out.size() - 3), "42\n");
        EXPECT_EQ(r.status, 0);
    }
    fs::remove_all(dir);
}

// A file read one expression at a time: the expressions before the one too large to read have
// run, as before an evaluation that runs out; the load ends there.
TEST(MemoryParser, FileRunsUpToTheExpressionTooLargeToRead) {
    char pattern[] = "/tmp/vorx_memory_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    std::ofstream(fs::path(dir) / "later.vx")
        << "(def {a} 1)\n(def {y} {" << numbers(4'000'000) << "})\n(def {b} 2)\n";
    const run_result r =
        run_program(VORX_BIN, {}, "(load \"later.vx\")\na\nb\n", dir, {0, {"VORX_MEMORY=64M"}});
    EXPECT_EQ(r.out, banner + "\n1\n\n");
    EXPECT_EQ(r.err, out_of_memory + "Unknown/Invalid Symbol: Unbound Symbol 'b'");
    EXPECT_EQ(r.status, 0);
    fs::remove_all(dir);
}

} // namespace
