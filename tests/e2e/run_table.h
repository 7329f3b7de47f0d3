// The end-to-end run table: the command line and standard input of each run, and the exact
// standard output (after the banner), standard error and exit status it must give, with the files
// the runs load. The run table test drives the binary with it; the browser tests type its runs
// at the page.
#pragma once

#include <string>
#include <vector>

#include "run.h"
#include "texts.h"

namespace run_table {

// The bounds of evaluation: calls in progress, and the stack, which evaluations nested in
// evaluations (here through eval, not calls) take.
inline const std::string calls_error = "Runtime Error: Maximum call depth of 20000000 exceeded";
// A run ends in this text when evaluation nests without a lambda call, as when q holds {eval q}:
// no call is in progress, so the depth in the text is 0. The session outlives it. What differs is
// how far it unwinds: loading runaway.vx with load abandons the rest of the file, so "next" is not
// printed, while the same file on the command line goes on to its next line and prints it. It has
// no newline, like the other evaluation errors.
inline const std::string stack_error = "Runtime Error: Stack exhausted at call depth 0";
// Reached when files load each other or themselves without end, as self.vx does. The error unwinds
// all the loads in progress instead of going on with the next line of each file. With self2.vx,
// which loads itself twice, going on would double the work at each of 1000 levels; so one load
// typed at the prompt gives this text once and never prints "done". On the command line the file's
// own lines run one by one, so it appears twice, once for each load line, and then "done" is
// printed.
inline const std::string load_error = "Runtime Error: Maximum load depth of 1000 exceeded";
// Sanitizer builds take several times the stack per call.
inline constexpr int deep_calls = sanitized ? 100'000 : 1'000'000;
// Must be changed together with deep_calls, because it is the same number as the interpreter
// prints it. Numbers come out with six significant digits: 100000 fits and stays as it is, while
// 1000000 needs seven and becomes 1e+06, just as 1234567 is printed as 1.23457e+06. The input of
// the run is built with std::to_string instead, which gives plain digits. The run counts its own
// calls by adding 1 in each, so a lost call would show in the smaller case.
inline const std::string deep_calls_printed = sanitized ? "100000" : "1e+06";

// One run. `out` is what follows the banner on standard output.
struct run_case {
    // Names the run by what it checks. The rows give string literals, which live as long as the
    // program, so the pointer needs no owner and can be kept by whoever walks the table.
    const char* name;
    // What follows the program name, in order; empty when all the work comes from standard input.
    // Files are loaded before the first line of input is read, so lib.vx can define sq for the
    // line "sq 3". Order and repeats count: p.vx given twice prints "loaded" twice, and a file
    // that cannot be opened leaves an empty line and an error, after which the next one is still
    // loaded. Paths are relative to the directory of the fixture files.
    std::vector<std::string> args;
    // The exact bytes fed to the run, where each line is parsed and evaluated by itself: a bracket
    // left open on one line is not closed by the next. The last line may lack its newline, and the
    // end of input ends the run with status 0. A std::string can hold a NUL, but only if the row
    // gives the length: "(+ 1 2)\0(+ 3 4)\n(+ 5 6)\n" is 7+1+7+1+7+1 = 24 bytes, and without the
    // 24 it would be cut at the NUL.
    std::string in;
    // One line that evaluates gives its value and a newline; if the value is an error it gives
    // just the newline, since the message goes to standard error. A line that does not parse, or
    // that exits, adds no value line at all. So "\n2\n" means an error and then 2, while "3\n"
    // after a bad line means that the bad line did not parse. print puts a space after each item,
    // hence "\"a\" 1 \n", and then its own value, ok, follows when it is the whole line.
    std::string out;
    std::string err;
    // The status as the parent sees it, 0 to 255. The argument of exit is rounded with halves away
    // from zero, clamped to -32768..32767, and then cut to its low byte. So -2.5 becomes -3 and
    // gives 253, and 100000 becomes 32767 and gives 255, where without the clamp it would give
    // 160. Errors do not change the status: a run that reports them and reaches the end of input
    // still gives 0.
    int status;
};

// The texts of the parse errors, by where the parse stopped.
inline const std::string at_start = "error: expected " + expr_first + " or '{' at ";
// For a stop at the top level once something complete has been read. Newline and end of input join
// the list because the text could end here, which at_start does not allow. In highbare.vx the
// first line is read, and the byte 0xff at 2:1 gives this text; the same byte as the first of a
// typed line gives at_start instead. Like its neighbours it ends in "at ", and the row adds what
// was found there: a quoted character or "end of input", then a newline.
inline const std::string after_top =
    "error: expected " + expr_first + ", '{', newline or end of input at ";
// For a stop inside an open round bracket when the item before it is finished, so that only a new
// item or ')' can follow. unclosed.vx shows when that is so: its last line is "(+ 1 2" and a
// newline, and the newline ends the number 2. The parse then stops at 3:1, where digits are no
// longer possible. End of input is not among the expected things, since the bracket is still open.
inline const std::string in_list = "error: expected " + expr_first + ", '{' or ')' at ";
// For a stop inside a round bracket directly behind a number, which another digit or a '.' could
// still lengthen; this is why the list is longer than that of in_list. The typed line "(+ 1 2" has
// six characters and its newline is not part of what is parsed, so the parse stops at 1:7 with the
// number still open. Any space or newline after the 2 would give in_list instead.
inline const std::string after_number_in_list =
    "error: expected one of '0123456789', '.', " + expr_first + ", '{' or ')' at ";
// The top-level counterpart of after_number_in_list. In the run on comments, the line " 2)" is
// parsed afresh, without the bracket opened on the line before: the space is skipped, 2 is read as
// a number, and the ')' at 1:3 fits nothing. A number that stops right after its dot does not use
// this text: for "1." a digit is the one thing that can follow, so that row spells out its own
// message.
inline const std::string after_number_top = "error: expected one of '0123456789', '.', " +
                                            expr_first + ", '{', newline or end of input at ";
// For a stop inside a comment that is itself inside a round bracket. The comment could go on with
// any character but the three named, so they come first in the message. In this literal \r and \n
// are escapes: the message holds a real carriage return and a real newline, and so spans two lines
// of output. A comparison that changes line endings would fail. The line "(+ 1 ; inside" has 13
// characters, which puts the stop at 1:14.
inline const std::string in_comment_in_list =
    "error: expected none of '\r?\n', " + expr_first + ", '{' or ')' at ";
// The same for a comment at the top level, where the line may also end. The question mark is one
// of the characters that a comment cannot hold, so in "; is it? yes" the comment ends before the
// eighth character, and as '?' starts nothing at the top level the parse stops there, at 1:8. The
// whole line is then refused and leaves nothing on standard output. The carriage return and
// newline in the text are real bytes here too.
inline const std::string in_comment_top =
    "error: expected none of '\r?\n', " + expr_first + ", '{', newline or end of input at ";
// The parser's own bound on nesting, apart from the bounds of evaluation above. It has no position
// and already ends in a newline, so rows put just the source name in front, as in "<stdin>: ", and
// append nothing. Brackets nested 100 deep still parse; 2000 round ones or 5000 braces do not, and
// the braces get this text although they are never closed. Values built by evaluation are not held
// to it: the run that nests lists 4000 deep prints them in full.
inline const std::string too_deep = "error: Maximum recursion depth exceeded!\n";

// A number that parses but cannot be converted: about 7.8e399, where a double ends near 1.8e308.
// The failure is therefore an evaluation error and not a parse error, which matters for files: in
// bignum.vx the definition of n fails, but the line that defines m still runs. Inside (+ 1 ...) it
// is reported once, as the bad number itself, with no complaint about types after it.
inline const std::string digits400 = std::string(400, '7');
// Serves to make infinity, which cannot be typed, since a literal beyond the range is refused as a
// bad number. It has 300 digits and so converts, but big times big is about 1e600 and overflows to
// inf. Subtracting that from 0 gives -inf, and inf minus inf gives the not-a-number that exit
// turns into 0. It needs more than 154 digits for the product to overflow and fewer than 309 to be
// read at all.
inline const std::string big = std::string(300, '9'); // about 1e300, still finite

// Files the runs load, written to a fresh directory that is the children's working directory.
struct fixture_file {
    // Relative to that directory and spelt as the runs spell it, since error messages repeat the
    // path. A path may hold a directory, as sub/inner.vx does, which has to exist before the file
    // is written. The runs also use link.vx and hard.vx, which have no row: their expected output
    // needs both to lead to the same file as sub/inner.vx. The names m.x and missing.vx must stay
    // without a row, because their runs expect the open to fail.
    const char* path;
    // The exact bytes of the file, to be written by size and without changing line endings. nul.vx
    // gives its length, 9+1+9+1 = 20, so that the second print stays behind the NUL; if the text
    // were cut there, the run would see the same output and no longer show that the reader stops
    // at that byte. Newlines count as well: the one that ends unclosed.vx moves its error to 3:1.
    // An empty text still means a file that exists, and loading it is a parse error.
    std::string text;
};

// clang-format off
inline const fixture_file fixture_files[] = {
    {"p.vx",          "(print \"loaded\")\n"                                      },
    {"lib.vx",        "; helpers\n(def {sq} (\\ {x} {* x x}))\n(def {k} 10)\n"    },
    {"exit.vx",       "(exit 3)\n(print \"after\")\n"                             },
    {"mixed.vx",      "(+ 1 \"a\")\n(def {z} 1)\n"                                },
    {"unclosed.vx",   "(def {u} 1)\n(+ 1 2\n"                                     },
    {"caret.vx",      "(def {u} 1)\n^\n(def {p} (^ 2 10))\n"                      },
    {"okay.vx",       "(print \"first\")\nokay\n(def {w} 2)\n"                 },
    {"self.vx",       "(load \"self.vx\")\n"                                      },
    {"self2.vx",      "(load \"self2.vx\")\n(load \"self2.vx\")\n(print \"done\")\n"},
    {"selfonce.vx",   "(loadonce \"selfonce.vx\")\n"                              },
    {"bignum.vx",     "(def {n} " + digits400 + ")\n(def {m} 1)\n"                },
    {"nul.vx",        std::string("(print 1)\0(print 2)\n", 20)                   },
    {"high.vx",       "(print \"\xc3\xa9\")\n"                                    },
    {"highbare.vx",   "(print 1)\n\xff\n"                                         },
    {"comments.vx",   "; only comments here\n; and here\n"                        },
    {"empty.vx",      ""                                                          },
    {"multiline.vx",  "(def {s} \"two\nlines\")\n(def {t}\n  (+ 1\n     2))\n"     },
    {"chain1.vx",     "(load \"chain2.vx\")\n(print \"one\")\n"                  },
    {"chain2.vx",     "(print \"two\")\n"                                         },
    {"runaway.vx",    "(def {q} {eval q})\n(eval q)\n(print \"next\")\n"           },
    {"deep.vx",       repeat("(", 2000) + repeat(")", 2000) + "\n"                },
    {"ping.vx",       "(print \"ping\")\n(loadonce \"pong.vx\")\n(def {ping} 1)\n"},
    {"pong.vx",       "(print \"pong\")\n(loadonce \"./ping.vx\")\n(def {pong} 2)\n"},
    {"sub/inner.vx",  "(print \"inner\")\n"                                     },
};
// clang-format on

// The aligner of the formatter cannot take rows of different shapes.
// clang-format off
inline const run_case cases[] = {
    // Start-up, end of input and exit statuses.
    {"banner_only", {}, "", "", "", 0},
    {"end_of_input_without_newline", {}, "(+ 1 2)", "3\n", "", 0},
    {"exit_status", {}, "exit 3\n(+ 1 2)\n", "", "", 3},
    {"exit_in_brackets", {}, "(exit 3)\n", "", "", 3},
    {"exit_rounds_up", {}, "exit 2.5\n", "", "", 3},
    {"exit_rounds_down", {}, "exit 2.4\n", "", "", 2},
    {"exit_half_rounds_away", {}, "exit 0.5\n", "", "", 1},
    {"exit_small_negative", {}, "exit -0.4\n", "", "", 0},
    {"exit_negative", {}, "exit -2\n", "", "", 254},
    {"exit_negative_half", {}, "exit -2.5\n", "", "", 253},
    {"exit_clamped_high", {}, "exit 100000\n", "", "", 255},
    {"exit_clamped_edge", {}, "exit 32768\n", "", "", 255},
    {"exit_clamped_low", {}, "exit -40000\n", "", "", 0}, // -32768 keeps low byte 0
    {"exit_infinity", {}, "exit (* " + big + " " + big + ")\n", "", "", 255},
    {"exit_not_a_number",
     {},
     "exit (- (* " + big + " " + big + ") (* " + big + " " + big + "))\n",
     "",
     "",
     0},
    {"exit_wrong_count",
     {},
     "(exit 1 2)\n(+ 1 1)\n",
     "\n2\n",
     "Syntax Error: exit Expected 1 arguments got 2",
     0},
    {"exit_wrong_type",
     {},
     "exit \"a\"\n",
     "\n",
     "Syntax Error: exit Expected type Numeric got String",
     0},
    {"exit_inside_expression", {}, "(+ 1 (exit 4))\n", "", "", 4},

    // Evaluation.
    {"line_is_one_expression", {}, "+ 1 2\n(+ 1 2)\ndef {x} 5\nx\n", "3\n3\nok\n5\n", "", 0},
    {"one_item_lists", {}, "(5)\n()\n(+)\n{+ 1 2}\n", "5\n()\n<+>\n{+ 1 2}\n", "", 0},
    {"not_a_function",
     {},
     "(1 2)\n(\"f\" 1)\n({} 1)\n",
     "\n\n\n",
     "Invalid Operator: First element is not Function got Numeric"
     "Invalid Operator: First element is not Function got String"
     "Invalid Operator: First element is not Function got Q-Expression",
     0},
    {"unbound_symbol", {}, "nope\n", "\n", "Unknown/Invalid Symbol: Unbound Symbol 'nope'", 0},
    {"all_items_before_scan",
     {},
     "(+ 1 (error \"e\") (print \"p\"))\n",
     "\"p\" \n\n",
     "Runtime Error: e",
     0},
    {"error_first_by_position",
     {},
     "(list (error \"a\") (exit 2))\n",
     "\n",
     "Runtime Error: a",
     0},
    {"exit_first_by_position", {}, "(list (exit 2) (error \"a\"))\n", "", "", 2},
    {"lambda_too_few",
     {},
     "((\\ {x y} {+ x y}) 1)\n((\\ {x y} {+ x y}) 1 2 3)\n",
     "\n3\n",
     "Syntax Error: lambda: insufficient arguments. Expected 2 got 1",
     0},
    {"lambda_without_params",
     {},
     "(\\ {} {5})\n((\\ {} {5}) 1)\n",
     "(<lambda> {} (5))\n5\n",
     "",
     0},
    {"dynamic_scope",
     {},
     "def {x} 1\ndef {f} (\\ {y} {+ x y})\ndef {g} (\\ {x} {f 10})\ng 5\nf 5\n",
     "ok\nok\nok\n15\n6\n",
     "",
     0},
    {"lambda_in_place", {}, "((\\ {a b} {* a b}) 3 4)\n", "12\n", "", 0},
    {"recursion",
     {},
     "def {fact} (\\ {n} {if (<= n 1) {1} {* n (fact (- n 1))}})\nfact 10\n",
     "ok\n3.6288e+06\n",
     "",
     0},

    // Arithmetic.
    {"arithmetic",
     {},
     "(+ 1 2 3)\n(- 10 1 2)\n(* 2 3 4)\n(/ 7 2)\n(/ 8)\n(- 5)\n(- 0)\n(- 5 0)\n(/ 0 5)\n"
     "(+ 0.1 0.2)\n1234567\n-5\n(+ -1.5 0.25)\n",
     "6\n7\n24\n3.5\n8\n-5\n-0\n5\n0\n0.3\n1.23457e+06\n-5\n-1.25\n",
     "",
     0},
    {"divide_by_zero",
     {},
     "(/ 1 0)\n(/ 1 0.0000000000000001)\n(/ 6 2 0)\n(/ 1 0.000000000000001)\n",
     "\n\n\n1e+15\n",
     "Divide By ZeroDivide By ZeroDivide By Zero",
     0},
    {"arithmetic_types",
     {},
     "(/ 6 0 \"a\")\n(+ 1 {2})\n(* ok 1)\n(- + 1)\n",
     "\n\n\n\n",
     "Syntax Error: / Expected type Numeric got String"
     "Syntax Error: + Expected type Numeric got Q-Expression"
     "Syntax Error: * Expected type Numeric got Ok/Success"
     "Syntax Error: - Expected type Numeric got Function",
     0},
    {"infinity_and_nan",
     {},
     "(* " + big + " " + big + ")\n(- 0 (* " + big + " " + big + "))\n",
     "inf\n-inf\n",
     "",
     0},

    // Comparison and logic.
    {"comparison",
     {},
     "(> 2 1)\n(< 2 1)\n(>= 1 1)\n(<= 2 2)\n(< 1 2)\n(> 1 1)\n",
     "1\n0\n1\n1\n1\n0\n",
     "",
     0},
    {"comparison_errors",
     {},
     "(> 1 2 3)\n(< 1)\n(>= 1 \"a\")\n(<= {} 1)\n",
     "\n\n\n\n",
     "Syntax Error: > Expected 2 arguments got 3"
     "Syntax Error: < Expected 2 arguments got 1"
     "Syntax Error: >= Expected type Numeric got String"
     "Syntax Error: <= Expected type Numeric got Q-Expression",
     0},
    {"equality",
     {},
     "(== {1 2} {1 2})\n(== \"a\" \"a\")\n(== 1 \"1\")\n(!= 1 2)\n(== (+ 0.1 0.2) 0.3)\n"
     "(== 1 1.0000001)\n(== lambda \\)\n(== + -)\n(== (\\ {x} {x}) (\\ {x} {x}))\n"
     "(== {1 {2}} {1 {3}})\n(!= ok ok)\n",
     "1\n1\n0\n1\n1\n0\n1\n0\n1\n0\n0\n",
     "",
     0},
    {"equality_errors",
     {},
     "(== 1)\n(!= 1 2 3)\n",
     "\n\n",
     "Syntax Error: == Expected 2 arguments got 1Syntax Error: != Expected 2 arguments got 3",
     0},
    {"logic",
     {},
     "(&& 1 0)\n(&& 1 2)\n(|| 0 0.5)\n(|| 0 0)\n(! 0)\n(! 5)\n(! 0.0000000000000001)\n",
     "0\n1\n1\n0\n1\n0\n1\n",
     "",
     0},
    {"logic_errors",
     {},
     "(! 1 2)\n(&& 1)\n(|| 1 (print \"x\"))\n(! \"a\")\n(&& \"a\" 1)\n",
     "\n\n\"x\" \n\n\n\n",
     "Syntax Error: ! Expected 1 arguments got 2"
     "Syntax Error: && Expected 2 arguments got 1"
     "Syntax Error: || Expected type Numeric got Ok/Success"
     "Syntax Error: ! Expected type Numeric got String"
     "Syntax Error: && Expected type Numeric got String",
     0},

    // Lists and control.
    {"list_and_eval",
     {},
     "(list 1 2 3)\n(list)\n(eval {+ 1 2})\n(eval {})\n(eval (list + 2 3))\n",
     "{1 2 3}\n<list>\n3\n()\n5\n",
     "",
     0},
    {"eval_errors",
     {},
     "(eval 5)\n(eval {1} {2})\n(eval {1 2})\n",
     "\n\n\n",
     "Syntax Error: eval Expected type Q-Expression got Numeric"
     "Syntax Error: eval Expected 1 arguments got 2"
     "Invalid Operator: First element is not Function got Numeric",
     0},
    {"join",
     {},
     "(join {1} {2 3} {})\n(join \"ab\" \"cd\")\n(join \"\" \"\")\n(join {})\n",
     "{1 2 3}\n\"abcd\"\n\"\"\n{}\n",
     "",
     0},
    {"join_errors",
     {},
     "(join \"a\" {1})\n(join {1} 2)\n(join {1} \"a\")\n",
     "\n\n\n",
     "Syntax Error: join Expected type Q-Expression got String"
     "Syntax Error: join Expected type Q-Expression got Numeric"
     "Syntax Error: join Expected type Q-Expression got String",
     0},
    {"head_and_tail",
     {},
     "(head {1 2 3})\n(head \"abc\")\n(head \"\")\n(tail {1 2 3})\n(tail {1})\n(tail \"abc\")\n"
     "(tail \"\")\n(head {{1 2} 3})\n",
     "{1}\n\"a\"\n\"\"\n{2 3}\n{}\n\"c\"\n\"\"\n{{1 2}}\n",
     "",
     0},
    {"head_and_tail_errors",
     {},
     "(head {})\n(head 1 2)\n(head 1)\n(tail {})\n(tail {1} {2})\n(tail ok)\n",
     "\n\n\n\n\n\n",
     "Syntax Error: head Expected 1 or more arguments got 0"
     "Syntax Error: head Expected 1 arguments got 2"
     "Syntax Error: head Expected type Q-Expression got Numeric"
     "Syntax Error: tail Expected 1 or more arguments got 0"
     "Syntax Error: tail Expected 1 arguments got 2"
     "Syntax Error: tail Expected type Q-Expression got Ok/Success",
     0},
    {"if",
     {},
     "(if (> 2 1) {+ 1 2} {error \"no\"})\n(if 0 {1} {2})\n(if 1 {} {2})\n"
     "(if 0.0000000000000001 {1} {2})\n(if -1 {print \"t\"} {print \"f\"})\n",
     "3\n2\n()\n2\n\"t\" \nok\n",
     "",
     0},
    {"if_errors",
     {},
     "(if \"a\" {1} {2})\n(if 1 2 {3})\n(if 1 {2} 3)\n(if 1 {2})\n",
     "\n\n\n\n",
     "Syntax Error: if Expected type Numeric got String"
     "Syntax Error: if Expected type Q-Expression got Numeric"
     "Syntax Error: if Expected type Q-Expression got Numeric"
     "Syntax Error: if Expected 3 arguments got 2",
     0},
    {"print",
     {},
     "(print \"a\" 1)\n(print {1 \"b\"} + ok)\n",
     "\"a\" 1 \nok\n{1 \"b\"} <+> ok \nok\n",
     "",
     0},
    {"error",
     {},
     "(error \"boom\")\n(error \"\")\n(error \"100%d %s\")\n(error 1)\n(error \"a\" \"b\")\n",
     "\n\n\n\n\n",
     "Runtime Error: boomRuntime ErrorRuntime Error: 100%d %s"
     "Syntax Error: error Expected type String got Numeric"
     "Syntax Error: error Expected 1 arguments got 2",
     0},

    // Definitions and lambdas.
    {"def", {}, "(def {x y} 1 2)\n(+ x y)\n(def {} )\n", "ok\n3\nok\n", "", 0},
    {"def_errors",
     {},
     "(def {x y} 1)\n(def {x 1} 2 3)\n(def x 1)\n(def 1 2)\n(var {v} 1 2)\n(var {v} \"s\" 2)\n",
     "\n\n\n\n\n\n",
     "Unknown/Other Error: def: incorrect number of definitions for symbols"
     "Syntax Error: def Expected type Symbol got Numeric"
     "Unknown/Invalid Symbol: Unbound Symbol 'x'"
     "Syntax Error: def Expected type Q-Expression got Numeric"
     "Unknown/Other Error: var: incorrect number of definitions for symbols"
     "Unknown/Other Error: var: incorrect number of definitions for symbols",
     0},
    {"def_and_var_in_lambda",
     {},
     "(def {setg} (\\ {v} {def {gg} v}))\n(setg 7)\ngg\n(def {setv} (\\ {v} {var {vv} v}))\n"
     "(setv 7)\nvv\n((\\ {v} {list (var {w} v) w}) 8)\n",
     "ok\nok\n7\nok\nok\n\n{ok 8}\n",
     "Unknown/Invalid Symbol: Unbound Symbol 'vv'",
     0},
    {"var_at_top_level", {}, "var {t} 4\nt\n", "ok\n4\n", "", 0},
    {"listenv",
     {},
     "listenv\ndef {x} {1 \"s\"}\nlistenv 0\n",
     "<listenv>\nok\n"
     "!: <!>\n!=: <!=>\n&&: <&&>\n*: <*>\n+: <+>\n-: <->\n/: </>\n<: <<>\n<=: <<=>\n"
     "==: <==>\n>: <>>\n>=: <>=>\n\\: <\\>\n^: <^>\ndef: <def>\nerror: <error>\n"
     "eval: <eval>\nexit: <exit>\nhead: <head>\nif: <if>\njoin: <join>\n"
     "lambda: <lambda>\nlist: <list>\nlistenv: <listenv>\nload: <load>\n"
     "loadonce: <loadonce>\nprint: <print>\ntail: <tail>\nvar: <var>\n"
     "x: {1 \"s\"}\n||: <||>\nok\n",
     "",
     0},
    {"listenv_inside_lambda",
     {},
     "((\\ {a b} {listenv}) 1 2)\n((\\ {a b} {listenv 0}) 1 {2})\n",
     "<listenv>\na: 1\nb: {2}\nok\n",
     "",
     0},
    {"lambda_printing",
     {},
     "(\\ {x y} {+ x y})\n(lambda {x &} {&})\n\\\n",
     "(<lambda> {x y} (+ x y))\n(<lambda> {x} (&))\n<\\>\n",
     "",
     0},
    {"variadic",
     {},
     "((\\ {x &} {&}) 1 2 3)\n((\\ {x &} {&}) 1)\n((\\ {&} {&}) 1 2)\n((\\ {& x} {x}) 1 2)\n"
     "def {sum} (\\ {&} {if (== (tail &) {}) {eval (head &)} "
     "{+ (eval (head &)) (eval (join {sum} (tail &)))}})\n"
     "sum 1 2 3 4\n",
     "{2 3}\n{}\n{1 2}\n2\nok\n10\n",
     "",
     0},
    {"lambda_errors",
     {},
     "(\\ {x 1} {x})\n(lambda {x})\n(\\ 1 {x})\n(\\ {x} 1)\n(\\ {x} {x} {y})\n",
     "\n\n\n\n\n",
     "Syntax Error: lambda args Expected type Symbol got Numeric"
     "Syntax Error: lambda Expected 2 arguments got 1"
     "Syntax Error: lambda Expected type Q-Expression got Numeric"
     "Syntax Error: lambda Expected type Q-Expression got Numeric"
     "Syntax Error: lambda Expected 2 arguments got 3",
     0},

    // Loading.
    {"load_errors",
     {},
     "(load 5)\n(loadonce 5)\n(load \"a\" \"b\")\n(loadonce \"a\" \"b\")\n",
     "\n\n\n\n",
     "Syntax Error: load Expected type String got Numeric"
     "Syntax Error: load Expected type String got Numeric"
     "Syntax Error: load Expected 1 arguments got 2"
     "Syntax Error: load Expected 1 arguments got 2",
     0},
    {"load_missing",
     {},
     "load \"m.x\"\n(+ 1 1)\n",
     "\n2\n",
     "Unknown/Other Error: Load: m.x: error: Unable to open file!\n",
     0},
    {"load_directory",
     {},
     "load \"dir\"\n",
     "\n",
     "Unknown/Other Error: Load: dir: error: Unable to open file!\n",
     0},
    {"load_path_through_a_file",
     {},
     "load \"p.vx/x\"\n",
     "\n",
     "Unknown/Other Error: Load: p.vx/x: error: Unable to open file!\n",
     0},
    {"load_defines", {}, "load \"lib.vx\"\nsq k\n", "ok\n100\n", "", 0},
    // loadonce tells files by what they are, not by how their paths are spelt.
    {"load_and_loadonce",
     {},
     "loadonce \"p.vx\"\nloadonce \"p.vx\"\nload \"p.vx\"\nloadonce \"./p.vx\"\nloadonce \"./p.vx\"\n",
     "\"loaded\" \nok\nok\n\"loaded\" \nok\nok\nok\n",
     "",
     0},
    {"loadonce_other_spellings",
     {},
     "loadonce \"sub/inner.vx\"\nloadonce \"./sub/../sub/inner.vx\"\nloadonce \"sub//inner.vx\"\n"
     "loadonce \"link.vx\"\nloadonce \"hard.vx\"\nload \"./sub/inner.vx\"\n",
     "\"inner\" \nok\nok\nok\nok\nok\n\"inner\" \nok\n",
     "",
     0},
    // A file being loaded counts as loaded: two files that loadonce each other are each read
    // once, and both define what they define.
    {"loadonce_each_other",
     {},
     "loadonce \"ping.vx\"\nlist ping pong\nloadonce \"pong.vx\"\n",
     "\"ping\" \n\"pong\" \nok\n{1 2}\nok\n",
     "",
     0},
    {"loadonce_each_other_from_the_command_line",
     {"pong.vx"},
     "list ping pong\n",
     "\"pong\" \n\"ping\" \n{1 2}\n",
     "",
     0},
    {"loadonce_after_load",
     {},
     "load \"p.vx\"\nloadonce \"p.vx\"\n",
     "\"loaded\" \nok\nok\n",
     "",
     0},
    {"load_drops_exit", {}, "load \"exit.vx\"\n(+ 1 1)\n", "\"after\" \nok\n2\n", "", 0},
    {"load_goes_on_after_errors",
     {},
     "load \"mixed.vx\"\nz\n",
     "\nok\n1\n",
     "Syntax Error: + Expected type Numeric got String",
     0},
    {"load_parse_error_evaluates_nothing",
     {},
     "load \"unclosed.vx\"\nu\nloadonce \"unclosed.vx\"\n",
     "\n\n\n",
     "Unknown/Other Error: Load: unclosed.vx:3:1: " + in_list + "end of input\n"
     "Unknown/Invalid Symbol: Unbound Symbol 'u'"
     "Unknown/Other Error: Load: unclosed.vx:3:1: " + in_list + "end of input\n",
     0},
    // The direct reader takes the first lines and not "okay" (the grammar's ok, then ay): the
    // grammar reads the whole file, and each line runs once.
    {"load_declined_late_runs_each_line_once",
     {},
     "load \"okay.vx\"\nw\n",
     "\"first\" \n\nok\n2\n",
     "Unknown/Invalid Symbol: Unbound Symbol 'ay'",
     0},
    {"load_caret_is_a_symbol",
     {},
     "load \"caret.vx\"\np\n",
     "ok\n1024\n",
     "",
     0},
    {"load_bad_number",
     {},
     "load \"bignum.vx\"\nm\n",
     "\nok\n1\n",
     "Bad Number: Numerical result out of range",
     0},
    {"load_comments_and_empty",
     {},
     "load \"comments.vx\"\nload \"empty.vx\"\n",
     "ok\n\n",
     "Unknown/Other Error: Load: empty.vx:1:1: " + at_start + "end of input\n",
     0},
    {"load_multiline",
     {},
     "load \"multiline.vx\"\ns\nt\n",
     "ok\n\"two\\nlines\"\n3\n",
     "",
     0},
    // The parser library takes a NUL byte in a file for the end of the input.
    {"load_nul_byte", {}, "load \"nul.vx\"\n", "1 \nok\n", "", 0},
    {"load_high_bytes", {}, "load \"high.vx\"\n", "\"\xc3\xa9\" \nok\n", "", 0},
    {"load_high_byte_outside_string",
     {},
     "load \"highbare.vx\"\n",
     "\n",
     "Unknown/Other Error: Load: highbare.vx:2:1: " + after_top + "'\xff'\n",
     0},
    {"load_deep_brackets",
     {},
     "load \"deep.vx\"\n",
     "\n",
     "Unknown/Other Error: Load: deep.vx: " + too_deep,
     0},

    // Files on the command line.
    {"command_line_file_after_banner", {"p.vx"}, "", "\"loaded\" \n", "", 0},
    {"command_line_file_twice", {"p.vx", "p.vx"}, "", "\"loaded\" \n\"loaded\" \n", "", 0},
    {"command_line_files_in_order",
     {"lib.vx", "p.vx"},
     "sq 3\n",
     "\"loaded\" \n9\n",
     "",
     0},
    {"command_line_missing_file",
     {"missing.vx", "p.vx"},
     "(+ 1 1)\n",
     "\n\"loaded\" \n2\n",
     "Unknown/Other Error: Load: missing.vx: error: Unable to open file!\n",
     0},
    {"command_line_exit_does_not_end", {"exit.vx"}, "(+ 1 1)\n", "\"after\" \n2\n", "", 0},
    {"command_line_file_errors",
     {"mixed.vx"},
     "z\n",
     "\n1\n",
     "Syntax Error: + Expected type Numeric got String",
     0},

    // The reader.
    {"numbers_and_symbols",
     {},
     "{-5 - 5}\n{5-3}\n{okay}\n1.5\nlist ok\n-5\n- 5\n",
     "{-5 - 5}\n{5 -3}\n{ok ay}\n1.5\n{ok}\n-5\n-5\n",
     "",
     0},
    {"symbol_characters",
     {},
     "{a_B9 +-*/ \\\\ =<>!& ||}\n",
     "{a_B9 +-*/ \\\\ =<>!& ||}\n",
     "",
     0},
    {"brackets_are_not_items",
     {},
     "{}\n( )\n{ { } ( ) }\n(list{1}{2})\n",
     "{}\n()\n{{} ()}\n{{1} {2}}\n",
     "",
     0},
    {"comments",
     {},
     "; only a comment\n(+ 1 2) ; three\n(+ 1 ; inside\n 2)\n",
     "()\n3\n",
     "<stdin>:1:14: " + in_comment_in_list + "end of input\n<stdin>:1:3: " + after_number_top + "')'\n",
     0},
    {"comment_ends_at_question_mark",
     {},
     "; is it? yes\n",
     "",
     "<stdin>:1:8: " + in_comment_top + "'?'\n",
     0},
    {"strings",
     {},
     "\"a\\tb\\\"c\"\n\"\"\n\"\\n\"\n(tail \"a\\n\")\n\"it's\"\n\"\\q\"\n\"\\\\\"\n",
     "\"a\\tb\\\"c\"\n\"\"\n\"\\n\"\n\"\\n\"\n\"it\\'s\"\n\"\\\\q\"\n\"\\\\\"\n",
     "",
     0},
    {"bad_number",
     {},
     digits400 + "\n(+ 1 " + digits400 + ")\n",
     "\n\n",
     "Bad Number: Numerical result out of rangeBad Number: Numerical result out of range",
     0},
    {"tiny_number_underflows",
     {},
     "0." + std::string(400, '0') + "1\n",
     "\n",
     "Bad Number: Numerical result out of range",
     0},

    // Lines that do not parse.
    {"empty_line", {}, "\n(+ 1 2)\n", "3\n", "<stdin>:1:1: " + at_start + "end of input\n", 0},
    {"parse_errors",
     {},
     "(+ 1 2\n)\n}\n1.\n#\n\x01\n",
     "",
     "<stdin>:1:7: " + after_number_in_list + "end of input\n"
     "<stdin>:1:1: " + at_start + "')'\n"
     "<stdin>:1:1: " + at_start + "'}'\n"
     "<stdin>:1:3: error: expected one or more of one of '0123456789' at end of input\n"
     "<stdin>:1:1: " + at_start + "'#'\n"
     "<stdin>:1:1: " + at_start + "'\x01'\n",
     0},
    // The caret is a symbol character, so the power built-in can be called, and names may hold it.
    {"caret_is_the_power",
     {},
     "^ 2 10\n(^ 2 0.5)\n(^ 2 10 2)\n^\n(def {a^b} 3)\na^b\n2 ^ 3\n(^ 2 \"a\")\n",
     "1024\n1.41421\n1.04858e+06\n<^>\nok\n3\n\n\n",
     "Invalid Operator: First element is not Function got Numeric"
     "Syntax Error: ^ Expected type Numeric got String",
     0},
    // Bytes above 127 reach the reader unchanged: outside a string they match no rule, inside
    // one they are kept (a UTF-8 "é" survives a pipe).
    {"high_byte_line",
     {},
     "\xff\n\xc3\xa9\n\"h\xc3\xa9\xff\"\n",
     "\"h\xc3\xa9\xff\"\n",
     "<stdin>:1:1: " + at_start + "'\xff'\n<stdin>:1:1: " + at_start + "'\xc3'\n",
     0},
    // A line ends at a NUL byte.
    {"nul_byte_line", {}, std::string("(+ 1 2)\0(+ 3 4)\n(+ 5 6)\n", 24), "3\n11\n", "", 0},
    {"deep_brackets_line",
     {},
     repeat("(", 2000) + repeat(")", 2000) + "\n" + repeat("{", 5000) + "\n(+ 1 2)\n",
     "3\n",
     "<stdin>: " + too_deep + "<stdin>: " + too_deep,
     0},
    {"moderate_nesting_parses", {}, repeat("(", 100) + "7" + repeat(")", 100) + "\n", "7\n", "", 0},

    // The bounds of evaluation.
    {"deep_recursion_works",
     {},
     "(def {f} (\\ {n} {if (== n 0) {0} {f (- n 1)}}))\n(f 5000)\n",
     "ok\n0\n",
     "",
     0},
    {"recursion_100000_calls_deep",
     {},
     "(def {c} (\\ {n} {if (== n 0) {0} {+ 1 (c (- n 1))}}))\n(c 100000)\n",
     "ok\n100000\n",
     "",
     0},
    {"length_of_a_100000_element_list_by_recursion",
     {},
     "(def {len} (\\ {q} {if (== q {}) {0} {+ 1 (len (tail q))}}))\n(len {" +
         repeat("7 ", 100000) + "})\n",
     "ok\n100000\n",
     "",
     0},
    // Values are shared, never changed under their holders.
    {"a_changed_copy_never_shows_in_the_original",
     {},
     "(def {a} {1 2 3})\n(def {f} (\\ {l} {join l {9}}))\n(f a)\na\n(def {t} (tail a))\n"
     "(def {a} (join {0} a))\nt\na\n(def {q} {+ 1 2})\n(eval q)\nq\n(if 1 q q)\nq\n"
     "(def {s} \"ab\")\n(join s \"c\")\ns\n",
     "ok\nok\n{1 2 3 9}\n{1 2 3}\nok\nok\n{2 3}\n{0 1 2 3}\nok\n3\n{+ 1 2}\n3\n{+ 1 2}\nok\n"
     "\"abc\"\n\"ab\"\n",
     "",
     0},
    // Lists grown in place at either end: every holder still sees what it saw, as if each join
    // had made a copy.
    {"lists_grown_in_place_are_still_values",
     {},
     "(def {a} {1 2 3})\n(def {b} (join a {4}))\n(def {c} (join a {5}))\n(list a b c)\n"
     "(def {d} (join {0} a))\n(def {e} (join {9} a))\n(def {f} (join {8} d))\n"
     "(def {g} (join {7} d))\n(list d e f g)\n"
     "(def {t} (tail a))\n(list t (join t {6}) (join t {7}) (join {0} a {4}) (join a a a))\n"
     "(def {acc} (\\ {n l} {if (== n 0) {l} {acc (- n 1) (join l (list n))}}))\n"
     "(def {l1} (acc 4 {}))\n(def {l2} (join l1 {0}))\n(def {l3} (join {4} l1 {9}))\n"
     "(def {l4} (join l1 {8}))\n(def {l5} (join {5} l3))\n(def {l6} (join {6} l3))\n"
     "(list l1 l2 l3 l4 l5 l6 (acc 2 l1) (acc 1 l2))\n(list a b c d)\n",
     "ok\nok\nok\n{{1 2 3} {1 2 3 4} {1 2 3 5}}\nok\nok\nok\nok\n"
     "{{0 1 2 3} {9 1 2 3} {8 0 1 2 3} {7 0 1 2 3}}\nok\n"
     "{{2 3} {2 3 6} {2 3 7} {0 1 2 3 4} {1 2 3 1 2 3 1 2 3}}\nok\nok\nok\nok\nok\nok\nok\n"
     "{{4 3 2 1} {4 3 2 1 0} {4 4 3 2 1 9} {4 3 2 1 8} {5 4 4 3 2 1 9} {6 4 4 3 2 1 9} "
     "{4 3 2 1 2 1} {4 3 2 1 0 1}}\n"
     "{{1 2 3} {1 2 3 4} {1 2 3 5} {0 1 2 3}}\n",
     "",
     0},
    // A call a body ends with takes the call's place only when nothing it does could see the
    // scope it replaces: a name that scope binds and the callee does not is still found.
    {"tail_calls_keep_what_can_be_seen",
     {},
     "(def {y z} 100 100)\n(def {inner} (\\ {x} {+ x y}))\n(def {outer} (\\ {x y} {inner x}))\n"
     "(outer 1 2)\n"
     "(def {rest} (\\ {n} {list n &}))\n(def {spread} (\\ {n &} {rest n}))\n(spread 1 2 3)\n"
     "(def {sees} (\\ {n} {list n z}))\n"
     "(def {binds} (\\ {n} {if (== ok (var {z} (* n 10))) {sees n} {0}}))\n(binds 4)\n"
     "(def {count} (\\ {n acc} {if (== n 0) {acc} {count (- n 1) (+ acc y)}}))\n"
     "(count 100000 0)\n"
     "(def {ev} (\\ {n} {if (== n 0) {1} {od (- n 1)}}))\n"
     "(def {od} (\\ {n} {if (== n 0) {0} {ev (- n 1)}}))\n(list (ev 100001) (od 100001))\n",
     "ok\nok\nok\n3\nok\nok\n{1 {2 3}}\nok\nok\n{4 40}\nok\n1e+07\nok\nok\n{0 1}\n",
     "",
     0},
    // Calls nest as deep as the stack allows, each taking a few hundred bytes of it, and a
    // definition at the bottom of them binds in the global environment at once.
    {"calls_a_million_deep",
     {},
     "(def {c} (\\ {n} {if (== n 0) {0} {if (> n 0) {+ 1 (c (- n 1))} {0}}}))\n"
     "(c " + std::to_string(deep_calls) + ")\n"
     "(def {mark} (\\ {n} {if (== n 0) {0} {if (== ok (def {last} n)) {+ 0 (mark (- n 1))} "
     "{0}}}))\n(mark 100000)\nlast\n",
     "ok\n" + deep_calls_printed + "\nok\n0\n1\n",
     "",
     0},
    {"each_call_binds_in_a_scope_of_its_own",
     {},
     "(def {h} (\\ {x} {list (var {y} (+ x 1)) y}))\n(h 1)\n(h 5)\ny\n",
     "ok\n{ok 2}\n{ok 6}\n\n",
     "Unknown/Invalid Symbol: Unbound Symbol 'y'",
     0},
    {"runaway_recursion",
     {},
     "(def {f} (\\ {n} {f (+ n 1)}))\n(f 0)\n(+ 1 2)\n",
     "ok\n\n3\n",
     calls_error,
     0},
    {"runaway_branching_recursion_ends",
     {},
     "(def {b} {list (eval b) (print 1) (eval b)})\n(eval b)\n(+ 1 2)\n",
     "ok\n\n3\n",
     stack_error,
     0},
    {"runaway_through_eval",
     {},
     "(def {q} {eval q})\n(eval q)\n",
     "ok\n\n",
     stack_error,
     0},
    {"deeply_nested_values",
     {},
     "(def {nest} (\\ {n} {if (== n 0) {{}} {list (nest (- n 1))}}))\n(def {v} (nest 4000))\n"
     "(== v (list (eval (head v))))\n(== v (eval (head v)))\nv\n",
     "ok\nok\n1\n0\n" + repeat("{", 4001) + repeat("}", 4001) + "\n",
     "",
     0},
    {"nested_loads", {}, "load \"chain1.vx\"\n", "\"two\" \n\"one\" \nok\n", "", 0},
    {"command_line_file_runaway_goes_on",
     {"runaway.vx"},
     "",
     "\n\"next\" \n",
     stack_error,
     0},
    {"loaded_runaway_ends_the_load", {}, "load \"runaway.vx\"\nq\n", "\n{eval q}\n", stack_error, 0},
    {"file_loading_itself",
     {},
     "load \"self.vx\"\n(+ 1 2)\n",
     "\n3\n",
     load_error,
     0},
    {"file_loading_itself_twice",
     {},
     "load \"self2.vx\"\n",
     "\n",
     load_error,
     0},
    {"file_loadonce_itself", {}, "loadonce \"selfonce.vx\"\n", "ok\n", "", 0},
    // "--" ends the options: it is not loaded, and everything after it is a file, even "--" or
    // an option's name. Any other argument was a file all along.
    {"end_of_options", {"--", "p.vx", "--", "--help"}, "",
     "\"loaded\" \n\n\n",
     "Unknown/Other Error: Load: --: error: Unable to open file!\n"
     "Unknown/Other Error: Load: --help: error: Unable to open file!\n",
     0},
    {"version_after_end_of_options", {"p.vx", "--", "--version"}, "",
     "\"loaded\" \n\n",
     "Unknown/Other Error: Load: --version: error: Unable to open file!\n",
     0},
    {"unknown_options_are_files", {"-h", "--verbose"}, "",
     "\n\n",
     "Unknown/Other Error: Load: -h: error: Unable to open file!\n"
     "Unknown/Other Error: Load: --verbose: error: Unable to open file!\n",
     0},
    // --version prints what the banner says and nothing else: no file is loaded, no line read.
    {"version", {"p.vx", "--version", "--help"}, "(print 1)\n", "", "", 0},
    {"command_line_file_loading_itself", {"self.vx"}, "(+ 1 2)\n", "\n3\n", load_error, 0},
    {"command_line_file_loading_itself_twice",
     {"self2.vx"},
     "",
     "\n\n\"done\" \n",
     load_error + load_error,
     0},
};
// clang-format on

} // namespace run_table
