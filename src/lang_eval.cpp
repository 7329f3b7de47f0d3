// Evaluation: one evaluator behind eval, eval_s_expr, lval_call and the built-ins, with the
// depth bound and the step budget.
#include <pthread.h>
#if defined(__EMSCRIPTEN__)
#include <emscripten/stack.h>
#endif

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "eval_internal.h"
#include "lang.h"
#include "lenv.h"
#include "lval.h"
#include "memory.h"

constinit interp default_interp{};

namespace {

// Stack kept free below the deepest evaluation, for what runs there without a level of its own:
// printing, comparing, copying and deleting nested values, and parsing a loaded file. A quarter
// of a smaller stack, so that evaluation on any thread, the main one included, stops at the
// stack it has.
constexpr std::size_t stack_reserve = std::size_t{4} << 20;

// Text bytes that count as one step when a value is copied.
constexpr std::uint64_t text_bytes_per_step = 64;

[[nodiscard]] lval* calls_error() {
    return lval_err_detail(err_runtime, "Maximum call depth of %d exceeded", max_call_depth);
}

[[nodiscard]] lval* stack_error(const interp& st) {
    return lval_err_detail(err_runtime, "Stack exhausted at call depth %d", st.calls);
}

[[nodiscard]] lval* budget_error() {
    return lval_err_detail(err_runtime, "Evaluation step budget exhausted");
}

[[nodiscard]] lval* interrupted_error() {
    return eval_abort(lval_err_detail(err_runtime, "Interrupted"));
}

// Starts the unwinding for a bound that was hit: every level still unwinding gives its error.
[[nodiscard, gnu::cold]] lval* bound_hit(interp& st, stop_reason why) {
    if (st.depth > 0 && !st.aborted) { // at the top there is nothing left to unwind
        st.aborted = true;
        st.stopped_by = why;
    }
    return why == stop_calls ? calls_error() : stack_error(st);
}

// The lowest address this thread's evaluation may reach, found when the outermost evaluation
// starts on a thread other than the last one.
[[gnu::noinline, gnu::cold]] void find_stack_floor(interp& st) {
#if defined(__EMSCRIPTEN__)
    // One thread, whose stack the runtime knows (the system's thread calls say nothing there).
    if (!st.stack_known) {
        st.stack_known = true;
        const std::size_t size = emscripten_stack_get_base() - emscripten_stack_get_end();
        const std::size_t reserve = size / 4 < stack_reserve ? size / 4 : stack_reserve;
        st.stack_floor = reinterpret_cast<const char*>(emscripten_stack_get_end() + reserve);
    }
    return;
#endif
    const pthread_t self = pthread_self();
    if (st.stack_known && pthread_equal(st.stack_thread, self) != 0) {
        return;
    }
    st.stack_known = true;
    st.stack_thread = self;
    st.stack_floor = nullptr;
    pthread_attr_t attr;
    if (pthread_getattr_np(self, &attr) != 0) {
        return;
    }
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr) {
        const std::size_t reserve = size / 4 < stack_reserve ? size / 4 : stack_reserve;
        st.stack_floor = static_cast<const char*>(low) + reserve;
    }
    pthread_attr_destroy(&attr);
}

[[nodiscard]] bool stack_low(const interp& st) {
    const auto* here = static_cast<const char*>(__builtin_frame_address(0));
    return st.stack_floor != nullptr && here < st.stack_floor;
}

// The error of a level that could not be entered: memory that ran out (memory.h), a Ctrl-C
// (eval_interrupt), the stack, or the bound an evaluation unwinding was stopped by.
[[nodiscard, gnu::cold]] lval* stop_error() {
    interp& st = vx();
    if (vorx::mem_exhausted()) {
        return eval_abort(eval_memory_error());
    }
    if (st.interrupted != 0) {
        return interrupted_error();
    }
    if (st.aborted && st.stopped_by == stop_calls) {
        return calls_error();
    }
    return bound_hit(st, stop_stack);
}

[[gnu::noinline, gnu::cold]] void poll_host(interp& st) {
    st.poll_countdown = st.poll_levels;
    st.poll();
}

// The host's poll, when its countdown ends, and its bound on levels: whether `levels` more may be
// entered. Only a host that set either comes here; inline, as such a host takes it every level.
[[nodiscard, gnu::always_inline]] inline bool host_allows(interp& st, std::int32_t levels) {
    if (st.poll != nullptr && --st.poll_countdown == 0) [[unlikely]] {
        poll_host(st);
    }
    return st.depth <= st.level_limit - levels;
}

// One level of nested evaluation, for as long as it lives. Levels are not bounded in number,
// only by the stack they take. When a bound is hit, evaluation is aborted until the outermost
// level has returned, so that the rest of the work in flight is skipped: without that every
// pending sibling would run into the bound again, and programs that branch on the way down would
// take exponential time.
class depth_guard {
  public:
    // Levels is 2 for a lambda's body, which the call evaluates as the only item of an
    // S-expression: the two levels are entered at once.
    explicit depth_guard(interp& st, std::int32_t levels = 1)
        : st_(st), outermost_(st.depth == 0), levels_(enter(st, levels) ? levels : 0) {}
    ~depth_guard() {
        if (levels_ > 0 && (st_.depth -= levels_) == 0) {
            st_.aborted = false;
            st_.stopped_by = stop_none;
        }
    }
    depth_guard(const depth_guard&) = delete;
    depth_guard& operator=(const depth_guard&) = delete;

    [[nodiscard]] bool entered() const {
        return levels_ > 0;
    }

    // The result of the level: an outermost evaluation during which memory ran out ends with
    // that error whatever it made, and the memory mark is cleared for the next.
    [[nodiscard]] lval* done(lval* x) const {
        if (outermost_ && vorx::mem_exhausted()) {
            lval_delete(x);
            x = eval_memory_error();
            vorx::mem_recover();
        }
        return x;
    }

  private:
    [[nodiscard]] static bool enter(interp& st, std::int32_t levels) {
        if (st.depth == 0) {
            find_stack_floor(st);
        }
        if (st.host_hooks && !host_allows(st, levels)) [[unlikely]] {
            return false;
        }
        if (st.aborted || stack_low(st) || vorx::mem_exhausted() || st.interrupted != 0) {
            return false;
        }
        st.depth += levels;
        return true;
    }

    interp& st_;
    bool outermost_;
    std::int32_t levels_;
};

[[nodiscard]] bool take_steps(interp& st, std::uint64_t n) {
    if (n > st.steps_left) {
        st.steps_left = 0;
        return false;
    }
    st.steps_left -= n;
    return true;
}

[[nodiscard]] std::uint64_t text_steps(const char* text) {
    return text != nullptr ? std::strlen(text) / text_bytes_per_step : 0;
}

// The steps a copy of v stands for: one per value record past the first, in lists and in a
// lambda's parameters, body and bindings, and one per 64 bytes of text. Values are shared now,
// but the budget still counts what a copy would cost, so that it bounds the memory a program may
// come to hold by copies of its own making. Counting stops once it exceeds cap.
[[nodiscard]] std::uint64_t count_copy_steps(const lval* v, std::uint64_t cap);

// count_copy_steps; a value too large to count for want of memory is over any budget.
[[nodiscard]] std::uint64_t copy_steps(const lval* v, std::uint64_t cap) {
    try {
        return count_copy_steps(v, cap);
    } catch (const std::bad_alloc&) {
        vorx::mem_ran_out();
        return UINT64_MAX;
    }
}

[[nodiscard]] std::uint64_t count_copy_steps(const lval* v, std::uint64_t cap) {
    switch (v->kind) { // a value of one record, the commonest, without the walk
    case kind_numeric:
    case kind_exit:
    case kind_ok: return 0;
    case kind_symbol:
    case kind_string: return text_steps(v->text);
    case kind_error: return text_steps(v->detail);
    case kind_function:
        if (v->fun->builtin != nullptr) {
            return 0;
        }
        break;
    case kind_s_expression:
    case kind_q_expression:
        if (v->count == 0) {
            return 0;
        }
        break;
    }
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

// One evaluation step; under a budget that has run out, the error that unwinds.
[[nodiscard]] bool step(interp& st) {
    return !st.budget_set || take_steps(st, 1);
}

// The value of a name. Under a budget a lookup also pays for every environment it passes on the
// way up the chain and for the copy it stands for.
[[nodiscard]] lval* lookup(interp& st, lenv* env, const lval* symbol) {
    const symtab* b = symbol->text != nullptr ? lenv_lookup(env, lval_name(symbol)) : nullptr;
    const lval* value = b != nullptr ? b->value : nullptr;
    lval* x = value != nullptr          ? lval_ref(value)
              : symbol->text == nullptr ? lval_err_detail(err_invalid_operator, "Expected symbol")
                                        : lenv_unbound(symbol->text);
    if (st.budget_set && symbol->text != nullptr) {
        const std::uint64_t passed = lenv_distance(env, symbol->text);
        if (!take_steps(st, passed) || !take_steps(st, copy_steps(x, st.steps_left))) {
            lval_delete(x);
            return eval_abort(budget_error());
        }
    }
    return x;
}

// Evaluated items: a few on the stack, more on the heap.
class item_values {
  public:
    // None (null) when memory has run out.
    explicit item_values(std::int32_t n)
        : data_(n <= local_count ? local_
                                 : static_cast<lval**>(vorx::mem_alloc(
                                       sizeof(lval*) * static_cast<std::size_t>(n)))) {}
    ~item_values() {
        if (data_ != local_) {
            vorx::mem_free(data_);
        }
    }
    item_values(const item_values&) = delete;
    item_values& operator=(const item_values&) = delete;

    [[nodiscard]] lval** get() const {
        return data_;
    }

  private:
    static constexpr std::int32_t local_count = 4; // the head and three arguments
    lval* local_[local_count];
    lval** data_;
};

// A built-in applied to its evaluated arguments, which it takes over: through its core c when it
// is one of the registered ones, else through its host function fn.
[[nodiscard]] lval*
apply_builtin(lenv* env, builtin_fn fn, const builtin_core* c, lval** v, std::int32_t n) {
    if (c != nullptr) {
        return builtin_run(c, env, v, n);
    }
    // Someone else's host function gets a list that shares nothing, as it may change it.
    lval* args = lval_s_expr();
    if (n > 0) {
        args->items =
            static_cast<lval**>(vorx::mem_alloc(sizeof(lval*) * static_cast<std::size_t>(n)));
        if (args->items == nullptr) {
            drop(v, n);
        } else {
            for (std::int32_t k = 0; k < n; ++k) {
                args->items[k] = lval_detach(v[k]);
            }
            args->count = n;
        }
    }
    if (vorx::mem_exhausted()) { // copies made short of memory may be incomplete
        lval_delete(args);
        return stop_error();
    }
    return fn(env, args);
}

[[nodiscard]] lval* eval_list(interp& st, lenv* env, const lval* list, lenv* tail);

// What eval_list gives, instead of a value, for a call that is to take the place of the call
// whose body it ends (st.tail_fn, st.tail_args): seen only by that call, never as a value.
constinit lval tail_call_mark{};

// Whether evaluation must stop where a level would be entered, stack aside: eval_list checks
// this where it goes on with a list of its own in place of entering a level for it.
[[nodiscard]] bool must_stop(const interp& st) {
    return st.aborted || vorx::mem_exhausted() || st.interrupted != 0;
}

// A lambda's body evaluated in the scope of a call, as the only item of an S-expression (which
// takes a step and a level of its own). With `tail` set, a call the body ends with may come
// back as tail_call_mark instead, to be made in this call's place.
[[nodiscard, gnu::always_inline]] inline lval*
run_body(interp& st, lenv* scope, const lval_func* fn, name_entry* only, bool tail) {
    call_frame frame{};
    lenv_frame_enter(&frame, scope, only);
    lval* x = nullptr;
    if (!st.budget_set && fn->body != nullptr && fn->body->kind == kind_s_expression) {
        // Both levels and both steps at once: there is no budget to count the steps.
        const depth_guard levels(st, 2);
        x = levels.entered() ? eval_list(st, scope, fn->body, tail ? scope : nullptr)
                             : stop_error();
        if (x != &tail_call_mark) {
            x = levels.done(x);
        }
    } else if (!step(st)) {
        x = eval_abort(budget_error());
    } else {
        const depth_guard level(st);
        if (!level.entered()) {
            x = stop_error();
        } else {
            x = level.done(fn->body != nullptr ? eval_value(scope, fn->body) : lval_s_expr());
        }
    }
    lenv_frame_leave(&frame);
    return x;
}

// Binds fn's parameters in scope to the arguments v[0..n), which it takes over: each parameter
// to the argument in its place, and for a variadic lambda its rest marker to a Q-expression of
// the arguments after them; the others are deleted. With `ready`, scope holds the one
// parameter's binding already, with no value yet. With too few arguments it binds nothing and
// gives the error, the arguments deleted; null otherwise.
[[nodiscard, gnu::always_inline]] inline lval*
bind_arguments(lenv* scope, const lval_func* fn, lval** v, std::int32_t n, bool ready) {
    const lval* params = fn->params;
    const std::int32_t param_count = params != nullptr ? params->count : 0;
    if (param_count > n) [[unlikely]] {
        drop(v, n);
        return lval_err_detail(err_syntax,
                               "lambda: insufficient arguments. Expected %ld got %ld",
                               static_cast<long>(param_count),
                               static_cast<long>(n));
    }
    if (ready) {
        scope->bindings[0]->value = v[0];
        drop(v + 1, n - 1);
        return nullptr;
    }
    for (std::int32_t k = 0; k < param_count; ++k) {
        lenv_put_owned(scope, params->items[k], v[k]);
    }
    if (fn->rest != nullptr) {
        lval* extra = lval_q_expr();
        for (std::int32_t k = param_count; k < n; ++k) {
            lval_add(extra, v[k]);
        }
        lenv_put_owned(scope, fn->rest, extra);
    } else {
        drop(v + param_count, n - param_count);
    }
    return nullptr;
}

// One call of fn on v[0..n), taken, from env: the parameters bound in a scope of the call's own,
// the body run there, the scope given back.
[[nodiscard, gnu::always_inline]] inline lval*
call_once(interp& st, lenv* env, const lval_func* fn, lval** v, std::int32_t n) {
    // A call evaluates the body as if it were a fresh copy, and pays for one.
    if (st.budget_set && !take_steps(st, copy_steps(fn->body, st.steps_left) + 1)) {
        drop(v, n);
        return eval_abort(budget_error());
    }
    bool ready = false;
    lenv* scope = lenv_call_scope(fn->scope, fn->params, fn->rest, &ready);
    if (lval* e = bind_arguments(scope, fn, v, n, ready)) {
        lenv_call_done(scope, nullptr);
        return e;
    }
    name_entry* only = ready ? lval_name(fn->params->items[0]) : nullptr;
    scope->parent = env; // names are resolved where the call happens
    lval* x = run_body(st, scope, fn, only, true);
    lenv_call_done(scope, only);
    return x;
}

// The call of fn on v[0..n), taken, from env, and every call that takes its place in turn: a
// call the body ends with that binds every name of the body's scope comes back here (eval_list
// decides), made after that scope has gone, so that a loop written as such calls runs in
// constant stack and memory. Each still counts as nested in the one it replaced.
[[nodiscard, gnu::always_inline]] inline lval*
call_lambda(interp& st, lenv* env, const lval_func* fn, lval** v, std::int32_t n) {
    func_block* held = nullptr; // the function of a call that took another's place
    std::int32_t calls = 0;
    lval* x = nullptr;
    for (;;) {
        if (st.calls >= max_call_depth) {
            drop(v, n);
            x = bound_hit(st, stop_calls);
            break;
        }
        ++st.calls;
        ++calls;
        x = call_once(st, env, fn, v, n);
        if (x != &tail_call_mark) {
            break;
        }
        if (held != nullptr) {
            lval_release_fun(held);
        }
        held = st.tail_fn;
        st.tail_fn = nullptr;
        fn = held->fun;
        v = st.tail_args; // bound by call_once before anything can pass another call here
        n = st.tail_count;
    }
    if (held != nullptr) {
        lval_release_fun(held);
    }
    st.calls -= calls;
    return x;
}

// Whether a call of g binds every name that scope binds: from that call on, a lookup of any of
// them finds g's binding first, and nothing else can reach the scope, so it may go.
[[nodiscard, gnu::noinline]] bool binds_all_of(const lval_func* g, const lenv* scope) {
    for (std::uint64_t k = 0; k < scope->binding_count; ++k) {
        const char* name = scope->bindings[k]->name;
        bool bound =
            g->rest != nullptr && g->rest->text != nullptr && std::strcmp(g->rest->text, name) == 0;
        for (std::int32_t i = 0; !bound && g->params != nullptr && i < g->params->count; ++i) {
            const lval* p = g->params->items[i];
            bound = p->kind == kind_symbol && p->text != nullptr && std::strcmp(p->text, name) == 0;
        }
        if (!bound && (g->scope == nullptr || lenv_search(g->scope, name) == nullptr)) {
            return false;
        }
    }
    return true;
}

// Hands the call of the function held on v[0..n), taken, to the call whose place it takes;
// null, nothing done, when there is no memory for the arguments.
[[nodiscard, gnu::noinline]] lval*
pass_tail_call(interp& st, func_block* held, lval** v, std::int32_t n) {
    if (n > st.tail_capacity) {
        const std::int32_t capacity = n < 8 ? 8 : n;
        auto* args = static_cast<lval**>(
            vorx::mem_realloc(st.tail_args, sizeof(lval*) * static_cast<std::size_t>(capacity)));
        if (args == nullptr) {
            return nullptr;
        }
        st.tail_args = args;
        st.tail_capacity = capacity;
    }
    if (n > 0) {
        std::memcpy(st.tail_args, v, sizeof(lval*) * static_cast<std::size_t>(n));
    }
    st.tail_count = n;
    st.tail_fn = held;
    return &tail_call_mark;
}

// eval_value for an item of a list. Without a budget a name or a literal, the commonest items,
// is looked up or copied here without a call, and a nested list enters its level here.
[[nodiscard]] lval* eval_item(interp& st, lenv* env, const lval* x) {
    if (!st.budget_set) {
        if (x->kind == kind_s_expression) {
            const depth_guard level(st);
            return level.entered() ? level.done(eval_list(st, env, x, nullptr)) : stop_error();
        }
        if (x->kind == kind_numeric) {
            return lval_ref(x);
        }
        if (x->kind == kind_symbol && x->text != nullptr) {
            const symtab* b = lenv_lookup(env, lval_name(x));
            if (b != nullptr && b->value != nullptr) {
                return lval_ref(b->value);
            }
        }
    }
    return eval_value(env, x);
}

[[nodiscard]] bool stops(const lval* v) {
    return v->kind == kind_error || v->kind == kind_exit;
}

// The pure built-in on the values of the list's items past the first, when each is a name
// bound to a value or a literal, neither an error nor an exit; otherwise null, nothing done.
[[nodiscard, gnu::always_inline]] inline lval*
apply_pure(const lenv* env, const builtin_core* core, const lval* list) {
    const lval* args[4];
    const std::int32_t n = list->count - 1;
    for (std::int32_t k = 0; k < n; ++k) {
        const lval* item = list->items[k + 1];
        if (item->kind == kind_symbol) {
            if (item->text == nullptr) {
                return nullptr;
            }
            const symtab* b = lenv_lookup(env, lval_name(item));
            if (b == nullptr || b->value == nullptr) {
                return nullptr;
            }
            item = b->value;
        } else if (item->kind == kind_s_expression) {
            return nullptr;
        }
        if (stops(item)) {
            return nullptr;
        }
        args[k] = item;
    }
    return builtin_run_pure(core, args, n);
}

// The value of x when it applies a pure built-in to names and literals (as apply_pure takes
// them), without entering a level of its own; otherwise null, nothing done. Only where what comes
// next is checked against every bound in any case before anything else can happen (the branch
// of an if, taken up under must_stop; the body of a lambda, whose call and levels are checked),
// so that every bound still stops the evaluation at the same point.
[[nodiscard, gnu::noinline]] lval* pure_application(lenv* env, const lval* x) {
    if (x->kind != kind_s_expression || x->count < 2 || x->count > 5) {
        return nullptr;
    }
    const lval* first = x->items[0];
    if (first->kind != kind_symbol || first->text == nullptr) {
        return nullptr;
    }
    name_entry* name = lval_name(first);
    const symtab* b = lenv_lookup(env, name);
    if (b == nullptr || b->value == nullptr || b->value->kind != kind_function ||
        b->value->fun == nullptr) {
        return nullptr;
    }
    const builtin_core* core = b->value->fun->core;
    lval* v = core != nullptr && core->pure != nullptr ? apply_pure(env, core, x) : nullptr;
    if (v != nullptr && v->kind == kind_error) { // at a bound the level's own error comes first
        lval_delete(v);
        return nullptr;
    }
    return v;
}

// Whether a call of fn on n arguments enters the two levels of its body before anything else
// it does can be seen: the arguments fit its parameters, and its body is an S-expression.
[[nodiscard]] bool enters_body_next(const lval_func* fn, std::int32_t n) {
    return fn->rest == nullptr && fn->params != nullptr && fn->params->count == n &&
           fn->body != nullptr && fn->body->kind == kind_s_expression;
}

// The rest of eval_list: the items evaluated and the first applied to the others. `head` is
// the host function of a built-in named at the head of the list and `core` its core (null for
// someone else's), `held` the function record of a lambda named there (which this takes over),
// all found already; none for anything else.
[[nodiscard]] lval* eval_call(lenv* env,
                              const lval* list,
                              lenv* tail,
                              builtin_fn head,
                              const builtin_core* core,
                              func_block* held) {
    interp& st = vx();
    const std::int32_t n = list->count;
    item_values values(n);
    lval** v = values.get();
    if (v == nullptr) {
        if (held != nullptr) {
            lval_release_fun(held);
        }
        return stop_error();
    }
    v[0] = nullptr;
    const bool pure_items = held != nullptr && enters_body_next(held->fun, n - 1);
    std::int32_t stop_at = n; // the first error or exit by position
    for (std::int32_t k = head != nullptr || held != nullptr ? 1 : 0; k < n; ++k) {
        v[k] = pure_items ? pure_application(env, list->items[k]) : nullptr;
        if (v[k] == nullptr) {
            const lval* item = list->items[k];
            if (!st.budget_set && item->kind == kind_s_expression) {
                // eval_item's level entered here: a recursion through the arguments of calls
                // then takes no frame of eval_item's.
                const depth_guard level(st);
                v[k] =
                    level.entered() ? level.done(eval_list(st, env, item, nullptr)) : stop_error();
            } else {
                v[k] = eval_item(st, env, item);
            }
        }
        if (stop_at == n && v[k] != nullptr && stops(v[k])) {
            stop_at = k;
        }
    }
    if (stop_at < n) {
        lval* x = v[stop_at];
        v[stop_at] = nullptr;
        drop(v, n);
        if (held != nullptr) {
            lval_release_fun(held);
        }
        return x;
    }
    if (vorx::mem_exhausted()) { // the items may be incomplete: nothing is applied to them
        drop(v, n);
        if (held != nullptr) {
            lval_release_fun(held);
        }
        return stop_error();
    }
    if (head != nullptr) {
        return apply_builtin(env, head, core, v + 1, n - 1);
    }
    if (held != nullptr) {
        // The body's last call, binding all its scope binds: made in the place of the call.
        if (tail == env && binds_all_of(held->fun, env)) {
            if (lval* mark = pass_tail_call(st, held, v + 1, n - 1)) {
                return mark;
            }
        }
        lval* x = call_lambda(st, env, held->fun, v + 1, n - 1);
        lval_release_fun(held);
        return x;
    }
    lval* f = v[0];
    lval* x = nullptr;
    if (f->kind != kind_function || f->fun == nullptr) {
        drop(v + 1, n - 1);
        x = lval_err_detail(err_invalid_operator,
                            "First element is not %s got %s",
                            "Function",
                            lval_str_name(f->kind));
    } else if (f->fun->builtin != nullptr) {
        x = apply_builtin(env, f->fun->builtin, f->fun->core, v + 1, n - 1);
    } else {
        x = call_lambda(st, env, f->fun, v + 1, n - 1);
    }
    lval_delete(f);
    return x;
}

// An S-expression, within a level already entered: every item evaluated in order, the first
// error or exit by position the result, else the first item applied to the others. `tail`, when
// set, is the scope of the call whose body ends with this list: a call of a lambda here that
// binds every name of that scope is passed back to be made in that call's place
// (tail_call_mark). A list whose value is that of a list in it (the branch of an if, the only
// item) goes on with that list in place, taking no stack of its own.
[[nodiscard]] lval* eval_list(interp& st, lenv* env, const lval* list, lenv* tail) {
    for (;;) {
        const std::int32_t n = list->count;
        if (n == 0) {
            return lval_s_expr();
        }
        if (n == 1) { // the one item's value, never applied
            const lval* x = list->items[0];
            if (st.budget_set || x->kind != kind_s_expression) {
                return eval_item(st, env, x);
            }
            if (must_stop(st)) {
                return stop_error();
            }
            list = x;
            continue;
        }
        // The head of the list is looked up first, as it would be evaluated first. A built-in
        // there needs only its host function and a lambda only its function record, held for
        // the call, instead of a copy of the value.
        builtin_fn head = nullptr;
        const builtin_core* core = nullptr;
        func_block* held = nullptr;
        const lval* first = list->items[0];
        if (!st.budget_set && first->kind == kind_symbol && first->text != nullptr) {
            name_entry* name = lval_name(first);
            const symtab* b = lenv_lookup(env, name);
            if (b != nullptr && b->value != nullptr && b->value->kind == kind_function &&
                b->value->fun != nullptr) {
                head = b->value->fun->builtin;
                if (head == nullptr) {
                    held = lval_hold_fun(b->value);
                } else {
                    core = b->value->fun->core;
                }
            }
        }
        // A built-in that only looks at its arguments, applied to names and literals: nothing in
        // the list changes a binding, so the values are handed over where they are.
        if (core != nullptr && core->pure != nullptr && n <= 5) {
            if (lval* x = apply_pure(env, core, list)) {
                return x;
            }
        }
        // (if c {...} {...}), the shape of nearly every conditional: the branch chosen is
        // evaluated where it is, without copies of the two.
        if (n == 4 && core != nullptr && builtin_is_if(core) &&
            list->items[2]->kind == kind_q_expression &&
            list->items[3]->kind == kind_q_expression) {
            lval* c = pure_application(env, list->items[1]);
            if (c == nullptr) {
                c = eval_item(st, env, list->items[1]);
            }
            if (c->kind == kind_numeric) {
                const lval* branch = list->items[1 + if_choice(c->number)];
                lval_free(c);
                if (must_stop(st)) {
                    return stop_error();
                }
                list = branch;
                continue;
            }
            if (stops(c)) {
                return c;
            }
            // Not a number: the built-in itself makes the result, error message included.
            std::array<lval*, 3> args{c, lval_ref(list->items[2]), lval_ref(list->items[3])};
            return apply_builtin(env, head, core, args.data(), 3);
        }
        return eval_call(env, list, tail, head, core, held);
    }
}

} // namespace

lval* eval_value(lenv* env, const lval* x) {
    interp& st = vx();
    if (!step(st)) {
        return eval_abort(budget_error());
    }
    switch (x->kind) {
    case kind_symbol: return lookup(st, env, x);
    case kind_s_expression: {
        const depth_guard level(st);
        if (!level.entered()) {
            return stop_error();
        }
        return level.done(eval_list(st, env, x, nullptr));
    }
    case kind_error:
    case kind_numeric:
    case kind_function:
    case kind_q_expression:
    case kind_exit:
    case kind_string:
    case kind_ok: break;
    }
    return lval_ref(x);
}

lval* eval_as_s_expr(lenv* env, const lval* list) {
    interp& st = vx();
    if (!step(st)) {
        return eval_abort(budget_error());
    }
    const depth_guard level(st);
    if (!level.entered()) {
        return stop_error();
    }
    return level.done(eval_list(st, env, list, nullptr));
}

lval* eval_owned(lenv* env, lval* x) {
    lval* result = eval_value(env, x);
    lval_delete(x);
    return result;
}

namespace {

// An evaluation that a Ctrl-C reached ends with the interrupt's error, whatever it came to: a
// request that arrives after the last S-expression was begun would otherwise go unanswered.
[[nodiscard]] lval* unless_interrupted(lval* x) {
    if (vx().interrupted == 0 || x->kind == kind_error) {
        return x;
    }
    lval_delete(x);
    return interrupted_error();
}

[[nodiscard]] lval* eval_any(lenv* env, lval* v) {
    if (v->kind == kind_symbol || (v->kind == kind_s_expression && v->count > 0)) {
        return lval_detach(eval_owned(env, v));
    }
    // Everything else evaluates to itself, the empty list included, within the bounds.
    interp& st = vx();
    if (!step(st)) {
        lval_delete(v);
        return eval_abort(budget_error());
    }
    if (v->kind == kind_s_expression) {
        const depth_guard level(st);
        if (!level.entered()) {
            lval_delete(v);
            return stop_error();
        }
    }
    return v;
}

} // namespace

lval* eval(lenv* env, lval* v) {
    return unless_interrupted(eval_any(env, v));
}

lval* eval_unless_interrupted(lval* x) {
    return unless_interrupted(x);
}

lval* eval_s_expr(lenv* env, lval* v) {
    if (v->count == 0) {
        return v;
    }
    lval* x = eval_list(vx(), env, v, nullptr);
    lval_delete(v);
    return lval_detach(x);
}

lval* eval_apply(lenv* env, lval* f, lval* args) {
    if (f == nullptr || f->kind != kind_function || f->fun == nullptr) {
        lval_delete(args);
        return lval_err_detail(err_invalid_operator,
                               "First element is not %s got %s",
                               "Function",
                               f != nullptr ? lval_str_name(f->kind) : "nothing");
    }
    lval_func* fn = f->fun;
    if (fn->builtin != nullptr) {
        return fn->builtin(env, args);
    }
    // The function is the caller's own copy: its parameters are bound in its own scope.
    lval_own(f);
    fn = f->fun;
    if (fn->scope == nullptr) {
        fn->scope = lenv_new();
    }
    // The arguments, taken out of their list (detached: the scope outlives evaluation).
    std::int32_t n = 0;
    lval** v = nullptr;
    if (args != nullptr) {
        lval_detach(args);
        n = args->count;
        v = args->items;
        args->items = nullptr;
        args->count = 0;
        lval_delete(args);
    }
    lval* e = bind_arguments(fn->scope, fn, v, n, false);
    vorx::mem_free(v);
    if (e != nullptr) {
        return e;
    }
    fn->scope->parent = env; // names are resolved where the call happens
    interp& st = vx();
    if (st.calls >= max_call_depth) {
        return lval_detach(bound_hit(st, stop_calls));
    }
    // The scope is the function's own, which outlives the call: no call takes its place.
    ++st.calls;
    lval* x = run_body(st, fn->scope, fn, nullptr, false);
    --st.calls;
    return lval_detach(x);
}

bool eval_is_aborted() {
    return vx().aborted || vx().interrupted != 0;
}

void eval_interrupt() {
    vx().interrupted = 1;
}

void eval_clear_interrupt() {
    vx().interrupted = 0;
}

void eval_set_level_limit(std::int32_t levels) {
    interp& st = vx();
    st.level_limit = levels > 0 ? levels : std::numeric_limits<std::int32_t>::max();
    st.host_hooks = st.poll != nullptr || levels > 0;
}

void eval_set_poll(void (*poll)(), std::uint32_t levels) {
    interp& st = vx();
    st.poll = levels > 0 ? poll : nullptr;
    st.poll_levels = levels;
    st.poll_countdown = levels;
    st.host_hooks = st.poll != nullptr || st.level_limit < std::numeric_limits<std::int32_t>::max();
}

void eval_set_step_budget(std::uint64_t steps) {
    interp& st = vx();
    st.budget_set = steps != 0;
    st.steps_left = steps;
}

lval* eval_memory_error() {
    return lval_err_detail(err_runtime, "Out of memory");
}

lval* eval_abort(lval* e) {
    interp& st = vx();
    if (st.depth > 0) { // at the top there is nothing left to unwind
        st.aborted = true;
    }
    return e;
}
