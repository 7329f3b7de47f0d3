// tokenize: a tokenizer built from combinators alone. Prints one token a line, with its kind, for
// each line of standard input.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "mpc.h"

namespace {

// Each token becomes the text "kind text".
template <const char* Kind>
mpc_val* label(mpc_val* x) {
    const char* t = static_cast<const char*>(x);
    // Room for the kind, a space, the text and the ending NUL: "number" with "42" takes 6 + 1 + 2
    // + 1 = 10 bytes.
    const std::size_t n = std::strlen(Kind) + 1 + std::strlen(t) + 1;
    char* out = static_cast<char*>(std::malloc(n));
    std::snprintf(out, n, "%s %s", Kind, t);
    // Freed only now, because t still points into x while the new text is written.
    std::free(x);
    return out;
}

// Named arrays rather than literals, since a string literal cannot be a template argument.
constexpr char number_kind[] = "number";
constexpr char name_kind[] = "name";
constexpr char string_kind[] = "string";
constexpr char symbol_kind[] = "symbol";

// Joins the tokens, one a line.
mpc_val* lines(int n, mpc_val** xs) {
    // With n == 0 the result is an empty text, not null, so main can print and free it like any
    // other.
    std::string all;
    for (int k = 0; k < n; ++k) {
        all += static_cast<char*>(xs[k]);
        all += '\n';
        std::free(xs[k]);
    }
    // Must come from malloc: both the parser's destructor and main release it with free.
    char* out = static_cast<char*>(std::malloc(all.size() + 1));
    std::memcpy(out, all.c_str(), all.size() + 1);
    return out;
}

mpc_parser* tokenizer() {
    // The first alternative that matches wins, so "-5" is tried as a number before '-' can become
    // a symbol.
    mpc_parser* token = mpc_or(4,
                               mpc_apply(mpc_real(), label<number_kind>),
                               mpc_apply(mpc_ident(), label<name_kind>),
                               mpc_apply(mpc_string_lit(), label<string_kind>),
                               mpc_apply(mpc_oneof("+-*/=<>(){};,"), label<symbol_kind>));
    // Input left over after the last token makes the whole line fail, and ::free then drops the
    // text already joined.
    return mpc_whole(mpc_strip(mpc_many(lines, mpc_tok(token))), ::free);
}

} // namespace

int main() {
    mpc_parser* p = tokenizer();
    int status = EXIT_SUCCESS;
    std::string line;
    while (std::getline(std::cin, line)) {
        mpc_result r;
        if (mpc_parse("<tokenize>", line.c_str(), p, &r)) {
            std::fputs(static_cast<char*>(r.output), stdout);
            std::free(r.output);
        } else {
            mpc_err_print_to(r.error, stderr);
            mpc_err_delete(r.error);
            // Later lines are still read; the failure shows only in the exit status.
            status = EXIT_FAILURE;
        }
    }
    mpc_delete(p);
    return status;
}
