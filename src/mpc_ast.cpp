// Syntax trees: nodes, tag editing, lookup, printing, walking, the tree folds and the mpca_
// combinators that build tree-producing parsers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <new>
#include <string_view>
#include <vector>

#include "mpc_internal.h"

namespace {

constexpr const char* root_tag = ">";
constexpr char tag_separator = '|';

[[nodiscard]] char* copy_text(std::string_view s) {
    auto* r = static_cast<char*>(mpc_heap_malloc(s.size() + 1));
    if (r == nullptr) {
        return nullptr;
    }
    std::memcpy(r, s.data(), s.size());
    r[s.size()] = '\0';
    return r;
}

[[nodiscard]] bool points_into(const char* p, const char* text, std::size_t len) {
    const auto q = reinterpret_cast<std::uintptr_t>(p);
    const auto b = reinterpret_cast<std::uintptr_t>(text);
    return q >= b && q <= b + len;
}

// A compact node is one block: the record, a byte giving the tag's room, the tag's room, then
// the contents. The tag starts one byte past the record and the room is even, so both inline
// texts start at odd addresses, which no heap text handed to free can have: a text is the
// node's own exactly when it lies at those places, whatever the caller assigned since.
constexpr std::size_t compact_base = sizeof(mpc_ast) + 1; // the inline tag, past the room byte
static_assert(sizeof(mpc_ast) % 2 == 0);
constexpr std::size_t compact_tag_room = 24; // most grammars' longest tags
constexpr std::size_t compact_max_room = 254;

[[nodiscard]] const char* inline_tag_place(const mpc_ast* a) {
    return reinterpret_cast<const char*>(a) + compact_base;
}

[[nodiscard]] bool tag_inline(const mpc_ast* a) {
    return a->tag == inline_tag_place(a);
}

[[nodiscard]] bool contents_inline(const mpc_ast* a) {
    const auto c = reinterpret_cast<std::uintptr_t>(a->contents);
    const auto base = reinterpret_cast<std::uintptr_t>(inline_tag_place(a));
    return (c & 1U) != 0 && c > base && c <= base + compact_max_room;
}

[[nodiscard]] bool is_compact(const mpc_ast* a) {
    return tag_inline(a) || contents_inline(a);
}

// The room of an inline tag, terminator included.
[[nodiscard]] std::size_t tag_room(const mpc_ast* a) {
    return static_cast<unsigned char>(reinterpret_cast<const char*>(a)[sizeof(mpc_ast)]);
}

void free_tag(mpc_ast* a) {
    if (!tag_inline(a)) {
        std::free(a->tag);
    }
}

void free_contents(mpc_ast* a) {
    if (!contents_inline(a)) {
        std::free(a->contents);
    }
}

// A tag block with room for size bytes, in place when it has the room already: an inline tag
// within its room, a heap tag within what the allocator gave it (glibc tells; elsewhere it is
// resized). An inline tag that outgrows its room moves to the heap. Null, with the tag as it
// was, without the memory.
[[nodiscard]] char* tag_with_room(mpc_ast* a, std::size_t size) {
    if (tag_inline(a)) {
        if (size <= tag_room(a)) {
            return a->tag;
        }
        auto* moved = static_cast<char*>(mpc_heap_malloc(size));
        if (moved != nullptr) {
            std::memcpy(moved, a->tag, std::strlen(a->tag) + 1);
        }
        return moved;
    }
#if defined(__GLIBC__)
    if (malloc_usable_size(a->tag) >= size) {
        return a->tag;
    }
#endif
    return static_cast<char*>(mpc_heap_realloc(a->tag, size));
}

// Puts prefix, and the separator when asked, in front of a's tag; without the memory for it the
// tag stays. A leaf's tag is edited several times on its way up the tree, and usually has room
// for the longer text, so the tag grows in place. A prefix taken from the tag itself is copied
// out of it first.
void prefix_tag(mpc_ast* a, std::string_view prefix, bool separated) {
    const std::size_t old_len = std::strlen(a->tag);
    const std::size_t added = prefix.size() + (separated ? 1 : 0);
    if (points_into(prefix.data(), a->tag, old_len)) {
        auto* tag = static_cast<char*>(mpc_heap_malloc(added + old_len + 1));
        if (tag == nullptr) {
            return;
        }
        std::memcpy(tag, prefix.data(), prefix.size());
        if (separated) {
            tag[prefix.size()] = tag_separator;
        }
        std::memcpy(tag + added, a->tag, old_len + 1);
        free_tag(a);
        a->tag = tag;
        return;
    }
    auto* tag = tag_with_room(a, added + old_len + 1);
    if (tag == nullptr) {
        return;
    }
    std::memmove(tag + added, tag, old_len + 1);
    std::memcpy(tag, prefix.data(), prefix.size());
    if (separated) {
        tag[prefix.size()] = tag_separator;
    }
    a->tag = tag;
}

// A compact node without children; null without the memory.
[[nodiscard]] mpc_ast* compact_node(std::string_view tag, std::string_view contents) {
    std::size_t room = tag.size() + 1 > compact_tag_room ? tag.size() + 1 : compact_tag_room;
    room += room % 2;
    const bool tag_fits = room <= compact_max_room;
    if (!tag_fits) {
        room = 2;
    }
    auto* block = static_cast<char*>(mpc_heap_malloc(compact_base + room + contents.size() + 1));
    if (block == nullptr) {
        return nullptr;
    }
    auto* a = reinterpret_cast<mpc_ast*>(block);
    block[sizeof(mpc_ast)] = static_cast<char>(room);
    char* inline_tag = block + compact_base;
    if (tag_fits) {
        std::memcpy(inline_tag, tag.data(), tag.size());
        inline_tag[tag.size()] = '\0';
        a->tag = inline_tag;
    } else {
        inline_tag[0] = '\0';
        a->tag = copy_text(tag);
        if (a->tag == nullptr) {
            std::free(block);
            return nullptr;
        }
    }
    a->contents = inline_tag + room;
    std::memcpy(a->contents, contents.data(), contents.size());
    a->contents[contents.size()] = '\0';
    a->state = {};
    a->child_count = 0;
    a->children = nullptr;
    return a;
}

void print_node(const mpc_ast* a, std::size_t depth, FILE* fp) {
    if (a == nullptr) {
        std::fputs("NULL\n", fp);
        return;
    }
    for (std::size_t k = 0; k < depth; k++) {
        std::fputs("  ", fp);
    }
    if (a->contents[0] != '\0') {
        std::fprintf(fp,
                     "%s:%lu:%lu '%s'\n",
                     a->tag,
                     static_cast<unsigned long>(a->state.row + 1),
                     static_cast<unsigned long>(a->state.col + 1),
                     a->contents);
    } else {
        std::fprintf(fp, "%s \n", a->tag);
    }
}

// A node and how many of its children have been dealt with: the stack of the walks below, which
// take no call stack per level, so that a tree of any depth can be printed, compared or copied.
struct walk_frame {
    const mpc_ast* node;
    std::int32_t next;
};

// Pre-order, with the depth of each node. Without memory for the stack the rest goes unprinted.
void print_depth(const mpc_ast* a, FILE* fp) {
    print_node(a, 0, fp);
    if (a == nullptr) {
        return;
    }
    try {
        std::vector<walk_frame> stack{
            {a, 0}
        };
        while (!stack.empty()) {
            walk_frame& top = stack.back();
            if (top.next >= top.node->child_count) {
                stack.pop_back();
                continue;
            }
            const mpc_ast* child = top.node->children[top.next++];
            print_node(child, stack.size(), fp);
            if (child != nullptr && child->child_count > 0) {
                stack.push_back({child, 0});
            }
        }
    } catch (const std::bad_alloc&) {
        mpc_out_of_memory();
    }
}

[[nodiscard]] mpc_ast_cursor*
push_frame(mpc_ast* node, mpc_ast_cursor* parent, std::int32_t order) {
    auto* f = static_cast<mpc_ast_cursor*>(mpc_heap_malloc(sizeof(mpc_ast_cursor)));
    if (f == nullptr) {
        return nullptr;
    }
    f->node = node;
    f->parent = parent;
    f->next_child = 0;
    f->order = order;
    return f;
}

[[nodiscard]] mpc_ast_cursor* pop_frame(mpc_ast_cursor* top) {
    mpc_ast_cursor* parent = top->parent;
    std::free(top);
    return parent;
}

// Frees every frame of a walk from top up.
void free_frames(mpc_ast_cursor* top) {
    while (top != nullptr) {
        top = pop_frame(top);
    }
}

// From the top frame's next child on, descends through first children (null ones are passed
// over) until the top frame's node has no child left to visit. Without the memory for a frame
// the walk is over: every frame is freed and the result is null.
[[nodiscard]] mpc_ast_cursor* descend_first(mpc_ast_cursor* top) {
    for (;;) {
        const mpc_ast* a = top->node;
        while (top->next_child < a->child_count && a->children[top->next_child] == nullptr) {
            top->next_child++;
        }
        if (top->next_child >= a->child_count) {
            return top;
        }
        mpc_ast_cursor* f = push_frame(a->children[top->next_child], top, top->order);
        if (f == nullptr) {
            free_frames(top);
            return nullptr;
        }
        top = f;
    }
}

// A node without children whose tag and contents fill(a) makes; null without the memory.
template <class Fill>
[[nodiscard, gnu::always_inline]] inline mpc_ast* node_with(Fill&& fill) {
    auto* a = static_cast<mpc_ast*>(mpc_heap_malloc(sizeof(mpc_ast)));
    if (a == nullptr) {
        return nullptr;
    }
    fill(a);
    a->state = {};
    a->child_count = 0;
    a->children = nullptr;
    if (a->tag == nullptr || a->contents == nullptr) {
        mpc_ast_delete_no_children(a);
        return nullptr;
    }
    return a;
}

// A node tagged ">", with no contents and no children, compact when asked; null without the
// memory.
[[nodiscard]] mpc_ast* new_group(bool compact) {
    if (compact) {
        return compact_node(root_tag, "");
    }
    return node_with([](mpc_ast* a) {
        a->tag = static_cast<char*>(mpc_heap_malloc(2));
        a->contents = static_cast<char*>(mpc_heap_malloc(1));
        if (a->tag != nullptr) {
            a->tag[0] = root_tag[0];
            a->tag[1] = '\0';
        }
        if (a->contents != nullptr) {
            a->contents[0] = '\0';
        }
    });
}

} // namespace

mpc_ast* mpc_ast_new(const char* tag, const char* contents) {
    mpc_require(tag != nullptr, "tag");
    mpc_require(contents != nullptr, "contents");
    return node_with([&](mpc_ast* a) {
        a->tag = copy_text(tag);
        a->contents = copy_text(contents);
    });
}

mpc_ast* mpc_ast_new_compact(const char* tag, const char* contents) {
    mpc_require(tag != nullptr, "tag");
    mpc_require(contents != nullptr, "contents");
    return compact_node(tag, contents);
}

mpc_ast* mpc_ast_new_leaf(const char* tag, const char* contents, long length, bool compact) {
    const std::string_view text(contents, static_cast<std::size_t>(length));
    if (compact) {
        return compact_node(tag, text);
    }
    return node_with([&](mpc_ast* a) {
        a->tag = copy_text(tag);
        a->contents = copy_text(text);
    });
}

mpc_ast* mpc_ast_build(int n, const char* tag, ...) {
    mpc_ast* a = mpc_ast_new(tag, "");
    bool whole = a != nullptr;
    va_list va;
    va_start(va, tag);
    for (int k = 0; k < n; k++) {
        mpc_ast* child = va_arg(va, mpc_ast*);
        if (whole) {
            const int before = a->child_count;
            mpc_ast_add_child(a, child); // deletes the child when there is no room for it
            whole = a->child_count == before + 1;
        } else {
            mpc_ast_delete(child); // the children were given to a node that could not be made
        }
    }
    va_end(va);
    if (!whole) { // a node without some of its children is no node to hand back
        mpc_ast_delete(a);
        return nullptr;
    }
    return a;
}

mpc_ast* mpc_ast_add_root(mpc_ast* a) {
    if (a == nullptr || a->child_count <= 1) {
        return a;
    }
    mpc_ast* r = new_group(is_compact(a));
    if (r == nullptr) {
        return a;
    }
    r->children = static_cast<mpc_ast**>(mpc_heap_malloc(sizeof(mpc_ast*)));
    if (r->children == nullptr) {
        mpc_ast_delete(a); // r owned it from here on, and has no room for it
        return r;
    }
    r->children[0] = a;
    r->child_count = 1;
    return r;
}

mpc_ast* mpc_ast_add_child(mpc_ast* r, mpc_ast* a) {
    mpc_require(r != nullptr, "r");
    if (r->child_count == INT32_MAX) { // no count for one more
        mpc_out_of_memory();
        mpc_ast_delete(a);
        return r;
    }
    auto* grown = static_cast<mpc_ast**>(mpc_heap_realloc(
        r->children, sizeof(mpc_ast*) * (static_cast<std::size_t>(r->child_count) + 1)));
    if (grown == nullptr) {
        mpc_ast_delete(a); // r owned it from this call on, and has no room for it
        return r;
    }
    r->children = grown;
    r->children[r->child_count] = a;
    r->child_count++;
    return r;
}

mpc_ast* mpc_ast_add_tag(mpc_ast* a, const char* t) {
    mpc_require(t != nullptr, "t");
    if (a == nullptr) {
        return a;
    }
    prefix_tag(a, t, true);
    return a;
}

mpc_ast* mpc_ast_add_root_tag(mpc_ast* a, const char* t) {
    mpc_require(t != nullptr, "t");
    if (a == nullptr) {
        return a;
    }
    // The last character of t is its root marker; an empty t adds nothing.
    const std::string_view tv(t);
    prefix_tag(a, tv.empty() ? tv : tv.substr(0, tv.size() - 1), false);
    return a;
}

mpc_ast* mpc_ast_tag(mpc_ast* a, const char* t) {
    mpc_require(t != nullptr, "t");
    if (a == nullptr) {
        return a;
    }
    const std::size_t len = std::strlen(t);
    if (points_into(t, a->tag, std::strlen(a->tag))) { // taken from the tag itself: copied out
        char* tag = copy_text(std::string_view(t, len));
        if (tag != nullptr) {
            free_tag(a);
            a->tag = tag;
        }
        return a;
    }
    auto* tag = tag_with_room(a, len + 1);
    if (tag != nullptr) {
        std::memcpy(tag, t, len + 1);
        a->tag = tag;
    }
    return a;
}

mpc_ast* mpc_ast_state(mpc_ast* a, struct mpc_state s) {
    if (a == nullptr) {
        return a;
    }
    a->state = s;
    return a;
}

mpc_ast* mpc_ast_set_contents(mpc_ast* a, const char* c) {
    mpc_require(c != nullptr, "c");
    if (a == nullptr) {
        return a;
    }
    char* copy = mpc_heap_text(c);
    if (copy != nullptr) {
        free_contents(a);
        a->contents = copy;
    }
    return a;
}

namespace {

// The text as the caller's own heap text; the node keeps the empty text, in its own block when
// the text was there (an inline text's room always holds one byte).
[[nodiscard]] char* take_text(char*& text, bool in_node) {
    if (in_node) {
        char* copy = mpc_heap_text(text);
        if (copy != nullptr) {
            text[0] = '\0';
        }
        return copy;
    }
    char* empty = static_cast<char*>(mpc_heap_calloc(1, 1));
    if (empty == nullptr) {
        return nullptr;
    }
    char* taken = text;
    text = empty;
    return taken;
}

} // namespace

char* mpc_ast_take_tag(mpc_ast* a) {
    mpc_require(a != nullptr, "a");
    return take_text(a->tag, tag_inline(a));
}

char* mpc_ast_take_contents(mpc_ast* a) {
    mpc_require(a != nullptr, "a");
    return take_text(a->contents, contents_inline(a));
}

void mpc_ast_delete(mpc_ast* a) {
    // Nodes waiting to be freed are linked through their contents field, whose text goes first:
    // no call stack per level and no memory beyond the tree's own, whatever its depth.
    const auto link = [](mpc_ast* node, mpc_ast* next) {
        free_contents(node);
        node->contents = reinterpret_cast<char*>(next);
    };
    if (a == nullptr) {
        return;
    }
    link(a, nullptr);
    while (a != nullptr) {
        mpc_ast* next = reinterpret_cast<mpc_ast*>(a->contents);
        for (int k = 0; k < a->child_count; k++) {
            if (mpc_ast* c = a->children[k]; c != nullptr) {
                link(c, next);
                next = c;
            }
        }
        std::free(a->children);
        free_tag(a);
        std::free(a);
        a = next;
    }
}

void mpc_ast_delete_no_children(mpc_ast* a) {
    if (a == nullptr) {
        return;
    }
    std::free(a->children);
    free_tag(a);
    free_contents(a);
    std::free(a);
}

void mpcf_ast_delete(mpc_val* x) {
    mpc_ast_delete(static_cast<mpc_ast*>(x));
}

namespace {

[[nodiscard]] bool same_node(const mpc_ast* a, const mpc_ast* b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return std::strcmp(a->tag, b->tag) == 0 && std::strcmp(a->contents, b->contents) == 0 &&
           a->child_count == b->child_count;
}

} // namespace

int mpc_ast_eq(mpc_ast* a, mpc_ast* b) {
    mpc_require(a != nullptr, "a");
    mpc_require(b != nullptr, "b");
    if (!same_node(a, b)) {
        return 0;
    }
    // The two trees are walked together; a stack frame of the one stands for both.
    try {
        std::vector<walk_frame> stack{
            {a, 0}
        };
        std::vector<const mpc_ast*> other{b};
        while (!stack.empty()) {
            walk_frame& top = stack.back();
            if (top.next >= top.node->child_count) {
                stack.pop_back();
                other.pop_back();
                continue;
            }
            const mpc_ast* x = top.node->children[top.next];
            const mpc_ast* y = other.back()->children[top.next];
            top.next++;
            if (!same_node(x, y)) {
                return 0;
            }
            if (x != nullptr && x->child_count > 0) {
                stack.push_back({x, 0});
                other.push_back(y);
            }
        }
    } catch (const std::bad_alloc&) {
        mpc_out_of_memory();
        return 0; // not shown equal
    }
    return 1;
}

mpc_ast* mpc_ast_copy(mpc_ast* a) {
    if (a == nullptr) {
        return nullptr;
    }
    const auto copy_node = [](const mpc_ast* n) -> mpc_ast* {
        mpc_ast* c =
            is_compact(n) ? compact_node(n->tag, n->contents) : mpc_ast_new(n->tag, n->contents);
        if (c == nullptr) {
            return nullptr;
        }
        c->state = n->state;
        if (n->child_count > 0) {
            c->children = static_cast<mpc_ast**>(
                mpc_heap_calloc(static_cast<std::size_t>(n->child_count), sizeof(mpc_ast*)));
            if (c->children == nullptr) {
                mpc_ast_delete(c);
                return nullptr;
            }
            c->child_count = n->child_count; // all null until copied, so c can always be deleted
        }
        return c;
    };
    mpc_ast* root = copy_node(a);
    if (root == nullptr) {
        return nullptr;
    }
    try {
        std::vector<walk_frame> stack{
            {a, 0}
        };
        std::vector<mpc_ast*> copies{root};
        while (!stack.empty()) {
            walk_frame& top = stack.back();
            if (top.next >= top.node->child_count) {
                stack.pop_back();
                copies.pop_back();
                continue;
            }
            const mpc_ast* child = top.node->children[top.next];
            mpc_ast*& slot = copies.back()->children[top.next];
            top.next++;
            if (child == nullptr) {
                continue;
            }
            slot = copy_node(child);
            if (slot == nullptr) {
                mpc_ast_delete(root);
                return nullptr;
            }
            if (child->child_count > 0) {
                stack.push_back({child, 0});
                copies.push_back(slot);
            }
        }
    } catch (const std::bad_alloc&) {
        mpc_out_of_memory();
        mpc_ast_delete(root);
        return nullptr;
    }
    return root;
}

void mpc_ast_print(mpc_ast* a) {
    print_depth(a, stdout);
}

void mpc_ast_print_to(mpc_ast* a, FILE* fp) {
    mpc_require(fp != nullptr, "fp");
    print_depth(a, fp);
}

int mpc_ast_get_index(mpc_ast* ast, const char* tag) {
    return mpc_ast_get_index_lb(ast, tag, 0);
}

int mpc_ast_get_index_lb(mpc_ast* ast, const char* tag, int lb) {
    mpc_require(ast != nullptr, "ast");
    mpc_require(tag != nullptr, "tag");
    for (int k = lb < 0 ? 0 : lb; k < ast->child_count; k++) {
        if (ast->children[k] != nullptr && std::strcmp(ast->children[k]->tag, tag) == 0) {
            return k;
        }
    }
    return -1;
}

mpc_ast* mpc_ast_get_child(mpc_ast* ast, const char* tag) {
    return mpc_ast_get_child_lb(ast, tag, 0);
}

mpc_ast* mpc_ast_get_child_lb(mpc_ast* ast, const char* tag, int lb) {
    mpc_require(ast != nullptr, "ast");
    const int k = mpc_ast_get_index_lb(ast, tag, lb);
    return k < 0 ? nullptr : ast->children[k];
}

mpc_ast_cursor* mpc_ast_traverse_start(mpc_ast* a, mpc_ast_order order) {
    if (a == nullptr) {
        return nullptr;
    }
    mpc_ast_cursor* top = push_frame(a, nullptr, order);
    if (top != nullptr && order == post_order) {
        top = descend_first(top);
    }
    return top;
}

mpc_ast* mpc_ast_traverse_next(mpc_ast_cursor** trav) {
    mpc_require(trav != nullptr, "trav");
    mpc_ast_cursor* top = *trav;
    if (top == nullptr) {
        return nullptr;
    }
    mpc_ast* result = top->node;
    switch (top->order) {
    case pre_order:
        // The next node: the first child not yet visited of the nearest frame that has one.
        while (top != nullptr) {
            mpc_ast* a = top->node;
            if (top->next_child >= a->child_count) {
                top = pop_frame(top);
                continue;
            }
            mpc_ast* child = a->children[top->next_child++];
            if (child == nullptr) {
                continue;
            }
            mpc_ast_cursor* f = push_frame(child, top, top->order);
            if (f == nullptr) {
                free_frames(top);
            }
            top = f;
            break;
        }
        *trav = top;
        return result;
    case post_order:
        top = pop_frame(top);
        if (top != nullptr) {
            top->next_child++;
            top = descend_first(top);
        }
        *trav = top;
        return result;
    default: return nullptr;
    }
}

void mpc_ast_traverse_free(mpc_ast_cursor** trav) {
    mpc_require(trav != nullptr, "trav");
    free_frames(*trav);
    *trav = nullptr;
}

namespace {

// A grouping node made by an earlier fold, whose children move up into the new one: it can
// be that new node itself, as nothing but its children array would differ.
[[nodiscard]] bool is_plain_group(const mpc_ast* a) {
    return a->child_count >= 2 && a->tag[0] == root_tag[0] && a->tag[1] == '\0' &&
           a->contents[0] == '\0';
}

// How many children a's array has room for, as the allocator rounded it up (where it tells).
[[nodiscard]] std::size_t room_of(const mpc_ast* a) {
    if (a->children == nullptr) {
        return 0;
    }
#if defined(__GLIBC__)
    return malloc_usable_size(a->children) / sizeof(mpc_ast*);
#else
    return static_cast<std::size_t>(a->child_count);
#endif
}

// Room a new group's array keeps beyond its children: a group is mostly a repetition, which
// the sequence around it then puts between two delimiters, in the same array. A fold that
// takes in a group is mostly that sequence, so its own array is made to measure.
constexpr std::size_t group_slack = 2;

} // namespace

mpc_val* mpcf_fold_ast(int n, mpc_val** xs) {
    mpc_require(n <= 0 || xs != nullptr, "xs");
    auto** as = reinterpret_cast<mpc_ast**>(xs);
    if (n <= 0) {
        return nullptr;
    }
    if (n == 1) {
        return as[0];
    }
    if (n == 2 && as[1] == nullptr) {
        return as[0];
    }
    if (n == 2 && as[0] == nullptr) {
        return as[1];
    }
    // The children array is made at its final size: growing it by one child at a time would
    // copy a long repetition's array over and over.
    std::size_t total = 0;
    int group = -1;       // an element that can stand for the new node
    int shell = -1;       // else a one-child element, unwrapped here, whose blocks can
    bool compact = false; // a new node is compact when an element is
    for (int k = 0; k < n; k++) {
        const mpc_ast* a = as[k];
        if (a == nullptr) {
            continue;
        }
        compact = compact || is_compact(a);
        if (a->child_count > 1) {
            total += static_cast<std::size_t>(a->child_count);
            if (group < 0 && is_plain_group(a)) {
                group = k;
            }
        } else {
            total += 1;
            if (a->child_count == 1 && shell < 0 && a->tag[0] != '\0') { // room for ">"
                shell = k;
            }
        }
    }
    // An element whose children array has room for all the children lends it, the group's
    // first: its own children are moved to where they go before anything else is written.
    int donor = -1;
    std::size_t before_donor = 0; // children that go in front of the donor's
    if (total > 0) {
        std::size_t place = 0;
        for (int k = 0; k < n; k++) {
            const mpc_ast* a = as[k];
            if (a == nullptr) {
                continue;
            }
            if (a->child_count > 0 && (donor < 0 || k == group) && room_of(a) >= total) {
                donor = k;
                before_donor = place;
            }
            place += a->child_count <= 1 ? 1 : static_cast<std::size_t>(a->child_count);
        }
    }
    mpc_ast* r = nullptr;
    if (total > INT32_MAX) { // more children than a node can count: as if memory ran out
        mpc_out_of_memory();
    } else if (group >= 0) {
        r = as[group];
    } else if (shell >= 0) {
        r = as[shell];
    } else {
        r = new_group(compact);
    }
    mpc_ast** children = nullptr;
    if (r != nullptr && total > 0) {
        if (donor >= 0) {
            children = as[donor]->children;
        } else {
            const std::size_t room = total >= 2 && group < 0 ? total + group_slack : total;
            children = static_cast<mpc_ast**>(mpc_heap_malloc(sizeof(mpc_ast*) * room));
        }
    }
    if (r == nullptr || (total > 0 && children == nullptr)) { // the parse is failing anyway
        if (group < 0 && shell < 0) {
            mpc_ast_delete(r);
        }
        for (int k = 0; k < n; k++) {
            mpc_ast_delete(as[k]);
        }
        return nullptr;
    }
    mpc_ast* donor_child = nullptr; // a one-child donor's child, which its array no longer holds
    if (donor >= 0) {
        mpc_ast* d = as[donor];
        if (d->child_count == 1) {
            donor_child = d->children[0];
        } else if (before_donor > 0) {
            std::memmove(children + before_donor,
                         children,
                         sizeof(mpc_ast*) * static_cast<std::size_t>(d->child_count));
        }
    }
    int count = 0;
    for (int k = 0; k < n; k++) {
        mpc_ast* a = as[k];
        if (a == nullptr) {
            continue;
        }
        if (a->child_count == 0) {
            children[count++] = a;
            continue;
        }
        if (a->child_count == 1) {
            mpc_ast* child = k == donor ? donor_child : a->children[0];
            children[count++] = mpc_ast_add_root_tag(child, a->tag);
        } else if (k == donor) {
            count += a->child_count; // already in place
        } else {
            for (int j = 0; j < a->child_count; j++) {
                children[count++] = a->children[j];
            }
        }
        if (k == donor) {
            a->children = nullptr; // now the new node's
            a->child_count = 0;
        }
        if (a != r) {
            mpc_ast_delete_no_children(a);
        }
    }
    if (r->children != children) {
        std::free(r->children);
    }
    if (group < 0 && shell >= 0) { // the unwrapped node's blocks hold a fresh group's texts
        r->tag[0] = root_tag[0];
        r->tag[1] = '\0';
        r->contents[0] = '\0';
    }
    r->children = children;
    r->child_count = count;
    if (count > 0) {
        r->state = r->children[0]->state;
    }
    return r;
}

mpc_val* mpcf_str_ast(mpc_val* c) {
    if (c == nullptr) {
        return nullptr;
    }
    mpc_ast* a = mpc_ast_new("", static_cast<const char*>(c));
    std::free(c);
    return a;
}

mpc_val* mpcf_str_ast_compact(mpc_val* c) {
    if (c == nullptr) {
        return nullptr;
    }
    mpc_ast* a = compact_node("", static_cast<const char*>(c));
    std::free(c);
    return a;
}

mpc_val* mpcf_state_ast(int n, mpc_val** xs) {
    mpc_require(n <= 0 || xs != nullptr, "xs");
    // Always a state followed by a node; anything else the caller's mistake, handled without loss.
    auto* s = n > 0 ? static_cast<struct mpc_state*>(xs[0]) : nullptr;
    auto* a = n > 1 ? static_cast<mpc_ast*>(xs[1]) : nullptr;
    if (s != nullptr) {
        a = mpc_ast_state(a, *s);
    }
    std::free(s);
    for (int k = 2; k < n; k++) {
        mpc_ast_delete(static_cast<mpc_ast*>(xs[k]));
    }
    return a;
}

mpc_val* mpc_ast_apply_tag(mpc_val* x, void* t) {
    return mpc_ast_tag(static_cast<mpc_ast*>(x), static_cast<const char*>(t));
}

mpc_val* mpc_ast_apply_add_tag(mpc_val* x, void* t) {
    return mpc_ast_add_tag(static_cast<mpc_ast*>(x), static_cast<const char*>(t));
}

mpc_val* mpc_ast_apply_add_root(mpc_val* x) {
    return mpc_ast_add_root(static_cast<mpc_ast*>(x));
}

mpc_parser* mpca_tag(mpc_parser* a, const char* t) {
    mpc_require(t != nullptr, "t");
    return mpc_apply_to(a, mpc_ast_apply_tag, const_cast<char*>(t));
}

mpc_parser* mpca_add_tag(mpc_parser* a, const char* t) {
    mpc_require(t != nullptr, "t");
    return mpc_apply_to(a, mpc_ast_apply_add_tag, const_cast<char*>(t));
}

mpc_parser* mpca_root(mpc_parser* a) {
    return mpc_apply(a, mpc_ast_apply_add_root);
}

mpc_parser* mpca_state(mpc_parser* a) {
    return mpc_and(2, mpcf_state_ast, mpc_state(), a, static_cast<mpc_dtor_fn>(::free));
}

mpc_parser* mpca_total(mpc_parser* a) {
    return mpc_total(a, mpcf_ast_delete);
}

mpc_parser* mpca_not(mpc_parser* a) {
    return mpc_not(a, mpcf_ast_delete);
}

mpc_parser* mpca_maybe(mpc_parser* a) {
    return mpc_maybe(a);
}

// The destructor lets a repetition give its trees up when it must fail inside a predictive parser.
mpc_parser* mpca_many(mpc_parser* a) {
    return mpc_repeat_dtor(mpc_many(mpcf_fold_ast, a), mpcf_ast_delete);
}

mpc_parser* mpca_many1(mpc_parser* a) {
    return mpc_repeat_dtor(mpc_many1(mpcf_fold_ast, a), mpcf_ast_delete);
}

mpc_parser* mpca_count(int n, mpc_parser* a) {
    return mpc_count(n, mpcf_fold_ast, a, mpcf_ast_delete);
}

// Both build the records mpc_or and mpc_and build: no arrays for no entries.
// Without the memory for the record or its arrays, the parsers given are released and the
// result is null.
mpc_parser* mpca_or(int n, ...) {
    const int count = n > 0 ? n : 0;
    mpc_parser* p = mpc_undefined();
    mpc_parser** ps = nullptr;
    if (p != nullptr && count > 0) {
        ps = static_cast<mpc_parser**>(
            mpc_heap_malloc(sizeof(mpc_parser*) * static_cast<std::size_t>(count)));
    }
    const bool whole = p != nullptr && (count == 0 || ps != nullptr);
    va_list va;
    va_start(va, n);
    for (int k = 0; k < count; k++) {
        mpc_parser* q = va_arg(va, mpc_parser*);
        if (whole) {
            ps[k] = q;
        } else {
            mpc_soft_delete(q);
        }
    }
    va_end(va);
    if (!whole) {
        std::free(p);
        return nullptr;
    }
    p->type = MPC_TYPE_OR;
    p->data.or_.count = count;
    p->data.or_.parsers = ps;
    return p;
}

mpc_parser* mpca_and(int n, ...) {
    const int count = n > 0 ? n : 0;
    mpc_parser* p = mpc_undefined();
    mpc_parser** ps = nullptr;
    mpc_dtor_fn* ds = nullptr;
    if (p != nullptr && count > 0) {
        ps = static_cast<mpc_parser**>(
            mpc_heap_malloc(sizeof(mpc_parser*) * static_cast<std::size_t>(count)));
    }
    if (p != nullptr && count > 1) {
        ds = static_cast<mpc_dtor_fn*>(
            mpc_heap_malloc(sizeof(mpc_dtor_fn) * static_cast<std::size_t>(count - 1)));
    }
    const bool whole =
        p != nullptr && (count == 0 || ps != nullptr) && (count <= 1 || ds != nullptr);
    va_list va;
    va_start(va, n);
    for (int k = 0; k < count; k++) {
        mpc_parser* q = va_arg(va, mpc_parser*);
        if (whole) {
            ps[k] = q;
        } else {
            mpc_soft_delete(q);
        }
    }
    va_end(va);
    if (!whole) {
        std::free(ps);
        std::free(ds);
        std::free(p);
        return nullptr;
    }
    p->type = MPC_TYPE_AND;
    p->data.and_.count = count;
    p->data.and_.fold = mpcf_fold_ast;
    p->data.and_.parsers = ps;
    p->data.and_.dtors = ds;
    for (int k = 0; k + 1 < count; k++) {
        p->data.and_.dtors[k] = mpcf_ast_delete;
    }
    return p;
}
