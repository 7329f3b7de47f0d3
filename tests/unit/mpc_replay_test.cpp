// Alternatives that fail the same way again and again, which the engine remembers and replays
// rather than runs: outputs, error texts, the caller's functions and the depth bound must come
// out exactly as when every alternative is run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "mpc.h"
#include "mpc_internal.h"
#include "same_runs.h"

namespace {

int ctor_calls = 0; // calls of counting_ctor
int dtor_calls = 0; // calls of counting_dtor
mpc_val* counting_ctor() {
    ++ctor_calls;
    return mpcf_ctor_str();
}
void counting_dtor(mpc_val* x) {
    ++dtor_calls;
    std::free(x);
}

// expr-like alternatives tried at every position of a list.
mpc_parser* list_of_alternatives() {
    mpc_parser* item = mpc_or(4,
                              mpc_many1(mpcf_strfold, mpc_oneof("0123456789")),
                              mpc_and(2, mpcf_strfold, mpc_char('o'), mpc_char('k'), ::free),
                              mpc_many1(mpcf_strfold, mpc_oneof("abcxyz")),
                              mpc_expect(mpc_char('"'), "quote"));
    return mpc_and(
        3,
        mpcf_strfold,
        mpc_char('('),
        mpc_many(mpcf_strfold,
                 mpc_and(2, mpcf_fst_free, item, mpc_many(mpcf_strfold, mpc_char(' ')), ::free)),
        mpc_char(')'),
        ::free,
        ::free);
}

// Alternatives whose failure depends on more than the next character.
mpc_parser* lookahead_alternatives() {
    return mpc_many(mpcf_strfold,
                    mpc_or(3,
                           mpc_string("ab"),
                           mpc_and(2, mpcf_strfold, mpc_char('a'), mpc_char('c'), ::free),
                           mpc_and(2,
                                   mpcf_snd_free,
                                   mpc_not_lift(mpc_string("ax"), ::free, mpcf_ctor_str),
                                   mpc_oneof("ay"),
                                   ::free)));
}

// Alternatives that call the caller's functions when they fail.
mpc_parser* calling_alternatives() {
    return mpc_many(mpcf_strfold,
                    mpc_or(2,
                           mpc_and(2,
                                   mpcf_strfold,
                                   mpc_maybe_lift(mpc_char('q'), counting_ctor),
                                   mpc_char('z'),
                                   counting_dtor),
                           mpc_oneof("abq")));
}

// Nesting that runs into the depth bound, with alternatives failing at every level.
mpc_parser* deep_alternatives(mpc_parser* r) {
    mpc_define(
        r,
        mpc_or(
            3,
            mpc_and(2, mpcf_strfold, mpc_many1(mpcf_strfold, mpc_char('x')), mpc_char('y'), ::free),
            mpc_and(3, mpcf_strfold, mpc_char('('), r, mpc_char(')'), ::free, ::free),
            mpc_char('a')));
    return r;
}

// Suppressed alternatives beside unsuppressed ones, and predictive ones.
mpc_parser* mixed_alternatives() {
    mpc_parser* word = mpc_many1(mpcf_strfold, mpc_oneof("ab"));
    return mpc_many(
        mpcf_strfold,
        mpc_or(
            3,
            mpc_expect(mpc_or(2, mpc_char('c'), mpc_char('d')), "c or d"),
            mpc_predictive(mpc_and(2, mpcf_strfold, mpc_char('e'), mpc_char('f'), ::free)),
            mpc_and(2, mpcf_fst_free, word, mpc_maybe_lift(mpc_char(';'), mpcf_ctor_str), ::free)));
}

// The output text, or the rendered error.
std::string outcome(mpc_parser* p, const std::string& in) {
    mpc_result r;
    if (mpc_parse("t", in.c_str(), p, &r) != 0) {
        std::string s =
            std::string("ok ") + (r.output != nullptr ? static_cast<char*>(r.output) : "(null)");
        std::free(r.output);
        return s;
    }
    char* e = mpc_err_string(r.error);
    std::string s = std::string("err ") + e;
    std::free(e);
    mpc_err_delete(r.error);
    return s;
}

struct text_case {
    const char* group;
    const char* input;
    const char* expected;
};

TEST(MpcReplay, OutcomesAsIfEveryAlternativeRan) {
    // clang-format off
    const text_case cases[] = {
        {"list", "(12 ok abc \"", "err t:1:13: error: expected ' ', one or more of one of '0123456789', 'o', one or more of one of 'abcxyz', quote or ')' at end of input\n"},
        {"list", "(1 2 3 x y z ok ok 45)", "ok (123xyzokok45)"},
        {"list", "(1 2 3 ok ok", "err t:1:13: error: expected ' ', one or more of one of '0123456789', 'o', one or more of one of 'abcxyz', quote or ')' at end of input\n"},
        {"list", "(ab ok 12 ?)", "err t:1:11: error: expected ' ', one or more of one of '0123456789', 'o', one or more of one of 'abcxyz', quote or ')' at '?'\n"},
        {"list", "()", "ok ()"},
        {"list", "(ok12 ab", "err t:1:9: error: expected one of 'abcxyz', ' ', one or more of one of '0123456789', 'o', one or more of one of 'abcxyz', quote or ')' at end of input\n"},
        {"lookahead", "abacay", "ok abacay"},
        {"lookahead", "abaxac", "ok ab"},
        {"lookahead", "aaa", "ok aaa"},
        {"lookahead", "acab", "ok acab"},
        {"lookahead", "ay", "ok ay"},
        {"mixed", "cdab;ef", "ok cdabef"},
        {"mixed", "ab;eg", "ok ab"},
        {"mixed", "ccx", "ok cc"},
        {"mixed", "efe", "ok ef"},
        {"mixed", "aba;b;c", "ok ababc"},
    };
    // clang-format on
    for (const text_case& c : cases) {
        SCOPED_TRACE(std::string(c.group) + " over " + c.input);
        const std::string group = c.group;
        mpc_parser* p = group == "list"        ? list_of_alternatives()
                        : group == "lookahead" ? lookahead_alternatives()
                                               : mixed_alternatives();
        EXPECT_EQ(outcome(p, c.input), c.expected);
        mpc_delete(p);
    }
}

TEST(MpcReplay, CallersFunctionsRunEveryTime) {
    struct calling_case {
        const char* input;
        const char* expected;
        int ctors;
        int dtors;
    };
    // clang-format off
    const calling_case cases[] = {
        {"qzqzab", "ok qzqzab", 3, 3},
        {"qaqzq", "ok qaqzq", 2, 4},
        {"qqz", "ok qqz", 1, 2},
        {"abq", "ok abq", 3, 4},
    };
    // clang-format on
    for (const calling_case& c : cases) {
        SCOPED_TRACE(c.input);
        ctor_calls = 0;
        dtor_calls = 0;
        mpc_parser* p = calling_alternatives();
        EXPECT_EQ(outcome(p, c.input), c.expected);
        mpc_delete(p);
        EXPECT_EQ(ctor_calls, c.ctors);
        EXPECT_EQ(dtor_calls, c.dtors);
    }
}

// Each level of nesting takes two parser levels, so 498 levels fit under the bound of 1000 and
// 499 do not; the failures remembered at shallow levels must not be replayed where running them
// would pass the bound. At 498 levels the innermost 'x' can no longer be tried: the parse that
// fails there reports the bound, as it does at every depth where the bound was hit.
TEST(MpcReplay, DepthBoundAsIfEveryAlternativeRan) {
    const std::string depth_error = "err t: error: Maximum recursion depth exceeded!\n";
    for (int n : {10, 400, 497, 498, 499, 500, 600}) {
        SCOPED_TRACE(n);
        const std::string nested = std::string(n, '(') + "a" + std::string(n, ')');
        const std::string broken = std::string(n, '(') + "b";
        mpc_parser* r = deep_alternatives(mpc_new("r"));
        if (n <= 498) {
            EXPECT_EQ(outcome(r, nested), "ok " + nested);
            EXPECT_EQ(outcome(r, broken),
                      n <= 497 ? "err t:1:" + std::to_string(n + 1) +
                                     ": error: expected one or more of 'x', '(' or 'a' at 'b'\n"
                               : depth_error);
        } else {
            EXPECT_EQ(outcome(r, nested), depth_error);
            EXPECT_EQ(outcome(r, broken), depth_error);
        }
        mpc_undefine(r);
        mpc_delete(r);
    }
}

// The same alternatives, first failing near the top (where their failure is remembered), then
// at the bottom of a nesting where running them would pass the bound and the failure they
// report is the bound's: 498 levels put the innermost sequence's first wrapper at depth 1000.
TEST(MpcReplay, RememberedFailureIsNotReplayedPastTheBound) {
    const std::string depth_error = "err t: error: Maximum recursion depth exceeded!\n";
    for (int n : {10, 497, 498, 499}) {
        SCOPED_TRACE(n);
        mpc_parser* r = deep_alternatives(mpc_new("r"));
        mpc_parser* top = mpc_and(
            3, mpcf_strfold, mpc_maybe_lift(r, mpcf_ctor_str), mpc_char('q'), r, ::free, ::free);
        const std::string expected =
            n <= 497 ? "err t:1:" + std::to_string(n + 2) +
                           ": error: expected one or more of 'x', '(' or 'a' at 'q'\n"
                     : depth_error;
        EXPECT_EQ(outcome(top, "q" + std::string(n, '(') + "q"), expected);
        mpc_delete(top);
        mpc_undefine(r);
        mpc_delete(r);
    }
}

} // namespace

namespace {

// The outcome of the same parse from a seekable file, where nothing is remembered.
std::string file_outcome(mpc_parser* p, const std::string& in) {
    FILE* f = std::tmpfile();
    std::fwrite(in.data(), 1, in.size(), f);
    std::rewind(f);
    mpc_result r;
    const int ok = mpc_parse_file("t", f, p, &r);
    std::fclose(f);
    if (ok != 0) {
        std::string s =
            std::string("ok ") + (r.output != nullptr ? static_cast<char*>(r.output) : "(null)");
        std::free(r.output);
        return s;
    }
    char* e = mpc_err_string(r.error);
    std::string s = std::string("err ") + e;
    std::free(e);
    mpc_err_delete(r.error);
    return s;
}

// Literals tried over and over: one whose first character differs from the next fails on that
// character alone and is replayed; one whose first character matches looks further and is run.
mpc_parser* literal_alternatives() {
    mpc_parser* word = mpc_or(5,
                              mpc_string("if"),
                              mpc_string("in"),
                              mpc_expect(mpc_string("of"), "the word of"),
                              mpc_and(2, mpcf_strfold, mpc_string("o"), mpc_string("n"), ::free),
                              mpc_oneof("ab"));
    return mpc_and(
        2,
        mpcf_fst_free,
        mpc_many(mpcf_strfold,
                 mpc_and(2, mpcf_fst_free, word, mpc_many(mpcf_strfold, mpc_char(' ')), ::free)),
        mpc_eoi(),
        ::free);
}

} // namespace

TEST(MpcReplay, LiteralsAsIfEveryAlternativeRan) {
    const char* inputs[] = {"if in of on a b",
                            "in if in if",
                            "on of on",
                            "ofon",
                            "ifinofon",
                            "i f",
                            "oo",
                            "of o",
                            "in x",
                            "ob",
                            "if of ofx",
                            "",
                            "on n",
                            "bbbbbbbbbbbbbbbbb",
                            "i\n",
                            "of oz"};
    for (const char* in : inputs) {
        SCOPED_TRACE(in);
        mpc_parser* p = literal_alternatives();
        const std::string remembered = outcome(p, in);
        const std::uint64_t steps = mpc_last_parse_steps();
        EXPECT_EQ(remembered, file_outcome(p, in));
        EXPECT_EQ(steps, mpc_last_parse_steps());
        mpc_delete(p);
    }
    mpc_parser* p = literal_alternatives();
    EXPECT_EQ(outcome(p, "of oz"), "err t:1:5: error: expected \"n\" at 'z'\n");
    mpc_delete(p);
}

namespace {

// Alternatives that are single characters, some bare, some in expect wrappers, in a rule that
// backtracks over the whole rest of its input at every level, so that the work bound ends long
// inputs: the steps counted, where the bound ends a parse, and every output and error must not
// depend on how the alternatives are run.
mpc_parser* char_alternatives(mpc_parser* twice) {
    mpc_define(twice,
               mpc_or(4,
                      mpc_and(3,
                              mpcf_strfold,
                              mpc_char('x'),
                              twice,
                              mpc_expect(mpc_char('y'), "a y"),
                              ::free,
                              ::free),
                      mpc_and(3, mpcf_strfold, mpc_char('x'), twice, mpc_char('z'), ::free, ::free),
                      mpc_expect(mpc_expect(mpc_oneof("xw"), "x or w"), "an end"),
                      mpc_range('a', 'c')));
    return mpc_and(2,
                   mpcf_fst_free,
                   mpc_many(mpcf_strfold, mpc_or(2, twice, mpc_noneof("xyzwabc()"))),
                   mpc_eoi(),
                   ::free);
}

} // namespace

TEST(MpcReplay, CharacterAlternativesAsInAFile) {
    std::vector<std::string> inputs = {"", "x", "xxy", "xwy", "xxz", "a", "xay", "b q xby", "xx"};
    for (int n = 1; n <= 16; n += 3) {
        inputs.push_back(std::string(static_cast<std::size_t>(n), 'x') + "w");
        inputs.push_back(std::string(static_cast<std::size_t>(n), 'x') + "y");
    }
    mpc_parser* twice = mpc_new("twice");
    mpc_parser* p = char_alternatives(twice);
    const bounds_reached reached = expect_same_runs(
        inputs,
        [&](const std::string& in) { return outcome(p, in); },
        [&](const std::string& in) { return file_outcome(p, in); });
    EXPECT_TRUE(reached.work); // the longest inputs reach the bound
    mpc_delete(p);
    mpc_undefine(twice);
    mpc_delete(twice);
}

namespace {

mpc_val* quote_of_two(mpc_val* x) {
    std::free(x);
    return strdup("'");
}

mpc_val* upper(mpc_val* x, void* /*unused*/) {
    auto* s = static_cast<char*>(x);
    s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
}

// text, inside a rule that nests and one that backtracks exponentially (two rules for '[' that
// differ in their last character), so that the depth bound and the work bound fall among the
// items; then the end of the input.
mpc_parser* nesting(mpc_parser* nest, mpc_parser* text) {
    mpc_define(nest,
               mpc_or(5,
                      mpc_and(3, mpcf_strfold, mpc_char('('), nest, mpc_char(')'), ::free, ::free),
                      mpc_and(2, mpcf_strfold, mpc_char('{'), mpc_expect(nest, "more"), ::free),
                      mpc_and(3, mpcf_strfold, mpc_char('['), nest, mpc_char('y'), ::free, ::free),
                      mpc_and(3, mpcf_strfold, mpc_char('['), nest, mpc_char('z'), ::free, ::free),
                      text));
    return mpc_and(2, mpcf_fst_free, nest, mpc_eoi(), ::free);
}

// The text of a repetition whose items are alternatives of every shape the next character can
// decide, and one it cannot (the last), inside a rule that nests and one that backtracks
// exponentially, so that the depth bound and the work bound fall among the items.
mpc_parser* text_items(mpc_parser* nest) {
    mpc_parser* item = mpc_or(6,
                              mpc_apply(mpc_string("qq"), quote_of_two),
                              mpc_and(2, mpcf_strfold, mpc_char('\\'), mpc_any(), ::free),
                              mpc_apply_to(mpc_oneof("uv"), upper, nullptr),
                              mpc_expect(mpc_expect(mpc_noneof("()[]qxyz\\uvw"), "plain"), "text"),
                              mpc_expect(mpc_char('x'), "an x"),
                              mpc_maybe(mpc_char('w')));
    mpc_parser* text = mpc_many1(mpcf_strfold, item);
    return nesting(nest, text);
}

} // namespace

namespace {

// A repetition of text whose every alternative the next character decides, so that where the
// text ends (at a bracket, or at a q that is not "qq") the next character alone shows that the
// item fails. Optionally predictive (and at least one item), so that the q a failing "qq" took
// is not given back.
mpc_parser* ended_text_items(mpc_parser* nest, bool predictive) {
    mpc_parser* item = mpc_or(4,
                              mpc_apply(mpc_string("qq"), quote_of_two),
                              mpc_and(2, mpcf_strfold, mpc_char('\\'), mpc_any(), ::free),
                              mpc_apply_to(mpc_oneof("uv"), upper, nullptr),
                              mpc_noneof("()[]{}qyz\\uv"));
    // Empty text is a match, so that a depth bound reached where the first item fails shows.
    mpc_parser* text =
        predictive ? mpc_predictive(mpc_many1(mpcf_strfold, item)) : mpc_many(mpcf_strfold, item);
    return nesting(nest, text);
}

} // namespace

TEST(MpcReplay, TextItemsEndedByTheirFirstCharacterAsInAFile) {
    std::vector<std::string> inputs = {"ab",
                                       "aqb",
                                       "(aq)",
                                       "(aqq)",
                                       "q",
                                       "qx",
                                       "uq",
                                       "a\\",
                                       "(a\\)",
                                       "a)",
                                       "(ab",
                                       "[aqqy",
                                       "[aqz",
                                       "",
                                       "{aq}",
                                       "{)",
                                       "(u)v",
                                       "a\nq",
                                       "((aqqb)q)"};
    for (int n = 490; n < 500; ++n) { // the depth bound falls at the end of the text
        const auto k = static_cast<std::size_t>(n);
        for (const char* around : {"", "{"}) {
            for (const char* inner : {"abq", "ab", "q", ""}) { // the first item may fail
                inputs.push_back(around + std::string(k, '(') + inner + std::string(k, ')'));
            }
        }
    }
    for (const int n : {8, 12, 14, 16}) { // each bracket doubles the work
        inputs.push_back(std::string(static_cast<std::size_t>(n), '[') + "aqqbu\\d" + "z");
    }
    for (const bool predictive : {false, true}) {
        mpc_parser* nest = mpc_new("nest");
        mpc_parser* p = ended_text_items(nest, predictive);
        bool too_deep = false;
        bool bounded = false;
        for (const std::string& in : inputs) {
            SCOPED_TRACE(in.substr(0, 40) + (predictive ? " (predictive)" : ""));
            const std::string in_memory = outcome(p, in);
            const std::uint64_t steps = mpc_last_parse_steps();
            EXPECT_EQ(in_memory, file_outcome(p, in));
            EXPECT_EQ(steps, mpc_last_parse_steps());
            too_deep = too_deep || in_memory.find("Maximum recursion depth") != std::string::npos;
            bounded =
                bounded || in_memory.find("Maximum parse work exceeded!") != std::string::npos;
        }
        EXPECT_TRUE(too_deep);
        EXPECT_TRUE(bounded);
        EXPECT_EQ(outcome(p, "(aqqbu)"), "ok (a'bU)");
        mpc_delete(p);
        mpc_undefine(nest);
        mpc_delete(nest);
    }
}

TEST(MpcReplay, TextItemsDecidedByTheirFirstCharacterAsInAFile) {
    std::vector<std::string> inputs = {"ab",      "aqqb",  "q",    "qqq",   "a\\(b", "\\",
                                       "uav",     "xx",    "wwab", "a)",    "(ab)",  "(a",
                                       "((aq))",  "ab\nc", "[az",  "[ay",   "aq b",  "",
                                       "a\\\nbx", "(w)",   "a(",   "qqqqu", "[[ay]"};
    for (int n = 490; n < 500; ++n) { // the depth bound falls among the items
        const auto k = static_cast<std::size_t>(n);
        for (const char* around : {"", "{"}) { // a level more
            inputs.push_back(around + std::string(k, '(') + "abc" + std::string(k, ')'));
            inputs.push_back(around + std::string(k, '(') + "abcqqx" + std::string(k, ')'));
        }
    }
    for (const int n : {8, 12, 14, 16}) { // each bracket doubles the work
        inputs.push_back(std::string(static_cast<std::size_t>(n), '[') + "aqqbcu\\d" + "z");
    }
    mpc_parser* nest = mpc_new("nest");
    mpc_parser* p = text_items(nest);
    const bounds_reached reached = expect_same_runs(
        inputs,
        [&](const std::string& in) { return outcome(p, in); },
        [&](const std::string& in) { return file_outcome(p, in); });
    EXPECT_TRUE(reached.too_deep);
    EXPECT_TRUE(reached.work);
    EXPECT_EQ(outcome(p, "aqqbu\\xvc"), "ok a'bU\\xVc");
    EXPECT_EQ(outcome(p, "ab)"),
              "err t:1:3: error: expected \"qq\", '\\', one of 'uv', text, an x, 'w' or end of "
              "input at ')'\n");
    mpc_delete(p);
    mpc_undefine(nest);
    mpc_delete(nest);
}
