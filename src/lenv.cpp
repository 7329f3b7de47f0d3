// Environments: sorted bindings searched by binary search, a parent chain, and the root's list of
// loaded files.
#include "lenv.h"

#include <cstdlib>
#include <cstring>

#include "eval_internal.h"
#include "lval.h"
#include "shared.h"

namespace {

[[nodiscard]] bool is_symbol(const lval* v) {
    return v != nullptr && v->kind == kind_symbol && v->text != nullptr;
}

[[nodiscard]] const char* name_of(const symtab* s) {
    return s->name != nullptr ? s->name : "";
}

// Every binding alive is counted here by its name, over all environments. A name bound exactly
// once, in the root of the chain a lookup starts from, is then found there at once: walking the
// chain instead would make every lookup in a recursion n calls deep pass n environments.
struct name_entry {
    char* name; // owned copy
    std::size_t length;
    std::uint64_t hash;
    std::uint64_t bindings; // bindings alive with this name
    const lenv* root;       // where the only binding was found, at the root of a chain
    const symtab* binding;
};

// Open addressing over name_entry pointers. It lives as long as the process and is never torn
// down, so that environments deleted by static destructors at exit still find it.
class name_table {
  public:
    // A null name stands for the empty one, as it does in the order of bindings.
    [[nodiscard]] name_entry* find(const char* name) const {
        std::size_t length = 0;
        const std::uint64_t h = hash_of(name, &length);
        return find(name, length, h);
    }

    [[nodiscard]] name_entry* find_or_add(const char* name) {
        std::size_t length = 0;
        const std::uint64_t h = hash_of(name, &length);
        if (name_entry* n = find(name, length, h)) {
            return n;
        }
        if ((live_ + 1) * 4 > size_) {
            grow();
        }
        auto* n = static_cast<name_entry*>(vorx::mem_record(sizeof(name_entry)));
        n->name = static_cast<char*>(vorx::mem_record(length + 1));
        if (length > 0) {
            std::memcpy(n->name, name, length);
        }
        n->name[length] = '\0';
        n->length = length;
        n->hash = h;
        n->bindings = 0;
        n->root = nullptr;
        n->binding = nullptr;
        place(n);
        ++live_;
        return n;
    }

  private:
    [[nodiscard]] static std::uint64_t hash_of(const char* name, std::size_t* length) {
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

    [[nodiscard]] std::size_t home(std::uint64_t h) const {
        return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ULL) >> 32) & (size_ - 1);
    }

    [[nodiscard]] static bool same_text(const char* a, const char* b, std::size_t length) {
        for (std::size_t k = 0; k < length; ++k) {
            if (a[k] != b[k]) {
                return false;
            }
        }
        return true;
    }

    [[nodiscard]] name_entry* find(const char* name, std::size_t length, std::uint64_t h) const {
        if (size_ == 0) {
            return nullptr;
        }
        for (std::size_t k = home(h); slots_[k] != nullptr; k = (k + 1) & (size_ - 1)) {
            const name_entry* n = slots_[k];
            if (n->hash == h && n->length == length && same_text(n->name, name, length)) {
                return slots_[k];
            }
        }
        return nullptr;
    }

    void place(name_entry* n) {
        std::size_t k = home(n->hash);
        while (slots_[k] != nullptr) {
            k = (k + 1) & (size_ - 1);
        }
        slots_[k] = n;
    }

    // Names no binding uses any more are dropped on the way, so that the table follows the
    // names in use rather than every name ever bound.
    void grow() {
        name_entry** old = slots_;
        const std::size_t old_size = size_;
        std::size_t kept = 0;
        for (std::size_t k = 0; k < old_size; ++k) {
            if (old[k] != nullptr && old[k]->bindings == 0) {
                vorx::mem_free(old[k]->name);
                vorx::mem_free(old[k]);
                old[k] = nullptr;
            } else if (old[k] != nullptr) {
                ++kept;
            }
        }
        size_ = 128;
        while (size_ < (kept + 1) * 8) {
            size_ *= 2;
        }
        slots_ = static_cast<name_entry**>(vorx::mem_record(size_ * sizeof(name_entry*)));
        std::memset(slots_, 0, size_ * sizeof(name_entry*));
        for (std::size_t k = 0; k < old_size; ++k) {
            if (old[k] != nullptr) {
                place(old[k]);
            }
        }
        vorx::mem_free(old);
        live_ = kept;
    }

    name_entry** slots_ = nullptr; // size_ entries, a power of two, at most half of them used
    std::size_t size_ = 0;
    std::size_t live_ = 0;
};

name_table names;

lenv_frame* top_frame = nullptr;

[[nodiscard]] const lenv* root_of(const lenv* e) {
    if (top_frame != nullptr && e == top_frame->scope) {
        return top_frame->root;
    }
    while (e->parent != nullptr) {
        e = e->parent;
    }
    return e;
}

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
    auto* s = static_cast<symtab*>(symtab_blocks.take());
    s->name = vorx::strdup(name);
    s->value = value;
    names.find_or_add(name)->bindings++;
    return s;
}

// Binds name to value (taken over) in e, keeping the bindings sorted.
void put_value(lenv* e, const char* name, lval* value) {
    bool found = false;
    const std::uint64_t at = position_of(e, name, &found);
    if (found) {
        lval* old = e->bindings[at]->value;
        e->bindings[at]->value = value;
        lval_delete_bound(old);
        return;
    }
    const std::uint64_t count = e->binding_count + 1;
    auto* bindings = static_cast<symtab**>(vorx::mem_realloc(e->bindings, sizeof(symtab*) * count));
    if (bindings == nullptr) {
        lval_delete(value); // out of memory: nothing is bound
        return;
    }
    e->bindings = bindings;
    std::memmove(e->bindings + at + 1, e->bindings + at, sizeof(symtab*) * (count - 1 - at));
    e->bindings[at] = binding_new(name, value);
    e->binding_count = count;
}

} // namespace

lenv* lenv_new() {
    auto* e = static_cast<lenv*>(lenv_blocks.take());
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
    lenv_blocks.give(e);
}

lenv* lenv_copy(const lenv* e) {
    if (e == nullptr) {
        return nullptr;
    }
    lenv* copy = lenv_new();
    if (e->binding_count > 0) {
        copy->bindings = static_cast<symtab**>(vorx::mem_alloc(sizeof(symtab*) * e->binding_count));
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
        std::qsort(e->bindings, e->binding_count, sizeof(symtab*), lenv_compare_symtabs);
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

const symtab* lenv_find(const lenv* e, const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    if (e->binding_count <= 4) { // a call's own few bindings: a scan beats a binary search
        for (std::uint64_t k = 0; k < e->binding_count; ++k) {
            const char* b = name_of(e->bindings[k]);
            if (b[0] == name[0] && std::strcmp(b, name) == 0) {
                return e->bindings[k];
            }
        }
    } else if (const symtab* s = lenv_search(e, name)) {
        return s;
    }
    if (e->parent == nullptr) {
        return nullptr;
    }
    name_entry* n = names.find(name);
    if (n == nullptr || n->bindings == 0) {
        return nullptr; // bound nowhere at all
    }
    const lenv* root = root_of(e);
    if (n->bindings == 1 && n->root == root && n->binding != nullptr) {
        return n->binding; // the only binding of the name, and in this chain
    }
    for (const lenv* at = e->parent; at != nullptr; at = at->parent) {
        if (const symtab* s = lenv_search(at, name)) {
            if (n->bindings == 1 && at->parent == nullptr) {
                n->root = at;
                n->binding = s;
            }
            return s;
        }
    }
    return nullptr;
}

namespace {

// Scopes of one binding, its value deleted, waiting for the next call that binds that name.
// Their bindings stay counted as alive, which only ever makes a lookup take the longer way.
struct scope_cache {
    static constexpr int size = 64;
    lenv* kept[size];
    int count;
};
scope_cache spare_scopes{};

} // namespace

lenv* lenv_call_scope(const lenv* own, const lval* params, const lval* rest) {
    const bool plain = own != nullptr && own->binding_count == 0 && own->loaded_count == 0;
    if (plain && rest == nullptr && params != nullptr && params->count == 1 &&
        is_symbol(params->items[0])) {
        const char* name = params->items[0]->text;
        for (int k = spare_scopes.count - 1; k >= 0; --k) {
            lenv* e = spare_scopes.kept[k];
            const char* bound = name_of(e->bindings[0]);
            if (bound[0] == name[0] && std::strcmp(bound, name) == 0) {
                spare_scopes.kept[k] = spare_scopes.kept[--spare_scopes.count];
                return e;
            }
        }
    }
    if (own == nullptr) {
        return lenv_new();
    }
    return plain ? lenv_new() : lenv_copy(own);
}

void lenv_call_done(lenv* scope) {
    if (scope->binding_count != 1 || scope->loaded_count != 0 ||
        spare_scopes.count == scope_cache::size) {
        lenv_delete(scope);
        return;
    }
    symtab* s = scope->bindings[0];
    lval* value = s->value;
    s->value = nullptr;
    lval_delete_bound(value);
    scope->parent = nullptr;
    spare_scopes.kept[spare_scopes.count++] = scope;
}

void lenv_frame_enter(lenv_frame* f, const lenv* scope) {
    f->scope = scope;
    f->root = scope->parent != nullptr ? root_of(scope->parent) : scope;
    f->up = top_frame;
    top_frame = f;
}

void lenv_frame_leave(lenv_frame* f) {
    top_frame = f->up;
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
    if (const symtab* found = lenv_find(e, symbol->text)) {
        return lval_copy(found->value);
    }
    return lval_err_detail(err_invalid_symbol, "Unbound Symbol '%s'", symbol->text);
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
    auto* files = static_cast<char**>(vorx::mem_realloc(root->loaded_files, sizeof(char*) * count));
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
    if (name_entry* n = names.find(s->name); n != nullptr && n->bindings > 0) {
        n->bindings--;
        if (n->binding == s) {
            n->root = nullptr;
            n->binding = nullptr;
        }
    }
    lval_delete_bound(s->value);
    vorx::mem_free(s->name);
    symtab_blocks.give(s);
}

symtab* symtab_copy(const symtab* s) {
    return s != nullptr ? symtab_new(s->name, s->value) : nullptr;
}
