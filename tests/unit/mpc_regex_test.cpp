// The regular-expression compiler: what patterns match, what they yield, how they fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "capture.h"
#include "mpc_internal.h"
#include "raii.h"
#include "small_stack.h"

namespace {

// Compiles patterns into parsers, runs them over short texts and compares the text they yield or
// the error they render. The path is the same in nearly every test: compile picks the library
// entry point by mode and hands back an owning pointer, run parses one input with it, and the
// resulting outcome is checked against a table row or a literal. Several tests also look inside
// the compiled parser, at its type, child count, destructors or failure message, before or instead
// of running it. Tests share the constant tables and helpers but no mutable state, so they can run
// in any order.
constexpr int ml = MPC_RE_MULTILINE;
// Modes are bits: a row that needs both writes ml | da, and 0 stands for neither.
constexpr int da = MPC_RE_DOTALL;

// Owns its text as a std::string copy, so it stays valid after run has freed what the parse
// returned.
struct outcome {
    bool ok;
    std::string text; // the output, or the rendered error
};

// The return value of mpc_parse decides which member of r may be read: output after a non-zero
// result, error after zero. A parse that succeeds need not reach the end of the input: "abc" run
// on "abcd" yields "abc" and the d is left over. The "<test>" passed here is the prefix seen in
// the expected errors.
outcome run(mpc_parser* p, const char* input) {
    mpc_result r;
    if (mpc_parse("<test>", input, p, &r) != 0) {
        // The output is heap text that the caller must free. The return statement copies it into
        // the outcome before out is destroyed. It must not be null, because a std::string cannot
        // be built from a null pointer; patterns that consume nothing, such as \b, are expected to
        // yield "" instead.
        cstr_ptr out{static_cast<char*>(r.output)};
        return {true, out.get()};
    }
    // Two allocations are released here: the error itself and the string rendered from it.
    err_ptr e{r.error};
    cstr_ptr s{mpc_err_string(e.get())};
    return {false, s.get()};
}

// Mode 0 goes through mpc_re and the other modes through mpc_re_mode, so the table exercises both
// entry points. A pattern that does not parse still gives a parser, one that fails with the reason
// when run.
parser_ptr compile(const char* pattern, int mode) {
    return parser_ptr{mode == 0 ? mpc_re(pattern) : mpc_re_mode(pattern, mode)};
}

// One run and its expected end. The error column is read only when output is null, so text put
// there in a succeeding row would go unchecked. For example, "a*a" on "aaa" has a null output: a*
// takes all three letters and gives none back, so the last 'a' is missed at column 4.
struct re_case {
    const char* pattern;
    int mode;
    const char* input;
    const char* output; // null: the run fails
    const char* error;  // the rendered error of a failed run; null: not compared
};

// clang-format off
const re_case re_cases[] = {
    // Literals, sequences, alternation, groups.
    {"abc",      0, "abcd",   "abc",   nullptr},
    {"abc",      0, "abd",    nullptr, "<test>:1:3: error: expected 'c' at 'd'\n"},
    {"",         0, "xyz",    "",      nullptr},
    {"",         0, "",       "",      nullptr},
    {"ab|cd",    0, "cd",     "cd",    nullptr},
    {"a|b|c",    0, "c",      "c",     nullptr},
    {"a|b|c",    0, "d",      nullptr, "<test>:1:1: error: expected 'a', 'b' or 'c' at 'd'\n"},
    {"a|",       0, "b",      "",      nullptr},
    {"|a",       0, "a",      "",      nullptr},
    {"a()b",     0, "ab",     "ab",    nullptr},
    {"(ab)+",    0, "ababa",  "abab",  nullptr},
    {"(a|b)*",   0, "abbac",  "abba",  nullptr},
    {"(ab|a)c",  0, "abc",    "abc",   nullptr},
    // First alternative that succeeds wins; repetitions never give back.
    {"(a|ab)c",  0, "abc",    nullptr, "<test>:1:2: error: expected 'c' at 'b'\n"},
    {"a*a",      0, "aaa",    nullptr, "<test>:1:4: error: expected 'a' at end of input\n"},
    // Repetitions.
    {"x*",       0, "xxxy",   "xxx",   nullptr},
    {"x*",       0, "y",      "",      nullptr},
    {"x+",       0, "xxy",    "xx",    nullptr},
    {"x+",       0, "y",      nullptr, "<test>:1:1: error: expected one or more of 'x' at 'y'\n"},
    {"x?",       0, "y",      "",      nullptr},
    {"x?y",      0, "xy",     "xy",    nullptr},
    {"a{3}",     0, "aaaa",   "aaa",   nullptr},
    {"a{12}",    0, "aaaaaaaaaaaa", "aaaaaaaaaaaa", nullptr},
    {"a{12}",    0, "aaaaaaaaaaa",  nullptr, "<test>:1:12: error: expected 12 of 'a' at end of input\n"},
    {"a{42}",    0, "aa",     nullptr, "<test>:1:3: error: expected 42 of 'a' at end of input\n"},
    {"(ab){2}c", 0, "ababc",  "ababc", nullptr},
    // A count that falls short gives back what it consumed, so the next alternative starts
    // where the count did, and a repetition of counts ends where the last whole count ended.
    {"a{2}|ab",  0, "ab",     "ab",    nullptr},
    {"(a{2})*b", 0, "aaab",   nullptr, "<test>:1:4: error: expected 2 of 'a' at 'b'\n"},
    {"(a{2})*b", 0, "aaaab",  "aaaab", nullptr},
    // A second suffix is a literal; so is a suffix or bracket where an item is expected.
    {"a**",      0, "aa*",    "aa*",   nullptr},
    {"a+?",      0, "aa?",    "aa?",   nullptr},
    {"a{2}*",    0, "aa*",    "aa*",   nullptr},
    {"a{2}{",    0, "aa{",    "aa{",   nullptr},
    {"*",        0, "*",      "*",     nullptr},
    {"+a",       0, "+a",     "+a",    nullptr},
    {"?",        0, "?",      "?",     nullptr},
    {"{",        0, "{",      "{",     nullptr},
    {"{2}",      0, "{2}",    "{2}",   nullptr},
    {"]",        0, "]",      "]",     nullptr},
    {"}",        0, "}",      "}",     nullptr},
    // Sets.
    {"[a-d]+",   0, "abcde",  "abcd",  nullptr},
    {"[a-d]",    0, "e",      nullptr, "<test>:1:1: error: expected one of 'abcd' at 'e'\n"},
    {"[^a-d]",   0, "e",      "e",     nullptr},
    {"[^a-d]",   0, "a",      nullptr, "<test>:1:1: error: expected none of 'abcd' at 'a'\n"},
    {"[-a]+",    0, "-a-b",   "-a-",   nullptr},
    {"[a-]+",    0, "a--b",   "a--",   nullptr},
    {"[^-a]",    0, "b",      "b",     nullptr},
    {"[^-a]",    0, "-",      nullptr, "<test>:1:1: error: expected none of '-a' at '-'\n"},
    {"[^-a]",    0, "a",      nullptr, nullptr},
    {"[a-c-e]+", 0, "abcdef", "abcde", nullptr},
    {"[z-a]+",   0, "zab",    "za",    nullptr},
    {"[z-a]",    0, "m",      nullptr, "<test>:1:1: error: expected one of 'za' at 'm'\n"},
    {"[\\]]",    0, "]",      "]",     nullptr},
    {"[\\d_]+",  0, "1_2a",   "1_2",   nullptr},
    {"[\\w]+",   0, "aZ9_-",  "aZ9_",  nullptr},
    {"[\\s]+",   0, " \f\n\r\t\vx", " \f\n\r\t\v", nullptr},
    {"[\\a\\b\\f\\n\\r\\t\\v]+", 0, "\a\b\f\n\r\t\vx", "\a\b\f\n\r\t\v", nullptr},
    {"[\\D\\S\\W]+", 0, "DSWd", "DSW", nullptr},
    {"[\\-]",    0, "-",      "-",     nullptr},
    {"[a\\-z]+", 0, "a-zb",   "a-z",   nullptr},
    {"[\\q]",    0, "q",      "q",     nullptr},
    // The lower end of a range is the raw character before the hyphen: here d, not a digit.
    {"[\\d-g]+", 0, "5efgd",  "5efg",  nullptr},
    {"[a-\\]]+", 0, "a]b",    "a]",    nullptr},
    {"[.]",      0, ".",      ".",     nullptr},
    {"[.]",      0, "a",      nullptr, nullptr},
    {"[$^]+",    0, "$^$",    "$^$",   nullptr},
    // Empty sets fail where matching reaches them; the rest of the pattern is ordinary.
    {"[]",       0, "x",      nullptr, "<test>: error: Invalid Regex Range Expression\n"},
    {"[^]",      0, "x",      nullptr, "<test>: error: Invalid Regex Range Expression\n"},
    {"[]|a",     0, "a",      "a",     nullptr},
    {"a|[]",     0, "a",      "a",     nullptr},
    // Escapes outside sets.
    {"\\a\\f\\n\\r\\t\\v", 0, "\a\f\n\r\t\v", "\a\f\n\r\t\v", nullptr},
    {"\\d+",     0, "123a",   "123",   nullptr},
    {"\\d",      0, "a",      nullptr, "<test>:1:1: error: expected digit at 'a'\n"},
    {"\\s+",     0, " \t\nx", " \t\n", nullptr},
    {"\\w+",     0, "ab_9-",  "ab_9",  nullptr},
    {"\\D",      0, "a",      "",      nullptr},
    {"\\Da",     0, "a",      "a",     nullptr},
    {"\\D",      0, "5",      nullptr, "<test>:1:1: error: expected opposite at '5'\n"},
    {"\\S",      0, "x",      "",      nullptr},
    {"\\S",      0, " ",      nullptr, "<test>:1:1: error: expected opposite at space\n"},
    {"\\W",      0, "-",      "",      nullptr},
    {"\\W",      0, "a",      nullptr, nullptr},
    {"\\b",      0, "ab",     "",      nullptr},
    {"a\\b",     0, "a b",    "a",     nullptr},
    {"a\\b",     0, "ab",     nullptr, "<test>:1:2: error: expected word boundary at 'b'\n"},
    {"a\\Bb",    0, "ab",     "ab",    nullptr},
    {"a\\B",     0, "a b",    nullptr, "<test>:1:2: error: expected opposite at space\n"},
    {"\\A",      0, "x",      "",      nullptr},
    {"a\\A",     0, "a",      nullptr, "<test>:1:2: error: expected start of input at end of input\n"},
    {"\\Z",      0, "",       "",      nullptr},
    {"a\\Z",     0, "a",      "a",     nullptr},
    {"a\\Z",     0, "ab",     nullptr, "<test>:1:2: error: expected end of input at 'b'\n"},
    {"\\.",      0, ".",      ".",     nullptr},
    {"\\.",      0, "a",      nullptr, "<test>:1:1: error: expected '.' at 'a'\n"},
    {"\\*\\+\\?\\(\\)\\|\\[\\]\\{\\}\\^\\$\\\\", 0, "*+?()|[]{}^$\\", "*+?()|[]{}^$\\", nullptr},
    {"\\q",      0, "q",      "q",     nullptr},
    // Any character, by mode.
    {".",        0,  "x",     "x",     nullptr},
    {".",        0,  "\n",    nullptr, "<test>:1:1: error: expected any character except a newline at newline\n"},
    {".",        da, "\n",    "\n",    nullptr},
    {".+",       0,  "ab\ncd", "ab",   nullptr},
    {".+",       da, "ab\ncd", "ab\ncd", nullptr},
    // Start anchor, by mode.
    {"^a",       0,  "a",     "a",     nullptr},
    {"b^a",      0,  "ba",    nullptr, "<test>:1:2: error: expected start of input at 'a'\n"},
    {"x\\n^a",   0,  "x\na",  nullptr, "<test>:2:1: error: expected start of input at 'a'\n"},
    {"x\\n^a",   ml, "x\na",  "x\na",  nullptr},
    {"x^a",      ml, "xa",    nullptr, "<test>:1:2: error: expected start of input or start of newline at 'a'\n"},
    // End anchor, by mode: it consumes the newline it matches.
    {"a$",       0,  "a",     "a",     nullptr},
    {"a$",       0,  "a\n",   "a\n",   nullptr},
    {"a$",       0,  "a\nb",  nullptr, "<test>:2:1: error: expected end of input at 'b'\n"},
    {"a$",       ml, "a\nb",  "a\n",   nullptr},
    {"a$b",      ml, "a\nb",  "a\nb",  nullptr},
    {"a$b",      0,  "a\nb",  nullptr, nullptr},
    {"a$",       ml, "ab",    nullptr, "<test>:1:2: error: expected newline or end of input at 'b'\n"},
    {"^$",       0,  "",      "",      nullptr},
    {"^$",       0,  "\n",    "\n",    nullptr},
    {".^",       ml | da, "\nx", "\n", nullptr},
    // Repetitions over items that can match without consuming stop after such an iteration.
    {"()*",      0,  "ab",    "",      nullptr},
    {"()+",      0,  "ab",    "",      nullptr},
    {"(a*)*",    0,  "aab",   "aa",    nullptr},
    {"(a?)+",    0,  "aab",   "aa",    nullptr},
    {"(a|)*b",   0,  "aab",   "aab",   nullptr},
    {"\\b*",     0,  "ab",    "",      nullptr},
    {"^*a",      0,  "a",     "a",     nullptr},
    {"\\D+",     0,  "x",     "",      nullptr},
    {"$*",       ml, "\n\nx", "\n\n",  nullptr},
    {"(^)*",     ml, "x",     "",      nullptr},
    // Counts: zero repetitions below 1; up to INT_MAX as written; more is refused (below).
    {"a{0}",     0,  "aaa",   "",      nullptr},
    {"a{0}b",    0,  "b",     "b",     nullptr},
    {"a{2147483647}", 0, "aaa", nullptr, "<test>:1:4: error: expected 2147483647 of 'a' at end of input\n"},
    {"a{0000000000000000000003}", 0, "aaaa", "aaa", nullptr},
    {"a{99999999999}", 0, "aaa", nullptr, nullptr},
    {"a{4294967296}", 0, "aaa", nullptr, nullptr},
    {"a{4294967295}", 0, "aaa", nullptr, nullptr},
    {"a{99999999999999999999}", 0, "aaa", nullptr, nullptr},
    // Bytes of 128 and above; ranges across 127/128 compare their ends as unsigned bytes.
    {"\xc3\xa9+", 0, "\xc3\xa9\xa9x", "\xc3\xa9\xa9", nullptr},
    {"[\xe0-\xef]", 0, "\xe5", "\xe5", nullptr},
    {"[\xe0-\xef]", 0, "\xf0", nullptr, nullptr},
    {"[\x01-\xff]+", 0, "\x01\x7f\x80\xff", "\x01\x7f\x80\xff", nullptr},
    {"[a-\xff]+", 0, "z\x7f\x80\xfeZ", "z\x7f\x80\xfe", nullptr},
    {"[^\x80-\xff]+", 0, "ab\x90", "ab", nullptr},
};
// clang-format on

TEST(MpcRe, Table) {
    for (const auto& c : re_cases) {
        // The rows share the same assertion lines, so without this trace a failure would not tell
        // which pattern, mode and input it came from.
        SCOPED_TRACE(testing::Message() << "pattern \"" << c.pattern << "\" mode " << c.mode
                                        << " input \"" << c.input << "\"");
        const parser_ptr p = compile(c.pattern, c.mode);
        // A null parser ends the whole test here, leaving the later rows unrun, since run could do
        // nothing useful with it.
        ASSERT_NE(p, nullptr);
        const outcome o = run(p.get(), c.input);
        // Null and "" mean different things here: the empty pattern on "xyz" has "" and must
        // succeed with no text, while null demands a failure.
        if (c.output != nullptr) {
            EXPECT_TRUE(o.ok) << o.text;
            EXPECT_EQ(o.text, c.output);
        } else {
            EXPECT_FALSE(o.ok) << o.text;
            // Rows with neither output nor error, such as "[.]" on "a", pin down that the run
            // fails but leave the wording open.
            if (c.error != nullptr) {
                EXPECT_EQ(o.text, c.error);
            }
        }
    }
}

// A count the engine cannot count to is refused when the pattern is compiled, where its digits
// begin; the first such count of a pattern is the one named.
TEST(MpcRe, CountsPastIntMaxAreRefused) {
    // Here failure holds just the varying part of the message, from the position on; the fixed
    // prefix and the closing newline are added at the comparison.
    struct count_case {
        const char* pattern;
        const char* failure;
    };
    const count_case cases[] = {
        {"a{2147483648}",                       "1:3: error: expected a count of at most 2147483647 at '2'"},
        {"a{4294967297}",                       "1:3: error: expected a count of at most 2147483647 at '4'"},
        {"a{99999999999999999999999999999999}",
         "1:3: error: expected a count of at most 2147483647 at '9'"                                       },
        {"ab{3}c{00000000009999999999}",
         "1:8: error: expected a count of at most 2147483647 at '0'"                                       },
        {"(x|y{3000000000})*",                  "1:6: error: expected a count of at most 2147483647 at '3'"},
        {"a\nb{4294967296}c{5000000000}",
         "2:3: error: expected a count of at most 2147483647 at '4'"                                       },
 // A pattern that does not parse reports that, as before.
        {"a{99999999999}(",
         "1:16: error: expected \"(\", \"[\", '\\', none of ')|', '|' or \")\" at end of input"            },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        const parser_ptr p = compile(c.pattern, 0);
        // The type is asserted first because data.fail has meaning only in a fail parser.
        ASSERT_EQ(p->type, MPC_TYPE_FAIL);
        EXPECT_EQ(p->data.fail.message,
                  std::string("Invalid Regex: <mpc_re_compiler>:") + c.failure + "\n");
    }
    // INT_MAX itself is a count like any other.
    const parser_ptr most = compile("a{2147483647}", 0);
    // The printed form shows the count was stored as written, neither wrapped nor clamped. Nothing
    // is run with it here; the table does that with a short input.
    EXPECT_EQ(capture_stdout([&] { mpc_print(most.get()); }), "'a'{2147483647}\n");
}

// Any number of alternatives compiles into one alternative parser, and so does a pattern of
// hundreds of thousands of characters, on a stack far too small for a call per level.
TEST(MpcRe, ManyAlternativesAndLongPatterns) {
    // Three sizes of the same pattern, from hundreds of alternatives to a hundred thousand; the
    // expected shape is the same for each.
    for (const int n : {400, 500, 100000}) {
        SCOPED_TRACE(n);
        std::string pattern;
        for (int k = 0; k < n; k++) {
            // For n = 3 this builds "0;|1;|2;". The semicolon matters: the first alternative that
            // succeeds wins, so without it "1" would match the start of "10" and the last
            // alternative might never be reached.
            pattern += (k > 0 ? "|" : "") + std::to_string(k) + ";";
        }
        // The parser is compiled, run and destroyed inside the lambda, so freeing it has to manage
        // with the small stack too. An ASSERT that fails in there returns from the lambda alone,
        // not from the test.
        ASSERT_TRUE(on_small_stack([&] {
            const parser_ptr p = compile(pattern.c_str(), 0);
            ASSERT_EQ(p->type, MPC_TYPE_OR);
            // A count of n shows the alternatives are direct children of one node; a chain of
            // nested pairs would report 2.
            EXPECT_EQ(p->data.or_.count, n);
            // Choosing the last alternative makes the parse try and reject the n - 1 before it.
            // With n = 400 the input is "399;x": "3;" matches its digit, fails on the 9 and must
            // give that digit back. The x checks that the match stops after the semicolon.
            const std::string last = std::to_string(n - 1) + ";";
            const outcome o = run(p.get(), (last + "x").c_str());
            EXPECT_TRUE(o.ok) << o.text;
            EXPECT_EQ(o.text, last);
        }));
    }
    const std::string text(300000, 'a');
    // Three shapes of the same length: a plain sequence, a sequence inside a group with an
    // alternative after it, and a repetition followed by the sequence and an end anchor.
    for (const std::string& pattern : {text, "(" + text + ")|b", "[ab]*" + text + "$"}) {
        SCOPED_TRACE(pattern.substr(0, 10));
        ASSERT_TRUE(on_small_stack([&] {
            const parser_ptr p = compile(pattern.c_str(), 0);
            // The message after << is evaluated only when the assertion fails, which is when the
            // parser is a fail parser and the field can be read.
            ASSERT_NE(p->type, MPC_TYPE_FAIL) << p->data.fail.message;
            // The pattern starting with '[' is run on empty input and must fail: [ab]* matches
            // nothing and the first 'a' then finds the end. Text made of a's would fail as well,
            // since the repetition would take all of it and give nothing back.
            const outcome o = run(p.get(), pattern[0] == '[' ? "" : text.c_str());
            EXPECT_EQ(o.ok, pattern[0] != '[');
            // Sizes are compared rather than texts, so a mismatch prints two numbers instead of
            // 300000 letters. After a failed run both sides are 0 and the check passes trivially.
            EXPECT_EQ(o.ok ? o.text.size() : 0U, o.ok ? text.size() : 0U);
        }));
    }
}

// Each character of a set written as a range, and only those, is matched.
TEST(MpcRe, RangeHoldsExactlyItsCharacters) {
    // A null members marks the negated set, for which the expected bytes are all those not in
    // "abcd".
    struct set_case {
        const char* pattern;
        const char* members;
    };
    // Members are listed in any order, as they are only searched. In "[\\d-g]" the \d contributes
    // the ten digits and the range then adds e, f and g; d itself is not a member. In "[z-a]" the
    // ends are reversed, so just the two ends remain.
    const set_case cases[] = {
        {"[a-d]",   "abcd"         },
        {"[^a-d]",  nullptr        },
        {"[a-c-e]", "abcde"        },
        {"[z-a]",   "az"           },
        {"[-a]",    "-a"           },
        {"[a-]",    "-a"           },
        {"[\\d-g]", "0123456789efg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        const parser_ptr p = compile(c.pattern, 0);
        // Zero is left out for two reasons: it would end the input, making it empty, and strchr
        // would find it as the terminator of the list.
        for (int b = 1; b < 256; b++) {
            const char text[2] = {static_cast<char>(b), '\0'};
            // Both sides work on the same char value, so bytes of 128 and above compare correctly
            // even where char is signed. They are expected to match the negated set and none of
            // the others.
            const bool listed = c.members != nullptr ? std::strchr(c.members, text[0]) != nullptr
                                                     : std::strchr("abcd", text[0]) == nullptr;
            EXPECT_EQ(run(p.get(), text).ok, listed) << "byte " << b;
        }
    }
}

// The message is the complete text stored in the fail parser, its closing newline included, and is
// compared exactly.
struct bad_case {
    const char* pattern;
    const char* message;
};

// clang-format off
const bad_case bad_cases[] = {
    {")",    "Invalid Regex: <mpc_re_compiler>:1:1: error: expected \"(\", \"[\", '\\', "
             "none of ')|', '|' or end of input at ')'\n"},
    {"ab)",  "Invalid Regex: <mpc_re_compiler>:1:3: error: expected '*', '+', '?', \"{\", "
             "\"(\", \"[\", '\\', none of ')|', '|' or end of input at ')'\n"},
    {"a|)",  "Invalid Regex: <mpc_re_compiler>:1:3: error: expected \"(\", \"[\", '\\', "
             "none of ')|', '|' or end of input at ')'\n"},
    {"(a))", "Invalid Regex: <mpc_re_compiler>:1:4: error: expected '*', '+', '?', \"{\", "
             "\"(\", \"[\", '\\', none of ')|', '|' or end of input at ')'\n"},
    // A construct left open: what it consumed cannot be given back, so the pattern is invalid.
    {"(a",   "Invalid Regex: <mpc_re_compiler>:1:3: error: expected "
             "'*', '+', '?', \"{\", \"(\", \"[\", '\\', none of ')|', '|' or \")\" at end of input\n"},
    {"a(b",  "Invalid Regex: <mpc_re_compiler>:1:4: error: expected "
             "'*', '+', '?', \"{\", \"(\", \"[\", '\\', none of ')|', '|' or \")\" at end of input\n"},
    {"((a)", "Invalid Regex: <mpc_re_compiler>:1:5: error: expected "
             "'*', '+', '?', \"{\", \"(\", \"[\", '\\', none of ')|', '|' or \")\" at end of input\n"},
    {"a|(b", "Invalid Regex: <mpc_re_compiler>:1:5: error: expected "
             "'*', '+', '?', \"{\", \"(\", \"[\", '\\', none of ')|', '|' or \")\" at end of input\n"},
    {"abcdefghij(k",
             "Invalid Regex: <mpc_re_compiler>:1:13: error: expected "
             "'*', '+', '?', \"{\", \"(\", \"[\", '\\', none of ')|', '|' or \")\" at end of input\n"},
    {"x[ab", "Invalid Regex: <mpc_re_compiler>:1:5: error: expected '\\', none of ']' or \"]\" at end of input\n"},
    {"[",    "Invalid Regex: <mpc_re_compiler>:1:2: error: expected '\\', none of ']' or \"]\" at end of input\n"},
    {"abcdefgh[xyz",
             "Invalid Regex: <mpc_re_compiler>:1:13: error: expected '\\', none of ']' or \"]\" at end of input\n"},
    {"a\\",  "Invalid Regex: <mpc_re_compiler>:1:3: error: expected any character at end of input\n"},
    {"\\",   "Invalid Regex: <mpc_re_compiler>:1:2: error: expected any character at end of input\n"},
    {"[abcdefghij\\",
             "Invalid Regex: <mpc_re_compiler>:1:13: error: expected any character at end of input\n"},
    {"a{",   "Invalid Regex: <mpc_re_compiler>:1:3: error: expected integer at end of input\n"},
    {"a**{", "Invalid Regex: <mpc_re_compiler>:1:5: error: expected integer at end of input\n"},
    {"a{x}", "Invalid Regex: <mpc_re_compiler>:1:3: error: expected integer at 'x'\n"},
    {"a{2",  "Invalid Regex: <mpc_re_compiler>:1:4: error: expected \"}\" at end of input\n"},
};
// clang-format on

TEST(MpcRe, PatternThatDoesNotParseGivesFailParser) {
    for (const auto& c : bad_cases) {
        SCOPED_TRACE(c.pattern);
        // The runs happen inside the capture as well as the compilation, so the two checks after
        // it cover output from either. They still execute if the ASSERT inside fails, because that
        // leaves only the lambda.
        const captured io = capture_both([&] {
            const parser_ptr p = compile(c.pattern, 0);
            ASSERT_EQ(p->type, MPC_TYPE_FAIL);
            EXPECT_STREQ(p->data.fail.message, c.message);
            // The failure must not depend on the input: it is the same at the end of input, on
            // ordinary letters and on a character of the pattern syntax.
            for (const char* input : {"", "ab", ")"}) {
                const outcome o = run(p.get(), input);
                EXPECT_FALSE(o.ok);
                // The rendered error has no line or column of the input, only those within the
                // message about the pattern. The stored message already ends in a newline and
                // rendering adds another, so the text ends in two.
                EXPECT_EQ(o.text, std::string("<test>: error: ") + c.message + "\n");
            }
        });
        EXPECT_EQ(io.out, ""); // compiling reports nothing
        EXPECT_EQ(io.err, "");
    }
}

// The compiled parser is optimised: sequences and alternations come out flat.
TEST(MpcRe, CompiledParserIsOptimised) {
    const parser_ptr seq = compile("abc", 0);
    ASSERT_EQ(seq->type, MPC_TYPE_AND);
    EXPECT_EQ(seq->data.and_.count, 3);
    EXPECT_EQ(seq->data.and_.fold, &mpcf_strfold);
    // Three parsers carry two destructors: each frees an earlier result when a later parser fails,
    // and the last result has no parser after it.
    EXPECT_EQ(seq->data.and_.dtors[0], &::free);
    EXPECT_EQ(seq->data.and_.dtors[1], &::free);

    const parser_ptr alt = compile("a|bc|d", 0);
    ASSERT_EQ(alt->type, MPC_TYPE_OR);
    EXPECT_EQ(alt->data.or_.count, 3);
    // The two-letter alternative stays a sequence of its own as the middle child; flattening joins
    // alternatives with alternatives, not with the sequences inside them.
    EXPECT_EQ(alt->data.or_.parsers[1]->type, MPC_TYPE_AND);

    const parser_ptr empty = compile("", 0);
    // With nothing to match, the pattern becomes a parser that consumes no input and builds its
    // result with a constructor. The result is a fresh empty string, so callers can free it like
    // any other output.
    ASSERT_EQ(empty->type, MPC_TYPE_LIFT);
    EXPECT_EQ(empty->data.lift.ctor, &mpcf_ctor_str);
}

// The empty pattern matches the empty text wherever it is tried.
TEST(MpcRe, EmptyPatternMatchesAtAnyPosition) {
    const parser_ptr empty{mpc_re("")};
    // The sequence owns its children, so it gets a copy of the empty parser; passing empty.get()
    // itself would have it deleted twice, once by each owner.
    mpc_parser* p = mpc_and(3,
                            mpcf_strfold,
                            mpc_string("ab"),
                            mpc_copy(empty.get()),
                            mpc_char('c'),
                            static_cast<mpc_dtor_fn>(&::free),
                            static_cast<mpc_dtor_fn>(&::free));
    const parser_ptr owner{p};
    // "ab" is taken first, the empty pattern then succeeds at offset 2 without moving, and 'c'
    // follows; the fold joins "ab", "" and "c".
    const outcome o = run(p, "abc");
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.text, "abc");
}

// A compiled parser keeps nothing of the pattern or of the mode variable, and runs any number
// of times.
TEST(MpcRe, CompiledParserIsIndependentOfItsSource) {
    std::string pattern = "[a-c]+x?";
    int mode = 0;
    const parser_ptr p{mpc_re_mode(pattern.c_str(), mode)};
    // Assigning the same number of characters reuses the buffer, so a parser that had kept a
    // pointer into the pattern would now see only z's.
    pattern.assign(pattern.size(), 'z');
    mode = MPC_RE_DOTALL;
    // Repeated runs must agree, which shows a run leaves nothing behind in the parser. Each time
    // [a-c]+ takes "abc", x? takes the x and the d remains.
    for (int k = 0; k < 3; k++) {
        const outcome o = run(p.get(), "abcxd");
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.text, "abcx");
    }
}

// Hostile patterns compile and run without crashing, hanging or leaking.
TEST(MpcRe, HostilePatternsAreOrdinaryInput) {
    std::string all_bytes;
    // Starts at 1 because a zero byte would end the pattern there.
    for (int b = 1; b < 256; b++) {
        all_bytes += static_cast<char>(b);
    }
    // The odd count of backslashes is deliberate in effect: 3001 make 1500 escaped pairs and one
    // escape left open at the end. Others leave thousands of brackets open, nest them 2000 deep
    // and close them, or repeat items that match without consuming.
    const std::string patterns[] = {
        std::string(3000, '('),
        std::string(3000, ')'),
        std::string(3000, '['),
        std::string(3001, '\\'),
        std::string(2000, '(') + "a" + std::string(2000, ')'),
        std::string(2000, '|'),
        std::string(2000, '*'),
        std::string(500, '{') + "1" + std::string(500, '}'),
        "[" + std::string(2000, '-') + "]",
        all_bytes,
        "[" + all_bytes,
        "a{99999999999}{2147483647}",
        "(()*)*|(\\b|\\B)+$^",
    };
    for (const auto& pattern : patterns) {
        SCOPED_TRACE(pattern.substr(0, 40));
        for (int mode : {0, ml | da}) {
            const parser_ptr p = compile(pattern.c_str(), mode);
            // Valid or not, a pattern must give a parser. What the runs return is not compared,
            // since the patterns end in different ways; run still frees each output or error.
            ASSERT_NE(p, nullptr);
            for (const char* input : {"", "aaa", "((a))", "\n\n", "\xff\x80"}) {
                (void)run(p.get(), input);
            }
        }
    }
}

} // namespace
