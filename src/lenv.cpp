// Environments: sorted bindings searched by binary search, a parent chain, and the root's list of
// loaded files.
#include "lenv.h"

#include <cstdlib>
#include <cstring>

#include "lval.h"
#include "shared.h"

namespace {

[[nodiscard]] bool is_symbol(const lval* v) {
    return v != nullptr && v->kind == kind_symbol && v->text != nullptr;
}

[[nodiscard]] const char* name_of(const symtab* s) {
    return s->name != nullptr ? s->name : "";
}

} // namespace

lenv* lenv_new() {
    return static_cast<lenv*>(std::calloc(1, sizeof(lenv)));
}

void lenv_delete(lenv* e) {
    if (e == nullptr) {
        return;
    }
    for (std::uint64_t k = 0; k < e->binding_count; ++k) {
        symtab_delete(e->bindings[k]);
    }
    std::free(e->bindings);
    for (std::uint64_t k = 0; k < e->loaded_count; ++k) {
        std::free(e->loaded_files[k]);
    }
    std::free(e->loaded_files);
    std::free(e);
}

lenv* lenv_copy(const lenv* e) {
    if (e == nullptr) {
        return nullptr;
    }
    lenv* copy = lenv_new();
    if (e->binding_count > 0) {
        copy->bindings = static_cast<symtab**>(std::malloc(sizeof(symtab*) * e->binding_count));
        for (std::uint64_t k = 0; k < e->binding_count; ++k) {
            copy->bindings[k] = symtab_copy(e->bindings[k]);
        }
        copy->binding_count = e->binding_count;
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
    // The key only lends the name; nothing writes through it.
    symtab key_binding{const_cast<char*>(name), nullptr};
    const symtab* key = &key_binding;
    void* found =
        std::bsearch(&key, e->bindings, e->binding_count, sizeof(symtab*), lenv_compare_symtabs);
    return found != nullptr ? *static_cast<symtab**>(found) : nullptr;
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
    for (const lenv* at = e; at != nullptr; at = at->parent) {
        if (const symtab* found = lenv_search(at, symbol->text)) {
            return lval_copy(found->value);
        }
    }
    return lval_err_detail(err_invalid_symbol, "Unbound Symbol '%s'", symbol->text);
}

void lenv_put(lenv* e, const lval* symbol, const lval* value) {
    if (!is_symbol(symbol)) {
        return; // only symbols name bindings
    }
    if (symtab* found = lenv_search(e, symbol->text)) {
        lval_delete(found->value);
        found->value = lval_copy(value);
    } else {
        const std::uint64_t count = e->binding_count + 1;
        e->bindings = static_cast<symtab**>(std::realloc(e->bindings, sizeof(symtab*) * count));
        e->bindings[count - 1] = symtab_new(symbol->text, value);
        e->binding_count = count;
    }
    lenv_sort(e);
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
    root->loaded_files =
        static_cast<char**>(std::realloc(root->loaded_files, sizeof(char*) * count));
    root->loaded_files[count - 1] = vorx::strdup(path);
    root->loaded_count = count;
}

symtab* symtab_new(const char* name, const lval* value) {
    auto* s = static_cast<symtab*>(std::malloc(sizeof(symtab)));
    s->name = vorx::strdup(name);
    s->value = lval_copy(value); // null stays null
    return s;
}

void symtab_delete(symtab* s) {
    if (s == nullptr) {
        return;
    }
    lval_delete(s->value);
    std::free(s->name);
    std::free(s);
}

symtab* symtab_copy(const symtab* s) {
    return s != nullptr ? symtab_new(s->name, s->value) : nullptr;
}
