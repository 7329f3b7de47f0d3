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
