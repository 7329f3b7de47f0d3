// The program: start-up, the read-eval-print loop, shutdown, and the value printers.
#pragma once

struct lval;

// Runs vorx with the command line; returns the process's exit status.
int vorx_main(int argc, char** argv);

void lval_print(const lval* v);   // errors go to standard error, the rest to standard output
void lval_println(const lval* v); // lval_print, then a newline on standard output
void lval_expr_print(const lval* v, const char* open, const char* close);
void lval_print_str(const lval* v);
