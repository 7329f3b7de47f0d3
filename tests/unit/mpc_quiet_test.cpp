// Quiet parses: a parse by a graph of the library's own functions runs first without building
// error records, and again normally only when it fails. Whatever the grammar and the input, the
// caller must get exactly what the normal path alone gives: the same output, the same error
// record, the input left in the same state. Graphs with functions of the caller's never run
// quietly, so their functions are called as often as before.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures.h"
#include "mpc_internal.h"
#include "raii.h"
#include "trees.h"

namespace {

constexpr mpc_parser* end_of_list = nullptr;

// Turns quiet parses off on this thread while it lives.
class normal_path_only {
  public:
    normal_path_only() {
        mpc_quiet_enable(false);
    }
    ~normal_path_only() {
        mpc_quiet_enable(true);
    }
    normal_path_only(const normal_path_only&) = delete;
    normal_path_only& operator=(const normal_path_only&) = delete;
};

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

parse_record parse_with(mpc_parser* p, output kind, mpc_input* i) {
    parse_record o;
    mpc_result r;
    if (mpc_parse_input(i, p, &r) != 0) {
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

parse_record parse_once(mpc_parser* p, output kind, const std::string& text) {
    const input_ptr i{mpc_input_new_string("<q>", text.c_str())};
    return parse_with(p, kind, i.get());
}

void expect_same_both_ways(mpc_parser* p, output kind, const std::string& text) {
    const parse_record quiet = parse_once(p, kind, text);
    const std::uint64_t quiet_steps = mpc_last_parse_steps();
    parse_record normal;
    {
        const normal_path_only off;
        normal = parse_once(p, kind, text);
    }
    EXPECT_EQ(quiet.description, normal.description);
    EXPECT_EQ(quiet_steps, mpc_last_parse_steps()); // so the work bound falls where it did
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
        EXPECT_TRUE(mpc_quiet_eligible(g.p)); // else the comparison below shows nothing
        for (const std::string& in : g.inputs) {
            SCOPED_TRACE(in.substr(0, 60));
            expect_same_both_ways(g.p, g.kind, in);
        }
    }
    // The bounds are reported as they always were.
    EXPECT_NE(parse_once(lisp[8], output::tree, too_deep_lisp)
                  .description.find("Maximum recursion depth exceeded!"),
              std::string::npos);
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
    const auto parses = [&p] {
        const input_ptr i{mpc_input_new_string("<q>", "abac\nad")};
        std::string s = parse_with(p.get(), output::text, i.get()).description;
        i->state.pos += 1; // past the newline, as a caller reading line by line does
        for (int k = 0; k < 2; ++k) {
            s += "\n" + parse_with(p.get(), output::text, i.get()).description;
        }
        return s;
    };
    const std::string quiet = parses();
    EXPECT_NE(quiet.find("expected one of 'bc' at 'd'"), std::string::npos) << quiet;
    const normal_path_only off;
    EXPECT_EQ(quiet, parses());
}

// Grammar texts are read by the library's own parsers, whose folds compile regular expressions
// with parses of their own: a failing text is reported as before.
TEST(QuietParse, GrammarTextsThatFail) {
    const char* const texts[] = {
        "a : 'x' | ;",
        "a : /[a-z]+/ 'y' ; b : <a> (",
        "a : <b> ; b : \"str ;",
        "a : /x/ <a>{2 ;",
    };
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
        mpc_define(
            chain[k],
            mpc_or(2,
                   mpc_and(2, mpcf_strfold, mpc_char('a'), chain[(k + 1) % chain.size()], ::free),
                   mpc_char('b')));
    }
    EXPECT_TRUE(mpc_quiet_eligible(chain[0]));
    expect_same_both_ways(chain[0], output::text, "aaab");
    expect_same_both_ways(chain[0], output::text, "aaac");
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

int user_calls = 0;

mpc_val* user_fold(int n, mpc_val** xs) {
    ++user_calls;
    return mpcf_strfold(n, xs);
}
mpc_val* user_apply(mpc_val* x) {
    ++user_calls;
    return x;
}
mpc_val* user_apply_to(mpc_val* x, [[maybe_unused]] void* data) {
    ++user_calls;
    return x;
}
void user_dtor(mpc_val* x) {
    ++user_calls;
    std::free(x);
}
mpc_val* user_ctor() {
    ++user_calls;
    return mpcf_ctor_str();
}
int user_check(mpc_val** x) {
    ++user_calls;
    return *static_cast<char*>(*x) != 'z' ? 1 : 0;
}
int user_satisfy(char c) {
    ++user_calls;
    return c == 'a' || c == 'b' ? 1 : 0;
}
int user_anchor([[maybe_unused]] char prev, [[maybe_unused]] char next) {
    ++user_calls;
    return 1;
}

// One function of the caller's anywhere in the graph, and it runs as before: a failed parse
// calls it exactly as often with quiet parses on as with them off.
TEST(QuietParse, GraphsWithTheCallersFunctionsRunAsBefore) {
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
    const parser_ptr parsers[] = {
        parser_ptr{items(mpc_and(2, user_fold, letters(), mpc_char(';'), ::free))},
        parser_ptr{items(mpc_and(2, mpcf_strfold, letters(), mpc_char(';'), user_dtor))},
        parser_ptr{items(
            mpc_apply(mpc_and(2, mpcf_strfold, letters(), mpc_char(';'), ::free), user_apply))},
        parser_ptr{items(mpc_apply_to(
            mpc_and(2, mpcf_strfold, letters(), mpc_char(';'), ::free), user_apply_to, nullptr))},
        parser_ptr{items(mpc_and(3,
                                 mpcf_strfold,
                                 letters(),
                                 mpc_maybe_lift(mpc_char('-'), user_ctor),
                                 mpc_char(';'),
                                 ::free,
                                 ::free))},
        parser_ptr{items(mpc_and(2,
                                 mpcf_strfold,
                                 mpc_check(letters(), ::free, user_check, "no z"),
                                 mpc_char(';'),
                                 ::free))},
        parser_ptr{items(mpc_and(2,
                                 mpcf_strfold,
                                 mpc_many1(mpcf_strfold, mpc_satisfy(user_satisfy)),
                                 mpc_char(';'),
                                 ::free))},
        parser_ptr{items(mpc_and(
            3,
            mpcf_strfold,
            letters(),
            mpc_and(2, mpcf_snd, mpc_anchor(user_anchor), mpc_lift(mpcf_ctor_str), mpcf_dtor_null),
            mpc_char(';'),
            ::free,
            ::free))},
        // Deep inside the graph, behind a named parser.
        parser_ptr{items(mpc_or(2, mpc_char('b'), rule[0]))},
    };
    for (std::size_t k = 0; k < std::size(parsers); ++k) {
        SCOPED_TRACE(k);
        mpc_parser* p = parsers[k].get();
        EXPECT_FALSE(mpc_quiet_eligible(p));
        user_calls = 0;
        const std::string quiet = parse_once(p, output::text, "ab;ba;a;b!").description;
        const int quiet_calls = user_calls;
        user_calls = 0;
        std::string normal;
        {
            const normal_path_only off;
            normal = parse_once(p, output::text, "ab;ba;a;b!").description;
        }
        EXPECT_EQ(quiet, normal);
        EXPECT_GT(quiet_calls, 0);
        EXPECT_EQ(quiet_calls, user_calls);
    }
}

} // namespace
