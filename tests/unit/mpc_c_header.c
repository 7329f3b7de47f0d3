/* The public header as a C11 program sees it: the record layout, and a parse through the C API. */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "mpc.h"
#include "mpc_layout.h"

#define AS_SIZE(record)          sizeof(record),
#define AS_OFFSET(record, field) offsetof(record, field),
const size_t mpc_c_layout[] = {MPC_LAYOUT(AS_SIZE, AS_OFFSET)};
const size_t mpc_c_layout_count = sizeof mpc_c_layout / sizeof mpc_c_layout[0];

int mpc_c_parse(const char* input, char** tree_tag);
int mpc_c_check(const char* grammar, char** first_message);

#if !defined(MPC_HAS_COMPACT_TREES)
#error "the header names compact trees"
#endif

/* Parses input with a two-rule grammar; on success stores a heap copy of the root's first child's
 * tag (the caller frees it) and returns its child count, else returns -1. */
int mpc_c_parse(const char* input, char** tree_tag) {
    mpc_parser* word = mpc_new("word");
    mpc_parser* words = mpc_new("words");
    int children = -1;
    mpc_err* e = mpca_lang(
        MPCA_FLAG_COMPACT_TREES, "word : /[a-z]+/ ; words : /^/ <word>+ /$/ ;", word, words, NULL);
    if (e != NULL) {
        mpc_err_delete(e);
    } else {
        mpc_result r;
        r.error = NULL;
        mpc_program* g = mpc_compile(words);
        mpc_input* in = mpc_input_new_string("<c>", input);
        const mpc_parse_options options = {0};
        const int ok = g != NULL && mpc_program_parse_input(g, in, &options, &r);
        mpc_input_delete(in);
        mpc_program_delete(g);
        if (ok) {
            mpc_ast* root = r.output;
            children = root->child_count;
            *tree_tag = malloc(strlen(root->children[1]->tag) + 1);
            strcpy(*tree_tag, root->children[1]->tag);
            mpc_ast_delete(root);
        } else {
            mpc_err_delete(r.error);
        }
    }
    mpc_cleanup(2, word, words);
    return children;
}

/* Checks a grammar for the rules word and words; stores a heap copy of the first problem's
 * message, if any (the caller frees it), and returns the number of problems, or -1. */
int mpc_c_check(const char* grammar, char** first_message) {
    mpc_parser* word = mpc_new("word");
    mpc_parser* words = mpc_new("words");
    mpca_problems* found = mpca_check(MPCA_FLAG_DEFAULT, grammar, word, words, NULL);
    int count = -1;
    if (found != NULL) {
        count = found->count;
        if (count > 0) {
            const mpca_problem* p = &found->problems[0];
            *first_message = malloc(strlen(p->message) + 1);
            strcpy(*first_message, p->message);
        }
    }
    mpca_problems_delete(found);
    mpc_cleanup(2, word, words);
    return count;
}
