// The terminal side of the loop that needs no terminal: when an entry goes on, the history
// file's line format and where the file is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "main_terminal.h"

namespace {

struct open_case {
    const char* text;
    bool open;
};

constexpr open_case open_cases[] = {
    {"(+ 1 2)",           false},
    {"+ 1 2",             false},
    {"(+ 1",              true },
    {"{1 (2",             true },
    {"(def {f}\n(\\ {x}", true },
    {"(a\n b)",           false},
    {"\"abc",             true }, // a string left open
    {"\"a\\\"",           true }, // the quote is escaped
    {"\"a\\",             true }, // the line break will be escaped
    {"\"a\\\\\"",         false},
    {"\"(\"",             false}, // brackets in strings do not count
    {"(\")\"",            true },
    {"; (",               false}, // nor in comments
    {"(+ 1 ; )",          true },
    {"(+ 1 ; )\n2)",      false},
    {"(; )? )",           false}, // a comment ends at a question mark
    {"(+ 1 ;?\"",         true },
    {")",                 false}, // closes what was never open: it cannot parse
    {") (",               false},
    {"(}",                false}, // the wrong bracket, likewise
    {"({)",               false},
    {"",                  false},
    {"{\"}\" ; }\n",      true },
};

TEST(ContinuedLines, WhenAnEntryGoesOn) {
    for (const open_case& c : open_cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(expression_is_open(c.text), c.open);
    }
}

TEST(HistoryFormat, OneLinePerEntryBothWays) {
    const struct {
        std::string entry;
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
        EXPECT_EQ(history_encode(c.entry).find('\n'), std::string::npos);
        EXPECT_EQ(history_decode(c.line), c.entry);
    }
    // Lines the program did not write are taken as they are.
    EXPECT_EQ(history_decode("a\\qb\\"), "a\\qb\\");
}

TEST(HistoryFormat, WhereTheFileIs) {
    const char* home = std::getenv("HOME");
    const std::string saved_home = home != nullptr ? home : "";
    ::setenv("HOME", "/h", 1);
    ::unsetenv("VORX_HISTORY");
    EXPECT_EQ(history_path(), "/h/.vorx_history");
    ::setenv("VORX_HISTORY", "/x/y", 1);
    EXPECT_EQ(history_path(), "/x/y");
    ::setenv("VORX_HISTORY", "", 1);
    EXPECT_EQ(history_path(), ""); // none kept
    ::unsetenv("VORX_HISTORY");
    ::unsetenv("HOME");
    EXPECT_EQ(history_path(), "");
    ::setenv("HOME", saved_home.c_str(), 1);
}

} // namespace
