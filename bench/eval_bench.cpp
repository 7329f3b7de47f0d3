// Evaluation speed: a recursive Fibonacci, building and summing a list by recursion, and loading
// a generated source file of a few megabytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "functions.h"
#include "lang.h"
#include "lenv.h"
#include "lval.h"

namespace {

// The global environment of a session, with the grammar, for the whole benchmark run.
struct session {
    session() {
        env = lenv_new();
        lenv_add_builtin_funcs(env);
        setup_parsers();
        run("def {fib} (\\ {n} {if (< n 2) {n} {+ (fib (- n 1)) (fib (- n 2))}})");
        run("def {build} (\\ {n} {if (== n 0) {{}} {join (list n) (build (- n 1))}})");
        run("def {sum} (\\ {l} {if (== l {}) {0} {+ (eval (head l)) (sum (tail l))}})");
    }
    ~session() {
        lenv_delete(env);
        cleanup_parsers();
    }
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // Reads a line into a value, as the prompt does.
    [[nodiscard]] static lval* read(const char* line) {
        mpc_ast* tree = read_tree(line);
        lval* v = parse(tree);
        mpc_ast_delete(tree);
        return v;
    }

    void run(const char* line) {
        lval_delete(eval(env, read(line)));
    }

    lenv* env;
};

session& the_session() {
    static session s;
    return s;
}

void eval_line(benchmark::State& state, const char* line, double expected) {
    session& s = the_session();
    lval* code = session::read(line);
    for (auto _ : state) {
        lval* r = eval(s.env, lval_copy(code));
        if (r->kind != kind_numeric || r->number != expected) {
            state.SkipWithError("wrong result");
        }
        lval_delete(r);
    }
    lval_delete(code);
}

void BM_Fibonacci(benchmark::State& state) {
    eval_line(state, "fib 20", 6765);
}
BENCHMARK(BM_Fibonacci)->Unit(benchmark::kMillisecond);

// Names resolve through the chain of callers, so the time grows with the square of the depth.
void BM_ListRecursion(benchmark::State& state) {
    const auto n = state.range(0);
    const std::string line = "sum (build " + std::to_string(n) + ")";
    eval_line(state, line.c_str(), static_cast<double>(n * (n + 1) / 2));
}
BENCHMARK(BM_ListRecursion)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond);

// About 3 MB of expressions and comments; evaluating them defines nothing new.
std::string generated_file() {
    const std::string path = "/tmp/vorx-eval-bench-" + std::to_string(::getpid()) + ".vx";
    std::ofstream out(path);
    for (int i = 0; i < 50000; ++i) {
        out << "(if (> " << i << " 5) {list " << i << " \"text " << i << "\" {q -1.5}} {0}) ; line "
            << i << "\n";
    }
    return path;
}

void BM_LoadFile(benchmark::State& state) {
    session& s = the_session();
    const std::string path = generated_file();
    const auto bytes = std::filesystem::file_size(path);
    for (auto _ : state) {
        lval* r = builtin_load(s.env, lval_add(lval_s_expr(), lval_str(path.c_str())));
        if (r->kind != kind_ok) {
            state.SkipWithError("load failed");
        }
        lval_delete(r);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
    std::filesystem::remove(path);
}
BENCHMARK(BM_LoadFile)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
