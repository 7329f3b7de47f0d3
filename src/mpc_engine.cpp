// The parse engine: runs a parser graph over an input with backtracking, a bounded depth and an
// accumulated error; and the entry points that make an input, run it and hand back heap memory.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mpc_internal.h"

namespace {

// Nested parser invocations allowed in one parse; bounds the stack a grammar can take.
constexpr int max_depth = 1000;
// Short sequences keep their outputs on the stack.
constexpr int local_outputs = 4;
// Exact counts up to this are allocated up front; larger ones grow as repetitions match, so a
// huge count costs memory only for what is actually matched.
constexpr int preallocated_count_limit = 64;

// Parser invocations one parse may make: a fixed allowance plus so many for every byte of input
// it has reached. A grammar that backtracks over nested text (two alternatives that both parse
// the same recursive rule and then differ) takes time exponential in the nesting, which a short
// input makes unbounded; this bound turns that into a failure and leaves every parse that does a
// bounded amount of work per byte alone, however long its input.
constexpr std::uint64_t work_allowance = 1'000'000;
constexpr std::uint64_t work_per_byte = 1'000;
constexpr const char* work_exceeded = "Maximum parse work exceeded!";

// The work of the parse in progress. Parses nest (a fold or a check may run a parse of its own),
// so each entry point keeps its own record and puts the outer one back when it returns.
struct parse_work {
    std::uint64_t steps = 0;
    std::uint64_t limit = work_allowance; // steps allowed at the furthest position seen so far
    long furthest = 0;
    bool exhausted = false;
    struct mpc_state where; // where the work ran out
};
parse_work* work = nullptr;

// Once the work has run out every parser fails, including those that would turn the failure
// of a child into a success (not, maybe, repetitions), so that the whole parse fails.
[[nodiscard]] bool out_of_work() {
    return work->exhausted;
}

// The limit is only raised when the steps reach it, from the position the parse has reached
// then: a parse that moves on takes few steps per byte, so it is always well below its limit.
[[nodiscard]] bool raise_work_limit(const mpc_input* i) {
    if (work->exhausted) {
        return false;
    }
    if (i->state.pos > work->furthest) {
        work->furthest = i->state.pos;
        work->limit = work_allowance + work_per_byte * static_cast<std::uint64_t>(work->furthest);
        if (work->steps <= work->limit) {
            return true;
        }
    }
    work->exhausted = true;
    work->limit = 0; // every later step comes back here, and fails
    work->where = i->state;
    return false;
}

[[nodiscard]] bool take_work(const mpc_input* i) {
    return ++work->steps <= work->limit || raise_work_limit(i);
}

// ---------------------------------------------------------------------------------------------
// Pool-aware stand-ins for the library's own folds and applies
// ---------------------------------------------------------------------------------------------

mpc_val* mpcf_input_nth_free(mpc_input* i, int n, mpc_val** xs, int k) {
    for (int j = 0; j < n; ++j) {
        if (j != k) {
            mpc_free(i, xs[j]);
        }
    }
    return k < n ? xs[k] : nullptr;
}

mpc_val* mpcf_input_fst_free(mpc_input* i, int n, mpc_val** xs) {
    return mpcf_input_nth_free(i, n, xs, 0);
}

mpc_val* mpcf_input_snd_free(mpc_input* i, int n, mpc_val** xs) {
    return mpcf_input_nth_free(i, n, xs, 1);
}

mpc_val* mpcf_input_trd_free(mpc_input* i, int n, mpc_val** xs) {
    return mpcf_input_nth_free(i, n, xs, 2);
}

mpc_val* mpcf_input_strfold(mpc_input* i, int n, mpc_val** xs) {
    if (n == 0) {
        return mpc_calloc(i, 1, 1);
    }
    std::size_t total = 0;
    for (int k = 0; k < n; ++k) {
        total += std::strlen(static_cast<const char*>(xs[k]));
    }
    auto* joined = static_cast<char*>(mpc_realloc(i, xs[0], total + 1));
    xs[0] = joined;
    std::size_t end = std::strlen(joined);
    for (int k = 1; k < n; ++k) {
        const std::size_t len = std::strlen(static_cast<const char*>(xs[k]));
        std::memcpy(joined + end, xs[k], len + 1);
        end += len;
        mpc_free(i, xs[k]);
    }
    return joined;
}

mpc_val* mpcf_input_state_ast(mpc_input* i, [[maybe_unused]] int n, mpc_val** xs) {
    auto* s = static_cast<struct mpc_state*>(xs[0]);
    auto* a = static_cast<mpc_ast*>(xs[1]);
    a = mpc_ast_state(a, *s);
    mpc_free(i, s);
    return a;
}

mpc_val* mpcf_input_free(mpc_input* i, mpc_val* x) {
    mpc_free(i, x);
    return nullptr;
}

mpc_val* mpcf_input_str_ast(mpc_input* i, mpc_val* x) {
    mpc_ast* a = mpc_ast_new("", static_cast<const char*>(x));
    mpc_free(i, x);
    return a;
}

// ---------------------------------------------------------------------------------------------
// Calls of user functions: they only ever see heap memory
// ---------------------------------------------------------------------------------------------

mpc_val* mpc_parse_fold(mpc_input* i, mpc_fold_fn f, int n, mpc_val** xs) {
    if (f == &mpcf_null || f == &mpcf_fst || f == &mpcf_snd || f == &mpcf_trd) {
        return f(n, xs);
    }
    if (f == &mpcf_fst_free) {
        return mpcf_input_fst_free(i, n, xs);
    }
    if (f == &mpcf_snd_free) {
        return mpcf_input_snd_free(i, n, xs);
    }
    if (f == &mpcf_trd_free) {
        return mpcf_input_trd_free(i, n, xs);
    }
    if (f == &mpcf_strfold) {
        return mpcf_input_strfold(i, n, xs);
    }
    if (f == &mpcf_state_ast) {
        return mpcf_input_state_ast(i, n, xs);
    }
    for (int k = 0; k < n; ++k) {
        xs[k] = mpc_export(i, xs[k]);
    }
    return f(n, xs);
}

mpc_val* mpc_parse_apply(mpc_input* i, mpc_apply_fn f, mpc_val* x) {
    if (f == &mpcf_free) {
        return mpcf_input_free(i, x);
    }
    if (f == &mpcf_str_ast) {
        return mpcf_input_str_ast(i, x);
    }
    return f(mpc_export(i, x));
}

mpc_val* mpc_parse_apply_to(mpc_input* i, mpc_apply_to_fn f, mpc_val* x, void* d) {
    return f(mpc_export(i, x), d);
}

// A null destructor, like mpcf_dtor_null, means the output owns nothing; but an output that is
// itself a pool block (a matched text) still goes back to the pool. Exporting it for a destructor
// that frees nothing would leak the copy.
void mpc_parse_dtor(mpc_input* i, mpc_dtor_fn d, mpc_val* x) {
    if (d == &::free) {
        mpc_free(i, x);
    } else if (d == nullptr || d == &mpcf_dtor_null) {
        if (mpc_mem_ptr(i, x) != 0) {
            mpc_free(i, x);
        }
    } else {
        d(mpc_export(i, x));
    }
}

// ---------------------------------------------------------------------------------------------
// Output arrays of repetitions and sequences
// ---------------------------------------------------------------------------------------------

// The local entries start null, so a fold that looks past the outputs it was given (mpcf_fst
// over an empty repetition) finds null rather than stack garbage.
struct outputs {
    mpc_val* local[local_outputs] = {};
    mpc_val** items = local;
    int capacity = local_outputs;
    int n = 0;
    bool grows = true; // false once sized exactly for a known count
};

void outputs_reserve(mpc_input* i, outputs& o, int count) {
    if (count > local_outputs) {
        o.items = static_cast<mpc_val**>(mpc_malloc(i, sizeof(mpc_val*) * count));
        o.capacity = count;
    }
    o.grows = false;
}

// Keeps room for one entry past the last, as a repetition always tries once more.
void outputs_push(mpc_input* i, outputs& o, mpc_val* x) {
    o.items[o.n++] = x;
    if (!o.grows || o.n < o.capacity) {
        return;
    }
    const int capacity = o.n + o.n / 2;
    const std::size_t bytes = sizeof(mpc_val*) * static_cast<std::size_t>(capacity);
    if (o.items == o.local) {
        auto* moved = static_cast<mpc_val**>(mpc_malloc(i, bytes));
        std::memcpy(moved, o.local, sizeof o.local);
        o.items = moved;
    } else {
        o.items = static_cast<mpc_val**>(mpc_realloc(i, o.items, bytes));
    }
    o.capacity = capacity;
}

void outputs_release(mpc_input* i, outputs& o) {
    if (o.items != o.local) {
        mpc_free(i, o.items);
    }
}

// ---------------------------------------------------------------------------------------------
// The engine
// ---------------------------------------------------------------------------------------------

[[nodiscard]] bool err_has_expected(const mpc_err* x, const char* expected) {
    for (int k = 0; k < x->expected_count; ++k) {
        if (x->expected[k][0] == expected[0] && std::strcmp(x->expected[k], expected) == 0) {
            return true;
        }
    }
    return false;
}

// Failures that do not fail the whole construct still count towards the reported error. Only
// what lies at the furthest position counts, and of a record with a failure text only that text,
// so the accumulated record is updated in place rather than rebuilt with every merge: it stays
// equivalent to what mpc_err_merge would make, and the final merge of the entry point makes the
// record handed out exactly that. One behind the furthest so far adds nothing and is dropped.
void merge_into(mpc_input* i, mpc_err** acc, mpc_err* x) {
    if (x == nullptr) {
        return;
    }
    mpc_err* a = *acc;
    if (a == nullptr || a->state.pos < 0 || x->state.pos < 0 ||
        std::strcmp(a->filename, x->filename) != 0) {
        *acc = mpc_err_merge(i, a, x);
        return;
    }
    if (x->state.pos < a->state.pos || (x->state.pos == a->state.pos && a->failure != nullptr)) {
        mpc_err_delete_internal(i, x);
        return;
    }
    if (x->state.pos > a->state.pos) {
        mpc_err_delete_internal(i, a);
        *acc = x;
        return;
    }
    if (x->failure != nullptr) {
        a->failure = x->failure;
        x->failure = nullptr;
    } else {
        a->received = x->received;
        for (int k = 0; k < x->expected_count; ++k) {
            if (!err_has_expected(a, x->expected[k])) {
                const auto n = static_cast<std::size_t>(a->expected_count) + 1;
                a->expected = static_cast<char**>(mpc_realloc(i, a->expected, sizeof(char*) * n));
                a->expected[a->expected_count++] = x->expected[k];
                x->expected[k] = nullptr;
            }
        }
    }
    mpc_err_delete_internal(i, x);
}

// An expected-error at the current position, or nothing when that lies behind the furthest
// error so far: errors keep their position, and the accumulated one only moves on, so such a
// record could never reach the reported error.
[[nodiscard]] mpc_err* expected_here(mpc_input* i, const mpc_err* acc, const char* expected) {
    if (acc != nullptr && i->state.pos < acc->state.pos) {
        return nullptr;
    }
    return mpc_err_new(i, expected);
}

int fail_with(mpc_result* r, mpc_err* x) {
    r->error = x;
    return 0;
}

// Without backtracking nothing rewinds a child that failed after consuming input, so a construct
// that would carry on past that failure would silently drop what the child consumed.
[[nodiscard]] bool lost_input(const mpc_input* i, long before) {
    return i->backtrack <= 0 && i->state.pos != before;
}

template <class Matcher>
int match(mpc_result* r, Matcher&& m) {
    char* o = nullptr;
    if (m(&o) != 0) {
        r->output = o;
        return 1;
    }
    r->error = nullptr;
    return 0;
}

int mpc_parse_run(mpc_input* i, mpc_parser* p, mpc_result* r, mpc_err** e, int depth);

int run_expect(mpc_input* i, mpc_parser* p, mpc_result* r, mpc_err** e, int depth) {
    mpc_input_suppress_enable(i);
    const int ok = mpc_parse_run(i, p->data.expect.parser, r, e, depth + 1);
    mpc_input_suppress_disable(i);
    if (ok != 0) {
        return 1;
    }
    mpc_err_delete_internal(i, r->error);
    return fail_with(r, expected_here(i, *e, p->data.expect.expected));
}

int run_not(mpc_input* i, mpc_parser* p, mpc_result* r, mpc_err** e, int depth) {
    mpc_input_mark(i);
    mpc_input_suppress_enable(i);
    if (mpc_parse_run(i, p->data.not_.parser, r, e, depth + 1) != 0) {
        mpc_input_rewind(i);
        mpc_input_suppress_disable(i);
        mpc_parse_dtor(i, p->data.not_.dtor, r->output);
        return fail_with(r, expected_here(i, *e, "opposite"));
    }
    if (out_of_work()) {
        mpc_input_rewind(i);
        mpc_input_suppress_disable(i);
        return 0;
    }
    mpc_input_unmark(i);
    mpc_input_suppress_disable(i);
    mpc_err_delete_internal(i, r->error);
    r->output = p->data.not_.ctor();
    return 1;
}

int run_maybe(mpc_input* i, mpc_parser* p, mpc_result* r, mpc_err** e, int depth) {
    const long before = i->state.pos;
    if (mpc_parse_run(i, p->data.not_.parser, r, e, depth + 1) != 0) {
        return 1;
    }
    if (lost_input(i, before) || out_of_work()) {
        return 0; // the child's error stays in the slot
    }
    merge_into(i, e, r->error);
    r->output = p->data.not_.ctor();
    return 1;
}

[[nodiscard]] bool is_char_matcher(mpc_kind kind) {
    return kind == MPC_TYPE_ANY || kind == MPC_TYPE_CHAR || kind == MPC_TYPE_ONEOF ||
           kind == MPC_TYPE_NONEOF || kind == MPC_TYPE_RANGE || kind == MPC_TYPE_SATISFY;
}

// The test of a one-character matcher (is_char_matcher), as mpc_input_* makes it.
[[nodiscard]] bool char_matches(const mpc_parser* q, char c) {
    switch (q->type) {
    case MPC_TYPE_ANY: return true;
    case MPC_TYPE_CHAR: return c == q->data.char_.ch;
    case MPC_TYPE_ONEOF: return std::strchr(q->data.text.text, c) != nullptr;
    case MPC_TYPE_NONEOF: return std::strchr(q->data.text.text, c) == nullptr;
    case MPC_TYPE_RANGE: {
        const auto s = static_cast<signed char>(c);
        return s >= static_cast<signed char>(q->data.range.lo) &&
               s <= static_cast<signed char>(q->data.range.hi);
    }
    case MPC_TYPE_SATISFY: return q->data.satisfy.pred(c) != 0;
    default: return false;
    }
}

// many and many1 of mpcf_strfold over one character matcher, bare or inside expect wrappers,
// on a string input: the text of every regular-expression class repetition. They are matched
// in one loop, with the text taken from the input at the end, instead of a parser run and a
// one-character text for every character; outputs, errors, position and work are the same.
// -1 when p is not of that shape.
int run_many_chars(
    mpc_input* i, mpc_parser* p, mpc_result* r, mpc_err** e, int depth, bool at_least_one) {
    const mpc_data_repeat& d = p->data.repeat;
    if (d.fold != &mpcf_strfold || i->type != MPC_INPUT_STRING || d.parser == nullptr) {
        return -1;
    }
    const char* expected = nullptr; // the outermost wrapper's: the only one that makes an error
    int layers = 0;
    const mpc_parser* q = d.parser;
    while (q != nullptr && q->type == MPC_TYPE_EXPECT) {
        if (expected == nullptr) {
            expected = q->data.expect.expected;
        }
        q = q->data.expect.parser;
        ++layers;
    }
    if (q == nullptr || !is_char_matcher(q->type) || depth + 1 + layers >= max_depth) {
        return -1;
    }
    const long start = i->state.pos;
    for (;;) {
        for (int k = 0; k <= layers; ++k) { // the wrappers' runs and the matcher's
            if (!take_work(i)) {
                return fail_with(r, nullptr); // the parse fails with the work error
            }
        }
        const char c = i->string[i->state.pos];
        if (c == '\0' || !char_matches(q, c)) {
            break;
        }
        i->last = c;
        i->state.pos++;
        i->state.col++;
        if (c == '\n') {
            i->state.col = 0;
            i->state.row++;
        }
    }
    mpc_err* x = layers > 0 ? expected_here(i, *e, expected) : nullptr;
    const auto n = static_cast<std::size_t>(i->state.pos - start);
    if (at_least_one && n == 0) {
        return fail_with(r, mpc_err_many1(i, x));
    }
    merge_into(i, e, x);
    auto* text = static_cast<char*>(mpc_malloc(i, n + 1));
    std::memcpy(text, i->string + start, n);
    text[n] = '\0';
    r->output = text;
    return 1;
}

// many and many1. An iteration that matches without moving on ends the repetition, so a child
// that can match empty text cannot loop.
int run_many(
    mpc_input* i, mpc_parser* p, mpc_result* r, mpc_err** e, int depth, bool at_least_one) {
    if (const int done = run_many_chars(i, p, r, e, depth, at_least_one); done >= 0) {
        return done;
    }
    const mpc_data_repeat& d = p->data.repeat;
    outputs o;
    mpc_result x;
    bool lost = false;
    for (;;) {
        const long before = i->state.pos;
        if (mpc_parse_run(i, d.parser, &x, e, depth + 1) == 0) {
            lost = lost_input(i, before);
            break;
        }
        outputs_push(i, o, x.output);
        if (i->state.pos == before) {
            x.error = nullptr;
            break;
        }
    }
    // Outputs kept so far can only be given up with a destructor; without one the repetition
    // ends as it always has. Texts joined by mpcf_strfold are known to be freed with free.
    if ((lost && (o.n == 0 || d.dtor != nullptr)) || out_of_work()) {
        const mpc_dtor_fn dtor = d.dtor == nullptr && d.fold == &mpcf_strfold ? &::free : d.dtor;
        for (int k = 0; k < o.n; ++k) {
            mpc_parse_dtor(i, dtor, o.items[k]);
        }
        outputs_release(i, o);
        return fail_with(r, x.error);
    }
    if (at_least_one && o.n == 0) {
        outputs_release(i, o);
        return fail_with(r, mpc_err_many1(i, x.error));
    }
    merge_into(i, e, x.error);
    r->output = mpc_parse_fold(i, d.fold, o.n, o.items);
    outputs_release(i, o);
    return 1;
}

int run_count(mpc_input* i, mpc_parser* p, mpc_result* r, mpc_err** e, int depth) {
    const mpc_data_repeat& d = p->data.repeat;
    outputs o;
    if (d.count <= preallocated_count_limit) {
        outputs_reserve(i, o, d.count);
    }
    mpc_result x;
    x.error = nullptr;
    while (o.n < d.count) {
        if (mpc_parse_run(i, d.parser, &x, e, depth + 1) == 0) {
            break;
        }
        outputs_push(i, o, x.output);
    }
    if (o.n >= d.count) {
        r->output = mpc_parse_fold(i, d.fold, o.n, o.items);
        outputs_release(i, o);
        return 1;
    }
    for (int k = 0; k < o.n; ++k) {
        mpc_parse_dtor(i, d.dtor, o.items[k]);
    }
    outputs_release(i, o);
    return fail_with(r, mpc_err_count(i, x.error, d.count));
}

int run_or(mpc_input* i, mpc_parser* p, mpc_result* r, mpc_err** e, int depth) {
    const mpc_data_or& d = p->data.or_;
    if (d.count <= 0) {
        r->output = nullptr;
        return 1;
    }
    for (int k = 0; k < d.count; ++k) {
        const long before = i->state.pos;
        if (mpc_parse_run(i, d.parsers[k], r, e, depth + 1) != 0) {
            return 1;
        }
        if (lost_input(i, before)) {
            return 0; // the child's error stays in the slot
        }
        merge_into(i, e, r->error);
    }
    return fail_with(r, nullptr);
}

int run_and(mpc_input* i, mpc_parser* p, mpc_result* r, mpc_err** e, int depth) {
    const mpc_data_and& d = p->data.and_;
    if (d.count <= 0) {
        r->output = nullptr;
        return 1;
    }
    outputs o;
    outputs_reserve(i, o, d.count);
    mpc_input_mark(i);
    mpc_result x;
    for (int k = 0; k < d.count; ++k) {
        if (mpc_parse_run(i, d.parsers[k], &x, e, depth + 1) == 0) {
            mpc_input_rewind(i);
            for (int j = 0; j < k; ++j) {
                mpc_parse_dtor(i, d.dtors[j], o.items[j]);
            }
            outputs_release(i, o);
            return fail_with(r, x.error);
        }
        outputs_push(i, o, x.output);
    }
    mpc_input_unmark(i);
    r->output = mpc_parse_fold(i, d.fold, d.count, o.items);
    outputs_release(i, o);
    return 1;
}

// check and check_with. The check is the caller's function, so it is given heap memory.
template <class Check>
int run_check(mpc_input* i,
              mpc_parser* child,
              mpc_dtor_fn dtor,
              const char* message,
              mpc_result* r,
              mpc_err** e,
              int depth,
              Check&& check) {
    if (mpc_parse_run(i, child, r, e, depth + 1) == 0) {
        return 0;
    }
    r->output = mpc_export(i, r->output);
    if (check(&r->output) != 0) {
        return 1;
    }
    mpc_parse_dtor(i, dtor, r->output);
    return fail_with(r, mpc_err_fail(i, message));
}

int mpc_parse_run(mpc_input* i, mpc_parser* p, mpc_result* r, mpc_err** e, int depth) {
    if (!take_work(i)) {
        return fail_with(r, mpc_err_fail(i, work_exceeded));
    }
    if (depth >= max_depth) {
        return fail_with(r, mpc_err_fail(i, "Maximum recursion depth exceeded!"));
    }
    if (p == nullptr) {
        return fail_with(r, mpc_err_fail(i, "Parser Undefined!"));
    }
    const mpc_pdata& d = p->data;
    switch (p->type) {
    case MPC_TYPE_UNDEFINED: return fail_with(r, mpc_err_fail(i, "Parser Undefined!"));
    case MPC_TYPE_PASS: r->output = nullptr; return 1;
    case MPC_TYPE_FAIL: return fail_with(r, mpc_err_fail(i, d.fail.message));
    case MPC_TYPE_LIFT: r->output = d.lift.ctor(); return 1;
    case MPC_TYPE_LIFT_VAL: r->output = d.lift.value; return 1;
    case MPC_TYPE_EXPECT: return run_expect(i, p, r, e, depth);
    case MPC_TYPE_ANCHOR:
        return match(r, [&](char** o) { return mpc_input_anchor(i, d.anchor.anchor, o); });
    case MPC_TYPE_STATE: r->output = mpc_input_state_copy(i); return 1;
    case MPC_TYPE_ANY: return match(r, [&](char** o) { return mpc_input_any(i, o); });
    case MPC_TYPE_CHAR: return match(r, [&](char** o) { return mpc_input_char(i, d.char_.ch, o); });
    case MPC_TYPE_ONEOF:
        return match(r, [&](char** o) { return mpc_input_oneof(i, d.text.text, o); });
    case MPC_TYPE_NONEOF:
        return match(r, [&](char** o) { return mpc_input_noneof(i, d.text.text, o); });
    case MPC_TYPE_RANGE:
        return match(r, [&](char** o) { return mpc_input_range(i, d.range.lo, d.range.hi, o); });
    case MPC_TYPE_SATISFY:
        return match(r, [&](char** o) { return mpc_input_satisfy(i, d.satisfy.pred, o); });
    case MPC_TYPE_STRING:
        return match(r, [&](char** o) { return mpc_input_string(i, d.text.text, o); });
    case MPC_TYPE_APPLY:
        if (mpc_parse_run(i, d.apply.parser, r, e, depth + 1) == 0) {
            return 0;
        }
        r->output = mpc_parse_apply(i, d.apply.apply, r->output);
        return 1;
    case MPC_TYPE_APPLY_TO:
        if (mpc_parse_run(i, d.apply_to.parser, r, e, depth + 1) == 0) {
            return 0;
        }
        r->output = mpc_parse_apply_to(i, d.apply_to.apply_to, r->output, d.apply_to.apply_data);
        return 1;
    case MPC_TYPE_PREDICTIVE: {
        mpc_input_backtrack_disable(i);
        const int ok = mpc_parse_run(i, d.predictive.parser, r, e, depth + 1);
        mpc_input_backtrack_enable(i);
        return ok;
    }
    case MPC_TYPE_NOT: return run_not(i, p, r, e, depth);
    case MPC_TYPE_MAYBE: return run_maybe(i, p, r, e, depth);
    case MPC_TYPE_MANY: return run_many(i, p, r, e, depth, false);
    case MPC_TYPE_MANY1: return run_many(i, p, r, e, depth, true);
    case MPC_TYPE_COUNT: return run_count(i, p, r, e, depth);
    case MPC_TYPE_OR: return run_or(i, p, r, e, depth);
    case MPC_TYPE_AND: return run_and(i, p, r, e, depth);
    case MPC_TYPE_CHECK:
        return run_check(
            i, d.check.parser, d.check.dtor, d.check.message, r, e, depth, [&](mpc_val** x) {
                return d.check.check(x);
            });
    case MPC_TYPE_CHECK_WITH:
        return run_check(
            i,
            d.check_with.parser,
            d.check_with.dtor,
            d.check_with.message,
            r,
            e,
            depth,
            [&](mpc_val** x) { return d.check_with.check(x, d.check_with.check_data); });
    case MPC_TYPE_SOI: return match(r, [&](char** o) { return mpc_input_soi(i, o); });
    case MPC_TYPE_EOI: return match(r, [&](char** o) { return mpc_input_eoi(i, o); });
    }
    return fail_with(r, mpc_err_fail(i, "Unknown Parser Type Id!"));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------------------------

int mpc_parse_input(mpc_input* i, mpc_parser* p, mpc_result* r) {
    // Seeded at the invalid position, so that any real error outranks it.
    mpc_err* acc = mpc_err_fail(i, "Unknown Error");
    if (acc != nullptr) {
        acc->state = mpc_state_invalid();
    }
    mpc_result x;
    parse_work here;
    parse_work* const outer = work;
    work = &here;
    const int ok = mpc_parse_run(i, p, &x, &acc, 0);
    work = outer;
    if (ok != 0) {
        mpc_err_delete_internal(i, acc);
        r->output = mpc_export(i, x.output);
        return 1;
    }
    if (here.exhausted) { // what was expected where the parse gave up would only mislead
        mpc_err_delete_internal(i, mpc_err_merge(i, acc, x.error));
        r->error = mpc_err_file(i->filename, work_exceeded);
        r->error->state = here.where;
        return 0;
    }
    mpc_err* merged = mpc_err_merge(i, acc, x.error);
    // Only an input handed in with suppression already on can leave no record at all.
    r->error =
        merged != nullptr ? mpc_err_export(i, merged) : mpc_err_file(i->filename, "Unknown Error");
    return 0;
}

int mpc_parse(const char* filename, const char* string, mpc_parser* p, mpc_result* r) {
    mpc_input* i = mpc_input_new_string(filename, string);
    const int ok = mpc_parse_input(i, p, r);
    mpc_input_delete(i);
    return ok;
}

int mpc_nparse(
    const char* filename, const char* string, std::size_t length, mpc_parser* p, mpc_result* r) {
    mpc_input* i = mpc_input_new_nstring(filename, string, length);
    const int ok = mpc_parse_input(i, p, r);
    mpc_input_delete(i);
    return ok;
}

int mpc_parse_file(const char* filename, FILE* file, mpc_parser* p, mpc_result* r) {
    mpc_input* i = mpc_input_new_file(filename, file);
    const int ok = mpc_parse_input(i, p, r);
    mpc_input_delete(i);
    return ok;
}

int mpc_parse_pipe(const char* filename, FILE* pipe, mpc_parser* p, mpc_result* r) {
    mpc_input* i = mpc_input_new_pipe(filename, pipe);
    const int ok = mpc_parse_input(i, p, r);
    mpc_input_delete(i);
    return ok;
}

int mpc_parse_contents(const char* filename, mpc_parser* p, mpc_result* r) {
    FILE* stream = nullptr;
    mpc_input* i = mpc_input_open_contents(filename, &stream);
    if (i == nullptr) {
        r->error = mpc_err_file(filename, "Unable to open file!");
        return 0;
    }
    const int ok = mpc_parse_input(i, p, r);
    mpc_input_delete(i);
    if (stream != nullptr) {
        std::fclose(stream);
    }
    return ok;
}
