// The reader: parsing a 10 MiB source with the interpreter's grammar into a syntax tree (bytes per
// second, and the parse's memory), turning that tree into values, and the cost of evaluating
// small expressions.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "bench_source.h"
#include "functions.h"
#include "lang.h"
#include "lenv.h"
#include "lval.h"
#include "mpc.h"

namespace {

// The global environment and the grammar, for the whole run.
struct session {
    session() : env(lenv_new()) {
        lenv_add_builtin_funcs(env);
        setup_parsers();
    }
    ~session() {
        lenv_delete(env);
        cleanup_parsers();
    }
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    lenv* env;
};

session& the_session() {
    static session s;
    return s;
}

const std::string& source() {
    static const std::string text = bench_source::generate();
    return text;
}

// What one parse of the source costs in memory, measured once while the process has not yet been
// near that size.
struct parse_memory {
    double peak_rss = 0;  // growth of the peak resident set size over the parse
    double tree_heap = 0; // heap bytes in use while the tree is alive, over those before
    double nodes = 0;     // nodes in the tree
};
parse_memory g_memory;

[[nodiscard]] long max_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss; // KiB on Linux
}

[[nodiscard]] double heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd);
}

[[nodiscard]] double count_nodes(const mpc_ast* a) {
    double n = 1;
    for (std::int32_t k = 0; k < a->child_count; ++k) {
        n += count_nodes(a->children[k]);
    }
    return n;
}

// The source's syntax tree, or null after printing the parse error.
[[nodiscard]] mpc_ast* parse_source() {
    mpc_result r;
    if (mpc_parse("<bench>", source().c_str(), language_grammar.top, &r) == 0) {
        mpc_err_print_to(r.error, stderr);
        mpc_err_delete(r.error);
        return nullptr;
    }
    return static_cast<mpc_ast*>(r.output);
}

void measure_parse_memory() {
    (void)source();
    const long rss_before = max_rss_kib();
    const double heap_before = heap_in_use();
    mpc_ast* tree = parse_source();
    if (tree == nullptr) {
        return;
    }
    g_memory.tree_heap = heap_in_use() - heap_before;
    g_memory.nodes = count_nodes(tree);
    mpc_ast_delete(tree);
    g_memory.peak_rss = static_cast<double>(max_rss_kib() - rss_before) * 1024.0;
}

// Registered first, so it runs before anything else has made the process large; the memory is
// measured on its first call, and not at all when a filter leaves it out.
void BM_ReaderParse10MiB(benchmark::State& state) {
    static const bool measured = (measure_parse_memory(), true);
    benchmark::DoNotOptimize(measured);
    const std::string& text = source();
    for (auto _ : state) {
        mpc_result r;
        if (mpc_parse("<bench>", text.c_str(), language_grammar.top, &r) == 0) {
            mpc_err_delete(r.error);
            state.SkipWithError("the source did not parse");
            break;
        }
        mpc_ast_delete(static_cast<mpc_ast*>(r.output));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
    using benchmark::Counter;
    state.counters["peak_rss"] = Counter(g_memory.peak_rss, Counter::kDefaults, Counter::kIs1024);
    state.counters["tree_heap"] = Counter(g_memory.tree_heap, Counter::kDefaults, Counter::kIs1024);
    state.counters["nodes"] = Counter(g_memory.nodes);
    state.counters["source"] =
        Counter(static_cast<double>(text.size()), Counter::kDefaults, Counter::kIs1024);
}
BENCHMARK(BM_ReaderParse10MiB)->Unit(benchmark::kMillisecond);

// The reader's second half: the syntax tree of the source into values.
void BM_ReaderTreeToValues10MiB(benchmark::State& state) {
    mpc_ast* tree = parse_source();
    if (tree == nullptr) {
        state.SkipWithError("the source did not parse");
        return;
    }
    for (auto _ : state) {
        lval_delete(parse(tree));
    }
    mpc_ast_delete(tree);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source().size()));
}
BENCHMARK(BM_ReaderTreeToValues10MiB)->Unit(benchmark::kMillisecond);

// One short line through the whole reader, as the prompt reads it.
void BM_ReaderLine(benchmark::State& state) {
    for (auto _ : state) {
        mpc_ast* tree = read_tree("(+ 1 2)");
        lval* v = parse(tree);
        benchmark::DoNotOptimize(v);
        lval_delete(v);
        mpc_ast_delete(tree);
    }
}
BENCHMARK(BM_ReaderLine);

// Evaluates a line read once; each iteration evaluates a fresh copy (eval consumes its value),
// so the time includes copying the small expression.
void eval_line(benchmark::State& state, const char* line, double expected) {
    lenv* env = the_session().env;
    mpc_ast* tree = read_tree(line);
    lval* code = parse(tree);
    mpc_ast_delete(tree);
    for (auto _ : state) {
        lval* r = eval(env, lval_copy(code));
        if (r->kind != kind_numeric || r->number != expected) {
            state.SkipWithError("wrong result");
        }
        lval_delete(r);
    }
    lval_delete(code);
}

void BM_EvalAdd(benchmark::State& state) {
    eval_line(state, "(+ 1 2)", 3);
}
BENCHMARK(BM_EvalAdd);

void BM_EvalNamedLambdaCall(benchmark::State& state) {
    lenv* env = the_session().env;
    mpc_ast* tree = read_tree("def {add2} (\\ {x y} {+ x y})");
    lval_delete(eval(env, parse(tree)));
    mpc_ast_delete(tree);
    eval_line(state, "add2 1 2", 3);
}
BENCHMARK(BM_EvalNamedLambdaCall);

void BM_EvalLambdaInPlace(benchmark::State& state) {
    eval_line(state, "(\\ {a b} {* a b}) 3 4", 12);
}
BENCHMARK(BM_EvalLambdaInPlace);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    (void)the_session();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
