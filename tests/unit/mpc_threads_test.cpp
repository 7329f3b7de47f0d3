// Independent parses on several threads at once: each thread compiles grammars and expressions of
// its own while all of them parse with one grammar that none of them changes. Every result must
// be the one the same parse gives on its own. The ThreadSanitizer build runs this too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "mpc.h"
#include "raii.h"
#include "small_stack.h"
#include "trees.h"

namespace {

// Expected results are worked out on one thread first, then eight threads repeat the same parses
// and compare. Trees, matches, errors and check messages are all turned into strings, so agreement
// is plain string equality. What the threads share is built before they start and destroyed after
// they are joined. The last test instead runs a parser and its compiled program in turn on one
// thread with a small stack.
constexpr mpc_parser* end_of_list = nullptr;
constexpr int thread_count = 8;
constexpr int rounds = 20;

// The printed tree on success, else the rendered error.
std::string outcome(mpc_parser* p, const char* text) {
    // Only the member the return value selects is read: output when it is nonzero, error when it
    // is zero. An owning pointer takes it at once, so it is released after its text has been
    // copied into the returned string.
    mpc_result r;
    if (mpc_parse("<t>", text, p, &r) != 0) {
        const ast_ptr a{static_cast<mpc_ast*>(r.output)};
        return "ok\n" + tree_text(a.get());
    }
    const err_ptr e{r.error};
    const cstr_ptr s{mpc_err_string(e.get())};
    return std::string("error\n") + s.get();
}

// The matched text on success, else the rendered error.
std::string text_outcome(mpc_parser* p, const char* text) {
    // The output is taken as a heap string, so p must be a parser that yields text, such as one
    // from mpc_re. A grammar rule yields a tree and belongs in outcome.
    mpc_result r;
    if (mpc_parse("<t>", text, p, &r) != 0) {
        const cstr_ptr s{static_cast<char*>(r.output)};
        return std::string("ok ") + s.get();
    }
    const err_ptr e{r.error};
    const cstr_ptr s{mpc_err_string(e.get())};
    return std::string("error\n") + s.get();
}

// The interpreter's rules: deep enough alternatives to use the remembered failures.
constexpr const char* lisp_grammar =
    R"g(number : /-?[0-9]+(\.[0-9]+)?/ ;
        symbol : /[a-zA-Z0-9_+\-*\/\\=<>!&\|]+/ ;
        string : /"(\\.|[^"])*"/ ;
        comment : /;[^\r\n]*/ ;
        sexpr : '(' <expr>* ')' ;
        qexpr : '{' <expr>* '}' ;
        expr : <number> | <symbol> | <string> | <comment> | <sexpr> | <qexpr> ;
        lisp : /^/ <expr>* /$/ ;)g";

// Operators repeat within a level instead of recursing on the left, so sum is entered again only
// through a bracket and the depth of a parse grows with the nesting of '('.
constexpr const char* arith_grammar =
    R"g(num : /[0-9]+/ ;
        factor : <num> | '(' <sum> ')' ;
        product : <factor> (('*' | '/') <factor>)* ;
        sum : <product> (('+' | '-') <product>)* ;
        top : /^/ <sum> /$/ ;)g";

// Good and bad lines, including ones that reach the depth bound.
std::vector<std::string> lisp_inputs() {
    return {
        "(+ 1 2 (* 3 4)) {a b \"c\\\"d\"} ; note",
        "(def {x} 10.5)",
        "(+ 1 2",
        "\"unterminated",
        "{ 1 2 ) }",
        std::string(2000, '(') + std::string(2000, ')'),
        "",
    };
}

std::vector<std::string> arith_inputs() {
    // The last line has 1500 brackets that are never closed, but the parser goes down one level
    // for each before it could miss a ')', so it ends with the depth error.
    return {"1+2*(3-4)/5", "((((7))))", "1+", "(1", "2**3", std::string(1500, '(') + "1"};
}

// Owns the named rules together with the outcome of compiling them. A failed compile does not
// throw: the message is left in compile_error, which is empty otherwise, so callers test it before
// parsing.
struct grammar {
    grammar(const char* text, std::initializer_list<const char*> names) : rules(names) {
        std::vector<mpc_parser*> ps;
        for (std::size_t k = 0; k < rules.size(); ++k) {
            ps.push_back(rules[k]);
        }
        mpc_err* e = nullptr;
        // mpca_lang takes its parsers as variadic arguments ended by a null pointer, so each
        // number of rules needs a call written out. A grammar with another number of names needs
        // its own case, since the default compiles nothing.
        switch (ps.size()) {
        case 2: e = mpca_lang(MPCA_FLAG_DEFAULT, text, ps[0], ps[1], end_of_list); break;
        case 5:
            e = mpca_lang(MPCA_FLAG_DEFAULT, text, ps[0], ps[1], ps[2], ps[3], ps[4], end_of_list);
            break;
        case 8:
            e = mpca_lang(MPCA_FLAG_DEFAULT,
                          text,
                          ps[0],
                          ps[1],
                          ps[2],
                          ps[3],
                          ps[4],
                          ps[5],
                          ps[6],
                          ps[7],
                          end_of_list);
            break;
        default: break;
        }
        if (e != nullptr) {
            // The message is copied into compile_error before the error is deleted, so it stays
            // readable for the life of the grammar.
            const cstr_ptr s{mpc_err_string(e)};
            compile_error = s.get();
            mpc_err_delete(e);
        }
    }
    // The start rule is whichever name was given last, so the order of the names matters: for the
    // eight lisp names it is rules[7], "lisp".
    mpc_parser* top() const {
        return rules[rules.size() - 1];
    }
    named_parsers rules;
    std::string compile_error;
};

grammar lisp() {
    // The braces build the grammar directly in the caller's variable, so the parsers it owns are
    // neither copied nor moved.
    return {
        lisp_grammar, {"number", "symbol", "string", "comment", "sexpr", "qexpr", "expr", "lisp"}
    };
}

grammar arith() {
    return {
        arith_grammar, {"num", "factor", "product", "sum", "top"}
    };
}

// Backtracks exponentially in the nesting, so a short line runs out of work.
grammar runaway() {
    // On a run of x's, the first alternative parses the rest as <x>, misses 'y', and the second
    // parses the same rest again before missing 'z'. Each further x doubles the work, so 40 of
    // them would take about 2^40 steps without a bound.
    return {
        "x : 'x' <x> 'y' | 'x' <x> 'z' | 'x' ; top : /^/ <x> /$/ ;", {"x", "top"}
    };
}
const std::string runaway_line(40, 'x');

std::vector<std::string> outcomes(mpc_parser* p, const std::vector<std::string>& inputs) {
    std::vector<std::string> out;
    for (const std::string& s : inputs) {
        out.push_back(outcome(p, s.c_str()));
    }
    return out;
}

// The problems a check of a text against the rules finds, one message a line.
std::string checked(const char* text, const named_parsers& rules) {
    std::vector<mpc_parser*> passed;
    for (std::size_t k = 0; k < rules.size(); ++k) {
        passed.push_back(rules[k]);
    }
    mpca_problems* found =
        mpca_check_array(MPCA_FLAG_DEFAULT, text, static_cast<int>(passed.size()), passed.data());
    // A null result gets a line of its own, so that it cannot pass for a check that found no
    // problems, which gives an empty string.
    std::string out = found == nullptr ? "(null)\n" : "";
    for (int k = 0; found != nullptr && k < found->count; ++k) {
        out += std::string(found->problems[k].message) + "\n";
    }
    mpca_problems_delete(found);
    return out;
}

// A text with mistakes for the lisp grammar's rules, which the checks only read.
constexpr const char* lisp_mistakes = "expr : <expr>* | <nmber> ; lisp : /[/ (<sexpr>?)+ ;";

TEST(Threads, IndependentParsesAgreeWithParsesAlone) {
    const grammar shared = lisp();
    ASSERT_EQ(shared.compile_error, "");
    const std::vector<std::string> lisp_lines = lisp_inputs();
    const std::vector<std::string> arith_lines = arith_inputs();
    const std::vector<std::string> lisp_expected = outcomes(shared.top(), lisp_lines);
    // The blocks here limit each grammar or parser to the lines that need it. Only the strings are
    // kept for the threads, which compile their own copies.
    std::vector<std::string> arith_expected;
    {
        const grammar own = arith();
        ASSERT_EQ(own.compile_error, "");
        arith_expected = outcomes(own.top(), arith_lines);
    }
    // A regular expression, a bad grammar and a bad expression, compiled alone.
    std::string re_expected;
    {
        const parser_ptr re{mpc_re("[a-c]+x?|d")};
        re_expected = text_outcome(re.get(), "abcx") + text_outcome(re.get(), "zz");
    }
    const grammar bad{
        "num : /[0-9/ ; a : <num> ; b : 1 ; c : ; top : <num> ;", {"num", "a", "b", "c", "top"}
    };
    const std::string bad_expected = bad.compile_error;
    // Without this, a grammar that compiled by mistake would give an empty message on both sides,
    // and the comparison in the threads would prove nothing.
    ASSERT_NE(bad_expected, "");
    std::string runaway_expected;
    {
        const grammar own = runaway();
        runaway_expected = outcome(own.top(), runaway_line.c_str());
    }
    ASSERT_NE(runaway_expected.find("Maximum parse work exceeded!"), std::string::npos);
    const std::string checked_expected = checked(lisp_mistakes, shared.rules);
    // checked ends each message with a newline, so counting newlines counts the problems.
    ASSERT_EQ(std::count(checked_expected.begin(), checked_expected.end(), '\n'), 5)
        << checked_expected;

    // Each thread writes only its own element, so no lock is needed, and the main thread reads
    // them after the joins. The elements must stay separate objects: a std::vector<bool> would
    // pack several into one word and make the writes race.
    std::vector<int> failures(thread_count, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run. The
        // rest is captured by reference and must outlive the joins.
        threads.emplace_back([&, t] {
            {
                // This runs once per thread, outside the rounds, as each such parse goes on until
                // the work bound stops it.
                const grammar own = runaway();
                if (outcome(own.top(), runaway_line.c_str()) != runaway_expected) {
                    ++failures[static_cast<std::size_t>(t)];
                }
            }
            for (int round = 0; round < rounds; ++round) {
                // Compiling afresh in each round makes building and deleting parsers overlap with
                // the other threads' parses of the shared grammar.
                const grammar own = arith();
                const grammar own_bad{
                    "num : /[0-9/ ; a : <num> ; b : 1 ; c : ; top : <num> ;",
                    {"num", "a", "b", "c", "top"}
                };
                const parser_ptr re{mpc_re("[a-c]+x?|d")};
                // The comparisons stop at the first mismatch, so a round adds at most one failure.
                // With the runaway parse, a thread can count up to 21.
                const bool agree =
                    own.compile_error.empty() && own_bad.compile_error == bad_expected &&
                    outcomes(shared.top(), lisp_lines) == lisp_expected &&
                    checked(lisp_mistakes, shared.rules) == checked_expected &&
                    outcomes(own.top(), arith_lines) == arith_expected &&
                    text_outcome(re.get(), "abcx") + text_outcome(re.get(), "zz") == re_expected;
                if (!agree) {
                    ++failures[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    EXPECT_EQ(failures, std::vector<int>(thread_count, 0));
}

// One program, made once, parses on every thread at once; each thread's parses, with options of
// their own, agree with the program's parses alone.
TEST(Threads, OneProgramServesEveryThread) {
    const grammar shared = lisp();
    ASSERT_EQ(shared.compile_error, "");
    mpc_program* g = mpc_compile(shared.top());
    ASSERT_NE(g, nullptr);
    // The input, options and result are local to each call, so g is all that simultaneous calls
    // share.
    const auto parse = [g](const std::string& text, int max_depth) {
        const input_ptr i{mpc_input_new_string("<t>", text.c_str())};
        mpc_parse_options o{};
        o.max_depth = max_depth;
        mpc_result r;
        if (mpc_program_parse_input(g, i.get(), &o, &r) != 0) {
            const ast_ptr a{static_cast<mpc_ast*>(r.output)};
            return "ok\n" + tree_text(a.get());
        }
        const err_ptr e{r.error};
        const cstr_ptr s{mpc_err_string(e.get())};
        return std::string("error\n") + s.get();
    };
    const std::vector<std::string> lines = lisp_inputs();
    std::vector<std::string> expected;
    for (const std::string& line : lines) {
        // Each line gives two entries, the first with max_depth as o{} leaves it and the second
        // with 40. Seven lines make 14 entries, and the threads must fill got in the same order.
        expected.push_back(parse(line, 0));
        expected.push_back(parse(line, 40));
    }
    std::vector<int> failures(thread_count, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                std::vector<std::string> got;
                for (const std::string& line : lines) {
                    got.push_back(parse(line, 0));
                    got.push_back(parse(line, 40));
                }
                if (got != expected) {
                    ++failures[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    // The lambda holds g as a plain pointer, so the program may go only once every thread has been
    // joined.
    mpc_program_delete(g);
    EXPECT_EQ(failures, std::vector<int>(thread_count, 0));
}

// The outcomes above include the bounds, so that they too are shown to hold per parse.
TEST(Threads, InputsReachTheBoundsAndFailures) {
    const grammar shared = lisp();
    // The indices follow the order in lisp_inputs: 0 is well formed, 2 lacks its closing bracket
    // and 5 nests 2000 deep. Reordering that list means changing them here.
    const std::vector<std::string> got = outcomes(shared.top(), lisp_inputs());
    EXPECT_EQ(got[0].substr(0, 3), "ok\n");
    EXPECT_NE(got[2].find("expected"), std::string::npos);
    EXPECT_NE(got[5].find("Maximum recursion depth exceeded!"), std::string::npos);
    const grammar own = arith();
    const std::vector<std::string> a = outcomes(own.top(), arith_inputs());
    EXPECT_EQ(a[0].substr(0, 3), "ok\n");
    EXPECT_NE(a[5].find("Maximum recursion depth exceeded!"), std::string::npos);
}

} // namespace

// A parse on a thread with little stack: nesting the depth bound allows fails with the depth
// error where the stack would run out, from either engine, and the thread goes on.
TEST(Threads, DeepParsesOnASmallStackFailInsteadOfOverflowing) {
    mpc_parser* nest = mpc_new("nest");
    // nest must exist before it is defined, because its definition refers to itself: a bracketed
    // nest or a single 'a'. mpcf_strfold joins the three pieces into one string, and the two free
    // arguments release the earlier pieces when a later one fails.
    mpc_define(nest,
               mpc_or(2,
                      mpc_and(3, mpcf_strfold, mpc_char('('), nest, mpc_char(')'), ::free, ::free),
                      mpc_char('a')));
    mpc_program* g = mpc_compile(nest);
    mpc_parse_options options{};
    options.max_depth = 1000000; // far beyond what the stack holds
    const std::string shallow = "((a))";
    const std::string deep = std::string(20000, '(') + "a" + std::string(20000, ')');
    // Three texts with two engines give six entries, the parser before the program for each text.
    // The second shallow text shows that the thread still parses after the deep failures.
    std::vector<std::string> seen;
    ASSERT_TRUE(on_small_stack([&] {
        for (const std::string* text : {&shallow, &deep, &shallow}) {
            for (const bool compiled : {false, true}) {
                // A parse moves its input forward, so each one starts from a new input.
                const input_ptr in{mpc_input_new_string("<t>", text->c_str())};
                mpc_result r;
                const int ok = compiled ? mpc_program_parse_input(g, in.get(), &options, &r)
                                        : mpc_parse_input_with(in.get(), nest, &options, &r);
                if (ok != 0) {
                    seen.push_back(std::string("ok ") + static_cast<char*>(r.output));
                    std::free(r.output);
                } else {
                    const cstr_ptr e{mpc_err_string(r.error)};
                    seen.push_back(e.get());
                    mpc_err_delete(r.error);
                }
            }
        }
    }));
    mpc_program_delete(g);
    // The definition refers back to nest, so it is taken apart before the parser itself is
    // deleted.
    mpc_undefine(nest);
    mpc_delete(nest);
    const std::vector<std::string> expected = {
        "ok ((a))",
        "ok ((a))",
        "<t>: error: Maximum recursion depth exceeded!\n",
        "<t>: error: Maximum recursion depth exceeded!\n",
        "ok ((a))",
        "ok ((a))",
    };
    EXPECT_EQ(seen, expected);
}
