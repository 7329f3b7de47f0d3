// Values of the language: the record, its constructors, list operations, copy, deletion,
// equality and error values. Printing lives in lval_print.h; lval_call applies functions.
#pragma once

#include <cstdint>

struct lenv;
struct lval;

enum lval_kind : std::int32_t {
    kind_error = 0,
    kind_numeric = 1,
    kind_symbol = 2,
    kind_function = 3,
    kind_s_expression = 4,
    kind_q_expression = 5,
    kind_exit = 6,
    kind_string = 7,
    kind_ok = 8,
};

enum lval_error_code : std::int32_t {
    err_divide_by_zero = 0,
    err_invalid_operator = 1,
    err_bad_number = 2,
    err_invalid_symbol = 3,
    err_other = 4,
    err_syntax = 5,
    err_runtime = 6,
};

// Two numbers closer than this are the same number (lval_equal); a number counts as true, and a
// divisor as non-zero, when its magnitude exceeds it: 2^-52.
inline constexpr double number_tolerance = 0x1p-52;

// A built-in's host function: takes the calling environment and ownership of the argument list
// (an S-expression of evaluated arguments) and returns a new value.
using builtin_fn = lval* (*)(lenv* env, lval* args);

struct lval_func {
    char* name;         // the name a built-in was registered under; null for a lambda
    builtin_fn builtin; // non-null exactly for built-ins
    lenv* scope;        // a lambda's own environment
    lval* params;       // Q-expression of symbols
    lval* body;         // S-expression
    lval* rest;         // the symbol "&" for a variadic lambda, else null
    // The declaration of a registered built-in (its core, purity and arity); null for a lambda
    // and for a host function of someone else's.
    const struct builtin_core* core;
};

struct lval {
    lval_kind kind;
    union {
        lval_error_code error_code; // kind_error
        double number;              // kind_numeric
        char* text;                 // kind_symbol, kind_string
        lval_func* fun;             // kind_function
        std::int16_t exit_code;     // kind_exit
    };
    char* detail; // errors only; never empty (null instead)
    std::int32_t count;
    lval** items; // null whenever count is 0
    // Null for a value that owns all it points to. Otherwise the part of the value that other
    // values share with it (a list's items, a lambda's function record) and which therefore must
    // not be changed in place; for a symbol, the entry of its name in the name index. Set only
    // inside evaluation; lval_copy never sets it.
    struct lval_share* share;
};

// Constructors: each returns a new value owned by the caller.
[[nodiscard]] lval* lval_new(lval_kind kind);
[[nodiscard]] lval* lval_num(double x);
[[nodiscard]] lval* lval_sym(const char* s);
[[nodiscard]] lval* lval_str(const char* s);
[[nodiscard]] lval* lval_s_expr();
[[nodiscard]] lval* lval_q_expr();
[[nodiscard]] lval* lval_builtin(builtin_fn fn, const char* name);
// Takes ownership of params and body.
[[nodiscard]] lval* lval_lambda(lval* params, lval* body);
[[nodiscard]] lval* lval_exit(std::int16_t status);
[[nodiscard]] lval* lval_ok();
[[nodiscard]] lval* lval_err(lval_error_code code);
// The detail is cut to 510 characters; an empty detail is stored as null.
[[nodiscard, gnu::format(printf, 2, 3)]] lval*
lval_err_detail(lval_error_code code, const char* fmt, ...);

// List operations on S- and Q-expressions.
lval* lval_add(lval* list, lval* item); // takes item
[[nodiscard]] lval* lval_pop(lval* list, int i);
[[nodiscard]] lval* lval_take(lval* list, int i); // deletes list
lval* lval_join(lval* a, lval* b);                // takes and deletes b

[[nodiscard]] lval* lval_copy(const lval* v);
void lval_delete(lval* v);
bool lval_equal(const lval* a, const lval* b);

// "Error", "Numeric", ... or "UNKNOWN".
const char* lval_str_name(int kind);
// "Divide By Zero", ... or "Unknown Error".
const char* lval_err_name(int code);

// Applies f to args in the calling environment env; takes args, the caller keeps f.
[[nodiscard]] lval* lval_call(lenv* env, lval* f, lval* args);
