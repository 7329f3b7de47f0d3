// Parser printing in a grammar-like notation, and the pass/fail test routines.
#include <cstdio>
#include <cstdlib>

#include "mpc_internal.h"

namespace {

// Prints text escaped in the general style, between before and after.
void print_escaped(const char* before, const char* text, const char* after) {
    // The escaped text is a string of its own and is freed below; text itself still belongs to the
    // parser being printed.
    char* e = mpcf_escape_new(text, mpc_escape_input_c, mpc_escape_output_c);
    std::fputs(before, stdout);
    std::fputs(e, stdout);
    std::fputs(after, stdout);
    std::free(e);
}

void print_escaped_char(const char* before, char c, const char* after) {
    // Makes a one-character string, so that single characters take the same path as sets and
    // strings. A null character becomes the empty text.
    const char text[2] = {c, '\0'};
    print_escaped(before, text, after);
}

// The separator stands only between entries, so two alternatives give (x | y) and an empty list
// gives ().
void print_list(int n, mpc_parser** parsers, const char* separator) {
    std::fputs("(", stdout);
    for (int k = 0; k < n; k++) {
        if (k > 0) {
            std::fputs(separator, stdout);
        }
        mpc_print_unretained(parsers[k], 0);
    }
    std::fputs(")", stdout);
}

// The child, then a suffix.
void print_postfix(mpc_parser* child, const char* suffix) {
    mpc_print_unretained(child, 0);
    std::fputs(suffix, stdout);
}

} // namespace

// force applies to p alone. Children are printed with 0, so a named one appears as its name in
// angle brackets instead of its definition; without that, printing a recursive grammar would not
// end.
void mpc_print_unretained(mpc_parser* p, int force) {
    if (p == nullptr) {
        return;
    }
    if (p->retained != 0 && force == 0) {
        if (p->name != nullptr) {
            std::printf("<%s>", p->name);
        } else {
            std::fputs("<anon>", stdout);
        }
        return;
    }
    switch (p->type) {
    case MPC_TYPE_UNDEFINED: std::fputs("<?>", stdout); return;
    case MPC_TYPE_PASS: std::fputs("<:>", stdout); return;
    case MPC_TYPE_FAIL: std::fputs("<!>", stdout); return;
    case MPC_TYPE_LIFT: std::fputs("<#>", stdout); return;
    // These leave no mark of their own. Inside a sequence the separating space is still printed.
    case MPC_TYPE_LIFT_VAL:
    case MPC_TYPE_SOI:
    case MPC_TYPE_EOI: return;
    // The expected text stands in for the whole child. Parsers from mpc_char, mpc_range and the
    // like come inside an expect parser, so they print through this case and not through the one
    // for their own kind.
    case MPC_TYPE_EXPECT: std::fputs(p->data.expect.expected, stdout); return;
    case MPC_TYPE_ANCHOR: std::fputs("<@>", stdout); return;
    case MPC_TYPE_STATE: std::fputs("<S>", stdout); return;
    case MPC_TYPE_ANY: std::fputs("<.>", stdout); return;
    case MPC_TYPE_CHAR: print_escaped_char("'", p->data.char_.ch, "'"); return;
    case MPC_TYPE_ONEOF: print_escaped("[", p->data.text.text, "]"); return;
    case MPC_TYPE_NONEOF: print_escaped("[^", p->data.text.text, "]"); return;
    // The two calls share one pair of brackets: the first prints [a and the second -z], together
    // [a-z].
    case MPC_TYPE_RANGE:
        print_escaped_char("[", p->data.range.lo, "");
        print_escaped_char("-", p->data.range.hi, "]");
        return;
    case MPC_TYPE_SATISFY: std::fputs("<f>", stdout); return;
    case MPC_TYPE_STRING: print_escaped("\"", p->data.text.text, "\""); return;
    // The applied function has no notation, so only the child shows.
    case MPC_TYPE_APPLY: mpc_print_unretained(p->data.apply.parser, 0); return;
    case MPC_TYPE_APPLY_TO: mpc_print_unretained(p->data.apply_to.parser, 0); return;
    case MPC_TYPE_PREDICTIVE: mpc_print_unretained(p->data.predictive.parser, 0); return;
    case MPC_TYPE_NOT: print_postfix(p->data.not_.parser, "!"); return;
    case MPC_TYPE_MAYBE: print_postfix(p->data.not_.parser, "?"); return;
    case MPC_TYPE_MANY: print_postfix(p->data.repeat.parser, "*"); return;
    case MPC_TYPE_MANY1: print_postfix(p->data.repeat.parser, "+"); return;
    // Three repetitions of a parser named digit print as <digit>{3}.
    case MPC_TYPE_COUNT:
        mpc_print_unretained(p->data.repeat.parser, 0);
        std::printf("{%i}", p->data.repeat.count);
        return;
    case MPC_TYPE_OR: print_list(p->data.or_.count, p->data.or_.parsers, " | "); return;
    case MPC_TYPE_AND: print_list(p->data.and_.count, p->data.and_.parsers, " "); return;
    case MPC_TYPE_CHECK: print_postfix(p->data.check.parser, "->?"); return;
    case MPC_TYPE_CHECK_WITH: print_postfix(p->data.check_with.parser, "->?"); return;
    }
}

void mpc_print(mpc_parser* p) {
    mpc_print_unretained(p, 1);
    std::fputs("\n", stdout);
}

// Returns 1 when s parses and tester gives nonzero for the output and d, otherwise 0 with the
// reason printed. Both p and d stay with the caller.
int mpc_test_pass(mpc_parser* p,
                  const char* s,
                  const void* d,
                  mpc_test_eq_fn tester,
                  mpc_dtor_fn destructor,
                  mpc_test_print_fn printer) {
    mpc_require(s != nullptr, "s");
    mpc_require(tester != nullptr, "tester");
    mpc_require(destructor != nullptr, "destructor");
    mpc_require(printer != nullptr, "printer");
    mpc_result r;
    // The return value decides which part of r may be read: the error after 0, the output
    // otherwise.
    if (mpc_parse("<test>", s, p, &r) == 0) {
        mpc_err_print(r.error);
        mpc_err_delete(r.error);
        return 0;
    }
    if (tester(r.output, d) != 0) {
        destructor(r.output);
        return 1;
    }
    std::fputs("Got ", stdout);
    printer(r.output);
    std::fputs("\nExpected ", stdout);
    printer(d);
    std::fputs("\n", stdout);
    // The output is destroyed last, since printer still reads it above.
    destructor(r.output);
    return 0;
}

// The reverse of mpc_test_pass: returns 1 when s does not parse or when its output differs from d.
// The printer is not used and keeps the signature the same.
int mpc_test_fail(mpc_parser* p,
                  const char* s,
                  const void* d,
                  mpc_test_eq_fn tester,
                  mpc_dtor_fn destructor,
                  [[maybe_unused]] mpc_test_print_fn printer) {
    mpc_require(s != nullptr, "s");
    mpc_require(tester != nullptr, "tester");
    mpc_require(destructor != nullptr, "destructor");
    mpc_result r;
    if (mpc_parse("<test>", s, p, &r) == 0) {
        // A parse error is a wanted outcome here, so it is released without being printed.
        mpc_err_delete(r.error);
        return 1;
    }
    // The answer is kept in a variable because the output has to be destroyed before the return.
    const int same = tester(r.output, d);
    destructor(r.output);
    return same != 0 ? 0 : 1;
}
