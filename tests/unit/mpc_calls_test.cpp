// Library calls at their edges: null items in folds, lengths beyond the text, a parser defined
// as itself, a parser named twice in a cleanup, trees too deep for recursion, the recursion limit
// as the reported error, and arguments that must not be null.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mpc.h"
#include "raii.h"

namespace {

// The output text, or "error: " and the rendered error.
std::string text_outcome(int ok, mpc_result& r) {
    // ok selects which member of r is meaningful: the error on 0, the output otherwise. Either way
    // a smart pointer takes it over, so callers must not use or free r's contents afterwards.
    if (ok == 0) {
        err_ptr e{r.error};
        cstr_ptr s{mpc_err_string(e.get())};
        return std::string("error: ") + s.get();
    }
    cstr_ptr out{static_cast<char*>(r.output)};
    // A null output gets its own spelling, so that a test can tell it from an empty text, which
    // comes back as "".
    return out ? out.get() : "(null)";
}

// For parsers whose output is a heap text or null only; text_outcome casts the output to char* and
// frees it, so a parser yielding a tree must not be run through here.
std::string parse_text(mpc_parser* p, const std::string& in) {
    mpc_result r;
    const int ok = mpc_parse("<test>", in.c_str(), p, &r);
    return text_outcome(ok, r);
}

// Gives the fold items it may free or grow, which a string literal would not allow. Null is passed
// through unchanged, since null items are what the caller wants to test.
[[nodiscard]] char* heap_text(const char* s) {
    if (s == nullptr) {
        return nullptr;
    }
    auto* t = static_cast<char*>(std::malloc(std::strlen(s) + 1));
    std::strcpy(t, s);
    return t;
}

TEST(StrfoldNulls, NullItemsAreEmptyTexts) {
    struct fold_case {
        std::vector<const char*> items;
        std::string joined;
    };
    // The nulls stand alone, first, last, in the middle and on both sides of texts. For {"a",
    // nullptr, "bc"} the fold must skip the gap and go on, giving "abc" rather than stopping at
    // "a".
    const fold_case cases[] = {
        {{nullptr},                              ""   },
        {{nullptr, nullptr},                     ""   },
        {{nullptr, "a"},                         "a"  },
        {{"a", nullptr},                         "a"  },
        {{"a", nullptr, "bc"},                   "abc"},
        {{nullptr, "ab", nullptr, "c", nullptr}, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.joined + " from " + std::to_string(c.items.size()) + " items");
        std::vector<mpc_val*> xs;
        for (const char* s : c.items) {
            xs.push_back(heap_text(s));
        }
        // The items are handed over with the call: the test frees none of them afterwards, only
        // the joined text through cstr_ptr.
        cstr_ptr out{static_cast<char*>(mpcf_strfold(static_cast<int>(xs.size()), xs.data()))};
        // Even when all the items are null the fold must return an allocated empty text, not null.
        // The check also has to stop the test here, as the next line builds a string from the
        // pointer.
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out.get()), c.joined);
    }
}

TEST(StrfoldNulls, OptionalPartsInsideAParse) {
    // The pool-aware fold of a parse and the plain one must agree, so both shapes are run: the
    // optional sign first (null when absent) and last.
    parser_ptr sign_first{mpc_and(2, mpcf_strfold, mpc_maybe(mpc_char('-')), mpc_digits(), ::free)};
    // mpc_and takes one destructor fewer than it has parsers, here two for three: they release the
    // outputs already made when a later part fails, and the last part has no later one.
    parser_ptr sign_last{mpc_and(3,
                                 mpcf_strfold,
                                 mpc_digits(),
                                 mpc_maybe(mpc_char('%')),
                                 mpc_maybe(mpc_string("!!")),
                                 ::free,
                                 ::free)};
    struct parse_case {
        mpc_parser* p;
        const char* in;
        const char* out;
    };
    // The inputs cover each optional part present and absent. In "12!!" the null lies between two
    // texts, in "12%" it comes last. "-" fails after the sign has matched, so the error is at
    // column 2 and the sign's text has to be released.
    const parse_case cases[] = {
        {sign_first.get(), "5",     "5"                                                          },
        {sign_first.get(), "-5",    "-5"                                                         },
        {sign_first.get(), "-",     "error: <test>:1:2: error: expected digits at end of input\n"},
        {sign_last.get(),  "12",    "12"                                                         },
        {sign_last.get(),  "12%",   "12%"                                                        },
        {sign_last.get(),  "12!!",  "12!!"                                                       },
        {sign_last.get(),  "12%!!", "12%!!"                                                      },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(parse_text(c.p, c.in), c.out);
    }
}

TEST(LengthBeyondText, ReadsUpToTheNulAndNeverWraps) {
    parser_ptr all{mpc_many(mpcf_strfold, mpc_any())};
    struct length_case {
        std::string text; // with a terminator after it in memory
        std::size_t length;
        std::string read;
    };
    // Adding one to SIZE_MAX gives 0, so a length used unchecked to size a buffer with a
    // terminator would wrap; SIZE_MAX - 1 is the largest length for which that sum still fits.
    constexpr std::size_t huge = SIZE_MAX / 4 + 1; // 2^62 where size_t has 64 bits
    // The explicit 5 keeps the two characters after the inner nul in the string; built from the
    // bare literal it would end at "ab" and the case would test nothing new.
    const std::string inner_nul("ab\0cd", 5);
    // The shorter of the length and the distance to the first nul decides: "abc" with 4 reads
    // three characters, with 2 only "ab". The texts stay owned by this array, so the pointers
    // passed below remain valid.
    const length_case cases[] = {
        {"abc",     SIZE_MAX,     "abc"},
        {"abc",     SIZE_MAX - 1, "abc"},
        {"abc",     huge,         "abc"},
        {"abc",     4,            "abc"},
        {"abc",     2,            "ab" },
        {"abc",     0,            ""   },
        {"",        SIZE_MAX,     ""   },
        {inner_nul, SIZE_MAX,     "ab" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length));
        mpc_result r;
        const int ok = mpc_nparse("<test>", c.text.c_str(), c.length, all.get(), &r);
        EXPECT_EQ(text_outcome(ok, r), c.read);
        // The same text and length go through a directly made input as well, so that both ways in
        // must agree on where the text ends.
        input_ptr in{mpc_input_new_nstring("<test>", c.text.c_str(), c.length)};
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(std::string(in->string), c.read);
    }
    mpc_result r;
    // r is passed by reference, so text_outcome reads it only after mpc_nparse, evaluated as its
    // other argument, has filled it. The null text counts as empty, and zero repetitions fold to
    // "" rather than to null.
    EXPECT_EQ(text_outcome(mpc_nparse("<test>", nullptr, SIZE_MAX, all.get(), &r), r), "");
}

// A parser that is its own definition can never consume anything or finish, so each input, even
// the empty one, must end at the depth limit instead of looping or overflowing the stack.
TEST(DefinedAsItself, FailsAtTheRecursionLimit) {
    const std::string limit = "error: <test>: error: Maximum recursion depth exceeded!\n";
    for (const bool defined_before : {false, true}) {
        SCOPED_TRACE(defined_before);
        mpc_parser* p = mpc_new("p");
        if (defined_before) { // what it held is released, not leaked
            mpc_define(p, mpc_or(2, mpc_char('a'), mpc_string("bc")));
            EXPECT_EQ(parse_text(p, "bc"), "bc");
        }
        // The call returns its first argument also in this case. On the first round p has no
        // earlier definition, on the second it holds the alternatives set above.
        EXPECT_EQ(mpc_define(p, p), p);
        for (const char* in : {"", "x", "bc"}) {
            EXPECT_EQ(parse_text(p, in), limit) << in;
        }
        // Inside another parser, and after the limit, everything is still freed once.
        parser_ptr q{mpc_or(2, p, mpc_char('x'))};
        // The limit fails only the first alternative: mpc_or then tries 'x', which matches.
        // Reaching the depth limit thus does not by itself end the whole parse.
        EXPECT_EQ(parse_text(q.get(), "x"), "x");
        // q refers to p, so it goes first, while p still exists. p was made by mpc_new and
        // outlives the parsers that use it, which leaves its release to mpc_cleanup.
        q.reset();
        mpc_cleanup(1, p);
    }
    mpc_parser* anonymous = mpc_or(1, mpc_char('a'));
    // This parser comes from mpc_or, not mpc_new, so it is not a retained one and may not be
    // assigned to. The call still returns it, but from then on it fails with the assignment error,
    // even on "a", which it matched before.
    EXPECT_EQ(mpc_define(anonymous, anonymous), anonymous);
    EXPECT_EQ(parse_text(anonymous, "a"),
              "error: <test>: error: Attempt to assign to Unretained Parser!\n");
    // The refused definition leaves the parser itself allocated, and the caller still has to
    // delete it, once.
    mpc_delete(anonymous);
}

TEST(CleanupRepeats, EachParserIsFreedOnce) {
    // Rules that refer to each other, named again and again in one call.
    struct cleanup_case {
        const char* name;
        std::vector<int> order; // indices into a, b, c
    };
    // The orders put a repeat directly after its first mention, after another parser, and
    // mirrored. Where b or c is missing, as in {0, 0}, the test itself has to release it.
    const cleanup_case cases[] = {
        {"one twice",            {0, 0}            },
        {"one three times",      {0, 0, 0}         },
        {"repeat after another", {0, 1, 0}         },
        {"every one twice",      {0, 1, 2, 2, 1, 0}},
        {"repeats side by side", {1, 1, 2, 0, 0}   },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mpc_parser* ps[] = {mpc_new("a"), mpc_new("b"), mpc_new("c")};
        // The rules form cycles: a uses b and c, b uses a again, and c uses itself. Freeing one
        // therefore touches parsers that may already have been named in the same call.
        ASSERT_EQ(mpca_lang(MPCA_FLAG_DEFAULT,
                            "a : 'x' <b> | <c> ; b : <a>? 'y' ; c : <c> 'z' | 'w' ;",
                            ps[0],
                            ps[1],
                            ps[2],
                            nullptr),
                  nullptr);
        std::vector<mpc_parser*> named;
        for (int k : c.order) {
            named.push_back(ps[k]);
        }
        // Those not named are undefined first, as they refer to the named ones, and deleted
        // after; the sanitizer build sees any double free or leak.
        const auto unnamed = [&named](mpc_parser* p) {
            return std::find(named.begin(), named.end(), p) == named.end();
        };
        // For {0, 0} this undefines b and c, the cleanup then releases a, and the last loop
        // deletes b and c. Deleting them before the cleanup would leave a's definition pointing at
        // freed parsers.
        for (mpc_parser* p : ps) {
            if (unnamed(p)) {
                mpc_undefine(p);
            }
        }
        // mpc_cleanup is variadic and its count must match the arguments passed, so a vector
        // cannot be handed over and each length needs its own call. A new order of another length
        // needs a case here too.
        switch (named.size()) {
        case 2: mpc_cleanup(2, named[0], named[1]); break;
        case 3: mpc_cleanup(3, named[0], named[1], named[2]); break;
        case 5: mpc_cleanup(5, named[0], named[1], named[2], named[3], named[4]); break;
        case 6: mpc_cleanup(6, named[0], named[1], named[2], named[3], named[4], named[5]); break;
        default: FAIL() << "no call for " << named.size() << " parsers";
        }
        for (mpc_parser* p : ps) {
            if (unnamed(p)) {
                mpc_delete(p);
            }
        }
    }
}

// A chain of nodes, each the only child of the one before; the last a leaf with the contents.
mpc_ast* chain(int depth, const char* leaf) {
    // Returns depth + 1 nodes: the root, depth - 1 inner nodes and the leaf. chain(2, "1") gives
    // the root, one "node|>" and the leaf. Building downwards from at keeps each step constant and
    // needs no recursion.
    mpc_ast* root = mpc_ast_new(">", "");
    mpc_ast* at = root;
    for (int k = 1; k < depth; ++k) {
        mpc_ast* child = mpc_ast_new("node|>", "");
        mpc_ast_add_child(at, child);
        at = child;
    }
    mpc_ast_add_child(at, mpc_ast_new("leaf|regex", leaf));
    return root;
}

TEST(DeepTrees, DeletedComparedAndCopiedAtAMillionLevels) {
    constexpr int depth = 1'000'000;
    ast_ptr a{chain(depth, "1")};
    ast_ptr b{chain(depth, "1")};
    // Differs from a in the contents of the last leaf alone, so the comparison has to go through
    // all the levels before it can answer 0.
    ast_ptr different{chain(depth, "2")};
    // One level less: where this chain has its leaf, a still has an inner node, so tags and child
    // counts differ there.
    ast_ptr shorter{chain(depth - 1, "1")};
    EXPECT_EQ(mpc_ast_eq(a.get(), b.get()), 1);
    EXPECT_EQ(mpc_ast_eq(a.get(), different.get()), 0);
    EXPECT_EQ(mpc_ast_eq(a.get(), shorter.get()), 0);
    ast_ptr copy{mpc_ast_copy(a.get())};
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(mpc_ast_eq(copy.get(), a.get()), 1);
    a.reset(); // the copy shares nothing with its source
    EXPECT_EQ(mpc_ast_eq(copy.get(), b.get()), 1);
    // A walk over it takes no call stack per level either.
    mpc_ast_cursor* walk = mpc_ast_traverse_start(copy.get(), post_order);
    int seen = 0;
    // In post order the deepest leaf comes out first and the root last. The loop runs until the
    // null return, taking the cursor by address so the call can move it on.
    while (mpc_ast_traverse_next(&walk) != nullptr) {
        ++seen;
    }
    // depth counts the root and the inner nodes; the leaf is the one extra.
    EXPECT_EQ(seen, depth + 1);
}

TEST(DeepTrees, CopyKeepsEveryField) {
    mpc_ast* leaf = mpc_ast_new("number|regex", "42");
    // The numbers differ from each other and from the root's state below, so a copy that swapped
    // fields or took a state from the wrong node would show: pos is 7 here and 6 in the root.
    leaf->state = {7, 1, 3, 0};
    ast_ptr tree{mpc_ast_build(3, ">", mpc_ast_new("char", "("), leaf, mpc_ast_new("char", ")"))};
    tree->state = {6, 1, 2, 0};
    ast_ptr copy{mpc_ast_copy(tree.get())};
    ASSERT_NE(copy, nullptr);
    // Guards the uses of children[1] below.
    ASSERT_EQ(copy->child_count, 3);
    EXPECT_EQ(mpc_ast_eq(copy.get(), tree.get()), 1);
    EXPECT_STREQ(copy->children[1]->contents, "42");
    EXPECT_EQ(copy->children[1]->state.pos, 7);
    EXPECT_EQ(copy->children[1]->state.col, 3);
    EXPECT_EQ(copy->state.pos, 6);
    // leaf now belongs to tree, which is still alive, so the pointer may be compared: the copy
    // must have made a node of its own.
    EXPECT_NE(copy->children[1], leaf);
    EXPECT_EQ(mpc_ast_copy(nullptr), nullptr);
}

// The limit hit inside expectation wrappers used to be hidden behind what they expected.
TEST(RecursionLimitReported, WinsOverWhatWasExpectedThere) {
    // Each '-' nests u once more, so the depth of the parse follows the length of the input, and a
    // adds one rule on top.
    named_parsers unary{"u", "a"};
    ASSERT_EQ(
        mpca_lang(
            MPCA_FLAG_DEFAULT, "u : '-' <u> | /[0-9]/ ; a : <u> ;", unary[0], unary[1], nullptr),
        nullptr);
    named_parsers calc{"number", "factor", "term", "expr", "line"};
    ASSERT_EQ(mpca_lang(MPCA_FLAG_DEFAULT,
                        " number : /[0-9]+/ ;                              "
                        " factor : '-' <factor> | <number> | '(' <expr> ')' ;"
                        " term   : <factor> (('*' | '/') <factor>)* ;      "
                        " expr   : <term> (('+' | '-') <term>)* ;          "
                        " line   : /^/ <expr> /$/ ;                        ",
                        calc[0],
                        calc[1],
                        calc[2],
                        calc[3],
                        calc[4],
                        nullptr),
              nullptr);
    const std::string limit = "<test>: error: Maximum recursion depth exceeded!\n";
    struct limit_case {
        mpc_parser* p;
        std::string in;
        std::string error; // empty: the parse succeeds
    };
    // Long runs of '-' must report the limit, short ones must parse or give the ordinary error.
    // With ten of them before 'x' the offending character is at column 11. In calc, 197 signs are
    // enough, and the " + 2" behind the number must not replace the limit with some other
    // complaint.
    const limit_case cases[] = {
        {unary[1], std::string(400,  '-') + "1",     limit},
        {unary[1], std::string(4000, '-') + "1",     limit},
        {unary[1], std::string(10,   '-') + "1",     ""   },
        {unary[1],
         std::string(10,             '-') + "x",
         "<test>:1:11: error: expected '-' or one of "
         "'0123456789' at 'x'\n"                          },
        {calc[4],  std::string(197,  '-') + "1",     limit},
        {calc[4],  std::string(197,  '-') + "1 + 2", limit},
        {calc[4],  std::string(5,    '-') + "1 + 2", ""   },
    };
    for (const auto& c : cases) {
        // Inputs run to 4001 characters, so only the first 20 are shown, and the size tells the
        // long ones apart.
        SCOPED_TRACE(c.in.substr(0, 20) + "... (" + std::to_string(c.in.size()) + ")");
        mpc_result r;
        // On success the tree has to be owned at once so that it is freed, and an expected error
        // then shows up as a mismatch with "".
        if (mpc_parse("<test>", c.in.c_str(), c.p, &r) != 0) {
            ast_ptr tree{static_cast<mpc_ast*>(r.output)};
            EXPECT_EQ(c.error, "");
            continue;
        }
        err_ptr e{r.error};
        cstr_ptr s{mpc_err_string(e.get())};
        EXPECT_EQ(s.get(), c.error);
    }
}

// Every build stops at an argument that must not be null, naming the function.
TEST(NullArgumentsDeathTest, EveryBuildNamesTheFunction) {
    // In this style the test program is run anew for each death check instead of going on from a
    // fork, which keeps the checks dependable if threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    parser_ptr p{mpc_char('a')};
    mpc_result r;
    // The statement runs in a child process, and the pattern is matched against what it writes to
    // stderr: the function's name, then later on the same line the argument at fault.
    EXPECT_DEATH((void)mpc_parse("<test>", "a", p.get(), nullptr), "mpc_parse.*r must not be null");
    EXPECT_DEATH((void)mpc_new(nullptr), "mpc_new.*name must not be null");
    EXPECT_DEATH((void)mpc_err_string(nullptr), "mpc_err_string.*x must not be null");
    EXPECT_DEATH((void)mpc_ast_new(nullptr, ""), "mpc_ast_new.*tag must not be null");
    EXPECT_DEATH((void)mpc_ast_eq(nullptr, nullptr), "mpc_ast_eq.*a must not be null");
    EXPECT_DEATH((void)mpc_ast_get_index(nullptr, "x"), "mpc_ast_get_index.*ast must not be null");
    EXPECT_DEATH((void)mpc_parse_file("<test>", nullptr, p.get(), &r),
                 "mpc_parse_file.*file must not be null");
    // The last null ends the list of parsers; the one before it is the grammar text being tested.
    EXPECT_DEATH((void)mpca_lang(MPCA_FLAG_DEFAULT, nullptr, nullptr),
                 "mpca_lang.*language must not be null");
    std::size_t length = 0;
    EXPECT_DEATH((void)mpc_ast_rule(nullptr, &length), "mpc_ast_rule.*a must not be null");
    EXPECT_DEATH(mpc_ast_print_json(nullptr, nullptr), "mpc_ast_print_json.*fp must not be null");
    EXPECT_DEATH(mpc_ast_print_dot(nullptr, nullptr), "mpc_ast_print_dot.*fp must not be null");
    EXPECT_DEATH((void)mpc_trace_printer_show(nullptr, "x"),
                 "mpc_trace_printer_show.*t must not be null");
    EXPECT_DEATH(mpc_trace_print(nullptr, nullptr), "mpc_trace_print.*step must not be null");
}

TEST(NullArguments, AcceptedOnesHaveDefinedResults) {
    // The calls up to mpc_cleanup must simply return, having nothing to release. The ones after it
    // that take a null object give null back, so calls can be chained without a test in between.
    mpc_delete(nullptr);
    mpc_soft_delete(nullptr);
    mpc_ast_delete(nullptr);
    mpc_err_delete(nullptr);
    mpc_input_delete(nullptr);
    mpc_trace_printer_delete(nullptr);
    mpc_cleanup(2, nullptr, nullptr);
    EXPECT_EQ(mpc_undefine(nullptr), nullptr);
    EXPECT_EQ(mpc_copy(nullptr), nullptr);
    EXPECT_EQ(mpc_ast_add_tag(nullptr, "x"), nullptr);
    EXPECT_EQ(mpc_ast_state(nullptr, mpc_state_new()), nullptr);
    EXPECT_EQ(mpcf_str_ast(nullptr), nullptr);
    EXPECT_EQ(mpcf_int(nullptr), nullptr);
    EXPECT_EQ(mpcf_escape(nullptr), nullptr);
    EXPECT_EQ(mpcf_strtrim(nullptr), nullptr);
    EXPECT_EQ(mpc_ast_traverse_start(nullptr, pre_order), nullptr);
    // A null text is the empty text, a null filename the empty name.
    parser_ptr end{mpc_eoi()};
    mpc_result r;
    ASSERT_EQ(mpc_parse(nullptr, nullptr, end.get(), &r), 1);
    // A null function in a parser stands for the neutral one.
    struct neutral_case {
        const char* name;
        mpc_parser* p;
        const char* in;
        const char* out;
    };
    // Each row builds its parser at once, as a raw pointer that the loop then takes over. "(null)"
    // in the last column means the parse succeeded with a null output, as when the 'b' is absent
    // and the null lift function supplies the value.
    const neutral_case neutral[] = {
        {"apply passes the output on", mpc_apply(mpc_char('a'), nullptr),         "a",                                                         "a"},
        {"apply_to too",                            mpc_apply_to(mpc_char('a'),                                      nullptr, nullptr),                "a", "a"},
        {"check accepts",                         mpc_check(mpc_char('a'),                                             ::free,                                                             nullptr,                                                                                           "no"), "a", "a"},
        {"check_with too",                      mpc_check_with(mpc_char('a'),::free,nullptr,nullptr, "no"), "a", "a"},
        {"fold as mpcf_null",
         mpc_and(2,                                    nullptr,   mpc_char('a'),                                                               mpc_lift(nullptr), ::free),
         "a", "(null)"},
        {"lift yields null",                     mpc_maybe_lift(mpc_char('b'),                                       nullptr),                                                    "a",                                                                                                                                                                                                      "(null)"},
        {"satisfy matches nothing",
         mpc_satisfy(nullptr),
         "a",                   "error: <test>:1:1: error: expected character satisfying function (nil) at 'a'\n"                                                              },
    };
    for (const auto& c : neutral) {
        SCOPED_TRACE(c.name);
        // Takes ownership before the parse; c.p stays usable as long as owned lives, which is
        // until the end of this round.
        parser_ptr owned{c.p};
        EXPECT_EQ(parse_text(c.p, c.in), c.out);
    }
    // A null child parser fails as an undefined one.
    parser_ptr hole{mpc_and(2, mpcf_strfold, mpc_char('a'), nullptr, ::free)};
    // 'a' matches first, so the failure comes in the middle of the sequence and the text already
    // made goes to ::free. The error carries no position and no expectation.
    EXPECT_EQ(parse_text(hole.get(), "ab"), "error: <test>: error: Parser Undefined!\n");
}

} // namespace
