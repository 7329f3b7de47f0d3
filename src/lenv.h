// Environments: sorted name-to-value bindings with a parent link; the root also keeps the list
// of files loaded so far.
#pragma once

#include <cstdint>

struct lval;

struct symtab {
    char* name;
    lval* value; // owned, or null
};

struct lenv {
    std::uint64_t binding_count;
    lenv* parent;        // not owned; null for the global environment
    char** loaded_files; // root only
    std::uint64_t loaded_count;
    symtab** bindings; // sorted by name (strcmp order); null while empty
};

[[nodiscard]] lenv* lenv_new();
void lenv_delete(lenv* e);
// Copies every binding; not the loaded-file list. The parent is set by the caller before use.
[[nodiscard]] lenv* lenv_copy(const lenv* e);
int lenv_compare_symtabs(const void* a, const void* b); // a and b point to symtab pointers
void lenv_sort(lenv* e);
symtab* lenv_search(const lenv* e, const char* name);
lenv* lenv_get_root(lenv* e);
// A copy of the value bound to the symbol's text, looked up through the chain, or an error.
[[nodiscard]] lval* lenv_get(const lenv* e, const lval* symbol);
// Binds a copy of value in e itself; the caller keeps both arguments.
void lenv_put(lenv* e, const lval* symbol, const lval* value);
// lenv_put at the root of the chain.
void lenv_def(lenv* e, const lval* symbol, const lval* value);

// Whether the root's list of loaded files holds exactly this path.
bool lenv_is_loaded(lenv* e, const char* path);
// Appends a copy of the path to the root's list unless it is there already.
void lenv_add_loaded(lenv* e, const char* path);

[[nodiscard]] symtab* symtab_new(const char* name, const lval* value);
void symtab_delete(symtab* s);
[[nodiscard]] symtab* symtab_copy(const symtab* s);
