// Throughput of the parse engine: a character repetition folded into text, and a small arithmetic
// grammar built from combinators and evaluated while it parses.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "mpc.h"

namespace {

// One operator and its right operand, as collected by a repetition.
struct op_value {
    char op;
    int value;
};

// The n pairs that follow a first operand.
struct op_chain {
    // May be 0, when no operator follows the first operand.
    int n;
    op_value* items;
};

// Values travel between folds as untyped pointers that the grammar releases with free, so each
// cell must come from malloc.
int* int_cell(int v) {
    auto* c = static_cast<int*>(std::malloc(sizeof(int)));
    *c = v;
    return c;
}

// Integer arithmetic: 7 / 2 gives 3. Dividing by zero yields 0 instead of undefined behaviour, and
// an unknown operator leaves a unchanged.
int apply_op(int a, char op, int b) {
    switch (op) {
    case '+': return a + b;
    case '-': return a - b;
    case '*': return a * b;
    case '/': return b != 0 ? a / b : 0;
    default: return a;
    }
}

// (operator text, int cell) -> op_value
mpc_val* fold_pair(int n, mpc_val** xs) {
    benchmark::DoNotOptimize(n);
    auto* p = static_cast<op_value*>(std::malloc(sizeof(op_value)));
    // Both inputs are copied out before they are freed; the operator is one character, so the
    // first is enough.
    p->op = *static_cast<const char*>(xs[0]);
    p->value = *static_cast<int*>(xs[1]);
    std::free(xs[0]);
    std::free(xs[1]);
    return p;
}

// n op_values -> op_chain
mpc_val* fold_chain(int n, mpc_val** xs) {
    auto* c = static_cast<op_chain*>(std::malloc(sizeof(op_chain)));
    c->n = n;
    // The extra element keeps the request above zero bytes when n is 0, where malloc could return
    // null.
    c->items =
        static_cast<op_value*>(std::malloc(sizeof(op_value) * static_cast<std::size_t>(n + 1)));
    for (int k = 0; k < n; ++k) {
        c->items[k] = *static_cast<op_value*>(xs[k]);
        std::free(xs[k]);
    }
    return c;
}

// (int cell, op_chain) -> int cell, applied left to right
mpc_val* fold_apply(int n, mpc_val** xs) {
    benchmark::DoNotOptimize(n);
    int v = *static_cast<int*>(xs[0]);
    const auto* c = static_cast<op_chain*>(xs[1]);
    // For "1 - 36 + 54" v goes 1, -35, 19; grouping from the right would give a different result.
    for (int k = 0; k < c->n; ++k) {
        v = apply_op(v, c->items[k].op, c->items[k].value);
    }
    std::free(xs[0]);
    // c points into xs[1], so items has to be released before xs[1] is.
    std::free(c->items);
    std::free(xs[1]);
    return int_cell(v);
}

// first (op next)*
mpc_parser* chain(mpc_parser* first, mpc_parser* ops, mpc_parser* next) {
    // The inner free releases the operator text if no operand follows it; the outer one releases
    // the first operand if the repetition fails.
    return mpc_and(
        2, fold_apply, first, mpc_many(fold_chain, mpc_and(2, fold_pair, ops, next, free)), free);
}

// Precedence comes from nesting: expr chains terms with + and -, term chains factors with * and /,
// and factor returns to expr inside brackets. That cycle is why the three are created by name
// first and defined afterwards.
struct arithmetic {
    mpc_parser* expr = mpc_new("expr");
    mpc_parser* term = mpc_new("term");
    mpc_parser* factor = mpc_new("factor");
    mpc_parser* top = nullptr;

    arithmetic() {
        mpc_define(expr, chain(term, mpc_or(2, mpc_sym("+"), mpc_sym("-")), term));
        mpc_define(term, chain(factor, mpc_or(2, mpc_sym("*"), mpc_sym("/")), factor));
        mpc_define(factor,
                   mpc_or(2,
                          mpc_tok(mpc_int()),
                          mpc_and(3, mpcf_snd_free, mpc_sym("("), expr, mpc_sym(")"), free, free)));
        // Requiring the end of input makes trailing text an error; otherwise a valid prefix would
        // count as success.
        top = mpc_and(2, mpcf_fst_free, expr, mpc_eoi(), free);
    }
    arithmetic(const arithmetic&) = delete;
    arithmetic& operator=(const arithmetic&) = delete;
    ~arithmetic() {
        // top refers to expr, so it is deleted while expr still exists; deleting it leaves the
        // named parsers for mpc_cleanup.
        mpc_delete(top);
        mpc_cleanup(3, expr, term, factor);
    }
};

// A flat sum of products, some of them with nested brackets.
std::string expression_text(std::size_t size) {
    static constexpr const char* pieces[] = {
        "12 * 3", "(4 + 5) * 6", "7 / (8 - 6)", "((1 + 2) * (3 + 4))", "99 - 3 * 3", "42"};
    std::string s = "1";
    // One round of six pieces adds -36 + 54 + 3 - 21 + 90 + 42 = 132, so the running value stays
    // far inside int at the sizes used here.
    for (std::size_t k = 0; s.size() < size; ++k) {
        s += k % 3 == 0 ? " - " : " + ";
        s += pieces[k % std::size(pieces)];
    }
    return s;
}

void bm_strfold_repetition(benchmark::State& state) {
    const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
    // Each character yields its own small string, and mpcf_strfold joins them, so this measures
    // per-item overhead as well as matching.
    mpc_parser* p = mpc_many(mpcf_strfold, mpc_any());
    for (auto _ : state) {
        mpc_result r;
        if (mpc_parse("bench", text.c_str(), p, &r) == 0) {
            state.SkipWithError("parse failed");
            mpc_err_delete(r.error);
            break;
        }
        benchmark::DoNotOptimize(r.output);
        std::free(r.output);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
    mpc_delete(p);
}
BENCHMARK(bm_strfold_repetition)->Arg(256)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);

void bm_arithmetic(benchmark::State& state) {
    const std::string text = expression_text(static_cast<std::size_t>(state.range(0)));
    // Built outside the timed loop, so only parsing, with the evaluation done by the folds, is
    // measured.
    const arithmetic g;
    for (auto _ : state) {
        mpc_result r;
        if (mpc_parse("bench", text.c_str(), g.top, &r) == 0) {
            state.SkipWithError("parse failed");
            mpc_err_delete(r.error);
            break;
        }
        // The output is the int cell made by the outermost fold_apply, released here with free.
        benchmark::DoNotOptimize(*static_cast<int*>(r.output));
        std::free(r.output);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}
BENCHMARK(bm_arithmetic)->Arg(1 << 10)->Arg(1 << 16);

} // namespace

BENCHMARK_MAIN();
