// Environments: binding, lookup through the chain, order, copies, definitions at the root and
// the list of loaded files; the name index, the frames of running calls and the spare scopes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "eval_internal.h"
#include "lenv.h"
#include "lval.h"
#include "memory.h"
#include "raii.h"

namespace {

using lval_ptr = std::unique_ptr<lval, fn_deleter<&lval_delete>>;
using lenv_ptr = std::unique_ptr<lenv, fn_deleter<&lenv_delete>>;
using symtab_ptr = std::unique_ptr<symtab, fn_deleter<&symtab_delete>>;

// Both the symbol and the number are temporaries that die on return. That works because lenv_put
// stores copies; were it to keep the pointers, the environment would hold freed values. A name
// already bound in e gets the new number.
void put(lenv* e, const char* name, double x) {
    lval_ptr symbol{lval_sym(name)};
    lval_ptr value{lval_num(x)};
    lenv_put(e, symbol.get(), value.get());
}

// lenv_get hands its result to the caller, so it goes straight into an owning pointer. An unbound
// name comes back as an error value rather than null, which is why expect_error can examine it.
lval_ptr get(const lenv* e, const char* name) {
    lval_ptr symbol{lval_sym(name)};
    return lval_ptr{lenv_get(e, symbol.get())};
}

// Reads the array exactly as it stands, without sorting and without following the parent, so a
// test can check the order the environment itself keeps.
std::vector<std::string> names(const lenv* e) {
    std::vector<std::string> out;
    for (std::uint64_t k = 0; k < e->binding_count; ++k) {
        out.emplace_back(e->bindings[k]->name);
    }
    return out;
}

// A failed ASSERT leaves this helper but not the calling test. The two ASSERTs still matter: they
// keep number from being read through a null pointer or out of a value of another kind.
void expect_number(const lval_ptr& v, double x) {
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->kind, kind_numeric);
    EXPECT_EQ(v->number, x);
}

// An error without detail text fails here, since the detail has to be present before the two
// strings can be compared.
void expect_error(const lval_ptr& v, lval_error_code code, const char* detail) {
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->kind, kind_error);
    EXPECT_EQ(v->error_code, code);
    ASSERT_NE(v->detail, nullptr);
    EXPECT_STREQ(v->detail, detail);
}

// The array pointer is null until something is bound, so lenv_search has to cope with a null array
// and answer null.
TEST(LenvNew, StartsEmpty) {
    lenv_ptr e{lenv_new()};
    EXPECT_EQ(e->binding_count, 0u);
    EXPECT_EQ(e->parent, nullptr);
    EXPECT_EQ(e->loaded_files, nullptr);
    EXPECT_EQ(e->loaded_count, 0u);
    EXPECT_EQ(e->bindings, nullptr);
    EXPECT_EQ(lenv_search(e.get(), "x"), nullptr);
}

TEST(LenvPut, BindingsStaySortedInByteOrder) {
    lenv_ptr e{lenv_new()};
    for (const char* name : {"b", "+", "a", "Z", "!", "==", "abc", "A", "ab", "_"}) {
        put(e.get(), name, 0);
        // The order is checked after every insertion, not just at the end, so a name put in the
        // wrong place is reported when it happens. The strict less-than also rules out the same
        // name twice.
        const std::vector<std::string> now = names(e.get());
        for (std::size_t k = 1; k < now.size(); ++k) {
            EXPECT_LT(std::strcmp(now[k - 1].c_str(), now[k].c_str()), 0) << now[k];
        }
    }
    // By ASCII value '!' is 33, '+' 43, '=' 61, 'A' 65, 'Z' 90, '_' 95 and 'a' 97, so capitals
    // come before the underscore and small letters after it. A prefix sorts before the longer
    // name: "a", "ab", "abc".
    const std::vector<std::string> expected = {
        "!", "+", "==", "A", "Z", "_", "a", "ab", "abc", "b"};
    EXPECT_EQ(names(e.get()), expected);
    EXPECT_EQ(e->binding_count, expected.size());
}

TEST(LenvPut, StoresCopiesAndCallerKeepsArguments) {
    lenv_ptr e{lenv_new()};
    lval_ptr symbol{lval_sym("s")};
    lval_ptr value{lval_str("text")};
    lenv_put(e.get(), symbol.get(), value.get());
    ASSERT_EQ(e->binding_count, 1u);
    EXPECT_NE(e->bindings[0]->value, value.get());
    EXPECT_NE(e->bindings[0]->name, symbol->text);
    // The caller's own text is altered after the binding was made. The binding must still read "s"
    // and "text", which it could not if it held either buffer.
    value->text[0] = 'T';
    symbol->text[0] = 'z';
    EXPECT_STREQ(e->bindings[0]->name, "s");
    EXPECT_STREQ(e->bindings[0]->value->text, "text");
}

TEST(LenvPut, ReplacingKeepsCountAndOrder) {
    lenv_ptr e{lenv_new()};
    // Inserted out of order on purpose: b, a, c must be kept as a, b, c, and the second put of b
    // must change 1 to 10 in place without adding a fourth entry.
    put(e.get(), "b", 1);
    put(e.get(), "a", 2);
    put(e.get(), "c", 3);
    put(e.get(), "b", 10);
    EXPECT_EQ(e->binding_count, 3u);
    EXPECT_EQ(names(e.get()), (std::vector<std::string>{"a", "b", "c"}));
    expect_number(get(e.get(), "b"), 10);
    expect_number(get(e.get(), "a"), 2);
}

TEST(LenvPut, NonSymbolNamesNothing) {
    lenv_ptr e{lenv_new()};
    // The text "x" would make a fine name, but the kind decides: a string is no symbol and binds
    // nothing. A null key is ignored in the same way.
    lval_ptr not_symbol{lval_str("x")};
    lval_ptr value{lval_num(1)};
    lenv_put(e.get(), not_symbol.get(), value.get());
    lenv_put(e.get(), nullptr, value.get());
    EXPECT_EQ(e->binding_count, 0u);
}

TEST(LenvGet, ReturnsCopyOfBinding) {
    lenv_ptr e{lenv_new()};
    lval_ptr symbol{lval_sym("l")};
    // lval_add takes over the item and returns the list, so the whole list {1} can be built in one
    // expression with a single owner.
    lval_ptr list{lval_add(lval_q_expr(), lval_num(1))};
    lenv_put(e.get(), symbol.get(), list.get());
    lval_ptr first = get(e.get(), "l");
    ASSERT_EQ(first->count, 1);
    // Changes the returned list in two ways, in an item and in its length. A second get must still
    // give one item equal to 1, so the first result shares nothing that can be changed here.
    first->items[0]->number = 5;
    lval_add(first.get(), lval_num(2));
    lval_ptr second = get(e.get(), "l");
    ASSERT_EQ(second->count, 1);
    EXPECT_EQ(second->items[0]->number, 1);
}

TEST(LenvGet, LooksUpThroughTheChain) {
    lenv_ptr global{lenv_new()};
    lenv_ptr inner{lenv_new()};
    // The parent is borrowed, not owned. Both environments have their own lenv_ptr, and inner,
    // declared later, is destroyed first, so its parent outlives it.
    inner->parent = global.get();
    put(global.get(), "x", 1);
    put(global.get(), "y", 2);
    put(inner.get(), "x", 10);
    expect_number(get(inner.get(), "x"), 10); // the inner binding hides the outer one
    expect_number(get(inner.get(), "y"), 2);
    expect_number(get(global.get(), "x"), 1);
    expect_error(get(inner.get(), "z"), err_invalid_symbol, "Unbound Symbol 'z'");
}

TEST(LenvGet, Errors) {
    lenv_ptr e{lenv_new()};
    expect_error(get(e.get(), "x"), err_invalid_symbol, "Unbound Symbol 'x'");
    put(e.get(), "x", 1);
    lval_ptr number{lval_num(1)};
    lval_ptr string{lval_str("x")};
    // The string key spells a name that is bound, yet must give the same error as the number: a
    // key that is no symbol is refused before its text counts.
    for (const lval* key : {number.get(), string.get()}) {
        expect_error(lval_ptr{lenv_get(e.get(), key)}, err_invalid_operator, "Expected symbol");
    }
    // Failed lookups must not leave a binding behind.
    EXPECT_EQ(e->binding_count, 1u);
}

TEST(LenvSearch, ThisEnvironmentOnly) {
    lenv_ptr global{lenv_new()};
    lenv_ptr inner{lenv_new()};
    inner->parent = global.get();
    put(global.get(), "g", 1);
    // Bound out of order, then looked up in sorted order, so names at both ends and in the middle
    // are found wherever they were inserted.
    for (const char* name : {"m", "c", "x", "a"}) {
        put(inner.get(), name, 0);
    }
    for (const char* name : {"a", "c", "m", "x"}) {
        const symtab* found = lenv_search(inner.get(), name);
        ASSERT_NE(found, nullptr) << name;
        EXPECT_STREQ(found->name, name);
    }
    // "g" is bound in the parent and must not be found from inner: unlike lenv_get, lenv_search
    // does not follow the chain. Of the other misses, "b" falls between two bound names and the
    // empty name sorts before all of them.
    EXPECT_EQ(lenv_search(inner.get(), "g"), nullptr);
    EXPECT_EQ(lenv_search(inner.get(), "b"), nullptr);
    EXPECT_EQ(lenv_search(inner.get(), ""), nullptr);
    EXPECT_NE(lenv_search(global.get(), "g"), nullptr);
}

TEST(LenvCompareSymtabs, OrdersByName) {
    symtab_ptr upper{symtab_new("Zed", nullptr)};
    symtab_ptr lower{symtab_new("abc", nullptr)};
    // The comparison takes pointers to binding pointers, the shape a sort over an array of symtab
    // pointers passes to its comparator. 'Z' is 90 and 'a' is 97, so "Zed" comes first: case is
    // not folded.
    const symtab* a = upper.get();
    const symtab* b = lower.get();
    EXPECT_LT(lenv_compare_symtabs(&a, &b), 0);
    EXPECT_GT(lenv_compare_symtabs(&b, &a), 0);
    EXPECT_EQ(lenv_compare_symtabs(&a, &a), 0);
}

TEST(LenvDef, BindsAtTheRootFromThreeLevelsDown) {
    lenv_ptr global{lenv_new()};
    lenv_ptr middle{lenv_new()};
    lenv_ptr inner{lenv_new()};
    middle->parent = global.get();
    inner->parent = middle.get();
    // The root is the environment without a parent, two steps up from inner. Asked of the root
    // itself, the answer is that same environment.
    EXPECT_EQ(lenv_get_root(inner.get()), global.get());
    EXPECT_EQ(lenv_get_root(global.get()), global.get());

    lval_ptr symbol{lval_sym("d")};
    lval_ptr value{lval_num(7)};
    // Called on the innermost environment, but the binding must land in global alone. The counts
    // of the two environments passed on the way stay at 0, and inner still sees the value through
    // the chain.
    lenv_def(inner.get(), symbol.get(), value.get());
    EXPECT_EQ(global->binding_count, 1u);
    EXPECT_EQ(middle->binding_count, 0u);
    EXPECT_EQ(inner->binding_count, 0u);
    expect_number(get(global.get(), "d"), 7);
    expect_number(get(inner.get(), "d"), 7);
}

TEST(LenvCopy, CopyOwnsItsBindings) {
    lenv_ptr global{lenv_new()};
    lenv_ptr original{lenv_new()};
    original->parent = global.get();
    put(original.get(), "b", 2);
    put(original.get(), "a", 1);
    lenv_add_loaded(original.get(), "file.x"); // goes to the root, global

    lenv_ptr root_copy{lenv_copy(global.get())};
    EXPECT_EQ(root_copy->loaded_count, 0u); // the loaded-file list is not copied
    EXPECT_EQ(root_copy->loaded_files, nullptr);

    // The copy comes back without a parent although the original has one, so whoever copies a
    // scope has to link it into a chain before looking up outer names.
    lenv_ptr copy{lenv_copy(original.get())};
    EXPECT_EQ(copy->binding_count, 2u);
    EXPECT_EQ(copy->parent, nullptr);
    EXPECT_EQ(names(copy.get()), (std::vector<std::string>{"a", "b"}));
    // Binding, name and value must all be different pointers. Both environments free what they
    // hold, so a shared one would be freed twice.
    for (std::uint64_t k = 0; k < 2; ++k) {
        EXPECT_NE(copy->bindings[k], original->bindings[k]);
        EXPECT_NE(copy->bindings[k]->name, original->bindings[k]->name);
        EXPECT_NE(copy->bindings[k]->value, original->bindings[k]->value);
    }

    // The copy holds a, b in that order. Replacing a and adding c at the end leaves b at index 1,
    // which the direct write below depends on.
    put(copy.get(), "a", 100);
    put(copy.get(), "c", 3);
    copy->bindings[1]->value->number = 200; // b
    expect_number(get(original.get(), "a"), 1);
    expect_number(get(original.get(), "b"), 2);
    EXPECT_EQ(original->binding_count, 2u);
    expect_number(get(copy.get(), "a"), 100);
    expect_number(get(copy.get(), "b"), 200);

    // root_copy has no bindings, so this covers copying an environment whose array is null: the
    // copy's array is null too, not an empty allocation.
    lenv_ptr empty_copy{lenv_copy(root_copy.get())};
    EXPECT_EQ(empty_copy->binding_count, 0u);
    EXPECT_EQ(empty_copy->bindings, nullptr);
}

TEST(LenvLoaded, TheRootKeepsEachPathOnce) {
    lenv_ptr global{lenv_new()};
    lenv_ptr inner{lenv_new()};
    inner->parent = global.get();
    // Asked before anything was recorded, while the root's list is still null.
    EXPECT_FALSE(lenv_is_loaded(inner.get(), "a.x"));

    lenv_add_loaded(inner.get(), "a.x");
    // The same path again, this time through the root itself, must not be recorded twice. "./a.x"
    // is different text and counts as another path, even if it would open the same file, so the
    // count ends at 2 and not 1 or 3.
    lenv_add_loaded(global.get(), "a.x");
    lenv_add_loaded(inner.get(), "./a.x");
    ASSERT_EQ(global->loaded_count, 2u);
    EXPECT_STREQ(global->loaded_files[0], "a.x");
    EXPECT_STREQ(global->loaded_files[1], "./a.x");
    EXPECT_EQ(inner->loaded_count, 0u);

    struct loaded_case {
        const char* path;
        bool loaded;
    };
    // Paths are matched byte for byte: a trailing space, another case or an empty path is not a
    // match.
    constexpr loaded_case cases[] = {
        {"a.x",   true },
        {"./a.x", true },
        {"a.x ",  false},
        {"A.x",   false},
        {"",      false}
    };
    // The list lives in the root, so the answer must be the same whether the question starts there
    // or further in.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(lenv_is_loaded(inner.get(), c.path), c.loaded);
        EXPECT_EQ(lenv_is_loaded(global.get(), c.path), c.loaded);
    }
}

TEST(LenvLoaded, PathIsCopied) {
    lenv_ptr e{lenv_new()};
    std::string path = "dir/file.x";
    lenv_add_loaded(e.get(), path.c_str());
    // Overwrites the caller's buffer after recording. The lookup below still succeeds because the
    // list holds its own text.
    path[0] = 'D';
    EXPECT_TRUE(lenv_is_loaded(e.get(), "dir/file.x"));
}

TEST(Symtab, NewCopiesNameAndValue) {
    std::string name = "n";
    lval_ptr value{lval_num(4)};
    symtab_ptr binding{symtab_new(name.c_str(), value.get())};
    // Both sources change after the binding is made; it must keep "n" and 4.
    name[0] = 'm';
    value->number = 5;
    EXPECT_STREQ(binding->name, "n");
    ASSERT_NE(binding->value, nullptr);
    EXPECT_EQ(binding->value->number, 4);

    // A binding may have no value. Copying one must give null for the value instead of following
    // the null pointer.
    symtab_ptr no_value{symtab_new("e", nullptr)};
    EXPECT_EQ(no_value->value, nullptr);

    symtab_ptr copy{symtab_copy(binding.get())};
    EXPECT_NE(copy->value, binding->value);
    EXPECT_STREQ(copy->name, "n");
    EXPECT_EQ(copy->value->number, 4);
    symtab_ptr copy_no_value{symtab_copy(no_value.get())};
    EXPECT_EQ(copy_no_value->value, nullptr);
    EXPECT_EQ(symtab_copy(nullptr), nullptr);
}

// ---- the name index ----------------------------------------------------------------------------

TEST(NameIndex, OneEntryPerNameAndASymbolKeepsItsOwn) {
    name_entry* a = name_intern("index-a");
    EXPECT_EQ(name_intern("index-a"), a);
    EXPECT_EQ(name_find("index-a"), a);
    EXPECT_NE(name_intern("index-b"), a);
    EXPECT_STREQ(a->name, "index-a");
    EXPECT_EQ(name_find("index-never-seen"), nullptr);
    EXPECT_EQ(name_intern(nullptr), name_intern("")); // a null name is the empty one

    // Counts are compared with a starting figure rather than fixed numbers, because name entries
    // are shared by whatever uses the name.
    const std::int32_t refs = a->refs;
    lval_ptr symbol{lval_sym("index-a")};
    EXPECT_EQ(symbol->share, nullptr);
    EXPECT_EQ(lval_name(symbol.get()), a);
    EXPECT_EQ(symbol->share, a); // cached in the symbol, which now refers to the entry
    EXPECT_EQ(lval_name(symbol.get()), a);
    EXPECT_EQ(a->refs, refs + 1);
    // Two calls of lval_name took just one reference, the first one being cached in the symbol.
    // Deleting the symbol gives that one back.
    symbol.reset();
    EXPECT_EQ(a->refs, refs);
}

TEST(NameIndex, BindingsReferToTheirNames) {
    name_entry* n = name_intern("index-bound");
    const std::int32_t refs = n->refs;
    {
        // The inner block deletes both environments before the last check. One binding is one
        // reference, so the count goes up by 1, then 2, then returns to where it began.
        lenv_ptr e{lenv_new()};
        put(e.get(), "index-bound", 1);
        EXPECT_EQ(n->refs, refs + 1);
        lenv_ptr copy{lenv_copy(e.get())};
        EXPECT_EQ(n->refs, refs + 2);
    }
    EXPECT_EQ(n->refs, refs);
}

TEST(NameIndex, TheRootsBindingIsCachedUntilItGoes) {
    name_entry* n = name_intern("index-cached");
    lenv_ptr root{lenv_new()};
    put(root.get(), "index-cached", 1);
    lenv_ptr child{lenv_new()};
    child->parent = root.get();
    // The lookup starts in the child, finds nothing there and reaches the root. It leaves the root
    // and its binding noted in the name entry for the next lookup.
    const symtab* b = lenv_lookup(child.get(), n);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b, lenv_search(root.get(), "index-cached"));
    EXPECT_EQ(n->cache_env, root.get());
    EXPECT_EQ(n->cache_binding, b);
    // Replacing the value keeps the binding, and the lookup sees the new value.
    put(root.get(), "index-cached", 2);
    expect_number(get(child.get(), "index-cached"), 2);
    // A binding nearer the lookup wins over the cached one.
    put(child.get(), "index-cached", 3);
    expect_number(get(child.get(), "index-cached"), 3);
    // Deleting the root has to clear both cache fields, or the name entry would go on pointing at
    // freed memory. The child still holds its old parent pointer, so nothing may be looked up
    // through it after this.
    root.reset();
    EXPECT_EQ(n->cache_env, nullptr);
    EXPECT_EQ(n->cache_binding, nullptr);
}

// ---- frames: shallow binding -------------------------------------------------------------------

// A call's scope, its parent set, with one binding.
lenv_ptr scope_of(lenv* parent, const char* name, double x) {
    lenv_ptr e{lenv_new()};
    put(e.get(), name, x);
    // The scope merely borrows its parent, so the caller must keep the parent alive for as long as
    // lookups go through the scope.
    e->parent = parent;
    return e;
}

// Gives -1 both for a name that is not bound and for a binding without a value, so the tests bind
// no negative numbers. Asking also creates the name's index entry if there was none.
double number_seen(const lenv* from, const char* name) {
    const symtab* b = lenv_lookup(from, name_intern(name));
    return b != nullptr && b->value != nullptr ? b->value->number : -1;
}

TEST(Frames, TheInnermostCallsBindingsAreFoundAndRestoredOnLeaving) {
    lenv_ptr root{lenv_new()};
    put(root.get(), "fx", 1);
    put(root.get(), "fy", 10);
    lenv_ptr outer = scope_of(root.get(), "fx", 2);
    lenv_ptr inner = scope_of(outer.get(), "fy", 20);

    call_frame f1{};
    // With no other call running, the scope's bindings go into the index: the entry of fx now
    // points at outer's binding as its top. fy has no binding in the call and is still found in
    // the root.
    lenv_frame_enter(&f1, outer.get(), nullptr);
    EXPECT_TRUE(f1.shallow);
    EXPECT_EQ(name_intern("fx")->top, lenv_search(outer.get(), "fx"));
    EXPECT_EQ(number_seen(outer.get(), "fx"), 2);
    EXPECT_EQ(number_seen(outer.get(), "fy"), 10); // from the base, the root

    call_frame f2{};
    // inner's parent is outer, the scope of the call running now, so this call can be stacked on
    // the index as well.
    lenv_frame_enter(&f2, inner.get(), nullptr);
    EXPECT_TRUE(f2.shallow);
    EXPECT_EQ(number_seen(inner.get(), "fx"), 2); // the caller's binding: dynamic scope
    EXPECT_EQ(number_seen(inner.get(), "fy"), 20);
    // A lookup from somewhere other than the innermost scope walks its own chain.
    EXPECT_EQ(number_seen(outer.get(), "fy"), 10);
    // fx has outer's binding on top at this moment, yet a lookup that starts at the root must see
    // the root's 1 and not the 2 of the call.
    EXPECT_EQ(number_seen(root.get(), "fx"), 1);

    // A binding made in the innermost scope while it runs joins the index, and leaves with it.
    put(inner.get(), "fz", 30);
    EXPECT_EQ(number_seen(inner.get(), "fz"), 30);
    // Frames are left in the reverse order of entering. fy and fz had no binding in the outer
    // call, so their tops go back to null, while fx keeps outer's binding until f1 is left.
    lenv_frame_leave(&f2);
    EXPECT_EQ(name_intern("fz")->top, nullptr);
    EXPECT_EQ(name_intern("fy")->top, nullptr);
    EXPECT_EQ(number_seen(outer.get(), "fy"), 10);

    lenv_frame_leave(&f1);
    EXPECT_EQ(name_intern("fx")->top, nullptr);
    // With no call running, nothing may remain on the frame stack or among the saved bindings, as
    // this state is shared by the tests that follow.
    EXPECT_EQ(vx().top, nullptr);
    EXPECT_EQ(vx().saved_count, 0u);
}

TEST(Frames, ACallNotMadeFromTheInnermostScopeIsLookedUpByWalking) {
    lenv_ptr root{lenv_new()};
    lenv_ptr a = scope_of(root.get(), "gx", 1);
    lenv_ptr elsewhere{lenv_new()};
    put(elsewhere.get(), "gx", 5);
    lenv_ptr b = scope_of(elsewhere.get(), "gy", 2);
    call_frame f1{};
    lenv_frame_enter(&f1, a.get(), nullptr);
    call_frame f2{};
    lenv_frame_enter(&f2, b.get(), nullptr); // its parent is not the innermost scope
    EXPECT_FALSE(f2.shallow);
    // The index still has a's gx, 1, on top. Using it here would be wrong, since b's chain leads
    // to elsewhere, where gx is 5.
    EXPECT_EQ(number_seen(b.get(), "gx"), 5);
    EXPECT_EQ(name_intern("gy")->top, nullptr);
    lenv_frame_leave(&f2);
    // Leaving the call that was never indexed must not disturb the outer call's entries.
    EXPECT_EQ(number_seen(a.get(), "gx"), 1);
    lenv_frame_leave(&f1);
}

TEST(Frames, ABindingMadeInAnOuterCallsScopeTurnsTheIndexOffUntilTheCallsEnd) {
    lenv_ptr root{lenv_new()};
    lenv_ptr outer = scope_of(root.get(), "hx", 1);
    lenv_ptr inner = scope_of(outer.get(), "hy", 2);
    call_frame f1{};
    lenv_frame_enter(&f1, outer.get(), nullptr);
    call_frame f2{};
    lenv_frame_enter(&f2, inner.get(), nullptr);
    put(outer.get(), "hz", 3); // not the innermost scope: the index cannot hold it in order
    // From here lookups follow the chain: inner has no hz, so the walk goes on to outer and finds
    // 3.
    EXPECT_TRUE(vx().walk_only);
    EXPECT_EQ(number_seen(inner.get(), "hz"), 3);
    EXPECT_EQ(number_seen(inner.get(), "hx"), 1);
    lenv_frame_leave(&f2);
    lenv_frame_leave(&f1);
    EXPECT_FALSE(vx().walk_only);
}

// A memory ceiling for the length of a test, under which no single request above it can be had;
// then the ceiling there was, and memory no longer taken to have run out.
class ceiling {
  public:
    explicit ceiling(std::size_t bytes) : saved_(vorx::mem_ceiling()) {
        vorx::mem_set_ceiling(bytes);
    }
    // Not copyable: a second object would put the old ceiling back a second time, possibly while
    // the first one is still meant to hold.
    ceiling(const ceiling&) = delete;
    ceiling& operator=(const ceiling&) = delete;
    // Restoring in the destructor also covers a failed ASSERT that leaves the block early, so
    // later tests never run under this limit.
    ~ceiling() {
        vorx::mem_set_ceiling(saved_);
        vorx::mem_recover();
    }

  private:
    std::size_t saved_;
};

// A call's scope with one binding for each of `count` names "<prefix>0", "<prefix>1", ...,
// bound to their numbers.
lenv_ptr wide_scope(lenv* parent, const char* prefix, std::size_t count) {
    lenv_ptr e{lenv_new()};
    // Names sort as text, so "wa10" comes before "wa2" and a binding's place in the array is not
    // its number. Tests therefore look these up by name.
    for (std::size_t k = 0; k < count; ++k) {
        put(e.get(), (prefix + std::to_string(k)).c_str(), static_cast<double>(k));
    }
    e->parent = parent;
    return e;
}

// The room saved bindings have, at least that of a first call.
std::size_t save_room() {
    // The capacity depends on which tests ran before: with 0 so far the answer is 256, with 512 it
    // is 512.
    return vx().saved_capacity > 256 ? vx().saved_capacity : 256;
}

TEST(Frames, WithoutRoomToSaveItsBindingsACallIsLookedUpByWalking) {
    lenv_ptr root{lenv_new()};
    put(root.get(), "wr", 1);
    const std::size_t room = save_room();
    lenv_ptr scope = wide_scope(root.get(), "wa", room + 1);
    call_frame f{};
    {
        // Less than the saved bindings would take once grown for this call.
        const ceiling c(sizeof(saved_binding) * room);
        // With a room of 256 the scope has 257 bindings. Saving them would take an array larger
        // than the ceiling allows, so the call goes ahead unindexed, and no part of the bindings
        // may stay saved.
        lenv_frame_enter(&f, scope.get(), nullptr);
        EXPECT_FALSE(f.shallow);
        EXPECT_EQ(vx().saved_count, 0u);
    }
    EXPECT_EQ(number_seen(scope.get(), "wa0"), 0);
    // The last name, "wa256" for a room of 256, is the one that did not fit. It is found like the
    // others.
    EXPECT_EQ(number_seen(scope.get(), ("wa" + std::to_string(room)).c_str()),
              static_cast<double>(room));
    EXPECT_EQ(number_seen(scope.get(), "wr"), 1); // the walk goes on to the root
    EXPECT_EQ(name_intern("wa0")->top, nullptr);  // none of them was indexed
    lenv_frame_leave(&f);
    EXPECT_EQ(vx().top, nullptr);
}

TEST(Frames, WithoutRoomToSaveABindingMadeInACallLookupsWalkUntilTheCallsEnd) {
    lenv_ptr root{lenv_new()};
    const std::size_t room = save_room();
    lenv_ptr scope = wide_scope(root.get(), "wb", room); // fills the room exactly
    call_frame f{};
    lenv_frame_enter(&f, scope.get(), nullptr);
    ASSERT_TRUE(f.shallow);
    // The saved bindings are full to the last slot, so the next binding made in this call cannot
    // be saved without a larger array.
    ASSERT_EQ(vx().saved_count, vx().saved_capacity);
    {
        const ceiling c(sizeof(saved_binding) * vx().saved_capacity);
        // Bound (memory counts as run out under this ceiling, so the value is handed over
        // rather than copied), but the index has no room for it.
        const lval_ptr name{lval_sym("wb-new")};
        // The value's ownership passes to lenv_put_owned, so the plain pointer is not deleted
        // here.
        lenv_put_owned(scope.get(), name.get(), lval_num(7));
        EXPECT_TRUE(vx().walk_only);
    }
    EXPECT_EQ(number_seen(scope.get(), "wb-new"), 7);
    EXPECT_EQ(number_seen(scope.get(), "wb1"), 1);
    EXPECT_EQ(name_intern("wb-new")->top, nullptr);
    lenv_frame_leave(&f);
    EXPECT_FALSE(vx().walk_only);
    EXPECT_EQ(vx().saved_count, 0u);
    EXPECT_EQ(name_intern("wb1")->top, nullptr);
}

// A host that deletes a binding of the innermost call while it runs: the index can no longer
// give that name, so lookups walk the chain until the calls end.
TEST(Frames, ARunningCallsBindingDeletedTurnsTheIndexOff) {
    lenv_ptr root{lenv_new()};
    put(root.get(), "dx", 1);
    lenv_ptr scope = scope_of(root.get(), "dx", 2);
    // A second binding, so that the scope still has one left after dx is removed and its lookup by
    // walking can be checked.
    put(scope.get(), "dy", 3);
    call_frame f{};
    lenv_frame_enter(&f, scope.get(), nullptr);
    ASSERT_TRUE(f.shallow);
    EXPECT_EQ(number_seen(scope.get(), "dx"), 2);
    symtab* dx = lenv_search(scope.get(), "dx");
    // Bindings are sorted, so dx is at index 0 and dy at index 1. The removal by hand below relies
    // on that.
    ASSERT_EQ(scope->bindings[0], dx);
    // Deleting the binding itself is what takes it out of the index and switches lookups to
    // walking. Until the next two lines close the gap, the array still points at freed memory, so
    // nothing may be looked up in between.
    symtab_delete(dx);
    scope->bindings[0] = scope->bindings[1];
    scope->binding_count = 1;
    EXPECT_TRUE(vx().walk_only);
    EXPECT_EQ(name_intern("dx")->top, nullptr);
    EXPECT_EQ(number_seen(scope.get(), "dx"), 1); // the root's, found by walking
    EXPECT_EQ(number_seen(scope.get(), "dy"), 3);
    lenv_frame_leave(&f);
    EXPECT_FALSE(vx().walk_only);
    EXPECT_EQ(number_seen(root.get(), "dx"), 1);
}

// Without the memory for a new binding, or once memory has run out, nothing is bound.
TEST(LenvPut, ShortOfMemoryNothingIsBound) {
    lenv_ptr e{lenv_new()};
    put(e.get(), "m0", 0);
    {
        const ceiling c(0); // no request at all can be had
        put(e.get(), "m1", 1);
        EXPECT_TRUE(vorx::mem_exhausted());
    }
    // Only m0 is there: the refused put added no half-made entry.
    EXPECT_EQ(e->binding_count, 1u);
    EXPECT_EQ(lenv_search(e.get(), "m1"), nullptr);
    // Marks memory as run out without any ceiling, so the put is refused because of that state
    // alone, not because a request failed.
    vorx::mem_ran_out();
    put(e.get(), "m2", 2); // the copy may be incomplete
    vorx::mem_recover();
    EXPECT_EQ(lenv_search(e.get(), "m2"), nullptr);
    // The same put succeeds once the state is cleared, so the refusal left the environment usable.
    put(e.get(), "m2", 2);
    expect_number(get(e.get(), "m2"), 2);
}

TEST(LenvPutOwned, ANameThatIsNoSymbolBindsNothingAndTakesTheValue) {
    lenv_ptr e{lenv_new()};
    lval_ptr number{lval_num(1)};
    // The value is handed over even when nothing gets bound, so a caller must never delete it
    // after this call, whatever the name was.
    lenv_put_owned(e.get(), number.get(), lval_str("taken")); // deleted: the leak checker sees
    lenv_put_owned(e.get(), nullptr, lval_num(2));
    EXPECT_EQ(e->binding_count, 0u);
}

TEST(LenvCallScope, WithoutMemoryForTheBindingTheParameterIsBoundTheOrdinaryWay) {
    lval_ptr params{lval_add(lval_q_expr(), lval_sym("cs-none"))};
    // Starts as true so that the false checked later must have been written by lenv_call_scope.
    bool ready = true;
    // The records it makes for certain are known first, and so made under any ceiling.
    lenv_delete(lenv_new());
    // Looks the parameter's name up beforehand, so its index entry already exists when the ceiling
    // leaves no memory to make one.
    static_cast<void>(lval_name(params->items[0]));
    lenv* scope = nullptr;
    {
        const ceiling c(0);
        scope = lenv_call_scope(nullptr, params.get(), nullptr, &ready);
    }
    // False together with a scope that is not null means the scope is usable but empty, and the
    // caller has to bind the parameter itself, as happens here with lenv_put_owned.
    EXPECT_FALSE(ready);
    ASSERT_NE(scope, nullptr);
    EXPECT_EQ(scope->binding_count, 0u);
    lenv_put_owned(scope, params->items[0], lval_num(4));
    expect_number(get(scope, "cs-none"), 4);
    lenv_delete(scope);
}

TEST(LenvSort, OrdersBindingsByName) {
    lenv_ptr e{lenv_new()};
    for (const char* name : {"c", "a", "b"}) {
        put(e.get(), name, 0);
    }
    // Swapping the ends turns a, b, c into c, b, a, so lenv_sort has real work to do.
    std::swap(e->bindings[0], e->bindings[2]); // as a host might leave them
    lenv_sort(e.get());
    EXPECT_EQ(names(e.get()), (std::vector<std::string>{"a", "b", "c"}));
    lenv_ptr one{lenv_new()};
    put(one.get(), "only", 1);
    lenv_sort(one.get());
    // An environment with one binding and one with a null array must both pass through the sort
    // unharmed. The temporary lives until the call has returned.
    lenv_sort(lenv_ptr{lenv_new()}.get());
    EXPECT_EQ(names(one.get()), (std::vector<std::string>{"only"}));
}

TEST(LenvCopy, OfNothingIsNothing) {
    // Null is accepted throughout: copying it gives null and deleting it does nothing.
    EXPECT_EQ(lenv_copy(nullptr), nullptr);
    symtab_delete(nullptr);
    EXPECT_EQ(symtab_copy(nullptr), nullptr);
}

TEST(LoadedFiles, NoPathIsEverLoadedAndARecordThatCannotBeMadeIsLeftOut) {
    lenv_ptr root{lenv_new()};
    lenv_add_loaded(root.get(), nullptr);
    EXPECT_FALSE(lenv_is_loaded(root.get(), nullptr));
    EXPECT_EQ(root->loaded_count, 0u);
    {
        const ceiling c(0);
        // The record cannot be stored, and the function reports nothing. The file then simply
        // counts as not loaded, and recording it again later works.
        lenv_add_loaded(root.get(), "a.vx");
    }
    EXPECT_FALSE(lenv_is_loaded(root.get(), "a.vx"));
    lenv_add_loaded(root.get(), "a.vx");
    EXPECT_TRUE(lenv_is_loaded(root.get(), "a.vx"));
}

// ---- spare scopes ------------------------------------------------------------------------------

TEST(SpareScopes, AOneParameterScopeIsKeptForTheNextCallOfThatName) {
    lval_ptr params{lval_add(lval_q_expr(), lval_sym("sp"))};
    lval_ptr other{lval_add(lval_q_expr(), lval_sym("sq"))};
    bool ready = false;
    // Plain pointers are used for these scopes because ownership goes to lenv_call_done when a
    // call ends. An owning pointer would delete the scope a second time.
    lenv* first = lenv_call_scope(nullptr, params.get(), nullptr, &ready);
    EXPECT_TRUE(ready); // the parameter's binding is there, waiting for its value
    ASSERT_EQ(first->binding_count, 1u);
    EXPECT_STREQ(first->bindings[0]->name, "sp");
    EXPECT_EQ(first->bindings[0]->value, nullptr);
    // Fills the waiting binding instead of adding one, so the count stays at 1 and the scope still
    // qualifies for keeping.
    lenv_put_owned(first, params->items[0], lval_num(1));
    name_entry* n = name_intern("sp");
    lenv_call_done(first, n); // kept, its value gone
    ASSERT_EQ(n->spare, first);
    ASSERT_EQ(first->binding_count, 1u);
    EXPECT_EQ(first->bindings[0]->value, nullptr);

    // Taking the spare removes it from the name entry, so a nested call of the same parameter name
    // cannot be given a scope already in use.
    lenv* again = lenv_call_scope(nullptr, params.get(), nullptr, &ready);
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->parent, nullptr);
    EXPECT_EQ(n->spare, nullptr);
    lenv* different = lenv_call_scope(nullptr, other.get(), nullptr, &ready);
    EXPECT_NE(different, first);
    ASSERT_EQ(different->binding_count, 1u);
    EXPECT_STREQ(different->bindings[0]->name, "sq");
    lenv_delete(different);

    // A scope that gained a second binding during the call is not kept.
    lenv_put_owned(again, params->items[0], lval_num(2));
    put(again, "sr", 3);
    // The scope belongs to lenv_call_done from here on, so neither again nor first may be touched
    // afterwards. The name entry must show no spare.
    lenv_call_done(again, nullptr);
    EXPECT_EQ(n->spare, nullptr);
}

TEST(SpareScopes, ALambdasOwnBindingsAreCopiedIntoEveryCall) {
    lenv_ptr own{lenv_new()};
    put(own.get(), "so", 7);
    lval_ptr params{lval_add(lval_q_expr(), lval_sym("sp2"))};
    bool ready = true;
    lenv* scope = lenv_call_scope(own.get(), params.get(), nullptr, &ready);
    // False even though memory is plentiful: a lambda with bindings of its own gets a copy of
    // them, and the parameter is left for the caller to bind. That is why the scope holds one
    // binding, so, and not two.
    EXPECT_FALSE(ready);
    EXPECT_NE(scope, own.get());
    ASSERT_EQ(scope->binding_count, 1u);
    // Rebinding so to 8 in the call's scope must leave the lambda's own 7 as it was.
    put(scope, "so", 8);
    expect_number(get(own.get(), "so"), 7);
    lenv_delete(scope);
}

} // namespace
