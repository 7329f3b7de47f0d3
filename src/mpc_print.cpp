// Parser printing in a grammar-like notation, and the pass/fail test routines.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <span>
#include <vector>

#include "mpc_internal.h"

namespace {

// Prints text escaped in the general style, between before and after; without the memory to
// escape it, as it is.
void print_escaped(const char* before, const char* text, const char* after) {
    // The escaped copy belongs to this function and is freed below. When it is null, text itself
    // is printed and std::free(nullptr) does nothing.
    char* e = mpcf_escape_new(text, mpc_escape_input_c, mpc_escape_output_c);
    std::fputs(before, stdout);
    std::fputs(e != nullptr ? e : text, stdout);
    std::fputs(after, stdout);
    std::free(e);
}

// Wraps c in a terminated two-byte array so that it can go through the same escaping as a text; a
// zero c becomes an empty text.
void print_escaped_char(const char* before, char c, const char* after) {
    const char text[2] = {c, '\0'};
    print_escaped(before, text, after);
}

// What is printed after the child of a one-child kind.
[[nodiscard]] const char* suffix_of(const mpc_parser* p) {
    // Kinds that wrap a child without showing it, such as an apply, fall to the empty suffix, so
    // they print exactly as their child does.
    switch (p->type) {
    case MPC_TYPE_NOT: return "!";
    case MPC_TYPE_MAYBE: return "?";
    case MPC_TYPE_MANY: return "*";
    case MPC_TYPE_MANY1: return "+";
    case MPC_TYPE_CHECK:
    case MPC_TYPE_CHECK_WITH: return "->?";
    default: return "";
    }
}

// A parser whose children are still being printed, and how many of them are done.
struct print_frame {
    mpc_parser* p;
    // Index of the next child to print; it is above zero once a separator is needed.
    std::size_t next;
};

// Prints p, or what comes before its children; true when they are to follow.
[[nodiscard]] bool print_opening(mpc_parser* p, int force) {
    if (p == nullptr) {
        return false;
    }
    // A retained parser prints as a reference, which is what ends the walk where a rule refers to
    // itself. A nonzero force lifts this, and the walk passes it for the starting parser alone.
    if (p->retained != 0 && force == 0) {
        if (p->name != nullptr) {
            std::printf("<%s>", p->name);
        } else {
            std::fputs("<anon>", stdout);
        }
        return false;
    }
    switch (p->type) {
    case MPC_TYPE_UNDEFINED: std::fputs("<?>", stdout); return false;
    case MPC_TYPE_PASS: std::fputs("<:>", stdout); return false;
    case MPC_TYPE_FAIL: std::fputs("<!>", stdout); return false;
    case MPC_TYPE_LIFT: std::fputs("<#>", stdout); return false;
    // These print nothing, but as elements of a sequence they still get the separator the walk
    // puts between children.
    case MPC_TYPE_LIFT_VAL:
    case MPC_TYPE_SOI:
    case MPC_TYPE_EOI: return false;
    case MPC_TYPE_EXPECT: std::fputs(p->data.expect.expected, stdout); return false;
    case MPC_TYPE_ANCHOR: std::fputs("<@>", stdout); return false;
    case MPC_TYPE_STATE: std::fputs("<S>", stdout); return false;
    case MPC_TYPE_ANY: std::fputs("<.>", stdout); return false;
    case MPC_TYPE_CHAR: print_escaped_char("'", p->data.char_.ch, "'"); return false;
    case MPC_TYPE_ONEOF: print_escaped("[", p->data.text.text, "]"); return false;
    case MPC_TYPE_NONEOF: print_escaped("[^", p->data.text.text, "]"); return false;
    // Printed in two halves, so both ends are escaped separately: 'a' to 'z' gives "[a" and then
    // "-z]".
    case MPC_TYPE_RANGE:
        print_escaped_char("[", p->data.range.lo, "");
        print_escaped_char("-", p->data.range.hi, "]");
        return false;
    case MPC_TYPE_SATISFY: std::fputs("<f>", stdout); return false;
    case MPC_TYPE_STRING: print_escaped("\"", p->data.text.text, "\""); return false;
    // The bracket opened here is closed by print_closing once the last child is done, so the two
    // functions must agree on these kinds.
    case MPC_TYPE_OR:
    case MPC_TYPE_AND: std::fputs("(", stdout); return true;
    case MPC_TYPE_APPLY:
    case MPC_TYPE_APPLY_TO:
    case MPC_TYPE_PREDICTIVE:
    case MPC_TYPE_NOT:
    case MPC_TYPE_MAYBE:
    case MPC_TYPE_MANY:
    case MPC_TYPE_MANY1:
    case MPC_TYPE_COUNT:
    case MPC_TYPE_CHECK:
    case MPC_TYPE_CHECK_WITH: return true;
    }
    return false;
}

// Prints what comes after p's children.
void print_closing(const mpc_parser* p) {
    if (p->type == MPC_TYPE_OR || p->type == MPC_TYPE_AND) {
        std::fputs(")", stdout);
    } else if (p->type == MPC_TYPE_COUNT) {
        // Three repetitions of 'a' come out as 'a'{3}.
        std::printf("{%i}", p->data.repeat.count);
    } else {
        std::fputs(suffix_of(p), stdout);
    }
}

} // namespace

// Children are printed by a walk with a stack of its own, so a graph of any depth prints on any
// thread; without the memory for the stack the rest goes unprinted.
void mpc_print_unretained(mpc_parser* p, int force) {
    // False means that p is already printed in full, or is null, and no stack is needed.
    if (!print_opening(p, force)) {
        return;
    }
    try {
        std::vector<print_frame> stack{
            {p, 0}
        };
        while (!stack.empty()) {
            // A reference into the stack, which push_back below may invalidate; the child is read
            // and next advanced before that, and top is not used afterwards.
            print_frame& top = stack.back();
            const std::span<mpc_parser*> children = mpc_children(top.p);
            if (top.next >= children.size()) {
                print_closing(top.p);
                stack.pop_back();
                continue;
            }
            // Separators go before each child but the first: an or of 'a' and 'b' prints ('a' |
            // 'b'), a sequence of them ('a' 'b').
            if (top.next > 0) {
                std::fputs(top.p->type == MPC_TYPE_OR ? " | " : " ", stdout);
            }
            mpc_parser* child = children[top.next++];
            if (print_opening(child, 0)) {
                stack.push_back({child, 0});
            }
        }
    } catch (const std::bad_alloc&) {
        mpc_out_of_memory();
    }
}

// Forced, so that a retained parser shows its definition here and not just its name.
void mpc_print(mpc_parser* p) {
    mpc_print_unretained(p, 1);
    std::fputs("\n", stdout);
}

// Returns 1 when s parses and tester accepts the output against d, otherwise 0 after printing why.
// The result holds an error or an output depending on what mpc_parse returned, and whichever it is
// gets released here.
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
    if (mpc_parse("<test>", s, p, &r) == 0) {
        mpc_err_print(r.error);
        mpc_err_delete(r.error);
        return 0;
    }
    if (tester(r.output, d) != 0) {
        destructor(r.output);
        return 1;
    }
    // Both values are printed before the output is destroyed, as printer still reads it.
    std::fputs("Got ", stdout);
    printer(r.output);
    std::fputs("\nExpected ", stdout);
    printer(d);
    std::fputs("\n", stdout);
    destructor(r.output);
    return 0;
}

// The reverse of mpc_test_pass: returns 1 when s does not parse, or parses to an output that
// tester finds different from d. Nothing is printed, so printer may be null.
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
        mpc_err_delete(r.error);
        return 1;
    }
    // The comparison is kept first because the output is gone after the destructor.
    const int same = tester(r.output, d);
    destructor(r.output);
    return same != 0 ? 0 : 1;
}
