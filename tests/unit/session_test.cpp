// One entry of a session as every front end runs it: whether a line leaves the entry open, and
// the entry read, evaluated and printed.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "capture.h"
#include "functions.h"
#include "lang.h"
#include "lenv.h"
#include "raii.h"
#include "session.h"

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

// The grammar, set up once: where a comment ends is its rules' to say, and entries are read with
// it.
class Session : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        setup_parsers();
    }
    static void TearDownTestSuite() {
        cleanup_parsers();
    }
};

TEST_F(Session, WhenAnEntryGoesOn) {
    for (const open_case& c : open_cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(expression_is_open(c.text), c.open);
    }
}

using lenv_ptr = std::unique_ptr<lenv, fn_deleter<&lenv_delete>>;

// Entries run one after another in one environment, as a session runs them: what each prints on
// standard output and on standard error (where a text ending in "..." is how it begins), and
// whether it ends the session, with which status. An error's newline goes to standard output, as
// the terminal shows it; an exit among the items ends the session once the entry is done.
struct entry_case {
    const char* text;
    const char* out;
    const char* err;
    bool leave;
    int status;
};

constexpr entry_case entry_cases[] = {
    {"(+ 1 2)",                              "3\n",              "",                                 false, 0 },
    {"def {x} 5",                            "ok\n",             "",                                 false, 0 },
    {"x",                                    "5\n",              "",                                 false, 0 },
    {"print \"a\" x",                        "\"a\" 5 \nok\n",   "",                                 false, 0 },
    {"/ 1 0",                                "\n",               "Divide By Zero",                   false, 0 },
    {"(+ 1",                                 "",                 "<stdin>:1:5: error: expected ...", false, 0 },
    {"",                                     "",                 "<stdin>:1:1: error: expected ...", false, 0 },
    {"x",                                    "5\n",              "",                                 false, 0 },
    {"exit 3",                               "",                 "",                                 true,  3 },
    {"exit -2",                              "",                 "",                                 true,  -2},
    {"(print \"b\") (exit 7) (print \"c\")", "\"b\" \n\"c\" \n", "",                                 true,  7 },
};

TEST_F(Session, EntriesRunInOneEnvironment) {
    const lenv_ptr env{lenv_new()};
    lenv_add_builtin_funcs(env.get());
    for (const entry_case& c : entry_cases) {
        SCOPED_TRACE(c.text);
        int status = 0;
        bool leave = false;
        const captured got = capture_both([&] { leave = run_text(env.get(), c.text, &status); });
        EXPECT_EQ(got.out, c.out);
        std::string err = c.err;
        if (err.ends_with("...")) {
            err.resize(err.size() - 3);
            EXPECT_EQ(got.err.substr(0, err.size()), err);
        } else {
            EXPECT_EQ(got.err, err);
        }
        EXPECT_EQ(leave, c.leave);
        EXPECT_EQ(status, c.leave ? c.status : 0);
    }
}

} // namespace
