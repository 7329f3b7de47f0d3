// Environments: sorted bindings searched by binary search, a parent chain, and the root's list of
// loaded files; the name index through which evaluation finds bindings without searching.
#include "lenv.h"

#include <malloc.h>

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "eval_internal.h"
#include "lval.h"
#include "memory.h"

namespace {

[[nodiscard]] bool is_symbol(const lval* v) {
    return v != nullptr && v->kind == kind_symbol && v->text != nullptr;
}

[[nodiscard]] const char* name_of(const symtab* s) {
    return s->name != nullptr ? s->name : "";
}

// ---- the name index --------------------------------------------------------------------------

[[nodiscard]] std::uint64_t hash_of(const char* name, std::size_t* length) {
    std::uint64_t h = 14695981039346656037ULL; // FNV-1a
    std::size_t n = 0;
    if (name != nullptr) {
        for (; name[n] != '\0'; ++n) {
            h = (h ^ static_cast<unsigned char>(name[n])) * 1099511628211ULL;
        }
    }
    *length = n;
    return h;
}

[[nodiscard]] std::size_t home(const name_table& t, std::uint64_t h) {
    return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ULL) >> 32) & (t.size - 1);
}

[[nodiscard]] name_entry*
find_in(const name_table& t, const char* name, std::size_t length, std::uint64_t h) {
    if (t.size == 0) {
        return nullptr;
    }
    for (std::size_t k = home(t, h); t.slots[k] != nullptr; k = (k + 1) & (t.size - 1)) {
        name_entry* n = t.slots[k];
        if (n->hash == h && n->length == length &&
            (length == 0 || std::memcmp(n->name, name, length) == 0)) {
            return n;
        }
    }
    return nullptr;
}

void place(name_table& t, name_entry* n) {
    std::size_t k = home(t, n->hash);
    while (t.slots[k] != nullptr) {
        k = (k + 1) & (t.size - 1);
    }
    t.slots[k] = n;
}

// Names no one refers to any more are dropped on the way, so that the table follows the names in
// use rather than every name ever seen.
void grow(name_table& t) {
    name_entry** old = t.slots;
    const std::size_t old_size = t.size;
    std::size_t kept = 0;
    for (std::size_t k = 0; k < old_size; ++k) {
        if (old[k] != nullptr && old[k]->refs == 0) {
            vorx::mem_free(old[k]->name);
            vorx::mem_free(old[k]);
            old[k] = nullptr;
        } else if (old[k] != nullptr) {
            ++kept;
        }
    }
    t.size = 128;
    while (t.size < (kept + 1) * 8) {
        t.size *= 2;
    }
    t.slots = static_cast<name_entry**>(vorx::mem_record(t.size * sizeof(name_entry*)));
    std::memset(t.slots, 0, t.size * sizeof(name_entry*));
    for (std::size_t k = 0; k < old_size; ++k) {
        if (old[k] != nullptr) {
            place(t, old[k]);
        }
    }
    vorx::mem_free(old);
    t.live = kept;
}

// ---- bindings --------------------------------------------------------------------------------

// strcmp's order; names that differ in their first byte, the usual case, are told apart here.
[[nodiscard]] int text_order(const char* a, const char* b) {
    for (int k = 0; k < 2; ++k) {
        const auto x = static_cast<unsigned char>(a[k]);
        const auto y = static_cast<unsigned char>(b[k]);
        if (x != y || x == 0) {
            return static_cast<int>(x) - static_cast<int>(y);
        }
    }
    return std::strcmp(a + 2, b + 2);
}

// Binary search of the sorted bindings: the index of name, or where it would go, with found set.
[[nodiscard]] std::uint64_t position_of(const lenv* e, const char* name, bool* found) {
    std::uint64_t lo = 0;
    std::uint64_t hi = e->binding_count;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        const int c = text_order(name_of(e->bindings[mid]), name);
        if (c == 0) {
            *found = true;
            return mid;
        }
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    *found = false;
    return lo;
}

// A binding that takes value over.
[[nodiscard]] symtab* binding_new(const char* name, lval* value) {
    auto* s = static_cast<symtab*>(vx().symtab_blocks.take());
    s->name = vorx::strdup(name);
    s->value = value;
    name_intern(name)->refs++;
    return s;
}

// Room for at least `need` saved bindings.
[[nodiscard]] bool grow_saves(interp& st, std::size_t need) {
    std::size_t capacity = st.saved_capacity == 0 ? 256 : st.saved_capacity;
    while (capacity < need) {
        capacity *= 2;
    }
    auto* saves =
        static_cast<saved_binding*>(vorx::mem_realloc(st.saves, sizeof(saved_binding) * capacity));
    if (saves == nullptr) {
        return false;
    }
    st.saves = saves;
    st.saved_capacity = capacity;
    return true;
}

// ---- the shallow-binding index -------------------------------------------------------------
//
// While calls run, the index gives for each name the binding a lookup from the innermost call's
// scope finds before it reaches the base (name_entry::top). Three routines change it, a frame
// entered, a binding made in the innermost call's scope and a frame left, each through the two
// below, which hold its invariants:
// - the saved bindings are a stack: a shallow frame's are saves[f->saved, saved_count) while it
//   is the innermost, and frames leave in the reverse order of their entering, each giving back
//   what it saved;
// - a shallow frame's scope has for parent the scope of the frame around it, or the base for the
//   outermost, so that every name's top is a binding in the scope of a running shallow frame;
// - with no call running nothing is saved, and base, root and walk_only are clear.

// Makes s the binding of its name n for lookups from the innermost call, saving the one before;
// the room has been made.
void index_push(interp& st, name_entry* n, const symtab* s) {
    assert(st.top != nullptr && st.top->shallow && "only a shallow frame's bindings are indexed");
    assert(st.saved_count < st.saved_capacity);
    assert(std::strcmp(n->name, name_of(s)) == 0);
    st.saves[st.saved_count++] = {n, n->top};
    n->top = s;
}

// Gives every name saved since the height the binding it had then.
void index_pop_to(interp& st, std::size_t height) {
    assert(st.saved_count >= height && "a frame gives back only what it saved");
    while (st.saved_count > height) {
        const saved_binding& b = st.saves[--st.saved_count];
        b.name->top = b.top;
    }
}

// A new binding s of the name was made in e: the index follows when e is a running call's scope.
void binding_made(lenv* e, const symtab* s) {
    interp& st = vx();
    if (st.top == nullptr || e->parent == nullptr) {
        return; // no call running, or a root, which the index does not hold
    }
    if (e == st.top->scope) {
        if (st.top->shallow) {
            name_entry* n = name_intern(s->name);
            if (st.saved_count == st.saved_capacity && !grow_saves(st, st.saved_count + 1)) {
                st.walk_only = true; // out of memory: lookups walk instead
                return;
            }
            index_push(st, n, s);
        }
        return;
    }
    for (const call_frame* f = st.top->up; f != nullptr; f = f->up) {
        if (f->scope == e) {
            st.walk_only = true;
            return;
        }
    }
}

// The records count in 64 bits; the count of an array that exists, or of one more, fits in a
// size_t on every target, so the casts to size_t in sizes below lose nothing.

// Room in e's array for count bindings. It grows by half again at a time: grown by one binding
// at a time, it would be copied whole on almost every definition, once other blocks lie after it.
[[nodiscard]] bool room_for_bindings(lenv* e, std::uint64_t count) {
    const std::size_t need = sizeof(symtab*) * static_cast<std::size_t>(count);
    if (e->bindings != nullptr && malloc_usable_size(e->bindings) >= need) {
        return true;
    }
    auto* grown = static_cast<symtab**>(vorx::mem_realloc(e->bindings, need + need / 2));
    if (grown == nullptr) {
        return false;
    }
    e->bindings = grown;
    return true;
}

// Binds name to value (taken over) in e, keeping the bindings sorted.
void put_value(lenv* e, const char* name, lval* value) {
    bool found = false;
    const std::uint64_t at = position_of(e, name, &found);
    if (found) {
        lval* old = e->bindings[at]->value;
        e->bindings[at]->value = value;
        lval_delete(old);
        return;
    }
    const std::uint64_t count = e->binding_count + 1;
    if (!room_for_bindings(e, count)) {
        lval_delete(value); // out of memory: nothing is bound
        return;
    }
    std::memmove(e->bindings + at + 1,
                 e->bindings + at,
                 sizeof(symtab*) * static_cast<std::size_t>(count - 1 - at));
    e->bindings[at] = binding_new(name, value);
    e->binding_count = count;
    binding_made(e, e->bindings[at]);
}

// The binding of the name in e itself.
[[nodiscard]] const symtab* search(const lenv* e, const name_entry* n) {
    if (e->binding_count <= 4) { // a call's own few bindings: a scan beats a binary search
        for (std::uint64_t k = 0; k < e->binding_count; ++k) {
            const char* b = name_of(e->bindings[k]);
            if (b[0] == n->name[0] && std::strcmp(b, n->name) == 0) {
                return e->bindings[k];
            }
        }
        return nullptr;
    }
    return lenv_search(e, n->name);
}

// Up the chain from e, a root's binding found through the name's cache.
[[nodiscard]] const symtab* walk(const lenv* e, name_entry* n) {
    for (; e != nullptr; e = e->parent) {
        if (e->parent != nullptr) {
            if (const symtab* s = search(e, n)) {
                return s;
            }
            continue;
        }
        if (n->cache_env == e) {
            return n->cache_binding;
        }
        const symtab* s = search(e, n);
        if (s != nullptr) {
            n->cache_env = e;
            n->cache_binding = s;
        }
        return s;
    }
    return nullptr;
}

} // namespace

name_entry* name_find(const char* name) {
    std::size_t length = 0;
    const std::uint64_t h = hash_of(name, &length);
    return find_in(vx().names, name, length, h);
}

name_entry* name_intern(const char* name) {
    name_table& t = vx().names;
    std::size_t length = 0;
    const std::uint64_t h = hash_of(name, &length);
    if (name_entry* n = find_in(t, name, length, h)) {
        return n;
    }
    if ((t.live + 1) * 4 > t.size) {
        grow(t);
    }
    auto* n = static_cast<name_entry*>(vorx::mem_record(sizeof(name_entry)));
    std::memset(static_cast<void*>(n), 0, sizeof(name_entry));
    n->name = static_cast<char*>(vorx::mem_record(length + 1));
    if (length > 0) {
        std::memcpy(n->name, name, length);
    }
    n->name[length] = '\0';
    n->length = length;
    n->hash = h;
    place(t, n);
    ++t.live;
    return n;
}

name_entry* lval_name_new(const lval* symbol) {
    name_entry* n = name_intern(symbol->text);
    n->refs++;
    const_cast<lval*>(symbol)->share = n; // a cache: the symbol means what it meant
    return n;
}

void name_release(name_entry* n) {
    if (n == nullptr) {
        return;
    }
    assert(n->refs > 0 && "a name released more often than it was referred to");
    if (n->refs > 0) { // a release build never lets the count go below zero
        n->refs--;
    }
}

const symtab* lenv_lookup_walk(const lenv* e, name_entry* n) {
    return walk(e, n);
}

std::uint64_t lenv_distance(const lenv* e, const char* name) {
    std::uint64_t passed = 0;
    while (e->parent != nullptr && lenv_search(e, name) == nullptr) {
        e = e->parent;
        ++passed;
    }
    return passed;
}

lval* lenv_unbound(const char* name) {
    return lval_err_detail(err_invalid_symbol, "Unbound Symbol '%s'", name);
}

lenv* lenv_new() {
    auto* e = static_cast<lenv*>(vx().lenv_blocks.take());
    std::memset(e, 0, sizeof(lenv)); // all counts zero, all links and arrays null
    return e;
}

void lenv_delete(lenv* e) {
    if (e == nullptr) {
        return;
    }
    for (std::uint64_t k = 0; k < e->binding_count; ++k) {
        symtab_delete(e->bindings[k]);
    }
    vorx::mem_free(e->bindings);
    for (std::uint64_t k = 0; k < e->loaded_count; ++k) {
        vorx::mem_free(e->loaded_files[k]);
    }
    vorx::mem_free(e->loaded_files);
    vx().lenv_blocks.give(e);
}

lenv* lenv_copy(const lenv* e) {
    if (e == nullptr) {
        return nullptr;
    }
    lenv* copy = lenv_new();
    if (e->binding_count > 0) {
        copy->bindings = static_cast<symtab**>(
            vorx::mem_alloc(sizeof(symtab*) * static_cast<std::size_t>(e->binding_count)));
        for (std::uint64_t k = 0; copy->bindings != nullptr && k < e->binding_count; ++k) {
            copy->bindings[k] = symtab_copy(e->bindings[k]);
        }
        copy->binding_count = copy->bindings != nullptr ? e->binding_count : 0;
    }
    return copy; // parent stays null until a call sets it
}

int lenv_compare_symtabs(const void* a, const void* b) {
    const symtab* x = *static_cast<const symtab* const*>(a);
    const symtab* y = *static_cast<const symtab* const*>(b);
    return std::strcmp(name_of(x), name_of(y));
}

void lenv_sort(lenv* e) {
    if (e->binding_count > 1) { // qsort wants a real array, even for no elements
        std::qsort(e->bindings,
                   static_cast<std::size_t>(e->binding_count),
                   sizeof(symtab*),
                   lenv_compare_symtabs);
    }
}

symtab* lenv_search(const lenv* e, const char* name) {
    if (e->binding_count == 0 || name == nullptr) {
        return nullptr;
    }
    bool found = false;
    const std::uint64_t at = position_of(e, name, &found);
    return found ? e->bindings[at] : nullptr;
}

lenv* lenv_call_scope(const lenv* own, const lval* params, const lval* rest, bool* ready) {
    const bool plain = own == nullptr || (own->binding_count == 0 && own->loaded_count == 0);
    *ready = false;
    if (plain && rest == nullptr && params != nullptr && params->count == 1 &&
        is_symbol(params->items[0])) {
        name_entry* n = lval_name(params->items[0]);
        *ready = true;
        if (lenv* e = n->spare) {
            n->spare = e->parent;
            n->spare_count--;
            vx().spare_total--;
            e->parent = nullptr;
            return e;
        }
        lenv* e = lenv_new();
        e->bindings = static_cast<symtab**>(vorx::mem_alloc(sizeof(symtab*)));
        if (e->bindings == nullptr) {
            *ready = false; // out of memory: the parameter is bound the ordinary way
            return e;
        }
        auto* s = static_cast<symtab*>(vx().symtab_blocks.take());
        s->name = vorx::strdup(n->name);
        s->value = nullptr;
        n->refs++;
        e->bindings[0] = s;
        e->binding_count = 1;
        return e;
    }
    return plain ? lenv_new() : lenv_copy(own);
}

void lenv_call_done(lenv* scope, name_entry* only) {
    interp& st = vx();
    constexpr std::int32_t per_name = 8;
    constexpr std::int32_t in_all = 1024;
    if (scope->binding_count != 1 || scope->loaded_count != 0 || st.spare_total >= in_all) {
        lenv_delete(scope);
        return;
    }
    symtab* s = scope->bindings[0];
    name_entry* n = only != nullptr ? only : name_find(s->name);
    if (n == nullptr || n->spare_count >= per_name) {
        lenv_delete(scope);
        return;
    }
    lval* value = s->value;
    s->value = nullptr;
    lval_free(value);
    scope->parent = n->spare;
    n->spare = scope;
    n->spare_count++;
    st.spare_total++;
}

void lenv_frame_enter(call_frame* f, lenv* scope, name_entry* only) {
    interp& st = vx();
    assert(st.top != nullptr ||
           (st.saved_count == 0 && st.base == nullptr && st.root == nullptr && !st.walk_only));
    f->scope = scope;
    f->up = st.top;
    f->saved = st.saved_count;
    if (st.top == nullptr) {
        st.base = scope->parent;
        st.root = scope->parent != nullptr ? lenv_get_root(scope->parent) : nullptr;
        f->shallow = scope->parent != nullptr;
    } else {
        f->shallow = st.top->shallow && scope->parent == st.top->scope;
    }
    st.top = f;
    if (!f->shallow) {
        return;
    }
    if (st.saved_count + scope->binding_count > st.saved_capacity &&
        !grow_saves(st, st.saved_count + static_cast<std::size_t>(scope->binding_count))) {
        f->shallow = false; // out of memory: lookups from this call walk the chain
        return;
    }
    if (only != nullptr && scope->binding_count == 1) {
        index_push(st, only, scope->bindings[0]);
        return;
    }
    for (std::uint64_t k = 0; k < scope->binding_count; ++k) {
        const symtab* s = scope->bindings[k];
        index_push(st, name_intern(s->name), s);
    }
}

void lenv_frame_leave(call_frame* f) {
    interp& st = vx();
    assert(st.top == f && "frames leave in the reverse order of their entering");
    index_pop_to(st, f->saved);
    st.top = f->up;
    if (st.top == nullptr) {
        assert(st.saved_count == 0);
        st.base = nullptr;
        st.root = nullptr;
        st.walk_only = false;
    }
}

lenv* lenv_root_of(lenv* e) {
    const interp& st = vx();
    // A shallow frame's scope leads through the scopes of the frames around it to the base.
    if (st.top != nullptr && e == st.top->scope && st.top->shallow) {
        return st.root;
    }
    return lenv_get_root(e);
}

lenv* lenv_get_root(lenv* e) {
    while (e->parent != nullptr) {
        e = e->parent;
    }
    return e;
}

lval* lenv_get(const lenv* e, const lval* symbol) {
    if (!is_symbol(symbol)) {
        return lval_err_detail(err_invalid_operator, "Expected symbol");
    }
    if (name_entry* n = name_find(symbol->text)) {
        if (const symtab* found = lenv_lookup(e, n)) {
            return lval_copy(found->value);
        }
    }
    return lenv_unbound(symbol->text);
}

// The bindings stay sorted: a new one goes straight to its place, found by binary search.
void lenv_put(lenv* e, const lval* symbol, const lval* value) {
    if (!is_symbol(symbol)) {
        return; // only symbols name bindings
    }
    lval* copy = lval_copy(value);
    if (vorx::mem_exhausted()) {
        lval_delete(copy); // a copy made short of memory may be incomplete: nothing is bound
        return;
    }
    put_value(e, symbol->text, copy);
}

void lenv_put_owned(lenv* e, const lval* symbol, lval* value) {
    if (!is_symbol(symbol)) {
        lval_delete(value);
        return;
    }
    put_value(e, symbol->text, value);
}

void lenv_def(lenv* e, const lval* symbol, const lval* value) {
    lenv_put(lenv_get_root(e), symbol, value);
}

bool lenv_is_loaded(lenv* e, const char* path) {
    if (path == nullptr) {
        return false;
    }
    const lenv* root = lenv_get_root(e);
    for (std::uint64_t k = 0; k < root->loaded_count; ++k) {
        if (std::strcmp(root->loaded_files[k], path) == 0) {
            return true;
        }
    }
    return false;
}

void lenv_add_loaded(lenv* e, const char* path) {
    if (path == nullptr || lenv_is_loaded(e, path)) {
        return;
    }
    lenv* root = lenv_get_root(e);
    const std::uint64_t count = root->loaded_count + 1;
    auto* files = static_cast<char**>(
        vorx::mem_realloc(root->loaded_files, sizeof(char*) * static_cast<std::size_t>(count)));
    if (files == nullptr) {
        return; // out of memory: the file is not recorded
    }
    root->loaded_files = files;
    root->loaded_files[count - 1] = vorx::strdup(path);
    root->loaded_count = count;
}

symtab* symtab_new(const char* name, const lval* value) {
    return binding_new(name, lval_copy(value)); // null stays null
}

void symtab_delete(symtab* s) {
    if (s == nullptr) {
        return;
    }
    if (name_entry* n = name_find(s->name)) {
        name_release(n);
        if (n->cache_binding == s) {
            n->cache_env = nullptr;
            n->cache_binding = nullptr;
        }
        if (n->top == s) { // a running call's binding: the index can no longer tell
            n->top = nullptr;
            vx().walk_only = true;
        }
    }
    lval_delete(s->value);
    vorx::mem_free(s->name);
    vx().symtab_blocks.give(s);
}

symtab* symtab_copy(const symtab* s) {
    return s != nullptr ? symtab_new(s->name, s->value) : nullptr;
}
