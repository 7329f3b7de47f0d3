// The parse engine: every kind's success and failure, error merging, repetitions, depth, the entry
// points over strings, files and pipes, and the pool-aware calls of the library's own functions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "mpc_internal.h"
#include "raii.h"

// ---------------------------------------------------------------------------------------------
// Heap allocation counter (not possible under AddressSanitizer, which owns malloc)
// ---------------------------------------------------------------------------------------------

namespace {
// Gate for the two tallies below. It is on only while count_allocations runs its callable, so what
// the test framework and the fixtures allocate outside that call is left out of the figures.
bool counting = false;
long heap_calls = 0;
std::size_t heap_bytes = 0;

// Runs inside malloc, calloc and realloc, so it must not allocate: while counting is on, an
// allocation here would enter note again without end. The attribute is for the AddressSanitizer
// build, where the three callers are not compiled.
[[maybe_unused]] void note(std::size_t n) {
    if (counting) {
        ++heap_calls;
        heap_bytes += n;
    }
}

struct allocation_count {
    long calls;
    std::size_t bytes;
};

// Clears both tallies, opens the gate for the length of f and returns what was added. Calls must
// not be nested: an inner one would reset the tallies and close the gate, and the rest of the
// outer f would go uncounted. The tallies are plain variables, so f should do its allocating on
// the calling thread.
template <class F>
allocation_count count_allocations(F&& f) {
    heap_calls = 0;
    heap_bytes = 0;
    counting = true;
    f();
    counting = false;
    return {heap_calls, heap_bytes};
}
} // namespace

#if !defined(__SANITIZE_ADDRESS__)
// Tests read this as an ordinary bool: those that are only about counting skip themselves when it
// is false, and the huge count test drops just its memory check.
constexpr bool can_count_allocations = true;
extern "C" {
// The C library's own entry points under its internal names. The replacements below must forward
// to these, since calling malloc from within malloc would recurse.
void* __libc_malloc(std::size_t n);
void* __libc_calloc(std::size_t n, std::size_t m);
void* __libc_realloc(void* p, std::size_t n);
void __libc_free(void* p);

// Defined in the executable, this takes the place of the C library's malloc for the whole process.
// Memory that operator new gets through malloc is counted too, so strings and vectors that grow
// inside a measured callable are part of the result.
void* malloc(std::size_t n) noexcept {
    note(n);
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t m) noexcept {
    note(n * m);
    return __libc_calloc(n, m);
}
// Counted as one call with the full new size, not the growth: going from 64 to 128 bytes adds 128.
// An array that doubles therefore adds about twice its final size to the bytes, and one call for
// each doubling.
void* realloc(void* p, std::size_t n) noexcept {
    note(n);
    return __libc_realloc(p, n);
}
// Not counted, as the tests measure requests and not live memory. It is replaced together with the
// other three so that a block goes back to the allocator it came from.
void free(void* p) noexcept {
    __libc_free(p);
}
}
#else
constexpr bool can_count_allocations = false;
#endif

namespace {

// ---------------------------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------------------------

// What one parse gave: the output text ("<null>" for a null output) or the rendered error, and
// where the input was left.
struct outcome {
    bool ok;
    std::string text;
    // Read from the input after the parse. It tells a failure that rewound (0) from one that
    // stayed where it stopped, such as 1 for a predictive parser that had taken one character.
    long pos;
};

// Only the rendered string is released here, after it has been copied into the result. The error
// itself still belongs to the caller, who must delete it.
std::string render(mpc_err* e) {
    cstr_ptr s{mpc_err_string(e)};
    return s.get();
}

// Parses s with p; the output must be a heap text or null.
outcome run(mpc_parser* p, const char* s) {
    // The input's name is what each expected error text begins with: "t:1:1: error: ..." is name,
    // row and column, the last two counted from 1.
    input_ptr i{mpc_input_new_string("t", s)};
    mpc_result r;
    const int ok = mpc_parse_input(i.get(), p, &r);
    outcome o{ok != 0, "", i->state.pos};
    if (ok != 0) {
        // Which member of the result may be read depends on ok: the output after a success, the
        // error after a failure. A null output is put into words so that a table can tell it from
        // the empty text, and freeing null afterwards does nothing.
        o.text = r.output != nullptr ? static_cast<const char*>(r.output) : "<null>";
        std::free(r.output);
    } else {
        o.text = render(r.error);
        mpc_err_delete(r.error);
    }
    return o;
}

// The block comes from malloc because the outputs made here end in free, either in a fold or in
// run. The extra byte carries the terminator along.
char* heap_text(const std::string& s) {
    auto* c = static_cast<char*>(std::malloc(s.size() + 1));
    std::memcpy(c, s.c_str(), s.size() + 1);
    return c;
}

// The expect wrapper changes what errors say: a mismatch is reported as "lowercase letter" and not
// as "character between 'a' and 'z'".
mpc_parser* lower() {
    return mpc_expect(mpc_range('a', 'z'), "lowercase letter");
}

// Counts the calls of the user functions below.
int fold_calls = 0;
// Starts at -1 so that a fold called with no outputs (0) can be told from a fold that was not
// called.
int last_fold_n = -1;
int dtor_calls = 0;
std::vector<std::string> destroyed;

// Records the text before freeing it, so destroyed keeps its own copies in the order of the calls.
// Tests compare both the contents and that order.
void counting_dtor(mpc_val* x) {
    ++dtor_calls;
    destroyed.emplace_back(x != nullptr ? static_cast<const char*>(x) : "<null>");
    std::free(x);
}

// Joins its texts into a new heap text; an ordinary user fold, so it takes the export path.
mpc_val* join_fold(int n, mpc_val** xs) {
    ++fold_calls;
    last_fold_n = n;
    std::string s;
    for (int k = 0; k < n; ++k) {
        if (xs[k] != nullptr) {
            s += static_cast<const char*>(xs[k]);
        }
        std::free(xs[k]);
    }
    return heap_text(s);
}

// Ignores the texts it gets, so a result of "folded" shows that the fold ran even when there was
// nothing to fold. It still owns its inputs and has to free them.
mpc_val* marker_fold(int n, mpc_val** xs) {
    ++fold_calls;
    last_fold_n = n;
    for (int k = 0; k < n; ++k) {
        std::free(xs[k]);
    }
    return heap_text("folded");
}

// Returns 0, a refusal, just for the text "a" and accepts any other, so one function serves both
// the accepting and the refusing cases.
int refuse(mpc_val** x) {
    return std::strcmp(static_cast<const char*>(*x), "a") == 0 ? 0 : 1;
}

int accept_with(mpc_val** x, void* data) {
    return std::strcmp(static_cast<const char*>(*x), static_cast<const char*>(data)) == 0 ? 1 : 0;
}

// Changes the text in place and hands the same pointer back, so ownership stays with that one
// block. The arithmetic suits lowercase letters only: 'b' is 98 - 97 + 65 = 66, which is 'B'.
mpc_val* upper(mpc_val* x) {
    auto* s = static_cast<char*>(x);
    for (char* c = s; *c != '\0'; ++c) {
        *c = static_cast<char>(*c - 'a' + 'A');
    }
    return s;
}

// The old text is copied before it is freed, and a new block is returned since the longer text
// would not fit the old one. data is only read: the table passes it a string literal.
mpc_val* suffix(mpc_val* x, void* data) {
    std::string s = static_cast<const char*>(x);
    s += static_cast<const char*>(data);
    std::free(x);
    return heap_text(s);
}

mpc_val* lift_text() {
    return heap_text("lifted");
}

// Has static storage, so it must not reach free. The test that lifts it therefore calls mpc_parse
// itself instead of going through run, which frees its output.
char lifted_value[] = "value";

// The counters are shared by all tests in the program, so a test has to call this before the parse
// it wants to measure; otherwise earlier calls would be added in.
void reset_counts() {
    fold_calls = 0;
    last_fold_n = -1;
    dtor_calls = 0;
    destroyed.clear();
}

// Makes parsers that the constructors do not give by overwriting the kind of an undefined one. The
// rest of the node stays as mpc_undefined left it, so this suits only kinds that can run without
// data of their own, or numbers that name no kind.
mpc_parser* bare(mpc_kind kind) {
    mpc_parser* p = mpc_undefined();
    p->type = kind;
    return p;
}

// ---------------------------------------------------------------------------------------------
// Every kind, through a table of parsers, inputs and whole outcomes
// ---------------------------------------------------------------------------------------------

struct run_case {
    const char* name;
    const char* input;
    outcome expected;
    // A factory and not a parser, so the shared table owns no parsers. Each test builds a fresh
    // one and releases it through its own parser_ptr.
    std::function<mpc_parser*()> make;
};

run_case rc(const char* name,
            const char* input,
            bool ok,
            const char* text,
            long pos,
            std::function<mpc_parser*()> make) {
    return {
        name, input, {ok, text, pos},
          std::move(make)
    };
}

// The table is built on the first call and kept, and callers get a reference to it. The name and
// input fields are bare pointers, which is sound because they are given string literals.
const std::vector<run_case>& run_cases() {
    static const std::vector<run_case> cases = {
        rc("pass", "x", true, "<null>", 0, [] { return mpc_pass(); }),
        rc("fail", "x", false, "t: error: no way\n", 0, [] { return mpc_fail("no way"); }),
        rc("failf", "x", false, "t: error: bad 7\n", 0, [] { return mpc_failf("bad %d", 7); }),
        rc("lift", "x", true, "lifted", 0, [] { return mpc_lift(lift_text); }),
        rc("any", "xy", true, "x", 1, [] { return mpc_any(); }),
        rc("any at end",
           "",
           false,
           "t:1:1: error: expected any character at end of input\n",
           0,
           [] { return mpc_any(); }),
        rc("char", "ab", true, "a", 1, [] { return mpc_char('a'); }),
        rc("char refused",
           "\n",
           false,
           "t:1:1: error: expected 'a' at newline\n",
           0,
           [] { return mpc_char('a'); }),
        rc("range", "5", true, "5", 1, [] { return mpc_range('0', '9'); }),
        rc("range refused",
           "x",
           false,
           "t:1:1: error: expected character between '0' and '9' at 'x'\n",
           0,
           [] { return mpc_range('0', '9'); }),
        rc("oneof", "y", true, "y", 1, [] { return mpc_oneof("xyz"); }),
        rc("oneof refused",
           "a",
           false,
           "t:1:1: error: expected one of 'xyz' at 'a'\n",
           0,
           [] { return mpc_oneof("xyz"); }),
        rc("noneof", "a", true, "a", 1, [] { return mpc_noneof("xyz"); }),
        rc("noneof refused",
           "z",
           false,
           "t:1:1: error: expected none of 'xyz' at 'z'\n",
           0,
           [] { return mpc_noneof("xyz"); }),
        rc("string", "abcd", true, "abc", 3, [] { return mpc_string("abc"); }),
        rc("string refused rewinds",
           "abx",
           false,
           "t:1:1: error: expected \"abc\" at 'a'\n",
           0,
           [] { return mpc_string("abc"); }),
        rc("apply", "ab", true, "AB", 2, [] { return mpc_apply(mpc_string("ab"), upper); }),
        rc("apply_to",
           "a",
           true,
           "a!",
           1,
           [] { return mpc_apply_to(mpc_char('a'), suffix, const_cast<char*>("!")); }),
        rc("apply keeps the child's error",
           "b",
           false,
           "t:1:1: error: expected 'a' at 'b'\n",
           0,
           [] { return mpc_apply(mpc_char('a'), upper); }),
        rc("soi", "a", true, "<null>", 0, [] { return mpc_soi(); }),
        rc("soi after a character",
           "ab",
           false,
           "t:1:2: error: expected start of input at 'b'\n",
           0,
           [] { return mpc_and(2, mpcf_fst_free, mpc_char('a'), mpc_soi(), free); }),
        rc("eoi twice over empty input",
           "",
           false,
           "t:1:1: error: expected end of input at end of input\n",
           0,
           [] { return mpc_and(2, mpcf_fst, mpc_eoi(), mpc_eoi(), free); }),
        rc("word boundary",
           "a b",
           true,
           "a",
           1,
           [] { return mpc_and(2, mpcf_fst_free, mpc_char('a'), mpc_boundary(), free); }),
        rc("no word boundary",
           "ab",
           false,
           "t:1:2: error: expected word boundary at 'b'\n",
           0,
           [] { return mpc_and(2, mpcf_fst_free, mpc_char('a'), mpc_boundary(), free); }),
        rc("start of newline",
           "\nx",
           true,
           "<null>",
           1,
           [] { return mpc_and(2, mpcf_snd_free, mpc_char('\n'), mpc_boundary_newline(), free); }),
        rc("check accepts",
           "b",
           true,
           "b",
           1,
           [] { return mpc_check(mpc_any(), free, refuse, "was a"); }),
        rc("check refuses",
           "a",
           false,
           "t: error: was a\n",
           1,
           [] { return mpc_check(mpc_any(), free, refuse, "was a"); }),
        rc("check keeps the child's error",
           "a",
           false,
           "t:1:1: error: expected 'x' at 'a'\n",
           0,
           [] { return mpc_check(mpc_char('x'), free, refuse, "was a"); }),
        rc("check_with accepts",
           "q",
           true,
           "q",
           1,
           [] {
               // The cast is needed only because user data travels as a non-const pointer;
               // accept_with compares against it and does not write. The input "q" equals the
               // data, so the check passes and the character is kept.
               return mpc_check_with(mpc_any(), free, accept_with, const_cast<char*>("q"), "not q");
           }),
        rc("check_withf refuses",
           "r",
           false,
           "t: error: not q\n",
           1,
           [] {
               // The message is formatted from the trailing arguments, giving "not q". The refusal
               // comes after the child has taken 'r', and the check does not rewind, which is why
               // the expected position is 1. Its error carries no row or column.
               return mpc_check_withf(
                   mpc_any(), free, accept_with, const_cast<char*>("q"), "not %s", "q");
           }),
        rc("or of nothing", "x", true, "<null>", 0, [] { return mpc_or(0); }),
        rc("or takes the first match",
           "ab",
           true,
           "ab",
           2,
           [] { return mpc_or(2, mpc_string("ab"), mpc_string("a")); }),
        rc("or falls through",
           "b",
           true,
           "b",
           1,
           [] { return mpc_or(2, mpc_char('a'), mpc_char('b')); }),
        rc("or reports every alternative",
           "c",
           false,
           "t:1:1: error: expected 'a' or 'b' at 'c'\n",
           0,
           [] { return mpc_or(3, mpc_char('a'), mpc_char('b'), mpc_char('a')); }),
        rc("and of nothing", "x", true, "<null>", 0, [] { return mpc_and(0, marker_fold); }),
        rc("and",
           "abcd",
           true,
           "abc",
           3,
           [] {
               // Three children take two destructors: the last child needs none, because once it
               // has matched the outputs go to the fold, and if it fails it has no output to
               // discard.
               return mpc_and(3, mpcf_strfold, mpc_char('a'), mpc_any(), mpc_char('c'), free, free);
           }),
        rc("and rewinds and reports where it failed",
           "ac",
           false,
           "t:1:2: error: expected 'b' at 'c'\n",
           0,
           [] { return mpc_and(2, mpcf_strfold, mpc_char('a'), mpc_char('b'), free); }),
        rc("many of nothing",
           "bcd",
           true,
           "",
           0,
           [] { return mpc_many(mpcf_strfold, mpc_char('a')); }),
        rc("many", "aab", true, "aa", 2, [] { return mpc_many(mpcf_strfold, mpc_char('a')); }),
        rc("many stops at a match of nothing",
           "abc",
           true,
           "",
           0,
           [] { return mpc_many(mpcf_strfold, mpc_string("")); }),
        rc("many over a many",
           "aab",
           true,
           "aa",
           2,
           [] { return mpc_many(mpcf_strfold, mpc_many(mpcf_strfold, mpc_char('a'))); }),
        rc("many1", "aaa", true, "aaa", 3, [] { return mpc_many1(mpcf_strfold, mpc_char('a')); }),
        rc("many1 of nothing",
           "b",
           false,
           "t:1:1: error: expected one or more of 'a' at 'b'\n",
           0,
           [] { return mpc_many1(mpcf_strfold, mpc_char('a')); }),
        rc("many1 of nothing with alternatives",
           "b",
           false,
           "t:1:1: error: expected 'a' or digit at 'b'\n",
           0,
           [] {
               // With several things expected, the "one or more of" prefix is left out and the
               // alternatives are listed as they are. Compare the case above, where a lone 'a'
               // gives "one or more of 'a'".
               return mpc_many1(mpcf_strfold,
                                mpc_or(2, mpc_char('a'), mpc_expect(mpc_range('0', '9'), "digit")));
           }),
        rc("count",
           "aaa",
           true,
           "aa",
           2,
           [] { return mpc_count(2, mpcf_strfold, mpc_char('a'), free); }),
        rc("count falls short and gives back what it consumed",
           "aab",
           false,
           "t:1:3: error: expected 3 of 'a' at 'b'\n",
           0,
           [] { return mpc_count(3, mpcf_strfold, mpc_char('a'), free); }),
        rc("count of zero",
           "aaa",
           true,
           "",
           0,
           [] { return mpc_count(0, mpcf_strfold, mpc_char('a'), free); }),
        rc("count below zero",
           "aaa",
           true,
           "",
           0,
           [] { return mpc_count(-4, mpcf_strfold, mpc_char('a'), free); }),
        rc("not", "b", true, "<null>", 0, [] { return mpc_not(mpc_char('a'), free); }),
        rc("not refused",
           "a",
           false,
           "t:1:1: error: expected opposite at 'a'\n",
           0,
           [] { return mpc_not(mpc_char('a'), free); }),
        rc("not_lift",
           "b",
           true,
           "lifted",
           0,
           [] { return mpc_not_lift(mpc_char('a'), free, lift_text); }),
        rc("maybe", "b", true, "<null>", 0, [] { return mpc_maybe(mpc_char('a')); }),
        rc("maybe_lift",
           "b",
           true,
           "",
           0,
           [] { return mpc_maybe_lift(mpc_char('a'), mpcf_ctor_str); }),
        rc("maybe's error is still reported",
           "c",
           false,
           "t:1:1: error: expected 'a' or 'b' at 'c'\n",
           0,
           [] { return mpc_and(2, mpcf_snd_free, mpc_maybe(mpc_char('a')), mpc_char('b'), free); }),
        rc("the furthest error wins, also from a construct that succeeded",
           "ax",
           false,
           "t:1:2: error: expected 'b' at 'x'\n",
           0,
           [] {
               // On "ax" the inner sequence takes 'a', fails at column 2 wanting 'b', and rewinds;
               // the maybe then succeeds with an empty text. The or fails at column 1 wanting 'c'
               // or 'd'. Column 2 is further on, so only 'b' is reported although its construct
               // succeeded.
               return mpc_and(
                   2,
                   mpcf_strfold,
                   mpc_maybe_lift(mpc_and(2, mpcf_strfold, mpc_char('a'), mpc_char('b'), free),
                                  mpcf_ctor_str),
                   mpc_or(2, mpc_char('c'), mpc_char('d')),
                   free);
           }),
        rc("the attempt that ends a many is reported",
           "aac",
           false,
           "t:1:3: error: expected 'a' or 'b' at 'c'\n",
           0,
           [] {
               // On "aac" the repetition takes two letters and its third attempt fails at column 3
               // wanting 'a'. The next child fails at the same column wanting 'b'. Errors at equal
               // positions are merged, hence "'a' or 'b'".
               return mpc_and(
                   2, mpcf_strfold, mpc_many(mpcf_strfold, mpc_char('a')), mpc_char('b'), free);
           }),
        rc("expect replaces everything its child tried",
           "bx",
           false,
           "t:1:1: error: expected thing at 'b'\n",
           0,
           [] { return mpc_expect(mpc_or(2, mpc_char('a'), mpc_string("bc")), "thing"); }),
        rc("expectf",
           "b",
           false,
           "t:1:1: error: expected thing 2 at 'b'\n",
           0,
           [] { return mpc_expectf(mpc_char('a'), "thing %d", 2); }),
        rc("predictive commits to what it consumed",
           "ac",
           false,
           "t:1:2: error: expected \"ab\" at 'c'\n",
           1,
           [] { return mpc_predictive(mpc_string("ab")); }),
        rc("undefined",
           "x",
           false,
           "t: error: Parser Undefined!\n",
           0,
           [] { return mpc_undefined(); }),
        rc("no error made at all",
           "",
           false,
           "t: error: Unknown Error\n",
           0,
           [] { return bare(MPC_TYPE_ANY); }),
        rc("unknown kind",
           "x",
           false,
           "t: error: Unknown Parser Type Id!\n",
           0,
           [] { return bare(static_cast<mpc_kind>(29)); }),
        rc("negative kind",
           "x",
           false,
           "t: error: Unknown Parser Type Id!\n",
           0,
           [] { return bare(static_cast<mpc_kind>(-1)); }),
    };
    return cases;
}

TEST(MpcParseRun, EveryKind) {
    for (const run_case& c : run_cases()) {
        SCOPED_TRACE(c.name);
        parser_ptr p{c.make()};
        const outcome o = run(p.get(), c.input);
        EXPECT_EQ(o.ok, c.expected.ok);
        EXPECT_EQ(o.text, c.expected.text);
        EXPECT_EQ(o.pos, c.expected.pos);
        // Running a parser leaves it unchanged: a second run gives the same.
        const outcome again = run(p.get(), c.input);
        EXPECT_EQ(again.text, o.text);
    }
}

TEST(MpcParseRun, LiftValAndState) {
    // The lifted pointer comes back as it was given, which is why the addresses are compared and
    // not the texts. The output is static memory and is not freed.
    parser_ptr v{mpc_lift_val(lifted_value)};
    mpc_result r;
    ASSERT_EQ(mpc_parse("t", "x", v.get(), &r), 1);
    EXPECT_EQ(r.output, lifted_value);

    // Rows and columns count from 0 in the state, unlike in error texts. After "a\nb" the position
    // is 3; the newline moved to row 1, column 0, and 'b' moved on to column 1. The 'c' is still
    // unread, so at_end is 0.
    parser_ptr s{mpc_and(2, mpcf_snd_free, mpc_string("a\nb"), mpc_state(), free)};
    ASSERT_EQ(mpc_parse("t", "a\nbc", s.get(), &r), 1);
    // Takes ownership of the state block through the character pointer type. st below is a second
    // view of the same memory and is valid only while held lives.
    cstr_ptr held{static_cast<char*>(r.output)};
    const auto* st = static_cast<const struct mpc_state*>(r.output);
    EXPECT_EQ(st->pos, 3);
    EXPECT_EQ(st->row, 1);
    EXPECT_EQ(st->col, 1);
    EXPECT_EQ(st->at_end, 0);
}

// ---------------------------------------------------------------------------------------------
// Folds and destructors: what they are given and when
// ---------------------------------------------------------------------------------------------

struct dtor_case {
    const char* name;
    const char* input;
    // The texts in the order in which counting_dtor is expected to see them. Outputs released by
    // plain free leave no trace here.
    std::vector<std::string> destroyed;
    std::function<mpc_parser*()> make;
};

dtor_case dc(const char* name,
             const char* input,
             std::vector<std::string> gone,
             std::function<mpc_parser*()> make) {
    return {name, input, std::move(gone), std::move(make)};
}

TEST(MpcParseRun, DestructorsOfDiscardedOutputs) {
    const std::vector<dtor_case> cases = {
        dc("count falls short",
           "xy",
           {"x", "y"},
           [] { return mpc_count(3, join_fold, mpc_any(), counting_dtor); }),
        dc("and fails at its third child",
           "abx",
           {"a"},
           [] {
               // Both 'a' and 'b' have matched when the third child meets 'x', so both are
               // discarded, but only the first one's destructor records. The next case swaps the
               // two destructors and expects "b", which shows that each output is paired with the
               // destructor at its own index.
               return mpc_and(
                   3, join_fold, mpc_char('a'), mpc_char('b'), mpc_char('c'), counting_dtor, free);
           }),
        dc("and uses each child's own destructor",
           "abx",
           {"b"},
           [] {
               return mpc_and(
                   3, join_fold, mpc_char('a'), mpc_char('b'), mpc_char('c'), free, counting_dtor);
           }),
        dc("not whose child matched", "q", {"q"}, [] { return mpc_not(mpc_any(), counting_dtor); }),
        dc("check refuses",
           "a",
           {"a"},
           [] { return mpc_check(mpc_any(), counting_dtor, refuse, "m"); }),
        dc("a success destroys nothing",
           "ab",
           {},
           [] { return mpc_and(2, join_fold, mpc_char('a'), mpc_char('b'), counting_dtor); }),
    };
    for (const dtor_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed inside the loop: destroyed would otherwise still hold the texts of the case
        // before.
        reset_counts();
        parser_ptr p{c.make()};
        (void)run(p.get(), c.input);
        EXPECT_EQ(destroyed, c.destroyed);
    }
}

// An empty sequence succeeds with a null output without asking its fold. This differs from a count
// of zero, which does call the fold with no outputs.
TEST(MpcParseRun, AndOfNothingCallsNoFold) {
    reset_counts();
    parser_ptr p{mpc_and(0, marker_fold)};
    EXPECT_EQ(run(p.get(), "x").text, "<null>");
    EXPECT_EQ(fold_calls, 0);
}

TEST(MpcParseRun, CountBelowOneFoldsNothingAndRunsNoChild) {
    for (int n : {0, -1, INT_MIN}) {
        SCOPED_TRACE(n);
        reset_counts();
        // The child fails whenever it runs, so a successful parse shows that it was not tried. The
        // text "folded" together with a last_fold_n of 0 shows that the fold was still called once
        // with an empty list. INT_MIN is there to catch arithmetic on the count that would
        // overflow.
        parser_ptr p{mpc_count(n, marker_fold, mpc_fail("ran"), counting_dtor)};
        const outcome o = run(p.get(), "aaa");
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.text, "folded");
        EXPECT_EQ(last_fold_n, 0);
        EXPECT_EQ(dtor_calls, 0);
    }
}

// Repetitions of every length up to well past the point where the output array moves to the pool
// and then to the heap: the fold always gets every output, in order.
TEST(MpcParseRun, RepetitionsKeepEveryOutputInOrder) {
    // Holds n different characters, one more on each round: "", "0", "01" and so on up to 'u' (48
    // + 69 = 117) for the last length. As no character repeats, a lost or swapped output changes
    // the joined text.
    std::string text;
    for (int n = 0; n <= 70; ++n) {
        SCOPED_TRACE(n);
        for (const bool at_least_one : {false, true}) {
            for (const bool user_fold : {false, true}) {
                // The two folds take different routes: the library's can work on outputs still in
                // the pool, while the user fold gets them exported to the heap. Both must give the
                // same text at each length.
                const mpc_fold_fn f = user_fold ? join_fold : mpcf_strfold;
                parser_ptr p{at_least_one ? mpc_many1(f, mpc_range('0', 'z'))
                                          : mpc_many(f, mpc_range('0', 'z'))};
                // The '!' is below '0' and so outside the range. It ends the repetition by a
                // mismatch and not by the end of the input, and the position must stop just before
                // it.
                const outcome o = run(p.get(), (text + "!").c_str());
                // One or more of nothing is a failure, so there is no text to compare. The
                // continue leaves only the loop over the folds; the count of 0 below is still
                // tested.
                if (at_least_one && n == 0) {
                    EXPECT_FALSE(o.ok);
                    continue;
                }
                EXPECT_EQ(o.text, text);
                EXPECT_EQ(o.pos, n);
            }
            parser_ptr c{mpc_count(n, join_fold, mpc_range('0', 'z'), free)};
            EXPECT_EQ(run(c.get(), (text + "!").c_str()).text, text);
        }
        // Comes last in the round, so that text has exactly n characters while it is being tested.
        // The characters reach at most 'u' in a tested text, within the range that ends at 'z'.
        text += static_cast<char>('0' + n);
    }
}

// A huge count must not reserve room for all its repetitions up front.
TEST(MpcParseRun, HugeCountTakesMemoryOnlyForWhatMatched) {
    reset_counts();
    const std::string text(3000, 'a');
    // With 8-byte pointers, room for INT_MAX outputs would be about 16 GiB. Only 3000 characters
    // can match, so the array may grow only as far as those need.
    parser_ptr p{mpc_count(INT_MAX, join_fold, mpc_char('a'), counting_dtor)};
    outcome o;
    // The measured part is all of run, so the byte count also includes rendering the error and the
    // copies that counting_dtor keeps. The limit of 1 MiB leaves room for these and is still far
    // below what reserving in advance would take.
    const allocation_count used = count_allocations([&] { o = run(p.get(), text.c_str()); });
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, "t:1:3001: error: expected 2147483647 of 'a' at end of input\n");
    EXPECT_EQ(o.pos, 0);
    // One call for each character that had matched before the count fell short: no output may be
    // lost while the array is growing.
    EXPECT_EQ(dtor_calls, 3000);
    if (can_count_allocations) {
        EXPECT_LT(used.bytes, std::size_t{1} << 20);
    }

    reset_counts();
    // The other side of the same growth: here the count is reached, with 500 characters to spare,
    // and the fold must get all 2500 outputs in one call.
    parser_ptr q{mpc_count(2500, join_fold, mpc_char('a'), counting_dtor)};
    const outcome ok = run(q.get(), text.c_str());
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.text, std::string(2500, 'a'));
    EXPECT_EQ(last_fold_n, 2500);
}

// ---------------------------------------------------------------------------------------------
// Without backtracking: a child that fails after consuming input fails its construct
// ---------------------------------------------------------------------------------------------

mpc_parser* ab() {
    return mpc_and(2, mpcf_strfold, mpc_char('a'), mpc_char('b'), free);
}

// One grammar with two sets of expectations. make is called once for each mode, since
// mpc_predictive takes over the parser it wraps and the same one could not be used for both.
struct commit_case {
    const char* name;
    const char* input;
    std::function<mpc_parser*()> make;
    outcome plain; // run as it is
    std::vector<std::string> plain_destroyed;
    outcome predictive; // run inside mpc_predictive
    std::vector<std::string> predictive_destroyed;
};

TEST(MpcParseRun, PredictiveChildThatFailsAfterConsumingFailsItsConstruct) {
    // clang-format off
    const std::vector<commit_case> cases = {
        {"or does not try the next alternative", "ac",
         [] { return mpc_or(2, ab(), mpc_char('a')); },
         {true, "a", 1}, {},
         {false, "t:1:2: error: expected 'b' at 'c'\n", 1}, {}},
        {"or still tries the next alternative after a child that consumed nothing", "cx",
         [] { return mpc_or(2, ab(), mpc_char('c')); },
         {true, "c", 1}, {},
         {true, "c", 1}, {}},
        {"or reports everything expected where the child stopped", "ad",
         [] {
             // Both letters are tried at column 2 of "ad", so their errors are merged. In the
             // plain run the outer or goes on to 'x' at column 1, but that error is less far and
             // is dropped, so the text is the same in both modes and only the position differs.
             mpc_parser* b_or_c = mpc_or(2, mpc_char('b'), mpc_char('c'));
             return mpc_or(2, mpc_and(2, mpcf_strfold, mpc_char('a'), b_or_c, free),
                           mpc_char('x'));
         },
         {false, "t:1:2: error: expected 'b' or 'c' at 'd'\n", 0}, {},
         {false, "t:1:2: error: expected 'b' or 'c' at 'd'\n", 1}, {}},
        {"maybe does not succeed", "ac",
         [] { return mpc_maybe(ab()); },
         {true, "<null>", 0}, {},
         {false, "t:1:2: error: expected 'b' at 'c'\n", 1}, {}},
        // Nine outputs: the array has moved to the pool and then to the heap.
        {"many gives up the outputs it holds", "abababababababababac",
         [] { return mpc_repeat_dtor(mpc_many(join_fold, ab()), counting_dtor); },
         {true, "ababababababababab", 18}, {},
         {false, "t:1:20: error: expected 'b' at 'c'\n", 19}, std::vector<std::string>(9, "ab")},
        {"many1 gives up the outputs it holds", "abac",
         [] { return mpc_repeat_dtor(mpc_many1(join_fold, ab()), counting_dtor); },
         {true, "ab", 2}, {},
         {false, "t:1:4: error: expected 'b' at 'c'\n", 3}, {"ab"}},
        {"many that ends without consuming succeeds", "ababx",
         [] { return mpc_repeat_dtor(mpc_many(join_fold, ab()), counting_dtor); },
         {true, "abab", 4}, {},
         {true, "abab", 4}, {}},
        {"many with nothing kept fails even without a destructor", "ac",
         [] { return mpc_many(join_fold, ab()); },
         {true, "", 0}, {},
         {false, "t:1:2: error: expected 'b' at 'c'\n", 1}, {}},
        {"many1 with nothing kept fails with the child's own error", "ac",
         [] { return mpc_many1(join_fold, ab()); },
         {false, "t:1:2: error: expected one or more of 'b' at 'c'\n", 0}, {},
         {false, "t:1:2: error: expected 'b' at 'c'\n", 1}, {}},
        // Outputs that cannot be released are kept: the repetition ends as before.
        {"many without a destructor ends where its child stopped", "abac",
         [] { return mpc_many(join_fold, ab()); },
         {true, "ab", 2}, {},
         {true, "ab", 3}, {}},
        // Only with backtracking does a count that falls short give its input back.
        {"count commits to what it consumed", "ababac",
         [] { return mpc_count(3, join_fold, ab(), counting_dtor); },
         {false, "t:1:6: error: expected 3 of 'b' at 'c'\n", 0}, {"ab", "ab"},
         {false, "t:1:6: error: expected 3 of 'b' at 'c'\n", 5}, {"ab", "ab"}},
    };
    // clang-format on
    for (const commit_case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool predictive : {false, true}) {
            SCOPED_TRACE(predictive ? "predictive" : "plain");
            // Reset for each mode and not just for each case, as the plain and the predictive run
            // have separate lists of destroyed outputs.
            reset_counts();
            parser_ptr p{predictive ? mpc_predictive(c.make()) : c.make()};
            const outcome o = run(p.get(), c.input);
            const outcome& want = predictive ? c.predictive : c.plain;
            EXPECT_EQ(o.ok, want.ok);
            EXPECT_EQ(o.text, want.text);
            EXPECT_EQ(o.pos, want.pos);
            EXPECT_EQ(destroyed, predictive ? c.predictive_destroyed : c.plain_destroyed);
        }
    }
}

// The repetition's destructor is plain data: copies and the optimiser's rewrites keep it.
TEST(MpcParseRun, RepetitionDestructorIsKept) {
    for (const bool at_least_one : {false, true}) {
        SCOPED_TRACE(at_least_one);
        // Held as a raw pointer at first because mpc_repeat_dtor returns its argument and the test
        // compares the two. The parser_ptr that follows is the single owner, and the copy further
        // down has one of its own.
        mpc_parser* many =
            at_least_one ? mpc_many1(join_fold, mpc_any()) : mpc_many(join_fold, mpc_any());
        EXPECT_EQ(mpc_repeat_dtor(many, counting_dtor), many);
        parser_ptr held{many};
        EXPECT_EQ(many->data.repeat.dtor, &counting_dtor);
        parser_ptr copy{mpc_copy(many)};
        EXPECT_EQ(copy->data.repeat.dtor, &counting_dtor);
    }

    // Joining an empty text with the result of a repetition changes nothing, so the optimiser can
    // reduce the sequence to the repetition alone. The free given to mpc_repeat_dtor must survive
    // that move.
    parser_ptr seq{mpc_and(2,
                           mpcf_strfold,
                           mpc_lift(mpcf_ctor_str),
                           mpc_repeat_dtor(mpc_many(mpcf_strfold, ab()), free),
                           free)};
    mpc_optimise(seq.get());
    // The rewrite happens in place, so seq still points to the root, which now has another kind.
    // The kind is asserted first because the repeat member means something only for a repetition.
    ASSERT_EQ(seq->type, MPC_TYPE_MANY);
    EXPECT_EQ(seq->data.repeat.dtor, &::free);

    // Other kinds are left as they are.
    parser_ptr count{mpc_count(2, join_fold, mpc_any(), free)};
    // A count got its destructor from its constructor, in the same field, so a call that did not
    // look at the kind would silently replace free here.
    EXPECT_EQ(mpc_repeat_dtor(count.get(), counting_dtor), count.get());
    EXPECT_EQ(count->data.repeat.dtor, &::free);
    parser_ptr letter{mpc_char('a')};
    // A character parser has no destructor field that could be checked by name, so its whole data
    // is saved and compared byte by byte to show that nothing was written.
    const mpc_pdata before = letter->data;
    EXPECT_EQ(mpc_repeat_dtor(letter.get(), counting_dtor), letter.get());
    EXPECT_EQ(std::memcmp(&letter->data, &before, sizeof before), 0);
    EXPECT_EQ(mpc_repeat_dtor(nullptr, counting_dtor), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Depth, named parsers
// ---------------------------------------------------------------------------------------------

TEST(MpcParseRun, DepthLimit) {
    // levels parsers nested inside one another, the innermost a pass.
    const auto chain = [](int levels) {
        mpc_parser* p = mpc_pass();
        for (int k = 1; k < levels; ++k) {
            p = mpc_predictive(p);
        }
        return p;
    };
    parser_ptr deepest_allowed{chain(1000)};
    EXPECT_EQ(run(deepest_allowed.get(), "").text, "<null>");
    parser_ptr too_deep{chain(1001)};
    EXPECT_EQ(run(too_deep.get(), "").text, "t: error: Maximum recursion depth exceeded!\n");
}

TEST(MpcParseRun, UnboundedRecursionStopsAtTheDepthLimit) {
    named_parsers g{"loop"};
    // The definition contains the parser itself, which is possible because a named parser exists
    // before it has a body. Each '(' goes through the or and the sequence, so it costs two levels:
    // three of them fit easily, while 2000 would need about 4000 against a limit of 1000.
    mpc_define(g[0], mpc_or(2, mpc_and(2, mpcf_strfold, mpc_char('('), g[0], free), mpc_char('x')));
    EXPECT_EQ(run(g[0], "(((x").text, "(((x");
    const std::string deep(2000, '(');
    const outcome o = run(g[0], deep.c_str());
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, "t: error: Maximum recursion depth exceeded!\n");
    // Although the recursion had taken many characters when it was stopped, each sequence rewinds
    // on the way out, which brings the input back to its start.
    EXPECT_EQ(o.pos, 0);
}

TEST(MpcParseRun, NamedParserUndefinedThenDefined) {
    named_parsers g{"word"};
    EXPECT_EQ(run(g[0], "x").text, "t: error: Parser Undefined!\n");
    mpc_define(g[0], mpc_many1(mpcf_strfold, lower()));
    EXPECT_EQ(run(g[0], "ab1").text, "ab");
    // Takes the body away but keeps the name usable: running it again gives the same error as
    // before the first definition, and does not touch freed memory.
    mpc_undefine(g[0]);
    EXPECT_EQ(run(g[0], "ab").text, "t: error: Parser Undefined!\n");
}

// ---------------------------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------------------------

parser_ptr all_text() {
    // Succeeds on any input and returns it whole, with an empty text for an empty input. This
    // makes it fit for tests that ask which characters reached the parser.
    return parser_ptr{mpc_many(mpcf_strfold, mpc_any())};
}

// Two lines of lowercase letters; the error names a position on the second line.
parser_ptr two_lines() {
    // The inner sequence joins line, newline and line into one text, and the outer one keeps that
    // text and demands the end of the input. Without the end check, text left over after the
    // second line would be ignored. The last free releases the joined text when that check fails.
    return parser_ptr{mpc_and(2,
                              mpcf_fst,
                              mpc_and(3,
                                      mpcf_strfold,
                                      mpc_many1(mpcf_strfold, lower()),
                                      mpc_char('\n'),
                                      mpc_many1(mpcf_strfold, lower()),
                                      free,
                                      free),
                              mpc_eoi(),
                              free)};
}

// Takes the result by reference on purpose. Callers write the parse and r as arguments of one
// call, where the order of evaluation is not fixed; a copy of r could be made before the parse has
// filled it. A successful output must not be null here.
std::string result_text(int ok, mpc_result& r) {
    std::string s;
    if (ok != 0) {
        s = static_cast<const char*>(r.output);
        std::free(r.output);
    } else {
        s = render(r.error);
        mpc_err_delete(r.error);
    }
    return s;
}

TEST(MpcEntryPoints, StringAndLength) {
    parser_ptr p = all_text();
    mpc_result r;
    EXPECT_EQ(result_text(mpc_parse("t", "hello", p.get(), &r), r), "hello");
    // The length bounds the parse, not the terminator: with 3 of the 5 characters allowed,
    // all_text sees the end of the input after "hel".
    EXPECT_EQ(result_text(mpc_nparse("t", "hello", 3, p.get(), &r), r), "hel");
    parser_ptr q = two_lines();
    // After "cd" the repetition tries for one more letter and the end check fails, both at the
    // '!'. Hence the two merged expectations at row 2, column 3.
    EXPECT_EQ(result_text(mpc_parse("in.txt", "ab\ncd!", q.get(), &r), r),
              "in.txt:2:3: error: expected lowercase letter or end of input at '!'\n");
}

struct temp_file {
    std::string path;
    explicit temp_file(const std::string& contents) {
        // A writable array and not a pointer to a literal, since mkstemp puts the name it picked
        // in place of the X characters. The path is copied from it afterwards.
        char name[] = "/tmp/vorx_engine_XXXXXX";
        const int fd = ::mkstemp(name);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, contents.data(), contents.size()),
                  static_cast<ssize_t>(contents.size()));
        ::close(fd);
        path = name;
    }
    // The destructor removes the file, so a copy that died first would delete it under the other
    // object.
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
    ~temp_file() {
        ::unlink(path.c_str());
    }
};

TEST(MpcEntryPoints, FileAndContents) {
    const temp_file good{"ab\ncd"};
    const temp_file bad{"ab\nc5"};
    parser_ptr p = two_lines();
    mpc_result r;

    FILE* f = std::fopen(good.path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // The stream belongs to the caller: the parse reads from it, and the test closes it
    // afterwards.
    EXPECT_EQ(result_text(mpc_parse_file("f", f, p.get(), &r), r), "ab\ncd");
    std::fclose(f);

    EXPECT_EQ(result_text(mpc_parse_contents(good.path.c_str(), p.get(), &r), r), "ab\ncd");
    // Here the path serves as the input's name, so the error starts with it. On the second line
    // 'c' is accepted and the '5' at column 2 is not.
    EXPECT_EQ(result_text(mpc_parse_contents(bad.path.c_str(), p.get(), &r), r),
              bad.path + ":2:2: error: expected lowercase letter or end of input at '5'\n");
}

TEST(MpcEntryPoints, ContentsThatCannotBeRead) {
    char dir[] = "/tmp/vorx_engine_dir_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string missing = std::string(dir) + "/missing.txt";
    parser_ptr p = all_text();
    // Two different ways to fail: the first path does not exist, while a directory may open for
    // reading and then fail when it is read. Both must end in the same error, with the path as its
    // file name.
    for (const std::string& path : {missing, std::string(dir)}) {
        SCOPED_TRACE(path);
        mpc_result r;
        ASSERT_EQ(mpc_parse_contents(path.c_str(), p.get(), &r), 0);
        // Taken only after the assertion above, because the error member is valid only for a
        // failed parse.
        err_ptr e{r.error};
        EXPECT_STREQ(e->filename, path.c_str());
        EXPECT_EQ(render(e.get()), path + ": error: Unable to open file!\n");
    }
    ::rmdir(dir);
}

TEST(MpcEntryPoints, Pipe) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"ab\ncd", "ab\ncd"                                                           },
        {"ab\nc!", "p:2:2: error: expected lowercase letter or end of input at '!'\n" },
        {"ab",     "p:1:3: error: expected lowercase letter or '\n' at end of input\n"},
    };
    parser_ptr p = two_lines();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const std::size_t n = std::strlen(c.text);
        // The whole text is written before anyone reads. This cannot block, as a few bytes fit
        // into the pipe's buffer. The write end must then be closed before the parse, or the
        // reader would wait for more and not see the end.
        ASSERT_EQ(::write(fds[1], c.text, n), static_cast<ssize_t>(n));
        ::close(fds[1]);
        // The stream takes over the read end, so the fclose below closes the descriptor as well.
        FILE* in = ::fdopen(fds[0], "r");
        ASSERT_NE(in, nullptr);
        mpc_result r;
        EXPECT_EQ(result_text(mpc_parse_pipe("p", in, p.get(), &r), r), c.expected);
        std::fclose(in);
    }
}

// The caller's own input: the parse leaves every mark and counter as it found them.
TEST(MpcEntryPoints, InputIsLeftBalanced) {
    // Each input takes another way through. "abd" matches the first alternative; "abc" is turned
    // down by the not, rewinds and is taken by the predictive one; "!" fails both. Between them
    // they use marks, the suppressing of errors and the switching off of backtracking.
    parser_ptr p{
        mpc_or(2,
               mpc_and(2, mpcf_fst_free, mpc_string("ab"), mpc_not(mpc_char('c'), free), free),
               mpc_predictive(mpc_many1(mpcf_strfold, lower())))};
    for (const char* s : {"abd", "abc", "!"}) {
        SCOPED_TRACE(s);
        input_ptr i{mpc_input_new_string("t", s)};
        mpc_result r;
        if (mpc_parse_input(i.get(), p.get(), &r) != 0) {
            std::free(r.output);
        } else {
            mpc_err_delete(r.error);
        }
        EXPECT_EQ(i->mark_count, 0);
        EXPECT_EQ(i->suppress, 0);
        // Backtracking rests at 1 and not at 0: it is on by default, and a predictive parser must
        // put back what it took away, after a failure as well.
        EXPECT_EQ(i->backtrack, 1);
    }
}

// ---------------------------------------------------------------------------------------------
// Pool-aware calls: user functions see heap memory only; library functions stay in the pool
// ---------------------------------------------------------------------------------------------

mpc_input* watched = nullptr;
int pool_sightings = 0;
int user_calls = 0;

// Counts the call and checks whether the address lies in the pool of the watched input, from its
// first byte up to but not including the one past its end. A null counts as a call but not as a
// sighting. watched has to be set before the parse, and its input must still be alive.
void watch(const void* x) {
    ++user_calls;
    const auto* p = static_cast<const char*>(x);
    const auto* lo = &watched->pool[0][0];
    const auto* hi = lo + sizeof watched->pool;
    if (p >= lo && p < hi) {
        ++pool_sightings;
    }
}

mpc_val* watching_fold(int n, mpc_val** xs) {
    for (int k = 0; k < n; ++k) {
        // Has to come before join_fold, which frees the outputs.
        watch(xs[k]);
    }
    return join_fold(n, xs);
}
mpc_val* watching_apply(mpc_val* x) {
    watch(x);
    return x;
}
mpc_val* watching_apply_to(mpc_val* x, [[maybe_unused]] void* d) {
    watch(x);
    return x;
}
void watching_dtor(mpc_val* x) {
    watch(x);
    std::free(x);
}
// Accepts whatever it is given, so the check's message "never" cannot appear; only the pointer it
// gets is of interest.
int watching_check(mpc_val** x) {
    watch(*x);
    return 1;
}

TEST(MpcPoolCalls, UserFunctionsOnlySeeHeapMemory) {
    // On "xzabcbdq" the first alternative takes 'x', fails at 'z' and destroys its output, then
    // the second gives "xz". The apply gives "a", the repetition "bcb" and the check "d". The not
    // matches 'q' and so refuses, and the maybe turns this into null without consuming it.
    parser_ptr p{
        mpc_and(5,
                watching_fold,
                mpc_or(2,
                       mpc_and(2, watching_fold, mpc_char('x'), mpc_char('y'), watching_dtor),
                       mpc_and(2, watching_fold, mpc_char('x'), mpc_char('z'), watching_dtor)),
                mpc_apply(mpc_char('a'), watching_apply),
                mpc_apply_to(mpc_many(watching_fold, mpc_oneof("bc")), watching_apply_to, nullptr),
                mpc_check(mpc_any(), watching_dtor, watching_check, "never"),
                mpc_maybe(mpc_not(mpc_char('q'), watching_dtor)),
                free,
                free,
                free,
                free)};
    input_ptr i{mpc_input_new_string("t", "xzabcbdq")};
    watched = i.get();
    pool_sightings = 0;
    user_calls = 0;
    mpc_result r;
    ASSERT_EQ(mpc_parse_input(i.get(), p.get(), &r), 1);
    cstr_ptr out{static_cast<char*>(r.output)};
    EXPECT_STREQ(out.get(), "xzabcbd");
    // The final output must lie outside the pool too, since it belongs to the caller and has to
    // outlive the input.
    EXPECT_FALSE(mpc_mem_ptr(i.get(), r.output));
    // Traced by hand: 1 destroyed 'x', 2 for the "xz" fold, 1 apply, 3 for the repetition, 1
    // apply_to, 1 check, 1 destroyed 'q' and 5 for the outer fold make 15, one of them the null
    // from the maybe. The bound keeps the zero below from passing just because nothing was
    // watched.
    EXPECT_GE(user_calls, 14);
    EXPECT_EQ(pool_sightings, 0);
}

// The library's folds and applies go the pool way; the same functions called from a user
// wrapper go the general way. Both must give the same values.
mpc_val* heap_fst_free(int n, mpc_val** xs) {
    return mpcf_fst_free(n, xs);
}
mpc_val* heap_snd_free(int n, mpc_val** xs) {
    return mpcf_snd_free(n, xs);
}
mpc_val* heap_trd_free(int n, mpc_val** xs) {
    return mpcf_trd_free(n, xs);
}
// Calls the same code, but its address differs from that of mpcf_strfold, so the engine treats it
// as a user fold. Passing the library function directly would test the pool route twice.
mpc_val* heap_strfold(int n, mpc_val** xs) {
    return mpcf_strfold(n, xs);
}
mpc_val* heap_free(mpc_val* x) {
    return mpcf_free(x);
}

struct text_equivalence_case {
    const char* name;
    const char* input;
    const char* expected;
    std::function<mpc_parser*(bool pool)> make;
};

text_equivalence_case ec(const char* name,
                         const char* input,
                         const char* expected,
                         std::function<mpc_parser*(bool pool)> make) {
    return {name, input, expected, std::move(make)};
}

TEST(MpcPoolCalls, TextEquivalentsMatchTheHeapVersions) {
    // Must outlive the table, which keeps only pointers to its characters. Its 150 one-character
    // outputs join into a text too long for one pool block.
    const std::string long_text(150, 'w');
    const std::vector<text_equivalence_case> cases = {
        ec("strfold",
           "hello world",
           "hello world",
           [](bool pool) { return mpc_many(pool ? mpcf_strfold : heap_strfold, mpc_any()); }),
        ec("strfold of nothing",
           "",
           "",
           [](bool pool) { return mpc_many(pool ? mpcf_strfold : heap_strfold, mpc_any()); }),
        ec("strfold past a pool block",
           long_text.c_str(),
           long_text.c_str(),
           [](bool pool) { return mpc_many(pool ? mpcf_strfold : heap_strfold, mpc_any()); }),
        ec("strfold of texts",
           "abcdeabc",
           "abcdeabc",
           [](bool pool) {
               // Splits the input into "abc", "de" and "abc", so the fold has to join pieces of
               // unequal length and not just single characters.
               return mpc_many(pool ? mpcf_strfold : heap_strfold,
                               mpc_or(2, mpc_string("abc"), mpc_string("de")));
           }),
        ec("fst_free",
           "abc",
           "a",
           [](bool pool) {
               return mpc_and(3,
                              pool ? mpcf_fst_free : heap_fst_free,
                              mpc_char('a'),
                              mpc_char('b'),
                              mpc_char('c'),
                              free,
                              free);
           }),
        ec("snd_free",
           "abbc",
           "bb",
           [](bool pool) {
               return mpc_and(3,
                              pool ? mpcf_snd_free : heap_snd_free,
                              mpc_char('a'),
                              mpc_string("bb"),
                              mpc_char('c'),
                              free,
                              free);
           }),
        ec("trd_free",
           "abc",
           "c",
           [](bool pool) {
               return mpc_and(3,
                              pool ? mpcf_trd_free : heap_trd_free,
                              mpc_char('a'),
                              mpc_char('b'),
                              mpc_char('c'),
                              free,
                              free);
           }),
        ec("free",
           "ab",
           "<null>",
           [](bool pool) { return mpc_apply(mpc_string("ab"), pool ? mpcf_free : heap_free); }),
    };
    for (const auto& c : cases) {
        // Each case is held against the same literal in both modes, so the two routes are compared
        // with a fixed answer and not merely with each other.
        for (const bool pool : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (pool ? " (pool)" : " (heap)"));
            parser_ptr p{c.make(pool)};
            const outcome o = run(p.get(), c.input);
            EXPECT_TRUE(o.ok);
            EXPECT_EQ(o.text, c.expected);
        }
    }
}

mpc_val* heap_str_ast(mpc_val* x) {
    return mpcf_str_ast(x);
}
mpc_val* heap_state_ast(int n, mpc_val** xs) {
    return mpcf_state_ast(n, xs);
}

TEST(MpcPoolCalls, TreeEquivalentsMatchTheHeapVersions) {
    for (const bool pool : {true, false}) {
        SCOPED_TRACE(pool ? "pool" : "heap");
        // The leading newline is there to move the input: the word starts at position 1, row 1,
        // column 0. A tree whose state was left at its starting value would show up as a wrong
        // position and row.
        parser_ptr p{
            mpc_and(2,
                    mpcf_snd_free,
                    mpc_char('\n'),
                    mpc_and(2,
                            pool ? mpcf_state_ast : heap_state_ast,
                            mpc_state(),
                            mpc_apply(mpc_string("word"), pool ? mpcf_str_ast : heap_str_ast),
                            free),
                    free)};
        mpc_result r;
        ASSERT_EQ(mpc_parse("t", "\nword", p.get(), &r), 1);
        // The tree is released as a tree, not with free, since it may own further blocks.
        ast_ptr a{static_cast<mpc_ast*>(r.output)};
        EXPECT_STREQ(a->tag, "");
        EXPECT_STREQ(a->contents, "word");
        EXPECT_EQ(a->state.pos, 1);
        EXPECT_EQ(a->state.row, 1);
        EXPECT_EQ(a->state.col, 0);
        EXPECT_EQ(a->child_count, 0);
    }
}

// Heap calls of one whole parse (input made and deleted included) of n characters.
long parse_calls(mpc_parser* p, std::size_t n) {
    const std::string text(n, 'x');
    mpc_result r;
    int ok = 0;
    // Only the parse is measured; the text is built before and the output is checked and freed
    // after. The length check makes sure that a low count does not come from a parse that stopped
    // early.
    const long calls = count_allocations([&] { ok = mpc_parse("t", text.c_str(), p, &r); }).calls;
    EXPECT_EQ(ok, 1);
    if (ok != 0) {
        EXPECT_EQ(std::strlen(static_cast<char*>(r.output)), n);
        std::free(r.output);
    }
    return calls;
}

// Characters and short texts folded by the library's own functions never reach the heap.
TEST(MpcPoolCalls, HeapAllocationsDoNotGrowWithTheText) {
    if (!can_count_allocations) {
        GTEST_SKIP() << "malloc cannot be counted under AddressSanitizer";
    }
    // Short texts cost the same: the input, its copies and the final export.
    parser_ptr all = all_text();
    // The cost of parsing an empty text is the baseline: what the input, its copies and the export
    // take even when no character is read.
    const long none = parse_calls(all.get(), 0);
    for (const std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{5}}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(parse_calls(all.get(), n), none);
    }
    // Longer texts folded as they go (in runs of 8 characters, so that few blocks are held at a
    // time): only the outer repetition's output array and the joined text reach the heap, so
    // the count grows with the log of the length, not with the length.
    parser_ptr runs{mpc_many(mpcf_strfold, mpc_count(8, mpcf_strfold, mpc_any(), free))};
    // 104 characters are 13 runs of 8, and 2000 are 250 runs. An array that doubles needs only
    // four or five more steps to get from 13 entries to 250, so 10 extra calls are enough, whereas
    // one call for each run would already add 237.
    const long hundred = parse_calls(runs.get(), 104);
    const long thousands = parse_calls(runs.get(), 2000);
    EXPECT_LE(thousands - hundred, 10);
    EXPECT_LT(thousands, none + 20);

    // The same parse through a user fold exports every character to the heap.
    parser_ptr user{mpc_many(join_fold, mpc_count(8, join_fold, mpc_any(), free))};
    // The lower bound counts just one export for each of the 104 characters. It also shows that
    // the counter works: were nothing counted, the upper bounds above would hold for no good
    // reason.
    EXPECT_GE(parse_calls(user.get(), 104), hundred + 104);
}

} // namespace

namespace {

long tree_calls(bool compact, std::size_t leaves) {
    named_parsers n{"num", "top"};
    // The grammar is compiled outside the measured part. The parsers are matched to the rule
    // names, and the list has to end in a null pointer; the cast gives that argument the type the
    // variadic call reads. A null return means that the grammar was accepted.
    EXPECT_EQ(mpca_lang(compact ? MPCA_FLAG_COMPACT_TREES : MPCA_FLAG_DEFAULT,
                        "num : /[0-9]+/ ; top : /^/ <num>* /$/ ;",
                        n[0],
                        n[1],
                        static_cast<mpc_parser*>(nullptr)),
              nullptr);
    std::string text;
    for (std::size_t k = 0; k < leaves; ++k) {
        // Each round adds one number and a blank, so 2000 leaves make 6000 characters. The blanks
        // separate the numbers, which would otherwise run together into a single leaf.
        text += "12 ";
    }
    mpc_result r;
    int ok = 0;
    const long calls =
        count_allocations([&] { ok = mpc_parse("t", text.c_str(), n[1], &r); }).calls;
    EXPECT_EQ(ok, 1);
    if (ok != 0) {
        // Deleting the tree comes after the count has been taken, and it must go through the
        // tree's own function so that the children are released with it.
        mpc_ast_delete(static_cast<mpc_ast*>(r.output));
    }
    return calls;
}

} // namespace

// A compact leaf is one heap block where a plain one is three.
TEST(MpcPoolCalls, CompactTreesTakeOneBlockALeaf) {
    if (!can_count_allocations) {
        GTEST_SKIP() << "malloc cannot be counted under AddressSanitizer";
    }
    const long plain = tree_calls(false, 2000);
    const long compact = tree_calls(true, 2000);
    EXPECT_GE(plain, 3 * 2000);
    // The 200 calls allowed beyond one for each leaf cover what does not belong to a single leaf,
    // such as the input and the growing arrays. If the bound is missed, the plain count is printed
    // beside it for comparison.
    EXPECT_LT(compact, 2000 + 200) << plain;
}
