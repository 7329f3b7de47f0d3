// The built-in functions and their registry.
#pragma once

#include "lval.h"

// Numbers the operators and declares the built-in functions, which share one signature. The
// unscoped enum lets a code be passed as the int the shared routines take. When a call comes
// through eval_s_expr, the function is popped off the evaluated list and the rest becomes args, so
// at least one argument arrives and none is an error.
enum builtin_op_code : int {
    op_add = 0,
    op_sub = 1,
    op_div = 2,
    op_mul = 3,
    op_pow = 4,
    op_gt = 5,
    op_lt = 6,
    op_ge = 7,
    op_le = 8,
    op_eq = 9,
    op_neq = 10,
    op_or = 11,
    op_and = 12,
    op_not = 13,
};

const char* builtin_op_strname(int code);

// A name starting with a digit or "ok" can't be read back as one symbol, since those rules are
// tried first: "ok2" reads as ok, then 2.
void lenv_add_builtin(lenv* env, const char* name, builtin_fn fn);
void lenv_add_builtin_funcs(lenv* env);

// Shared routines: each takes ownership of args.
lval* builtin_op(lenv* env, lval* args, int code);
lval* builtin_comp_num(lenv* env, lval* args, int code);
lval* builtin_comp_value(lenv* env, lval* args, int code);
lval* builtin_logical(lenv* env, lval* args, int code);
lval* builtin_envdef(lenv* env, lval* args, const char* name);
lval* builtin_do_load(lenv* env, lval* args, bool once);
// load for a file named on the command line: a first line that begins with "#!" is skipped, so
// that a script can be made executable.
lval* builtin_load_script(lenv* env, lval* args);

lval* builtin_add(lenv* env, lval* args);
lval* builtin_sub(lenv* env, lval* args);
lval* builtin_div(lenv* env, lval* args);
lval* builtin_mul(lenv* env, lval* args);
lval* builtin_pow(lenv* env, lval* args);
lval* builtin_comp_gt(lenv* env, lval* args);
lval* builtin_comp_lt(lenv* env, lval* args);
lval* builtin_comp_ge(lenv* env, lval* args);
lval* builtin_comp_le(lenv* env, lval* args);
lval* builtin_comp_eq(lenv* env, lval* args);
lval* builtin_comp_neq(lenv* env, lval* args);
lval* builtin_logical_and(lenv* env, lval* args);
lval* builtin_logical_or(lenv* env, lval* args);
lval* builtin_logical_not(lenv* env, lval* args);
lval* builtin_list(lenv* env, lval* args);
lval* builtin_eval(lenv* env, lval* args);
lval* builtin_join(lenv* env, lval* args);
lval* builtin_head(lenv* env, lval* args);
lval* builtin_tail(lenv* env, lval* args);
// An S-expression argument has already run by now; a Q-expression arrives unevaluated, so it can
// hold a branch back.
lval* builtin_if(lenv* env, lval* args);
lval* builtin_print(lenv* env, lval* args);
lval* builtin_def(lenv* env, lval* args);
lval* builtin_var(lenv* env, lval* args);
lval* builtin_listenv(lenv* env, lval* args);
// An exit value among the elements ends the enclosing expression after its later siblings have
// been evaluated too.
lval* builtin_exit(lenv* env, lval* args);
lval* builtin_lambda(lenv* env, lval* args);
lval* builtin_load(lenv* env, lval* args);
lval* builtin_loadonce(lenv* env, lval* args);
lval* builtin_error(lenv* env, lval* args);
