// The built-in functions and their registry.
#include "functions.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lang.h"
#include "lenv.h"
#include "main.h"
#include "mpc.h"
#include "shared.h"

namespace {

// A number counts as true, and a divisor as non-zero, when its magnitude exceeds this.
constexpr double epsilon = 0x1p-52;

constexpr std::array<std::string_view, 14> op_names = {
    "+", "-", "/", "*", "^", ">", "<", ">=", "<=", "==", "!=", "||", "&&", "!"};
static_assert(op_names.size() == op_not + 1);

[[nodiscard]] bool is_true(double x) {
    return std::fabs(x) > epsilon; // false for not-a-number too
}

// The three argument-check messages. Each deletes the argument list.
[[nodiscard]] lval* wrong_count(lval* args, const char* name, long expected) {
    lval* e = lval_err_detail(err_syntax,
                              "%s Expected %ld arguments got %ld",
                              name,
                              expected,
                              static_cast<long>(args->count));
    lval_delete(args);
    return e;
}

[[nodiscard]] lval* too_few(lval* args, const char* name, long minimum, long got) {
    lval* e = lval_err_detail(
        err_syntax, "%s Expected %ld or more arguments got %ld", name, minimum, got);
    lval_delete(args);
    return e;
}

[[nodiscard]] lval* wrong_type(lval* args, const char* name, lval_kind expected, const lval* got) {
    lval* e = lval_err_detail(err_syntax,
                              "%s Expected type %s got %s",
                              name,
                              lval_str_name(expected),
                              lval_str_name(got->kind));
    lval_delete(args);
    return e;
}

// The first item whose kind is not `kind`, or null.
[[nodiscard]] const lval* first_not_of(const lval* args, lval_kind kind) {
    for (std::int32_t i = 0; i < args->count; ++i) {
        if (args->items[i]->kind != kind) {
            return args->items[i];
        }
    }
    return nullptr;
}

// A one-byte string, or the empty string when text is empty.
[[nodiscard]] lval* byte_string(const char* text, bool last) {
    const std::size_t n = std::strlen(text);
    char one[2] = {'\0', '\0'};
    if (n > 0) {
        one[0] = last ? text[n - 1] : text[0];
    }
    return lval_str(one);
}

[[nodiscard]] lval* join_strings(lval* args) {
    std::size_t total = 0;
    for (std::int32_t i = 0; i < args->count; ++i) {
        total += std::strlen(args->items[i]->text);
    }
    char* text = static_cast<char*>(vorx::mem_calloc(total + 1, 1));
    if (text == nullptr) {
        lval_delete(args);
        return lval_str(""); // out of memory: the evaluation ends before it is seen
    }
    std::size_t at = 0;
    for (std::int32_t i = 0; i < args->count; ++i) {
        const std::size_t n = std::strlen(args->items[i]->text);
        std::memcpy(text + at, args->items[i]->text, n);
        at += n;
    }
    lval* v = lval_str(text);
    vorx::mem_free(text);
    lval_delete(args);
    return v;
}

[[nodiscard]] lval* num_result(bool b) {
    return lval_num(b ? 1 : 0);
}

[[nodiscard]] std::int16_t exit_status(double x) {
    if (std::isnan(x)) {
        return 0;
    }
    const double r = std::round(x); // halves away from zero
    if (r < -32768) {
        return -32768;
    }
    if (r > 32767) {
        return 32767;
    }
    return static_cast<std::int16_t>(r);
}

// Files being loaded at once, one inside another. Every nested load parses a whole file, so a
// file that loads itself is stopped long before the evaluation depth bound would stop it.
constexpr int max_load_depth = 1000;
int load_depth = 0;

// Deletes the items from index `from` on and then the list, whose earlier slots were emptied.
void delete_items_from(lval* list, std::int32_t from) {
    for (std::int32_t i = from; i < list->count; ++i) {
        lval_delete(list->items[i]);
    }
    list->count = 0;
    vorx::mem_free(list->items);
    list->items = nullptr;
    lval_delete(list);
}

} // namespace

const char* builtin_op_strname(int code) {
    const auto k = static_cast<unsigned>(code);
    return k < op_names.size() ? op_names[k].data() : "UNKNOWN";
}

void lenv_add_builtin(lenv* env, const char* name, builtin_fn fn) {
    lval* k = lval_sym(name);
    lval* v = lval_builtin(fn, name);
    lenv_put(env, k, v);
    lval_delete(k);
    lval_delete(v);
}

void lenv_add_builtin_funcs(lenv* env) {
    struct entry {
        const char* name;
        builtin_fn fn;
    };
    static constexpr entry builtins[] = {
        {"+",        builtin_add        },
        {"-",        builtin_sub        },
        {"/",        builtin_div        },
        {"*",        builtin_mul        },
        {"^",        builtin_pow        },
        {">",        builtin_comp_gt    },
        {"<",        builtin_comp_lt    },
        {">=",       builtin_comp_ge    },
        {"<=",       builtin_comp_le    },
        {"==",       builtin_comp_eq    },
        {"!=",       builtin_comp_neq   },
        {"&&",       builtin_logical_and},
        {"||",       builtin_logical_or },
        {"!",        builtin_logical_not},
        {"list",     builtin_list       },
        {"eval",     builtin_eval       },
        {"join",     builtin_join       },
        {"head",     builtin_head       },
        {"tail",     builtin_tail       },
        {"if",       builtin_if         },
        {"print",    builtin_print      },
        {"def",      builtin_def        },
        {"var",      builtin_var        },
        {"listenv",  builtin_listenv    },
        {"exit",     builtin_exit       },
        {"lambda",   builtin_lambda     },
        {"\\",       builtin_lambda     },
        {"load",     builtin_load       },
        {"loadonce", builtin_loadonce   },
        {"error",    builtin_error      },
    };
    static_assert(std::size(builtins) == 30);
    for (const entry& b : builtins) {
        lenv_add_builtin(env, b.name, b.fn);
    }
}

// ---------------------------------------------------------------------------------------------
// Arithmetic, comparison and logic
// ---------------------------------------------------------------------------------------------

lval* builtin_op(lenv*, lval* args, int code) {
    const char* name = builtin_op_strname(code);
    if (const lval* bad = first_not_of(args, kind_numeric)) {
        return wrong_type(args, name, kind_numeric, bad);
    }
    if (args->count == 0) { // never from evaluation, which applies only to one or more arguments
        return too_few(args, name, 1, 0);
    }
    // The arguments after the first are read in place: popping each in turn would shift all the
    // rest every time, and a long argument list would take quadratic time.
    lval* x = lval_pop(args, 0);
    if (code == op_sub && args->count == 0) {
        x->number = -x->number;
    }
    for (std::int32_t k = 0; k < args->count; ++k) {
        const lval* y = args->items[k];
        switch (code) {
        case op_add: x->number += y->number; break;
        case op_sub: x->number -= y->number; break;
        case op_mul: x->number *= y->number; break;
        case op_pow: x->number = std::pow(x->number, y->number); break;
        case op_div:
            if (std::fabs(y->number) <= epsilon) {
                lval_delete(x);
                lval_delete(args);
                return lval_err(err_divide_by_zero);
            }
            x->number /= y->number;
            break;
        default:
            lval_delete(x);
            lval_delete(args);
            return lval_err_detail(err_invalid_operator, "expected operator got %s", name);
        }
    }
    lval_delete(args);
    return x;
}

lval* builtin_comp_num(lenv*, lval* args, int code) {
    const char* name = builtin_op_strname(code);
    if (args->count != 2) {
        return wrong_count(args, name, 2);
    }
    for (std::int32_t i = 0; i < 2; ++i) {
        if (args->items[i]->kind != kind_numeric) {
            return wrong_type(args, name, kind_numeric, args->items[i]);
        }
    }
    const double a = args->items[0]->number;
    const double b = args->items[1]->number;
    lval_delete(args);
    switch (code) {
    case op_gt: return num_result(a > b);
    case op_lt: return num_result(a < b);
    case op_ge: return num_result(a >= b);
    case op_le: return num_result(a <= b);
    default: return lval_err_detail(err_invalid_operator, "Invalid comparison got %s", name);
    }
}

lval* builtin_comp_value(lenv*, lval* args, int code) {
    if (args->count != 2) {
        return wrong_count(args, builtin_op_strname(code), 2);
    }
    bool same = lval_equal(args->items[0], args->items[1]);
    if (code == op_neq) {
        same = !same;
    }
    lval_delete(args);
    return num_result(same);
}

lval* builtin_logical(lenv*, lval* args, int code) {
    const char* name = builtin_op_strname(code);
    const long expected = code == op_not ? 1 : 2;
    if (args->count != expected) {
        return wrong_count(args, name, expected);
    }
    for (std::int32_t i = 0; i < args->count; ++i) {
        if (args->items[i]->kind != kind_numeric) {
            return wrong_type(args, name, kind_numeric, args->items[i]);
        }
    }
    const bool a = is_true(args->items[0]->number);
    const bool b = args->count == 2 && is_true(args->items[1]->number);
    lval_delete(args);
    switch (code) {
    case op_and: return num_result(a && b);
    case op_or: return num_result(a || b);
    case op_not: return num_result(!a);
    default:
        return lval_err_detail(err_invalid_operator, "Expected logical operator, got %s", name);
    }
}

lval* builtin_add(lenv* env, lval* args) {
    return builtin_op(env, args, op_add);
}
lval* builtin_sub(lenv* env, lval* args) {
    return builtin_op(env, args, op_sub);
}
lval* builtin_div(lenv* env, lval* args) {
    return builtin_op(env, args, op_div);
}
lval* builtin_mul(lenv* env, lval* args) {
    return builtin_op(env, args, op_mul);
}
lval* builtin_pow(lenv* env, lval* args) {
    return builtin_op(env, args, op_pow);
}
lval* builtin_comp_gt(lenv* env, lval* args) {
    return builtin_comp_num(env, args, op_gt);
}
lval* builtin_comp_lt(lenv* env, lval* args) {
    return builtin_comp_num(env, args, op_lt);
}
lval* builtin_comp_ge(lenv* env, lval* args) {
    return builtin_comp_num(env, args, op_ge);
}
lval* builtin_comp_le(lenv* env, lval* args) {
    return builtin_comp_num(env, args, op_le);
}
lval* builtin_comp_eq(lenv* env, lval* args) {
    return builtin_comp_value(env, args, op_eq);
}
lval* builtin_comp_neq(lenv* env, lval* args) {
    return builtin_comp_value(env, args, op_neq);
}
lval* builtin_logical_and(lenv* env, lval* args) {
    return builtin_logical(env, args, op_and);
}
lval* builtin_logical_or(lenv* env, lval* args) {
    return builtin_logical(env, args, op_or);
}
lval* builtin_logical_not(lenv* env, lval* args) {
    return builtin_logical(env, args, op_not);
}

// ---------------------------------------------------------------------------------------------
// Lists and control
// ---------------------------------------------------------------------------------------------

lval* builtin_list(lenv*, lval* args) {
    args->kind = kind_q_expression;
    return args;
}

lval* builtin_eval(lenv* env, lval* args) {
    if (args->count != 1) {
        return wrong_count(args, "eval", 1);
    }
    if (args->items[0]->kind != kind_q_expression) {
        return wrong_type(args, "eval", kind_q_expression, args->items[0]);
    }
    lval* x = lval_take(args, 0);
    x->kind = kind_s_expression;
    return eval(env, x);
}

lval* builtin_join(lenv*, lval* args) {
    if (args->count == 0) {
        return too_few(args, "join", 1, 0);
    }
    if (first_not_of(args, kind_string) == nullptr) {
        return join_strings(args);
    }
    if (const lval* bad = first_not_of(args, kind_q_expression)) {
        return wrong_type(args, "join", kind_q_expression, bad);
    }
    // The items move into an array made once at its full size: joining the lists one at a time
    // would copy the growing result again for every argument, and popping each argument would
    // shift all the rest, so very many arguments would take quadratic time.
    lval* x = lval_pop(args, 0);
    std::size_t total = static_cast<std::size_t>(x->count);
    for (std::int32_t k = 0; k < args->count; ++k) {
        total += static_cast<std::size_t>(args->items[k]->count);
    }
    if (total > static_cast<std::size_t>(x->count)) {
        auto* items = static_cast<lval**>(vorx::mem_realloc(x->items, sizeof(lval*) * total));
        if (items == nullptr) {
            lval_delete(args); // out of memory: the first list stands for the result
            return x;
        }
        x->items = items;
        for (std::int32_t k = 0; k < args->count; ++k) {
            lval* list = args->items[k];
            if (list->count > 0) {
                std::memcpy(x->items + x->count,
                            list->items,
                            sizeof(lval*) * static_cast<std::size_t>(list->count));
                x->count += list->count;
                vorx::mem_free(list->items);
                list->items = nullptr;
                list->count = 0;
            }
        }
    }
    lval_delete(args);
    return x;
}

lval* builtin_head(lenv*, lval* args) {
    if (args->count != 1) {
        return wrong_count(args, "head", 1);
    }
    const lval* a = args->items[0];
    if (a->kind == kind_string) {
        lval* v = byte_string(a->text, false);
        lval_delete(args);
        return v;
    }
    if (a->kind != kind_q_expression) {
        return wrong_type(args, "head", kind_q_expression, a);
    }
    if (a->count == 0) {
        return too_few(args, "head", 1, 0);
    }
    lval* x = lval_take(args, 0);
    // Drop the rest in one go; popping them one by one would copy the array each time.
    for (std::int32_t i = 1; i < x->count; ++i) {
        lval_delete(x->items[i]);
    }
    x->count = 1;
    if (auto* one = static_cast<lval**>(vorx::mem_realloc(x->items, sizeof(lval*)))) {
        x->items = one; // shrinking; the larger block would serve as well
    }
    return x;
}

lval* builtin_tail(lenv*, lval* args) {
    if (args->count != 1) {
        return wrong_count(args, "tail", 1);
    }
    const lval* a = args->items[0];
    if (a->kind == kind_string) {
        lval* v = byte_string(a->text, true);
        lval_delete(args);
        return v;
    }
    if (a->kind != kind_q_expression) {
        return wrong_type(args, "tail", kind_q_expression, a);
    }
    if (a->count == 0) {
        return too_few(args, "tail", 1, 0);
    }
    lval* x = lval_take(args, 0);
    lval_delete(lval_pop(x, 0));
    return x;
}

lval* builtin_if(lenv* env, lval* args) {
    if (args->count != 3) {
        return wrong_count(args, "if", 3);
    }
    if (args->items[0]->kind != kind_numeric) {
        return wrong_type(args, "if", kind_numeric, args->items[0]);
    }
    for (std::int32_t i = 1; i < 3; ++i) {
        if (args->items[i]->kind != kind_q_expression) {
            return wrong_type(args, "if", kind_q_expression, args->items[i]);
        }
    }
    args->items[1]->kind = kind_s_expression;
    args->items[2]->kind = kind_s_expression;
    lval* branch = lval_pop(args, is_true(args->items[0]->number) ? 1 : 2);
    lval_delete(args); // before evaluating, so deep recursion does not keep every untaken branch
    return eval(env, branch);
}

lval* builtin_print(lenv*, lval* args) {
    for (std::int32_t i = 0; i < args->count; ++i) {
        lval_print(args->items[i]);
        std::putchar(' ');
    }
    std::putchar('\n');
    lval_delete(args);
    return lval_ok();
}

lval* builtin_exit(lenv*, lval* args) {
    if (args->count != 1) {
        return wrong_count(args, "exit", 1);
    }
    if (args->items[0]->kind != kind_numeric) {
        return wrong_type(args, "exit", kind_numeric, args->items[0]);
    }
    const std::int16_t status = exit_status(args->items[0]->number);
    lval_delete(args);
    return lval_exit(status);
}

lval* builtin_error(lenv*, lval* args) {
    if (args->count != 1) {
        return wrong_count(args, "error", 1);
    }
    if (args->items[0]->kind != kind_string) {
        return wrong_type(args, "error", kind_string, args->items[0]);
    }
    lval* e = lval_err_detail(err_runtime, "%s", args->items[0]->text);
    lval_delete(args);
    return e;
}

// ---------------------------------------------------------------------------------------------
// Definitions, lambdas and loading
// ---------------------------------------------------------------------------------------------

lval* builtin_envdef(lenv* env, lval* args, const char* name) {
    if (args->count == 0) {
        return too_few(args, name, 1, 0);
    }
    const lval* syms = args->items[0];
    if (syms->kind != kind_q_expression) {
        return wrong_type(args, name, kind_q_expression, syms);
    }
    if (const lval* bad = first_not_of(syms, kind_symbol)) {
        return wrong_type(args, name, kind_symbol, bad);
    }
    if (syms->count != args->count - 1) {
        lval* e =
            lval_err_detail(err_other, "%s: incorrect number of definitions for symbols", name);
        lval_delete(args);
        return e;
    }
    const bool global = std::string_view{name} == "def";
    for (std::int32_t i = 0; i < syms->count; ++i) {
        if (global) {
            lenv_def(env, syms->items[i], args->items[i + 1]);
        } else {
            lenv_put(env, syms->items[i], args->items[i + 1]);
        }
    }
    lval_delete(args);
    return lval_ok();
}

lval* builtin_def(lenv* env, lval* args) {
    return builtin_envdef(env, args, "def");
}

lval* builtin_var(lenv* env, lval* args) {
    return builtin_envdef(env, args, "var");
}

lval* builtin_listenv(lenv* env, lval* args) {
    for (std::uint64_t i = 0; i < env->binding_count; ++i) {
        const symtab* s = env->bindings[i];
        std::printf("%s: ", s->name);
        if (s->value != nullptr) {
            lval_println(s->value);
        } else {
            std::putchar('\n');
        }
    }
    lval_delete(args);
    return lval_ok();
}

lval* builtin_lambda(lenv*, lval* args) {
    if (args->count != 2) {
        return wrong_count(args, "lambda", 2);
    }
    for (std::int32_t i = 0; i < 2; ++i) {
        if (args->items[i]->kind != kind_q_expression) {
            return wrong_type(args, "lambda", kind_q_expression, args->items[i]);
        }
    }
    if (const lval* bad = first_not_of(args->items[0], kind_symbol)) {
        return wrong_type(args, "lambda args", kind_symbol, bad);
    }
    lval* params = lval_pop(args, 0);
    lval* body = lval_pop(args, 0);
    lval_delete(args);
    lval* rest = nullptr;
    if (params->count > 0 && std::string_view{params->items[params->count - 1]->text} == "&") {
        rest = lval_pop(params, params->count - 1);
    }
    body->kind = kind_s_expression;
    lval* f = lval_lambda(params, body);
    f->fun->rest = rest;
    return f;
}

namespace {

// The expressions of the file as the grammar reads them (null when they are not a tree of this
// grammar), or null and its parse error in *error.
lval* load_through_grammar(const char* path, lval** error) {
    mpc_result r;
    if (mpc_parse_contents(path, gOrbet, &r) == 0) {
        char* text = mpc_err_string(r.error);
        mpc_err_delete(r.error);
        *error = lval_err_detail(err_other, "Load: %s", text != nullptr ? text : "Out of memory!");
        std::free(text);
        return nullptr;
    }
    auto* tree = static_cast<mpc_ast*>(r.output);
    lval* exprs = parse(tree);
    mpc_ast_delete(tree);
    return exprs;
}

} // namespace

lval* builtin_do_load(lenv* env, lval* args, bool once) {
    if (args->count != 1) {
        return wrong_count(args, "load", 1);
    }
    if (args->items[0]->kind != kind_string) {
        return wrong_type(args, "load", kind_string, args->items[0]);
    }
    const char* path = args->items[0]->text;
    lenv* root = lenv_get_root(env);
    if (once && lenv_is_loaded(root, path)) {
        lval_delete(args);
        return lval_ok();
    }

    if (load_depth >= max_load_depth) {
        lval_delete(args);
        return eval_abort(
            lval_err_detail(err_runtime, "Maximum load depth of %d exceeded", max_load_depth));
    }

    lval* exprs = read_file_direct(path);
    if (exprs == nullptr) {
        lval* error = nullptr;
        exprs = load_through_grammar(path, &error);
        if (error != nullptr) {
            lval_delete(args);
            return error;
        }
    }
    if (vorx::mem_exhausted()) { // the values may be incomplete: none of them is evaluated
        lval_delete(exprs);
        lval_delete(args);
        return eval_abort(eval_memory_error());
    }
    if (exprs == nullptr) { // not a tree of this grammar; nothing to evaluate
        exprs = lval_s_expr();
    }

    // The expressions are taken out in place: popping each would shift all the rest, and a file
    // of many top-level expressions would load in quadratic time.
    ++load_depth;
    for (std::int32_t i = 0; i < exprs->count; ++i) {
        lval* x = eval(env, exprs->items[i]);
        exprs->items[i] = nullptr;
        if (eval_is_aborted()) {
            // A bound was hit below us: hand the result (its error) outward unprinted instead
            // of going on, as an expression would.
            --load_depth;
            delete_items_from(exprs, i + 1);
            lval_delete(args);
            return x;
        }
        if (x->kind == kind_error) {
            lval_println(x);
        }
        lval_delete(x);
    }
    --load_depth;
    delete_items_from(exprs, exprs->count);

    lenv_add_loaded(root, path);
    lval_delete(args);
    return lval_ok();
}

lval* builtin_load(lenv* env, lval* args) {
    return builtin_do_load(env, args, false);
}

lval* builtin_loadonce(lenv* env, lval* args) {
    return builtin_do_load(env, args, true);
}
