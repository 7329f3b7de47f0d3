// Shared by lval.cpp, lenv.cpp, lang_eval.cpp and functions.cpp only: the interpreter's state,
// the sharing of values, the name index and the frames of running calls. Not part of the
// interface.
#pragma once

#include <pthread.h>

#include <cassert>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "lenv.h"
#include "lval.h"
#include "memory.h"

// Blocks of one size kept for reuse instead of going back to the C library, since values,
// functions, environments and bindings are made and dropped at a high rate while evaluating.
// They stay blocks of the record's size from vorx::mem_record, so a block released elsewhere with
// vorx::mem_free, or one handed in that never came from here, is no different. The blocks kept are
// never more than were in use at once, and none are kept while memory is exhausted, so that the
// memory of a runaway goes back. Sanitizer builds keep none, so that a use after free is still
// caught.
template <std::size_t Size>
class block_cache {
  public:
    [[nodiscard]] void* take() {
        if (top_ == nullptr) {
            return vorx::mem_record(Size);
        }
        node* n = top_;
        top_ = n->next;
        return n;
    }

    void give(void* p) {
        if (p == nullptr) {
            return;
        }
        if (!keep || vorx::mem_exhausted()) { // what an unwinding frees goes back for good
            vorx::mem_free(p);
            return;
        }
        auto* n = static_cast<node*>(p);
        n->next = top_;
        top_ = n;
    }

  private:
    struct node {
        node* next;
    };
    static_assert(Size >= sizeof(node));
#if defined(__SANITIZE_ADDRESS__)
    static constexpr bool keep = false;
#else
    static constexpr bool keep = true;
#endif

    node* top_ = nullptr;
};

// ---- sharing ----------------------------------------------------------------------------------
//
// A value record always has one holder, who may change its own fields (its kind, count, items
// pointer). What it points to may be shared with other records through lval::share, and is then
// read-only: lval_own makes it the holder's own before any change, copying it when others hold
// it too. Everything handed out through the specified interface owns all it points to
// (lval_detach), so sharing is never seen from outside evaluation.

struct lval_share {
    std::int32_t refs; // holders of the shared part
};

// The items of one or more lists: base[lo, hi) of an array of cap slots, owned here. A list
// sharing them sees a slice of them (its items point into base), which is how tail and head
// take no copy. The slots outside [lo, hi) are seen by no one, so a list whose slice reaches lo
// or hi may grow into them in place (lval_list_room) while the others go on seeing what they saw.
struct list_block : lval_share {
    lval** base;
    std::int32_t lo;
    std::int32_t hi;
    std::int32_t cap;
};

// A function record shared by function values (lval::fun), owned here.
struct func_block : lval_share {
    lval_func* fun;
};

// lval_ref for what is not a number.
[[nodiscard]] lval* lval_ref_compound(const lval* v);
// The function record of the function value v, held for a call: it stays alive when the binding
// that holds v gives v up (a function that redefines itself) until lval_release_fun.
[[nodiscard]] func_block* lval_hold_fun(const lval* v);
void lval_release_fun(func_block* b);
// The list of items [from, from + n) of the list v, sharing them; v is unchanged.
[[nodiscard]] lval* lval_slice(const lval* v, std::int32_t from, std::int32_t n);
// Makes what v points to v's own, so that it may be changed in place.
void lval_own(lval* v);
// Room in the list x for `front` more items before its own and `back` more after them: x's
// count grows by both and the new slots, x->items[0, front) and the last `back`, hold nothing
// yet; the caller fills every one of them before anything else looks at x. In place where x
// reaches an end of its items and there is room, and by half again otherwise, so that a list
// grown one item at a time at either end takes linear time. False when memory ran out (x then
// holds what it held, perhaps no longer shared).
[[nodiscard]] bool lval_list_room(lval* x, std::int32_t front, std::int32_t back);
// Takes back the room lval_list_room made in x, before any of it was filled.
void lval_list_unroom(lval* x, std::int32_t front, std::int32_t back);
// lval_own for v and everything in it: afterwards nothing of v is shared. Returns v.
lval* lval_detach(lval* v);

// ---- the name index --------------------------------------------------------------------------

// One name: every symbol evaluated and every binding refers to the entry of its name, so that a
// lookup needs neither hashing nor text comparison.
struct name_entry : lval_share { // refs: symbols and bindings referring to it
    char* name;                  // owned copy
    std::size_t length;
    std::uint64_t hash;
    // The innermost binding of the name among the scopes of the running calls (shallow
    // binding), or null: what a lookup from the innermost scope finds before the base.
    const symtab* top;
    // A binding of the name found in a root environment, kept until that binding goes.
    const lenv* cache_env;
    const symtab* cache_binding;
    // Call scopes of one binding of this name, their values deleted, for the next call that
    // binds the name; linked through their parent field.
    lenv* spare;
    std::int32_t spare_count;
};

// Open addressing over name_entry pointers; entries no one refers to are dropped when it grows.
struct name_table {
    name_entry** slots; // size entries, a power of two, at most a quarter of them used
    std::size_t size;
    std::size_t live;
};

// The entry of a name (a null name stands for the empty one), made when missing, or found only.
[[nodiscard]] name_entry* name_intern(const char* name);
[[nodiscard]] name_entry* name_find(const char* name);
// lval_name for a symbol that has no entry yet.
[[nodiscard]] name_entry* lval_name_new(const lval* symbol);
void name_release(name_entry* n);

// ---- environments and calls ------------------------------------------------------------------

// A call in progress. Frames nest like the calls; a shallow frame's bindings are in the name
// index (name_entry::top), the value each name had before saved for when the call ends.
struct call_frame {
    lenv* scope;
    call_frame* up;
    std::size_t saved; // the height of the saved bindings when the frame was entered
    bool shallow;
};

struct saved_binding {
    name_entry* name;
    const symtab* top;
};

// lenv_lookup past the name index and the root's cache.
[[nodiscard]] const symtab* lenv_lookup_walk(const lenv* e, name_entry* name);
// The environments a lookup of the name from e passes before the one that binds it.
[[nodiscard]] std::uint64_t lenv_distance(const lenv* e, const char* name);
// Binds symbol to value, which is taken over (deleted when symbol is not a symbol).
void lenv_put_owned(lenv* e, const lval* symbol, lval* value);

// The environment a call binds its parameters in: a copy of the lambda's own. The call hands it
// back with lenv_call_done; scopes of one parameter, the common kind, are kept for the next call
// binding the same name, so that a call need not make and free a binding and its name.
// For a lambda of one parameter and no bindings of its own, the scope holds the parameter's
// binding already, its value null, and *ready is set.
[[nodiscard]] lenv*
lenv_call_scope(const lenv* own, const lval* params, const lval* rest, bool* ready);
// `only`, when given, is the name of the scope's one binding.
void lenv_call_done(lenv* scope, name_entry* only);
// Enters the call whose scope is given; its parent must be set already. `only`, when given, is
// the name of the scope's one binding.
void lenv_frame_enter(call_frame* f, lenv* scope, name_entry* only);
void lenv_frame_leave(call_frame* f);

// The root of e's chain (lenv_get_root): from the innermost call's scope at once, without
// walking up the scopes of the calls running, else by the walk.
[[nodiscard]] lenv* lenv_root_of(lenv* e);

// "Unbound Symbol" for the name, as a lookup gives it.
[[nodiscard]] lval* lenv_unbound(const char* name);

// ---- evaluation ------------------------------------------------------------------------------

// The value of x in env, x unchanged: what eval would give for a copy of it.
[[nodiscard]] lval* eval_value(lenv* env, const lval* x);
// The value of the list as an S-expression, whatever its kind (a branch of if, the argument of
// eval), the list unchanged.
[[nodiscard]] lval* eval_as_s_expr(lenv* env, const lval* list);

// A number counts as true when its magnitude exceeds the tolerance; not-a-number is not true.
[[nodiscard]] inline bool number_is_true(double x) {
    return x > number_tolerance || x < -number_tolerance;
}
// The argument of if that a condition chooses: 1 the first branch, 2 the second.
[[nodiscard]] inline std::int32_t if_choice(double condition) {
    return number_is_true(condition) ? 1 : 2;
}
// eval_value, then x is deleted.
[[nodiscard]] lval* eval_owned(lenv* env, lval* x);

// A built-in's semantics, on its evaluated arguments v[0..n), which it takes over (the array
// stays the caller's); their number has been checked against its arity. The host functions
// builtin_* pass their argument lists to these; the evaluator calls them straight from its own
// array, without making a list.
using builtin_core_fn = lval* (*)(lenv* env,
                                  lval** v,
                                  std::int32_t n,
                                  const struct builtin_core* c);
// The same for a built-in whose result depends on its arguments alone, none of which it keeps:
// it only looks at them, so the evaluator may hand it values where they are.
using builtin_pure_fn = lval* (*)(const lval* const* v,
                                  std::int32_t n,
                                  const struct builtin_core* c);

// How many arguments a built-in takes: from min to max, or min or more when max is negative.
struct builtin_arity {
    std::int32_t min;
    std::int32_t max;
};
[[nodiscard]] constexpr builtin_arity exactly(std::int32_t n) {
    return {n, n};
}
[[nodiscard]] constexpr builtin_arity at_least(std::int32_t n) {
    return {n, -1};
}

// A built-in, as it is declared, once, in the table of functions.cpp: everything else about it
// (its binding, its operator name, its function value's core) is taken from there.
struct builtin_core {
    const char* name; // registered under this
    builtin_fn fn;    // its host function
    builtin_core_fn run;
    int code;             // for run and pure: an operator, or a variant such as load's
    builtin_pure_fn pure; // null for a built-in that keeps or evaluates its arguments
    builtin_arity arity;
    const char* called; // the name its error messages give
};

// Every built-in, in the order of registration.
[[nodiscard]] const builtin_core* builtin_cores_begin();
[[nodiscard]] const builtin_core* builtin_cores_end();
// The first declaration whose host function is fn, or null for someone else's.
[[nodiscard]] const builtin_core* builtin_core_of(builtin_fn fn);

// The error for a number of arguments outside c's arity ("... Expected %ld arguments got %ld",
// or "... or more ..."), the arguments deleted.
[[nodiscard, gnu::cold]] lval* builtin_arity_error(const builtin_core* c, lval** v, std::int32_t n);
[[nodiscard, gnu::cold]] lval* builtin_arity_error(const builtin_core* c, std::int32_t n);
[[nodiscard]] inline bool builtin_arity_fits(const builtin_core* c, std::int32_t n) {
    return n >= c->arity.min && (c->arity.max < 0 || n <= c->arity.max);
}
// The built-in applied to v[0..n), taken over.
[[nodiscard]] inline lval* builtin_run(const builtin_core* c, lenv* env, lval** v, std::int32_t n) {
    if (!builtin_arity_fits(c, n)) [[unlikely]] {
        return builtin_arity_error(c, v, n);
    }
    return c->run(env, v, n, c);
}
// A pure built-in applied to v[0..n), which stay the caller's.
[[nodiscard]] inline lval*
builtin_run_pure(const builtin_core* c, const lval* const* v, std::int32_t n) {
    if (!builtin_arity_fits(c, n)) [[unlikely]] {
        return builtin_arity_error(c, n);
    }
    return c->pure(v, n, c);
}

// Whether c is if's.
[[nodiscard]] bool builtin_is_if(const builtin_core* c);

// lval_call: applies f, which the caller keeps, to args (taken) in env.
[[nodiscard]] lval* eval_apply(lenv* env, lval* f, lval* args);

// Lambda calls that may be in progress at once, the tail calls that took their callers' places
// included: the bound that ends a runaway whose calls take no room of their own.
inline constexpr std::int32_t max_call_depth = 20'000'000;
// Which bound ended an evaluation: the error every level still unwinding gives.
enum stop_reason : std::int8_t { stop_none = 0, stop_calls = 1, stop_stack = 2 };

// ---- the interpreter's state -----------------------------------------------------------------

// Everything evaluation keeps between calls. Trivially destructible, so that environments freed
// by static destructors at exit still find it intact.
struct interp {
    // Evaluation: the depth of nested evaluations and of lambda calls (a call that took the
    // place of its caller's counting as nested in it), the abort that unwinds them and the bound
    // that started it, the host's step budget, the nesting of loads.
    std::int32_t depth;
    std::int32_t calls;
    bool aborted;
    std::int8_t stopped_by; // a stop_reason while aborted
    bool budget_set;
    bool host_hooks; // a poll or a bound on levels set (below), which entering a level asks for
    std::uint64_t steps_left;
    std::int32_t load_depth;
    // Set by eval_interrupt, possibly from a signal handler on this thread; cleared only by the
    // host (eval_clear_interrupt).
    volatile std::sig_atomic_t interrupted;
    // Levels of evaluation beyond which the stack counts as exhausted (eval_set_level_limit).
    std::int32_t level_limit = std::numeric_limits<std::int32_t>::max();
    // The host's poll (eval_set_poll), called when the countdown of levels entered reaches 0.
    void (*poll)();
    std::uint32_t poll_levels;
    std::uint32_t poll_countdown;
    // The lowest stack address evaluation may reach on the thread that set it.
    const char* stack_floor;
    pthread_t stack_thread;
    bool stack_known;

    // A call a lambda's body ends with, handed to the call it ends so that it takes that call's
    // place (eval_list): the function held, and its arguments, tail_count of tail_capacity.
    func_block* tail_fn;
    lval** tail_args;
    std::int32_t tail_count;
    std::int32_t tail_capacity;

    // Names and the calls running.
    name_table names;
    call_frame* top;  // the innermost call, or null
    const lenv* base; // the caller of the outermost frame
    lenv* root;       // the root of base's chain, and so of every shallow frame's
    // Set when a binding was made in the scope of a call that is not the innermost (only a host
    // can do that): until the calls have ended, lookups then walk the chain.
    bool walk_only;
    saved_binding* saves; // saved_count of saved_capacity used
    std::size_t saved_count;
    std::size_t saved_capacity;
    std::int32_t spare_total;

    // Lists and functions waiting to be released or filled as copies while a release or a copy
    // is under way, so that values nested deeper than the machine stack allows take constant
    // stack. Linked through their detail fields (a copy waiting keeps its original in share).
    lval* release_later;
    lval* copy_later;
    bool releasing;
    bool copying;

    block_cache<sizeof(lval)> lval_blocks;
    block_cache<sizeof(lval_func)> func_blocks;
    block_cache<sizeof(lenv)> lenv_blocks;
    block_cache<sizeof(symtab)> symtab_blocks;
};

// The process's state, which the specified free functions use.
extern constinit interp default_interp;
[[nodiscard]] inline interp& vx() {
    return default_interp;
}

// lval_num, made in place.
[[nodiscard]] inline lval* lval_number(double x) {
    auto* v = static_cast<lval*>(vx().lval_blocks.take());
    v->kind = kind_numeric;
    v->number = x;
    v->detail = nullptr;
    v->count = 0;
    v->items = nullptr;
    v->share = nullptr;
    return v;
}

// A new record standing for v, sharing what v points to: O(1) for lists and functions. Texts
// (strings, symbols, error details) are copied.
[[nodiscard]] inline lval* lval_ref(const lval* v) {
    if (v == nullptr || v->kind != kind_numeric) {
        return lval_ref_compound(v);
    }
    return lval_number(v->number);
}

// lval_delete, a number at once.
inline void lval_free(lval* v) {
    if (v != nullptr && v->kind == kind_numeric) {
        vx().lval_blocks.give(v);
        return;
    }
    lval_delete(v);
}

// Deletes the first n of an argument array.
inline void drop(lval** v, std::int32_t n) {
    for (std::int32_t k = 0; k < n; ++k) {
        lval_free(v[k]);
    }
}

// The entry of a symbol's text, cached in the symbol.
[[nodiscard]] inline name_entry* lval_name(const lval* symbol) {
    if (symbol->share != nullptr) {
        assert(symbol->kind == kind_symbol && symbol->text != nullptr &&
               std::strcmp(static_cast<name_entry*>(symbol->share)->name, symbol->text) == 0 &&
               "a symbol's entry is its own name's");
        return static_cast<name_entry*>(symbol->share);
    }
    return lval_name_new(symbol);
}

// The binding of the name seen from e: e itself, then the chain of parents. From the innermost
// call's scope the name index has it, or else the base's root binding cached in the name.
[[nodiscard]] inline const symtab* lenv_lookup(const lenv* e, name_entry* n) {
    const interp& st = vx();
    if (st.top != nullptr && e == st.top->scope && st.top->shallow && !st.walk_only) {
        if (n->top != nullptr) {
            return n->top;
        }
        e = st.base;
    }
    if (n->cache_env == e && e != nullptr) {
        return n->cache_binding;
    }
    return lenv_lookup_walk(e, n);
}
