// Compiled parsers held to the general engine: whatever the grammar and the input, a program must
// give the caller exactly what the parser run by the general engine gives: the same output, the
// same error record, the input left in the same state, the same calls of its functions. The
// alternatives a program passes over where they cannot start, and the shapes it runs faster, are
// met here at the bounds, inside expectations, without backtracking and beside the caller's
// functions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "mpc.h"
#include "raii.h"
#include "same_runs.h"
#include "trees.h"

namespace {

constexpr mpc_parser* end_of_list = nullptr;

// The general engine, and a program over a text, and over a file (which the program reads as the
// general engine does, every node as its kind says).
enum class engine { general, compiled, compiled_file };

std::string state_text(const struct mpc_state& s) {
    return std::to_string(s.pos) + ":" + std::to_string(s.row) + ":" + std::to_string(s.col) +
           (s.at_end != 0 ? " at end" : "");
}

enum class output : char { tree, text };

// One parse over an input of the test's own, described whole: the output or the error record
// with its position, and what the parse left in the input. Trees are kept for mpc_ast_eq.
struct parse_record {
    std::string description;
    ast_ptr tree;
};

parse_record parse_with(mpc_parser* p, output kind, mpc_input* i, engine how) {
    parse_record o;
    mpc_result r;
    int ok = 0;
    if (how != engine::general) {
        mpc_program* g = mpc_compile(p);
        EXPECT_NE(g, nullptr);
        ok = mpc_program_parse_input(g, i, nullptr, &r);
        mpc_program_delete(g);
    } else {
        ok = mpc_parse_input(i, p, &r);
    }
    if (ok != 0) {
        if (kind == output::tree) {
            o.tree.reset(static_cast<mpc_ast*>(r.output));
            o.description = "ok\n" + tree_text(o.tree.get());
        } else {
            const cstr_ptr s{static_cast<char*>(r.output)};
            o.description = std::string("ok ") + (s ? s.get() : "(null)");
        }
    } else {
        const err_ptr e{r.error};
        const cstr_ptr s{mpc_err_string(e.get())};
        o.description = "error at " + state_text(e->state) + "\n" + s.get();
    }
    o.description += "input at " + state_text(i->state) + " last " +
                     std::to_string(static_cast<int>(i->last)) + " marks " +
                     std::to_string(i->mark_count) + " suppress " + std::to_string(i->suppress) +
                     " backtrack " + std::to_string(i->backtrack);
    return o;
}

parse_record parse_once(mpc_parser* p, output kind, const std::string& text, engine e) {
    if (e != engine::compiled_file) {
        const input_ptr i{mpc_input_new_string("<q>", text.c_str())};
        return parse_with(p, kind, i.get(), e);
    }
    FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, std::strlen(text.c_str()), f);
    std::rewind(f);
    const input_ptr i{mpc_input_new_file("<q>", f)};
    parse_record o = parse_with(p, kind, i.get(), e);
    std::fclose(f);
    return o;
}

// Where the work bound stops a parse depends on how the work is counted: such parses are
// compared no further.
void expect_same_both_ways(mpc_parser* p, output kind, const std::string& text) {
    const parse_record compiled = parse_once(p, kind, text, engine::compiled);
    const parse_record general = parse_once(p, kind, text, engine::general);
    const parse_record from_file = parse_once(p, kind, text, engine::compiled_file);
    if (stopped_by_work(general.description) || stopped_by_work(compiled.description) ||
        stopped_by_work(from_file.description)) {
        return;
    }
    EXPECT_EQ(compiled.description, general.description);
    EXPECT_EQ(from_file.description, general.description);
    if (compiled.tree && general.tree) {
        EXPECT_EQ(mpc_ast_eq(compiled.tree.get(), general.tree.get()), 1);
    }
}

// The interpreter's grammar.
constexpr const char* lisp_grammar =
    R"g(number : /-?[0-9]+(\.[0-9]+)?/ ; ok : /ok/ ;
        symbol : /[a-zA-Z0-9_+\-*\/\\=<>!&\|^]+/ ; string : /"(\\.|[^"])*"/ ;
        comment : /;[^\r?\n]*/ ; s_expr : '(' <expr>* ')' ; q_expr : '{' <expr>* '}' ;
        expr : <number> | <ok> | <symbol> | <string> | <comment> | <s_expr> | <q_expr> ;
        orbet : /^/ <expr>+ /$/ ;)g";

TEST(CompiledParse, SameOutcomesAsTheGeneralEngine) {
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
    const parser_ptr counted{
        mpc_and(2,
                mpcf_strfold,
                mpc_count(3, mpcf_strfold, mpc_expect(mpc_digit(), "a digit"), ::free),
                mpc_or(2, mpc_char(';'), mpc_not_lift(mpc_any(), ::free, mpcf_ctor_str)),
                ::free)};

    const std::string deep_lisp = std::string(150, '(') + "x" + std::string(150, ')');
    const std::string too_deep_lisp = std::string(2000, '(');
    const std::string deep_list = std::string(120, '[') + "1" + std::string(120, ']');
    const struct {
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
        for (const std::string& in : g.inputs) {
            SCOPED_TRACE(in.substr(0, 60));
            expect_same_both_ways(g.p, g.kind, in);
        }
    }
    // The bounds are reported as they always were.
    for (const engine e : {engine::general, engine::compiled}) {
        EXPECT_NE(parse_once(lisp[8], output::tree, too_deep_lisp, e)
                      .description.find("Maximum recursion depth exceeded!"),
                  std::string::npos);
        EXPECT_NE(parse_once(twice[0], output::tree, std::string(40, 'x'), e)
                      .description.find("Maximum parse work exceeded!"),
                  std::string::npos);
    }
}

// A caller's input parsed again and again: each parse starts where the one before stopped.
// Without backtracking a failure keeps what it consumed.
TEST(CompiledParse, CallersInputParsedAgain) {
    const parser_ptr p{mpc_predictive(
        mpc_many1(mpcf_strfold, mpc_and(2, mpcf_strfold, mpc_char('a'), mpc_oneof("bc"), ::free)))};
    const auto parses = [&p](engine e) {
        const input_ptr i{mpc_input_new_string("<q>", "abac\nad")};
        std::string s = parse_with(p.get(), output::text, i.get(), e).description;
        i->state.pos += 1; // past the newline, as a caller reading line by line does
        for (int k = 0; k < 2; ++k) {
            s += "\n" + parse_with(p.get(), output::text, i.get(), e).description;
        }
        return s;
    };
    const std::string compiled = parses(engine::compiled);
    EXPECT_NE(compiled.find("expected one of 'bc' at 'd'"), std::string::npos) << compiled;
    EXPECT_EQ(compiled, parses(engine::general));
}

// An int cell as a heap text of its value.
mpc_val* as_text(mpc_val* x) {
    const std::string s = std::to_string(*static_cast<int*>(x));
    std::free(x);
    char* t = static_cast<char*>(std::malloc(s.size() + 1));
    std::memcpy(t, s.c_str(), s.size() + 1);
    return t;
}

TEST(CompiledParse, GraphsOfTheLibrarysOwnFunctions) {
    // Cyclic through a named parser, with many named parsers.
    named_parsers chain{"r0",  "r1",  "r2",  "r3",  "r4",  "r5",  "r6",  "r7",  "r8",  "r9",
                        "r10", "r11", "r12", "r13", "r14", "r15", "r16", "r17", "r18", "r19",
                        "r20", "r21", "r22", "r23", "r24", "r25", "r26", "r27", "r28", "r29",
                        "r30", "r31", "r32", "r33", "r34", "r35", "r36", "r37", "r38", "r39"};
    for (std::size_t k = 0; k < chain.size(); ++k) {
        mpc_define(
            chain[k],
            mpc_or(2,
                   mpc_and(2, mpcf_strfold, mpc_char('a'), chain[(k + 1) % chain.size()], ::free),
                   mpc_char('b')));
    }
    expect_same_both_ways(chain[0], output::text, "aaab");
    expect_same_both_ways(chain[0], output::text, "aaac");
    // Outputs of every kind the library's functions make: each is shown as text (an int cell by
    // its value, a tree printed) and freed as its maker says.
    const struct {
        parser_ptr p;
        output kind;
    } own[] = {
        {parser_ptr{mpc_boundary()},                                                        output::text},
        {parser_ptr{mpc_apply(mpc_apply(mpc_digits(), mpcf_int), as_text)},                 output::text},
        {parser_ptr{mpc_check(mpc_any(), ::free, nullptr, "never")},                        output::text},
        {parser_ptr{mpc_and(2, mpcf_all_free, mpc_pass(), mpc_fail("no"), mpcf_dtor_null)},
         output::text                                                                                   },
        {parser_ptr{mpc_total(mpca_many(mpc_apply(mpc_any(), mpcf_str_ast)),
                              reinterpret_cast<mpc_dtor_fn>(&mpc_ast_delete))},
         output::tree                                                                                   },
    };
    for (const auto& c : own) {
        for (const char* in : {"", "12", "ab c", "x1"}) {
            SCOPED_TRACE(in);
            expect_same_both_ways(c.p.get(), c.kind, in);
        }
    }
}

// The caller's functions, each noting its calls with the values it is given, in order.
std::vector<std::string> calls;

std::string text_of(const mpc_val* x) {
    return x != nullptr ? static_cast<const char*>(x) : "-";
}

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
mpc_val* user_apply_to(mpc_val* x, void* data) {
    calls.push_back("apply_to " + text_of(x) + " " + text_of(data));
    return x;
}
void user_dtor(mpc_val* x) {
    calls.push_back("dtor " + text_of(x));
    std::free(x);
}
mpc_val* user_ctor() {
    calls.push_back("ctor");
    return copy_text("c");
}
mpc_val* user_state_text(mpc_val* x) {
    const std::string s = "@" + std::to_string(static_cast<struct mpc_state*>(x)->pos);
    calls.push_back("state " + s);
    std::free(x);
    return copy_text(s);
}
mpc_val* user_copy(mpc_val* x) {
    calls.push_back("copy " + text_of(x));
    return copy_text(text_of(x));
}
int user_check(mpc_val** x) {
    calls.push_back("check " + text_of(*x));
    return *static_cast<char*>(*x) != 'z' ? 1 : 0;
}
int user_satisfy(char c) {
    calls.push_back(std::string("satisfy ") + c);
    return c == 'a' || c == 'b' ? 1 : 0;
}
int user_anchor(char prev, char next) {
    calls.push_back("anchor " + std::to_string(prev) + " " + std::to_string(next));
    return 1;
}

// Everything a parse shows the caller, and the calls of the caller's functions.
std::string observed(mpc_parser* p, const std::string& text, engine e) {
    calls.clear();
    std::string s = parse_once(p, output::text, text, e).description;
    for (const std::string& c : calls) {
        s += "\n" + c;
    }
    return s;
}

void expect_same_calls_both_ways(mpc_parser* p, const std::string& text) {
    const std::string compiled = observed(p, text, engine::compiled);
    const std::string general = observed(p, text, engine::general);
    if (!stopped_by_work(general) && !stopped_by_work(compiled)) {
        EXPECT_EQ(compiled, general);
    }
}

// The grammar of the CSV benchmark, with the caller's folds and apply.
struct csv_grammar {
    parser_ptr top;
    csv_grammar() {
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
        mpc_parser* field = mpc_or(2, quoted, plain);
        mpc_parser* next_field = mpc_and(2, mpcf_snd_free, mpc_char(','), mpc_copy(field), ::free);
        mpc_parser* row = mpc_and(
            3, user_fold, field, mpc_many(user_fold, next_field), mpc_char('\n'), ::free, ::free);
        top.reset(mpc_and(2, mpcf_fst_free, mpc_many(user_fold, row), mpc_eoi(), ::free));
        mpc_optimise(top.get());
    }
};

// Graphs with the caller's folds, applies, constructors and destructors: called exactly as the
// general engine calls them, with the same values, and the same error.
TEST(CompiledParse, CallersFoldsAndDestructorsCalledAsByTheGeneralEngine) {
    const csv_grammar csv;
    named_parsers nest{"nest"};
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
    mpc_define(
        twice[0],
        mpc_or(3,
               mpc_and(3, user_fold, mpc_char('x'), twice[0], mpc_char('y'), ::free, ::free),
               mpc_and(3, user_fold, mpc_char('x'), twice[0], mpc_char('z'), user_dtor, ::free),
               mpc_char('x')));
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
    const parser_ptr predictive{
        mpc_total(mpc_predictive(mpc_many(
                      user_fold, mpc_and(2, user_fold, mpc_char('k'), mpc_oneof("vw"), user_dtor))),
                  user_dtor)};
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
        for (const std::string& in : g.inputs) {
            SCOPED_TRACE(in.substr(0, 60));
            expect_same_calls_both_ways(g.p, in);
        }
    }
    // The bounds are reported as they always were.
    for (const engine e : {engine::general, engine::compiled}) {
        EXPECT_NE(observed(whole_nest.get(), std::string(2000, '('), e)
                      .find("Maximum recursion depth exceeded!"),
                  std::string::npos);
        EXPECT_NE(observed(twice[0], std::string(40, 'x'), e).find("Maximum parse work exceeded!"),
                  std::string::npos);
        // A failure the caller's functions were called for, and one deep in the graph.
        EXPECT_NE(observed(csv.top.get(), "a,b\nc,\"d", e).find("\nfold [[a|[b]|\n]]"),
                  std::string::npos);
        EXPECT_NE(observed(repetitions.get(), "12b", e).find("dtor [1|2]"), std::string::npos);
    }
}

// One function of the caller's anywhere in the graph, a check, a predicate or an anchor among
// them, which decide the parse: called as the general engine calls them.
TEST(CompiledParse, GraphsWithTheCallersFunctions) {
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
    mpc_define(checked[0],
               mpc_check(mpc_and(2, user_fold, letters(), mpc_char(';'), user_dtor),
                         user_dtor,
                         user_check,
                         "no z"));
    const struct {
        parser_ptr p;
        bool decides; // the caller's function decides the parse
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
        const std::string compiled = observed(p, "ab;ba;a;b!", engine::compiled);
        EXPECT_FALSE(calls.empty());
        EXPECT_EQ(compiled, observed(p, "ab;ba;a;b!", engine::general));
    }
}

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

// The output text, or the rendered error, as a result shows them.
std::string shown(int ok, const mpc_result& r) {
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

std::string general_outcome(mpc_parser* p, const std::string& in) {
    const input_ptr i{mpc_input_new_string("t", in.c_str())};
    mpc_result r;
    const int ok = mpc_parse_input(i.get(), p, &r);
    return shown(ok, r);
}

// The same parse from a seekable file, which only the general engine reads.
std::string file_outcome(mpc_parser* p, const std::string& in) {
    FILE* f = std::tmpfile();
    std::fwrite(in.data(), 1, in.size(), f);
    std::rewind(f);
    mpc_result r;
    const int ok = mpc_parse_file("t", f, p, &r);
    std::fclose(f);
    return shown(ok, r);
}

std::string compiled_outcome(mpc_parser* p, const std::string& in) {
    mpc_program* g = mpc_compile(p);
    mpc_result r;
    const int ok = mpc_program_parse(g, "t", in.c_str(), &r);
    mpc_program_delete(g);
    return shown(ok, r);
}

// Compiled, and held to the general engine over the same text away from the work bound.
std::string outcome(mpc_parser* p, const std::string& in) {
    const std::string s = compiled_outcome(p, in);
    if (const std::string general = general_outcome(p, in);
        !stopped_by_work(s) && !stopped_by_work(general)) {
        EXPECT_EQ(s, general);
    }
    return s;
}

struct text_case {
    const char* group;
    const char* input;
    const char* expected;
};

TEST(CompiledParse, AlternativesPassedOverAsIfTheyRan) {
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
        {"mixed", "ab;eab;c", "ok ababc"},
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

TEST(CompiledParse, CallersFunctionsRunEveryTime) {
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
        mpc_parser* p = calling_alternatives();
        for (const bool compiled : {true, false}) {
            ctor_calls = 0;
            dtor_calls = 0;
            EXPECT_EQ(compiled ? compiled_outcome(p, c.input) : general_outcome(p, c.input),
                      c.expected);
            EXPECT_EQ(ctor_calls, c.ctors);
            EXPECT_EQ(dtor_calls, c.dtors);
        }
        mpc_delete(p);
    }
}

// Each level of nesting takes two parser levels, so 498 levels fit under the bound of 1000 and
// 499 do not; alternatives must not be passed over where running them would pass the bound. At
// 498 levels the innermost 'x' can no longer be tried: the parse that fails there reports the
// bound, as it does at every depth where the bound was hit.
TEST(CompiledParse, DepthBoundAsIfEveryAlternativeRan) {
    const std::string depth_error = "err t: error: Maximum recursion depth exceeded!\n";
    for (int n : {10, 400, 497, 498, 499, 500, 600}) {
        SCOPED_TRACE(n);
        const auto levels = static_cast<std::size_t>(n);
        const std::string nested = std::string(levels, '(') + "a" + std::string(levels, ')');
        const std::string broken = std::string(levels, '(') + "b";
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

// The same alternatives, first failing near the top, then at the bottom of a nesting where
// running them would pass the bound and the failure they report is the bound's: 498 levels put
// the innermost sequence's first wrapper at depth 1000.
TEST(CompiledParse, AlternativesNotPassedOverPastTheBound) {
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
        EXPECT_EQ(outcome(top, "q" + std::string(static_cast<std::size_t>(n), '(') + "q"),
                  expected);
        mpc_delete(top);
        mpc_undefine(r);
        mpc_delete(r);
    }
}

// Literals tried over and over: one whose first character differs from the next fails on that
// character alone and is passed over; one whose first character matches looks further and runs.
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

TEST(CompiledParse, LiteralsAsIfEveryAlternativeRan) {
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
        EXPECT_EQ(outcome(p, in), file_outcome(p, in));
        mpc_delete(p);
    }
    mpc_parser* p = literal_alternatives();
    EXPECT_EQ(outcome(p, "of oz"), "err t:1:5: error: expected \"n\" at 'z'\n");
    mpc_delete(p);
}

namespace {

// Alternatives that are single characters, some bare, some in expect wrappers, in a rule that
// backtracks over the whole rest of its input at every level, so that the work bound ends long
// inputs: every output and error must not depend on how the alternatives are run.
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

TEST(CompiledParse, CharacterAlternativesAsInAFile) {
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

TEST(CompiledParse, TextItemsEndedByTheirFirstCharacterAsInAFile) {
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
            const std::string file = file_outcome(p, in);
            if (!stopped_by_work(in_memory) && !stopped_by_work(file)) {
                EXPECT_EQ(in_memory, file);
            }
            too_deep = too_deep || in_memory.find("Maximum recursion depth") != std::string::npos;
            bounded = bounded || stopped_by_work(file);
        }
        EXPECT_TRUE(too_deep);
        EXPECT_TRUE(bounded);
        EXPECT_EQ(outcome(p, "(aqqbu)"), "ok (a'bU)");
        mpc_delete(p);
        mpc_undefine(nest);
        mpc_delete(nest);
    }
}

TEST(CompiledParse, TextItemsDecidedByTheirFirstCharacterAsInAFile) {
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

// Thousands of alternatives failing where one text starts: every expected text once, in the
// order of the alternatives, the same from both engines, and without comparing each text with
// every other (tens of thousands take a moment, not minutes).
TEST(CompiledParse, ManyAlternativesFailingAtOnePlace) {
    constexpr int distinct = 20000;
    std::string grammar = "top : ";
    for (int k = 0; k < 2 * distinct; ++k) { // each text twice, the second time further on
        grammar += (k > 0 ? " | \"w" : "\"w") + std::to_string(k % distinct) + "\"";
    }
    grammar += " ;\n";
    mpc_parser* top = mpc_new("top");
    mpc_err* bad = mpca_lang(MPCA_FLAG_DEFAULT, grammar.c_str(), top, end_of_list);
    ASSERT_EQ(bad, nullptr);
    for (const engine e : {engine::general, engine::compiled}) {
        mpc_result r;
        mpc_program* g = e == engine::compiled ? mpc_compile(top) : nullptr;
        const int ok = e == engine::compiled ? mpc_program_parse(g, "t", "zz", &r)
                                             : mpc_parse("t", "zz", top, &r);
        mpc_program_delete(g);
        ASSERT_EQ(ok, 0);
        ASSERT_EQ(r.error->expected_count, distinct);
        for (int k = 0; k < distinct; k += 997) {
            EXPECT_STREQ(r.error->expected[k], ("\"w" + std::to_string(k) + "\"").c_str());
        }
        mpc_err_delete(r.error);
    }
    mpc_cleanup(1, top);
}
