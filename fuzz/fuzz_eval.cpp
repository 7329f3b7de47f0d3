// Fuzzes the evaluator: program text evaluated line by line in a fresh global environment, which
// is freed afterwards. A step budget bounds slow programs; running out is an error value, not a
// fault.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "functions.h"
#include "lang.h"
#include "lenv.h"
#include "lval.h"
#include "main.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setup_parsers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) {
        return 0;
    }
    lenv* env = lenv_new();
    lenv_add_builtin_funcs(env);
    eval_set_step_budget(200000);
    std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
    std::string line;
    while (std::getline(text, line)) {
        mpc_ast* tree = tokenize(line.c_str());
        if (tree == nullptr) {
            continue;
        }
        lval* v = parse(tree);
        mpc_ast_delete(tree);
        if (v == nullptr) {
            continue;
        }
        lval* result = eval(env, v);
        const bool stop = result->kind == kind_exit;
        lval_println(result);
        lval_delete(result);
        if (stop) {
            break;
        }
    }
    eval_set_step_budget(0);
    lenv_delete(env);
    return 0;
}
