// One entry of a session: read, evaluated and printed; and whether a line leaves it open.
#include "session.h"

#include <cstring>
#include <string>

#include "lang.h"
#include "lang_lexicon.h"
#include "lval.h"
#include "lval_print.h"
#include "memory.h"

// Evaluates one entry's text and prints the result; true when it asks the program to end, with
// its status.
bool run_text(lenv* env, const char* text, int* status) {
    lval* v = read_direct(text, std::strlen(text));
    mpc_ast* tree = nullptr;
    if (v == nullptr) {
        tree = read_tree(text);
        if (tree == nullptr) {
            return false;
        }
        v = parse(tree);
    }
    if (v == nullptr) {
        v = lval_err(err_other);
    }
    if (vorx::mem_exhausted()) { // the values may be incomplete
        lval_delete(v);
        v = eval_memory_error();
    }
    lval* result = eval(env, v);
    eval_clear_interrupt();
    const bool leave = result->kind == kind_exit;
    if (leave) {
        *status = result->exit_code; // widened with its sign
    } else {
        lval_println(result);
    }
    lval_delete(result);
    mpc_ast_delete(tree);
    vorx::mem_recover();
    return leave;
}

bool expression_is_open(std::string_view text) {
    lexicon& lex = language_lexicon();
    std::string open; // the brackets not yet closed, innermost last
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == token::quote) {
            for (++i; i < text.size() && text[i] != token::quote; ++i) {
                if (text[i] == token::escape) {
                    ++i; // an escaped byte, a quote or a line break included
                }
            }
            if (i >= text.size()) {
                return true; // the string goes on
            }
        } else if (c == token::comment) {
            while (i + 1 < text.size() &&
                   !lex.stops_comment(static_cast<unsigned char>(text[i + 1]))) {
                ++i;
            }
        } else if (c == token::s_open || c == token::q_open) {
            open += c;
        } else if (c == token::s_close || c == token::q_close) {
            if (open.empty() ||
                open.back() != (c == token::s_close ? token::s_open : token::q_open)) {
                return false;
            }
            open.pop_back();
        }
    }
    return !open.empty();
}
