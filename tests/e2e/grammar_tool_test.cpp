// vorx-grammar, run as a user runs it: in a directory of grammar and input files, one command
// line a case, with what it prints on standard output and on standard error and its exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run.h"
#include "scratch_dir.h"

namespace {

using namespace std::string_literals;

// The files every case may name. semi.g has a ';' inside each kind of literal, a description,
// and a rule defined twice (the last definition wins); problems.g every kind of problem a check
// finds (its second statement for a replaces the first); left.g a left recursion through a rule
// that can match nothing.
void write_files(const std::string& dir) {
    // Binary mode and a std::string written by its length put the bytes on disk as given, NULs
    // included. The stream is a temporary, closed at the end of the statement, so a file is
    // complete before the next one is written.
    const auto file = [&dir](const char* name, const std::string& text) {
        std::ofstream(dir + "/" + name, std::ios::binary) << text;
    };
    file("list.g",
         " number : /[0-9]+/ ;\n list   : '[' <value>* ']' ;\n value  : <number> | <list> ;\n");
    // The columns ok_tree relies on: '[' 1, '1' 2, '[' 4, '2' 5, '3' 7, ']' 8, '[' 10, ']' 11, ']'
    // 12. A space added here moves the expected positions after it.
    file("ok.txt", "[1 [2 3] []]");
    file("bad.txt", "[1 [x]");
    file("two.txt", "[\n 1\n]\n");
    // The s suffix makes a std::string of the literal's full length. Without it the conversion
    // from a C string would end at the NUL and the ']' would be lost.
    file("nul.txt", "[1\n2\0]"s);
    // The brackets balance, so the grammar accepts this text; what stops the parse is its nesting
    // alone.
    file("deep.txt", std::string(1000, '[') + std::string(1000, ']'));
    // The second rule lacks its ';'. The text ends with a line break, so the end of input, where
    // the error is met, is 3:1.
    file("syntax.g", "number : /[0-9]+/ ;\nlist : '[' <number>* ']'\n");
    file("nul.g", "a : 'x' ;\0"s);
    // The first definition of word also takes ';', so it would swallow "ab;cd" whole and leave
    // pair without its separator. words.txt therefore parses only if the second definition is the
    // one in force.
    file("semi.g",
         "pair \"a pair\" : <word> ';' <word> ; word : /[a-z;]+/ | \"x;y\" ; word : /[a-z]+/ ;");
    file("words.txt", "ab;cd");
    file("spaced.g", "w : 'a' 'b' ;");
    file("spaced.txt", "a b");
    // Freed of C++ escapes this is /"([^"\\]|\\.)*"/, a quoted string in which a backslash takes
    // the next character with it. quotes.txt then reads "a\"b & <c>\\" with its outer quotes part
    // of the text.
    file("quotes.g", "s : /\"([^\"\\\\]|\\\\.)*\"/ ;");
    file("quotes.txt", "\"a\\\"b & <c>\\\\\"");
    // bytes.txt has a line break in its middle, and the test on dot looks for the text from both
    // sides of it in one label, so this rule has to match across lines.
    file("any.g", "t : /.*/s ;");
    // The dashes make the text long enough to be cut in a DOT label: GraphvizDrawsIt looks for a
    // dash, the closing quote and then "...".
    file("bytes.txt", "\x01\xff\xe9 tab\t nl\n & \"q\" &lt; \\ \xc3\xa9 " + std::string(35, '-'));
    // Rows and columns here are repeated in every_problem. The statements name four different
    // rules (a, c, d, bad), which is why <9> refers to none of them.
    file("problems.g",
         "a : <b> | <a> \"x\" ;\nc : <a>* ;\nd : ( \"y\"? )* ;\na : /[/ ;\nbad : <zz> <9> ;\n");
    // z can match nothing and is optional in y as well, so y can reach <x> without consuming a
    // character, and x begins with y.
    file("left.g", "x : <y> ;\ny : <z>? <x> ;\nz : \"a\"* ;\n");
}

// The directory holding the files above, made once.
const std::string& fixture_dir() {
    // Made on the first call and shared by the tests that follow in this process, so a case must
    // not change the files. It is declared before written, whose initializer needs its path.
    static const scratch_dir dir("vorx_grammar_tool_");
    // A static's initializer runs once, which is what keeps the files from being written again on
    // later calls. With an empty path the || skips the writing, since "/list.g" and the others
    // would then land in the root directory.
    static const bool written = (dir.path().empty() || (write_files(dir.path()), true));
    (void)written;
    return dir.path();
}

// The tool runs inside the fixture directory, so cases give bare file names, and messages that
// quote a name hold no path that changes from run to run.
run_result run_tool(const std::vector<std::string>& args, const std::string& in = "") {
    return run_program(VORX_GRAMMAR_BIN, args, in, fixture_dir());
}

// One case: what it shows, the command line, the standard input, and what must come of it.
struct tool_case {
    // Shown with a failure through SCOPED_TRACE, to tell apart the many cases that share one TEST.
    const char* what;
    std::vector<std::string> args;
    std::string in;
    std::string out;
    std::string err;
    // 0 when all went well, 1 when a FILE could not be read or parsed, 2 when the grammar, the
    // command line or the output itself is at fault.
    int status;
};

// Uses EXPECT rather than ASSERT, so a wrong status does not hide a wrong output, and the cases
// after a failing one still run.
void check(const tool_case& c) {
    SCOPED_TRACE(c.what);
    const run_result r = run_tool(c.args, c.in);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
}

// Depth is shown by two spaces a level, and a leaf adds row:column and its text. A rule that
// yields a single node lends its name to that node's tag: '1' comes through value and number to a
// regex, hence value|number|regex. An inner list has several children and so keeps a node of its
// own, value|list|>.
const std::string ok_tree = "> \n"
                            "  list|> \n"
                            "    char:1:1 '['\n"
                            "    value|number|regex:1:2 '1'\n"
                            "    value|list|> \n"
                            "      char:1:4 '['\n"
                            "      value|number|regex:1:5 '2'\n"
                            "      value|number|regex:1:7 '3'\n"
                            "      char:1:8 ']'\n"
                            "    value|list|> \n"
                            "      char:1:10 '['\n"
                            "      char:1:11 ']'\n"
                            "    char:1:12 ']'\n";
// Positions are those of the token, not of the whitespace skipped before it: '1' follows a line
// break and a space, so it stands at 2:2.
const std::string two_tree = "> \n"
                             "  list|> \n"
                             "    char:1:1 '['\n"
                             "    value|number|regex:2:2 '1'\n"
                             "    char:3:1 ']'\n";
// Must stay equal, byte for byte, to what write_files puts in two.txt, as both are held to
// two_tree.
const std::string two_in = "[\n 1\n]\n"; // two.txt, from the standard input
// After "[1 [" the inner list may go on with a value, which starts with a digit or '[', or end
// with ']'. The 'x' in column 5 is none of these.
const std::string bad_error =
    "bad.txt:1:5: error: expected one or more of one of '0123456789', '[' or ']' at 'x'\n";
// Shared by both commands: parse prints it on standard error, check on standard output, and the
// status is 2 either way.
const std::string syntax_error =
    "syntax.g:3:1: error: expected \"*\", \"+\", \"?\", \"!\", \"{\", "
    "string, char, regex, \"<\", \"(\", \"|\" or \";\" at end of input\n";
// Follows mistakes in the command line itself. Errors about files or about a rule name that is not
// defined come without it.
const std::string try_help = "Try 'vorx-grammar --help'.\n";

TEST(GrammarToolParse, TreesErrorsAndStatuses) {
    check({
        "a tree, the default", {"parse", "list.g", "value", "ok.txt"},
         "", ok_tree, "", 0
    });
    check({
        "--tree", {"parse", "--tree", "list.g", "value", "two.txt"},
         "", two_tree, "", 0
    });
    check({
        "options after the operands",
        {"parse", "list.g", "value", "two.txt", "--tree"},
        "",
        two_tree,
        "",
        0
    });
    check({
        "a parse error", {"parse", "list.g", "value", "bad.txt"},
         "", "", bad_error, 1
    });
    // The header of a file that fails is printed too, so here two headers stand in a row. The
    // status stays 1 although the last file parses.
    check({
        "several files, one failing: each is parsed, under its name",
        {"parse", "list.g", "value", "bad.txt", "two.txt"},
        "",
        "==> bad.txt <==\n==> two.txt <==\n" + two_tree,
        bad_error,
        1
    });
    // ok.txt is a valid value, but number cannot start with '[', so the failure is at 1:1. This
    // shows that the RULE operand picks where the parse starts.
    check({
        "another rule of the grammar",
        {"parse", "list.g", "number", "ok.txt"},
        "",
        "",
        "ok.txt:1:1: error: expected one or more of one of '0123456789' at '['\n",
        1
    });
    check({
        "a FILE from the standard input",
        {"parse", "list.g", "value", "-"},
        two_in,
        two_tree,
        "",
        0
    });
    check({
        "the grammar from the standard input",
        {"parse", "-", "value", "two.txt"},
        " number : /[0-9]+/ ; value : '[' <number> ']' ;",
        "> \n  char:1:1 '['\n  number|regex:2:2 '1'\n  char:3:1 ']'\n",
        "",
        0
    });
    check({
        "an error in the standard input names it",
        {"parse", "list.g", "value", "-"},
        "[x",
        "",
        "<stdin>:1:2: error: expected one or more of one of '0123456789', '[' or ']' at 'x'\n",
        1
    });
    // A missing FILE costs status 1 and the run goes on, whereas a missing grammar, further down,
    // ends it with status 2.
    check({
        "a FILE that cannot be read, then one that parses",
        {"parse", "list.g", "value", "missing.txt", "two.txt"},
        "",
        "==> missing.txt <==\n==> two.txt <==\n" + two_tree,
        "vorx-grammar: cannot open 'missing.txt': No such file or directory\n",
        1
    });
    // Opening a directory for reading succeeds on Linux and the read then fails, so the message
    // says "cannot read" where a missing file gives "cannot open".
    check({
        "a directory for a FILE",
        {"parse", "list.g", "value", "."},
        "",
        "",
        "vorx-grammar: cannot read '.': Is a directory\n",
        1
    });
    // Row 2 holds '2' in column 1 and the NUL in column 2. The error is about that byte and not
    // about an early end of input.
    check({
        "a NUL byte, where it stands",
        {"parse", "list.g", "value", "nul.txt"},
        "",
        "",
        "nul.txt:2:2: error: unexpected NUL byte\n",
        1
    });
    check({
        "a grammar that does not compile",
        {"parse", "syntax.g", "list", "ok.txt"},
        "",
        "",
        syntax_error,
        2
    });
    check({
        "a grammar holding a NUL byte",
        {"parse", "nul.g", "a", "ok.txt"},
        "",
        "",
        "nul.g:1:10: error: unexpected NUL byte\n",
        2
    });
    check({
        "a grammar that cannot be read",
        {"parse", "missing.g", "a", "ok.txt"},
        "",
        "",
        "vorx-grammar: cannot open 'missing.g': No such file or directory\n",
        2
    });
    // The name differs from the defined rule list by one letter: names must match whole.
    check({
        "a rule the grammar does not define",
        {"parse", "list.g", "lists", "ok.txt"},
        "",
        "",
        "vorx-grammar: no rule named 'lists' in list.g\n",
        2
    });
    check({
        "literals holding ';', a description, a rule defined twice",
        {"parse", "semi.g", "pair", "words.txt"},
        "",
        "> \n  word|regex:1:1 'ab'\n  char:1:3 ';'\n  word|regex:1:4 'cd'\n",
        "",
        0
    });
    // 'a' matches in column 1 and 'b' is then tried at once in column 2, where the space stands.
    // The next case parses the same file with whitespace skipped.
    check({
        "--space-sensitive",
        {"parse", "--space-sensitive", "spaced.g", "w", "spaced.txt"},
        "",
        "",
        "spaced.txt:1:2: error: expected 'b' at space\n",
        1
    });
    check({
        "whitespace skipped without it",
        {"parse", "spaced.g", "w", "spaced.txt"},
        "",
        "> \n  char:1:1 'a'\n  char:1:3 'b'\n",
        "",
        0
    });
    // One character is enough to choose between the alternatives of list.g, a digit for number and
    // '[' for list, so the tree must be the same as without the option.
    check({
        "--predictive",
        {"parse", "--predictive", "list.g", "value", "two.txt"},
        "",
        two_tree,
        "",
        0
    });
    // After "--" a lone "-" still means the standard input; it is not looked up as a file of that
    // name.
    check({
        "-- ends the options", {"parse", "list.g", "value", "--", "-"},
         two_in, two_tree, "", 0
    });
}

// A parse stopped at the depth bound says where: the library renders the failure without a place.
TEST(GrammarToolParse, ABoundFailureNamesWhereItWasMet) {
    // Not run through check, because the column in the message is not fixed and cannot be part of
    // an exact text.
    const run_result r = run_tool({"parse", "list.g", "value", "deep.txt"});
    const std::string tail = ": error: Maximum recursion depth exceeded!\n";
    EXPECT_EQ(r.out, "");
    // An ASSERT, since the next line reads a number from a fixed offset and std::stol throws if
    // none is there.
    ASSERT_TRUE(r.err.starts_with("deep.txt:1:") && r.err.ends_with(tail)) << r.err;
    // "deep.txt:1:" is 11 characters long, so the column starts at offset 11; std::stol stops at
    // the ':' after it.
    const long col = std::stol(r.err.substr(11));
    EXPECT_GT(col, 10); // some levels of nesting in, however much stack each takes
    // The opening brackets fill columns 1 to 1000, so a smaller column means the bound was met
    // while still going down.
    EXPECT_LT(col, 1000);
    EXPECT_EQ(r.status, 1);
}

// row and col count from 1, pos counts from 0 over the whole text: in "[\n 1\n]\n" the '1' is at
// pos 3 and the ']' at pos 5.
const std::string two_json =
    "{\"tag\": \">\", \"contents\": \"\", \"row\": 1, \"col\": 1, \"pos\": 0, \"children\": [\n"
    "  {\"tag\": \"list|>\", \"contents\": \"\", \"row\": 1, \"col\": 1, \"pos\": 0, \"children\": "
    "[\n"
    "    {\"tag\": \"char\", \"contents\": \"[\", \"row\": 1, \"col\": 1, \"pos\": 0, "
    "\"children\": []},\n"
    "    {\"tag\": \"value|number|regex\", \"contents\": \"1\", \"row\": 2, \"col\": 2, "
    "\"pos\": 3, \"children\": []},\n"
    "    {\"tag\": \"char\", \"contents\": \"]\", \"row\": 3, \"col\": 1, \"pos\": 5, "
    "\"children\": []}\n"
    "  ]}\n"
    "]}\n";
// Quotes and backslashes of the text gain a backslash each, while '&', '<' and '>' stay as they
// are. The rule is a single regex, so the tree is one leaf without a ">" root.
const std::string quotes_json =
    "{\"tag\": \"regex\", \"contents\": \"\\\"a\\\\\\\"b & <c>\\\\\\\\\\\"\", \"row\": 1, "
    "\"col\": 1, \"pos\": 0, \"children\": []}\n";
const std::string seven_json =
    "{\"tag\": \"regex\", \"contents\": \"7\", \"row\": 1, \"col\": 1, \"pos\": 0, "
    "\"children\": []}\n";
// Nodes are numbered in the order they are visited, depth first, and the edge to a child comes
// just before the child. ordering=out makes Graphviz keep the children from left to right in that
// order.
const std::string two_dot = "digraph mpc_ast {\n"
                            "  ordering=out;\n"
                            "  node [shape=box, fontname=\"monospace\"];\n"
                            "  n0 [label=\">\\n1:1\"];\n"
                            "  n0 -> n1;\n"
                            "  n1 [label=\"list|>\\n1:1\"];\n"
                            "  n1 -> n2;\n"
                            "  n2 [label=\"char\\n\\\"[\\\"\\n1:1\"];\n"
                            "  n1 -> n3;\n"
                            "  n3 [label=\"value|number|regex\\n\\\"1\\\"\\n2:2\"];\n"
                            "  n1 -> n4;\n"
                            "  n4 [label=\"char\\n\\\"]\\\"\\n3:1\"];\n"
                            "}\n";

TEST(GrammarToolParse, JsonAndDot) {
    check({
        "--json", {"parse", "--json", "list.g", "value", "two.txt"},
         "", two_json, "", 0
    });
    check({
        "--json of a text that needs escapes",
        {"parse", "--json", "quotes.g", "s", "quotes.txt"},
        "",
        quotes_json,
        "",
        0
    });
    check({
        "--dot", {"parse", "--dot", "list.g", "value", "two.txt"},
         "", two_dot, "", 0
    });
    // "-" is named twice but the input is sent once, so its text has to serve both parses. A "==>"
    // header between the documents would not be JSON.
    check({
        "--json of two files: a document each, no header",
        {"parse", "--json", "list.g", "number", "-", "-"},
        "7",
        seven_json + seven_json,
        "",
        0
    });
    check({
        "--dot of a failing parse prints only the error",
        {"parse", "--dot", "list.g", "value", "bad.txt"},
        "",
        "",
        bad_error,
        1
    });
}

// A rule that tries no other rule takes one line; one that does has an opening line and a closing
// line around the nested ones. "list 1:5 failed" is a single line because '[' already fails there,
// before any value is tried. Matched text includes the whitespace skipped after the token, hence
// "1 ".
const std::string bad_trace = "value 1:1\n"
                              "  number 1:1 failed\n"
                              "  list 1:1\n"
                              "    value 1:2\n"
                              "      number 1:2 matched \"1 \"\n"
                              "    value 1:2 matched \"1 \"\n"
                              "    value 1:4\n"
                              "      number 1:4 failed\n"
                              "      list 1:4\n"
                              "        value 1:5\n"
                              "          number 1:5 failed\n"
                              "          list 1:5 failed\n"
                              "        value 1:5 failed\n"
                              "      list 1:4 failed\n"
                              "    value 1:4 failed\n"
                              "  list 1:1 failed\n"
                              "value 1:1 failed\n";
// value is left out by the filter, and the indentation counts only the rules shown. number fails
// at 1:1 because value tries it before list. The two failures at 3:1 are value tried once more on
// ']', which ends the repetition and does no harm to the list.
const std::string two_trace = "number 1:1 failed\n"
                              "list 1:1\n"
                              "  number 2:2 matched \"1\\n\"\n"
                              "  number 3:1 failed\n"
                              "  list 3:1 failed\n"
                              "list 1:1 matched \"[\\n 1\\n]\\n\"\n";
const std::string trace_names = "vorx-grammar: --trace= takes rule names separated by commas\n";

TEST(GrammarToolParse, Traces) {
    check({
        "--trace of a failing parse: the trace, then the error",
        {"parse", "--trace", "list.g", "value", "bad.txt"},
        "",
        bad_trace,
        bad_error,
        1
    });
    check({
        "--trace=RULES shows only those",
        {"parse", "--trace=number,list", "list.g", "value", "two.txt"},
        "",
        two_trace,
        "",
        0
    });
    // Unlike JSON, traces of several files keep their headers, even when both names are the
    // standard input.
    check({
        "--trace of several files, each under its name",
        {"parse", "--trace=number", "list.g", "number", "-", "-"},
        "7",
        "==> <stdin> <==\nnumber 1:1 matched \"7\"\n==> <stdin> <==\nnumber 1:1 matched \"7\"\n",
        "",
        0
    });
    // One unknown name refuses the run before anything is parsed: no trace of number appears,
    // although that rule exists.
    check({
        "--trace= of a rule the grammar does not define",
        {"parse", "--trace=number,lst", "list.g", "value", "two.txt"},
        "",
        "",
        "vorx-grammar: no rule named 'lst' in list.g\n",
        2
    });
    // An '=' with nothing after it is a mistake, not another way to write plain --trace.
    check({
        "--trace= without names",
        {"parse", "--trace=", "list.g", "value", "two.txt"},
        "",
        "",
        trace_names + try_help,
        2
    });
    check({
        "--trace=a,,b",
        {"parse", "--trace=number,,list", "list.g", "value", "two.txt"},
        "",
        "",
        trace_names + try_help,
        2
    });
}

// The undefined b is reported from the first statement for a, although the second replaces it; the
// <a> that begins an alternative there brings no report of left recursion. a counts once among the
// 4 rules.
const std::string every_problem =
    "problems.g:1:5: error: rule 'b' is used but never defined\n"
    "problems.g:3:5: error: rule 'd' repeats with '*' something that can match the empty text\n"
    "problems.g:4:1: error: rule 'a' is defined again (first at 1:1)\n"
    "problems.g:4:5: error: invalid regular expression /[/ in rule 'a': expected '\\', none of "
    "']' or \"]\" at end of input\n"
    "problems.g:5:7: error: rule 'zz' is used but never defined\n"
    "problems.g:5:12: error: rule <9> is used but only 4 rules are defined\n";

// Problems are the result check is asked for, so they go to standard output. Standard error is
// left for a grammar that cannot be read at all.
TEST(GrammarToolCheck, ProblemsOnTheStandardOutput) {
    check({
        "a grammar without problems", {"check", "list.g"},
         "", "", "", 0
    });
    check({
        "from the standard input", {"check", "-"},
         "a : 'x' ;", "", "", 0
    });
    check({
        "every problem, in the order of the text",
        {"check", "problems.g"},
        "",
        every_problem,
        "",
        2
    });
    // The place given, 1:5, is the reference to y inside x, the first step of the loop that the
    // message spells out.
    check({
        "left recursion through a rule that can match nothing",
        {"check", "left.g"},
        "",
        "left.g:1:5: error: rule 'x' is left-recursive: x -> y -> x\n",
        "",
        2
    });
    check({
        "the standard input names itself",
        {"check", "-"},
        "a : <b> ;",
        "<stdin>:1:5: error: rule 'b' is used but never defined\n",
        "",
        2
    });
    check({
        "a grammar that does not compile", {"check", "syntax.g"},
         "", syntax_error, "", 2
    });
    check({
        "a NUL byte", {"check", "nul.g"},
         "", "nul.g:1:10: error: unexpected NUL byte\n", "", 2
    });
    check({
        "a grammar that cannot be read",
        {"check", "missing.g"},
        "",
        "",
        "vorx-grammar: cannot open 'missing.g': No such file or directory\n",
        2
    });
}

TEST(GrammarToolCommandLine, UsageAndMistakes) {
    check({"no command",
           {},
           "",
           "",
           "vorx-grammar: a command is needed: check or parse\n" + try_help,
           2});
    check({
        "an unknown command",
        {"draw", "list.g"},
        "",
        "",
        "vorx-grammar: unknown command 'draw'\n" + try_help,
        2
    });
    check({
        "an unknown option",
        {"parse", "--xml", "list.g", "value", "ok.txt"},
        "",
        "",
        "vorx-grammar: unknown option '--xml'\n" + try_help,
        2
    });
    // Without a FILE the tool does not turn to the standard input; that has to be asked for with
    // "-".
    check({
        "parse without a FILE",
        {"parse", "list.g", "value"},
        "",
        "",
        "vorx-grammar: parse takes a GRAMMAR, a RULE and at least one FILE\n" + try_help,
        2
    });
    check({
        "check with two grammars",
        {"check", "list.g", "list.g"},
        "",
        "",
        "vorx-grammar: check takes one GRAMMAR\n" + try_help,
        2
    });
    check({
        "check with an output form",
        {"check", "--json", "list.g"},
        "",
        "",
        "vorx-grammar: check prints no tree: --tree, --json, --dot and --trace are for parse\n" +
            try_help,
        2
    });
    // Adjacent literals are joined by the compiler, so VORX_VERSION has to be a macro that expands
    // to a string literal.
    check({"--version", {"--version"}, "", "vorx-grammar " VORX_VERSION "\n", "", 0});
}

TEST(GrammarToolCommandLine, HelpAnswersAndDoesNothingElse) {
    // In the second command line --help comes last, after a file that does not exist. An empty
    // standard error shows that the operands before it were not acted on.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help" },
             { "parse", "list.g", "value", "missing.txt", "--help"}
    }) {
        const run_result r = run_tool(args);
        // rfind with position 0 can match only at the start, so this tests that the text begins
        // with the usage lines.
        EXPECT_EQ(r.out.rfind("Usage: vorx-grammar check [OPTION]... GRAMMAR\n"
                              "       vorx-grammar parse [OPTION]... GRAMMAR RULE FILE...\n",
                              0),
                  0u)
            << r.out;
        for (const char* word : {"--tree",
                                 "--json",
                                 "--dot",
                                 "--trace[=RULES]",
                                 "--predictive",
                                 "--space-sensitive",
                                 "Exit status",
                                 " - "}) {
            EXPECT_NE(r.out.find(word), std::string::npos) << word;
        }
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// Standard output that cannot be written is an error, said on standard error.
TEST(GrammarToolCommandLine, AFullStandardOutput) {
    // A shell is used for its redirection to /dev/full, where writes fail with ENOSPC. exec puts
    // the tool in the shell's place, so the status seen is the tool's own.
    const run_result r = run_program(
        "/bin/sh",
        {"-c", std::string("exec '") + VORX_GRAMMAR_BIN + "' parse list.g value ok.txt >/dev/full"},
        "",
        fixture_dir());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vorx-grammar: cannot write the standard output: No space left on device\n");
    // 2 and not 1, although ok.txt parses: 1 is kept for inputs that fail.
    EXPECT_EQ(r.status, 2);
}

// Graphviz's dot on the PATH, or empty.
std::string find_dot() {
    const char* path = std::getenv("PATH");
    // The two usual directories stand in when PATH is not set; a PATH that is set but empty gives
    // no directory to try.
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty element of PATH means the current directory, by POSIX convention.
        const std::string dot = (dir.empty() ? "." : dir) + "/dot";
        if (::access(dot.c_str(), X_OK) == 0) {
            return dot;
        }
    }
    return "";
}

// Where Graphviz is installed (Debian: graphviz), dot draws the DOT output of trees with every
// kind of text in their labels, without a complaint, each text shown as it is in the file.
TEST(GrammarToolDot, GraphvizDrawsIt) {
    const std::string dot = find_dot();
    if (dot.empty()) {
        GTEST_SKIP() << "Graphviz's dot is not on the PATH (Debian: apt-get install graphviz)";
    }
    // Control characters, bytes that are not UTF-8, quotes, a backslash and an entity, in C's
    // escapes, as SVG writes them.
    const std::string bytes_shown = "\\x01\\xff\\xe9 tab\\t nl\\n &amp; \\&quot;q\\&quot; "
                                    "&amp;lt; \\\\ \xc3\xa9 &#45;";
    // The texts in shown are looked for as they read in the SVG, so they have passed through two
    // escapings: the tool's for DOT labels, then Graphviz's for XML, where '&' becomes &amp; and
    // '-' becomes &#45;.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> shown;
    } cases[] = {
        {{"parse", "--dot", "list.g", "value", "ok.txt"},   {"value|list|&gt;", "&quot;[&quot;"}},
        {{"parse", "--dot", "quotes.g", "s", "quotes.txt"}, {"&amp; &lt;c&gt;", "\\\\"}         },
        {{"parse", "--dot", "any.g", "t", "bytes.txt"},     {bytes_shown, "&#45;&quot;..."}     },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const run_result tree = run_tool(c.args);
        // Stops the test here, as output of a failed run would only make dot fail in turn and hide
        // the cause.
        ASSERT_EQ(tree.status, 0) << tree.err;
        const run_result svg = run_program(dot, {"-Tsvg"}, tree.out);
        EXPECT_EQ(svg.status, 0);
        // dot can warn on standard error, about bytes that are not UTF-8 for instance, and still
        // exit with 0, so the status alone would not show a complaint.
        EXPECT_EQ(svg.err, "");
        EXPECT_NE(svg.out.find("<svg"), std::string::npos);
        for (const std::string& s : c.shown) {
            EXPECT_NE(svg.out.find(s), std::string::npos) << s << "\n" << svg.out;
        }
    }
}

} // namespace
