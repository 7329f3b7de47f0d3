// The terminal side of the loop that needs no terminal: the history file's line format, where
// the file is, and how much of it is read.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "main_terminal.h"

namespace {

// Every row is checked in both directions, so encoding and decoding must undo each other.
// Backslash has to be escaped along with the line breaks: an entry holding a typed backslash and n
// would otherwise come back from the file with a real line break in it.
TEST(HistoryFormat, OneLinePerEntryBothWays) {
    const struct {
        // The entry as the program holds it, possibly with real line breaks.
        std::string entry;
        // The same entry as stored, without the line break that ends it in the file. The literals
        // are escaped once more for C++: "(+ 1\\n2)" is a backslash and an n between 1 and 2.
        std::string line;
    } cases[] = {
        {"(+ 1 2)",      "(+ 1 2)"       },
        {"",             ""              },
        {"(+ 1\n2)",     "(+ 1\\n2)"     },
        {"\"a\\nb\"",    "\"a\\\\nb\""   },
        {"(\\ {x} {x})", "(\\\\ {x} {x})"},
        {"a\r\nb\\",     "a\\r\\nb\\\\"  },
        {"\xc3\xa9 \t",  "\xc3\xa9 \t"   },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(history_encode(c.entry), c.line);
        // A raw line break in the encoded form would make one entry read back as two.
        EXPECT_EQ(history_encode(c.entry).find('\n'), std::string::npos);
        EXPECT_EQ(history_decode(c.line), c.entry);
    }
    // Lines the program did not write are taken as they are.
    EXPECT_EQ(history_decode("a\\qb\\"), "a\\qb\\");
}

// The path depends only on two environment variables here, so each step sets or unsets one and
// asks again. HOME belongs to the whole process and is put back at the end.
TEST(HistoryFormat, WhereTheFileIs) {
    const char* home = std::getenv("HOME");
    // Copied before the first setenv, which may invalidate the pointer getenv returned.
    const std::string saved_home = home != nullptr ? home : "";
    ::setenv("HOME", "/h", 1);
    ::unsetenv("VORX_HISTORY");
    EXPECT_EQ(history_path(), "/h/.vorx_history");
    ::setenv("VORX_HISTORY", "/x/y", 1);
    // The variable is the whole path; nothing of HOME is joined to it.
    EXPECT_EQ(history_path(), "/x/y");
    ::setenv("VORX_HISTORY", "", 1);
    // Set but empty differs from unset: it does not fall back to HOME, although HOME is still set
    // here.
    EXPECT_EQ(history_path(), ""); // none kept
    ::unsetenv("VORX_HISTORY");
    ::unsetenv("HOME");
    // With neither variable there is no directory to build on, and the answer is again the empty
    // path.
    EXPECT_EQ(history_path(), "");
    ::setenv("HOME", saved_home.c_str(), 1);
}

// Reading a history file: its last entries only, whatever its length, within a budget of bytes
// for the entries kept (a file too large for memory fails with ENOMEM rather than throwing).
struct read_case {
    const char* name;
    std::string text;
    // How many entries to keep, counted from the end of the file.
    std::size_t limit;
    // Bytes allowed for the kept entries alone. With 10, three entries of four letters fail under
    // limit 3, while limit 1 keeps only "cccc" and passes.
    std::size_t budget;
    // The expected return value; false goes with ENOMEM and an empty list.
    bool ok;
    // What the list must hold afterwards, decoded and in file order, oldest first.
    std::vector<std::string> entries;
};

// Counts from 0, so the last line is n - 1: for 100'000 lines the last three are 99997, 99998 and
// 99999.
std::string numbered_lines(int n) {
    std::string text;
    for (int k = 0; k < n; ++k) {
        text += std::to_string(k) + "\n";
    }
    return text;
}

// A line of nine letters repeated 100 times gives 1000 bytes, ten times the budget of its row, yet
// that row passes because only the short last line is kept.
std::string repeat_line(const std::string& line, int n) {
    std::string text;
    for (int k = 0; k < n; ++k) {
        text += line + "\n";
    }
    return text;
}

TEST(HistoryRead, LastEntriesWithinTheBudget) {
    const read_case cases[] = {
        {"empty",                "",                      10,             100,                               true,                                {}                                                                           },
        {"no last line break",   "a\nb",                  10,             100,                               true,                                {"a", "b"}                                                                   },
        {"empty entries",        "\n\nc\n",               10,             100,                               true,                                {"", "", "c"}                                                                },
        {"decoded",              "(+ 1\\n2)\n",           10,             100,                               true,                                {"(+ 1\n2)"}                                                                 },
        {"last of many",         numbered_lines(100'000), 3,              100,                               true,                                {"99997", "99998", "99999"}                                                  },
        {"long file, short end", repeat_line("xxxxxxxxx", 100) + "end\n", 1,                                 100,                                 true,                                                                          {"end"}},
        {"over the budget",                      std::string(200,                             'x') + "\n",       10, 100,                            false,                                                                                                      {}},
        {"one long line",                    std::string(200'000,                                           'y'),                                           10,                                      1000,                           false,{}},
        {"kept ones over it",                 "aaaa\nbbbb\ncccc\n",                                      3,                                                    10,                                                                   false,                                        {}                                                                                                                        },
        {"dropped ones not",                 "aaaa\nbbbb\ncccc\n",                                      1,                                                    10,  true,{"cccc"}},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.name);
        // An anonymous file in memory: a real descriptor that can be read and repositioned, with
        // no path to choose or remove.
        const int fd = ::memfd_create("history", 0);
        ASSERT_GE(fd, 0);
        // A short write would test a different file from the one in the table. Writing leaves the
        // offset at the end, so it is moved back before reading.
        ASSERT_EQ(::write(fd, c.text.data(), c.text.size()), static_cast<ssize_t>(c.text.size()));
        ::lseek(fd, 0, SEEK_SET);
        // A leftover element shows that the call replaces the list instead of appending, and
        // empties it on failure too.
        std::vector<std::string> entries{"left over"};
        // Cleared so that an ENOMEM seen below comes from this call.
        errno = 0;
        EXPECT_EQ(history_read(fd, c.limit, c.budget, entries), c.ok);
        EXPECT_EQ(entries, c.entries);
        // errno says something only after a failure, so successful rows leave it unchecked.
        if (!c.ok) {
            EXPECT_EQ(errno, ENOMEM);
        }
        ::close(fd);
    }
}

} // namespace
