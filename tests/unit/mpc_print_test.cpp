/*
 * Checks the notation that mpc_print writes to standard output, and the results, messages and
 * callback calls of mpc_test_pass and mpc_test_fail. The table tests build a parser from a row,
 * capture what is printed and compare it with the row's text and a newline, once for the wrapped
 * form and once for the primitive inside it. Other tests cover named and retained parsers and very
 * deep chains on a small stack. The last test counts callback calls in two globals, which must be
 * reset before each row.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "chains.h"
#include "mpc_internal.h"
#include "raii.h"
#include "small_stack.h"

namespace {

// The text includes the newline that mpc_print adds at the end, so callers append "\n" to what
// they expect.
std::string printed(mpc_parser* p) {
    return capture_stdout([&] { mpc_print(p); });
}

// The result is still the wrapped form, so printing it gives the wrapper's text with the character
// unescaped.
mpc_parser* ch(char c) {
    return mpc_char(c);
}

// This callback and the three below serve as arguments for constructors. The parsers built with
// them are printed and not run, so what they return plays no part.
int accept_all(mpc_val**) {
    return 1;
}

int accept_all_with(mpc_val**, void*) {
    return 1;
}

int never(char) {
    return 0;
}

mpc_val* keep_to(mpc_val* x, void*) {
    return x;
}

// A pointer of exactly the destructor type, which matters for mpc_and, where the destructors are
// variadic arguments and get no conversion. At namespace scope it can be used by the lambdas in
// the tables without a capture, and they need to be captureless to become function pointers.
constexpr mpc_dtor_fn heap_free = ::free;

struct print_case {
    const char* name;
    // Builds a new parser for the test that calls it, which then owns it; the table itself holds
    // no parser.
    mpc_parser* (*build)();
    const char* text;
};

// What the constructors return: primitives come inside their expectation wrapper.
const print_case wrapped_cases[] = {
    {"pass",         [] { return mpc_pass(); },                                                "<:>"                                                             },
    {"fail",         [] { return mpc_fail("no"); },                                            "<!>"                                                             },
    {"lift",         [] { return mpc_lift(mpcf_ctor_str); },                                   "<#>"                                                             },
    {"lift_val",     [] { return mpc_lift_val(nullptr); },                                     ""                                                                },
    {"state",        [] { return mpc_state(); },                                               "<S>"                                                             },
    {"undefined",    [] { return mpc_undefined(); },                                           "<?>"                                                             },
    {"anchor",       [] { return mpc_anchor(mpc_boundary_anchor); },                           "anchor"                                                          },
    {"boundary",     [] { return mpc_boundary(); },                                            "word boundary"                                                   },
    {"any",          [] { return mpc_any(); },                                                 "any character"                                                   },
    {"char",         [] { return ch('a'); },                                                   "'a'"                                                             },
    {"newline char", [] { return ch('\n'); },                                                  "'\n'"                                                            },
    {"range",        [] { return mpc_range('0', '9'); },                                       "character between '0' and '9'"                                   },
    {"oneof",        [] { return mpc_oneof("ab"); },                                           "one of 'ab'"                                                     },
    {"noneof",       [] { return mpc_noneof("\"/"); },                                         "none of '\"/'"                                                   },
    {"string",       [] { return mpc_string("let"); },                                         "\"let\""                                                         },
    {"soi",          [] { return mpc_soi(); },                                                 "start of input"                                                  },
    {"eoi",          [] { return mpc_eoi(); },                                                 "end of input"                                                    },
    {"expect",       [] { return mpc_expect(mpc_oneof("0123456789"), "digit"); },              "digit"                                                           },
    {"apply",        [] { return mpc_apply(ch('a'), mpcf_free); },                             "'a'"                                                             },
    {"apply_to",     [] { return mpc_apply_to(ch('a'), keep_to, nullptr); },                   "'a'"                                                             },
    {"predictive",   [] { return mpc_predictive(ch('a')); },                                   "'a'"                                                             },
    {"not",          [] { return mpc_not(ch('a'), heap_free); },                               "'a'!"                                                            },
    {"maybe",        [] { return mpc_maybe(ch('a')); },                                        "'a'?"                                                            },
    {"many",         [] { return mpc_many(mpcf_strfold, ch('a')); },                           "'a'*"                                                            },
    {"many1",        [] { return mpc_many1(mpcf_strfold, ch('a')); },                          "'a'+"                                                            },
    {"count",        [] { return mpc_count(3, mpcf_strfold, mpc_any(), heap_free); },          "any character{3}"                                                },
    {"check",        [] { return mpc_check(ch('a'), heap_free, accept_all, "m"); },            "'a'->?"                                                          },
    {"check_with",
     [] { return mpc_check_with(ch('a'), heap_free, accept_all_with, nullptr, "m"); },
     "'a'->?"                                                                                                                                                    },
    {"and",
     [] { return mpc_and(3, mpcf_strfold, ch('a'), ch('b'), ch('c'), heap_free, heap_free); },
     "('a' 'b' 'c')"                                                                                                                                             },
    {"or",           [] { return mpc_or(2, ch('a'), ch('b')); },                               "('a' | 'b')"                                                     },
    {"single or",    [] { return mpc_or(1, ch('a')); },                                        "('a')"                                                           },
    {"empty or",     [] { return mpc_or(0); },                                                 "()"                                                              },
    {"empty and",    [] { return mpc_and(0, mpcf_strfold); },                                  "()"                                                              },
    {"nested",
     [] {
         // The three branches print as a repeated and, a counted or and a plain and, joined by " |
         // ". In the last one the lift_val in the middle prints nothing, but the separators around
         // it are still written, which gives two spaces between "start of input" and "end of
         // input".
         return mpc_or(
             3,
             mpc_many(mpcf_strfold,
                      mpc_and(2, mpcf_strfold, ch('a'), mpc_maybe(ch('b')), heap_free)),
             mpc_count(2, mpcf_strfold, mpc_or(2, ch('c'), mpc_not(ch('d'), heap_free)), heap_free),
             mpc_and(
                 3, mpcf_fst, mpc_soi(), mpc_lift_val(nullptr), mpc_eoi(), heap_free, heap_free));
     },                                                                                        "(('a' 'b'?)* | ('c' | 'd'!){2} | (start of input  end of input))"},
};

// The primitives themselves, without the wrapper, in the escaped forms.
const print_case raw_cases[] = {
    {"char",              [] { return ch('x'); },                         "'x'"                  },
    {"char newline",      [] { return ch('\n'); },                        "'\\n'"                },
    {"char double quote", [] { return ch('"'); },                         "'\\\"'"               },
    {"char single quote", [] { return ch('\''); },                        "'\\''"                },
    {"char backslash",    [] { return ch('\\'); },                        "'\\\\'"               },
    {"oneof",             [] { return mpc_oneof("a\tb\\"); },             "[a\\tb\\\\]"          },
    {"noneof",            [] { return mpc_noneof("\"\r"); },              "[^\\\"\\r]"           },
    {"range",             [] { return mpc_range('\a', 'z'); },            "[\\a-z]"              },
    {"range plain",       [] { return mpc_range('0', '9'); },             "[0-9]"                },
    {"string",            [] { return mpc_string("say \"hi\"\n"); },      "\"say \\\"hi\\\"\\n\""},
    {"string high bytes", [] { return mpc_string("\xc3\xa9\v"); },        "\"\xc3\xa9\\v\""      },
    {"any",               [] { return mpc_any(); },                       "<.>"                  },
    {"satisfy",           [] { return mpc_satisfy(never); },              "<f>"                  },
    {"anchor",            [] { return mpc_anchor(mpc_boundary_anchor); }, "<@>"                  },
    {"soi",               [] { return mpc_soi(); },                       ""                     },
    {"eoi",               [] { return mpc_eoi(); },                       ""                     },
};

} // namespace

// A wrapper prints its expected text in place of its content: the oneof over ten digits appears as
// just "digit". Combinators have no such text and print their children, followed by a suffix such
// as * or {3}, or in parentheses for and and or.
TEST(Print, NotationOfEachKind) {
    for (const auto& c : wrapped_cases) {
        SCOPED_TRACE(c.name);
        parser_ptr p{c.build()};
        EXPECT_EQ(printed(p.get()), std::string(c.text) + "\n");
    }
}

TEST(Print, PrimitivesAreEscaped) {
    for (const auto& c : raw_cases) {
        SCOPED_TRACE(c.name);
        // Owns the wrapper and, through it, the primitive. The inner pointer is borrowed for
        // printing and must not be deleted.
        parser_ptr p{c.build()};
        ASSERT_EQ(p->type, MPC_TYPE_EXPECT);
        // Skipping the wrapper brings out the primitive's own notation, where a newline becomes a
        // backslash and an n, while the wrapped form above prints it raw. For soi and eoi the text
        // is empty and the newline alone remains.
        EXPECT_EQ(printed(p->data.expect.parser), std::string(c.text) + "\n");
    }
}

TEST(Print, NamedParsersInsideAppearByName) {
    named_parsers g{"a", "b", "r"};
    mpc_define(g[0], ch('a'));
    mpc_define(g[1], ch('b'));
    mpc_define(g[2], mpc_or(2, g[0], g[1]));
    // The parser handed to mpc_print is shown by its definition, even though it has a name. Named
    // parsers below it are shown as <name> and not opened, which also keeps the output finite when
    // rules refer to each other.
    EXPECT_EQ(printed(g[2]), "(<a> | <b>)\n");
    EXPECT_EQ(printed(g[0]), "'a'\n");

    parser_ptr user{mpc_and(2, mpcf_strfold, g[2], mpc_many(mpcf_strfold, g[2]), heap_free)};
    EXPECT_EQ(printed(user.get()), "(<r> <r>*)\n");
    // The second argument decides about the root: 0 treats it like an inner node and prints its
    // name, 1 opens its definition. Neither call adds the newline that mpc_print does.
    EXPECT_EQ(capture_stdout([&] { mpc_print_unretained(g[2], 0); }), "<r>");
    EXPECT_EQ(capture_stdout([&] { mpc_print_unretained(g[2], 1); }), "(<a> | <b>)");

    named_parsers u{"later"};
    // The root is opened here as well, so an undefined rule prints the mark for undefined and not
    // its name.
    EXPECT_EQ(printed(u[0]), "<?>\n");
}

TEST(Print, RetainedWithoutNameIsAnon) {
    mpc_parser* x = mpc_undefined();
    // Set by hand, since mpc_new gives a retained parser a name as well. Inside another parser it
    // must be printed as a placeholder; as the root it is printed by its kind.
    x->retained = 1;
    parser_ptr user{mpc_or(2, x, ch('c'))};
    EXPECT_EQ(printed(user.get()), "(<anon> | 'c')\n");
    EXPECT_EQ(printed(x), "<?>\n");
    // The or has to go first. Its release stops at x because x is retained, but it reads x to find
    // that out, so deleting x before it would leave it looking at freed memory.
    user.reset();
    mpc_delete(x);
}

// Chains of every kind, and a million levels of every kind in turn, print as they were built, on
// a stack far too small for a call per level.
TEST(Print, DeepChainsOnASmallStack) {
    std::vector<std::vector<chain_link>> chains;
    for (int k = 0; k < link_kinds; k++) {
        chains.push_back(links_of(static_cast<chain_link>(k), 100000));
    }
    chains.push_back(mixed_links(1000000));
    for (const auto& links : chains) {
        // The trace gives the kind of the first link and the length. The mixed chain also shows
        // just its first kind, and is recognised by its length of 1000000.
        SCOPED_TRACE(testing::Message() << link_infos[static_cast<std::size_t>(links[0])].name
                                        << " x " << links.size());
        ASSERT_TRUE(on_small_stack([&] {
            // Declared inside the lambda, so that the release of the chain happens on the small
            // stack too.
            parser_ptr p{make_chain(links)};
            // Comparing a position instead of the two texts keeps a failure readable: it reports
            // one index, not strings with up to a million levels in them. The value npos means
            // that no difference was found.
            EXPECT_EQ(first_difference(printed(p.get()), chain_text(links) + "\n"),
                      std::string::npos);
        }));
    }
}

namespace {

// Calls of counting_free and show_text since the last reset. They are globals because these
// callbacks receive the value and nothing else, so there is no argument through which a counter
// could be passed.
int destroyed = 0;
int shown = 0;

// Returns 1 for equal texts, the reverse of strcmp, whose 0 means equal.
int text_eq(const void* output, const void* expected) {
    return std::strcmp(static_cast<const char*>(output), static_cast<const char*>(expected)) == 0;
}

// Counts and also really frees, as the output of the parse is heap text that nobody else releases.
void counting_free(mpc_val* x) {
    destroyed++;
    std::free(x);
}

// Writes the bare text. The words "Got" and "Expected" and the line breaks in the expected output
// come from the routine that calls it.
void show_text(const void* x) {
    shown++;
    std::fputs(static_cast<const char*>(x), stdout);
}

struct routine_case {
    bool pass; // mpc_test_pass, else mpc_test_fail
    const char* input;
    const char* expected;
    int result;
    const char* out;
    // Expected calls of the destructor: 1 in the rows where the parse succeeds, 0 where it fails,
    // because a failed parse has no output to dispose of.
    int destroyed;
    // Expected calls of the printer: 2 when a pass test gets the wrong output, one for the actual
    // and one for the expected value, and 0 otherwise.
    int shown;
};

// In the second row "aa" parses to "aa", which differs from "aaa": the pass test returns 0, shows
// both texts and destroys the one output. With "b" the parse fails and the pass test prints the
// error instead. The fail test turns the results round, so a failed parse or a different output
// gives 1, and it prints nothing even when it returns 0.
constexpr routine_case routine_cases[] = {
    {true,  "aa", "aa",  1, "",                                                        1, 0},
    {true,  "aa", "aaa", 0, "Got aa\nExpected aaa\n",                                  1, 2},
    {true,  "b",  "a",   0, "<test>:1:1: error: expected one or more of 'a' at 'b'\n", 0, 0},
    {false, "b",  "a",   1, "",                                                        0, 0},
    {false, "aa", "aa",  0, "",                                                        1, 0},
    {false, "aa", "a",   1, "",                                                        1, 0},
};

} // namespace

TEST(TestRoutines, PassAndFail) {
    parser_ptr p{mpc_many1(mpcf_strfold, ch('a'))};
    for (const auto& c : routine_cases) {
        SCOPED_TRACE(std::string(c.pass ? "pass " : "fail ") + c.input + " vs " + c.expected);
        // The counters carry over from the row before, so without this reset the second row would
        // see its own calls added to those of the first.
        destroyed = 0;
        shown = 0;
        // Neither routine result in the table is -1, so a body that did not run to its end cannot
        // pass for a 0 or a 1.
        int result = -1;
        // The capture covers just the call. The expectations follow after it ends, so their own
        // failure messages are not swallowed by the captured streams.
        const captured got = capture_both([&] {
            result =
                c.pass
                    ? mpc_test_pass(p.get(), c.input, c.expected, text_eq, counting_free, show_text)
                    : mpc_test_fail(
                          p.get(), c.input, c.expected, text_eq, counting_free, show_text);
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(got.out, c.out);
        // Parse errors are part of the report on standard output, so standard error has to stay
        // empty even in the row where the parse fails.
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(destroyed, c.destroyed);
        EXPECT_EQ(shown, c.shown);
    }
}
