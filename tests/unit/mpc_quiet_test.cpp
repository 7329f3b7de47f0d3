// Quiet parses: a parse runs first without building error records, and again for the error only
// when it fails. Whatever the grammar and the input, the caller must get exactly what the normal
// path alone gives: the same output, the same error record, the input left in the same state,
// the same calls of its functions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "mpc_internal.h"
#include "raii.h"
#include "trees.h"

namespace {

// mpca_lang takes its parsers as variable arguments and reads up to a null pointer. A typed
// constant is passed as a pointer, which a plain 0 would not be.
constexpr mpc_parser* end_of_list = nullptr;

// Turns quiet parses off on this thread while it lives.
class normal_path_only {
  public:
    // Guards are not meant to be nested: the destructor turns quiet parses on and does not restore
    // an earlier setting, so the end of an inner guard would also end the effect of the outer one.
    normal_path_only() {
        mpc_quiet_enable(false);
    }
    ~normal_path_only() {
        mpc_quiet_enable(true);
    }
    // A copy would turn quiet parses on again at its own end, while the first guard is still
    // supposed to hold them off.
    normal_path_only(const normal_path_only&) = delete;
    normal_path_only& operator=(const normal_path_only&) = delete;
};

// Position, row and column joined by colons, such as "5:1:0", with " at end" added when the flag
// is set, so that two states can be compared as text.
std::string state_text(const struct mpc_state& s) {
    return std::to_string(s.pos) + ":" + std::to_string(s.row) + ":" + std::to_string(s.col) +
           (s.at_end != 0 ? " at end" : "");
}

// Tells parse_with what the untyped output pointer really is. It picks the cast and the way of
// freeing, so it has to match what the parser's folds produce.
enum class output : char { tree, text };

// One parse over an input of the test's own, described whole: the output or the error record
// with its position, and what the parse left in the input. Trees are kept for mpc_ast_eq.
struct parse_record {
    std::string description;
    ast_ptr tree;
};

// Runs p on an input that the caller keeps, and takes ownership of whichever half of the result
// was filled in: the output when the return value is nonzero, the error otherwise.
parse_record parse_with(mpc_parser* p, output kind, mpc_input* i) {
    parse_record o;
    mpc_result r;
    if (mpc_parse_input(i, p, &r) != 0) {
        if (kind == output::tree) {
            o.tree.reset(static_cast<mpc_ast*>(r.output));
            o.description = "ok\n" + tree_text(o.tree.get());
        } else {
            // A parser may succeed with a null output. That is written as "(null)", because
            // building a string from a null pointer is undefined.
            const cstr_ptr s{static_cast<char*>(r.output)};
            o.description = std::string("ok ") + (s ? s.get() : "(null)");
        }
    } else {
        // The error owns the state printed below, so it must live until the description is built.
        // The text from mpc_err_string is a separate allocation with its own owner.
        const err_ptr e{r.error};
        const cstr_ptr s{mpc_err_string(e.get())};
        o.description = "error at " + state_text(e->state) + "\n" + s.get();
    }
    // Added after success and failure alike. A mark left on the stack, or a suppress or backtrack
    // count not put back, would not change this parse's output but would change the next one on
    // the same input.
    o.description += "input at " + state_text(i->state) + " last " +
                     std::to_string(static_cast<int>(i->last)) + " marks " +
                     std::to_string(i->mark_count) + " suppress " + std::to_string(i->suppress) +
                     " backtrack " + std::to_string(i->backtrack);
    return o;
}

// Makes a fresh input for each call, so two calls with the same text start from equal states. The
// text is passed as a C string and ends at its first zero byte.
parse_record parse_once(mpc_parser* p, output kind, const std::string& text) {
    const input_ptr i{mpc_input_new_string("<q>", text.c_str())};
    return parse_with(p, kind, i.get());
}

void expect_same_both_ways(mpc_parser* p, output kind, const std::string& text) {
    const parse_record quiet = parse_once(p, kind, text);
    // Has to be read before the second parse, because mpc_last_parse_steps reports on the latest
    // parse only.
    const std::uint64_t quiet_steps = mpc_last_parse_steps();
    parse_record normal;
    {
        // The inner block ends the guard as soon as the normal parse is done, so quiet parses are
        // on again for the next comparison.
        const normal_path_only off;
        normal = parse_once(p, kind, text);
    }
    EXPECT_EQ(quiet.description, normal.description);
    EXPECT_EQ(quiet_steps, mpc_last_parse_steps()); // so the work bound falls where it did
    // Both trees are null after a failed parse, and text outputs leave them null too. If only one
    // side has a tree, the descriptions have already differed above.
    if (quiet.tree && normal.tree) {
        EXPECT_EQ(mpc_ast_eq(quiet.tree.get(), normal.tree.get()), 1);
    }
}

// The interpreter's grammar.
constexpr const char* lisp_grammar =
    R"g(number : /-?[0-9]+(\.[0-9]+)?/ ; ok : /ok/ ;
        symbol : /[a-zA-Z0-9_+\-*\/\\=<>!&\|^]+/ ; string : /"(\\.|[^"])*"/ ;
        comment : /;[^\r?\n]*/ ; s_expr : '(' <expr>* ')' ; q_expr : '{' <expr>* '}' ;
        expr : <number> | <ok> | <symbol> | <string> | <comment> | <s_expr> | <q_expr> ;
        orbet : /^/ <expr>+ /$/ ;)g";

TEST(QuietParse, SameOutcomesAsTheNormalPath) {
    // mpca_lang finds a rule's parser by its name, so these strings must be spelled as in the
    // grammar text.
    named_parsers lisp{
        "number", "ok", "symbol", "string", "comment", "s_expr", "q_expr", "expr", "orbet"};
    ASSERT_EQ(mpca_lang(MPCA_FLAG_DEFAULT,
                        lisp_grammar,
                        lisp[0],
                        lisp[1],
                        lisp[2],
                        lisp[3],
                        lisp[4],
                        lisp[5],
                        lisp[6],
                        lisp[7],
                        lisp[8],
                        end_of_list),
              nullptr);
    // Predictive, so the alternatives run without backtracking. The inputs below break the rules
    // in different places: "[<a>]" has one letter where the pair wants two, "[w1]" has the digit
    // that the word forbids after its w, and "[1,,2]" lacks an item after a comma.
    named_parsers lists{"list", "item", "pair", "word"};
    ASSERT_EQ(mpca_lang(MPCA_FLAG_PREDICTIVE,
                        "list : '[' (<item> (',' <item>)*)? ']' ;"
                        "item : /[0-9]+/ | <list> | <pair> | <word> ;"
                        "pair : '<' /[a-z]/{2} '>' ;"
                        "word : \"w\" !/[0-9]/ /[a-z]*/ ;",
                        lists[0],
                        lists[1],
                        lists[2],
                        lists[3],
                        end_of_list),
              nullptr);
    // Both alternatives parse the whole rest again: exponential without the work bound.
    named_parsers twice{"twice"};
    ASSERT_EQ(mpca_lang(MPCA_FLAG_DEFAULT,
                        "twice : 'x' <twice> 'y' | 'x' <twice> 'z' | 'x' ;",
                        twice[0],
                        end_of_list),
              nullptr);
    const parser_ptr regex{mpc_re("([a-z]+ [0-9]+;)*x")};
    const parser_ptr words{hand_built_words()};
    // Three digits, then a semicolon or the end of the input, since "not any character" holds only
    // at the end. So "123;" and "123" match, "1234" fails at the 4, and "12;" fails inside the
    // count.
    const parser_ptr counted{
        mpc_and(2,
                mpcf_strfold,
                mpc_count(3, mpcf_strfold, mpc_expect(mpc_digit(), "a digit"), ::free),
                mpc_or(2, mpc_char(';'), mpc_not_lift(mpc_any(), ::free, mpcf_ctor_str)),
                ::free)};

    // Nesting is tested on both sides: 150 balanced brackets, and 2000 open ones, which the end of
    // the test requires to reach the recursion bound.
    const std::string deep_lisp = std::string(150, '(') + "x" + std::string(150, ')');
    const std::string too_deep_lisp = std::string(2000, '(');
    const std::string deep_list = std::string(120, '[') + "1" + std::string(120, ']');
    const struct {
        // Borrowed from the owners declared above, which have to outlive this table.
        mpc_parser* p;
        output kind;
        std::vector<std::string> inputs;
    } groups[] = {
        {lisp[8],
         output::tree,
         {"(+ 1 2)",
          "(def {f} (\\ {x y & r} {+ x (* y 2.5) -3 (head r)})) ; c\n(print \"a \\\"q\\\"\" ok)",
          "",
          "(+ 1",
          "{1 2",
          ")",
          "(+ 1 2))",
          "\"open",
          "(a\n b\n (c ?))",
          "1.",
          deep_lisp,
          too_deep_lisp}                                                                          },
        {lists[0],
         output::tree,
         {"[1,[2,<ab>],w,wxy,[]]",
          "[1,,2]",
          "[1,[2",
          "[<a>]",
          "[w1]",
          "[1 2]",
          deep_list,
          std::string(1500, '[')}                                                                 },
        {twice[0],      output::tree, {"xxy", "xxxzz", "xxq", std::string(40, 'x')}               },
        {regex.get(),   output::text, {"ab 12;cd 345;ef 6;x", "ab 12;cd ;x", "ab 12;cd 3", ""}    },
        {words.get(),   output::text, {"abc -def ghij;; a b", "abc -def !", "abc -", "", "  a;;b"}},
        {counted.get(), output::text, {"123;", "1234", "123", "12;", "x"}                         },
    };
    for (const auto& g : groups) {
        EXPECT_TRUE(mpc_quiet_eligible(g.p)); // else the comparison below shows nothing
        for (const std::string& in : g.inputs) {
            // Some inputs are thousands of characters long, so only the first 60 go into a failure
            // message.
            SCOPED_TRACE(in.substr(0, 60));
            expect_same_both_ways(g.p, g.kind, in);
        }
    }
    // The bounds are reported as they always were.
    EXPECT_NE(parse_once(lisp[8], output::tree, too_deep_lisp)
                  .description.find("Maximum recursion depth exceeded!"),
              std::string::npos);
    // At each x both longer alternatives parse the rest, find neither y nor z, and fall back to
    // the single x. The work doubles per character, so forty of them would take about 2 to the
    // 40th steps without the bound.
    EXPECT_NE(parse_once(twice[0], output::tree, std::string(40, 'x'))
                  .description.find("Maximum parse work exceeded!"),
              std::string::npos);
}

// A caller's input parsed again and again: each parse starts where the one before stopped, and
// a quiet failure puts the input back to that point before running again. Without backtracking
// a failure keeps what it consumed.
TEST(QuietParse, CallersInputParsedAgain) {
    const parser_ptr p{mpc_predictive(
        mpc_many1(mpcf_strfold, mpc_and(2, mpcf_strfold, mpc_char('a'), mpc_oneof("bc"), ::free)))};
    ASSERT_TRUE(mpc_quiet_eligible(p.get()));
    // Builds its own input on each call, so the quiet and the normal run go through the same three
    // parses from the same start.
    const auto parses = [&p] {
        const input_ptr i{mpc_input_new_string("<q>", "abac\nad")};
        std::string s = parse_with(p.get(), output::text, i.get()).description;
        // The first parse takes "abac" and stops at position 4, on the newline, so this moves to
        // 5. Only the position is changed; row and column keep their values, the same in both
        // runs.
        i->state.pos += 1; // past the newline, as a caller reading line by line does
        // The first round reads the a of "ad" and fails at the d. The second begins where that
        // left the input, which shows whether the quiet failure left it as a normal one does.
        for (int k = 0; k < 2; ++k) {
            s += "\n" + parse_with(p.get(), output::text, i.get()).description;
        }
        return s;
    };
    const std::string quiet = parses();
    // Makes sure the failing branch was really reached. Two equal descriptions of successful
    // parses would not test the rewind.
    EXPECT_NE(quiet.find("expected one of 'bc' at 'd'"), std::string::npos) << quiet;
    const normal_path_only off;
    EXPECT_EQ(quiet, parses());
}

// Grammar texts are read by the library's own parsers, whose folds compile regular expressions
// with parses of their own: a failing text is reported as before.
TEST(QuietParse, GrammarTextsThatFail) {
    // The texts break off at different points: an empty alternative, an open group, an unclosed
    // string and an unclosed repetition. In the second and last a regular expression has been read
    // before the error.
    const char* const texts[] = {
        "a : 'x' | ;",
        "a : /[a-z]+/ 'y' ; b : <a> (",
        "a : <b> ; b : \"str ;",
        "a : /x/ <a>{2 ;",
    };
    // Joins the error from mpca_lang with what the parser returned by mpca_grammar for the same
    // text does on "x", so both ways of reading a grammar are compared. New rules are made on each
    // call, so no definition carries over to the second run.
    const auto compile = [](const char* text) {
        named_parsers rules{"a", "b"};
        mpc_err* e = mpca_lang(MPCA_FLAG_DEFAULT, text, rules[0], rules[1], end_of_list);
        if (e == nullptr) {
            return std::string("compiled");
        }
        const err_ptr owned{e};
        const cstr_ptr s{mpc_err_string(e)};
        const parser_ptr g{mpca_grammar(MPCA_FLAG_DEFAULT, text, rules[0], rules[1], end_of_list)};
        return std::string(s.get()) + parse_once(g.get(), output::tree, "x").description;
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const std::string quiet = compile(text);
        EXPECT_NE(quiet, "compiled");
        // Lives for one pass of the loop, so the next text is again compiled with quiet parses on
        // first.
        const normal_path_only off;
        EXPECT_EQ(quiet, compile(text));
    }
}

TEST(QuietParse, GraphsOfTheLibrarysOwnFunctions) {
    // Cyclic through a named parser, and more named parsers than the walk's first table holds.
    named_parsers chain{"r0",  "r1",  "r2",  "r3",  "r4",  "r5",  "r6",  "r7",  "r8",  "r9",
                        "r10", "r11", "r12", "r13", "r14", "r15", "r16", "r17", "r18", "r19",
                        "r20", "r21", "r22", "r23", "r24", "r25", "r26", "r27", "r28", "r29",
                        "r30", "r31", "r32", "r33", "r34", "r35", "r36", "r37", "r38", "r39"};
    for (std::size_t k = 0; k < chain.size(); ++k) {
        // Each rule is 'a' followed by the next rule, or 'b', and the remainder sends the last
        // one, r39, back to r0. "aaab" walks r0 to r3 and matches there, while "aaac" fails at the
        // c in r3.
        mpc_define(
            chain[k],
            mpc_or(2,
                   mpc_and(2, mpcf_strfold, mpc_char('a'), chain[(k + 1) % chain.size()], ::free),
                   mpc_char('b')));
    }
    EXPECT_TRUE(mpc_quiet_eligible(chain[0]));
    expect_same_both_ways(chain[0], output::text, "aaab");
    expect_same_both_ways(chain[0], output::text, "aaac");
    // These are only inspected, not run, so the null check function is no problem. The cast on
    // mpc_ast_delete is needed because it takes a tree pointer where a destructor takes an untyped
    // one.
    const parser_ptr own[] = {
        parser_ptr{mpc_boundary()},
        parser_ptr{mpc_apply(mpc_digits(), mpcf_int)},
        parser_ptr{mpc_check(mpc_any(), ::free, nullptr, "never")},
        parser_ptr{mpc_and(2, mpcf_all_free, mpc_pass(), mpc_fail("no"), mpcf_dtor_null)},
        parser_ptr{mpc_total(mpca_many(mpc_apply(mpc_any(), mpcf_str_ast)),
                             reinterpret_cast<mpc_dtor_fn>(&mpc_ast_delete))},
    };
    for (const parser_ptr& p : own) {
        EXPECT_TRUE(mpc_quiet_eligible(p.get()));
    }
    EXPECT_FALSE(mpc_quiet_eligible(nullptr));
}

// The caller's functions, each noting its calls with the values it is given, in order.
std::vector<std::string> calls;

// A null value is logged as "-". Other values must be C strings, since the cast is not checked.
std::string text_of(const mpc_val* x) {
    return x != nullptr ? static_cast<const char*>(x) : "-";
}

// Uses malloc because the results are released with free, by the folds here and by the destructors
// in the graphs. The extra byte copies the terminating zero.
char* copy_text(const std::string& s) {
    auto* c = static_cast<char*>(std::malloc(s.size() + 1));
    std::memcpy(c, s.c_str(), s.size() + 1);
    return c;
}

// Folds texts into "[a|b]", freeing them.
mpc_val* user_fold(int n, mpc_val** xs) {
    std::string s = "[";
    for (int k = 0; k < n; ++k) {
        s += (k > 0 ? "|" : "") + text_of(xs[k]);
        // Each input is freed after its text has been copied. The fold owns its inputs, so the
        // parser must not destroy them again.
        std::free(xs[k]);
    }
    s += "]";
    calls.push_back("fold " + s);
    return copy_text(s);
}
mpc_val* user_apply(mpc_val* x) {
    calls.push_back("apply " + text_of(x));
    return x;
}
// Hands back the same pointer, so ownership of x passes through unchanged. The data is only read
// and may be null, which is logged as "-".
mpc_val* user_apply_to(mpc_val* x, void* data) {
    calls.push_back("apply_to " + text_of(x) + " " + text_of(data));
    return x;
}
void user_dtor(mpc_val* x) {
    // The text must be logged before the free, since x points to it.
    calls.push_back("dtor " + text_of(x));
    std::free(x);
}
mpc_val* user_ctor() {
    calls.push_back("ctor");
    return copy_text("c");
}
// Takes the state that mpc_state produced, replaces it by text such as "@0" and frees the
// original. The word struct is needed in the cast because a function has the same name.
mpc_val* user_state_text(mpc_val* x) {
    const std::string s = "@" + std::to_string(static_cast<struct mpc_state*>(x)->pos);
    calls.push_back("state " + s);
    std::free(x);
    return copy_text(s);
}
// Unlike the other callbacks it leaves x alone: the graph gives it a string literal, which must
// not be freed. The copy is what later folds and destructors may release.
mpc_val* user_copy(mpc_val* x) {
    calls.push_back("copy " + text_of(x));
    return copy_text(text_of(x));
}
// Refuses a text that starts with z and accepts others, without changing or freeing the value.
int user_check(mpc_val** x) {
    calls.push_back("check " + text_of(*x));
    return *static_cast<char*>(*x) != 'z' ? 1 : 0;
}
int user_satisfy(char c) {
    calls.push_back(std::string("satisfy ") + c);
    return c == 'a' || c == 'b' ? 1 : 0;
}
// The characters are logged as numbers, because a neighbour at the edge of the input need not be
// printable.
int user_anchor(char prev, char next) {
    calls.push_back("anchor " + std::to_string(prev) + " " + std::to_string(next));
    return 1;
}

// Everything a parse shows the caller, its steps, and the calls of the caller's functions.
std::string observed(mpc_parser* p, const std::string& text) {
    // Cleared first so that the log holds this parse alone. It stays filled afterwards, and a test
    // may look at it after the call.
    calls.clear();
    std::string s = parse_once(p, output::text, text).description;
    s += "\nsteps " + std::to_string(mpc_last_parse_steps());
    for (const std::string& c : calls) {
        s += "\n" + c;
    }
    return s;
}

void expect_same_calls_both_ways(mpc_parser* p, const std::string& text) {
    const std::string quiet = observed(p, text);
    const normal_path_only off;
    EXPECT_EQ(quiet, observed(p, text));
}

// The grammar of the CSV benchmark, with the caller's folds and apply.
struct csv_grammar {
    parser_ptr top;
    csv_grammar() {
        // The doubled quote is tried before the single character, so in "q""x" the middle pair
        // counts as one piece of text. A lone quote matches neither alternative and ends the
        // repetition.
        mpc_parser* quoted_char =
            mpc_or(2, mpc_apply(mpc_string("\"\""), user_apply), mpc_noneof("\""));
        mpc_parser* quoted = mpc_and(3,
                                     mpcf_snd_free,
                                     mpc_char('"'),
                                     mpc_many(mpcf_strfold, quoted_char),
                                     mpc_char('"'),
                                     ::free,
                                     ::free);
        mpc_parser* plain = mpc_many(mpcf_strfold, mpc_noneof(",\"\n"));
        // The quoted form has to come first: plain can match nothing at all, so it would succeed
        // in front of a quote and the other alternative would not be tried.
        mpc_parser* field = mpc_or(2, quoted, plain);
        // The field is used here and again in row, and both places are released with the graph.
        // Without the copy the same parser would be deleted twice.
        mpc_parser* next_field = mpc_and(2, mpcf_snd_free, mpc_char(','), mpc_copy(field), ::free);
        // The newline is part of the row, so "a,b" with no newline is no row: the repetition stops
        // before it and the end of input is then not found.
        mpc_parser* row = mpc_and(
            3, user_fold, field, mpc_many(user_fold, next_field), mpc_char('\n'), ::free, ::free);
        top.reset(mpc_and(2, mpcf_fst_free, mpc_many(user_fold, row), mpc_eoi(), ::free));
        mpc_optimise(top.get());
    }
};

// Graphs with the caller's folds, applies, constructors and destructors run quietly; when the
// parse fails they have been called exactly as in one normal parse, and the error is the same.
TEST(QuietParse, CallersFoldsAndDestructorsCalledAsInOneParse) {
    const csv_grammar csv;
    named_parsers nest{"nest"};
    // Refers to itself through the named parser. With user_dtor for the brackets and inner lists,
    // input such as "(a(b" shows in the log what is destroyed when a closing bracket is missing.
    mpc_define(nest[0],
               mpc_or(2,
                      mpc_and(3,
                              user_fold,
                              mpc_char('('),
                              mpc_many(user_fold, nest[0]),
                              mpc_char(')'),
                              user_dtor,
                              user_dtor),
                      mpc_apply(mpc_oneof("ab"), user_apply)));
    named_parsers twice{"twice"};
    // The two long alternatives release the inner result differently, one with free and one with
    // the logging destructor, so the log tells which of them gave up.
    mpc_define(
        twice[0],
        mpc_or(3,
               mpc_and(3, user_fold, mpc_char('x'), twice[0], mpc_char('y'), ::free, ::free),
               mpc_and(3, user_fold, mpc_char('x'), twice[0], mpc_char('z'), user_dtor, ::free),
               mpc_char('x')));
    // In "abxq;" the first two parts match and the semicolon does not, so both finished outputs go
    // to the logging destructor. The constant "t" loses its const only to fit the parameter;
    // user_apply_to just reads it.
    const parser_ptr sequence{
        mpc_total(mpc_and(3,
                          user_fold,
                          mpc_apply_to(mpc_string("ab"), user_apply_to, const_cast<char*>("t")),
                          mpc_many1(user_fold, mpc_oneof("xy")),
                          mpc_expect(mpc_char(';'), "a semicolon"),
                          user_dtor,
                          user_dtor),
                  user_dtor)};
    // The first alternative fails after its repetition matched: that output is destroyed.
    const parser_ptr repetitions{mpc_total(
        mpc_or(2,
               mpc_and(2, user_fold, mpc_many(user_fold, mpc_digit()), mpc_char('a'), user_dtor),
               mpc_and(2,
                       user_fold,
                       mpc_count(3, user_fold, mpc_digit(), user_dtor),
                       mpc_char('b'),
                       user_dtor)),
        user_dtor)};
    // On an empty input the absent minus and the absent plus are both filled in by user_ctor, and
    // the fold gives [@0|c|c|v]. With "+" the third part is the plus itself. With "-" the negation
    // fails and its match is destroyed.
    const parser_ptr lifts{
        mpc_total(mpc_and(4,
                          user_fold,
                          mpc_apply(mpc_state(), user_state_text),
                          mpc_not_lift(mpc_char('-'), user_dtor, user_ctor),
                          mpc_maybe_lift(mpc_char('+'), user_ctor),
                          mpc_apply(mpc_lift_val(const_cast<char*>("v")), user_copy),
                          user_dtor,
                          user_dtor,
                          user_dtor),
                  user_dtor)};
    // Without backtracking, the k of an incomplete pair such as the second one in "kvkx" stays
    // consumed when the pair fails.
    const parser_ptr predictive{
        mpc_total(mpc_predictive(mpc_many(
                      user_fold, mpc_and(2, user_fold, mpc_char('k'), mpc_oneof("vw"), user_dtor))),
                  user_dtor)};
    // Requires the whole input to be one nest, so "(a)(" fails although its start is a complete
    // match.
    const parser_ptr whole_nest{mpc_total(nest[0], user_dtor)};

    const std::string deep = std::string(150, '(') + "a" + std::string(150, ')');
    const struct {
        mpc_parser* p;
        std::vector<std::string> inputs;
    } groups[] = {
        {csv.top.get(),
         {"a,b\n\"q\"\"x\",\n\n", "a,\"open\n", "a\"b\n", "a,b", "a,\"b\"c\n", "\"\"\"\n", ""}},
        {sequence.get(),    {"abxy;", "abxq;", "ab;", "a", "abx", "abyx;;", ""}               },
        {repetitions.get(), {"12a", "123b", "12b", "1234b", "x", ""}                          },
        {lifts.get(),       {"", "+", "-", "++"}                                              },
        {predictive.get(),  {"kvkw", "kvkx", "kk", "k", "x"}                                  },
        {whole_nest.get(),  {"(a(b)a)", "(a(b", "(a)(", ")", deep, std::string(2000, '(')}    },
        {twice[0],          {"xxy", "xxxzz", "xxq", std::string(40, 'x')}                     },
    };
    for (const auto& g : groups) {
        EXPECT_TRUE(mpc_quiet_eligible(g.p));
        for (const std::string& in : g.inputs) {
            SCOPED_TRACE(in.substr(0, 60));
            expect_same_calls_both_ways(g.p, in);
        }
    }
    // The bounds are reported as they always were.
    EXPECT_NE(observed(whole_nest.get(), std::string(2000, '('))
                  .find("Maximum recursion depth exceeded!"),
              std::string::npos);
    EXPECT_NE(observed(twice[0], std::string(40, 'x')).find("Maximum parse work exceeded!"),
              std::string::npos);
    // A failure the caller's functions were called for, and one deep in the graph.
    EXPECT_NE(observed(csv.top.get(), "a,b\nc,\"d").find("\nfold [[a|[b]|\n]]"), std::string::npos);
    // On "12b" the first alternative folds the digits to [1|2], finds b where it needs a, and has
    // to destroy that result before the second alternative starts over.
    EXPECT_NE(observed(repetitions.get(), "12b").find("dtor [1|2]"), std::string::npos);
}

// One function of the caller's anywhere in the graph. A check, predicate or anchor decides the
// parse, so it would run again with the error: such graphs are parsed once, as before. With the
// others the parse runs quietly. Either way a failed parse calls them exactly as with quiet
// parses off.
TEST(QuietParse, GraphsWithTheCallersFunctions) {
    // Builds new parsers on each call, because every graph takes ownership of the ones it is made
    // of.
    const auto letters = [] { return mpc_many1(mpcf_strfold, mpc_oneof("ab")); };
    // Each: items of letters and ';' until one fails, then the end that is not there.
    const auto items = [](mpc_parser* item) {
        return mpc_total(mpc_many(mpcf_strfold, item), ::free);
    };
    named_parsers rule{"rule"};
    mpc_define(
        rule[0],
        mpc_and(
            2, user_fold, mpc_oneof("ab"), mpc_maybe_lift(mpc_char(';'), mpcf_ctor_str), ::free));
    named_parsers checked{"checked"};
    // The check sits behind a named parser, so the walk over the graph has to follow the reference
    // to see that this graph is not eligible.
    mpc_define(checked[0],
               mpc_check(mpc_and(2, user_fold, letters(), mpc_char(';'), user_dtor),
                         user_dtor,
                         user_check,
                         "no z"));
    const struct {
        parser_ptr p;
        // Whether mpc_quiet_eligible should accept the graph; false for those holding a check, a
        // predicate or an anchor of the caller's.
        bool quiet;
    } cases[] = {
        {parser_ptr{items(mpc_and(2, user_fold, letters(), mpc_char(';'), ::free))},                         true },
        {parser_ptr{items(mpc_and(2, mpcf_strfold, letters(), mpc_char(';'), user_dtor))},                   true },
        {parser_ptr{items(
             mpc_apply(mpc_and(2, mpcf_strfold, letters(), mpc_char(';'), ::free), user_apply))},
         true                                                                                                     },
        {parser_ptr{items(mpc_apply_to(
             mpc_and(2, mpcf_strfold, letters(), mpc_char(';'), ::free), user_apply_to, nullptr))},
         true                                                                                                     },
        {parser_ptr{items(mpc_and(3,
                                  mpcf_strfold,
                                  letters(),
                                  mpc_maybe_lift(mpc_char('-'), user_ctor),
                                  mpc_char(';'),
                                  ::free,
                                  ::free))},
         true                                                                                                     },
 // Deep inside the graph, behind a named parser.
        {parser_ptr{items(mpc_or(2, mpc_char('b'), rule[0]))},                                               true },
        {parser_ptr{items(mpc_and(2,
                                  mpcf_strfold,
                                  mpc_check(letters(), ::free, user_check, "no z"),
                                  mpc_char(';'),
                                  ::free))},
         false                                                                                                    },
        {parser_ptr{items(mpc_and(2,
                                  mpcf_strfold,
                                  mpc_many1(mpcf_strfold, mpc_satisfy(user_satisfy)),
                                  mpc_char(';'),
                                  ::free))},
         false                                                                                                    },
        {parser_ptr{items(mpc_and(
             3,
             mpcf_strfold,
             letters(),
             mpc_and(2, mpcf_snd, mpc_anchor(user_anchor), mpc_lift(mpcf_ctor_str), mpcf_dtor_null),
             mpc_char(';'),
             ::free,
             ::free))},
         false                                                                                                    },
        {parser_ptr{items(mpc_or(2, mpc_char('b'), checked[0]))},                                            false},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(k);
        mpc_parser* p = cases[k].p.get();
        EXPECT_EQ(mpc_quiet_eligible(p), cases[k].quiet);
        // The items "ab;", "ba;" and "a;" match. Then b is read and the ! is not a semicolon, so a
        // graph with user_dtor on the letters also logs the destruction of b.
        const std::string quiet = observed(p, "ab;ba;a;b!");
        // Looks at the log left by the run above. If none of the caller's functions had been
        // called, equal logs would show nothing.
        EXPECT_FALSE(calls.empty());
        // Ends with this pass of the loop, so the next case begins with quiet parses on.
        const normal_path_only off;
        EXPECT_EQ(quiet, observed(p, "ab;ba;a;b!"));
    }
}

} // namespace
