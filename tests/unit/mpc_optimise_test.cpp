/*
 * Checks how mpc_optimise flattens nested alternatives and sequences and drops neutral leading
 * items, and how mpc_nodecount_unretained and mpc_stats count the nodes of a parser. Small
 * builders assemble a parser, which is then printed and counted, because the printed text alone
 * hides some kinds of node. A table of small shapes runs in a fixture whose shared parser has to
 * come out unchanged, and the deep tests build, rewrite, print and free long chains on a small
 * stack. A builder hands its arguments over to the parser it returns, so one parser_ptr at the
 * root frees the tree, while named parsers belong to named_parsers and outlive their users.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "capture.h"
#include "chains.h"
#include "mpc_internal.h"
#include "raii.h"
#include "small_stack.h"

namespace {

// mpc_print writes to standard output, so the text has to be captured there; it ends in a newline,
// which the expected strings include. A named parser passed in as the root shows its definition,
// while one met further down shows only its name, as in <r>.
std::string printed(mpc_parser* p) {
    return capture_stdout([&] { mpc_print(p); });
}

// The 1 makes the root count even when it is retained. Retained parsers below the root still count
// as nothing, so ('a' | <r> | 'z') gives 1 + 2 + 0 + 2 = 5.
int nodes(mpc_parser* p) {
    return mpc_nodecount_unretained(p, 1);
}

// A character parser is two nodes, an expectation wrapped around the match itself, which is why
// the node counts in these tests grow by two for a character.
mpc_parser* ch(char c) {
    return mpc_char(c);
}

mpc_parser* or2(mpc_parser* a, mpc_parser* b) {
    return mpc_or(2, a, b);
}

// A tree sequence: mpca_and folds the results with mpcf_fold_ast, which skips null results. That
// makes a leading mpc_pass neutral here.
mpc_parser* ast2(mpc_parser* a, mpc_parser* b) {
    return mpca_and(2, a, b);
}

// A text sequence: the results are joined by mpcf_strfold. The destructor travels through variable
// arguments, which are not converted to any declared type, so the cast has to give it the function
// type that mpc_and reads back.
mpc_parser* str2(mpc_parser* a, mpc_parser* b) {
    return mpc_and(2, mpcf_strfold, a, b, static_cast<mpc_dtor_fn>(::free));
}

// The neutral start of a text sequence: it succeeds without reading input and yields an empty
// string, which adds nothing when mpcf_strfold joins it to what follows.
mpc_parser* empty_str() {
    return mpc_lift(mpcf_ctor_str);
}

// One shape to optimise, with its printed text on both sides of the rewrite. Equal texts mean that
// the shape has to be left alone.
struct rewrite_case {
    const char* name;
    mpc_parser* (*build)(mpc_parser* r); // r: a shared named parser
    const char* before;
    const char* after;
    // Catches what the text cannot show, since apply and predictive print only their child. For
    // example (<:> 'a' 'b') is 6 nodes with plain characters but 7 when 'a' sits in a predictive
    // parser.
    int after_nodes;
};

// The lambdas capture nothing, so they convert to the plain function pointer in build. Together
// the rows pin down the rules: an or is opened only in first or last place, a sequence only into
// one with the same fold, and retained or empty parsers are not opened. A neutral start goes only
// from a sequence of two, which then becomes its second item, so (<:> 'a' 'b') keeps its pass
// while (<:> ('a' | 'b')) would not.
const rewrite_case rewrite_cases[] = {
    {"or chain to the right",
     [](mpc_parser*) { return or2(ch('a'), or2(ch('b'), or2(ch('c'), ch('d')))); },
     "('a' | ('b' | ('c' | 'd')))\n",                                                                                                 "('a' | 'b' | 'c' | 'd')\n",
     9                                                                                                                                                                      },
    {"or chain to the left",
     [](mpc_parser*) { return or2(or2(ch('a'), ch('b')), ch('c')); },
     "(('a' | 'b') | 'c')\n",                                                                                                         "('a' | 'b' | 'c')\n",
     7                                                                                                                                                                      },
    {"or chains on both sides",
     [](mpc_parser*) { return or2(or2(ch('a'), ch('b')), or2(ch('c'), ch('d'))); },
     "(('a' | 'b') | ('c' | 'd'))\n",                                                                                                 "('a' | 'b' | 'c' | 'd')\n",
     9                                                                                                                                                                      },
    {"middle or stays nested",
     [](mpc_parser*) { return mpc_or(3, ch('a'), or2(ch('b'), or2(ch('c'), ch('d'))), ch('e')); },
     "('a' | ('b' | ('c' | 'd')) | 'e')\n",                                                                                           "('a' | ('b' | 'c' | 'd') | 'e')\n",
     12                                                                                                                                                                     },
    {"retained or alternative stays",
     [](mpc_parser* r) { return or2(ch('a'), or2(r, ch('z'))); },
     "('a' | (<r> | 'z'))\n",                                                                                                         "('a' | <r> | 'z')\n",
     5                                                                                                                                                                      },
    {"empty or is not spliced",
     [](mpc_parser*) { return or2(ch('a'), mpc_or(0)); },
     "('a' | ())\n",                                                                                                                  "('a' | ())\n",
     4                                                                                                                                                                      },
    {"grammar sequence",
     [](mpc_parser*) { return ast2(ast2(ast2(mpc_pass(), ch('x')), ch('y')), ch('z')); },
     "(((<:> 'x') 'y') 'z')\n",                                                                                                       "('x' 'y' 'z')\n",
     7                                                                                                                                                                      },
    {"tree sequence nested at the end",
     [](mpc_parser*) { return ast2(ch('a'), ast2(ch('b'), ast2(ch('c'), ch('d')))); },
     "('a' ('b' ('c' 'd')))\n",                                                                                                       "('a' 'b' 'c' 'd')\n",
     9                                                                                                                                                                      },
    {"leading pass then an or",
     [](mpc_parser*) { return ast2(mpc_pass(), or2(ch('a'), or2(ch('b'), ch('c')))); },
     "(<:> ('a' | ('b' | 'c')))\n",                                                                                                   "('a' | 'b' | 'c')\n",
     7                                                                                                                                                                      },
    {"leading pass with a retained second",
     [](mpc_parser* r) { return ast2(mpc_pass(), r); },
     "(<:> <r>)\n",                                                                                                                   "(<:> <r>)\n",
     2                                                                                                                                                                      },
 // A sequence gives back what its items consumed when it fails: one that gives way to its
  // second item must not drop that where the item may fail after consuming input.
    {"leading pass then a count",
     [](mpc_parser*) { return ast2(mpc_pass(), mpca_count(2, ch('a'))); },
     "(<:> 'a'{2})\n",                                                                                                                "'a'{2}\n",
     3                                                                                                                                                                      },
    {"leading empty text then a count",
     [](mpc_parser*) { return str2(empty_str(), mpc_count(2, mpcf_strfold, ch('a'), ::free)); },
     "(<#> 'a'{2})\n",                                                                                                                "'a'{2}\n",
     3                                                                                                                                                                      },
    {"leading pass then a predictive parser stays",
     [](mpc_parser*) { return ast2(mpc_pass(), mpc_predictive(ast2(ch('a'), ch('b')))); },
     "(<:> ('a' 'b'))\n",                                                                                                             "(<:> ('a' 'b'))\n",
     8                                                                                                                                                                      },
    {"leading empty text then a check stays",
     [](mpc_parser*) {
         // The condition accepts whatever it is given, yet the pair stays, because the rewrite
         // goes by the kind of parser. A check can refuse after 'a' and 'b' have been consumed,
         // and then the sequence around it is what gives the input back.
         return str2(empty_str(),
                     mpc_check(
                         str2(ch('a'), ch('b')), ::free, [](mpc_val**) { return 1; }, "m"));
     },                                                                                              "(<#> ('a' 'b')->?)\n",
     "(<#> ('a' 'b')->?)\n",                                                                                                                                               8},
    {"leading pass then alternatives with a shared one stays",
     [](mpc_parser* r) { return ast2(mpc_pass(), or2(ch('a'), r)); },
     "(<:> ('a' | <r>))\n",                                                                                                           "(<:> ('a' | <r>))\n",
     5                                                                                                                                                                      },
    {"leading empty text then one or more of a predictive parser stays",
     [](mpc_parser*) {
         // One or more needs a first success. On the input "ac" the predictive pair consumes 'a',
         // fails at 'b' and does not step back, so the repetition fails with input consumed and
         // the outer sequence is still needed to return it.
         return str2(empty_str(), mpc_many1(mpcf_strfold, mpc_predictive(str2(ch('a'), ch('b')))));
     },                                                                                              "(<#> ('a' 'b')+)\n",
     "(<#> ('a' 'b')+)\n",                                                                                                                                                 9},
    {"leading pass then an option of a predictive parser",
     [](mpc_parser*) {
         // An option succeeds even when its inner parser fails, so the sequence around it has no
         // failure to undo and can give way. The 7 nodes are the option, the predictive parser,
         // the pair and two characters of two nodes.
         return ast2(mpc_pass(), mpca_maybe(mpc_predictive(ast2(ch('a'), ch('b')))));
     },                                                                                              "(<:> ('a' 'b')?)\n",
     "('a' 'b')?\n",                                                                                                                                                       7},
    {"leading pass then a refused predictive parser",
     [](mpc_parser*) { return ast2(mpc_pass(), mpca_not(mpc_predictive(ast2(ch('a'), ch('b'))))); },
     "(<:> ('a' 'b')!)\n",                                                                                                            "('a' 'b')!\n",
     7                                                                                                                                                                      },
    {"kept sequence joins the sequence around it",
     [](mpc_parser*) { return ast2(ast2(mpc_pass(), mpc_predictive(ch('a'))), ch('b')); },
     "((<:> 'a') 'b')\n",                                                                                                             "(<:> 'a' 'b')\n",
     7                                                                                                                                                                      },
    {"leading pass in a longer sequence",
     [](mpc_parser*) { return mpca_and(3, mpc_pass(), ch('a'), ch('b')); },
     "(<:> 'a' 'b')\n",                                                                                                               "(<:> 'a' 'b')\n",
     6                                                                                                                                                                      },
    {"named element is moved, not opened",
     [](mpc_parser* r) { return ast2(ch('a'), ast2(r, ch('b'))); },
     "('a' (<r> 'b'))\n",                                                                                                             "('a' <r> 'b')\n",
     5                                                                                                                                                                      },
    {"regex sequence",
     [](mpc_parser*) { return str2(str2(empty_str(), ch('x')), ch('y')); },
     "((<#> 'x') 'y')\n",                                                                                                             "('x' 'y')\n",
     5                                                                                                                                                                      },
    {"long regex sequence",
     [](mpc_parser*) {
         // Nesting on both sides at once: the left chain is opened down to its neutral start,
         // which is dropped, and the right pair is opened as the last item. The 13 nodes become 9,
         // as three sequences and the lift disappear.
         return str2(str2(str2(empty_str(), ch('a')), ch('b')), str2(ch('c'), ch('d')));
     },                                                                                              "(((<#> 'a') 'b') ('c' 'd'))\n",
     "('a' 'b' 'c' 'd')\n",                                                                                                                                                9},
    {"lift of another constructor stays",
     [](mpc_parser*) { return str2(mpc_lift(mpcf_ctor_null), ch('a')); },
     "(<#> 'a')\n",                                                                                                                   "(<#> 'a')\n",
     4                                                                                                                                                                      },
    {"other folds are never rewritten",
     [](mpc_parser*) {
         // mpcf_fst returns the first result, here that of the pass. Dropping the pass as neutral
         // would make the sequence return the text of 'a' instead, so only folds for which the
         // start is known to be neutral may be rewritten.
         return mpc_and(2,
                        mpcf_fst,
                        mpc_and(2, mpcf_fst, mpc_pass(), ch('a'), mpcf_dtor_null),
                        ch('b'),
                        mpcf_dtor_null);
     },                                                                                              "((<:> 'a') 'b')\n",
     "((<:> 'a') 'b')\n",                                                                                                                                                  7},
    {"text sequence inside a tree sequence stays",
     [](mpc_parser*) { return ast2(str2(ch('a'), ch('b')), ch('c')); },
     "(('a' 'b') 'c')\n",                                                                                                             "(('a' 'b') 'c')\n",
     8                                                                                                                                                                      },
    {"tree sequence inside a text sequence stays",
     [](mpc_parser*) { return str2(ch('a'), ast2(ch('b'), ch('c'))); },
     "('a' ('b' 'c'))\n",                                                                                                             "('a' ('b' 'c'))\n",
     8                                                                                                                                                                      },
    {"chains below other kinds",
     [](mpc_parser*) {
         // The walk has to go through the repetition and the apply to reach the alternatives. The
         // apply does not show in the text but does in the count: 1 + 1 + 1 + 3 * 2 = 9.
         return mpc_many(mpcf_fold_ast,
                         mpc_apply(or2(ch('a'), or2(ch('b'), ch('c'))), mpcf_str_ast));
     },                                                                                              "('a' | ('b' | 'c'))*\n",
     "('a' | 'b' | 'c')*\n",                                                                                                                                               9},
};

// GoogleTest makes a new fixture object for each test, so r is defined afresh and no test sees
// what another did to it.
class Optimise : public ::testing::Test {
  protected:
    // r is shared, defined as a nested or that must never be flattened from outside.
    named_parsers g{"r"};
    void SetUp() override {
        // The definition nests to the right, the very shape that mpc_optimise would flatten if it
        // were called on r itself or walked into it from a user.
        mpc_define(g[0], or2(ch('b'), or2(ch('c'), ch('d'))));
    }
    // Runs after the test body and before g is destroyed, so r can still be printed. If optimising
    // a user had reached into r, this would read ('b' | 'c' | 'd') instead.
    void TearDown() override {
        EXPECT_EQ(printed(g[0]), "('b' | ('c' | 'd'))\n");
    }
};

} // namespace

TEST_F(Optimise, RewriteTable) {
    for (const auto& c : rewrite_cases) {
        SCOPED_TRACE(c.name);
        // The parser takes r as a shared child and does not own it: p frees the rest of the tree
        // at the end of the round, and r is there for the next row.
        parser_ptr p{c.build(g[0])};
        // Checking the text before the rewrite tells a wrongly built or printed shape apart from a
        // wrong rewrite.
        EXPECT_EQ(printed(p.get()), c.before);
        mpc_optimise(p.get());
        EXPECT_EQ(printed(p.get()), c.after);
        EXPECT_EQ(nodes(p.get()), c.after_nodes);
        // A second pass finds nothing more to do.
        mpc_optimise(p.get());
        EXPECT_EQ(printed(p.get()), c.after);
        EXPECT_EQ(nodes(p.get()), c.after_nodes);
    }
}

TEST_F(Optimise, MergedSequencesShareOneDestructor) {
    // The three sequences are built with a destructor that does nothing, although mpcf_fold_ast
    // yields trees. After merging, the slots have to hold the destructor that belongs to the fold,
    // not copies of what was passed in.
    parser_ptr t{mpc_and(2,
                         mpcf_fold_ast,
                         mpc_and(2, mpcf_fold_ast, ch('a'), ch('b'), mpcf_dtor_null),
                         mpc_and(2, mpcf_fold_ast, ch('c'), ch('d'), mpcf_dtor_null),
                         mpcf_dtor_null)};
    mpc_optimise(t.get());
    ASSERT_EQ(t->type, MPC_TYPE_AND);
    ASSERT_EQ(t->data.and_.count, 4);
    EXPECT_EQ(t->data.and_.fold, mpcf_fold_ast);
    // A sequence of count items has count - 1 destructors: the last item has no later one whose
    // failure would require its result to be discarded. Four items therefore give slots 0 to 2.
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(t->data.and_.dtors[k], mpcf_ast_delete) << k;
    }

    parser_ptr s{str2(str2(str2(empty_str(), ch('x')), ch('y')), ch('z'))};
    // Slot 0 of the outermost sequence belongs to the result of the nested one. Making it differ
    // from the inner slots shows that merging sets them uniformly: afterwards slot 0 goes with
    // 'x', whose text has to be freed.
    s->data.and_.dtors[0] = mpcf_dtor_null;
    mpc_optimise(s.get());
    ASSERT_EQ(s->data.and_.count, 3);
    EXPECT_EQ(s->data.and_.fold, mpcf_strfold);
    EXPECT_EQ(s->data.and_.dtors[0], static_cast<mpc_dtor_fn>(::free));
    EXPECT_EQ(s->data.and_.dtors[1], static_cast<mpc_dtor_fn>(::free));

    parser_ptr g3{ast2(ast2(ast2(mpc_pass(), ch('x')), ch('y')), ch('z'))};
    mpc_optimise(g3.get());
    ASSERT_EQ(g3->data.and_.count, 3);
    EXPECT_EQ(g3->data.and_.dtors[0], mpcf_ast_delete);
    EXPECT_EQ(g3->data.and_.dtors[1], mpcf_ast_delete);
    // The first item is now the character 'x', wrapped in its expectation, and no longer the pass,
    // so the destructor slots checked above line up with 'x' and 'y'.
    EXPECT_EQ(g3->data.and_.parsers[0]->type, MPC_TYPE_EXPECT);
}

TEST_F(Optimise, RetainedParserIsRewrittenInPlace) {
    named_parsers h{"p"};
    mpc_parser* p = h[0];
    mpc_define(p, or2(ch('a'), or2(ch('b'), ast2(mpc_pass(), ch('c')))));
    // Locals are destroyed in reverse order, so user goes before h, which owns the parser that
    // user points to. Keep this order of declaration.
    parser_ptr user{or2(p, or2(ch('d'), ch('e')))};

    // Optimising the user leaves the shared parser alone.
    mpc_optimise(user.get());
    EXPECT_EQ(printed(user.get()), "(<p> | 'd' | 'e')\n");
    EXPECT_EQ(printed(p), "('a' | ('b' | (<:> 'c')))\n");

    // Called on the named parser directly, the rewrite does apply, since being retained protects a
    // parser only when it is reached from outside. The last alternative loses its pass and becomes
    // plain 'c' as well.
    mpc_optimise(p);
    EXPECT_EQ(printed(p), "('a' | 'b' | 'c')\n");
    EXPECT_EQ(p->retained, 1);
    EXPECT_STREQ(p->name, "p");
    // Users hold the address of p, so the rewrite has to change the node in place; a replacement
    // node would leave this pointer behind.
    EXPECT_EQ(user->data.or_.parsers[0], p);
    EXPECT_EQ(printed(user.get()), "(<p> | 'd' | 'e')\n");
}

TEST_F(Optimise, RetainedSequenceBecomesItsSecondElement) {
    named_parsers h{"seq"};
    // Here the root itself gives way to its second item. The contents of ('x' 'y') have to move
    // into the named node, which keeps its own name and retained mark instead of taking those of
    // the unnamed pair.
    mpc_define(h[0], ast2(mpc_pass(), ast2(ch('x'), ch('y'))));
    mpc_optimise(h[0]);
    EXPECT_EQ(printed(h[0]), "('x' 'y')\n");
    EXPECT_STREQ(h[0]->name, "seq");
    EXPECT_EQ(h[0]->retained, 1);
}

// Covers the parser kinds one at a time, with a child of known size: a pass is one node, so a
// wrapper around it gives 2.
TEST(NodeCount, KindsAndRetainedChildren) {
    struct count_case {
        const char* name;
        mpc_parser* p;
        int count;
    };
    // Created but not defined, which is enough to make it retained. It can appear in several
    // cases, and even twice in one, because deleting a user leaves it alone.
    mpc_parser* shared = mpc_new("shared");
    // The parsers are only counted and deleted, not run, so the null callbacks are never called. A
    // shared child adds nothing: the or gives 1 + 1 + 0 + 2 = 4, and the and gives 1 + 0 + 1 + 0 =
    // 2.
    const count_case cases[] = {
        {"pass",                      mpc_pass(),                   1},
        {"state",                     mpc_state(),                  1},
        {"lift",                      mpc_lift(mpcf_ctor_str),      1},
        {"char",                      mpc_char('a'),                2},
        {"soi",                       mpc_soi(),                    2},
        {"apply",                     mpc_apply(mpc_pass(),         mpcf_free),2},
        {"apply_to",                           mpc_apply_to(mpc_pass(),                                              nullptr,nullptr), 2},
        {"predictive",                   mpc_predictive(mpc_pass()),                                              2                                                 },
        {"not",mpc_not(mpc_pass(),::free),2},
        {"maybe",                           mpc_maybe(mpc_pass()),                                                                                    2                                                                                                                                                                       },
        {"many",                     mpc_many(mpcf_strfold,  mpc_pass()),2},
        {"many1",                      mpc_many1(mpcf_strfold,         mpc_pass()),2},
        {"count",                           mpc_count(2,                                                 mpcf_strfold,mpc_pass(), ::free), 2},
        {"check",                          mpc_check(mpc_pass(),                                                      ::free,                                                    nullptr, "m"), 2},
        {"check_with",               mpc_check_with(mpc_pass(),::free,nullptr, nullptr, "m"), 2},
        {"expect",                           mpc_expect(mpc_pass(),                                                 "x"),2},
        {"shared child",                    mpc_many(mpcf_strfold,                                            shared),1},
        {"or",                mpc_or(3,     mpc_pass(),shared, mpc_char('x')), 4},
        {"and",                    mpca_and(3,                                            shared,mpc_pass(), shared), 2},
        {"empty or",                    mpc_or(0), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // These roots are not retained, so the second argument makes no difference to them. It
        // matters only for a retained root, as the two checks after the loop show.
        EXPECT_EQ(mpc_nodecount_unretained(c.p, 0), c.count);
        EXPECT_EQ(mpc_nodecount_unretained(c.p, 1), c.count);
        mpc_delete(c.p);
    }
    EXPECT_EQ(mpc_nodecount_unretained(shared, 0), 0);
    EXPECT_EQ(mpc_nodecount_unretained(shared, 1), 1);
    // Has to come after the loop, since the cases that use it are counted and deleted there.
    mpc_delete(shared);
}

TEST(Stats, PrintsTheNodeCount) {
    named_parsers g{"two_pass", "two_char"};
    // Two passes give 1 + 1 + 1 = 3 nodes, and two characters give 1 + 2 + 2 = 5, so the two
    // definitions cannot be mistaken for each other in the output.
    mpc_define(g[0], or2(mpc_pass(), mpc_pass()));
    mpc_define(g[1], or2(ch('a'), ch('b')));
    parser_ptr outer{or2(g[0], mpc_pass())};
    parser_ptr only{mpc_many(mpcf_strfold, g[1])};

    EXPECT_EQ(capture_stdout([&] { mpc_stats(g[0]); }), "Stats\n=====\nNode Count: 3\n");
    EXPECT_EQ(capture_stdout([&] { mpc_stats(g[1]); }), "Stats\n=====\nNode Count: 5\n");
    // mpc_stats reported 3 for this same parser: it counts a retained root, while the plain count
    // with 0 skips it.
    EXPECT_EQ(mpc_nodecount_unretained(g[0], 0), 0);
    // The named child is left out here: the or and its pass make 2. In the same way, the
    // repetition over two_char is just 1.
    EXPECT_EQ(capture_stdout([&] { mpc_stats(outer.get()); }), "Stats\n=====\nNode Count: 2\n");
    EXPECT_EQ(capture_stdout([&] { mpc_stats(only.get()); }), "Stats\n=====\nNode Count: 1\n");
}

namespace {

// What a chain of n links flattens into, and how the compilers build one.
struct flat_case {
    const char* name;
    std::size_t n;
    mpc_parser* (*build)(std::size_t n); // n + 1 elements once flat
    // The kind the root has to have after flattening; it also decides whether the count is read
    // from the sequence or the alternatives.
    mpc_kind kind;
    const char* first; // the elements' printed texts: the first, then every other
    const char* rest;
    mpc_dtor_fn dtor; // sequences: what every element gets
};

// A chain from the links, as chains.h builds it.
template <chain_link L>
mpc_parser* chain_of(std::size_t n) {
    // The link kind is a template argument, so an instantiation is a plain function of n and fits
    // the build pointer, which could not hold a lambda that captures the kind.
    return make_chain(links_of(L, n));
}

// Sequences the way the regex and grammar compilers build them: from a neutral start, one
// element after another.
mpc_parser* regex_sequence(std::size_t n) {
    // Starts as (<#> 'a'), and a step wraps what is there as the first item of a new pair. With n
    // = 2 that is (((<#> 'a') 'b') 'b'), which flattens to the 3 items ('a' 'b' 'b').
    mpc_parser* p = str2(empty_str(), ch('a'));
    for (std::size_t k = 0; k < n; k++) {
        p = str2(p, ch('b'));
    }
    return p;
}

mpc_parser* grammar_sequence(std::size_t n) {
    // The same nesting to the left for trees, with a pass as the neutral start. It adds no item to
    // the flat result, so n steps still give n + 1 items.
    mpc_parser* p = ast2(mpc_pass(), ch('a'));
    for (std::size_t k = 0; k < n; k++) {
        p = ast2(p, ch('b'));
    }
    return p;
}

// clang-format off
const flat_case flat_cases[] = {
    {"alternatives nested to the right", 1000000, chain_of<chain_link::or_last>,        MPC_TYPE_OR,  "'b'", "'b'", nullptr},
    {"alternatives nested to the left",  100000,  chain_of<chain_link::or_first>,       MPC_TYPE_OR,  "'a'", "'b'", nullptr},
    {"tree alternatives",                100000,  chain_of<chain_link::tree_or_last>,   MPC_TYPE_OR,  "'b'", "'b'", nullptr},
    {"text sequence to the left",        100000,  chain_of<chain_link::and_first>,      MPC_TYPE_AND, "'a'", "'b'", ::free},
    {"text sequence to the right",       100000,  chain_of<chain_link::and_last>,       MPC_TYPE_AND, "'b'", "'b'", ::free},
    {"tree sequence to the left",        100000,  chain_of<chain_link::tree_and_first>, MPC_TYPE_AND, "'a'", "'b'", mpcf_ast_delete},
    {"tree sequence to the right",       100000,  chain_of<chain_link::tree_and_last>,  MPC_TYPE_AND, "'b'", "'b'", mpcf_ast_delete},
    {"regex compiler's sequence",        1000000, regex_sequence,                       MPC_TYPE_AND, "'a'", "'b'", ::free},
    {"grammar compiler's sequence",      100000,  grammar_sequence,                     MPC_TYPE_AND, "'a'", "'b'", mpcf_ast_delete},
};
// clang-format on

} // namespace

// Chains of two-element steps, up to a million, flatten into one parser of as many elements and
// one, on a stack far too small for a call per level.
TEST(OptimiseDeep, ChainsFlattenIntoOneParser) {
    for (const auto& c : flat_cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.n;
        // The parser lives and dies inside the lambda, so building, printing and freeing it also
        // have to manage on the small stack. A failed ASSERT in the lambda leaves only the lambda;
        // the loop then goes on with the next chain.
        ASSERT_TRUE(on_small_stack([&] {
            parser_ptr p{c.build(n)};
            mpc_optimise(p.get());
            ASSERT_EQ(p->type, c.kind);
            const bool sequence = c.kind == MPC_TYPE_AND;
            const int count = sequence ? p->data.and_.count : p->data.or_.count;
            ASSERT_EQ(count, static_cast<int>(n + 1));
            // One node for the parser itself and two for each character. For n = 1000000 that is 1
            // + 2 * 1000001 = 2000003.
            EXPECT_EQ(nodes(p.get()), 1 + 2 * count);
            // Which element is last depends on the way the chain nests.
            const bool last_is_a = std::string_view(c.first) == "'b'";
            // The expected text is put together in a loop, without nesting. A chain to the right
            // with n = 2 gives ('b' | 'b' | 'a'), since its innermost 'a' ends up last; one to the
            // left gives ('a' | 'b' | 'b').
            std::string expected = std::string("(") + c.first;
            for (std::size_t k = 1; k <= n; k++) {
                expected += sequence ? " " : " | ";
                expected += k == n && last_is_a ? "'a'" : c.rest;
            }
            expected += ")\n";
            // Comparing by position keeps a failure readable: the texts run to several megabytes
            // for the longest chains, and npos means that they do not differ.
            EXPECT_EQ(first_difference(printed(p.get()), expected), std::string::npos);
            // Alternatives have no destructors, so the loop does not start for them. The ASSERT
            // stops at the first wrong slot, where an EXPECT could report up to a million.
            for (int k = 0; sequence && k + 1 < count; k++) {
                ASSERT_EQ(p->data.and_.dtors[k], c.dtor) << k;
            }
        }));
    }
}

// Chains that nothing flattens come out as they went in, however deep.
TEST(OptimiseDeep, ChainsWithNothingToFlattenStayAsTheyAre) {
    // Kinds with a single child. There is no list to splice into, but the walk still has to go
    // down through them to look for chains below.
    const chain_link kept[] = {chain_link::apply,
                               chain_link::apply_to,
                               chain_link::predictive,
                               chain_link::not_,
                               chain_link::maybe,
                               chain_link::many,
                               chain_link::many1,
                               chain_link::count,
                               chain_link::check,
                               chain_link::check_with,
                               chain_link::expect};
    for (const chain_link l : kept) {
        // The table is indexed by the value of the link, so its rows have to stay in the order of
        // the enumeration.
        SCOPED_TRACE(link_infos[static_cast<std::size_t>(l)].name);
        const auto links = links_of(l, 100000);
        ASSERT_TRUE(on_small_stack([&] {
            parser_ptr p{make_chain(links)};
            mpc_optimise(p.get());
            // The expected count and text are worked out from the list of links, not from the
            // parser, so they do not depend on the code under test.
            EXPECT_EQ(nodes(p.get()), chain_nodes(links));
            EXPECT_EQ(first_difference(printed(p.get()), chain_text(links) + "\n"),
                      std::string::npos);
        }));
    }
}

// Sequences and alternatives in turn, a million deep: nothing to splice, everything walked.
TEST(OptimiseDeep, AlternatingSequencesAndAlternatives) {
    std::vector<chain_link> links;
    for (std::size_t k = 0; k < 1000000; k++) {
        // Both links put the rest of the chain where a splice could happen, last in an or and
        // first in a sequence. Only the change of kind from one level to the next prevents it.
        links.push_back(k % 2 == 0 ? chain_link::or_last : chain_link::and_first);
    }
    ASSERT_TRUE(on_small_stack([&] {
        parser_ptr p{make_chain(links)};
        mpc_optimise(p.get());
        EXPECT_EQ(nodes(p.get()), chain_nodes(links));
        EXPECT_EQ(first_difference(printed(p.get()), chain_text(links) + "\n"), std::string::npos);
        // Runs the statistics inside the lambda too, so the counting behind them also has to cope
        // with a million levels on the small stack.
        EXPECT_EQ(capture_stdout([&] { mpc_stats(p.get()); }),
                  "Stats\n=====\nNode Count: " + std::to_string(chain_nodes(links)) + "\n");
    }));
}
