// A tour of the mpc library: combinators, a regular expression, and a grammar that builds a tree.
// Built and run by the tests, so the README's example always compiles.
#include <cstdio>
#include <cstdlib>

#include "mpc.h"

namespace {

int combinators() {
    // One or more digits, joined into one text.
    mpc_parser* digits = mpc_many1(mpcf_strfold, mpc_digit());
    mpc_result r;
    int ok = mpc_parse("<tour>", "2026 and more", digits, &r);
    if (ok) {
        std::printf("digits: %s\n", static_cast<char*>(r.output));
        std::free(r.output);
    } else {
        mpc_err_print(r.error);
        mpc_err_delete(r.error);
    }
    mpc_delete(digits);
    return ok;
}

int regex() {
    mpc_parser* word = mpc_re("[a-z]+(-[a-z]+)*");
    mpc_result r;
    int ok = mpc_parse("<tour>", "well-known words", word, &r);
    if (ok) {
        std::printf("word: %s\n", static_cast<char*>(r.output));
        std::free(r.output);
    } else {
        mpc_err_print(r.error);
        mpc_err_delete(r.error);
    }
    mpc_delete(word);
    return ok;
}

int grammar() {
    mpc_parser* number = mpc_new("number");
    mpc_parser* factor = mpc_new("factor");
    mpc_parser* sum = mpc_new("sum");
    mpc_err* err = mpca_lang(MPCA_FLAG_DEFAULT,
                             " number : /[0-9]+/ ;                  "
                             " factor : <number> | '(' <sum> ')' ;  "
                             " sum    : <factor> ('+' <factor>)* ;  ",
                             number,
                             factor,
                             sum,
                             nullptr);
    int ok = err == nullptr;
    if (!ok) {
        mpc_err_print(err);
        mpc_err_delete(err);
    } else {
        mpc_result r;
        ok = mpc_parse("<tour>", "1 + (2 + 3)", sum, &r);
        if (ok) {
            mpc_ast_print(static_cast<mpc_ast*>(r.output));
            mpc_ast_delete(static_cast<mpc_ast*>(r.output));
        } else {
            mpc_err_print(r.error); // e.g. <tour>:1:5: error: expected ...
            mpc_err_delete(r.error);
        }
    }
    mpc_cleanup(3, number, factor, sum); // rules refer to each other: undefine all, then delete
    return ok;
}

} // namespace

int main() {
    return combinators() && regex() && grammar() ? EXIT_SUCCESS : EXIT_FAILURE;
}
