// Syntax trees as JSON and as Graphviz DOT, and the innermost rule name of a tag.
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "mpc_internal.h"
#include "mpc_out.h"

using mpc_impl::text_out;

namespace {

// Indentation stops growing here, so that a tree of any depth prints in linear size.
constexpr std::size_t indent_levels = 32;
// Contents longer than this are shortened in pictures; the JSON keeps them whole.
constexpr std::size_t dot_contents_limit = 32;

[[nodiscard]] std::string_view text_of(const char* s) {
    return s != nullptr ? std::string_view(s) : std::string_view();
}

[[nodiscard]] int children_of(const mpc_ast* a) {
    return a->children != nullptr && a->child_count > 0 ? a->child_count : 0;
}

struct walk_frame {
    const mpc_ast* node;
    int next;
    long id; // DOT only
};

void put_json_string(text_out& out, const char* s) {
    out.put('"');
    mpc_impl::put_json_text(out, text_of(s));
    out.put('"');
}

// A node's own fields, and the opening of its children when it has any (true then).
[[nodiscard]] bool json_head(text_out& out, const mpc_ast* a, std::size_t depth) {
    out.put_spaces(2 * (depth < indent_levels ? depth : indent_levels));
    if (a == nullptr) {
        out.put("null");
        return false;
    }
    out.put("{\"tag\": ");
    put_json_string(out, a->tag);
    out.put(", \"contents\": ");
    put_json_string(out, a->contents);
    out.put(", \"row\": ");
    out.put_number(a->state.row + 1);
    out.put(", \"col\": ");
    out.put_number(a->state.col + 1);
    out.put(", \"pos\": ");
    out.put_number(a->state.pos);
    if (children_of(a) == 0) {
        out.put(", \"children\": []}");
        return false;
    }
    out.put(", \"children\": [\n");
    return true;
}

// One node a line, children inside their parent's brackets; walked with a stack of its own.
// False when memory for the walk ran out.
bool print_json(text_out& out, const mpc_ast* a) {
    try {
        std::vector<walk_frame> stack;
        if (json_head(out, a, 0)) {
            stack.push_back({a, 0, 0});
        }
        while (!stack.empty()) {
            walk_frame& top = stack.back();
            if (top.next < children_of(top.node)) {
                if (top.next > 0) {
                    out.put(",\n");
                }
                const mpc_ast* child = top.node->children[top.next++];
                if (json_head(out, child, stack.size())) {
                    stack.push_back({child, 0, 0});
                }
                continue;
            }
            stack.pop_back();
            out.put('\n');
            out.put_spaces(2 * (stack.size() < indent_levels ? stack.size() : indent_levels));
            out.put("]}");
        }
    } catch (const std::bad_alloc&) {
        mpc_out_of_memory();
        return false;
    }
    out.put('\n');
    return true;
}

// A visible text inside a DOT string: backslashes and quotes escaped once more for DOT, and '&'
// written as an entity, which labels would otherwise read.
// True when the text was shortened.
bool put_dot_text(text_out& out, std::string_view s, std::size_t limit) {
    return mpc_impl::visible_text(s, limit, [&out](std::string_view piece) {
        std::size_t plain = 0;
        for (std::size_t k = 0; k < piece.size(); ++k) {
            const char c = piece[k];
            if (c != '\\' && c != '"' && c != '&') {
                continue;
            }
            out.put(piece.substr(plain, k - plain));
            out.put(c == '\\' ? "\\\\" : c == '"' ? "\\\"" : "&amp;");
            plain = k + 1;
        }
        out.put(piece.substr(plain));
    });
}

void dot_node(text_out& out, const mpc_ast* a, long id) {
    out.put("  n");
    out.put_number(id);
    if (a == nullptr) {
        out.put(" [label=\"NULL\", shape=plaintext];\n");
        return;
    }
    out.put(" [label=\"");
    (void)put_dot_text(out, text_of(a->tag), static_cast<std::size_t>(-1));
    if (children_of(a) == 0) {
        out.put("\\n\\\"");
        const bool shortened = put_dot_text(out, text_of(a->contents), dot_contents_limit);
        out.put(shortened ? "\\\"..." : "\\\"");
    }
    out.put("\\n");
    out.put_number(a->state.row + 1);
    out.put(':');
    out.put_number(a->state.col + 1);
    out.put("\"];\n");
}

void dot_edge(text_out& out, long from, long to) {
    out.put("  n");
    out.put_number(from);
    out.put(" -> n");
    out.put_number(to);
    out.put(";\n");
}

// Nodes numbered in pre-order, each followed by the edges to its children as they come; walked
// with a stack of its own.
bool print_dot(text_out& out, const mpc_ast* a) {
    out.put("digraph mpc_ast {\n  ordering=out;\n  node [shape=box, fontname=\"monospace\"];\n");
    long next_id = 0;
    try {
        std::vector<walk_frame> stack;
        dot_node(out, a, next_id);
        if (a != nullptr && children_of(a) > 0) {
            stack.push_back({a, 0, next_id});
        }
        ++next_id;
        while (!stack.empty()) {
            walk_frame& top = stack.back();
            if (top.next >= children_of(top.node)) {
                stack.pop_back();
                continue;
            }
            const mpc_ast* child = top.node->children[top.next++];
            const long id = next_id++;
            dot_edge(out, top.id, id);
            dot_node(out, child, id);
            if (child != nullptr && children_of(child) > 0) {
                stack.push_back({child, 0, id});
            }
        }
    } catch (const std::bad_alloc&) {
        mpc_out_of_memory();
        return false;
    }
    out.put("}\n");
    return true;
}

template <class Print>
[[nodiscard]] char* print_to_text(Print print, const mpc_ast* a) {
    text_out out;
    return print(out, a) ? out.take() : nullptr;
}

} // namespace

void mpc_ast_print_json(const mpc_ast* a, FILE* fp) {
    mpc_require(fp != nullptr, "fp");
    text_out out(fp);
    (void)print_json(out, a);
}

char* mpc_ast_to_json(const mpc_ast* a) {
    return print_to_text(print_json, a);
}

void mpc_ast_print_dot(const mpc_ast* a, FILE* fp) {
    mpc_require(fp != nullptr, "fp");
    text_out out(fp);
    (void)print_dot(out, a);
}

char* mpc_ast_to_dot(const mpc_ast* a) {
    return print_to_text(print_dot, a);
}

const char* mpc_ast_rule(const mpc_ast* a, size_t* length) {
    mpc_require(a != nullptr, "a");
    mpc_require(length != nullptr, "length");
    *length = 0;
    const char* tag = a->tag;
    const char* last = tag != nullptr ? std::strrchr(tag, '|') : nullptr;
    if (last == nullptr) {
        return nullptr; // a leaf kind or ">" alone: no rule
    }
    const char* start = last;
    while (start > tag && start[-1] != '|') {
        --start;
    }
    *length = static_cast<std::size_t>(last - start);
    return start;
}
