/* ini: reads an INI file from standard input with the grammar language and prints each entry as
 * section.key=value. Written in C11 against mpc.h alone. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mpc.h"

enum { max_input = 1 << 16 };

/* Prints the entries of one section node: its name, then every key=value pair under it. The value
 * leaf holds the '=' and the rest of its line, since the tokens of the grammar skip whitespace
 * after them, newlines included, and an empty value must not take in the next line. */
static void print_section(mpc_ast* section) {
    const char* name = mpc_ast_get_child(section, "name|regex")->contents;
    for (int k = 0; k < section->child_count; ++k) {
        mpc_ast* pair = section->children[k];
        if (strcmp(pair->tag, "pair|>") == 0) {
            const char* value = mpc_ast_get_child(pair, "value|regex")->contents + 1;
            printf("%s.%s=%s\n",
                   name,
                   mpc_ast_get_child(pair, "name|regex")->contents,
                   value + strspn(value, " \t"));
        }
    }
}

int main(void) {
    static char text[max_input];
    const size_t length = fread(text, 1, sizeof text - 1, stdin);
    text[length] = '\0';

    mpc_parser* name = mpc_new("name");
    mpc_parser* value = mpc_new("value");
    mpc_parser* comment = mpc_new("comment");
    mpc_parser* pair = mpc_new("pair");
    mpc_parser* section = mpc_new("section");
    mpc_parser* ini = mpc_new("ini");
    mpc_err* bad = mpca_lang(MPCA_FLAG_DEFAULT,
                             " name    : /[A-Za-z0-9_.-]+/ ;                   "
                             " value   : /=[^\\n]*/ ;                          "
                             " comment : /;[^\\n]*/ ;                          "
                             " pair    : <name> <value> ;                     "
                             " section : '[' <name> ']' (<comment> | <pair>)* ; "
                             " ini     : /^/ <comment>* <section>* /$/ ;       ",
                             name,
                             value,
                             comment,
                             pair,
                             section,
                             ini,
                             NULL);
    int status = EXIT_SUCCESS;
    if (bad != NULL) {
        mpc_err_print_to(bad, stderr);
        mpc_err_delete(bad);
        status = EXIT_FAILURE;
    } else {
        mpc_result r;
        if (mpc_parse("<stdin>", text, ini, &r)) {
            mpc_ast* root = r.output;
            for (int i = 0; i < root->child_count; ++i) {
                if (strcmp(root->children[i]->tag, "section|>") == 0) {
                    print_section(root->children[i]);
                }
            }
            mpc_ast_delete(root);
        } else {
            mpc_err_print_to(r.error, stderr);
            mpc_err_delete(r.error);
            status = EXIT_FAILURE;
        }
    }
    mpc_cleanup(6, name, value, comment, pair, section, ini);
    return status;
}
