// Evaluation: eval and eval_s_expr, with the depth bound and the step budget.
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "eval_internal.h"
#include "functions.h"
#include "lang.h"
#include "lenv.h"
#include "lval.h"
#include "shared.h"

namespace {

// Nested S-expression evaluations allowed at once. Every recursion of the language (lambdas,
// eval, if, load) passes through here, so this bounds the host stack; at the bound a sanitizer
// build uses a few megabytes of the large stack the program runs on (main.cpp). The bound is
// kept far below what that stack could take because names are resolved through the chain of
// callers: a recursion n calls deep costs time in n squared, and a runaway should be reported
// within a second or two.
constexpr int max_eval_depth = 20000;

int eval_depth = 0;
// Set when the bound is hit and kept until the outermost evaluation returns, so that the rest
// of the work in flight is skipped: without it every pending sibling expression would run into
// the bound again, and programs that branch on the way down would take exponential time.
bool eval_aborted = false;

// Set by eval_interrupt, possibly from a signal handler on this thread; cleared only by the host.
volatile std::sig_atomic_t interrupt_requested = 0;

// The host's bound on the work of evaluation (see lang.h). Once no step is left every eval
// gives an error until the host sets a new budget.
bool step_budget_set = false;
std::uint64_t steps_left = 0;

// Text bytes that count as one step when a value is copied.
constexpr std::uint64_t text_bytes_per_step = 64;

[[nodiscard]] lval* depth_error() {
    return lval_err_detail(err_runtime, "Maximum evaluation depth of %d exceeded", max_eval_depth);
}

[[nodiscard]] lval* budget_error() {
    return lval_err_detail(err_runtime, "Evaluation step budget exhausted");
}

// Whether evaluation must stop before its next step: memory that ran out (shared.h) or a Ctrl-C
// (eval_interrupt) ends it as the depth bound does.
[[nodiscard]] bool must_stop() {
    return eval_aborted || eval_depth >= max_eval_depth || vorx::mem_exhausted() ||
           interrupt_requested != 0;
}

[[nodiscard]] lval* interrupted_error() {
    if (eval_depth > 0) { // at the top there is nothing left to unwind
        eval_aborted = true;
    }
    return lval_err_detail(err_runtime, "Interrupted");
}

// The error that ends an evaluation that must stop, with the unwinding begun.
[[nodiscard, gnu::cold]] lval* stop_error() {
    if (vorx::mem_exhausted()) {
        eval_aborted = true;
        return eval_memory_error();
    }
    if (interrupt_requested != 0) {
        return interrupted_error();
    }
    eval_aborted = true;
    return depth_error();
}

// The outermost evaluation is over: so is any unwinding. One during which memory ran out ends
// with that error whatever it made, and the memory mark is cleared for the next.
[[nodiscard]] lval* outermost_done(lval* x) {
    eval_aborted = false;
    if (vorx::mem_exhausted()) {
        lval_delete(x);
        x = eval_memory_error();
        vorx::mem_recover();
    }
    return x;
}

[[nodiscard]] bool take_steps(std::uint64_t n) {
    if (n > steps_left) {
        steps_left = 0;
        return false;
    }
    steps_left -= n;
    return true;
}

[[nodiscard]] std::uint64_t text_steps(const char* text) {
    return text != nullptr ? std::strlen(text) / text_bytes_per_step : 0;
}

// The steps a copy of v stands for: one per value record past the first, in lists and in a
// lambda's parameters, body and bindings, and one per 64 bytes of text. Copies are as deep as
// the values, so without this a program could double a list with every step and run out of
// memory long before the budget. Counting stops once it exceeds cap.
[[nodiscard]] std::uint64_t count_copy_steps(const lval* v, std::uint64_t cap) {
    std::uint64_t steps = 0;
    std::vector<const lval*> pending{v};
    while (!pending.empty() && steps <= cap) {
        const lval* x = pending.back();
        pending.pop_back();
        steps += (x != v ? 1 : 0) + text_steps(x->detail);
        for (std::int32_t k = 0; k < x->count; ++k) {
            pending.push_back(x->items[k]);
        }
        switch (x->kind) {
        case kind_symbol:
        case kind_string: steps += text_steps(x->text); break;
        case kind_function:
            if (x->fun->builtin == nullptr) {
                pending.push_back(x->fun->params);
                pending.push_back(x->fun->body);
                if (x->fun->rest != nullptr) {
                    pending.push_back(x->fun->rest);
                }
                const lenv* scope = x->fun->scope;
                for (std::uint64_t k = 0; scope != nullptr && k < scope->binding_count; ++k) {
                    steps += 1 + text_steps(scope->bindings[k]->name);
                    if (scope->bindings[k]->value != nullptr) {
                        pending.push_back(scope->bindings[k]->value);
                    }
                }
            }
            break;
        case kind_error:
        case kind_numeric:
        case kind_s_expression:
        case kind_q_expression:
        case kind_exit:
        case kind_ok: break;
        }
    }
    return steps;
}

// count_copy_steps; a value too large to count for want of memory is over any budget.
[[nodiscard]] std::uint64_t copy_steps(const lval* v, std::uint64_t cap) {
    try {
        return count_copy_steps(v, cap);
    } catch (const std::bad_alloc&) {
        vorx::mem_ran_out();
        return UINT64_MAX;
    }
}

// A lookup under a budget also pays for every environment it passes on the way up the chain
// (names resolve through the callers, so a deep recursion makes every lookup long) and for the
// copy it hands back.
[[nodiscard]] lval* budgeted_lookup(lenv* env, lval* symbol) {
    const lenv* at = env;
    std::uint64_t passed = 0;
    while (at->parent != nullptr && lenv_search(at, symbol->text) == nullptr) {
        at = at->parent;
        ++passed;
    }
    lval* x = lenv_get(at, symbol);
    lval_delete(symbol);
    if (!take_steps(passed) || !take_steps(copy_steps(x, steps_left))) {
        lval_delete(x);
        return eval_abort(budget_error());
    }
    return x;
}

// ---------------------------------------------------------------------------------------------
// The fast path of evaluation
// ---------------------------------------------------------------------------------------------
//
// eval consumes what it evaluates, so a lambda's body would have to be copied for every call and
// every name looked up copied out of its binding. The fast path evaluates an expression without
// changing it instead: each item of an S-expression goes into a slot that either owns a new value
// or borrows one (an item of the expression itself, or a binding's value when nothing evaluated
// after it could change that binding), and a value is copied only where it is kept. Results,
// errors, side effects and their order, and the depth bound are those of eval_s_expr and
// lval_call; eval takes this path unless a step budget is set.

// Lambdas called straight from their bindings are pinned while they run: a binding that gives
// one up in the meantime (a function that redefines itself) leaves it here until its last call
// has ended, as the copy that a call would otherwise run lives on until then.
class pin_table {
  public:
    void pin(const lval* f) {
        if ((live_ + 1) * 2 > size_) {
            grow();
        }
        std::size_t k = home(f);
        while (slots_[k].f != nullptr && slots_[k].f != f) {
            k = next(k);
        }
        if (slots_[k].f == nullptr) {
            slots_[k] = {f, 0, false};
            ++live_;
        }
        ++slots_[k].calls;
    }

    // Whether f is pinned; if so it is marked to go when its last call ends.
    [[nodiscard]] bool defer(const lval* f) {
        if (live_ == 0) {
            return false;
        }
        for (std::size_t k = home(f); slots_[k].f != nullptr; k = next(k)) {
            if (slots_[k].f == f) {
                slots_[k].released = true;
                return true;
            }
        }
        return false;
    }

    // Whether f must be deleted now: its last call ended after its binding gave it up.
    [[nodiscard]] bool unpin(const lval* f) {
        std::size_t k = home(f);
        while (slots_[k].f != f) {
            k = next(k);
        }
        if (--slots_[k].calls > 0) {
            return false;
        }
        const bool released = slots_[k].released;
        erase(k);
        return released;
    }

  private:
    struct entry {
        const lval* f;
        std::uint32_t calls;
        bool released;
    };

    [[nodiscard]] std::size_t home(const lval* f) const {
        auto h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(f));
        h = (h ^ (h >> 29)) * 0x9E3779B97F4A7C15ULL;
        return static_cast<std::size_t>(h >> 32) & (size_ - 1);
    }

    [[nodiscard]] std::size_t next(std::size_t k) const {
        return (k + 1) & (size_ - 1);
    }

    // Linear probing keeps working after a removal only if later entries of the same run move up.
    void erase(std::size_t hole) {
        slots_[hole] = {};
        --live_;
        for (std::size_t k = next(hole); slots_[k].f != nullptr; k = next(k)) {
            const std::size_t h = home(slots_[k].f);
            const bool stays = hole <= k ? (hole < h && h <= k) : (hole < h || h <= k);
            if (!stays) {
                slots_[hole] = slots_[k];
                slots_[k] = {};
                hole = k;
            }
        }
    }

    void grow() {
        entry* old = slots_;
        const std::size_t old_size = size_;
        size_ = old_size == 0 ? 64 : old_size * 2;
        slots_ = static_cast<entry*>(vorx::mem_record(size_ * sizeof(entry)));
        std::memset(static_cast<void*>(slots_), 0, size_ * sizeof(entry));
        for (std::size_t j = 0; j < old_size; ++j) {
            if (old[j].f != nullptr) {
                std::size_t k = home(old[j].f);
                while (slots_[k].f != nullptr) {
                    k = next(k);
                }
                slots_[k] = old[j];
            }
        }
        vorx::mem_free(old);
    }

    // Never torn down: environments deleted by static destructors at exit still look here.
    entry* slots_ = nullptr; // size_ entries, a power of two, at most half of them used
    std::size_t size_ = 0;
    std::size_t live_ = 0;
};

pin_table pins;

// One item of an S-expression, evaluated. Left uninitialised until its item is evaluated.
struct slot {
    const lval* v;      // the value; null for a host function taken from a binding
    lval* owned;        // v itself when the slot owns it
    lval_kind kind;     // v's kind, kept for when v may no longer be looked at
    builtin_fn builtin; // the host function when the value is a built-in
    bool bound;         // v belongs to a binding, unchanged while the slot is used
    bool pinned;        // v is a lambda pinned for the call
};

// The value as a new one owned by the caller: the slot's own, or a copy.
[[nodiscard]] lval* take(slot& s) {
    if (s.owned != nullptr) {
        lval* x = s.owned;
        s.owned = nullptr;
        return x;
    }
    return lval_copy(s.v);
}

void release(slot& s) {
    lval_delete(s.owned);
    s.owned = nullptr;
    if (s.pinned) {
        s.pinned = false;
        if (pins.unpin(s.v)) {
            lval_delete(const_cast<lval*>(s.v));
        }
    }
}

void release_all(slot* s, std::int32_t n) {
    for (std::int32_t k = 0; k < n; ++k) {
        release(s[k]);
    }
}

// The slots of one S-expression: a few on the stack, more on the heap; none (null) when memory
// has run out.
class slots {
  public:
    explicit slots(std::int32_t n)
        : data_(n <= local_count ? local_
                                 : static_cast<slot*>(vorx::mem_alloc(
                                       sizeof(slot) * static_cast<std::size_t>(n)))) {}
    ~slots() {
        if (data_ != local_) {
            vorx::mem_free(data_);
        }
    }
    slots(const slots&) = delete;
    slots& operator=(const slots&) = delete;

    [[nodiscard]] slot* get() const {
        return data_;
    }

  private:
    static constexpr std::int32_t local_count = 6;
    slot local_[local_count];
    slot* data_;
};

// What lenv_get gives for a name it does not find.
[[nodiscard]] lval* unbound(const char* name) {
    if (name == nullptr) {
        return lval_err_detail(err_invalid_operator, "Expected symbol");
    }
    return lval_err_detail(err_invalid_symbol, "Unbound Symbol '%s'", name);
}

[[nodiscard]] lval* lookup_copy(const lenv* env, const char* name) {
    const symtab* b = lenv_find(env, name);
    if (b == nullptr || b->value == nullptr) {
        return unbound(name);
    }
    return lval_copy(b->value);
}

lval* eval_list(lenv* env, const lval* list, lval* owner);

// An S-expression under the depth bound. With an owner (the list itself, which the caller deletes
// afterwards) the items may be taken out of the list instead of copied.
[[nodiscard]] lval* eval_counted(lenv* env, const lval* list, lval* owner) {
    if (must_stop()) {
        return stop_error();
    }
    ++eval_depth;
    lval* x = eval_list(env, list, owner);
    if (--eval_depth == 0) {
        x = outermost_done(x);
    }
    return x;
}

// What eval gives for a value it is handed a copy of.
[[nodiscard]] lval* eval_value(lenv* env, const lval* x) {
    switch (x->kind) {
    case kind_symbol: return lookup_copy(env, x->text);
    case kind_s_expression: return eval_counted(env, x, nullptr);
    case kind_error:
    case kind_numeric:
    case kind_function:
    case kind_q_expression:
    case kind_exit:
    case kind_string:
    case kind_ok: break;
    }
    return lval_copy(x);
}

// A Q-expression slot evaluated as the S-expression it becomes, as if and eval do it.
[[nodiscard]] lval* eval_branch(lenv* env, slot& s) {
    if (s.owned == nullptr && !s.bound) {
        return eval_counted(env, s.v, nullptr); // part of the expression: stays as it is
    }
    lval* b = take(s);
    b->kind = kind_s_expression;
    lval* x = eval_counted(env, b, b);
    lval_delete(b);
    return x;
}

[[nodiscard]] bool is_true(double x) {
    return std::fabs(x) > 0x1p-52; // false for not-a-number too
}

[[nodiscard]] lval* number_of(bool b) {
    return lval_num(b ? 1 : 0);
}

// A one-byte string of text's first or last byte, or the empty string.
[[nodiscard]] lval* byte_of(const char* text, bool last) {
    const std::size_t n = std::strlen(text);
    char one[2] = {'\0', '\0'};
    if (n > 0) {
        one[0] = last ? text[n - 1] : text[0];
    }
    return lval_str(one);
}

[[nodiscard]] bool all_of_kind(const lval* const* v, std::int32_t n, lval_kind kind) {
    for (std::int32_t k = 0; k < n; ++k) {
        if (v[k]->kind != kind) {
            return false;
        }
    }
    return true;
}

[[nodiscard]] lval* arithmetic(const lval* const* v, std::int32_t n, int code) {
    double x = v[0]->number;
    if (code == op_sub && n == 1) {
        x = -x;
    }
    for (std::int32_t k = 1; k < n; ++k) {
        const double y = v[k]->number;
        switch (code) {
        case op_add: x += y; break;
        case op_sub: x -= y; break;
        case op_mul: x *= y; break;
        case op_pow: x = std::pow(x, y); break;
        case op_div:
            if (std::fabs(y) <= 0x1p-52) {
                return lval_err(err_divide_by_zero);
            }
            x /= y;
            break;
        default: return nullptr;
        }
    }
    return lval_num(x);
}

// head and tail of a Q-expression that stays as it is: a new list of copies.
[[nodiscard]] lval* head_or_tail_copy(const lval* a, bool tail) {
    lval* x = lval_q_expr();
    const std::int32_t from = tail ? 1 : 0;
    const std::int32_t to = tail ? a->count : 1;
    if (to > from) {
        x->items = static_cast<lval**>(
            vorx::mem_alloc(sizeof(lval*) * static_cast<std::size_t>(to - from)));
        if (x->items == nullptr) {
            return x; // out of memory: the evaluation ends before it is seen
        }
        for (std::int32_t k = from; k < to; ++k) {
            x->items[k - from] = lval_copy_quick(a->items[k]);
        }
        x->count = to - from;
    }
    return x;
}

// head and tail of a Q-expression of one's own, cut down in place.
[[nodiscard]] lval* head_or_tail_in_place(lval* x, bool tail) {
    if (tail) {
        lval_delete(x->items[0]);
        std::memmove(
            x->items, x->items + 1, sizeof(lval*) * static_cast<std::size_t>(x->count - 1));
    } else {
        for (std::int32_t k = 1; k < x->count; ++k) {
            lval_delete(x->items[k]);
        }
    }
    x->count = tail ? x->count - 1 : 1;
    if (x->count == 0) {
        vorx::mem_free(x->items);
        x->items = nullptr;
    }
    return x;
}

[[nodiscard]] lval* joined_strings(const lval* const* v, std::int32_t n) {
    std::size_t total = 0;
    for (std::int32_t k = 0; k < n; ++k) {
        total += std::strlen(v[k]->text);
    }
    char* text = static_cast<char*>(vorx::mem_alloc(total + 1));
    if (text == nullptr) {
        return lval_str(""); // out of memory: the evaluation ends before it is seen
    }
    std::size_t at = 0;
    for (std::int32_t k = 0; k < n; ++k) {
        const std::size_t len = std::strlen(v[k]->text);
        std::memcpy(text + at, v[k]->text, len);
        at += len;
    }
    text[at] = '\0';
    lval* x = lval_new(kind_string);
    x->text = text;
    return x;
}

// The built-ins whose result depends on the argument values alone, none of which they keep,
// computed straight from the values. Null when fn is not one of those or the arguments are
// wrong: the built-in itself then makes the result, error messages included.
[[nodiscard]] lval* builtin_on_values(builtin_fn fn, const lval* const* v, std::int32_t n) {
    if (fn == builtin_add || fn == builtin_sub || fn == builtin_mul || fn == builtin_div ||
        fn == builtin_pow) {
        if (n == 0 || !all_of_kind(v, n, kind_numeric)) {
            return nullptr;
        }
        const int code = fn == builtin_add   ? op_add
                         : fn == builtin_sub ? op_sub
                         : fn == builtin_mul ? op_mul
                         : fn == builtin_div ? op_div
                                             : op_pow;
        return arithmetic(v, n, code);
    }
    if (fn == builtin_comp_gt || fn == builtin_comp_lt || fn == builtin_comp_ge ||
        fn == builtin_comp_le) {
        if (n != 2 || v[0]->kind != kind_numeric || v[1]->kind != kind_numeric) {
            return nullptr;
        }
        const double x = v[0]->number;
        const double y = v[1]->number;
        return number_of(fn == builtin_comp_gt   ? x > y
                         : fn == builtin_comp_lt ? x < y
                         : fn == builtin_comp_ge ? x >= y
                                                 : x <= y);
    }
    if (fn == builtin_comp_eq || fn == builtin_comp_neq) {
        if (n != 2) {
            return nullptr;
        }
        return number_of(lval_equal(v[0], v[1]) == (fn == builtin_comp_eq));
    }
    if (fn == builtin_head || fn == builtin_tail) {
        if (n != 1) {
            return nullptr;
        }
        if (v[0]->kind == kind_string) {
            return byte_of(v[0]->text, fn == builtin_tail);
        }
        if (v[0]->kind != kind_q_expression || v[0]->count == 0) {
            return nullptr;
        }
        return head_or_tail_copy(v[0], fn == builtin_tail);
    }
    if (fn == builtin_logical_and || fn == builtin_logical_or || fn == builtin_logical_not) {
        if (n != (fn == builtin_logical_not ? 1 : 2) || !all_of_kind(v, n, kind_numeric)) {
            return nullptr;
        }
        const bool x = is_true(v[0]->number);
        const bool y = n == 2 && is_true(v[1]->number);
        return number_of(fn == builtin_logical_and  ? x && y
                         : fn == builtin_logical_or ? x || y
                                                    : !x);
    }
    if (fn == builtin_join && n > 0 && all_of_kind(v, n, kind_string)) {
        return joined_strings(v, n);
    }
    return nullptr;
}

// builtin_on_values, and if and eval, on the slots; a list of one's own is cut down in place.
[[nodiscard]] lval* builtin_on_slots(lenv* env, builtin_fn fn, slot* a, std::int32_t n) {
    if (fn == builtin_if) {
        if (n != 3 || a[0].kind != kind_numeric || a[1].kind != kind_q_expression ||
            a[2].kind != kind_q_expression) {
            return nullptr;
        }
        const std::int32_t chosen = is_true(a[0].v->number) ? 1 : 2;
        release(a[0]); // before the branch, so a deep recursion holds no untaken branches
        release(a[3 - chosen]);
        return eval_branch(env, a[chosen]);
    }
    if (fn == builtin_eval) {
        if (n != 1 || a[0].kind != kind_q_expression) {
            return nullptr;
        }
        return eval_branch(env, a[0]);
    }
    if ((fn == builtin_head || fn == builtin_tail) && n == 1 && a[0].owned != nullptr &&
        a[0].kind == kind_q_expression && a[0].v->count > 0) {
        return head_or_tail_in_place(take(a[0]), fn == builtin_tail);
    }
    constexpr std::int32_t most = 8;
    if (n > most) {
        return nullptr;
    }
    const lval* v[most] = {};
    for (std::int32_t k = 0; k < n; ++k) {
        v[k] = a[k].v;
    }
    return builtin_on_values(fn, v, n);
}

// The argument list a host function takes over; null when memory ran out while it was made,
// since copies made short of memory may be incomplete.
[[nodiscard]] lval* args_of(slot* a, std::int32_t n) {
    lval* args = lval_s_expr();
    if (n > 0) {
        args->items =
            static_cast<lval**>(vorx::mem_alloc(sizeof(lval*) * static_cast<std::size_t>(n)));
        if (args->items != nullptr) {
            for (std::int32_t k = 0; k < n; ++k) {
                args->items[k] = take(a[k]);
            }
            args->count = n;
        }
    }
    if (vorx::mem_exhausted()) {
        lval_delete(args);
        return nullptr;
    }
    return args;
}

[[nodiscard]] lval* call_lambda(lenv* env, const lval_func* fn, slot* a, std::int32_t n) {
    const lval* params = fn->params;
    const long param_count = params != nullptr ? params->count : 0;
    if (param_count > n) {
        return lval_err_detail(err_syntax,
                               "lambda: insufficient arguments. Expected %ld got %ld",
                               param_count,
                               static_cast<long>(n));
    }
    lenv* scope = lenv_call_scope(fn->scope, params, fn->rest);
    for (std::int32_t k = 0; k < param_count; ++k) {
        lenv_put_owned(scope, params->items[k], take(a[k]));
    }
    if (fn->rest != nullptr) {
        lval* extra = lval_q_expr();
        for (auto k = static_cast<std::int32_t>(param_count); k < n; ++k) {
            lval_add(extra, take(a[k]));
        }
        lenv_put_owned(scope, fn->rest, extra);
    }
    release_all(a, n);   // arguments past the parameters
    scope->parent = env; // names are resolved where the call happens
    lenv_frame frame{};
    lenv_frame_enter(&frame, scope);
    // The body is evaluated as the only item of an S-expression, which counts towards the bound.
    lval* x = nullptr;
    if (must_stop()) {
        x = stop_error();
    } else {
        ++eval_depth;
        x = fn->body != nullptr ? eval_value(scope, fn->body) : lval_s_expr();
        if (--eval_depth == 0) {
            x = outermost_done(x);
        }
    }
    lenv_frame_leave(&frame);
    lenv_call_done(scope);
    return x;
}

// A list of a built-in's name and up to three symbols or literals, computed straight from the
// values when builtin_on_values can: nothing in such a list changes anything, so the values may
// be looked at where they are. Null otherwise, having changed nothing.
[[nodiscard]] lval* eval_plain_call(const lenv* env, const lval* list) {
    const std::int32_t n = list->count;
    if (n < 2 || n > 4 || list->items[0]->kind != kind_symbol) {
        return nullptr;
    }
    for (std::int32_t k = 1; k < n; ++k) {
        if (list->items[k]->kind == kind_s_expression) {
            return nullptr;
        }
    }
    const symtab* b = lenv_find(env, list->items[0]->text);
    if (b == nullptr || b->value == nullptr || b->value->kind != kind_function ||
        b->value->fun == nullptr || b->value->fun->builtin == nullptr) {
        return nullptr;
    }
    const lval* v[3] = {};
    for (std::int32_t k = 1; k < n; ++k) {
        const lval* item = list->items[k];
        switch (item->kind) {
        case kind_symbol: {
            const symtab* a = lenv_find(env, item->text);
            if (a == nullptr || a->value == nullptr) {
                return nullptr;
            }
            v[k - 1] = a->value;
            break;
        }
        case kind_error:
        case kind_numeric:
        case kind_function:
        case kind_s_expression:
        case kind_q_expression:
        case kind_exit:
        case kind_string:
        case kind_ok: v[k - 1] = item; break;
        }
        if (v[k - 1]->kind == kind_error || v[k - 1]->kind == kind_exit) {
            return nullptr;
        }
    }
    return builtin_on_values(b->value->fun->builtin, v, n - 1);
}

// (if c {...} {...}) with literal branches, the shape of nearly every conditional: the branch
// is chosen and evaluated without slots. Null when the list is of another shape or its head is
// not the built-in if, having changed nothing.
[[nodiscard]] lval* eval_plain_if(lenv* env, const lval* list) {
    if (list->count != 4 || list->items[0]->kind != kind_symbol ||
        list->items[2]->kind != kind_q_expression || list->items[3]->kind != kind_q_expression) {
        return nullptr;
    }
    const symtab* b = lenv_find(env, list->items[0]->text);
    if (b == nullptr || b->value == nullptr || b->value->kind != kind_function ||
        b->value->fun == nullptr || b->value->fun->builtin != builtin_if) {
        return nullptr;
    }
    // The condition; only literals follow it, so a bound value stays as it is.
    const lval* item = list->items[1];
    const lval* cond = item;
    lval* owned = nullptr;
    if (item->kind == kind_symbol) {
        const symtab* c = lenv_find(env, item->text);
        if (c == nullptr || c->value == nullptr) {
            return unbound(item->text);
        }
        cond = c->value;
    } else if (item->kind == kind_s_expression) {
        owned = eval_counted(env, item, nullptr);
        cond = owned;
    }
    if (cond->kind == kind_error || cond->kind == kind_exit) {
        return owned != nullptr ? owned : lval_copy(cond);
    }
    if (cond->kind != kind_numeric) { // the built-in's own error
        lval* args = lval_s_expr();
        lval_add(args, owned != nullptr ? owned : lval_copy(cond));
        lval_add(args, lval_copy(list->items[2]));
        lval_add(args, lval_copy(list->items[3]));
        return builtin_if(env, args);
    }
    const lval* branch = is_true(cond->number) ? list->items[2] : list->items[3];
    lval_delete(owned);
    return eval_counted(env, branch, nullptr);
}

lval* eval_list(lenv* env, const lval* list, lval* owner) {
    const std::int32_t n = list->count;
    if (n == 1) { // the one item's value, never applied
        lval* item = list->items[0];
        switch (item->kind) {
        case kind_symbol: return lookup_copy(env, item->text);
        case kind_s_expression: return eval_counted(env, item, owner != nullptr ? item : nullptr);
        case kind_error:
        case kind_numeric:
        case kind_function:
        case kind_q_expression:
        case kind_exit:
        case kind_string:
        case kind_ok: break;
        }
        if (owner != nullptr) {
            owner->items[0] = nullptr;
            return item;
        }
        return lval_copy(item);
    }
    if (lval* x = eval_plain_call(env, list)) {
        return x;
    }
    if (lval* x = eval_plain_if(env, list)) {
        return x;
    }
    // Evaluating a symbol or a literal changes nothing, so the bindings seen by the items after
    // the last S-expression stay as they are until the call: those may be borrowed.
    std::int32_t last_call = -1;
    for (std::int32_t k = 0; k < n; ++k) {
        if (list->items[k]->kind == kind_s_expression) {
            last_call = k;
        }
    }
    slots held(n);
    slot* s = held.get();
    if (s == nullptr) {
        return stop_error();
    }
    std::int32_t stop = -1;
    for (std::int32_t k = 0; k < n; ++k) {
        lval* item = list->items[k];
        slot& x = s[k];
        x = slot{nullptr, nullptr, kind_ok, nullptr, false, false};
        switch (item->kind) {
        case kind_symbol: {
            const symtab* b = lenv_find(env, item->text);
            if (b == nullptr || b->value == nullptr) {
                x.owned = unbound(item->text);
                x.v = x.owned;
                break;
            }
            const lval* v = b->value;
            const bool function = v->kind == kind_function && v->fun != nullptr;
            if (function && v->fun->builtin == nullptr && k == 0) {
                pins.pin(v);
                x.pinned = true;
                x.v = v;
            } else if (k > last_call) {
                x.v = v;
                x.bound = true;
            } else if (function && v->fun->builtin != nullptr && k == 0) {
                x.kind = kind_function; // only the host function is needed later
                x.builtin = v->fun->builtin;
                continue;
            } else {
                x.owned = lval_copy(v);
                x.v = x.owned;
            }
            break;
        }
        case kind_s_expression:
            x.owned = eval_counted(env, item, owner != nullptr ? item : nullptr);
            x.v = x.owned;
            break;
        case kind_error:
        case kind_numeric:
        case kind_function:
        case kind_q_expression:
        case kind_exit:
        case kind_string:
        case kind_ok:
            if (owner != nullptr) {
                x.owned = item;
                owner->items[k] = nullptr;
            }
            x.v = item;
            break;
        }
        x.kind = x.v->kind;
        if (x.kind == kind_function && x.v->fun != nullptr) {
            x.builtin = x.v->fun->builtin;
        } else if ((x.kind == kind_error || x.kind == kind_exit) && stop < 0) {
            stop = k;
        }
    }

    // The first error or exit value, by position, is the result.
    lval* result = stop >= 0 ? take(s[stop]) : nullptr;
    if (result == nullptr && vorx::mem_exhausted()) {
        result = stop_error(); // the items may be incomplete: nothing is applied to them
    }
    if (result == nullptr) {
        if (n == 0) {
            result = lval_s_expr();
        } else if (n == 1) {
            result = take(s[0]);
        } else if (s[0].kind != kind_function) {
            result = lval_err_detail(err_invalid_operator,
                                     "First element is not %s got %s",
                                     "Function",
                                     lval_str_name(s[0].kind));
        } else if (s[0].builtin != nullptr) {
            result = builtin_on_slots(env, s[0].builtin, s + 1, n - 1);
            if (result == nullptr) {
                lval* args = args_of(s + 1, n - 1);
                result = args != nullptr ? s[0].builtin(env, args) : stop_error();
            }
        } else if (s[0].v->fun == nullptr) {
            lval* args = args_of(s + 1, n - 1);
            result =
                args != nullptr ? lval_call(env, const_cast<lval*>(s[0].v), args) : stop_error();
        } else {
            result = call_lambda(env, s[0].v->fun, s + 1, n - 1);
        }
    }
    release_all(s, n);
    return result;
}

// eval without a step budget.
[[nodiscard]] lval* eval_fast(lenv* env, lval* v) {
    switch (v->kind) {
    case kind_symbol: {
        lval* x = lookup_copy(env, v->text);
        lval_delete(v);
        return x;
    }
    case kind_s_expression: {
        if (v->count == 0 && !must_stop()) {
            return v; // the empty list evaluates to itself
        }
        lval* x = eval_counted(env, v, v);
        lval_delete(v);
        return x;
    }
    case kind_error:
    case kind_numeric:
    case kind_function:
    case kind_q_expression:
    case kind_exit:
    case kind_string:
    case kind_ok: break;
    }
    return v;
}

} // namespace

namespace {

[[nodiscard]] lval* eval_any(lenv* env, lval* v) {
    if (step_budget_set) {
        if (steps_left == 0) {
            lval_delete(v);
            return eval_abort(budget_error());
        }
        --steps_left;
    } else {
        return eval_fast(env, v);
    }
    switch (v->kind) {
    case kind_symbol: {
        if (step_budget_set) {
            return budgeted_lookup(env, v);
        }
        lval* x = lenv_get(env, v);
        lval_delete(v);
        return x;
    }
    case kind_s_expression: {
        if (must_stop()) {
            lval_delete(v);
            return stop_error();
        }
        ++eval_depth;
        lval* x = eval_s_expr(env, v);
        if (--eval_depth == 0) {
            x = outermost_done(x);
        }
        return x;
    }
    case kind_error:
    case kind_numeric:
    case kind_function:
    case kind_q_expression:
    case kind_exit:
    case kind_string:
    case kind_ok: return v;
    }
    return v;
}

// An evaluation that a Ctrl-C reached ends with the interrupt's error, whatever it came to: a
// request that arrives after the last S-expression was begun would otherwise go unanswered.
[[nodiscard]] lval* unless_interrupted(lval* x) {
    if (interrupt_requested == 0 || x->kind == kind_error) {
        return x;
    }
    lval_delete(x);
    return interrupted_error();
}

} // namespace

lval* eval(lenv* env, lval* v) {
    return unless_interrupted(eval_any(env, v));
}

lval* eval_s_expr(lenv* env, lval* v) {
    for (std::int32_t i = 0; i < v->count; ++i) {
        v->items[i] = eval(env, v->items[i]);
    }
    for (std::int32_t i = 0; i < v->count; ++i) {
        if (v->items[i]->kind == kind_error) {
            return lval_take(v, i);
        }
        if (v->items[i]->kind == kind_exit) {
            lval* x = lval_copy(v->items[i]);
            lval_delete(v);
            return x;
        }
    }
    if (v->count == 0) {
        return v;
    }
    if (v->count == 1) {
        return lval_take(v, 0);
    }
    if (vorx::mem_exhausted()) { // the items may be incomplete: nothing is applied to them
        lval_delete(v);
        return stop_error();
    }
    lval* f = lval_pop(v, 0);
    if (f->kind != kind_function) {
        lval* e = lval_err_detail(err_invalid_operator,
                                  "First element is not %s got %s",
                                  "Function",
                                  lval_str_name(f->kind));
        lval_delete(f);
        lval_delete(v);
        return e;
    }
    // A call evaluates a fresh copy of the lambda's body.
    if (step_budget_set && f->fun->builtin == nullptr &&
        !take_steps(copy_steps(f->fun->body, steps_left) + 1)) {
        lval_delete(f);
        lval_delete(v);
        return eval_abort(budget_error());
    }
    lval* result = lval_call(env, f, v);
    lval_delete(f);
    return result;
}

bool eval_is_aborted() {
    return eval_aborted || interrupt_requested != 0;
}

void eval_interrupt() {
    interrupt_requested = 1;
}

void eval_clear_interrupt() {
    interrupt_requested = 0;
}

void lval_delete_bound(lval* v) {
    if (v != nullptr && v->kind == kind_function && pins.defer(v)) {
        return; // still running: its last call deletes it
    }
    lval_delete(v);
}

void eval_set_step_budget(std::uint64_t steps) {
    step_budget_set = steps != 0;
    steps_left = steps;
}

lval* eval_memory_error() {
    return lval_err_detail(err_runtime, "Out of memory");
}

lval* eval_abort(lval* e) {
    if (eval_depth > 0) { // at the top there is nothing left to unwind
        eval_aborted = true;
    }
    return e;
}
