// Fuzzes the reader: any bytes as one line, through tokenize and parse, the values printed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lang.h"
#include "lval.h"
#include "main.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setup_parsers(); // kept for the whole run, like the shell's grammar
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) {
        return 0;
    }
    const std::string line(reinterpret_cast<const char*>(data), size); // stops at a NUL, as C text
    mpc_ast* tree = tokenize(line.c_str());
    if (tree == nullptr) {
        return 0;
    }
    lval* v = parse(tree);
    if (v != nullptr) {
        lval_println(v);
        lval_delete(v);
    }
    mpc_ast_delete(tree);
    return 0;
}
