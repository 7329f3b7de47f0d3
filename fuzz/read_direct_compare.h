// What the direct reader and the grammar make of the same text, and whether the values agree to
// the bit. Shared by the direct reader's fuzz target and its differential test.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lang.h"
#include "lval.h"

// The grammar's values for the text (read as the loader reads a file's bytes), or null with the
// rendered parse error in *error.
inline lval* grammar_values(const char* text, std::size_t length, std::string* error) {
    mpc_result r;
    if (mpc_nparse("<stdin>", text, length, language_grammar.top, &r) == 0) {
        char* s = mpc_err_string(r.error);
        *error = s;
        std::free(s);
        mpc_err_delete(r.error);
        return nullptr;
    }
    auto* tree = static_cast<mpc_ast*>(r.output);
    lval* v = parse(tree);
    mpc_ast_delete(tree);
    return v;
}

inline bool same_text(const char* a, const char* b) {
    return a == b || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
}

// The same kind, the same bits of every number, the same texts and the same items in order.
inline bool identical_values(const lval* a, const lval* b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    if (a->kind != b->kind || a->count != b->count || !same_text(a->detail, b->detail)) {
        return false;
    }
    switch (a->kind) {
    case kind_numeric:
        if (std::memcmp(&a->number, &b->number, sizeof a->number) != 0) {
            return false;
        }
        break;
    case kind_symbol:
    case kind_string:
        if (!same_text(a->text, b->text)) {
            return false;
        }
        break;
    case kind_error:
        if (a->error_code != b->error_code) {
            return false;
        }
        break;
    default: break;
    }
    for (int k = 0; k < a->count; ++k) {
        if (!identical_values(a->items[k], b->items[k])) {
            return false;
        }
    }
    return true;
}

// Empty when the text read one value at a time (as a file is loaded) gives the values of whole,
// read_direct's result for it, in order, and is declined exactly when read_direct declines it
// (whole is null); else what differs.
inline std::string
one_at_a_time_disagreement(const char* text, std::size_t length, const lval* whole) {
    direct_file* f = direct_text_open(text, length);
    if ((f == nullptr) != (whole == nullptr)) {
        direct_file_close(f);
        return whole == nullptr ? "read one at a time, a text read_direct declines is taken"
                                : "read one at a time, a text read_direct takes is declined";
    }
    std::string verdict;
    for (int k = 0; f != nullptr && verdict.empty(); ++k) {
        lval* v = direct_file_next(f);
        if (v == nullptr) {
            if (k != whole->count) {
                verdict = "read one at a time, the values end early";
            }
            break;
        }
        if (k >= whole->count || !identical_values(v, whole->items[k])) {
            verdict = "read one at a time, a value differs from read_direct's";
        }
        lval_delete(v);
    }
    direct_file_close(f);
    return verdict;
}

// Empty when the direct reader declines the text or reads it as the grammar does, one value at
// a time as well as whole; else what differs.
inline std::string direct_reader_disagreement(const char* text, std::size_t length) {
    lval* direct = read_direct(text, length);
    if (std::string streamed = one_at_a_time_disagreement(text, length, direct);
        !streamed.empty()) {
        lval_delete(direct);
        return streamed;
    }
    if (direct == nullptr) {
        return "";
    }
    std::string error;
    lval* grammar = grammar_values(text, length, &error);
    std::string verdict;
    if (grammar == nullptr) {
        verdict = "the direct reader read a text the grammar refuses: " + error;
    } else if (!identical_values(direct, grammar)) {
        verdict = "the direct reader's values differ from the grammar's";
    }
    lval_delete(direct);
    lval_delete(grammar);
    return verdict;
}
