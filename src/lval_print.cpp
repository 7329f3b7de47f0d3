// The printed forms of values: errors on standard error, everything else on standard output.
#include "lval_print.h"

#include <cstdio>
#include <cstdlib>

#include "lval.h"
#include "memory.h"
#include "mpc.h"
#include "output.h"

namespace {

[[nodiscard]] const char* or_empty(const char* s) {
    return s != nullptr ? s : "";
}

void print_error(const lval* v) {
    vorx::flush_before_stderr();
    std::fputs(lval_err_name(v->error_code), stderr);
    if (v->detail != nullptr) {
        std::fprintf(stderr, ": %s", v->detail);
    }
}

void print_function(const lval_func* f) {
    if (f == nullptr) {
        return;
    }
    if (f->builtin != nullptr) {
        std::printf("<%s>", or_empty(f->name));
        return;
    }
    std::fputs("(<lambda> ", stdout);
    lval_print(f->params);
    std::fputc(' ', stdout);
    lval_print(f->body);
    std::fputc(')', stdout);
}

} // namespace

void lval_print(const lval* v) {
    if (v == nullptr) {
        return;
    }
    switch (v->kind) {
    case kind_error: print_error(v); break;
    case kind_numeric: std::printf("%g", v->number); break;
    case kind_symbol: std::fputs(or_empty(v->text), stdout); break;
    case kind_function: print_function(v->fun); break;
    case kind_s_expression: lval_expr_print(v, "(", ")"); break;
    case kind_q_expression: lval_expr_print(v, "{", "}"); break;
    case kind_exit: std::fputs("exit", stdout); break;
    case kind_string: lval_print_str(v); break;
    case kind_ok: std::fputs("ok", stdout); break;
    }
    // any other kind prints nothing
}

void lval_println(const lval* v) {
    lval_print(v);
    std::fputc('\n', stdout);
}

void lval_expr_print(const lval* v, const char* open, const char* close) {
    std::fputs(or_empty(open), stdout);
    for (std::int32_t k = 0; v != nullptr && k < v->count; ++k) {
        if (k > 0) {
            std::fputc(' ', stdout);
        }
        lval_print(v->items[k]);
    }
    std::fputs(or_empty(close), stdout);
}

void lval_print_str(const lval* v) {
    if (v == nullptr) {
        return;
    }
    char* copy = vorx::strdup(or_empty(v->text));
    vorx::mem_disown(copy); // the library frees it
    char* escaped = static_cast<char*>(mpcf_escape(copy));
    std::printf("\"%s\"", or_empty(escaped));
    std::free(escaped);
}
