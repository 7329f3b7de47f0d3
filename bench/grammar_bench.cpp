// Grammar language: compiling the interpreter's grammar, and parsing a large source with it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "lang_grammar.h"
#include "mpc.h"

namespace {

// Sizes the parser array and the name list and is the count given to mpc_cleanup, so a new rule
// must also be added to both argument lists below.
constexpr int rule_count = 9;

struct grammar {
    mpc_parser* p[rule_count];

    grammar() {
        const char* names[rule_count] = {
            "number", "ok", "symbol", "string", "comment", "s_expr", "q_expr", "expr", "orbet"};
        for (int k = 0; k < rule_count; ++k) {
            p[k] = mpc_new(names[k]);
        }
        // The grammar text refers to rules by name, so expr may come before s_expr here although
        // its index is higher. The typed null ends the variable argument list.
        mpc_err* e = mpca_lang(MPCA_FLAG_DEFAULT,
                               grammar_text,
                               p[0],
                               p[1],
                               p[2],
                               p[3],
                               p[4],
                               p[7],
                               p[5],
                               p[6],
                               p[8],
                               static_cast<mpc_parser*>(nullptr));
        // A grammar that fails to compile is printed and its error freed, and construction still
        // completes, so the destructor runs as usual.
        if (e != nullptr) {
            mpc_err_print_to(e, stderr);
            mpc_err_delete(e);
        }
    }
    // The struct owns raw parser pointers, so a copy would delete the same nine parsers twice.
    grammar(const grammar&) = delete;
    grammar& operator=(const grammar&) = delete;
    ~grammar() {
        // The rules refer to one another, so they go to mpc_cleanup together: it undefines all of
        // them before deleting any.
        mpc_cleanup(rule_count, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]);
    }
    mpc_parser* top() const {
        return p[8];
    }
};

// A source file of about `bytes` bytes: definitions, calls, lists, strings and comments.
std::string generated_source(std::size_t bytes) {
    std::string s;
    s.reserve(bytes + 256);
    char line[256];
    // For k = 100 the entry defines f100 with 3.5 and -9, since 100 % 97 is 3 and 100 % 13 is 9.
    for (long k = 0; s.size() < bytes; ++k) {
        std::snprintf(line,
                      sizeof line,
                      "(def {f%ld} (\\ {x y & rest} {+ x (* y %ld.5) -%ld (head rest)}))"
                      " ; definition %ld\n"
                      "(print \"line %ld: \\\"quoted\\\" text\" (f%ld 1 2 {3 4 ok}))\n",
                      k,
                      k % 97,
                      k % 13,
                      k,
                      k,
                      k);
        s += line;
    }
    return s;
}

void BM_CompileInterpreterGrammar(benchmark::State& state) {
    for (auto _ : state) {
        // Built and destroyed inside the loop, so the time covers the cleanup as well as the
        // compile.
        grammar g;
        benchmark::DoNotOptimize(g.top());
    }
}
BENCHMARK(BM_CompileInterpreterGrammar)->Unit(benchmark::kMicrosecond);

void BM_ParseGeneratedSource(benchmark::State& state) {
    const grammar g;
    const std::string source = generated_source(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        mpc_result r;
        // A nonzero return means r.output holds a tree, and zero means r.error is set. Each branch
        // frees the one that was filled.
        if (mpc_nparse("<bench>", source.data(), source.size(), g.top(), &r) != 0) {
            mpc_ast_delete(static_cast<mpc_ast*>(r.output));
        } else {
            mpc_err_print_to(r.error, stderr);
            mpc_err_delete(r.error);
            state.SkipWithError("the generated source did not parse");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(source.size()));
}
BENCHMARK(BM_ParseGeneratedSource)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
