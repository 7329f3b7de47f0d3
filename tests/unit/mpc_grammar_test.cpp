// Grammar language: compiled grammars, the trees they build, lookups, flags and failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "chains.h"
#include "lang_grammar.h"
#include "mpc_internal.h"
#include "raii.h"
#include "small_stack.h"
#include "trees.h"

namespace {

// A typed pointer, not a bare 0, ends each variadic parser list: arguments passed through an
// ellipsis are not converted to the type the callee reads, so an int there could be misread as a
// pointer.
constexpr mpc_parser* end_of_list = nullptr;

// Renders e without taking it over; the caller still has to release it. The rendered text is a
// separate allocation held by s, and the returned std::string is built from it before s goes out
// of scope.
std::string err_text(mpc_err* e) {
    const cstr_ptr s{mpc_err_string(e)};
    return s.get();
}

// The printout of the tree p yields for text, or the rendered error when it fails.
std::string run(mpc_parser* p, const char* text) {
    // The return value of mpc_parse decides which member of r may be read: output after a nonzero
    // return, error after zero. Each branch hands its member to an owner at once, so neither
    // outcome leaks.
    mpc_result r;
    if (mpc_parse("<t>", text, p, &r) != 0) {
        // The output can be a null tree after a successful parse, as when 'a'* matches nothing;
        // tree_text then gives "NULL".
        const ast_ptr a{static_cast<mpc_ast*>(r.output)};
        return tree_text(a.get());
    }
    const err_ptr e{r.error};
    return err_text(e.get());
}

// "" on success, else the rendered error of the grammar text (which is freed).
std::string compile_result(mpc_err* e) {
    if (e == nullptr) {
        return "";
    }
    // Takes ownership only after the null test, and keeps e alive until the return value has been
    // built from it. Callers can therefore pass the result of a compile straight in and forget it.
    const err_ptr owned{e};
    return err_text(e);
}

// What a named parser reports while it has no definition. Tests compare against it to prove that a
// compile left a rule alone. It carries no row or column, unlike an error about the input.
const std::string undefined_error = "<t>: error: Parser Undefined!\n";

// --- The interpreter's grammar -----------------------------------------------------------------

struct interpreter : ::testing::Test {
    // The indexes used in SetUp follow this order: g[5] is s_expr, g[6] is q_expr and g[7] is
    // expr. Inserting a name in the middle shifts every later index, including the one that orbet
    // uses.
    named_parsers g{
        "number", "ok", "symbol", "string", "comment", "s_expr", "q_expr", "expr", "orbet"};
    // Initialised from g, so it must stay declared after it: members are initialised in
    // declaration order.
    mpc_parser* orbet = g[8];

    void SetUp() override {
        // The list need not follow the order of g; expr (7) is passed ahead of s_expr (5), since
        // statements find their parsers by name. A fatal failure here makes the test body be
        // skipped, so no case runs on a half-built grammar.
        ASSERT_EQ(compile_result(mpca_lang(MPCA_FLAG_DEFAULT,
                                           grammar_text,
                                           g[0],
                                           g[1],
                                           g[2],
                                           g[3],
                                           g[4],
                                           g[7],
                                           g[5],
                                           g[6],
                                           g[8],
                                           end_of_list)),
                  "");
    }
};

// The expected text is either a printed tree or a rendered error, because run returns both as a
// string. The lookups tests reuse the type with a grammar and its input packed into one field.
struct tree_case {
    const char* input;
    const char* printout;
};

// In the printout, two spaces mark one level, tags are joined by '|' with the outermost rule
// first, and leaves carry row:column counted from 1. An inner node ends in "> " and shows no
// position. In "okay -5" the ok rule takes the first two letters, so 'ay' is left as a symbol at
// column 3, and "-5" is one number rather than the symbol '-' followed by 5.
constexpr tree_case interpreter_cases[] = {
    {"(+ 1 2)",
     "> \n"
     "  regex \n"
     "  expr|s_expr|> \n"
     "    char:1:1 '('\n"
     "    expr|symbol|regex:1:2 '+'\n"
     "    expr|number|regex:1:4 '1'\n"
     "    expr|number|regex:1:6 '2'\n"
     "    char:1:7 ')'\n"
     "  regex \n"                  },
    {"{x 1} \"s\" ; note",
     "> \n"
     "  regex \n"
     "  expr|q_expr|> \n"
     "    char:1:1 '{'\n"
     "    expr|symbol|regex:1:2 'x'\n"
     "    expr|number|regex:1:4 '1'\n"
     "    char:1:5 '}'\n"
     "  expr|string|regex:1:7 '\"s\"'\n"
     "  expr|comment|regex:1:11 '; note'\n"
     "  regex \n"                  },
    {"okay -5",
     "> \n"
     "  regex \n"
     "  expr|ok|regex:1:1 'ok'\n"
     "  expr|symbol|regex:1:3 'ay'\n"
     "  expr|number|regex:1:6 '-5'\n"
     "  regex \n"                  },
    {"",
     "<t>:1:1: error: expected '-', one or more of one of '0123456789', 'o', one or more of one of "
     "'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_+-*/\\=<>!&|^', '\"', ';', "
     "'(' or '{' at end of input\n"},
};

TEST_F(interpreter, BuildsTheReaderTrees) {
    for (const auto& c : interpreter_cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(run(orbet, c.input), c.printout);
    }
}

// --- Other real grammars -----------------------------------------------------------------------

constexpr const char* maths_grammar = R"g(
    expression : <product> (('+' | '-') <product>)* ;
    product    : <value> (('*' | '/') <value>)* ;
    value      : /[0-9]+/ | '(' <expression> ')' ;
    maths      : /^/ <expression> /$/ ;
)g";

// Precedence shows as depth. In "1 + 2 * 3" the '*' sits inside a product node one level below the
// '+', and the parentheses of "(1+2)*3" turn that round. A rule with one child is folded into it,
// hence "product|value|regex" on one line. The bare "regex" leaves at both ends are the empty
// matches of /^/ and /$/. For "1 +" the error stands at column 4, where the operand is missing,
// not back at the '+'.
constexpr tree_case maths_cases[] = {
    {"1 + 2 * 3",
     "> \n"
     "  regex \n"
     "  expression|> \n"
     "    product|value|regex:1:1 '1'\n"
     "    char:1:3 '+'\n"
     "    product|> \n"
     "      value|regex:1:5 '2'\n"
     "      char:1:7 '*'\n"
     "      value|regex:1:9 '3'\n"
     "  regex \n"                                                                                       },
    {"(1+2)*3",
     "> \n"
     "  regex \n"
     "  expression|product|> \n"
     "    value|> \n"
     "      char:1:1 '('\n"
     "      expression|> \n"
     "        product|value|regex:1:2 '1'\n"
     "        char:1:3 '+'\n"
     "        product|value|regex:1:4 '2'\n"
     "      char:1:5 ')'\n"
     "    char:1:6 '*'\n"
     "    value|regex:1:7 '3'\n"
     "  regex \n"                                                                                       },
    {"7",
     "> \n"
     "  regex \n"
     "  expression|product|value|regex:1:1 '7'\n"
     "  regex \n"                                                                                       },
    {"1 +",       "<t>:1:4: error: expected one or more of one of '0123456789' or '(' at end of input\n"},
};

TEST(MpcaLang, ArithmeticWithPrecedence) {
    named_parsers g{"expression", "product", "value", "maths"};
    ASSERT_EQ(compile_result(
                  mpca_lang(MPCA_FLAG_DEFAULT, maths_grammar, g[0], g[1], g[2], g[3], end_of_list)),
              "");
    for (const auto& c : maths_cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(run(g[3], c.input), c.printout);
    }
}

// list refers to item before item is defined; nest refers to itself.
TEST(MpcaLang, SelfAndForwardReferences) {
    // All three parsers exist, still undefined, before the text is compiled. A rule can therefore
    // refer to one whose statement comes later, or to itself.
    named_parsers g{"list", "item", "nest"};
    ASSERT_EQ(compile_result(mpca_lang(MPCA_FLAG_DEFAULT,
                                       "list : '(' <item>* ')' ;\n"
                                       "item : /[a-z]+/ | <list> ;\n"
                                       "nest : 'x' | '[' <nest> ']' ;\n",
                                       g[0],
                                       g[1],
                                       g[2],
                                       end_of_list)),
              "");
    // The root prints as a plain "> " although it was parsed by list: a rule's name is put on the
    // tree where the rule is referred to. The inner list, reached through item, shows both names.
    EXPECT_EQ(run(g[0], "(a (b c))"),
              "> \n"
              "  char:1:1 '('\n"
              "  item|regex:1:2 'a'\n"
              "  item|list|> \n"
              "    char:1:4 '('\n"
              "    item|regex:1:5 'b'\n"
              "    item|regex:1:7 'c'\n"
              "    char:1:8 ')'\n"
              "  char:1:9 ')'\n");
    // The outer brackets belong to the untagged root, the inner ones to a nest node, and the 'x'
    // at column 3 is a nest with a single child, folded into its leaf.
    EXPECT_EQ(run(g[2], "[[x]]"),
              "> \n"
              "  char:1:1 '['\n"
              "  nest|> \n"
              "    char:1:2 '['\n"
              "    nest|char:1:3 'x'\n"
              "    char:1:4 ']'\n"
              "  char:1:5 ']'\n");
}

// Rules whose trees are one leaf, one node of several children, or nothing, referred to alone,
// in sequences, under ? and *, and nested: the trees whole, inner nodes' positions included.
TEST(MpcaLang, TreesOfReferencesWithTheirPositions) {
    // The order fixes the indexes, and g[6], top, is the rule that the cases parse with.
    named_parsers g{"word", "pair", "alias", "list", "opt", "item", "top"};
    ASSERT_EQ(compile_result(mpca_lang(MPCA_FLAG_DEFAULT,
                                       " word  : /[a-z]+/ ;"
                                       " pair  : <word> ',' <word> ;"
                                       " alias : <pair> ;"
                                       " list  : '(' <item>* ')' ;"
                                       " opt   : '[' <pair>? ']' ;"
                                       " item  : <alias> | <word> | <list> | <opt> ;"
                                       " top   : <item>+ ;",
                                       g[0],
                                       g[1],
                                       g[2],
                                       g[3],
                                       g[4],
                                       g[5],
                                       g[6],
                                       end_of_list)),
              "");
    // The expected trees here use a second printout, which also gives inner nodes a position. It
    // is written offset:row:column, each counted from 0, unlike the row:column from 1 that run
    // returns.
    struct position_case {
        const char* input;
        const char* tree;
    };
    // An inner node has the position of its first child: in the last case the list on the second
    // line starts at 9:1:1, that is offset 9, row 1, column 1, just like its '('. Folding depends
    // on the surroundings. A lone "()" gives item over a separate list node, while the same
    // reference next to others becomes one "item|list|> " node. A missing <pair>? leaves no trace,
    // so "[]" has just its two brackets as children.
    constexpr position_case cases[] = {
        {"a",                    "item|word|regex 'a' 0:0:0\n"},
        {"a,b",
         "item|alias|> '' 0:0:0\n"
         "  pair|> '' 0:0:0\n"
         "    word|regex 'a' 0:0:0\n"
         "    char ',' 1:0:1\n"
         "    word|regex 'b' 2:0:2\n"                         },
        {"()",
         "item|> '' 0:0:0\n"
         "  list|> '' 0:0:0\n"
         "    char '(' 0:0:0\n"
         "    char ')' 1:0:1\n"                               },
        {"(a)",
         "item|> '' 0:0:0\n"
         "  list|> '' 0:0:0\n"
         "    char '(' 0:0:0\n"
         "    item|word|regex 'a' 1:0:1\n"
         "    char ')' 2:0:2\n"                               },
        {"(a,b)",
         "item|> '' 0:0:0\n"
         "  list|> '' 0:0:0\n"
         "    char '(' 0:0:0\n"
         "    item|alias|pair|> '' 1:0:1\n"
         "      word|regex 'a' 1:0:1\n"
         "      char ',' 2:0:2\n"
         "      word|regex 'b' 3:0:3\n"
         "    char ')' 4:0:4\n"                               },
        {"[]",
         "item|> '' 0:0:0\n"
         "  opt|> '' 0:0:0\n"
         "    char '[' 0:0:0\n"
         "    char ']' 1:0:1\n"                               },
        {"[a,b] c",
         "> '' 0:0:0\n"
         "  item|opt|> '' 0:0:0\n"
         "    char '[' 0:0:0\n"
         "    pair|> '' 1:0:1\n"
         "      word|regex 'a' 1:0:1\n"
         "      char ',' 2:0:2\n"
         "      word|regex 'b' 3:0:3\n"
         "    char ']' 4:0:4\n"
         "  item|word|regex 'c' 6:0:6\n"                      },
        {"((a b) [c,d] [])",
         "item|> '' 0:0:0\n"
         "  list|> '' 0:0:0\n"
         "    char '(' 0:0:0\n"
         "    item|list|> '' 1:0:1\n"
         "      char '(' 1:0:1\n"
         "      item|word|regex 'a' 2:0:2\n"
         "      item|word|regex 'b' 4:0:4\n"
         "      char ')' 5:0:5\n"
         "    item|opt|> '' 7:0:7\n"
         "      char '[' 7:0:7\n"
         "      pair|> '' 8:0:8\n"
         "        word|regex 'c' 8:0:8\n"
         "        char ',' 9:0:9\n"
         "        word|regex 'd' 10:0:10\n"
         "      char ']' 11:0:11\n"
         "    item|opt|> '' 13:0:13\n"
         "      char '[' 13:0:13\n"
         "      char ']' 14:0:14\n"
         "    char ')' 15:0:15\n"                             },
        {"x (y,z)\n ([a,b]) ()",
         "> '' 0:0:0\n"
         "  item|word|regex 'x' 0:0:0\n"
         "  item|list|> '' 2:0:2\n"
         "    char '(' 2:0:2\n"
         "    item|alias|pair|> '' 3:0:3\n"
         "      word|regex 'y' 3:0:3\n"
         "      char ',' 4:0:4\n"
         "      word|regex 'z' 5:0:5\n"
         "    char ')' 6:0:6\n"
         "  item|list|> '' 9:1:1\n"
         "    char '(' 9:1:1\n"
         "    item|opt|> '' 10:1:2\n"
         "      char '[' 10:1:2\n"
         "      pair|> '' 11:1:3\n"
         "        word|regex 'a' 11:1:3\n"
         "        char ',' 12:1:4\n"
         "        word|regex 'b' 13:1:5\n"
         "      char ']' 14:1:6\n"
         "    char ')' 15:1:7\n"
         "  item|list|> '' 17:1:9\n"
         "    char '(' 17:1:9\n"
         "    char ')' 18:1:10\n"                             },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        mpc_result r;
        // The check must be fatal, because after a failed parse r holds an error and reading
        // r.output as a tree would be wrong. The parse is done here rather than through run, whose
        // printout leaves out the inner positions.
        ASSERT_EQ(mpc_parse("<t>", c.input, g[6], &r), 1);
        const ast_ptr a{static_cast<mpc_ast*>(r.output)};
        EXPECT_EQ(tree_with_positions(a.get()), c.tree);
    }
}

// --- Statements ----------------------------------------------------------------------------------

TEST(MpcaLang, EmptyOrBlankGrammarDefinesNothing) {
    // A text without statements is a success, not a syntax error. The parser supplied for it stays
    // undefined, which the second expectation confirms.
    for (const char* text : {"", " \n\t  "}) {
        SCOPED_TRACE(text);
        named_parsers g{"a"};
        EXPECT_EQ(compile_result(mpca_lang(MPCA_FLAG_DEFAULT, text, g[0], end_of_list)), "");
        EXPECT_EQ(run(g[0], "a"), undefined_error);
    }
}

TEST(MpcaLang, DescriptionIsTheExpectedItem) {
    struct desc_case {
        const char* grammar;
        const char* error;
    };
    // A quoted text after the rule's name replaces the generated wording in errors. In the second
    // case the backslashes keep the inner quotes from closing the description, and they stay in
    // the message: it reads say \"n\", escapes included. Without a description the wording is
    // derived from the regular expression.
    constexpr desc_case cases[] = {
        {R"(number "a number" : /[0-9]+/ ;)",  "<t>:1:1: error: expected a number at 'x'\n"     },
        {R"(number "say \"n\"" : /[0-9]+/ ;)", "<t>:1:1: error: expected say \\\"n\\\" at 'x'\n"},
        {R"(number : /[0-9]+/ ;)",
         "<t>:1:1: error: expected one or more of one of '0123456789' at 'x'\n"                 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grammar);
        named_parsers g{"number"};
        ASSERT_EQ(compile_result(mpca_lang(MPCA_FLAG_DEFAULT, c.grammar, g[0], end_of_list)), "");
        EXPECT_EQ(run(g[0], "x"), c.error);
        // The description affects errors alone; the tree of a match carries no trace of it.
        EXPECT_EQ(run(g[0], "42"), "regex:1:1 '42'\n");
    }
}

TEST(MpcaLang, LaterStatementReplacesEarlierOne) {
    named_parsers g{"r"};
    // The two statements are not merged into alternatives. The second expectation shows this: 'a'
    // is refused, and the error offers only 'b'.
    ASSERT_EQ(
        compile_result(mpca_lang(MPCA_FLAG_DEFAULT, "r : 'a' ; r : 'b' ;", g[0], end_of_list)), "");
    EXPECT_EQ(run(g[0], "b"), "char:1:1 'b'\n");
    EXPECT_EQ(run(g[0], "a"), "<t>:1:1: error: expected 'b' at 'a'\n");
}

// A rule missing from the list is dropped; a reference missing from it fails when reached.
TEST(MpcaLang, NamesNotSuppliedCompileWithoutError) {
    named_parsers g{"a", "b"};
    // The list holds a and b, while the text also defines zz and yy. The statement for zz does not
    // make <zz> resolvable inside b: names are looked up among the supplied parsers, not among the
    // statements.
    ASSERT_EQ(compile_result(mpca_lang(MPCA_FLAG_DEFAULT,
                                       "zz : 'a' <b> ; a : 'b' ; b : 'c' <zz> ; yy : 'd' ;",
                                       g[0],
                                       g[1],
                                       end_of_list)),
              "");
    EXPECT_EQ(run(g[0], "b"), "char:1:1 'b'\n");
    // The 'c' matches first and the unresolved reference fails after it, so the mistake in the
    // grammar shows up at parse time with the name that was not found.
    EXPECT_EQ(run(g[1], "c"), "<t>: error: Unknown Parser 'zz'!\n");
}

TEST(MpcaLang, SyntaxErrorDefinesNothing) {
    // Columns count from 1 in the grammar text, and whitespace between tokens is passed over
    // before the error is placed. In "a : 'a' ; b 'b' ;" the name b is at column 11 and the error
    // at 13, on the quote. There a string would also do, since a description may follow the name.
    // Regex flags must touch the closing slash, so the 'm' after "/a/ " is an error at column 9.
    struct syntax_case {
        const char* grammar;
        const char* error;
    };
    // A statement once begun must be finished: the error names only what could continue it.
    // clang-format off
    constexpr syntax_case cases[] = {
        {"a : 'a' ; b 'b' ;",
         "<mpca_lang>:1:13: error: expected string or \":\" at '''\n"},
        {"a : /a/ ms ;",
         "<mpca_lang>:1:9: error: expected \"*\", \"+\", \"?\", \"!\", \"{\", string, char, "
         "regex, \"<\", \"(\", \"|\" or \";\" at 'm'\n"},
        {"a : 'a' ; b : ;",
         "<mpca_lang>:1:15: error: expected string, char, regex, \"<\" or \"(\" at ';'\n"},
        // Texts left open, which must not read as shorter valid grammars.
        {"a : 'x' ",
         "<mpca_lang>:1:9: error: expected \"*\", \"+\", \"?\", \"!\", \"{\", string, char, "
         "regex, \"<\", \"(\", \"|\" or \";\" at end of input\n"},
        {"a : 'x' ; b : 'y'",
         "<mpca_lang>:1:18: error: expected \"*\", \"+\", \"?\", \"!\", \"{\", string, char, "
         "regex, \"<\", \"(\", \"|\" or \";\" at end of input\n"},
        {"a : 'x' ; b : 'y' ; a : /z/ms ; b",
         "<mpca_lang>:1:34: error: expected alphanumeric, string or \":\" at end of input\n"},
        {"a : 'x' | ;",
         "<mpca_lang>:1:11: error: expected string, char, regex, \"<\" or \"(\" at ';'\n"},
        {"a : 'x' 'y' 'z' 'w' 'v' 'u' (",
         "<mpca_lang>:1:30: error: expected string, char, regex, \"<\" or \"(\" at end of input\n"},
        {"a : ('x' ;",
         "<mpca_lang>:1:10: error: expected \"*\", \"+\", \"?\", \"!\", \"{\", string, char, "
         "regex, \"<\", \"(\", \"|\" or \")\" at ';'\n"},
        {"a : 'x'{ ;",     "<mpca_lang>:1:10: error: expected integer at ';'\n"},
        {"a : 'x'{2 ;",    "<mpca_lang>:1:11: error: expected \"}\" at ';'\n"},
        {"a : <b ;",       "<mpca_lang>:1:8: error: expected \">\" at ';'\n"},
        {"a : 'x ;",       "<mpca_lang>:1:7: error: expected char at space\n"},
        {"a \"d : 'x' ;",  "<mpca_lang>:1:13: error: expected string at end of input\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grammar);
        named_parsers g{"a", "b"};
        EXPECT_EQ(compile_result(mpca_lang(MPCA_FLAG_DEFAULT, c.grammar, g[0], g[1], end_of_list)),
                  c.error);
        // Definitions take effect only once the whole text has parsed. In the first case the
        // statement for a is complete and valid before b goes wrong, and a must still come out
        // undefined.
        EXPECT_EQ(run(g[0], "a"), undefined_error);
        EXPECT_EQ(run(g[1], "b"), undefined_error);
    }
}

// --- Flags
// -----------------------------------------------------------------------------------------

TEST(MpcaLang, SpaceSensitiveLiteralsDoNotSkipWhitespace) {
    struct space_case {
        int flags;
        const char* input;
        const char* output;
    };
    // By default whitespace between the three literals is skipped: in "a b  c" they match at
    // columns 1, 3 and 6. With the space-sensitive flag the same input stops at column 2, where
    // 'b' meets a space. Input without spaces gives the same tree either way.
    constexpr space_case cases[] = {
        {MPCA_FLAG_DEFAULT,
         "a b  c",                            "> \n"
         "  string:1:1 'a'\n"
         "  char:1:3 'b'\n"
         "  regex:1:6 'c'\n"                                         },
        {MPCA_FLAG_DEFAULT,
         "abc",                               "> \n"
         "  string:1:1 'a'\n"
         "  char:1:2 'b'\n"
         "  regex:1:3 'c'\n"                                            },
        {MPCA_FLAG_SPACE_SENSITIVE,
         "abc",                               "> \n"
         "  string:1:1 'a'\n"
         "  char:1:2 'b'\n"
         "  regex:1:3 'c'\n"                                            },
        {MPCA_FLAG_SPACE_SENSITIVE, "a b  c", "<t>:1:2: error: expected 'b' at space\n"},
    };
    for (const auto& c : cases) {
        // The inputs repeat under both flag values, so the trace needs the flags to tell the cases
        // apart.
        SCOPED_TRACE(std::to_string(c.flags) + " " + c.input);
        named_parsers g{"pair"};
        ASSERT_EQ(compile_result(mpca_lang(c.flags, "pair : \"a\" 'b' /c/ ;", g[0], end_of_list)),
                  "");
        EXPECT_EQ(run(g[0], c.input), c.output);
    }
}

// Without backtracking the first alternative keeps the 'a' it consumed.
TEST(MpcaFlags, PredictiveStopsBacktracking) {
    // Both alternatives start with 'a'. On "ac" the first one reads the 'a' and fails on 'c'; only
    // a parser that steps back to column 1 can then match "ac".
    for (const int flags : {MPCA_FLAG_DEFAULT, MPCA_FLAG_PREDICTIVE}) {
        SCOPED_TRACE(flags);
        const bool predictive = flags == MPCA_FLAG_PREDICTIVE;
        named_parsers g{"r"};
        ASSERT_EQ(compile_result(mpca_lang(flags, "r : \"ab\" | \"ac\" ;", g[0], end_of_list)), "");
        // The flag is visible in the compiled parser: a predictive rule has a predictive node on
        // the outside, while the default leaves the alternation itself as the top node.
        EXPECT_EQ(g[0]->type, predictive ? MPC_TYPE_PREDICTIVE : MPC_TYPE_OR);
        // Compared as a truth value, so that the predictive run merely has to differ from the
        // match; the wording of its error is not fixed here.
        EXPECT_EQ(run(g[0], "ac") == "string:1:1 'ac'\n", !predictive);

        // The same must hold for mpca_grammar, which returns a new parser owned by the caller
        // instead of filling in a named one.
        const parser_ptr p{mpca_grammar(flags, "\"ab\" | \"ac\"", end_of_list)};
        EXPECT_EQ(p->type, predictive ? MPC_TYPE_PREDICTIVE : MPC_TYPE_OR);
        EXPECT_EQ(run(p.get(), "ac") == "string:1:1 'ac'\n", !predictive);
    }
}

// A count that falls short gives back what it consumed: the next alternative starts where the
// count did, and a repetition of counts ends after the last whole count. Without backtracking
// the count commits to what it consumed.
TEST(MpcaLang, CountThatFallsShortGivesItsInputBack) {
    // On "aaab" the loop takes one pair, then reads the third 'a' and misses the fourth, so the
    // error is at column 4. Both modes must refuse this input: if the loop ended quietly with the
    // odd 'a' consumed, the 'b' at column 4 would match and the text would pass. "aaaab" has two
    // whole pairs and succeeds in both. For a group such as ('a' 'b'){2} the error names just the
    // first element, "2 of 'a'".
    struct count_case {
        const char* grammar;
        const char* input;
        const char* output;
        const char* predictive_output;
    };
    // clang-format off
    constexpr count_case cases[] = {
        {"r : 'a'{2} | \"ab\" ;", "ab",
         "string:1:1 'ab'\n",
         "<t>:1:2: error: expected 2 of 'a' at 'b'\n"},
        {"r : ('a' 'b'){2} | \"abc\" ;", "abc",
         "string:1:1 'abc'\n",
         "<t>:1:3: error: expected 2 of 'a' at 'c'\n"},
        {"r : /^/ ('a'{2})* 'b' /$/ ;", "aaab",
         "<t>:1:4: error: expected 2 of 'a' at 'b'\n",
         "<t>:1:4: error: expected 2 of 'a' at 'b'\n"},
        {"r : /^/ ('a'{2})* 'b' /$/ ;", "aaaab",
         "> \n  regex \n  char:1:1 'a'\n  char:1:2 'a'\n  char:1:3 'a'\n"
         "  char:1:4 'a'\n  char:1:5 'b'\n  regex \n",
         "> \n  regex \n  char:1:1 'a'\n  char:1:2 'a'\n  char:1:3 'a'\n"
         "  char:1:4 'a'\n  char:1:5 'b'\n  regex \n"},
    };
    // clang-format on
    for (const count_case& c : cases) {
        // Each flag value compiles its own parser, because the choice is made when the grammar is
        // compiled, not when the input is parsed.
        for (const int flags : {MPCA_FLAG_DEFAULT, MPCA_FLAG_PREDICTIVE}) {
            SCOPED_TRACE(std::string(c.grammar) + " over " + c.input +
                         (flags == MPCA_FLAG_PREDICTIVE ? " predictive" : ""));
            named_parsers g{"r"};
            ASSERT_EQ(compile_result(mpca_lang(flags, c.grammar, g[0], end_of_list)), "");
            EXPECT_EQ(run(g[0], c.input),
                      flags == MPCA_FLAG_PREDICTIVE ? c.predictive_output : c.output);
        }
    }
}

// --- Suffixes and regular-expression flags ---------------------------------------------------

// The integers that share their first byte with a suffix text: '!', '*', '+', '?'.
TEST(MpcaGrammar, CountSuffixMeansExactlyThatMany) {
    // An int 42 stored with its low byte first is the byte of '*' followed by zero bytes, which
    // read as text is exactly "*". A count must be told from a suffix by something other than such
    // a text comparison, or {42} would turn into a star.
    for (const int n : {33, 42, 43, 63}) {
        SCOPED_TRACE(n);
        const std::string text = "'a'{" + std::to_string(n) + "}";
        const parser_ptr p{mpca_grammar(MPCA_FLAG_DEFAULT, text.c_str(), end_of_list)};
        std::string tree = "> \n";
        for (int k = 1; k <= n; ++k) {
            tree += "  char:1:" + std::to_string(k) + " 'a'\n";
        }
        // One 'a' more than the count: parsing stops after n of them and succeeds with the last
        // one unread, as the grammar has no end anchor.
        EXPECT_EQ(run(p.get(), std::string(static_cast<std::size_t>(n + 1), 'a').c_str()), tree);
        // One 'a' too few: for n = 33 the input ends after column 32, so the error is placed at
        // column 33 and names the full count.
        EXPECT_EQ(run(p.get(), std::string(static_cast<std::size_t>(n - 1), 'a').c_str()),
                  "<t>:1:" + std::to_string(n) + ": error: expected " + std::to_string(n) +
                      " of 'a' at end of input\n");
    }
}

TEST(MpcaGrammar, Suffixes) {
    struct suffix_case {
        const char* grammar;
        const char* input;
        const char* output;
    };
    // Parts that match nothing add no child, and a node left with one child is replaced by it; so
    // 'a'* 'b' on "b" gives the bare leaf, and 'a'* on "" gives a null tree. The '!' suffix
    // succeeds when its operand does not match and consumes nothing, which leaves 'b' at column 1.
    // A group without a name makes no node of its own: ('a' 'b')? 'c' yields three children side
    // by side. In literals, unlike descriptions, an escaped quote is reduced to the quote.
    constexpr suffix_case cases[] = {
        {"'a'*",                "",     "NULL\n"                                              },
        {"'a'*",                "aa",   "> \n  char:1:1 'a'\n  char:1:2 'a'\n"                },
        {"'a'* 'b'",            "b",    "char:1:1 'b'\n"                                      },
        {"'a'+ 'b'",            "b",    "<t>:1:1: error: expected one or more of 'a' at 'b'\n"},
        {"'a'+",                "a",    "char:1:1 'a'\n"                                      },
        {"'a'? 'b'",            "ab",   "> \n  char:1:1 'a'\n  char:1:2 'b'\n"                },
        {"'a'? 'b'",            "b",    "char:1:1 'b'\n"                                      },
        {"'a'! 'b'",            "b",    "char:1:1 'b'\n"                                      },
        {"'a'! 'b'",            "ab",   "<t>:1:1: error: expected opposite at 'a'\n"          },
        {"('a' 'b')? 'c'",      "abc",  "> \n  char:1:1 'a'\n  char:1:2 'b'\n  char:1:3 'c'\n"},
        {"'a' | \"bc\" | /d+/", "dd",   "regex:1:1 'dd'\n"                                    },
        {"'\\'' \"\\\"x\"",     "'\"x", "> \n  char:1:1 '''\n  string:1:2 '\"x'\n"            },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.grammar) + " over " + c.input);
        const parser_ptr p{mpca_grammar(MPCA_FLAG_DEFAULT, c.grammar, end_of_list)};
        EXPECT_EQ(run(p.get(), c.input), c.output);
    }
}

// "a.^b" needs the dot to take the newline (s) and the caret to hold after it (m).
TEST(MpcaGrammar, RegexFlagLetters) {
    struct flag_case {
        const char* flags;
        const char* output;
    };
    // With s missing, the dot refuses the newline at 1:2, and m does not change that. With s
    // alone, the dot takes the newline but the caret fails at 2:1, since it then holds only at the
    // start of the input. Both letters together match, in either order, and a repeated letter does
    // no harm.
    constexpr flag_case cases[] = {
        {"",    "<t>:1:2: error: expected any character except a newline at newline\n"},
        {"m",   "<t>:1:2: error: expected any character except a newline at newline\n"},
        {"s",   "<t>:2:1: error: expected start of input at 'b'\n"                    },
        {"ms",  "regex:1:1 'a\nb'\n"                                                  },
        {"sm",  "regex:1:1 'a\nb'\n"                                                  },
        {"mms", "regex:1:1 'a\nb'\n"                                                  },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        // The letters are appended directly to the closing slash; a space between them would make
        // the grammar invalid.
        const std::string text = std::string("/a.^b/") + c.flags;
        const parser_ptr p{mpca_grammar(MPCA_FLAG_DEFAULT, text.c_str(), end_of_list)};
        EXPECT_EQ(run(p.get(), "a\nb"), c.output);
    }
}

// --- Lookups
// ----------------------------------------------------------------------------------------

struct lookups : ::testing::Test {
    // Each rule accepts just the letter it is named after, so the letter matched shows which
    // parser a reference picked.
    named_parsers g{"a", "b", "c"};

    void SetUp() override {
        ASSERT_EQ(
            compile_result(mpca_lang(
                MPCA_FLAG_DEFAULT, "a : 'a' ; b : 'b' ; c : 'c' ;", g[0], g[1], g[2], end_of_list)),
            "");
    }
};

TEST_F(lookups, ByPositionAndByName) {
    // Positions count from 0, so <3> is the first one past a list of three. A number too large for
    // an int is held at 2147483647 and then reported as out of range like any other. References by
    // position are tagged with the parser's name, as in "a|char". Failed lookups do not stop the
    // compile; they surface when the input is parsed.
    constexpr tree_case cases[] = {
        {"<0>|a",                    "a|char:1:1 'a'\n"                                               },
        {"<2> <0>|c a",              "> \n  c|char:1:1 'c'\n  a|char:1:3 'a'\n"                       },
        {"<b> <1>|bb",               "> \n  b|char:1:1 'b'\n  b|char:1:2 'b'\n"                       },
        {"< c >|c",                  "c|char:1:1 'c'\n"                                               },
        {"<5>|a",                    "<t>: error: No Parser in position 5! Only supplied 3 Parsers!\n"},
        {"<3>|a",                    "<t>: error: No Parser in position 3! Only supplied 3 Parsers!\n"},
        {"<99999999999999999999>|a",
         "<t>: error: No Parser in position 2147483647! Only supplied 3 Parsers!\n"                   },
        {"<zz>|a",                   "<t>: error: Unknown Parser 'zz'!\n"                             },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const std::string source = c.input;
        // Splits at the first '|': "<2> <0>|c a" becomes the grammar "<2> <0>" and the input "c
        // a". A grammar in this table therefore cannot use '|' itself.
        const std::string grammar = source.substr(0, source.find('|'));
        const std::string input = source.substr(source.find('|') + 1);
        const parser_ptr p{
            mpca_grammar(MPCA_FLAG_DEFAULT, grammar.c_str(), g[0], g[1], g[2], end_of_list)};
        EXPECT_EQ(run(p.get(), input.c_str()), c.printout);
    }
}

// How many entries of the list a compile takes, with a context set up by hand.
int taken_by(const char* grammar, ...) {
    va_list va;
    va_start(va, grammar);
    mpca_context st{&va, 0, nullptr, MPCA_FLAG_DEFAULT};
    mpc_delete(mpca_grammar_st(grammar, &st));
    const int n = st.taken_count;
    // The array of taken parsers belongs to whoever set up the context. It is still null when the
    // grammar has no references, which free accepts.
    std::free(st.taken);
    va_end(va);
    return n;
}

TEST_F(lookups, TakesParsersOnlyAsFarAsNeeded) {
    struct taken_case {
        const char* grammar;
        int taken;
    };
    // Parsers are pulled from the list one at a time and remembered. <2> has to take positions 0
    // to 2, after which <0> is found among those, giving 3. <b> stops at the second entry, and
    // naming a and b again takes nothing more. A lookup that fails reads up to the terminator,
    // which counts as an entry: three parsers plus the end make 4.
    constexpr taken_case cases[] = {
        {"'x'",         0},
        {"<0>",         1},
        {"<2> <0>",     3},
        {"<b>",         2},
        {"<a> <b> <a>", 2},
        {"<1> <c>",     3},
        {"<zz>",        4},
        {"<5>",         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grammar);
        EXPECT_EQ(taken_by(c.grammar, g[0], g[1], g[2], end_of_list), c.taken);
    }
}

// A parser without a name is skipped among those already taken but ends a search of the rest.
TEST_F(lookups, AnonymousParserInTheList) {
    // A parser with a tag but no name. mpcf_str_ast turns the matched text into a tree leaf, which
    // the tag and the rest of the grammar need; mpc_char alone yields a plain string.
    const parser_ptr anon{mpca_tag(mpc_apply(mpc_char('z'), mpcf_str_ast), "z")};
    // Looking for c takes a, then the nameless parser, and gives up there, so c is not found
    // although it is next in the list.
    const parser_ptr late{
        mpca_grammar(MPCA_FLAG_DEFAULT, "<c>", g[0], anon.get(), g[2], end_of_list)};
    EXPECT_EQ(run(late.get(), "c"), "<t>: error: Unknown Parser 'c'!\n");
    // Here <1> has already taken a and the nameless parser. The search for c passes over both
    // among the taken entries and goes on to the next one in the list, which is c. In the tree,
    // 'z' keeps its own tag with no rule name in front.
    const parser_ptr taken{
        mpca_grammar(MPCA_FLAG_DEFAULT, "<1> <c>", g[0], anon.get(), g[2], end_of_list)};
    EXPECT_EQ(run(taken.get(), "zc"), "> \n  z:1:1 'z'\n  c|char:1:2 'c'\n");
    EXPECT_EQ(run(anon.get(), "z"), "z:1:1 'z'\n"); // still the caller's, untouched
}

// --- mpca_grammar failures -------------------------------------------------------------------

TEST(MpcaGrammar, InvalidGrammarGivesAFailingParser) {
    struct invalid_case {
        const char* grammar;
        const char* error;
    };
    // The message wraps a complete rendered error, which brings its own newline, and adds another;
    // hence the two at the end. A single expression is expected here, so where a statement could
    // go on with ";" these errors offer "end of input" instead.
    constexpr invalid_case cases[] = {
        {"",
         "<t>: error: Invalid Grammar: <mpc_grammar_compiler>:1:1: error: expected string, char, "
         "regex, \"<\" or \"(\" at end of input\n\n"},
        {"'a' )",
         "<t>: error: Invalid Grammar: <mpc_grammar_compiler>:1:5: error: expected \"*\", \"+\", "
         "\"?\", \"!\", \"{\", string, char, regex, \"<\", \"(\", \"|\" or end of input at "
         "')'\n\n"                                  },
        {"/a/ s",
         "<t>: error: Invalid Grammar: <mpc_grammar_compiler>:1:5: error: expected \"*\", \"+\", "
         "\"?\", \"!\", \"{\", string, char, regex, \"<\", \"(\", \"|\" or end of input at "
         "'s'\n\n"                                  },
        {"'x' |",
         "<t>: error: Invalid Grammar: <mpc_grammar_compiler>:1:6: error: expected string, char, "
         "regex, \"<\" or \"(\" at end of input\n\n"},
        {"('x'",
         "<t>: error: Invalid Grammar: <mpc_grammar_compiler>:1:5: error: expected \"*\", \"+\", "
         "\"?\", \"!\", \"{\", string, char, regex, \"<\", \"(\", \"|\" or \")\" at end of "
         "input\n\n"                                },
        {"'x'{2",
         "<t>: error: Invalid Grammar: <mpc_grammar_compiler>:1:6: error: expected \"}\" at end of "
         "input\n\n"                                },
        {"'x' 'y' 'z' 'w' 'v' <a",
         "<t>: error: Invalid Grammar: <mpc_grammar_compiler>:1:23: error: expected alphanumeric "
         "or \">\" at end of input\n\n"             },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grammar);
        const parser_ptr p{mpca_grammar(MPCA_FLAG_DEFAULT, c.grammar, end_of_list)};
        // An invalid grammar still yields a parser that can be run and deleted as usual. It fails
        // on any input, with the grammar's error as its message.
        EXPECT_EQ(p->type, MPC_TYPE_FAIL);
        EXPECT_EQ(run(p.get(), "a"), c.error);
    }
}

// --- The file, pipe and path entry points --------------------------------------------------

enum class entry { string, file, pipe, contents };

// Returns the path of a new file holding text; removing it is left to the caller. The checks are
// EXPECT because the fatal ASSERT forms return without a value and cannot be used in a function
// that returns one.
std::string write_temp(const char* text) {
    // mkstemp replaces the six X's in place, so this has to be a writable array and not a pointer
    // to a literal.
    char path[] = "/tmp/vorx_grammar_XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    const auto n = static_cast<ssize_t>(std::strlen(text));
    EXPECT_EQ(::write(fd, text, static_cast<std::size_t>(n)), n);
    ::close(fd);
    return path;
}

// Compiles text for a and b through one entry point; name receives the input's name.
mpc_err* compile_via(entry how, const char* text, mpc_parser* a, mpc_parser* b, std::string& name) {
    switch (how) {
    case entry::string: name = "<mpca_lang>"; return mpca_lang(0, text, a, b, end_of_list);
    case entry::file: {
        name = "<mpca_lang_file>";
        std::FILE* f = std::tmpfile();
        std::fputs(text, f);
        // Writing left the position at the end, where the compiler would read an empty grammar. C
        // also requires a flush or repositioning between writing to a stream and reading from it.
        std::rewind(f);
        mpc_err* e = mpca_lang_file(0, f, a, b, end_of_list);
        std::fclose(f);
        return e;
    }
    case entry::pipe: {
        name = "<mpca_lang_pipe>";
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        const auto n = static_cast<ssize_t>(std::strlen(text));
        // The whole text is written before anyone reads, which works as long as it fits in the
        // pipe's buffer; a much longer grammar would block here. The write end is closed next,
        // because a reader sees the end of input only when no writer is left.
        EXPECT_EQ(::write(fds[1], text, static_cast<std::size_t>(n)), n);
        ::close(fds[1]);
        std::FILE* f = ::fdopen(fds[0], "r");
        mpc_err* e = mpca_lang_pipe(0, f, a, b, end_of_list);
        // Closing the stream also closes the descriptor that fdopen wrapped, so fds[0] needs no
        // close of its own.
        std::fclose(f);
        return e;
    }
    case entry::contents: {
        // For this entry point the path itself is the input's name in errors. The file can be
        // removed right after the compile, before the error is rendered, as the caller builds its
        // expected text from the string alone.
        name = write_temp(text);
        mpc_err* e = mpca_lang_contents(0, name.c_str(), a, b, end_of_list);
        ::unlink(name.c_str());
        return e;
    }
    }
    // Each enumerator returns inside the switch; this gives the function a value on the path that
    // remains.
    return nullptr;
}

TEST(MpcaLangEntries, CompileAndNameTheirInput) {
    for (const entry how : {entry::string, entry::file, entry::pipe, entry::contents}) {
        SCOPED_TRACE(static_cast<int>(how));
        std::string name;
        {
            named_parsers g{"a", "b"};
            EXPECT_EQ(
                compile_result(compile_via(how, "a : 'a' ;\nb : <a> 'b' ;\n", g[0], g[1], name)),
                "");
            EXPECT_EQ(run(g[1], "ab"), "> \n  a|char:1:1 'a'\n  char:1:2 'b'\n");
        }
        {
            // New parsers, so that the definitions made in the block above cannot hide a compile
            // that wrongly defined something.
            named_parsers g{"a", "b"};
            // Kept as a separate statement: compile_via fills name as a side effect, and inside
            // one EXPECT_EQ the order in which the two arguments are evaluated would be
            // unspecified.
            const std::string error =
                compile_result(compile_via(how, "a : 'a' ;\nb 'b' ;\n", g[0], g[1], name));
            // The row advances at the newline and the column starts again, so the quote in the
            // second line is at 2:3 whichever way the text was supplied.
            EXPECT_EQ(error, name + ":2:3: error: expected string or \":\" at '''\n");
            EXPECT_EQ(run(g[0], "a"), undefined_error);
            EXPECT_EQ(run(g[1], "b"), undefined_error);
        }
    }
}

TEST(MpcaLangEntries, UnopenablePaths) {
    char dir[] = "/tmp/vorx_grammar_dir_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    // The directory has just been created and is empty, so this path cannot exist.
    const std::string missing = std::string(dir) + "/missing.grammar";
    // The directory itself is the second case. On some systems opening one for reading succeeds
    // and only the read fails, yet the report must be the same as for a missing file.
    for (const std::string& path : {missing, std::string(dir)}) {
        SCOPED_TRACE(path);
        named_parsers g{"a"};
        EXPECT_EQ(compile_result(mpca_lang_contents(0, path.c_str(), g[0], end_of_list)),
                  path + ": error: Unable to open file!\n");
        EXPECT_EQ(run(g[0], "a"), undefined_error);
    }
    ::rmdir(dir);
}

// --- Counts and sizes --------------------------------------------------------------------------

// A count the engine cannot count to is an error of the grammar text, placed where its digits
// begin (the first such count); as for any error of the text, nothing is defined.
TEST(MpcaLang, CountsPastIntMaxAreErrorsOfTheText) {
    struct count_case {
        const char* grammar;
        const char* error;
    };
    const std::string too_large = "error: expected a count of at most 2147483647 at ";
    // The error column is abbreviated to the position and the character found there. 2147483648 is
    // one past the limit, and 4294967297 is 2^32 + 1, which would become 1 if cut to 32 bits and
    // be accepted. The third case has two oversized counts and reports the first. With leading
    // zeros the position is that of the first zero, not of the first significant digit.
    const count_case cases[] = {
        {"a : 'a'{99999999999} ;",                     "1:9: '9'"          },
        {"a : 'x' ;\nb : ( 'b'{  2147483648 } )* ;",   "2:13: '2'"         },
        {"a : 'a'{4294967297} 'b'{5000000000} ;",      "1:9: '4'"          },
        {"a : 'a'{0000000000000000000099999999999} ;", "1:9: '0'"          },
 // A text that does not parse reports that, as before.
        {"a : 'a'{99999999999} | ;",
         "1:24: error: expected string, char, regex, \"<\" or \"(\" at ';'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grammar);
        named_parsers g{"a", "b"};
        // Both rules are defined beforehand, so the checks at the end of the loop can show that a
        // rejected text leaves existing definitions in place.
        ASSERT_EQ(compile_result(
                      mpca_lang(MPCA_FLAG_DEFAULT, "a : 'p' ; b : 'q' ;", g[0], g[1], end_of_list)),
                  "");
        const std::string where = c.error;
        const std::size_t gap = where.find(' ') + 1; // after the row and column
        // Expands the short form. For "1:9: '9'" the space is at index 4 and gap is 5, where a
        // quote stands, so the common message is inserted there: "1:9: error: expected a count of
        // at most 2147483647 at '9'". An entry with the word error at that index is already
        // complete and is used as it is.
        const std::string expected =
            where[gap] == '\'' ? where.substr(0, gap) + too_large + where.substr(gap) : where;
        EXPECT_EQ(compile_result(mpca_lang(MPCA_FLAG_DEFAULT, c.grammar, g[0], g[1], end_of_list)),
                  "<mpca_lang>:" + expected + "\n");
        EXPECT_EQ(run(g[0], "p"), "char:1:1 'p'\n"); // the earlier definitions stay
        EXPECT_EQ(run(g[1], "q"), "char:1:1 'q'\n");
    }

    // mpca_grammar gives a parser failing with the error; INT_MAX itself is a count like any other.
    const parser_ptr bad{mpca_grammar(MPCA_FLAG_DEFAULT, "'a'{99999999999}", end_of_list)};
    EXPECT_EQ(run(bad.get(), "a"),
              "<t>: error: Invalid Grammar: <mpc_grammar_compiler>:1:5: " + too_large + "'9'\n\n");
    // The largest int compiles as a count. Three letters are enough to try it: the input runs out
    // at column 4, and the error names the whole count.
    const parser_ptr most{mpca_grammar(MPCA_FLAG_DEFAULT, "'a'{2147483647}", end_of_list)};
    EXPECT_EQ(run(most.get(), "aaa"),
              "<t>:1:4: error: expected 2147483647 of 'a' at end of input\n");
}

// Rules of any number of alternatives and sequences of any length compile, on a stack far too
// small for a call per level, and so does a regular expression of hundreds of thousands of
// characters.
TEST(MpcaLang, ManyAlternativesAndLongSequences) {
    for (const int n : {400, 100000}) {
        SCOPED_TRACE(n);
        std::string alternatives = "a : ";
        std::string sequence = "b : ";
        for (int k = 0; k < n; k++) {
            // The ';' closes each literal so that none is a prefix of another. Without it the
            // alternative "1" would already match the start of "10", and the later one would not
            // be reached.
            alternatives += (k > 0 ? " | \"" : "\"") + std::to_string(k) + ";\"";
            sequence += "'x' ";
        }
        const std::string grammar = alternatives + " ;\n" + sequence + ";";
        // The grammar text is built outside and captured by reference, so the small stack is used
        // for compiling, parsing and releasing the parsers. A fatal check inside leaves only the
        // lambda.
        ASSERT_TRUE(on_small_stack([&] {
            named_parsers g{"a", "b"};
            ASSERT_EQ(compile_result(
                          mpca_lang(MPCA_FLAG_DEFAULT, grammar.c_str(), g[0], g[1], end_of_list)),
                      "");
            // The type is checked fatally before the or_ member is read, since that member is
            // meaningful for this type alone. A count equal to n shows one flat alternation rather
            // than pairs nested n deep.
            ASSERT_EQ(g[0]->type, MPC_TYPE_OR);
            EXPECT_EQ(g[0]->data.or_.count, n);
            // The engine's errors of the alternatives tried before take time of their own, so
            // the long rule is run on its first one.
            const std::string tried = std::to_string(n < 1000 ? n - 1 : 0) + ";";
            EXPECT_EQ(run(g[0], tried.c_str()), "string:1:1 '" + tried + "'\n");
            ASSERT_EQ(g[1]->type, MPC_TYPE_AND);
            EXPECT_EQ(g[1]->data.and_.count, n);
            mpc_result r;
            ASSERT_EQ(
                mpc_parse("<t>", std::string(static_cast<std::size_t>(n), 'x').c_str(), g[1], &r),
                1);
            const ast_ptr tree{static_cast<mpc_ast*>(r.output)};
            // The sequence stays flat in the tree as well, with one leaf for each 'x' directly
            // under the root.
            EXPECT_EQ(tree->child_count, n);
        }));
    }
    // The same string serves as the pattern and as the input, so the match must cover all of it,
    // and the length check on the single leaf shows that nothing was cut off.
    const std::string text(300000, 'a');
    const std::string grammar = "a : /" + text + "/ ;";
    ASSERT_TRUE(on_small_stack([&] {
        named_parsers g{"a"};
        ASSERT_EQ(compile_result(mpca_lang(MPCA_FLAG_DEFAULT, grammar.c_str(), g[0], end_of_list)),
                  "");
        mpc_result r;
        ASSERT_EQ(mpc_parse("<t>", text.c_str(), g[0], &r), 1);
        const ast_ptr leaf{static_cast<mpc_ast*>(r.output)};
        EXPECT_EQ(std::strlen(leaf->contents), text.size());
    }));
}

// A parser from the list, however deep, is copied into the rule that refers to it, and released
// with it, on a small stack.
TEST(MpcaLang, DeepParserFromTheList) {
    ASSERT_TRUE(on_small_stack([] {
        const auto links = mixed_links(100000);
        // The chain stays owned here; the list only lends it to the compile. It is declared before
        // g and so outlives the rule that refers to it.
        const parser_ptr deep{make_chain(links)};
        named_parsers g{"a"};
        ASSERT_EQ(compile_result(
                      mpca_lang(MPCA_FLAG_DEFAULT, "a : <1> ;", g[0], deep.get(), end_of_list)),
                  "");
        // Counting more than half of the chain's nodes under a shows that the rule holds the chain
        // itself and not a single node pointing at it. The 1 forces the count to enter a, which as
        // a named parser would otherwise count as nothing.
        EXPECT_GT(mpc_nodecount_unretained(g[0], 1), chain_nodes(links) / 2);
    }));
}

} // namespace
