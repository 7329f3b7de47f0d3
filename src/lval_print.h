// The printed forms of values: errors on standard error, everything else on standard output.
#pragma once

struct lval;

void lval_print(const lval* v);   // errors go to standard error, the rest to standard output
void lval_println(const lval* v); // lval_print, then a newline on standard output
void lval_expr_print(const lval* v, const char* open, const char* close);
void lval_print_str(const lval* v);
