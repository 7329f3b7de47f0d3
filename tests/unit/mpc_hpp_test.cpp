// Compiled as C++17: the C++ layer promises to work from there on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "mpc.hpp"
#include "small_stack.h"

namespace {

// parse_text accepts a match of the front of the input: "hello world" yields "hello" and the
// unread " world" is no error. A grammar that must take the whole input has to say so itself, as
// calc_grammar does with /$/.
TEST(CppLayer, ParseTextYieldsOwnedOutputOrErrorText) {
    const mpc::parser word{mpc_re("[a-z]+")};
    const auto good = mpc::parse_text(word.get(), "hello world");
    ASSERT_TRUE(good.ok());
    EXPECT_STREQ(good.value().get(), "hello");

    // The third argument is only a label for the input and becomes the prefix of the error text.
    // The expected part spells the class [a-z] out letter by letter, so the string below depends
    // on that rendering.
    const auto bad = mpc::parse_text(word.get(), "42", "<words>");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              "<words>:1:1: error: expected one or more of one of "
              "'abcdefghijklmnopqrstuvwxyz' at '4'\n");
}

// The view covers "123", but the byte right after it in memory is '4', another digit. A parser
// that read up to the terminating NUL would return "12345", so the result shows that the length is
// respected.
TEST(CppLayer, InputIsTakenByLengthNotByTerminator) {
    const mpc::parser digits{mpc_many1(mpcf_strfold, mpc_digit())};
    const std::string_view text = "12345";
    const auto r = mpc::parse_text(digits.get(), text.substr(0, 3));
    ASSERT_TRUE(r.ok());
    EXPECT_STREQ(r.value().get(), "123");
}

TEST(CppLayer, GrammarObjectCompilesParsesAndIteratesChildren) {
    const mpc::grammar g({"number", "sum"},
                         " number : /[0-9]+/ ;"
                         " sum    : <number> ('+' <number>)* ;");
    ASSERT_TRUE(g.ok()) << g.error();
    ASSERT_NE(g["sum"], nullptr);
    // Looking up a name that was not passed gives a null pointer, so callers must test the result
    // of operator[] before they use it.
    EXPECT_EQ(g["missing"], nullptr);

    const auto r = g.parse("sum", "1 + 2 + 3");
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<std::string> tags;
    // The tree belongs to r, and c only points into it, so r has to outlive the loop. The repeated
    // group adds its matches straight to the sum node, which is why the five children alternate
    // number and operator instead of nesting.
    for (const mpc_ast* c : mpc::children(r.value().get())) {
        tags.emplace_back(c->tag);
    }
    EXPECT_EQ(
        tags,
        (std::vector<std::string>{"number|regex", "char", "number|regex", "char", "number|regex"}));

    // An unknown rule name is reported through the result like a parse error, but its text has
    // neither input name nor position, because no input was read.
    const auto missing = g.parse("nope", "1");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "no rule named nope\n");
}

TEST(CppLayer, GrammarThatDoesNotCompileReportsItsError) {
    // The text is eight characters long and lacks the closing ';', so the error lies at the end of
    // input, column 9.
    const mpc::grammar g({"a"}, "a : 'x' ");
    EXPECT_FALSE(g.ok());
    // rfind with start position 0 can only match at the very front, so this is a starts-with test.
    // The list of expected tokens after the prefix is left open, and g.error() is printed on
    // failure to show it.
    EXPECT_EQ(g.error().rfind("<mpca_lang>:1:9: error: expected", 0), 0u) << g.error();
    const auto r = g.parse("a", "x");
    EXPECT_FALSE(r.ok()); // the rule stays undefined
    EXPECT_EQ(r.error(), "<input>: error: Parser Undefined!\n");
}

TEST(CppLayer, GrammarMovesOwnershipOfItsRules) {
    mpc::grammar a({"x"}, "x : \"hi\" ;");
    mpc::grammar b = std::move(a);
    EXPECT_TRUE(b.ok());
    EXPECT_TRUE(b.parse("x", "hi").ok());
    // c gets a rule of its own first, so that the assignment below has something to replace. The
    // lookups afterwards must follow the moved rules: "x" is found and "y" is gone.
    mpc::grammar c({"y"}, "y : \"yo\" ;");
    c = std::move(b); // c's own rule is released here, b's rule now belongs to c
    EXPECT_NE(c["x"], nullptr);
    EXPECT_EQ(c["y"], nullptr);
}

// --- Grammar checks ---------------------------------------------------------------------

using kind = mpc::grammar_problem::kind;

// One row of the table: a grammar text with at least one mistake and what the checks must say
// about it. The kind and rule describe the first problem only, while the error is the complete
// text, with one line for each problem.
struct bad_grammar {
    // Used as the suffix of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores, as GoogleTest demands.
    const char* name;
    const char* text; // for the rules "a" and "b"
    kind first;
    // The rule as the text refers to it: a reference by position keeps its angle brackets, such as
    // "<2>", while a named rule appears without them.
    const char* rule;
    const char* error;
};

// Columns count from 1 and point at the reference, regex, group or rule name at fault: in "a :
// <num>" the '<' is column 5. Positions count from 0, so with two rules <0> and <1> exist and <2>
// is the first one outside. A rule that was passed but does not occur in the text has no place to
// show, so its message has no row or column. In the last row <x> is used three times but reported
// once, at its first use.
const bad_grammar bad_grammars[] = {
    {"used_not_passed",
     "a : <num> ; b : 'x' ;",                  kind::not_passed,
     "num",                    "<mpca_lang>:1:5: error: rule 'num' is used but was not passed\n"                            },
    {"used_passed_not_defined",
     "a : 'x' <b> ;",                          kind::not_defined,
     "b",                      "<mpca_lang>:1:9: error: rule 'b' is used but never defined\n"                               },
    {"passed_never_defined",
     "a : 'x' ;",                              kind::not_defined,
     "b",                      "<mpca_lang>: error: rule 'b' was passed but is never defined\n"                             },
    {"defined_not_passed",
     "a : 'x' ; b : 'y' ;\nc : 'z' ;",         kind::defined_not_passed,
     "c",                      "<mpca_lang>:2:1: error: rule 'c' is defined but was not passed\n"                           },
    {"position_past_the_list",
     "a : <1> <2> ; b : 'y' ;",                kind::no_such_position,
     "<2>",                    "<mpca_lang>:1:9: error: rule <2> is used but only 2 rules were passed\n"                    },
    {"huge_position",
     "a : <99999999999999999999> ; b : 'y' ;", kind::no_such_position,
     "<99999999999999999999>", "<mpca_lang>:1:5: error: rule <99999999999999999999> is used but only 2 rules were passed\n" },
    {"unterminated_class",
     "a : /[a-z/ ; b : 'y' ;",                 kind::invalid_regex,
     "a",                      "<mpca_lang>:1:5: error: invalid regular expression /[a-z/ in rule 'a': expected '\\', none "
     "of ']' or \"]\" at end of input\n"                                                                           },
    {"empty_class_inside",
     "a : 'x' ; b : /x[]y/ ;",                 kind::invalid_regex,
     "b",                      "<mpca_lang>:1:15: error: invalid regular expression /x[]y/ in rule 'b': Invalid Regex Range "
     "Expression\n"                                                                                                },
    {"regex_flags_kept",
     "a : 'x' ; b : /(a/ms ;",                 kind::invalid_regex,
     "b",                      "<mpca_lang>:1:15: error: invalid regular expression /(a/ms in rule 'b': expected '*', '+', "
     "'?', \"{\", \"(\", \"[\", '\\', none of ')|', '|' or \")\" at end of input\n"                                },
    {"later_statement_replaces_an_earlier_one",
     "b : 'y' ; a : <b>+ ; a : <b>* ;",        kind::defined_twice,
     "a",                      "<mpca_lang>:1:22: error: rule 'a' is defined again (first at 1:11)\n"                       },
    {"left_recursion",
     "a : <b> | <a> 'x' ; b : /[a-z]+/ms ;",   kind::left_recursion,
     "a",                      "<mpca_lang>:1:11: error: rule 'a' is left-recursive: a -> a\n"                              },
    {"left_recursion_by_position",
     "a : <0> <1> ; b : \"s\" 'c' /x/ ;",      kind::left_recursion,
     "a",                      "<mpca_lang>:1:5: error: rule 'a' is left-recursive: a -> a\n"                               },
    {"empty_loop",
     "a : 'x' (<b>? /\\s*/)* ; b : 'y' ;",     kind::empty_loop,
     "a",                      "<mpca_lang>:1:9: error: rule 'a' repeats with '*' something that can match the empty text\n"},
    {"each_mistake_once_in_text_order",
     "a : <x> <x> <b> ;\n  z : <x> ;",         kind::not_passed,
     "x",                      "<mpca_lang>:1:5: error: rule 'x' is used but was not passed\n"
     "<mpca_lang>:1:13: error: rule 'b' is used but never defined\n"
     "<mpca_lang>:2:3: error: rule 'z' is defined but was not passed\n"                                            },
};

class BadGrammar : public testing::TestWithParam<bad_grammar> {};

// The grammar is made and checked in the constructor, so no parse is needed to see the errors. The
// names are passed as "a", "b" for all rows, which fixes what <0>, <1> and "was not passed" mean
// in the table.
TEST_P(BadGrammar, IsReportedByNameWhenMade) {
    const bad_grammar& c = GetParam();
    const mpc::grammar g({"a", "b"}, c.text);
    EXPECT_FALSE(g.ok());
    EXPECT_EQ(g.error(), c.error);
    // Must be an ASSERT: the next lines index element 0, which would be undefined behaviour on an
    // empty list.
    ASSERT_FALSE(g.problems().empty());
    EXPECT_EQ(g.problems()[0].what, c.first);
    EXPECT_EQ(g.problems()[0].rule, c.rule);
    // These texts are all well formed as grammar text; what is wrong is their meaning. So ok() is
    // false while syntax_error() stays null, and callers cannot use one in place of the other.
    EXPECT_EQ(g.syntax_error(), nullptr);
}

// The lambda names the cases after their rows, so a failure reads
// Cases/BadGrammar.IsReportedByNameWhenMade/left_recursion instead of ending in a bare index.
INSTANTIATE_TEST_SUITE_P(Cases,
                         BadGrammar,
                         testing::ValuesIn(bad_grammars),
                         [](const testing::TestParamInfo<bad_grammar>& i) { return i.param.name; });

TEST(GrammarChecks, SoundGrammarsPass) {
    // The counterpart of the table above, against false alarms. In the first text a refers to
    // itself, but only after 'x' has consumed a character, so it is not left-recursive; "a : <b> |
    // <a> 'x'" in the table is.
    const char* const sound[] = {
        "a : <b> | 'x' <a> ; b : /[a-z]+/ms ;", // a rule defined after its use, and itself
        "a : <1> <0> ; b : \"s\" 'c' /x/ ;",    // positions within the list
        "a : '<' <b> '>' ; b : /\\// ;",        // brackets and slashes inside literals
        "a \"an a\" : 'x' <b>? ; b : ('q' | \"r\"){2} '!'! ;",
    };
    for (const char* text : sound) {
        SCOPED_TRACE(text);
        const mpc::grammar g({"a", "b"}, text);
        EXPECT_TRUE(g.ok()) << g.error();
        EXPECT_TRUE(g.problems().empty());
    }
}

TEST(GrammarChecks, TheCFunctionsStillCompileWhatTheChecksRefuse) {
    // A failed check does not stop the rules from being compiled, so ok() is false and the object
    // can still parse. That differs from a syntax error, after which the rules stay undefined.
    const mpc::grammar g({"a", "b"}, "a : <num> | 'x' ; b : 'y' ;");
    EXPECT_FALSE(g.ok());
    EXPECT_TRUE(g.parse("a", "x").ok()); // the unknown reference fails only when reached
    // "z" fits neither alternative, and the message of the unknown reference is then what the
    // error reports, in place of a list of expected tokens.
    const auto r = g.parse("a", "z");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.details().failure, std::optional<std::string>("Unknown Parser 'num'!"));
}

TEST(GrammarChecks, SyntaxErrorsKeepTheirTextAndParts) {
    // The first ';' on the second line ends the statement, and the second one, at column 4, stands
    // where a new statement or the end was due. Hence row 2, column 4 below.
    const mpc::grammar g({"a"}, "a : 'x' \n ; ; ");
    ASSERT_FALSE(g.ok());
    ASSERT_NE(g.syntax_error(), nullptr);
    EXPECT_EQ(g.error(), g.syntax_error()->text);
    EXPECT_EQ(g.syntax_error()->filename, "<mpca_lang>");
    EXPECT_EQ(g.syntax_error()->row, 2);
    EXPECT_EQ(g.syntax_error()->col, 4);
    ASSERT_EQ(g.problems().size(), 1U);
    EXPECT_EQ(g.problems()[0].what, kind::syntax);
    // A problem's message carries no line end; error() adds one newline to it. Code that prints
    // messages one by one has to add its own.
    EXPECT_EQ(g.problems()[0].message + "\n", g.error());
}

// The checks read the text as the compiler does, so they see as many alternatives as it takes.
TEST(GrammarChecks, AnyNumberOfAlternatives) {
    // The large count is there for anything that would use stack or a fixed table per alternative;
    // the small one fails faster and is easier to inspect.
    for (const int n : {400, 100000}) {
        SCOPED_TRACE(n);
        std::string text = "a : 'x'";
        // Starts at 1 because the text already holds one alternative, so n of them stand before
        // <num>.
        for (int k = 1; k < n; ++k) {
            text += " | 'x'";
        }
        // Has to be taken before the next line appends. The text is a single line, and " | " adds
        // three characters, so the '<' is character size + 4. With two alternatives, "a : 'x' |
        // 'x'" has 13 characters and the '<' lands in column 17.
        const std::size_t col = text.size() + 4;
        text += " | <num> ; b : 'y' ;";
        const mpc::grammar g({"a", "b"}, text);
        ASSERT_EQ(g.problems().size(), 1U) << g.error();
        EXPECT_EQ(g.problems()[0].what, kind::not_passed);
        EXPECT_EQ(g.error(),
                  "<mpca_lang>:1:" + std::to_string(col) +
                      ": error: rule 'num' is used but was not passed\n");
    }
}

// A count the engine cannot count to is an error of the text, with its place.
TEST(GrammarChecks, CountsPastIntMaxAreErrorsOfTheText) {
    // 4294967296 is 2 to the power of 32, which would become 0 if it were cut down to a 32-bit
    // int. Reading it must therefore fail instead of wrapping, and the error points at the first
    // digit, column 9, just after the '{'.
    const mpc::grammar g({"a", "b"}, "a : 'x'{4294967296} ; b : 'y' ;");
    ASSERT_NE(g.syntax_error(), nullptr);
    EXPECT_EQ(g.syntax_error()->row, 1);
    EXPECT_EQ(g.syntax_error()->col, 9);
    EXPECT_EQ(g.error(), "<mpca_lang>:1:9: error: expected a count of at most 2147483647 at '4'\n");
}

TEST(GrammarChecks, AnyNumberOfRules) {
    // r0 : 'x' <r1>? ; r1 : 'x' <r2>? ; ... a chain of 150 rules, more than a fixed list holds.
    constexpr int n = 150;
    std::vector<std::string> names;
    std::string text;
    for (int k = 0; k < n; ++k) {
        names.push_back("r" + std::to_string(k));
        text += names.back() + " : 'x' ";
        // The last rule gets no reference. Otherwise r149 would name r150, which is not passed,
        // and the grammar would be refused.
        if (k + 1 < n) {
            text += "<r" + std::to_string(k + 1) + ">? ";
        }
        text += "; ";
    }
    const mpc::grammar g(names, text);
    ASSERT_TRUE(g.ok()) << g.error();
    // One 'x' for each rule: r0 takes the first, r1 the second, and so on, so the input is used up
    // exactly when r149 has matched.
    const auto r = g.parse("r0", std::string(n, 'x'));
    ASSERT_TRUE(r.ok()) << r.error();
    // Each rule nests the next one: r0's tree holds r1, which holds r2, ... down to r149's 'x'.
    const mpc_ast* a = r.value().get();
    // The walk begins at the root, which is already r0's tree, so the first child to look for is
    // r1. The pointer moves down without owning anything; r keeps the whole tree alive.
    for (std::size_t k = 1; k < names.size(); ++k) {
        a = mpc::child(a, names[k]);
        ASSERT_NE(a, nullptr) << names[k];
    }
    // The last rule matched a single literal, so it has no node with children: the rule name and
    // the leaf kind share one tag.
    EXPECT_EQ(std::string(a->tag), "r149|char");
}

// The object's checks are the library's: the same problems, in the same order, as the C call
// gives for the same names passed in the same order (a syntax problem's place is in its message).
TEST(GrammarChecks, AreTheCChecks) {
    // The texts mix several mistakes in one grammar, recursion through a second rule, empty loops,
    // texts that do not parse, and an empty text. In the second one, b reaches a without consuming
    // anything when the optional <c> is absent, which closes the circle a, b, a.
    const char* const grammars[] = {
        "a : <num> <2> /[/ ; b : 'x' ; c : 'y' ; b : 'z' ;",
        "a : <b> 'x' | 'y' ; b : <c>? <a> ;",
        "a : ('x'?)+ /(\\b)*/ ; b : <a>* ;",
        "a : 'x' ",
        "a : 'x'{99999999999} ;",
        "",
    };
    for (const char* text : grammars) {
        SCOPED_TRACE(text);
        const mpc::grammar g({"a", "b", "c"}, text);
        // The order must be that of the names given to the object, because a reference such as <2>
        // goes by position: here it means "c" on both sides.
        mpc_parser* const rules[] = {mpc_new("a"), mpc_new("b"), mpc_new("c")};
        mpca_problems* found = mpca_check_array(MPCA_FLAG_DEFAULT, text, 3, rules);
        ASSERT_NE(found, nullptr);
        ASSERT_EQ(g.problems().size(), static_cast<std::size_t>(found->count));
        for (int k = 0; k < found->count; ++k) {
            const mpc::grammar_problem& cxx = g.problems()[static_cast<std::size_t>(k)];
            const mpca_problem& c = found->problems[k];
            // The cast compares bare numbers, so the C++ enumerators must keep the same values as
            // the C kinds. Reordering either list breaks this line.
            EXPECT_EQ(static_cast<int>(cxx.what), c.kind);
            EXPECT_EQ(cxx.rule, c.rule);
            EXPECT_EQ(cxx.message, c.message);
            if (cxx.what != kind::syntax) {
                EXPECT_EQ(cxx.row, c.row);
                EXPECT_EQ(cxx.col, c.col);
            }
        }
        // The record from mpca_check_array belongs to the caller and is released separately from
        // the parsers, which mpc_cleanup undefines and deletes. Its first argument must equal the
        // number of parsers that follow, since a variadic call cannot check it.
        mpca_problems_delete(found);
        mpc_cleanup(3, rules[0], rules[1], rules[2]);
    }
}

// --- Errors in parts ----------------------------------------------------------------------

TEST(ParseErrorParts, ExpectedErrorsGivePlaceExpectedTextsAndReceived) {
    const mpc::grammar g({"pair"}, "pair : '(' /[0-9]+/ (',' | ';') /[0-9]+/ ')' ;");
    ASSERT_TRUE(g.ok()) << g.error();
    // Blanks and the line break between tokens are skipped before the error is placed: after "(12"
    // the parser goes on to the second line, where two spaces precede the '.', giving row 2,
    // column 3.
    const auto r = g.parse("pair", "(12\n  . 3)", "data.txt");
    ASSERT_FALSE(r.ok());
    const mpc::parse_error& e = r.details();
    EXPECT_EQ(e.filename, "data.txt");
    EXPECT_EQ(e.row, 2);
    EXPECT_EQ(e.col, 3);
    // The expected tokens keep their quotes, exactly as in the message, and come as separate
    // entries without the "or" that joins them in the text.
    EXPECT_EQ(e.expected, (std::vector<std::string>{"','", "';'"}));
    EXPECT_EQ(e.received, '.');
    // An error has either expected tokens or a failure message. Testing the failure first tells a
    // reader which of the other parts mean something.
    EXPECT_FALSE(e.failure.has_value());
    EXPECT_EQ(e.text, "data.txt:2:3: error: expected ',' or ';' at '.'\n");
    EXPECT_EQ(r.error(), e.text);
}

TEST(ParseErrorParts, EndOfInputIsReceivedAsZero) {
    const mpc::parser digits{mpc_many1(mpcf_strfold, mpc_digit())};
    // The input is empty, so the error is at the first position, 1:1. The whole phrase "one or
    // more of digit" is one expected entry; it is not split into words.
    const auto r = mpc::parse_text(digits.get(), "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.details().received, '\0');
    EXPECT_EQ(r.details().row, 1);
    EXPECT_EQ(r.details().col, 1);
    EXPECT_EQ(r.details().expected, (std::vector<std::string>{"one or more of digit"}));
}

TEST(ParseErrorParts, FailuresCarryTheirMessage) {
    // The check refuses this grammar because b has no definition, yet it can still be used to
    // parse, and reaching b gives the failure examined here.
    const mpc::grammar g({"a", "b"}, "a : <b> ;"); // b stays undefined
    const auto r = g.parse("a", "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.details().failure, std::optional<std::string>("Parser Undefined!"));
    EXPECT_TRUE(r.details().expected.empty());
    // The input starts with 'x', yet a blank is reported: with a failure, the received character
    // says nothing about the input and should not be shown to users.
    EXPECT_EQ(r.details().received, ' ');
    EXPECT_EQ(r.error(), "<input>: error: Parser Undefined!\n");

    const auto none = g.parse("nope", "x");
    EXPECT_EQ(none.details().failure, std::optional<std::string>("no rule named nope"));
    EXPECT_EQ(none.error(), "no rule named nope\n");
}

TEST(ParseErrorParts, FromARecordLeavesItAlone) {
    // The test makes the record and still has to delete it at the end, since from() reads it
    // without taking it over. The record has no position, so the rendered text goes straight from
    // the file name to "error".
    mpc_err* e = mpc_err_file("gone.txt", "Unable to open file!");
    const mpc::parse_error p = mpc::parse_error::from(e);
    EXPECT_EQ(p.filename, "gone.txt");
    EXPECT_EQ(p.failure, std::optional<std::string>("Unable to open file!"));
    EXPECT_EQ(p.text, "gone.txt: error: Unable to open file!\n");
    mpc_err_delete(e);
}

// The std::string_view entry points take the whole view: a NUL byte in it is an error at its
// place, where the C functions would end the input.
TEST(ParseErrorParts, ANulByteIsAnErrorAtItsPlace) {
    // The class includes the newline so that this parser can reach a NUL on a later row, and the
    // '*' lets it match nothing, so that even a NUL at the very start is not hidden behind a
    // missing word.
    const mpc::parser word{mpc_re("[a-z\n]*")};
    // This rule would stop after "ab" in "ab\ncd\nx\0\0" and succeed, long before the NUL. The
    // expected error shows that a NUL anywhere in the input counts, not just one that the rule
    // gets to.
    const mpc::grammar g({"word"}, "word : /[a-z]+/ ;");
    ASSERT_TRUE(g.ok()) << g.error();
    using namespace std::string_literals;
    const struct {
        // Has to be a std::string built from an s literal: that form carries its length, whereas a
        // plain character pointer would end at the first NUL and lose the byte under test. With
        // two NULs in a row, the place is that of the first.
        std::string input;
        long row;
        long col;
    } cases[] = {
        {"\0"s,            1, 1},
        {"ab\0cd"s,        1, 3},
        {"ab\ncd\nx\0\0"s, 3, 2},
        {"ab\n\0"s,        2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const std::string text = "<in>:" + std::to_string(c.row) + ":" + std::to_string(c.col) +
                                 ": error: unexpected NUL byte\n";
        const auto as_text = mpc::parse_text(word.get(), c.input, "<in>");
        const auto as_tree = mpc::parse_ast(word.get(), c.input, "<in>");
        const auto by_rule = g.parse("word", c.input, "<in>"); // the string read in place
        const auto by_view = g.parse("word", std::string_view(c.input), "<in>");
        // All four entry points must agree on text, place and failure, so one loop checks them
        // through pointers. The results are named variables above because the pointers refer into
        // them.
        for (const mpc::parse_error* e :
             {&as_text.details(), &as_tree.details(), &by_rule.details(), &by_view.details()}) {
            EXPECT_EQ(e->text, text);
            EXPECT_EQ(e->row, c.row);
            EXPECT_EQ(e->col, c.col);
            EXPECT_EQ(e->failure, std::optional<std::string>("unexpected NUL byte"));
        }
    }
    // Without one, a string read in place and a view of it give the same.
    const std::string words = "abc";
    const auto in_place = g.parse("word", words, "<in>");
    // The view ends after "ab" while the string goes on with 'c', which the rule would also
    // accept. Getting "ab" shows that the end of the view is respected here too.
    const auto viewed = g.parse("word", std::string_view(words).substr(0, 2), "<in>");
    ASSERT_TRUE(in_place.ok() && viewed.ok());
    EXPECT_STREQ(in_place.value()->contents, "abc");
    EXPECT_STREQ(viewed.value()->contents, "ab");
    // A grammar text with a NUL defines nothing, as a text that does not parse.
    const mpc::grammar bad({"word"}, "word : /[a-z]+/ ;\0 word : 'x' ;"s);
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "<mpca_lang>:1:18: error: unexpected NUL byte\n");
    ASSERT_NE(bad.syntax_error(), nullptr);
    EXPECT_EQ(bad.syntax_error()->col, 18);
    ASSERT_EQ(bad.problems().size(), 1U);
    EXPECT_EQ(bad.problems()[0].what, kind::syntax);
    EXPECT_EQ(bad.parse("word", "abc").error(), "<input>: error: Parser Undefined!\n");
}

// A parse stopped at a bound renders in C without a place (as specified), but its parts, and so
// their text, say where it stopped.
TEST(ParseErrorParts, BoundFailuresSayWhereTheyHappened) {
    const mpc::grammar g(
        {"list", "twice"},
        "list : '[' <list>* ']' ; twice : 'x' <twice> 'y' | 'x' <twice> 'z' | 'x' ;");
    ASSERT_TRUE(g.ok()) << g.error();
    // 3000 nested lists, well formed and closed, so the only reason to fail is the bound on
    // recursion.
    const std::string deep = std::string(3000, '[') + std::string(3000, ']');
    // The "[\n " in front moves the nested brackets to row 2, starting at column 2. A reported
    // place on row 2 beyond column 2 therefore shows that the position was really followed into
    // the nesting.
    const auto too_deep = g.parse("list", "[\n " + deep + "]", "<deep>");
    ASSERT_FALSE(too_deep.ok());
    const mpc::parse_error& e = too_deep.details();
    EXPECT_EQ(e.failure, std::optional<std::string>("Maximum recursion depth exceeded!"));
    EXPECT_EQ(e.row, 2);
    // A range instead of an exact column, so the test does not depend on how many levels one
    // nested list costs. The upper limit still demands a stop well before the 3000 brackets are
    // read.
    EXPECT_GT(e.col, 2);
    EXPECT_LT(e.col, 1000);
    EXPECT_EQ(e.text,
              "<deep>:2:" + std::to_string(e.col) + ": error: Maximum recursion depth exceeded!\n");

    // The same parse in C: the record holds that place, and its text shows none.
    mpc_result r;
    const std::string text = "[\n " + deep + "]";
    // mpc_parse returns 0 on failure, and then the result holds an error record instead of a
    // value. The wrapper on the next line takes ownership of it, so it is freed at the end of the
    // test.
    ASSERT_EQ(mpc_parse("<deep>", text.c_str(), g["list"], &r), 0);
    const mpc::error c{r.error};
    // The C record counts rows and columns from 0 and parse_error counts from 1, hence the added
    // 1.
    EXPECT_EQ(c->state.row + 1, e.row);
    EXPECT_EQ(c->state.col + 1, e.col);
    EXPECT_EQ(mpc::error_text(c.get()), "<deep>: error: Maximum recursion depth exceeded!\n");
    EXPECT_EQ(mpc::parse_error::from(c.get()).text, e.text);

    // Both alternatives parse the whole rest again: the work runs out somewhere along the x's.
    const auto slow = g.parse("twice", std::string(40, 'x'), "<slow>");
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.details().failure, std::optional<std::string>("Maximum parse work exceeded!"));
    EXPECT_EQ(slow.details().row, 1);
    EXPECT_GE(slow.details().col, 1);
    EXPECT_LE(slow.details().col, 41);
    EXPECT_EQ(slow.error(),
              "<slow>:1:" + std::to_string(slow.details().col) +
                  ": error: Maximum parse work exceeded!\n");
}

// --- Rule names and folds -----------------------------------------------------------------

TEST(RuleNames, MatchWholeNamesOfTheRulePartOnly) {
    // The last part of a tag is the kind of node and is dropped; what is left are the rule names
    // from the outermost to the innermost. A tag with a single part, such as ">" or "regex",
    // therefore has no rules.
    EXPECT_EQ(mpc::rules("expr|number|regex"), (std::vector<std::string_view>{"expr", "number"}));
    EXPECT_TRUE(mpc::rules(">").empty());
    EXPECT_TRUE(mpc::rules("regex").empty());
    EXPECT_TRUE(mpc::rules("").empty());

    const mpc::ast leaf{mpc_ast_new("expr|number|regex", "7")};
    EXPECT_TRUE(mpc::is_rule(leaf.get(), "number"));
    EXPECT_TRUE(mpc::is_rule(leaf.get(), "expr"));
    EXPECT_FALSE(mpc::is_rule(leaf.get(), "num"));   // no substrings
    EXPECT_FALSE(mpc::is_rule(leaf.get(), "regex")); // the leaf kind is not a rule
}

TEST(RuleNames, ChildrenByRuleName) {
    const mpc::grammar g(
        {"key", "value", "pair"},
        "key : /[a-z]+/ ; value : /[0-9]+/ ; pair : <key> '=' <value> (',' <value>)* ;");
    ASSERT_TRUE(g.ok()) << g.error();
    const auto r = g.parse("pair", "x = 1, 2, 3");
    ASSERT_TRUE(r.ok()) << r.error();
    const mpc_ast* root = r.value().get();
    ASSERT_NE(mpc::child(root, "key"), nullptr);
    EXPECT_STREQ(mpc::child(root, "key")->contents, "x");
    // The lookup covers the children of the node and not the node itself: the input was parsed as
    // a pair, but no child of the root is one.
    EXPECT_EQ(mpc::child(root, "pair"), nullptr);
    std::string values;
    // With a rule name, the loop visits just the children of that rule in input order, so the '=',
    // the commas and the key are passed over.
    for (const mpc_ast* v : mpc::children(root, "value")) {
        values += v->contents;
    }
    EXPECT_EQ(values, "123");
}

// Precedence comes from the layers: an expr is made of terms and a term of factors, so '*' and '/'
// bind tighter than '+' and '-'. The sign belongs to number, which allows "3 - -4". The anchors in
// line make it match from start to end, so trailing text is an error.
const char* const calc_grammar = " number : /-?[0-9]+/ ;                          "
                                 " factor : <number> | '(' <expr> ')' ;           "
                                 " term   : <factor> (('*' | '/') <factor>)* ;    "
                                 " expr   : <term> (('+' | '-') <term>)* ;        "
                                 " line   : /^/ <expr> /$/ ;                      ";

using lnode = mpc::fold<long>::node;

// Serves both term and expr, whose children alternate operand, operator, operand. Starting from
// n[0], it applies the operators from left to right, which makes '-' and '/' left-associative. For
// "10 / 3 - -4" the term gives 10 / 3 = 3 and the expr then gives 3 - (-4) = 7.
long chain(const lnode& n) {
    long out = n[0].value();
    // k stands on an operator and k + 1 on its right operand, so k moves by two and the condition
    // makes sure the operand exists.
    for (std::size_t k = 1; k + 1 < n.size(); k += 2) {
        const long y = n[k + 1].value();
        switch (n[k].contents()[0]) {
        case '+': out += y; break;
        case '-': out -= y; break;
        case '*': out *= y; break;
        // Covers '/', the only operator the grammar leaves over. A new operator in calc_grammar
        // needs its own case here, or it would divide.
        default:
            if (y == 0) {
                // fail() records the message for this node, and its result only serves to leave
                // the function: the fold ends with the error, not with a number.
                return n.fail("division by zero");
            }
            out /= y;
        }
    }
    return out;
}

// GoogleTest builds a new fixture for each test, so the grammar and the fold are made afresh. Both
// are const; a test that needs another function copies eval and changes the copy.
struct calc_fixture : testing::Test {
    const mpc::grammar g{
        {"number", "factor", "term", "expr", "line"},
        calc_grammar
    };
    // When a rule matches just one thing, several names share one node and the function of the
    // innermost rule is used. In "7" the node is expr, term, factor and number at once, and the
    // number function gives the value. So factor's function sees only the bracketed form and may
    // rely on an expr child.
    const mpc::fold<long> eval{
        {"number", [](const lnode& n) { return std::strtol(n.ast()->contents, nullptr, 10); }},
        {"factor", [](const lnode& n) { return n.value("expr"); }                            },
        {"term",   chain                                                                     },
        {"expr",   chain                                                                     },
        {"line",   [](const lnode& n) { return n.value("expr"); }                            },
    };
};

TEST_F(calc_fixture, FoldsBottomUpWithTheInnermostRulesFunction) {
    ASSERT_TRUE(g.ok()) << g.error();
    const struct {
        const char* in;
        long value;
    } cases[] = {
        {"7",           7},
        {"1 + 2 * 3",   7},
        {"(1 + 2) * 3", 9},
        {"10 / 3 - -4", 7},
        {"((7))",       7}
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // With a fold as third argument, parse returns the folded value itself, here a long, in
        // place of the tree.
        const auto r = g.parse("line", c.in, eval);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r.value(), c.value);
    }
}

TEST_F(calc_fixture, AFunctionThatGivesUpEndsTheFoldAtItsNode) {
    int calls = 0;
    // A copy, because eval is const. Calling on() with a name that is already there replaces its
    // function, so "line" now counts its calls.
    mpc::fold<long> counting = eval;
    counting.on("line", [&calls](const lnode& n) {
        ++calls;
        return n.value("expr");
    });
    // The brackets fold first and give 2 - 2 = 0, then the term "8 / 0" fails. The error takes the
    // place where that term starts, the '8' on row 2 after one blank, and not the place of the
    // divisor.
    const auto r = g.parse("line", "1 +\n 8 / (2 - 2)", counting, "<calc>");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "<calc>:2:2: error: division by zero\n");
    EXPECT_EQ(r.details().row, 2);
    EXPECT_EQ(r.details().col, 2);
    EXPECT_EQ(r.details().failure, std::optional<std::string>("division by zero"));
    EXPECT_EQ(calls, 0); // nothing runs after the failure
}

TEST_F(calc_fixture, ParseErrorsPassThroughTheFold) {
    // The input has three characters, and the missing operand is noticed at its end, so the error
    // is at column 4 with a zero as the received character.
    const auto r = g.parse("line", "1 +", eval, "<calc>");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.details().col, 4);
    EXPECT_EQ(r.details().received, '\0');
}

TEST_F(calc_fixture, MissingValuesAndFunctionsAreReported) {
    const auto tree = g.parse("line", "(1 + 2)");
    ASSERT_TRUE(tree.ok()) << tree.error();

    mpc::fold<long> no_line = eval;
    // The grammar has no rule "sum", so asking for its value must end the fold with a message
    // instead of handing the function a made-up number.
    no_line.on("line", [](const lnode& n) { return n.value("sum"); });
    EXPECT_EQ(no_line(tree.value().get(), "line").error(),
              "<input>:1:1: error: no child of rule 'sum' under the node tagged '>'\n");

    const mpc::fold<long> numbers_only{
        {"number", [](const lnode&) { return 1L; }}
    };
    // The root's tag is a bare '>', so the rule it was parsed with has to be passed in for the
    // message to name it; the call without it can only quote the tag. The inner "1 + 2" has no
    // function either, but the root is the one reported.
    EXPECT_EQ(numbers_only(tree.value().get(), "line").error(),
              "<input>:1:1: error: no fold function for rule 'line'\n");
    EXPECT_EQ(numbers_only(tree.value().get()).error(),
              "<input>:1:1: error: no fold function for the node tagged '>'\n");
}

TEST(Fold, ValuesOfAnyTypeAndChildrenByRule) {
    const mpc::grammar g({"word", "num", "list"},
                         "word : /[a-z]+/ ; num : /[0-9]+/ ; list : '[' (<word> | <num>)* ']' ;");
    ASSERT_TRUE(g.ok()) << g.error();
    using snode = mpc::fold<std::string>::node;
    const mpc::fold<std::string> shout{
        {"word", [](const snode& n) { return std::string(n.contents()) + "!"; }},
        {"num",  [](const snode& n) { return "#" + std::string(n.contents()); }},
        {"list",
         [](const snode& n) {
             std::string out;
             // values("word") selects by rule, while values() further down gives the values of all
             // rule children in input order; the brackets have none. For "[ab 1 cd 22]" the three
             // parts are "ab!cd!", "ab!#1cd!#22" and "1".
             for (const std::string& w : n.values("word")) {
                 out += w;
             }
             out += "|";
             for (const std::string& v : n.values()) {
                 out += v;
             }
             // child() gives null when the list has no number, so it must be tested before its
             // contents are read; "-" stands for that case.
             const snode* first_num = n.child("num");
             return out + "|" + (first_num != nullptr ? std::string(first_num->contents()) : "-");
         }                                                                     },
    };
    const auto r = g.parse("list", "[ab 1 cd 22]", shout);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), "ab!cd!|ab!#1cd!#22|1");
}

TEST(Fold, ARootThatOnlyWrapsItsChildIsSeenThrough) {
    // Parsed with "value", "[1 2]" gives a one-child ">" node around the list|> node.
    const mpc::grammar g(
        {"number", "list", "value"},
        "number : /[0-9]+/ ; list : '[' <value>* ']' ; value : <number> | <list> ;");
    ASSERT_TRUE(g.ok()) << g.error();
    const auto tree = g.parse("value", "[1 2]");
    ASSERT_TRUE(tree.ok()) << tree.error();
    // Pins the shape this test is about. If the parser stopped adding the wrapper node, the test
    // below would no longer exercise the case.
    ASSERT_EQ(tree.value()->child_count, 1);

    using vnode = mpc::fold<std::vector<std::string>>::node;
    const mpc::fold<std::vector<std::string>> names{
        {"number",
         [](const vnode& n) { return std::vector<std::string>{std::string(n.contents())}; }},
        {"list",
         [](const vnode& n) {
             // The node passed to the function carries the rule names of the wrapper and of the
             // wrapped node together, outermost first. That is why "value" comes before "list" in
             // the result, although no function is registered for "value".
             std::vector<std::string> out(n.rules().begin(), n.rules().end());
             for (const auto& v : n.values("number")) {
                 out.insert(out.end(), v.begin(), v.end());
             }
             return out;
         }                                                                                 },
    };
    const auto r = names(tree.value().get(), "value");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), (std::vector<std::string>{"value", "list", "1", "2"}));
}

TEST(Fold, TreesOfAnyDepthFoldOnASmallStack) {
    // Each level is folded, and the fold's view of it given up, without a call per level.
    constexpr long depth = 200000;
    using cnode = mpc::fold<long>::node;
    // The leaf counts 1 and each nest adds 1 to the value of its first child, so the result equals
    // the number of levels.
    const mpc::fold<long> count{
        {"num",  [](const cnode&) { return 1L; }                },
        {"nest", [](const cnode& n) { return n[0].value() + 1; }},
    };
    long got = 0;
    ASSERT_TRUE(on_small_stack([&] {
        mpc_ast* root = mpc_ast_new("num|regex", "1");
        // The tree is put together by hand, from the inside out, because a parse this deep would
        // run into the recursion bound. k starts at 1 since the leaf is the first level.
        // mpc_ast_add_child returns the parent, so root moves to the new outer node, which now
        // owns the old one.
        for (long k = 1; k < depth; ++k) { // nest : <nest> ')' | <num> ;
            root = mpc_ast_add_child(mpc_ast_add_child(mpc_ast_new("nest|>", ""), root),
                                     mpc_ast_new("char", ")"));
        }
        const auto r = count(root);
        // -1 cannot be a depth, so a failed fold stays distinct from a wrong count and from the
        // initial 0.
        got = r.ok() ? r.value() : -1;
        // Done inside the small stack on purpose: deleting the tree must also manage without a
        // call per level. It is the only delete needed, since the root owns all the nodes below
        // it.
        mpc_ast_delete(root);
    }));
    EXPECT_EQ(got, depth);
}

} // namespace
