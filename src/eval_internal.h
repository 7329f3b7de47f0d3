// Shared by lval.cpp, lenv.cpp and lang_eval.cpp only: what the evaluator's fast paths need from
// the environments and the values. Not part of the interface.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "lenv.h"
#include "lval.h"
#include "shared.h"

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

inline block_cache<sizeof(lval)> lval_blocks;
inline block_cache<sizeof(lval_func)> func_blocks;
inline block_cache<sizeof(lenv)> lenv_blocks;
inline block_cache<sizeof(symtab)> symtab_blocks;

// lval_copy, with the copy of a number (the commonest item of a list) made in place.
[[nodiscard]] inline lval* lval_copy_quick(const lval* v) {
    if (v == nullptr || v->kind != kind_numeric) {
        return lval_copy(v);
    }
    auto* copy = static_cast<lval*>(lval_blocks.take());
    copy->kind = kind_numeric;
    copy->number = v->number;
    copy->detail = nullptr;
    copy->count = 0;
    copy->items = nullptr;
    return copy;
}

// The binding of name in e itself or, failing that, the nearest one up the chain; null when the
// name is bound nowhere on it.
[[nodiscard]] const symtab* lenv_find(const lenv* e, const char* name);

// lenv_put that takes value over instead of copying it: the value is stored, or deleted when
// symbol is not a symbol.
void lenv_put_owned(lenv* e, const lval* symbol, lval* value);

// The environment a call of a lambda binds its parameters in: a copy of the lambda's own. The
// call hands it back with lenv_call_done when it is over; scopes of one parameter, the common
// kind, are kept for the next call binding the same name, so that a call need not make and
// free a binding and its name every time.
[[nodiscard]] lenv* lenv_call_scope(const lenv* own, const lval* params, const lval* rest);
void lenv_call_done(lenv* scope);

// A call in progress: its scope and the root of the chain above it, so that a lookup from the
// scope finds the root without walking the chain. Frames nest like the calls they stand for.
struct lenv_frame {
    const lenv* scope;
    const lenv* root;
    lenv_frame* up;
};
// Enters the call whose scope is given; its parent must be set already.
void lenv_frame_enter(lenv_frame* f, const lenv* scope);
void lenv_frame_leave(lenv_frame* f);

// Deletes a value that a binding has given up, unless a call of it is still running; it then
// goes when the last such call has ended.
void lval_delete_bound(lval* v);
