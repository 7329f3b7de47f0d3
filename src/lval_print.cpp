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

// Prints v, or the opening of a list or lambda whose parts come next; false when nothing of
// v is left to print after this.
[[nodiscard]] bool print_head(const lval* v) {
    switch (v->kind) {
    case kind_error: print_error(v); break;
    case kind_numeric: std::printf("%g", v->number); break;
    case kind_symbol: std::fputs(or_empty(v->text), stdout); break;
    case kind_function:
        if (v->fun == nullptr) {
            break;
        }
        if (v->fun->builtin != nullptr) {
            std::printf("<%s>", or_empty(v->fun->name));
            break;
        }
        std::fputs("(<lambda> ", stdout);
        return true;
    case kind_s_expression: std::fputc('(', stdout); return true;
    case kind_q_expression: std::fputc('{', stdout); return true;
    case kind_exit: std::fputs("exit", stdout); break;
    case kind_string: lval_print_str(v); break;
    case kind_ok: std::fputs("ok", stdout); break;
    }
    // any other kind prints nothing
    return false;
}

[[nodiscard]] int part_count(const lval* v) {
    return v->kind == kind_function ? 2 : v->count;
}

[[nodiscard]] const lval* part(const lval* v, int k) {
    if (v->kind == kind_function) {
        return k == 0 ? v->fun->params : v->fun->body;
    }
    return v->items[k];
}

} // namespace

// The lists and lambdas being printed wait on a stack of their own, so that a value nested
// deeper than the machine stack allows still prints.
void lval_print(const lval* v) {
    struct open_value {
        const lval* v;
        int next;
    };
    vorx::walk_stack<open_value> open;
    for (;;) {
        if (v != nullptr && print_head(v) && !open.push({v, 0})) {
            return; // out of memory: the evaluation is ending
        }
        v = nullptr;
        bool more = false;
        while (!more && !open.empty()) {
            open_value& o = open.top();
            if (o.next < part_count(o.v)) {
                if (o.next > 0) {
                    std::fputc(' ', stdout);
                }
                v = part(o.v, o.next++);
                more = true;
            } else {
                std::fputc(o.v->kind == kind_q_expression ? '}' : ')', stdout);
                open.pop();
            }
        }
        if (!more) {
            return;
        }
    }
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
