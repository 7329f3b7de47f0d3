// Grammar checks: each kind of problem from a table of grammars with the exact messages, the
// forms of the call agreeing, the checks agreeing with what a compiled grammar does when it runs,
// and grammars of any width and length checked on a small stack.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "raii.h"
#include "small_stack.h"

namespace {

// Closes the variadic parser lists below. Its type is mpc_parser*, so the callee reads a pointer
// of the type it expects, which a bare NULL passed through an ellipsis need not give.
constexpr mpc_parser* end_of_list = nullptr;

// Lets a unique_ptr own what a check returns. unique_ptr doesn't call the deleter for a null
// pointer, so a null result needs no test here.
struct problems_deleter {
    void operator()(mpca_problems* p) const noexcept {
        mpca_problems_delete(p);
    }
};
using problems_ptr = std::unique_ptr<mpca_problems, problems_deleter>;

// listing indexes this table with the kind of a problem, so the entries must stand in the numeric
// order of the mpca_problem kinds. A kind added or moved there needs the same change here, or the
// listings show the wrong word or read past the end.
constexpr const char* kind_names[] = {"syntax",
                                      "not_passed",
                                      "not_defined",
                                      "defined_not_passed",
                                      "no_such_position",
                                      "invalid_regex",
                                      "defined_twice",
                                      "left_recursion",
                                      "empty_loop"};

// One line a problem: its kind, its rule and its message. The place the record gives must be the
// one its message begins with.
std::string listing(const mpca_problems* found) {
    // A null result gets a text of its own, so it can't pass for a result with no problems, which
    // lists as the empty string.
    if (found == nullptr) {
        return "(null)";
    }
    std::string out;
    for (int k = 0; k < found->count; ++k) {
        const mpca_problem& p = found->problems[k];
        const std::string message = p.message;
        // The head is what stands before ": error: ". For "<mpca_lang>:1:5: error: rule ..." it is
        // "<mpca_lang>:1:5".
        const std::size_t place = message.find(": error: ");
        const std::string head = message.substr(0, place);
        // Rebuilds the head from the input's name, which runs to the first colon, and the record's
        // row and col. With row 1 and col 5 that gives "<mpca_lang>:1:5". An input name with a
        // colon in it would be cut short here. A row of 0 marks a problem with no place in the
        // text, such as a parser passed but neither used nor defined, and then there is nothing to
        // compare.
        const std::string expected_head = p.row > 0 ? std::string(head.substr(0, head.find(':'))) +
                                                          ":" + std::to_string(p.row) + ":" +
                                                          std::to_string(p.col)
                                                    : head;
        EXPECT_EQ(head, expected_head) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        // A syntax problem belongs to no rule, so its rule is empty and its line has two spaces
        // before the bar, as the expected texts for that kind do.
        out += std::string(kind_names[p.kind]) + " " + p.rule + " | " + message + "\n";
    }
    return out;
}

// The problems of a grammar for the rules a and b, passed in that order.
std::string check_ab(const char* grammar) {
    // The order here fixes the positions: in the grammar <0> means a and <1> means b. Both are
    // passed each time, so a case that leaves b out of its grammar also gets a not_defined line
    // for it.
    named_parsers g{"a", "b"};
    const problems_ptr found{mpca_check(MPCA_FLAG_DEFAULT, grammar, g[0], g[1], end_of_list)};
    return listing(found.get());
}

// One row of a table run by expect_cases. The problems field is the whole listing, one line per
// problem in the order reported, and is empty for a grammar that has none.
struct check_case {
    const char* what; // the case, in words
    const char* grammar;
    const char* problems;
};

// Runs each case through check_ab and compares the whole listing, so an extra problem fails a case
// just as an absent one does. The trace names the case and its grammar, and the loop goes on after
// a mismatch.
void expect_cases(const std::vector<check_case>& cases) {
    for (const check_case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.grammar);
        EXPECT_EQ(check_ab(c.grammar), c.problems);
    }
}

// --- Each kind, with its messages ---------------------------------------------------------------

TEST(GrammarCheck, NamesAgainstTheParsersPassed) {
    // Rows and columns count from 1: in "a : <num> ;" the reference opens at column 5. Leading
    // zeros are dropped, so <007> and the later <7> are one problem, while a number of twenty
    // digits is kept as written. In the last case <1> and <b> both mean b, so the one report for b
    // stands at column 13, where <1> is.
    expect_cases({
        {"used, not passed",
         "a : <num> ; b : 'x' ;",                        "not_passed num | <mpca_lang>:1:5: error: rule 'num' is used but was not passed\n"},
        {"used and passed, not defined",
         "a : 'x' <b> ;",                                "not_defined b | <mpca_lang>:1:9: error: rule 'b' is used but never defined\n"    },
        {"passed, neither defined nor used",
         "a : 'x' ;",                                    "not_defined b | <mpca_lang>: error: rule 'b' was passed but is never defined\n"  },
        {"defined, not passed",
         "a : 'x' ; b : 'y' ;\nc : 'z' ;",               "defined_not_passed c | <mpca_lang>:2:1: error: rule 'c' is defined but was not "
         "passed\n"                                                                              },
        {"a position past the list",
         "a : <1> <2> ; b : 'y' ;",                      "no_such_position <2> | <mpca_lang>:1:9: error: rule <2> is used but only 2 rules "
         "were passed\n"                                                                                },
        {"positions written with zeros, or too long for a number",
         "a : <007> <99999999999999999999> ; b : <7> ;", "no_such_position <7> | <mpca_lang>:1:5: error: rule <7> is used but only 2 rules "
         "were passed\n"
         "no_such_position <99999999999999999999> | <mpca_lang>:1:11: error: rule "
         "<99999999999999999999> is used but only 2 rules were passed\n"           },
        {"each once, at its first place, a name and a position for one rule alike",
         "a : <x> <x> <1> <b> ;\n  z : <x> ; z : 'q' ;", "not_passed x | <mpca_lang>:1:5: error: rule 'x' is used but was not passed\n"
         "not_defined b | <mpca_lang>:1:13: error: rule 'b' is used but never defined\n"
         "defined_not_passed z | <mpca_lang>:2:3: error: rule 'z' is defined but was not "
         "passed\n"
         "defined_twice z | <mpca_lang>:2:13: error: rule 'z' is defined again (first at "
         "2:3)\n"                                                                  },
    });
}

TEST(GrammarCheck, RulesDefinedTwice) {
    // Each further definition is a problem of its own, placed at that definition, and points back
    // to the first one rather than the one before it. In the second case both 3:2 and 4:3
    // therefore name 2:1.
    expect_cases({
        {"twice",
         "a : 'x' ; b : 'y' ; a : 'z' ;",                 "defined_twice a | <mpca_lang>:1:21: error: rule 'a' is defined again (first at "
         "1:1)\n"                                                                                              },
        {"three times",
         "b : 'y' ;\na : 'x' ;\n a : 'z' ;\n  a : 'w' ;", "defined_twice a | <mpca_lang>:3:2: error: rule 'a' is defined again (first at 2:1)\n"
         "defined_twice a | <mpca_lang>:4:3: error: rule 'a' is defined again (first at 2:1)\n"},
    });
}

TEST(GrammarCheck, RegularExpressionsThatDoNotCompile) {
    // The place is that of the whole expression in the grammar, and the message shows it between
    // its slashes with its flags. What follows the rule's name is the reason the expression was
    // refused. The count 4294967296 is 2 to the power 32, above the limit of 2147483647; /\//
    // beside it is an escaped slash and compiles.
    expect_cases({
        {"a set not closed",
         "a : /[a-z/ ; b : 'y' ;",            "invalid_regex a | <mpca_lang>:1:5: error: invalid regular expression /[a-z/ in rule "
         "'a': expected '\\', none of ']' or \"]\" at end of input\n"             },
        {"an empty set inside",
         "a : 'x' ; b : /x[]y/ ;",            "invalid_regex b | <mpca_lang>:1:15: error: invalid regular expression /x[]y/ in rule "
         "'b': Invalid Regex Range Expression\n"                                  },
        {"with its flags",
         "a : 'x' ; b : /(a/ms ;",            "invalid_regex b | <mpca_lang>:1:15: error: invalid regular expression /(a/ms in rule "
         "'b': expected '*', '+', '?', \"{\", \"(\", \"[\", '\\', none of ')|', '|' or \")\" at "
         "end of input\n"                                                         },
        {"a count too large to run",
         "a : /x{4294967296}/ ; b : /\\// ;", "invalid_regex a | <mpca_lang>:1:5: error: invalid regular expression /x{4294967296}/ "
         "in rule 'a': expected a count of at most 2147483647 at '4'\n"},
    });
}

TEST(GrammarCheck, LeftRecursion) {
    expect_cases({
        {"direct",
         "a : <a> '+' 'x' | 'x' ; b : 'y' ;",                            "left_recursion a | <mpca_lang>:1:5: error: rule 'a' is left-recursive: a -> a\n"      },
        {"through another rule, from a group",
         "a : 'x' | (<b> | 'y') ; b : <a> 'z' ;",                        "left_recursion a | <mpca_lang>:1:12: error: rule 'a' is left-recursive: a -> b -> "
         "a\n"                                                                                                 },
        {"after a rule that can match nothing",
         "a : <b> <a> 'x' ; b : 'y'? ;",                                 "left_recursion a | <mpca_lang>:1:9: error: rule 'a' is left-recursive: a -> a\n"      },
        {"after an option, a repetition and a test",
         "a : 'x'? ('y'* 'z'!) <a> ; b : 'q' ;",                         "left_recursion a | <mpca_lang>:1:22: error: rule 'a' is left-recursive: a -> a\n"     },
        {"after a count of none, an empty string and a regular expression",
         "a : 'x'{0} \"\" /y*/ <a> ; b : 'q' ;",                         "left_recursion a | <mpca_lang>:1:20: error: rule 'a' is left-recursive: a -> a\n"     },
        {"after a group that can match nothing",
         "a : ('x' | /^/) <b> ; b : <a> ;",                              "left_recursion a | <mpca_lang>:1:17: error: rule 'a' is left-recursive: a -> b -> "
         "a\n"                                                                                                       },
        {"under a test and a repetition",
         "a : <b>! 'x' ; b : (<a> 'y')+ ;",                              "left_recursion a | <mpca_lang>:1:5: error: rule 'a' is left-recursive: a -> b -> a\n" },
        {"under a count and an option, in two rules",
         "a : <a>{3} ; b : <b>? 'x' ;",                                  "left_recursion a | <mpca_lang>:1:5: error: rule 'a' is left-recursive: a -> a\n"
         "left_recursion b | <mpca_lang>:1:18: error: rule 'b' is left-recursive: b -> b\n"                              },
        {"in a statement that a later one replaces",
         "a : <a> 'x' ; a : 'x' <a> ; b : 'q' ;",                        "defined_twice a | <mpca_lang>:1:15: error: rule 'a' is defined again (first at 1:1)\n"},
        {"not: something is consumed first",
         "a : 'x' <a> | 'y' ; b : 'x'{1} <b> | ('z' | 'w') <b> | 'v' ;", ""                                                                                     },
        {"not: what comes first never matches",
         "a : <c> <a> | 'y' ; b : 'q' ;",                                "not_passed c | <mpca_lang>:1:5: error: rule 'c' is used but was not passed\n"         },
    });
}

TEST(GrammarCheck, RepetitionsThatCannotAdvance) {
    // The place is the start of what is repeated, its opening bracket included. ('x' 'y'?)+ is
    // accepted because each round consumes at least the 'x'. An expression is reported once even
    // when it holds two such loops, as /x(a?)*y|(\b)+/ does. A count such as {3} ends after its
    // rounds whether or not they consume anything, so it is no problem even around 'x'?.
    expect_cases({
        {"an option repeated, a rule that can match nothing repeated",
         "a : ('x'?)* ; b : <a>+ ;",                                  "empty_loop a | <mpca_lang>:1:5: error: rule 'a' repeats with '*' something that can "
         "match the empty text\n"
         "empty_loop b | <mpca_lang>:1:19: error: rule 'b' repeats with '+' something that can "
         "match the empty text\n"                                                        },
        {"a group of things that match nothing",
         "a : 'q' (\"\" | 'x'! | /^/ | 'y'{0})* ; b : ('x' 'y'?)+ ;", "empty_loop a | <mpca_lang>:1:9: error: rule 'a' repeats with '*' something that can "
         "match the empty text\n"                       },
        {"inside regular expressions, once for each",
         "a : /x(a?)*y|(\\b)+/ ; b : /(\\s*)+/m ;",                   "empty_loop a | <mpca_lang>:1:5: error: regular expression /x(a?)*y|(\\b)+/ in rule "
         "'a' repeats something that can match the empty text\n"
         "empty_loop b | <mpca_lang>:1:27: error: regular expression /(\\s*)+/m in rule 'b' "
         "repeats something that can match the empty text\n"              },
        {"a repetition that is also a left recursion",
         "a : (<a>?)* ; b : 'q' ;",                                   "empty_loop a | <mpca_lang>:1:5: error: rule 'a' repeats with '*' something that can "
         "match the empty text\n"
         "left_recursion a | <mpca_lang>:1:6: error: rule 'a' is left-recursive: a -> a\n"},
        {"not: counts end after their count, whatever they match",
         "a : ('x'?){3} 'x'* ; b : /(a?){2}[a-z]*/ <a>{2} ;",         ""                                                     },
    });
}

TEST(GrammarCheck, SyntaxProblemsComeAlone) {
    // Both grammars would have more to report if they could be read: the first has a
    // left-recursive a, the second uses num, which was not passed, and neither defines b. Only the
    // syntax problem is listed. The first text is 11 characters long, so its end is column 12. A
    // count too large is a syntax problem in the grammar itself, but an invalid_regex inside an
    // expression.
    expect_cases({
        {"a statement not ended",
         "a : <a> 'x'",             "syntax  | <mpca_lang>:1:12: error: expected \"*\", \"+\", \"?\", \"!\", \"{\", string, "
         "char, regex, \"<\", \"(\", \"|\" or \";\" at end of input\n"                           },
        {"a count too large to run",
         "a : <num>{4294967296} ;", "syntax  | <mpca_lang>:1:11: error: expected a count of at most 2147483647 at '4'\n"},
    });
}

// Sound grammars, including the interpreter's own, have no problems.
TEST(GrammarCheck, SoundGrammars) {
    expect_cases({
        {"a rule defined after its use, and itself", "a : <b> | 'x' <a> ; b : /[a-z]+/ms ;", ""},
        {"positions within the list",                "a : <1> <0> ; b : \"s\" 'c' /x/ ;",    ""},
        {"descriptions, options, counts, tests",
         "a \"an a\" : 'x' <b>? ; b : ('q' | \"r\"){2} '!'! ;",                              ""},
    });
    // The rules expr, s_expr and q_expr refer to each other in a circle, but each way round
    // consumes a '(' or a '{' first, so it is no left recursion. The /^/ in the last rule matches
    // nothing yet is not repeated, and the <expr>+ after it consumes something in each round.
    const char* reader =
        R"g(  number   : /-?[0-9]+(\.[0-9]+)?/ ;  ok       : /ok/ ;  )g"
        R"g(  symbol   : /[a-zA-Z0-9_+\-*\/\\=<>!&\|^]+/ ;  string   : /"(\\.|[^"])*"/ ;  )g"
        R"g(  comment  : /;[^\r?\n]*/ ;  s_expr   : '(' <expr>* ')' ;  )g"
        R"g(  q_expr   : '{' <expr>* '}' ;  )g"
        R"g(  expr     : <number> | <ok> | <symbol> | <string> | <comment> | <s_expr> | <q_expr> ;)g"
        R"g(  orbet    : /^/ <expr>+ /$/ ;  )g";
    named_parsers g{
        "number", "ok", "symbol", "string", "comment", "s_expr", "q_expr", "expr", "orbet"};
    // This array has no closing null; the count of 9 given to mpca_check_array is what ends it, so
    // the two must change together.
    mpc_parser* const rules[] = {g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8]};
    const problems_ptr found{mpca_check_array(MPCA_FLAG_DEFAULT, reader, 9, rules)};
    EXPECT_EQ(listing(found.get()), "");
    // A text of white space alone, with no parser passed, is an empty grammar and not a syntax
    // problem.
    const problems_ptr nothing{mpca_check(MPCA_FLAG_DEFAULT, " \n ", end_of_list)};
    EXPECT_EQ(listing(nothing.get()), "");
}

// --- The forms of the call
// ------------------------------------------------------------------------

TEST(GrammarCheck, ListArrayAndInputFormsAgree) {
    // One grammar with five kinds of problem in it, so that agreement between the forms covers
    // their order as well as their texts. The rule c is defined at 1:23 and again at 1:33.
    const char* grammar = "a : <b> <c> <5> /[/ ; c : 'x' ; c : 'y' ;\nd : <a> ;";
    named_parsers g{"a", "b", "c"};
    const problems_ptr listed{
        mpca_check(MPCA_FLAG_DEFAULT, grammar, g[0], g[1], g[2], end_of_list)};
    mpc_parser* const array[] = {g[0], g[1], g[2]};
    const problems_ptr from_array{mpca_check_array(MPCA_FLAG_DEFAULT, grammar, 3, array)};
    // The third form gets its parsers through a context, as a list already taken. The count of 4
    // includes the closing null, yet the expected message still speaks of 3 rules.
    mpca_context st{nullptr, 0, nullptr, MPCA_FLAG_DEFAULT};
    mpc_parser* taken[] = {g[0], g[1], g[2], nullptr};
    st.taken = taken;
    st.taken_count = 4;
    // The input takes the name "<mpca_lang>" because the other two forms put that name in their
    // messages, and one expected text serves all three.
    const input_ptr in{mpc_input_new_string("<mpca_lang>", grammar)};
    const problems_ptr from_input{mpca_check_st(in.get(), &st)};
    const std::string expected =
        "not_defined b | <mpca_lang>:1:5: error: rule 'b' is used but never defined\n"
        "no_such_position <5> | <mpca_lang>:1:13: error: rule <5> is used but only 3 rules were "
        "passed\n"
        "invalid_regex a | <mpca_lang>:1:17: error: invalid regular expression /[/ in rule 'a': "
        "expected '\\', none of ']' or \"]\" at end of input\n"
        "defined_twice c | <mpca_lang>:1:33: error: rule 'c' is defined again (first at 1:23)\n"
        "defined_not_passed d | <mpca_lang>:2:1: error: rule 'd' is defined but was not "
        "passed\n";
    EXPECT_EQ(listing(listed.get()), expected);
    EXPECT_EQ(listing(from_array.get()), expected);
    EXPECT_EQ(listing(from_input.get()), expected);

    // A null entry of an array ends the list there, as the null of a list does.
    mpc_parser* const short_array[] = {g[0], nullptr, g[2]};
    // Although the count says 3, the null at index 1 leaves a list of one rule. So <2> is past its
    // end, and c, which stands behind the null, is not reported as undefined.
    const problems_ptr cut{mpca_check_array(MPCA_FLAG_DEFAULT, "a : <2> ;", 3, short_array)};
    EXPECT_EQ(listing(cut.get()),
              "no_such_position <2> | <mpca_lang>:1:5: error: rule <2> is used but only 1 rules "
              "were passed\n");
    // A count of 0 allows a null array. The result is still an object, with count 0 and no
    // problems array, so a caller can tell "nothing found" from a null return.
    const problems_ptr none{mpca_check_array(MPCA_FLAG_DEFAULT, "", 0, nullptr)};
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->count, 0);
    EXPECT_EQ(none->problems, nullptr);
}

TEST(GrammarCheck, AGrammarOnItsOwn) {
    // With no parsers passed, the rules the grammar defines are the list, numbered by first
    // definition: x is 0 and z is 1. The second x adds no position, so <1> is found and <2> is
    // not. The <x> alternative of the first statement is not reported as left recursion, because
    // the second definition of x replaces that statement.
    const problems_ptr found{
        mpca_check_own(MPCA_FLAG_DEFAULT, "x : <y> <1> | <x> ;\nz : <2> ; x : (\"\")+ ;")};
    EXPECT_EQ(listing(found.get()),
              "not_defined y | <mpca_lang>:1:5: error: rule 'y' is used but never defined\n"
              "no_such_position <2> | <mpca_lang>:2:5: error: rule <2> is used but only 2 rules "
              "are defined\n"
              "defined_twice x | <mpca_lang>:2:11: error: rule 'x' is defined again (first at "
              "1:1)\n"
              "empty_loop x | <mpca_lang>:2:15: error: rule 'x' repeats with '+' something that "
              "can match the empty text\n");
    // The input's name begins each message.
    const input_ptr in{
        mpc_input_new_string("calc.grammar", "e : <e> '+' <t> | <t> ; t : /[0-9]+/ ;")};
    const problems_ptr named{mpca_check_own_st(in.get(), MPCA_FLAG_DEFAULT)};
    EXPECT_EQ(listing(named.get()),
              "left_recursion e | calc.grammar:1:5: error: rule 'e' is left-recursive: e -> e\n");
}

// --- What the compiled grammar does, foretold ------------------------------------------------

// A reference the check calls unknown is one that fails when a parse reaches it, and the other
// way round, however the list is made and taken: the check looks references up as the compiler
// does, in the same order. (A parser without a name ends a search of the list not yet taken.)
TEST(GrammarCheck, ReferencesAreFoundAsTheCompilerFindsThem) {
    named_parsers g{"a", "b", "c"};
    // Stands at position 1, between a and c, and has no name. It makes a syntax tree, as the
    // compiled rules do, so its result can be joined with theirs.
    const parser_ptr anon{mpca_tag(mpc_apply(mpc_char('z'), mpcf_str_ast), "z")};
    struct lookup_case {
        const char* grammar; // whose rule a is run on "zc"
        const char* problems;
        const char* failure; // of the parse, or null when it succeeds
    };
    // In the first case the search for c stops at the nameless parser and never gets to position
    // 2, so c counts as not passed. In the second, <1> has already taken the list up to and
    // including that parser, and the search goes on behind it and finds c. In the third, positions
    // run from 0 to 2, so <3> is one too far.
    const lookup_case cases[] = {
        {"a : <c> ; c : 'c' ;",
         "not_passed c | <mpca_lang>:1:5: error: rule 'c' is used but was not passed\n",   "Unknown Parser 'c'!"                              },
        {"a : <1> <c> ; c : 'c' ;", "",                                                    nullptr                                            },
        {"a : <3> ;",
         "no_such_position <3> | <mpca_lang>:1:5: error: rule <3> is used but only 3 rules "
         "were passed\n"
         "not_defined c | <mpca_lang>: error: rule 'c' was passed but is never defined\n", "No Parser in position 3! Only supplied 3 Parsers!"},
    };
    for (const lookup_case& c : cases) {
        SCOPED_TRACE(c.grammar);
        const problems_ptr found{
            mpca_check(MPCA_FLAG_DEFAULT, c.grammar, g[0], anon.get(), g[2], end_of_list)};
        EXPECT_EQ(listing(found.get()), c.problems);
        const err_ptr e{
            mpca_lang(MPCA_FLAG_DEFAULT, c.grammar, g[0], anon.get(), g[2], end_of_list)};
        // Compiling succeeds even with an unknown reference; the failure comes only when the parse
        // below runs into it.
        ASSERT_EQ(e, nullptr);
        mpc_result r;
        // The result holds a tree after success and an error after failure, so the return value
        // decides which member may be read and how it is freed.
        if (mpc_parse("<t>", "zc", g[0], &r) != 0) {
            mpc_ast_delete(static_cast<mpc_ast*>(r.output));
            EXPECT_EQ(c.failure, nullptr);
        } else {
            const err_ptr failed{r.error};
            ASSERT_NE(c.failure, nullptr);
            EXPECT_STREQ(failed->failure, c.failure);
        }
        // The same parsers serve the next case, and one that is still defined counts as a
        // definition of its own. Without this, c would stay defined from the second case and the
        // not_defined line expected in the third would not appear.
        mpc_undefine(g[0]);
        mpc_undefine(g[2]);
    }
}

// A left-recursive rule found by the check is one that fails at the depth bound when run.
TEST(GrammarCheck, LeftRecursionIsWhatFailsAtTheDepthBound) {
    named_parsers g{"a", "b"};
    const char* grammar = "a : <b> | 'x' ; b : 'y'? <a> 'z' ;";
    const problems_ptr found{mpca_check(MPCA_FLAG_DEFAULT, grammar, g[0], g[1], end_of_list)};
    EXPECT_EQ(listing(found.get()),
              "left_recursion a | <mpca_lang>:1:5: error: rule 'a' is left-recursive: a -> b -> "
              "a\n");
    const err_ptr e{mpca_lang(MPCA_FLAG_DEFAULT, grammar, g[0], g[1], end_of_list)};
    ASSERT_EQ(e, nullptr);
    mpc_result r;
    // On "q" the optional 'y' matches nothing, so b gets back to a at the same character each
    // time, and the parse can end only at the depth limit.
    ASSERT_EQ(mpc_parse("<t>", "q", g[0], &r), 0);
    const err_ptr failed{r.error};
    EXPECT_STREQ(failed->failure, "Maximum recursion depth exceeded!");
}

// --- Parsers passed with definitions of their own ----------------------------------------------

// A parser defined by hand is taken as it is: it is no undefined rule, what it can match counts,
// and so do the rules it runs.
TEST(GrammarCheck, ParsersDefinedByHandAreTakenAsTheyAre) {
    named_parsers g{"a", "b", "ws", "word", "wrap"};
    // The three definitions differ in what they can match: ws may match nothing, word needs at
    // least one letter, and wrap may skip its '(' and so reach a with nothing consumed. They are
    // only checked in this test, never run.
    mpc_define(g[2], mpc_many(mpcf_strfold, mpc_whitespace()));
    mpc_define(g[3], mpc_many1(mpcf_strfold, mpc_alpha()));
    mpc_define(g[4], mpc_and(2, mpcf_fst_free, mpc_maybe(mpc_char('(')), g[0], ::free));
    // Passes all five parsers each time. The ones defined by hand give no not_defined problem
    // although no statement defines them.
    const auto check = [&g](const char* grammar) {
        const problems_ptr found{
            mpca_check(MPCA_FLAG_DEFAULT, grammar, g[0], g[1], g[2], g[3], g[4], end_of_list)};
        return listing(found.get());
    };
    EXPECT_EQ(check("a : <word> <ws> ; b : <word>+ ;"), "");
    EXPECT_EQ(check("a : <word> <ws>* ; b : <a> ;"),
              "empty_loop a | <mpca_lang>:1:12: error: rule 'a' repeats with '*' something that "
              "can match the empty text\n");
    // The cycle passes through a parser the grammar's text doesn't define: ws can match nothing, b
    // starts with wrap, and wrap can go straight to a. It is placed at <b> in column 10, the
    // reference in a that starts it, and wrap appears in the chain by its name.
    EXPECT_EQ(check("a : <ws> <b> ; b : <wrap> 'x' | 'y' ;"),
              "left_recursion a | <mpca_lang>:1:10: error: rule 'a' is left-recursive: a -> b -> "
              "wrap -> a\n");
    // An anonymous parser at a position is a definition in itself.
    const parser_ptr spaces{mpc_many(mpcf_strfold, mpc_whitespace())};
    const problems_ptr found{
        mpca_check(MPCA_FLAG_DEFAULT, "a : <2>+ ;", g[0], g[1], spaces.get(), end_of_list)};
    EXPECT_EQ(listing(found.get()),
              "empty_loop a | <mpca_lang>:1:5: error: rule 'a' repeats with '+' something that "
              "can match the empty text\n"
              "not_defined b | <mpca_lang>: error: rule 'b' was passed but is never defined\n");
}

// --- Any width and length ------------------------------------------------------------------------

// Rules of 100,000 alternatives or factors and a cycle of 100,000 rules are checked without a
// call per part or rule; a text nested deeper than the compiler reads is its syntax problem, at
// the place the reading gave up.
TEST(GrammarCheck, AnyWidthAndLengthOnASmallStack) {
    constexpr int n = 100000;
    std::string wide = "a : 'x'";
    std::string longest = "b : ";
    for (int k = 1; k < n; ++k) {
        wide += " | 'x'";
        longest += "'x'? ";
    }
    // Taken before the last alternative is added: " | " fills three more columns and columns count
    // from 1, so <a> opens at size + 4. With n at 100000 the text has 600001 characters here, and
    // the column is 600005.
    const std::size_t wide_col = wide.size() + 4;
    wide += " | <a> ;\n";
    longest += "<b> ;";
    const std::string both = wide + longest;
    ASSERT_TRUE(on_small_stack([&] {
        // The second column follows from the text of b: four characters of "b : " and n - 1 pieces
        // of five make 5n - 1, so <b> opens at column 5n, which is 500000.
        EXPECT_EQ(check_ab(both.c_str()),
                  "left_recursion a | <mpca_lang>:1:" + std::to_string(wide_col) +
                      ": error: rule 'a' is left-recursive: a -> a\n" +
                      "left_recursion b | <mpca_lang>:2:" + std::to_string(5 * n) +
                      ": error: rule 'b' is left-recursive: b -> b\n");
    }));

    // Each rule leads to the next past an optional 'x', and the modulo sends the last one back to
    // r0, so all n rules form one cycle that consumes nothing. It is reported once, from r0, and
    // the message shows the first eight rules, then "..." and the rule that closes the cycle, so
    // its length stays bounded.
    std::string chain;
    for (int k = 0; k < n; ++k) {
        chain += "r" + std::to_string(k) + " : 'x'? <r" + std::to_string((k + 1) % n) + "> ;\n";
    }
    ASSERT_TRUE(on_small_stack([&] {
        const problems_ptr found{mpca_check_own(MPCA_FLAG_DEFAULT, chain.c_str())};
        EXPECT_EQ(listing(found.get()),
                  "left_recursion r0 | <mpca_lang>:1:11: error: rule 'r0' is left-recursive: r0 -> "
                  "r1 -> r2 -> r3 -> r4 -> r5 -> r6 -> r7 -> ... -> r0\n");
    }));

    // Nested deeper than the reading goes: on a small stack, and on this thread, where the place
    // is the one mpca_lang's error holds.
    const std::string deep =
        "a : " + std::string(10000, '(') + "'x'" + std::string(10000, ')') + " ;";
    // Only the number and kind are compared here; the place and text are compared in the second
    // check below. A failed ASSERT inside the lambda leaves the lambda, not the test.
    ASSERT_TRUE(on_small_stack([&] {
        const problems_ptr found{mpca_check_own(MPCA_FLAG_DEFAULT, deep.c_str())};
        ASSERT_NE(found, nullptr);
        ASSERT_EQ(found->count, 1);
        EXPECT_EQ(found->problems[0].kind, MPCA_PROBLEM_SYNTAX);
    }));
    const problems_ptr found{mpca_check_own(MPCA_FLAG_DEFAULT, deep.c_str())};
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(found->count, 1);
    const mpca_problem& p = found->problems[0];
    EXPECT_EQ(p.kind, MPCA_PROBLEM_SYNTAX);
    EXPECT_EQ(p.row, 1);
    // Column 5 is the first bracket, so the reading got into the nesting and gave up long before
    // the 10000th.
    EXPECT_GT(p.col, 5);
    EXPECT_LT(p.col, 1000);
    EXPECT_EQ(std::string(p.message),
              "<mpca_lang>:1:" + std::to_string(p.col) +
                  ": error: Maximum recursion depth exceeded!");
    named_parsers g{"a"};
    const err_ptr e{mpca_lang(MPCA_FLAG_DEFAULT, deep.c_str(), g[0], end_of_list)};
    ASSERT_NE(e, nullptr);
    // The error's state counts rows and columns from 0 and the problem record from 1, hence the
    // added 1 on both.
    EXPECT_EQ(e->state.row + 1, p.row);
    EXPECT_EQ(e->state.col + 1, p.col);
    const cstr_ptr text{mpc_err_string(e.get())};
    // The printed error gives the input's name without a place and ends with a line break, while
    // the message of the check for the same failure has the row and column and no line break.
    EXPECT_STREQ(text.get(), "<mpca_lang>: error: Maximum recursion depth exceeded!\n");
}

} // namespace
