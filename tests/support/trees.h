// A syntax tree as mpc_ast_print shows it, as a string. It prints into memory, not to standard
// output, so threads may call it at once.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "mpc.h"

inline std::string tree_text(mpc_ast* a) {
    char* data = nullptr;
    std::size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    mpc_ast_print_to(a, f);
    std::fclose(f);
    std::string s(data, size);
    std::free(data);
    return s;
}

// Each node on a line of its own, indented by depth: tag, contents and the whole position,
// which the printer shows for leaves only.
inline std::string tree_with_positions(const mpc_ast* a, int depth = 0) {
    std::string s(static_cast<std::size_t>(depth) * 2, ' ');
    if (a == nullptr) {
        return s + "null\n";
    }
    s += std::string(a->tag) + " '" + a->contents + "' " + std::to_string(a->state.pos) + ":" +
         std::to_string(a->state.row) + ":" + std::to_string(a->state.col) +
         (a->state.at_end != 0 ? " end" : "") + "\n";
    for (int k = 0; k < a->child_count; k++) {
        s += tree_with_positions(a->children[k], depth + 1);
    }
    return s;
}
