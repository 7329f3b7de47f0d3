// Hostile input for the real binary: very deep nesting, very long lines, symbols and strings,
// large files, NUL bytes and bytes above 127, and paths to load that are not regular files. Each
// run must end in a clear error or the right result, and never hang or crash.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

constexpr std::size_t deep = 100'000;
constexpr std::size_t long_text = 100'000;
constexpr std::size_t long_line = 10'000'000;
// Sanitizer builds load a smaller large file and make fewer arguments: the full sizes would
// take them many seconds.
constexpr std::size_t big_file = sanitized ? 4'000'000 : 20'000'000;
constexpr std::size_t many_arguments = sanitized ? 20'000 : 1'000'000;

const std::string too_deep = "error: Maximum recursion depth exceeded!\n";
const std::string empty_input = ":1:1: error: expected " + expr_first + " or '{' at end of input\n";

const std::string symbol = std::string(long_text, 's');
const std::string text = std::string(long_text, 't');

// A large source file of definitions among long comment lines; x ends up as the number of
// definitions made.
struct source {
    std::string text;
    std::size_t definitions = 0;
};

const source& big_source() {
    static const source made = [] {
        const std::string comment = "; " + std::string(97, 'c') + "\n";
        const std::string step = "(def {x} (+ x 1)) ; one more\n";
        source s{"(def {x} 0)\n"};
        s.text.reserve(big_file + step.size());
        for (std::size_t line = 1; s.text.size() < big_file; ++line) {
            if (line % 10 == 0) {
                s.text += step;
                ++s.definitions;
            } else {
                s.text += comment;
            }
        }
        return s;
    }();
    return made;
}

// Long texts are compared whole, but a difference is shown by where it starts.
testing::AssertionResult same_text(const std::string& got, const std::string& want) {
    if (got == want) {
        return testing::AssertionSuccess();
    }
    if (got.size() + want.size() < 2000) {
        return testing::AssertionFailure() << "got\n" << got << "\nwanted\n" << want;
    }
    std::size_t k = 0;
    while (k < got.size() && k < want.size() && got[k] == want[k]) {
        ++k;
    }
    return testing::AssertionFailure()
           << "sizes " << got.size() << " and " << want.size() << ", first difference at " << k
           << ": got '" << got.substr(k, 80) << "', wanted '" << want.substr(k, 80) << "'";
}

struct hostile_file {
    const char* path;
    std::string text;
};

const std::vector<hostile_file>& files() {
    // clang-format off
    static const std::vector<hostile_file> all = {
        {"deep.vx",     repeat("(", deep) + repeat(")", deep) + "\n"},
        {"big.vx",      big_source().text},
        {"nul.vx",      std::string("(print 1)\0(print 2)\n", 20)},
        {"high.vx",     "(print \"caf\xc3\xa9 \xff\")\n"},
        {"bad_high.vx", "(print 1)\n(print \xff)\n"},
        {"self.vx",     "(load \"self.vx\")\n"},
        {"long.vx",     "(def {" + symbol + "} \"" + text + "\")\n"},
    };
    // clang-format on
    return all;
}

struct hostile_case {
    const char* name;
    std::vector<std::string> args;
    std::string in;
    std::string out; // after the banner
    std::string err;
};

const std::vector<hostile_case>& cases() {
    const std::string sum = many_arguments == 1'000'000 ? "1e+06" : std::to_string(many_arguments);
    // clang-format off
    static const std::vector<hostile_case> all = {
        // Nesting far beyond the parser's depth bound, on a line and in files.
        {"deep_line", {},
         repeat("(", deep) + repeat(")", deep) + "\n",
         "",
         "<stdin>: " + too_deep},
        {"deep_line_unclosed", {},
         repeat("{", deep) + "\n",
         "",
         "<stdin>: " + too_deep},
        {"deep_file", {},
         "load \"deep.vx\"\n(+ 1 2)\n",
         "\n3\n",
         "Unknown/Other Error: Load: deep.vx: " + too_deep},
        {"deep_file_on_command_line", {"deep.vx"},
         "(+ 1 2)\n",
         "\n3\n",
         "Unknown/Other Error: Load: deep.vx: " + too_deep},
        // One very long line: a symbol (the error detail is cut to 510 characters), and a
        // comment after an expression.
        {"long_line_symbol", {},
         std::string(long_line, 'q') + "\n",
         "\n",
         "Unknown/Invalid Symbol: " +
             ("Unbound Symbol '" + std::string(long_line, 'q')).substr(0, 510)},
        {"long_line_comment", {},
         "+ 1 2 ;" + std::string(long_line, 'c') + "\n",
         "3\n",
         ""},
        // A built-in over very many arguments takes time in proportion to them.
        {"many_arguments_to_add", {},
         "+" + repeat(" 1", many_arguments) + "\n",
         sum + "\n",
         ""},
        // A large file of definitions and comments.
        {"big_file", {},
         "load \"big.vx\"\nx\n",
         "ok\n" + std::to_string(big_source().definitions) + "\n",
         ""},
        // NUL ends a line and a file, as it ends a C text.
        {"nul_in_line", {},
         std::string("(+ 1 2)\0(+ 3 4)\n(+ 5 6)\n", 24),
         "3\n11\n",
         ""},
        {"nul_in_file", {},
         "load \"nul.vx\"\n",
         "1 \nok\n",
         ""},
        // Bytes above 127 are characters like any other inside strings, and begin no
        // expression.
        {"high_bytes_in_line", {},
         "print \"caf\xc3\xa9 \xff\"\n",
         "\"caf\xc3\xa9 \xff\" \nok\n",
         ""},
        {"high_byte_as_expression", {},
         "\xff\n(+ 1 2)\n",
         "3\n",
         "<stdin>:1:1: error: expected " + expr_first + " or '{' at '\xff'\n"},
        {"high_bytes_in_file", {},
         "load \"high.vx\"\n",
         "\"caf\xc3\xa9 \xff\" \nok\n",
         ""},
        {"high_byte_in_file_stops_the_load", {},
         "load \"bad_high.vx\"\n",
         "\n",
         "Unknown/Other Error: Load: bad_high.vx:2:8: error: expected " + expr_first +
             ", '{' or ')' at '\xff'\n"},
        // Long symbols and strings, on lines and from a file.
        {"long_symbol", {},
         "def {" + symbol + "} 5\n" + symbol + "\n",
         "ok\n5\n",
         ""},
        {"long_string", {},
         "def {s} \"" + text + "\"\njoin s s\n",
         "ok\n\"" + text + text + "\"\n",
         ""},
        {"long_symbol_and_string_from_file", {},
         "load \"long.vx\"\n" + symbol + "\n",
         "ok\n\"" + text + "\"\n",
         ""},
        // Paths that are not regular files.
        {"load_directory", {},
         "load \"dir\"\n",
         "\n",
         "Unknown/Other Error: Load: dir: error: Unable to open file!\n"},
        {"load_fifo_without_writer", {},
         "load \"fifo\"\n(+ 1 2)\n",
         "\n3\n",
         "Unknown/Other Error: Load: fifo" + empty_input},
        {"load_dev_null", {},
         "load \"/dev/null\"\n",
         "\n",
         "Unknown/Other Error: Load: /dev/null" + empty_input},
        {"file_loading_itself", {},
         "load \"self.vx\"\n(+ 1 2)\n",
         "\n3\n",
         "Runtime Error: Maximum load depth of 1000 exceeded"},
    };
    // clang-format on
    return all;
}

// Failures name the case rather than dump its bytes.
void PrintTo(const hostile_case& c, std::ostream* out) {
    *out << c.name;
}

class Hostile : public testing::TestWithParam<hostile_case> {
  protected:
    static void SetUpTestSuite() {
        dir_ = new fs::path(fs::temp_directory_path() /
                            ("vorx_hostile_" + std::to_string(::getpid())));
        fs::create_directories(*dir_);
        for (const hostile_file& f : files()) {
            std::ofstream(*dir_ / f.path, std::ios::binary) << f.text;
        }
        fs::create_directory(*dir_ / "dir");
        ASSERT_EQ(::mkfifo((*dir_ / "fifo").c_str(), 0600), 0);
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir_);
        delete dir_;
        dir_ = nullptr;
    }

    static fs::path* dir_;
};

fs::path* Hostile::dir_ = nullptr;

TEST_P(Hostile, Run) {
    const hostile_case& c = GetParam();
    const run_result r = run_program(VORX_BIN, c.args, c.in, dir_->string());
    EXPECT_TRUE(same_text(r.out, banner + c.out));
    EXPECT_TRUE(same_text(r.err, c.err));
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         Hostile,
                         testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<hostile_case>& p) {
                             return std::string(p.param.name);
                         });

} // namespace
