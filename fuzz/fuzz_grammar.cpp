// Fuzzes the grammar language: the bytes up to the first NUL are a grammar over five named
// parsers, the rest is an input parsed with the first of them; everything is freed after.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mpc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) {
        return 0;
    }
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = bytes.find('\0');
    const std::string grammar = bytes.substr(0, cut);
    const std::string input = cut == std::string::npos ? std::string() : bytes.substr(cut + 1);

    mpc_parser* a = mpc_new("a");
    mpc_parser* b = mpc_new("b");
    mpc_parser* c = mpc_new("c");
    mpc_parser* expr = mpc_new("expr");
    mpc_parser* value = mpc_new("value");
    mpc_err* err = mpca_lang(MPCA_FLAG_DEFAULT, grammar.c_str(), a, b, c, expr, value, nullptr);
    if (err != nullptr) {
        mpc_err_delete(err);
    } else {
        for (mpc_parser* p : {a, expr}) {
            mpc_result r;
            if (mpc_nparse("<fuzz>", input.data(), input.size(), p, &r)) {
                mpc_ast_delete(static_cast<mpc_ast*>(r.output));
            } else {
                mpc_err_delete(r.error);
            }
        }
    }
    mpc_cleanup(5, a, b, c, expr, value);

    // The single-expression form over the same text.
    mpc_parser* x = mpc_new("x");
    mpc_parser* g = mpca_grammar(MPCA_FLAG_PREDICTIVE, grammar.c_str(), x, nullptr);
    mpc_result r;
    if (mpc_nparse("<fuzz>", input.data(), input.size(), g, &r)) {
        mpc_ast_delete(static_cast<mpc_ast*>(r.output));
    } else {
        mpc_err_delete(r.error);
    }
    mpc_delete(g);
    mpc_delete(x);
    return 0;
}
