// Values of the language: construction, list operations, copy, deletion, equality, the names of
// kinds and error codes, and function application.
#include "lval.h"

#include <malloc.h>

#include <array>
#include <cassert>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "eval_internal.h"
#include "lenv.h"
#include "memory.h"

namespace {

// Indexed directly by the kind's value in lval_str_name, so the order here has to follow the order
// of the enum.
constexpr std::array<std::string_view, 9> kind_names = {"Error",
                                                        "Numeric",
                                                        "Symbol",
                                                        "Function",
                                                        "S-Expression",
                                                        "Q-Expression",
                                                        "Exit",
                                                        "String",
                                                        "Ok/Success"};
// Ties the declared length to kind_ok, the highest kind. It does not see the order, nor a missing
// initializer, which would leave an empty view whose data() is null.
static_assert(kind_names.size() == kind_ok + 1);

// Indexed by error code in lval_err_name, under the same ordering rule as the kind names.
constexpr std::array<std::string_view, 7> error_names = {"Divide By Zero",
                                                         "Invalid Operator",
                                                         "Bad Number",
                                                         "Unknown/Invalid Symbol",
                                                         "Unknown/Other Error",
                                                         "Syntax Error",
                                                         "Runtime Error"};
static_assert(error_names.size() == err_runtime + 1);

// 511 bytes including the terminator leave room for 510 characters of detail.
inline constexpr std::size_t detail_buffer_size = 512;
inline constexpr std::size_t detail_limit = 511;

[[nodiscard]] lval_func* func_new() {
    auto* f = static_cast<lval_func*>(vx().func_blocks.take());
    // The null parts matter: func_duplicate and func_delete read them even where the maker of the
    // record never set them.
    std::memset(f, 0, sizeof(lval_func));
    return f;
}

// A function record of one's own with Copy applied to its parts: lval_copy for a deep copy,
// lval_ref to share them. Either way the scope's bindings are copied (their values shared or not
// as the copy of a value is).
template <lval* (*Copy)(const lval*)>
[[nodiscard]] lval_func* func_duplicate(const lval_func* f) {
    if (f == nullptr) {
        return nullptr;
    }
    lval_func* copy = func_new();
    copy->name = vorx::strdup(f->name);
    copy->builtin = f->builtin;
    copy->core = f->core;
    if (f->builtin != nullptr) {
        return copy;
    }
    copy->scope = f->scope != nullptr ? lenv_copy(f->scope) : nullptr;
    copy->body = f->body != nullptr ? Copy(f->body) : nullptr;
    copy->params = f->params != nullptr ? Copy(f->params) : nullptr;
    copy->rest = f->rest != nullptr ? Copy(f->rest) : nullptr;
    return copy;
}

// Deletes the record with all its parts. A record that may have several holders must go through
// release_func_block instead, which gets here only for the last one.
void func_delete(lval_func* f) {
    if (f == nullptr) {
        return;
    }
    vorx::mem_free(f->name);
    lenv_delete(f->scope); // all null for a built-in
    lval_delete(f->params);
    lval_delete(f->body);
    lval_delete(f->rest);
    vx().func_blocks.give(f);
}

// A null text equals only another null; strcmp may not be given one.
[[nodiscard]] bool text_equal(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return std::strcmp(a, b) == 0;
}

[[nodiscard]] bool is_list(const lval* v) {
    return v->kind == kind_s_expression || v->kind == kind_q_expression;
}

// Lists and functions are the values with values inside them.
[[nodiscard]] bool has_parts(const lval* v) {
    return is_list(v) || v->kind == kind_function;
}

// A record waiting its turn in a walk, linked through its detail field, which lists and
// functions do not use.
void link(lval*& head, lval* v) {
    v->detail = reinterpret_cast<char*>(head);
    head = v;
}

[[nodiscard]] lval* unlink(lval*& head) {
    lval* v = head;
    head = reinterpret_cast<lval*>(v->detail);
    v->detail = nullptr;
    return v;
}

enum class heads { differ, same, descend };

// Compares a and b short of what is inside them; descend means their parts decide.
[[nodiscard]] heads compare_heads(const lval* a, const lval* b) {
    if (a == nullptr || b == nullptr) {
        return a == b ? heads::same : heads::differ;
    }
    if (a->kind != b->kind) {
        return heads::differ;
    }
    bool same = false;
    switch (a->kind) {
    case kind_error: same = a->error_code == b->error_code; break;
    case kind_numeric:
        // A NaN difference (NaN operands, or two infinities) fails the comparison.
        same = std::fabs(a->number - b->number) <= number_tolerance;
        break;
    case kind_symbol:
    case kind_string: same = text_equal(a->text, b->text); break;
    case kind_function:
        if (a->fun == nullptr || b->fun == nullptr) {
            same = a->fun == b->fun;
        } else if (a->fun->builtin != nullptr || b->fun->builtin != nullptr) {
            same = a->fun->builtin == b->fun->builtin;
        } else {
            return heads::descend;
        }
        break;
    case kind_s_expression:
    case kind_q_expression:
        if (a->count != b->count) {
            return heads::differ;
        }
        return a->count == 0 ? heads::same : heads::descend;
    case kind_exit:
    case kind_ok: same = true; break;
    }
    return same ? heads::same : heads::differ; // a kind outside the table differs
}

// Kinds without heap parts, whose block can go straight back to the pool. A kind that gains an
// owned field must leave this test, or delete_items would leak that field.
[[nodiscard]] bool owns_nothing(const lval* v) {
    return v->kind == kind_numeric || v->kind == kind_ok || v->kind == kind_exit;
}

void delete_range(lval** items, std::int32_t count) {
    for (std::int32_t k = 0; k < count; ++k) {
        lval* item = items[k];
        if (item != nullptr && owns_nothing(item)) {
            vx().lval_blocks.give(item);
        } else {
            lval_delete(item);
        }
    }
}

// The sharing's invariants: a shared part has as many holders as values refer to it, at least
// one; the slots of a list block in use are [lo, hi) of its cap, and every list that shares it
// sees a part of them.
[[nodiscard, maybe_unused]] bool sees_its_block(const lval* v) {
    const auto* b = static_cast<const list_block*>(v->share);
    return b->refs > 0 && 0 <= b->lo && b->lo <= b->hi && b->hi <= b->cap &&
           v->items >= b->base + b->lo && v->count >= 0 && v->items + v->count <= b->base + b->hi;
}

void release_list_block(list_block* b) {
    assert(b->refs > 0 && "a list block released more often than it was held");
    if (--b->refs == 0) {
        delete_range(b->base + b->lo, b->hi - b->lo);
        vorx::mem_free(b->base);
        vorx::mem_free(b);
    }
}

[[nodiscard]] std::int32_t slots_of(lval** items) {
    if (items == nullptr) {
        return 0;
    }
    const std::size_t slots = malloc_usable_size(items) / sizeof(lval*);
    return slots < INT32_MAX ? static_cast<std::int32_t>(slots) : INT32_MAX;
}

void release_func_block(func_block* b) {
    assert(b->refs > 0 && "a function record released more often than it was held");
    if (--b->refs == 0) {
        func_delete(b->fun);
        vorx::mem_free(b);
    }
}

// The shared part of a list, made from its own items when it has none yet.
[[nodiscard]] list_block* list_share(lval* v) {
    if (v->share == nullptr) {
        auto* b = static_cast<list_block*>(vorx::mem_record(sizeof(list_block)));
        b->refs = 1;
        b->base = v->items;
        b->lo = 0;
        b->hi = v->count;
        b->cap = slots_of(v->items);
        v->share = b;
    }
    return static_cast<list_block*>(v->share);
}

// The counterpart of list_share for functions: v counts as the first holder, and later calls
// return the same block.
[[nodiscard]] func_block* func_share(lval* v) {
    if (v->share == nullptr) {
        auto* b = static_cast<func_block*>(vorx::mem_record(sizeof(func_block)));
        b->refs = 1;
        b->fun = v->fun;
        v->share = b;
    }
    return static_cast<func_block*>(v->share);
}

} // namespace

// A fresh value can be passed to lval_delete at once, since its text, detail, items, fun and share
// are all null.
lval* lval_new(lval_kind kind) {
    auto* v = static_cast<lval*>(vx().lval_blocks.take());
    std::memset(v, 0, sizeof(lval)); // every field zero or null
    v->kind = kind;
    return v;
}

lval* lval_num(double x) {
    lval* v = lval_new(kind_numeric);
    v->number = x;
    return v;
}

lval* lval_sym(const char* s) {
    lval* v = lval_new(kind_symbol);
    v->text = vorx::strdup(s);
    return v;
}

lval* lval_str(const char* s) {
    lval* v = lval_new(kind_string);
    v->text = vorx::strdup(s);
    return v;
}

lval* lval_s_expr() {
    return lval_new(kind_s_expression);
}

lval* lval_q_expr() {
    return lval_new(kind_q_expression);
}

lval* lval_builtin(builtin_fn fn, const char* name) {
    lval* v = lval_new(kind_function);
    v->fun = func_new();
    v->fun->builtin = fn;
    v->fun->core = builtin_core_of(fn);
    v->fun->name = vorx::strdup(name);
    return v;
}

// Takes over params and body without copying; func_delete frees them with the record, so the
// caller must not delete them. The scope starts empty and rest stays null.
lval* lval_lambda(lval* params, lval* body) {
    lval* v = lval_new(kind_function);
    v->fun = func_new();
    v->fun->scope = lenv_new();
    v->fun->params = params;
    v->fun->body = body;
    return v;
}

lval* lval_exit(std::int16_t status) {
    lval* v = lval_new(kind_exit);
    v->exit_code = status;
    return v;
}

lval* lval_ok() {
    return lval_new(kind_ok);
}

lval* lval_err(lval_error_code code) {
    lval* v = lval_new(kind_error);
    v->error_code = code;
    return v;
}

lval* lval_err_detail(lval_error_code code, const char* fmt, ...) {
    lval* v = lval_err(code);
    auto* buffer = static_cast<char*>(vorx::mem_calloc(detail_buffer_size, 1));
    if (buffer == nullptr) {
        return v; // out of memory: the error stands without its detail
    }
    std::va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, detail_limit, fmt, args);
    va_end(args);
    const std::size_t length = std::strlen(buffer);
    // An empty message is dropped, so detail is null rather than an empty string.
    if (length == 0) {
        vorx::mem_free(buffer);
        return v;
    }
    // Gives back the unused tail: the message "abc" keeps 4 of the 512 bytes. A failed realloc
    // leaves the old block valid, so the full buffer is kept instead.
    auto* shrunk = static_cast<char*>(vorx::mem_realloc(buffer, length + 1));
    v->detail = shrunk != nullptr ? shrunk : buffer;
    return v;
}

lval* lval_add(lval* list, lval* item) {
    if (list == nullptr || item == nullptr) {
        return list; // a list never holds a null item
    }
    // The array may be shared or be the middle of another list's array. Writing to it would show
    // in other holders, and malloc_usable_size and realloc accept only the start of an allocation.
    lval_own(list);
    // Read after lval_own, which can leave the list empty when memory runs out.
    const std::int32_t count = list->count + 1;
    // The array grows by half again when full, so that a list built one item at a time takes
    // linear time even where realloc always moves (as under the address sanitizer).
    const std::size_t room = list->items != nullptr ? malloc_usable_size(list->items) : 0;
    if (room < sizeof(lval*) * static_cast<std::size_t>(count)) {
        // Adding a fifth item to a full array asks for 5 + 2 = 7 slots. The spare room is recorded
        // nowhere; the allocator's usable size tells the next call about it.
        const std::size_t want =
            static_cast<std::size_t>(count) + static_cast<std::size_t>(count) / 2;
        auto* items = static_cast<lval**>(vorx::mem_realloc(list->items, sizeof(lval*) * want));
        if (items == nullptr) {
            // The item is consumed on failure too, so the caller never has to delete it.
            lval_delete(item); // out of memory: the list stays as it was
            return list;
        }
        list->items = items;
    }
    list->items[count - 1] = item;
    list->count = count;
    return list;
}

// Removes item i and hands it to the caller, who must delete it. The remaining items keep their
// order.
lval* lval_pop(lval* list, int i) {
    if (list == nullptr || i < 0 || i >= list->count) {
        return nullptr; // nothing at that index; the list is left as it is
    }
    lval_own(list);
    lval* item = list->items[i];
    lval** rest = nullptr;
    // Popping the only item leaves rest null, so the emptied list has no array.
    if (list->count >= 2) {
        rest = static_cast<lval**>(
            vorx::mem_alloc(sizeof(lval*) * static_cast<std::size_t>(list->count - 1)));
        if (rest == nullptr) { // out of memory: close the gap in place
            // With 4 items and i = 1, the 4 - 1 - 1 = 2 pointers behind the gap move down one
            // place.
            std::memmove(list->items + i,
                         list->items + i + 1,
                         sizeof(lval*) * static_cast<std::size_t>(list->count - 1 - i));
            --list->count;
            return item;
        }
        std::int32_t to = 0;
        // Skips index i: from a, b, c with i = 1, rest becomes a, c. The count is lowered only
        // after this loop, which has to visit the old length.
        for (std::int32_t from = 0; from < list->count; ++from) {
            if (from != i) {
                rest[to++] = list->items[from];
            }
        }
    }
    --list->count;
    vorx::mem_free(list->items);
    list->items = rest;
    return item;
}

// Pops first, so that the item survives the deletion of the list. The list is consumed even when i
// is out of range and the result is null.
lval* lval_take(lval* list, int i) {
    lval* item = lval_pop(list, i);
    lval_delete(list);
    return item;
}

// Moves the items of b to the end of a. b is consumed on each path, even when a is null or memory
// runs out.
lval* lval_join(lval* a, lval* b) {
    if (b == nullptr) {
        return a;
    }
    if (a == nullptr) {
        lval_delete(b);
        return nullptr;
    }
    if (b->count > 0) {
        // a must own its array to resize it. b must own its items to give them away; otherwise the
        // other holders of b's block would delete them as well.
        lval_own(a);
        lval_own(b);
        if (b->count == 0) { // out of memory while its items were copied
            lval_delete(b);
            return a;
        }
        const std::int32_t count = a->count + b->count;
        auto* items = static_cast<lval**>(
            vorx::mem_realloc(a->items, sizeof(lval*) * static_cast<std::size_t>(count)));
        if (items == nullptr) {
            lval_delete(b); // out of memory: a stays as it was
            return a;
        }
        // With 2 items in a and 3 in b, b's pointers land at index 2 and the count becomes 5.
        a->items = items;
        std::memcpy(
            a->items + a->count, b->items, sizeof(lval*) * static_cast<std::size_t>(b->count));
        a->count = count;
        vorx::mem_free(b->items);
        // The items now belong to a; emptying b keeps the lval_delete below from deleting them.
        b->items = nullptr;
        b->count = 0;
    }
    lval_delete(b);
    return a;
}

namespace {

// Fills copy, made for v, with copies of what v holds. The copies of lists and functions inside
// are filled later, by the loop in lval_copy.
void copy_parts(const lval* v, lval* copy) {
    switch (v->kind) {
    case kind_error:
        copy->error_code = v->error_code;
        copy->detail = vorx::strdup(v->detail);
        break;
    case kind_numeric: copy->number = v->number; break;
    case kind_symbol:
    case kind_string: copy->text = vorx::strdup(v->text); break;
    case kind_function: copy->fun = func_duplicate<lval_copy>(v->fun); break;
    case kind_s_expression:
    case kind_q_expression:
        if (v->count > 0) {
            copy->items = static_cast<lval**>(
                vorx::mem_alloc(sizeof(lval*) * static_cast<std::size_t>(v->count)));
            // Once memory has run out the copy stops short: the evaluation that wants it is
            // ending, and the rest would only take more.
            std::int32_t k = 0;
            for (; copy->items != nullptr && k < v->count && !vorx::mem_exhausted(); ++k) {
                copy->items[k] = lval_copy(v->items[k]);
            }
            copy->count = k;
            if (k == 0) {
                vorx::mem_free(copy->items);
                copy->items = nullptr;
            }
        }
        break;
    case kind_exit: copy->exit_code = v->exit_code; break;
    case kind_ok: break;
    }
}

} // namespace

lval* lval_copy(const lval* v) {
    if (v == nullptr) {
        return nullptr;
    }
    if (v->kind == kind_numeric) {
        return lval_number(v->number);
    }
    lval* copy = lval_new(v->kind);
    if (!has_parts(v)) {
        copy_parts(v, copy);
        return copy;
    }
    // A list or function waits, holding its original, until the copy under way comes to it.
    interp& st = vx();
    copy->share = reinterpret_cast<lval_share*>(const_cast<lval*>(v));
    link(st.copy_later, copy);
    if (st.copying) {
        return copy;
    }
    st.copying = true;
    while (st.copy_later != nullptr) {
        lval* next = unlink(st.copy_later);
        const auto* original = reinterpret_cast<const lval*>(next->share);
        next->share = nullptr;
        copy_parts(original, next);
    }
    st.copying = false;
    return copy;
}

lval* lval_ref_compound(const lval* v) {
    if (v == nullptr) {
        return nullptr;
    }
    switch (v->kind) {
    case kind_s_expression:
    case kind_q_expression: {
        if (v->count == 0) {
            return lval_new(v->kind);
        }
        list_block* b = list_share(const_cast<lval*>(v)); // the same value, now shareable
        assert(sees_its_block(v));
        ++b->refs;
        lval* x = lval_new(v->kind);
        x->count = v->count;
        x->items = v->items;
        x->share = b;
        return x;
    }
    case kind_function: {
        if (v->fun == nullptr) {
            return lval_copy(v);
        }
        func_block* b = func_share(const_cast<lval*>(v));
        assert(b->refs > 0 && b->fun == v->fun);
        ++b->refs;
        lval* x = lval_new(kind_function);
        x->fun = v->fun;
        x->share = b;
        return x;
    }
    case kind_error:
    case kind_numeric:
    case kind_symbol:
    case kind_exit:
    case kind_string:
    case kind_ok: break;
    }
    return lval_copy(v);
}

// Keeps the function record alive without a value around it, even after v is deleted. Each call
// needs a matching lval_release_fun. v must be a function.
func_block* lval_hold_fun(const lval* v) {
    func_block* b = func_share(const_cast<lval*>(v)); // the same value, now shareable
    ++b->refs;
    return b;
}

void lval_release_fun(func_block* b) {
    release_func_block(b);
}

lval* lval_slice(const lval* v, std::int32_t from, std::int32_t n) {
    if (n <= 0) {
        return lval_new(v->kind);
    }
    assert(from >= 0 && n <= v->count - from && "a slice lies within its list");
    lval* x = lval_ref(v);
    x->items += from;
    x->count = n;
    assert(x->share == nullptr || sees_its_block(x));
    return x;
}

void lval_own(lval* v) {
    if (v->share == nullptr) {
        return;
    }
    if (is_list(v)) {
        assert(sees_its_block(v));
        auto* b = static_cast<list_block*>(v->share);
        v->share = nullptr;
        if (b->refs == 1) { // the only holder: the array becomes its own, less what it does not see
            const auto from = static_cast<std::int32_t>(v->items - b->base);
            const std::int32_t to = from + v->count;
            delete_range(b->base + b->lo, from - b->lo);
            delete_range(b->base + to, b->hi - to);
            if (v->count == 0) {
                vorx::mem_free(b->base);
                v->items = nullptr;
            } else {
                if (from > 0) {
                    std::memmove(
                        b->base, v->items, sizeof(lval*) * static_cast<std::size_t>(v->count));
                }
                v->items = b->base;
            }
            vorx::mem_free(b);
            return;
        }
        auto** items = static_cast<lval**>(
            vorx::mem_alloc(sizeof(lval*) * static_cast<std::size_t>(v->count)));
        std::int32_t k = 0;
        for (; items != nullptr && k < v->count && !vorx::mem_exhausted(); ++k) {
            items[k] = lval_ref(v->items[k]);
        }
        // Out of memory, the list is left empty: the evaluation that wants it is ending.
        v->items = k > 0 ? items : nullptr;
        v->count = k;
        if (k == 0) {
            vorx::mem_free(items);
        }
        release_list_block(b);
        return;
    }
    if (v->kind == kind_function) {
        auto* b = static_cast<func_block*>(v->share);
        assert(b->refs > 0 && b->fun == v->fun);
        v->share = nullptr;
        if (b->refs == 1) {
            vorx::mem_free(b);
            return;
        }
        v->fun = func_duplicate<lval_ref>(b->fun);
        release_func_block(b);
        return;
    }
    if (v->kind == kind_symbol) {
        name_release(static_cast<name_entry*>(v->share));
        v->share = nullptr;
    }
}

bool lval_list_room(lval* x, std::int32_t front, std::int32_t back) {
    if (front == 0 && back == 0) {
        return true;
    }
    const std::int64_t want = std::int64_t{x->count} + front + back;
    if (front < 0 || back < 0 || want > INT32_MAX / 2) {
        vorx::mem_ran_out(); // a count the record cannot hold
        return false;
    }
    bool copied = false;
    if (x->share != nullptr) {
        assert(sees_its_block(x));
        auto* b = static_cast<list_block*>(x->share);
        const auto from = static_cast<std::int32_t>(x->items - b->base);
        const std::int32_t to = from + x->count;
        const bool before = front == 0 || (from == b->lo && b->lo >= front);
        const bool after = back == 0 || (to == b->hi && b->cap - b->hi >= back);
        if (before && after) { // slots no other list sees
            b->lo -= front;
            b->hi += back;
            x->items -= front;
            x->count = static_cast<std::int32_t>(want);
            return true;
        }
        // The array itself when x is alone, else a copy of what x sees, which takes the room for
        // the next items too: a copy made just big enough would be made again at the next one.
        copied = b->refs > 1;
        lval_own(x);
        if (vorx::mem_exhausted()) {
            return false;
        }
    }
    const auto count = static_cast<std::size_t>(x->count);
    const auto need = static_cast<std::size_t>(want);
    if (front == 0) { // the array grows at its end, by half again when full
        const std::size_t room = copied ? need + need / 2 : need;
        if (static_cast<std::size_t>(slots_of(x->items)) < room) {
            auto* items =
                static_cast<lval**>(vorx::mem_realloc(x->items, sizeof(lval*) * (need + need / 2)));
            if (items == nullptr) {
                return false;
            }
            x->items = items;
        }
        x->count = static_cast<std::int32_t>(want);
        return true;
    }
    // Room before the items needs a block that says where they begin: a new array with as much
    // room again as they take, before them, or around them when they grow at the end too.
    const std::size_t cap = 2 * need < 8 ? 8 : 2 * need;
    auto* base = static_cast<lval**>(vorx::mem_alloc(sizeof(lval*) * cap));
    auto* b = static_cast<list_block*>(vorx::mem_record(sizeof(list_block)));
    if (base == nullptr) {
        vorx::mem_free(b);
        return false;
    }
    const std::size_t lo = back == 0 ? cap - need : (cap - need) / 2;
    if (count > 0) {
        std::memcpy(base + lo + static_cast<std::size_t>(front), x->items, sizeof(lval*) * count);
    }
    vorx::mem_free(x->items);
    b->refs = 1;
    b->base = base;
    b->lo = static_cast<std::int32_t>(lo);
    b->hi = static_cast<std::int32_t>(lo + need);
    b->cap = static_cast<std::int32_t>(cap < INT32_MAX ? cap : INT32_MAX);
    x->items = base + lo;
    x->count = static_cast<std::int32_t>(want);
    x->share = b;
    return true;
}

void lval_list_unroom(lval* x, std::int32_t front, std::int32_t back) {
    x->items += front;
    x->count -= front + back;
    if (x->share != nullptr) {
        auto* b = static_cast<list_block*>(x->share);
        b->lo += front;
        b->hi -= back;
        assert(sees_its_block(x));
    }
    if (x->count == 0 && x->share == nullptr) {
        vorx::mem_free(x->items);
        x->items = nullptr;
    }
}

namespace {

// Owns part now, or queues it when it has parts of its own: records are never shared, so the
// queue may borrow its detail field.
void detach_part(lval* part, lval*& later) {
    if (part == nullptr) {
        return;
    }
    if (has_parts(part)) {
        link(later, part);
    } else {
        lval_own(part);
    }
}

} // namespace

lval* lval_detach(lval* v) {
    lval* later = nullptr;
    detach_part(v, later);
    while (later != nullptr) {
        lval* x = unlink(later);
        lval_own(x);
        if (is_list(x)) {
            for (std::int32_t k = 0; k < x->count; ++k) {
                detach_part(x->items[k], later);
            }
        } else if (x->fun != nullptr && x->fun->builtin == nullptr) {
            detach_part(x->fun->params, later);
            detach_part(x->fun->body, later);
            detach_part(x->fun->rest, later);
            const lenv* scope = x->fun->scope;
            for (std::uint64_t k = 0; scope != nullptr && k < scope->binding_count; ++k) {
                detach_part(scope->bindings[k]->value, later);
            }
        }
    }
    return v;
}

namespace {

// Releases a value without parts.
inline void release_leaf(interp& st, lval* v) {
    switch (v->kind) {
    case kind_error: vorx::mem_free(v->detail); break;
    case kind_symbol:
        vorx::mem_free(v->text);
        if (v->share != nullptr) {
            name_release(static_cast<name_entry*>(v->share));
        }
        break;
    case kind_string: vorx::mem_free(v->text); break;
    case kind_function:
    case kind_s_expression:
    case kind_q_expression:
    case kind_numeric:
    case kind_exit:
    case kind_ok: break;
    }
    st.lval_blocks.give(v);
}

// Releases the items of an array, queuing those with parts of their own.
void release_items(interp& st, lval** items, std::int32_t count) {
    for (std::int32_t k = 0; k < count; ++k) {
        lval* item = items[k];
        if (item == nullptr) {
            continue;
        }
        if (owns_nothing(item)) {
            st.lval_blocks.give(item);
        } else if (has_parts(item)) {
            link(st.release_later, item);
        } else {
            release_leaf(st, item);
        }
    }
}

// Releases a list or function and what it alone holds; the lists and functions inside wait in
// the queue.
inline void release_parts(interp& st, lval* v) {
    if (v->kind == kind_function) {
        // The scope's values come back to lval_delete, which queues them.
        if (v->share != nullptr) {
            release_func_block(static_cast<func_block*>(v->share));
        } else {
            func_delete(v->fun);
        }
    } else if (v->share != nullptr) {
        assert(sees_its_block(v));
        auto* b = static_cast<list_block*>(v->share);
        if (--b->refs == 0) {
            release_items(st, b->base + b->lo, b->hi - b->lo);
            vorx::mem_free(b->base);
            vorx::mem_free(b);
        }
    } else {
        release_items(st, v->items, v->count);
        vorx::mem_free(v->items);
    }
    st.lval_blocks.give(v);
}

} // namespace

void lval_delete(lval* v) {
    if (v == nullptr) {
        return;
    }
    interp& st = vx();
    if (!has_parts(v)) {
        release_leaf(st, v);
        return;
    }
    // One release of lists and functions at a time: one that starts inside another (in a
    // function's scope) is queued, so that a value nested deeper than the machine stack allows is
    // released in constant stack.
    if (st.releasing) {
        link(st.release_later, v);
        return;
    }
    st.releasing = true;
    for (;;) {
        release_parts(st, v);
        if (st.release_later == nullptr) {
            break;
        }
        v = unlink(st.release_later);
    }
    st.releasing = false;
}

namespace {

[[nodiscard]] bool parts_equal(const lval* a, const lval* b) {
    // The pairs whose parts are being compared, innermost on top; a function's parts are its
    // parameters and its body.
    struct pair {
        const lval* a;
        const lval* b;
        std::int32_t next;
    };
    vorx::walk_stack<pair> open;
    for (;;) {
        switch (compare_heads(a, b)) {
        case heads::differ: return false;
        case heads::same: break;
        case heads::descend:
            if (!open.push({a, b, 0})) {
                return false; // out of memory: the evaluation is ending
            }
            break;
        }
        bool more = false;
        while (!more && !open.empty()) {
            pair& p = open.top();
            if (is_list(p.a) && p.next < p.a->count) {
                a = p.a->items[p.next];
                b = p.b->items[p.next];
                more = true;
            } else if (!is_list(p.a) && p.next < 2) {
                a = p.next == 0 ? p.a->fun->params : p.a->fun->body;
                b = p.next == 0 ? p.b->fun->params : p.b->fun->body;
                more = true;
            } else {
                open.pop();
                continue;
            }
            ++p.next;
        }
        if (!more) {
            return true;
        }
    }
}

} // namespace

bool lval_equal(const lval* a, const lval* b) {
    const heads h = compare_heads(a, b);
    return h == heads::descend ? parts_equal(a, b) : h == heads::same;
}

const char* lval_str_name(int kind) {
    const auto k = static_cast<unsigned>(kind); // negative kinds fall out of range too
    // data() works as a C string because each view covers a whole literal, terminator following.
    // Kind 9 is the first to give "UNKNOWN".
    return k < kind_names.size() ? kind_names[k].data() : "UNKNOWN";
}

const char* lval_err_name(int code) {
    // The cast turns a negative code into a huge one: -1 becomes 4294967295 and fails the range
    // test.
    const auto c = static_cast<unsigned>(code);
    return c < error_names.size() ? error_names[c].data() : "Unknown Error";
}

lval* lval_call(lenv* env, lval* f, lval* args) {
    return eval_apply(env, f, args);
}
