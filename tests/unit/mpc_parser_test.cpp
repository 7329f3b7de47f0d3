// Parser records: what each constructor builds, formatted texts, anchors, named parsers,
// definition, release (also of cyclic grammars) and deep copies.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "chains.h"
#include "mpc_internal.h"
#include "raii.h"
#include "small_stack.h"

namespace {

// The output text of a parse ("<null>" for a null output) or its rendered error.
std::string run(mpc_parser* p, const char* s) {
    // The return value of mpc_parse tells which member of r is set: output when it is nonzero,
    // error otherwise. Both branches release what they received, so the tests handle plain strings
    // and own nothing from a parse.
    mpc_result r;
    std::string out;
    if (mpc_parse("t", s, p, &r) != 0) {
        // The output is read as C text, so run suits parsers whose result is heap text or null. A
        // null output needs no branch of its own below, because free(nullptr) does nothing.
        out = r.output != nullptr ? static_cast<const char*>(r.output) : "<null>";
        std::free(r.output);
    } else {
        // The rendered text is a second allocation beside the error itself. It is copied into out
        // before text goes out of scope, and the error is then deleted on its own.
        cstr_ptr text{mpc_err_string(r.error)};
        out = text.get();
        mpc_err_delete(r.error);
    }
    return out;
}

// Its address matters here, not its answer: the satisfy tests compare the stored predicate pointer
// and the pointer printed in the expected text.
int is_x(char c) {
    return c == 'x' ? 1 : 0;
}

// Accepts without looking at the value or replacing it, so a check parser built on it yields its
// child's output unchanged.
int always(mpc_val**) {
    return 1;
}

int always_with(mpc_val**, void*) {
    return 1;
}

// Returning the same pointer passes ownership on: the text made by the inner parser becomes the
// output of the apply parser, and run frees it once.
mpc_val* identity(mpc_val* x) {
    return x;
}

mpc_val* identity_to(mpc_val* x, void*) {
    return x;
}

// Has the same body as dtor_b but a different address, so a test can tell which destructor landed
// in which slot.
void dtor_a(mpc_val* x) {
    std::free(x);
}

void dtor_b(mpc_val* x) {
    std::free(x);
}

// Returns a fresh two-byte block, "L" and its terminator. It has to come from malloc, since run
// hands outputs to free; returning the literal itself would break that.
mpc_val* make_text() {
    auto* s = static_cast<char*>(std::malloc(2));
    std::memcpy(s, "L", 2);
    return s;
}

// The expected text holds a function address, which differs between runs, so it has to be
// formatted at run time. The fixed part is 30 characters long, which leaves ample room in 128
// bytes for the pointer.
std::string satisfy_text(mpc_satisfy_fn f) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "character satisfying function %p", reinterpret_cast<void*>(f));
    return buf;
}

// ---------------------------------------------------------------------------------------------
// Constructors
// ---------------------------------------------------------------------------------------------

// A primitive comes inside an expect parser naming what it matches.
struct wrapped_case {
    const char* name;
    std::string expected;
    // Kind of the node directly below the wrapper. The two boundary parsers have MPC_TYPE_EXPECT
    // here, because they wrap an anchor parser that already carries a wrapper of its own.
    mpc_kind inner;
    // A factory instead of a finished parser: the record is built inside the loop, under its
    // trace, and parser_ptr releases it before the next case starts.
    std::function<mpc_parser*()> make;
};

wrapped_case
wc(const char* name, std::string expected, mpc_kind inner, std::function<mpc_parser*()> make) {
    return {name, std::move(expected), inner, std::move(make)};
}

TEST(MpcConstructors, PrimitivesAreWrappedWithWhatTheyMatch) {
    const std::vector<wrapped_case> cases = {
        wc("any", "any character", MPC_TYPE_ANY, [] { return mpc_any(); }),
        wc("char", "'q'", MPC_TYPE_CHAR, [] { return mpc_char('q'); }),
        wc("range",
           "character between 'a' and 'f'",
           MPC_TYPE_RANGE,
           [] { return mpc_range('a', 'f'); }),
        wc("oneof", "one of 'xyz'", MPC_TYPE_ONEOF, [] { return mpc_oneof("xyz"); }),
        wc("noneof", "none of 'xyz'", MPC_TYPE_NONEOF, [] { return mpc_noneof("xyz"); }),
        wc("string", "\"ab c\"", MPC_TYPE_STRING, [] { return mpc_string("ab c"); }),
        wc("satisfy", satisfy_text(is_x), MPC_TYPE_SATISFY, [] { return mpc_satisfy(is_x); }),
        wc("anchor", "anchor", MPC_TYPE_ANCHOR, [] { return mpc_anchor(mpc_boundary_anchor); }),
        wc("soi", "start of input", MPC_TYPE_SOI, [] { return mpc_soi(); }),
        wc("eoi", "end of input", MPC_TYPE_EOI, [] { return mpc_eoi(); }),
        wc("boundary", "word boundary", MPC_TYPE_EXPECT, [] { return mpc_boundary(); }),
        wc("boundary_newline",
           "start of newline",
           MPC_TYPE_EXPECT,
           [] { return mpc_boundary_newline(); }),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        parser_ptr p{c.make()};
        EXPECT_EQ(p->name, nullptr);
        EXPECT_EQ(p->retained, 0);
        // The kind decides which member of data has a meaning, so a wrong type ends the test
        // before data.expect is read.
        ASSERT_EQ(p->type, MPC_TYPE_EXPECT);
        // The right side is a std::string, so this compares characters and not addresses.
        EXPECT_EQ(p->data.expect.expected, c.expected);
        ASSERT_NE(p->data.expect.parser, nullptr);
        EXPECT_EQ(p->data.expect.parser->type, c.inner);
    }
}

// Looks past the wrapper: data.expect.parser leads to the primitive, whose own data must hold the
// constructor's arguments.
TEST(MpcConstructors, PrimitiveData) {
    parser_ptr ch{mpc_char('q')};
    EXPECT_EQ(ch->data.expect.parser->data.char_.ch, 'q');
    parser_ptr range{mpc_range('a', 'f')};
    EXPECT_EQ(range->data.expect.parser->data.range.lo, 'a');
    EXPECT_EQ(range->data.expect.parser->data.range.hi, 'f');
    // A local array has an address of its own, so the text kept by the parser can be equal in
    // content and still be told apart from the argument.
    char set[] = "xyz";
    parser_ptr oneof{mpc_oneof(set)};
    const char* kept = oneof->data.expect.parser->data.text.text;
    EXPECT_STREQ(kept, "xyz");
    EXPECT_NE(kept, set); // a copy
    parser_ptr sat{mpc_satisfy(is_x)};
    EXPECT_EQ(sat->data.expect.parser->data.satisfy.pred, &is_x);

    // Both parsers are two wrappers deep. The outer text, such as "word boundary", is covered by
    // the case table above; the inner wrapper keeps the text "anchor", and below it sits the node
    // that holds the function.
    const struct {
        parser_ptr p;
        mpc_anchor_fn anchor;
    } anchors[] = {
        {parser_ptr{mpc_boundary()},         mpc_boundary_anchor        },
        {parser_ptr{mpc_boundary_newline()}, mpc_boundary_newline_anchor}
    };
    for (const auto& a : anchors) {
        const mpc_parser* inner = a.p->data.expect.parser;
        ASSERT_EQ(inner->type, MPC_TYPE_EXPECT);
        EXPECT_STREQ(inner->data.expect.expected, "anchor");
        ASSERT_EQ(inner->data.expect.parser->type, MPC_TYPE_ANCHOR);
        EXPECT_EQ(inner->data.expect.parser->data.anchor.anchor, a.anchor);
    }
}

// Unlike the primitives, these constructors return their node without an expect wrapper, so type
// and data are read straight from the result.
TEST(MpcConstructors, Combinators) {
    // Serves as a recognisable address. The array is not heap memory, so a parser may keep the
    // pointer but must not free it, and it is declared first so that it outlives the parsers
    // below.
    char value[] = "v";
    parser_ptr lift{mpc_lift(make_text)};
    EXPECT_EQ(lift->type, MPC_TYPE_LIFT);
    EXPECT_EQ(lift->data.lift.ctor, &make_text);
    parser_ptr lift_val{mpc_lift_val(value)};
    EXPECT_EQ(lift_val->type, MPC_TYPE_LIFT_VAL);
    EXPECT_EQ(lift_val->data.lift.value, value);
    // The temporary owner lives until the comparison is finished and then releases the parser, so
    // type is read from a live record.
    EXPECT_EQ(
        parser_ptr { mpc_pass() } -> type, MPC_TYPE_PASS);
    EXPECT_EQ(
        parser_ptr { mpc_state() } -> type, MPC_TYPE_STATE);

    parser_ptr apply_to{mpc_apply_to(mpc_any(), identity_to, value)};
    EXPECT_EQ(apply_to->type, MPC_TYPE_APPLY_TO);
    EXPECT_EQ(apply_to->data.apply_to.apply_to, &identity_to);
    EXPECT_EQ(apply_to->data.apply_to.apply_data, value);

    // mpc_not and mpc_maybe share the not_ record. A match of mpc_not is thrown away and needs a
    // destructor; mpc_maybe keeps its match, so dtor is null. In both, ctor supplies the value for
    // the case where the inner parser does not match.
    parser_ptr no{mpc_not(mpc_any(), dtor_a)};
    EXPECT_EQ(no->type, MPC_TYPE_NOT);
    EXPECT_EQ(no->data.not_.dtor, &dtor_a);
    EXPECT_EQ(no->data.not_.ctor, &mpcf_ctor_null);
    parser_ptr maybe{mpc_maybe(mpc_any())};
    EXPECT_EQ(maybe->type, MPC_TYPE_MAYBE);
    EXPECT_EQ(maybe->data.not_.dtor, nullptr);
    EXPECT_EQ(maybe->data.not_.ctor, &mpcf_ctor_null);
    parser_ptr maybe_lift{mpc_maybe_lift(mpc_any(), make_text)};
    EXPECT_EQ(maybe_lift->data.not_.ctor, &make_text);

    // The repeating kinds share the repeat record. The count field has a meaning for mpc_count,
    // where it must hold 7 below, and stays 0 for mpc_many1, which has no fixed number.
    parser_ptr many{mpc_many1(mpcf_strfold, mpc_any())};
    EXPECT_EQ(many->type, MPC_TYPE_MANY1);
    EXPECT_EQ(many->data.repeat.count, 0);
    EXPECT_EQ(many->data.repeat.fold, &mpcf_strfold);
    parser_ptr count{mpc_count(7, mpcf_strfold, mpc_any(), dtor_b)};
    EXPECT_EQ(count->type, MPC_TYPE_COUNT);
    EXPECT_EQ(count->data.repeat.count, 7);
    EXPECT_EQ(count->data.repeat.dtor, &dtor_b);

    // The two extras are kept differently: check_data is compared by address, as the caller still
    // owns it, while the message is compared by content.
    parser_ptr check{mpc_check_with(mpc_any(), dtor_a, always_with, value, "msg")};
    EXPECT_EQ(check->type, MPC_TYPE_CHECK_WITH);
    EXPECT_EQ(check->data.check_with.check_data, value);
    EXPECT_STREQ(check->data.check_with.message, "msg");
}

TEST(MpcConstructors, OrAndKeepTheirChildrenInOrder) {
    // These raw pointers remain for the comparisons only. Once passed to mpc_and the children
    // belong to seq and are released with it, so they must not be deleted here.
    mpc_parser* a = mpc_char('a');
    mpc_parser* b = mpc_char('b');
    mpc_parser* c = mpc_char('c');
    // Three parsers take two destructors. A destructor disposes of an earlier result when a later
    // parser fails, and nothing follows the last parser, so its result needs none.
    parser_ptr seq{mpc_and(3, mpcf_strfold, a, b, c, dtor_a, dtor_b)};
    ASSERT_EQ(seq->type, MPC_TYPE_AND);
    ASSERT_EQ(seq->data.and_.count, 3);
    EXPECT_EQ(seq->data.and_.fold, &mpcf_strfold);
    EXPECT_EQ(seq->data.and_.parsers[0], a);
    EXPECT_EQ(seq->data.and_.parsers[1], b);
    EXPECT_EQ(seq->data.and_.parsers[2], c);
    EXPECT_EQ(seq->data.and_.dtors[0], &dtor_a);
    EXPECT_EQ(seq->data.and_.dtors[1], &dtor_b);

    mpc_parser* x = mpc_char('x');
    mpc_parser* y = mpc_char('y');
    parser_ptr alt{mpc_or(2, x, y)};
    ASSERT_EQ(alt->type, MPC_TYPE_OR);
    ASSERT_EQ(alt->data.or_.count, 2);
    EXPECT_EQ(alt->data.or_.parsers[0], x);
    EXPECT_EQ(alt->data.or_.parsers[1], y);

    // A count of zero is valid for both kinds: no parser arguments follow, and the record must
    // still be released without trouble.
    parser_ptr empty_or{mpc_or(0)};
    EXPECT_EQ(empty_or->data.or_.count, 0);
    parser_ptr empty_and{mpc_and(0, mpcf_strfold)};
    EXPECT_EQ(empty_and->data.and_.count, 0);
    // With one parser the argument list ends right after it, since the number of destructors is
    // one less than the number of parsers. The fold receives a single result and gives it back, so
    // "z" parses to "z".
    parser_ptr single{mpc_and(1, mpcf_fst, mpc_any())};
    EXPECT_EQ(single->data.and_.count, 1);
    EXPECT_EQ(run(single.get(), "z"), "z");
}

// Formatted texts are kept at their exact length, at most 2047 characters.
TEST(MpcConstructors, FormattedTexts) {
    const std::string huge(3000, 'h');
    const std::string cut(2047, 'h');
    struct text_case {
        const char* name;
        // Each of the four kinds keeps its text in a different member of data, so a case brings
        // its own way to read it.
        std::function<const char*(const mpc_parser*)> text;
        std::function<mpc_parser*(const char*)> make;
    };
    const auto text_case_of = [](const char* name, auto text, auto make) {
        return text_case{name, text, make};
    };
    const std::vector<text_case> cases = {
        text_case_of(
            "failf",
            [](const mpc_parser* p) { return p->data.fail.message; },
            [](const char* s) { return mpc_failf("<%s>", s); }),
        text_case_of(
            "expectf",
            [](const mpc_parser* p) { return p->data.expect.expected; },
            [](const char* s) { return mpc_expectf(mpc_any(), "<%s>", s); }),
        text_case_of(
            "checkf",
            [](const mpc_parser* p) { return p->data.check.message; },
            [](const char* s) { return mpc_checkf(mpc_any(), free, always, "<%s>", s); }),
        text_case_of(
            "check_withf",
            [](const mpc_parser* p) { return p->data.check_with.message; },
            [](const char* s) {
                return mpc_check_withf(mpc_any(), free, always_with, nullptr, "<%s>", s);
            }),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        parser_ptr small{c.make("12")};
        EXPECT_STREQ(c.text(small.get()), "<12>");
        parser_ptr big{c.make(huge.c_str())};
        // The full text would be "<", 3000 letters and ">", 3002 characters in all. At 2047
        // characters there is room for "<" and 2046 letters, which is why one letter is taken off
        // cut, and the closing ">" is lost.
        EXPECT_EQ(std::string(c.text(big.get())), "<" + cut.substr(1));
    }
}

TEST(MpcAnchors, BoundaryAndNewline) {
    // A '\0' stands for the start or end of the input and counts as a word boundary even when both
    // sides are '\0'. Between real characters a boundary is a change between word and non-word,
    // where '_' and digits belong to words. The newline anchor looks at prev alone: a newline in
    // next gives 0, and so does the start of input.
    const struct {
        char prev;
        char next;
        int boundary;
        int newline;
    } cases[] = {
        {'\0', 'a',  1, 0},
        {'a',  '\0', 1, 0},
        {'\0', '\0', 1, 0},
        {'a',  ' ',  1, 0},
        {' ',  'a',  1, 0},
        {'a',  'b',  0, 0},
        {'_',  '9',  0, 0},
        {' ',  '-',  0, 0},
        {'Z',  '.',  1, 0},
        {'\n', 'a',  1, 1},
        {'\n', '\n', 0, 1},
        {'a',  '\n', 1, 0},
    };
    for (const auto& c : cases) {
        // std::to_string takes the characters as numbers, so '\0' and '\n' appear in the trace as
        // 0 and 10 instead of as unprintable bytes.
        SCOPED_TRACE(std::string{"prev "} + std::to_string(c.prev) + " next " +
                     std::to_string(c.next));
        EXPECT_EQ(mpc_boundary_anchor(c.prev, c.next), c.boundary);
        EXPECT_EQ(mpc_boundary_newline_anchor(c.prev, c.next), c.newline);
    }
}

// ---------------------------------------------------------------------------------------------
// Named parsers and lifetime
// ---------------------------------------------------------------------------------------------

TEST(MpcLifetime, BlankAndNamedRecords) {
    parser_ptr blank{mpc_undefined()};
    EXPECT_EQ(blank->name, nullptr);
    EXPECT_EQ(blank->type, MPC_TYPE_UNDEFINED);
    EXPECT_EQ(blank->retained, 0);

    // A writable local array again, so that the kept name can be shown to be a copy.
    char name[] = "rule";
    parser_ptr named{mpc_new(name)};
    EXPECT_STREQ(named->name, "rule");
    EXPECT_NE(named->name, name);
    EXPECT_EQ(named->type, MPC_TYPE_UNDEFINED);
    // The retained mark is what separates a named parser from an anonymous one: releasing a tree
    // stops at a retained node, and mpc_define accepts it as a target.
    EXPECT_EQ(named->retained, 1);
    EXPECT_EQ(run(named.get(), "x"), "t: error: Parser Undefined!\n");
}

TEST(MpcLifetime, DefineMovesTheDefinition) {
    named_parsers g{"digits"};
    mpc_parser* def = mpc_many1(mpcf_strfold, mpc_range('0', '9'));
    // Taken before the define, because mpc_define gives up the record def points to. Finding the
    // same child in g[0] afterwards shows that the contents were moved and not copied.
    mpc_parser* child = def->data.repeat.parser;
    EXPECT_EQ(mpc_define(g[0], def), g[0]);
    EXPECT_EQ(g[0]->type, MPC_TYPE_MANY1);
    EXPECT_EQ(g[0]->data.repeat.parser, child);
    EXPECT_STREQ(g[0]->name, "digits");
    // A parse need not use the whole input: the digits are matched and the "x" is left over
    // without an error.
    EXPECT_EQ(run(g[0], "42x"), "42");
}

TEST(MpcLifetime, DefineOnAnAnonymousTargetMakesItFail) {
    parser_ptr p{mpc_undefined()};
    // The call returns its target even when it refuses the definition, so the return value does
    // not reveal the failure. It shows in the type, and in the parse: "ab" would match the given
    // definition, yet the result is the assignment error.
    EXPECT_EQ(mpc_define(p.get(), mpc_or(2, mpc_string("ab"), mpc_char('c'))), p.get());
    EXPECT_EQ(p->type, MPC_TYPE_FAIL);
    EXPECT_EQ(run(p.get(), "ab"), "t: error: Attempt to assign to Unretained Parser!\n");
}

TEST(MpcLifetime, UndefineAndRedefine) {
    named_parsers g{"r"};
    mpc_undefine(g[0]); // never defined: stays as it is
    EXPECT_EQ(g[0]->type, MPC_TYPE_UNDEFINED);
    EXPECT_STREQ(g[0]->name, "r");
    mpc_define(g[0], mpc_string("one"));
    EXPECT_EQ(run(g[0], "one"), "one");
    // Undefining releases the definition but keeps the record and its name, so pointers to the
    // rule held by other parsers stay valid and a new definition can be put in the same place.
    EXPECT_EQ(mpc_undefine(g[0]), g[0]);
    EXPECT_EQ(g[0]->type, MPC_TYPE_UNDEFINED);
    EXPECT_EQ(run(g[0], "one"), "t: error: Parser Undefined!\n");
    mpc_define(g[0], mpc_string("two"));
    EXPECT_EQ(run(g[0], "two"), "two");

    // An anonymous parser keeps its record, emptied.
    parser_ptr a{mpc_and(2, mpcf_strfold, mpc_char('a'), mpc_char('b'), free)};
    // Releases the two children and their arrays. The emptied record still belongs to the
    // parser_ptr, which frees it at the end of the test.
    mpc_undefine(a.get());
    EXPECT_EQ(a->type, MPC_TYPE_UNDEFINED);
    EXPECT_EQ(run(a.get(), "ab"), "t: error: Parser Undefined!\n");
}

TEST(MpcLifetime, ReleasingLeavesNamedParsersAlone) {
    named_parsers g{"word"};
    mpc_define(g[0], mpc_many1(mpcf_strfold, mpc_range('a', 'z')));
    // The rule occurs twice in this tree, once directly under the or and once inside the and. The
    // walk must free the anonymous nodes around it and stop at the rule both times; going into it
    // once would already leave a dangling pointer.
    mpc_delete(mpc_or(3, mpc_char('1'), g[0], mpc_and(2, mpcf_strfold, g[0], mpc_char('!'), free)));
    mpc_soft_delete(mpc_many(mpcf_strfold, g[0]));
    mpcf_parser_delete(mpc_maybe(g[0]));
    mpcf_parser_soft_delete(mpc_not(g[0], free));
    // A soft delete given the named parser itself must leave it alone too. mpc_delete is
    // different: called on the rule directly it frees it, as the next test shows.
    mpc_soft_delete(g[0]);
    mpcf_parser_soft_delete(g[0]);
    EXPECT_STREQ(g[0]->name, "word");
    EXPECT_EQ(run(g[0], "abc1"), "abc");
}

TEST(MpcLifetime, DeleteOfADefinedNamedParserFreesItsDefinition) {
    // Held as a raw pointer because the test itself releases it. Passing the named parser straight
    // to mpc_delete gives up its name, its definition and its record together.
    mpc_parser* p = mpc_new("seq");
    mpc_define(p,
               mpc_and(2, mpcf_strfold, mpc_string("ab"), mpc_many(mpcf_strfold, mpc_any()), free));
    EXPECT_EQ(run(p, "abcd"), "abcd");
    mpc_delete(p); // the leak checker sees anything left behind
}

TEST(MpcLifetime, CleanupOfGrammarsWithCycles) {
    // A rule inside its own definition.
    mpc_parser* list = mpc_new("list");
    // The rule must exist before its definition can mention it. For "xxx." the first branch
    // matches an 'x' and enters the rule again three times, until the fourth entry takes '.'. The
    // inner reference is the same retained record, not a copy.
    mpc_define(list, mpc_or(2, mpc_and(2, mpcf_strfold, mpc_char('x'), list, free), mpc_char('.')));
    EXPECT_EQ(run(list, "xxx."), "xxx.");
    mpc_cleanup(1, list);

    // Two rules that refer to each other.
    mpc_parser* expr = mpc_new("expr");
    // Both rules are created before either is defined, since each definition needs a pointer to
    // the other.
    mpc_parser* group = mpc_new("group");
    mpc_define(expr, mpc_or(2, group, mpc_range('0', '9')));
    mpc_define(group, mpc_and(3, mpcf_strfold, mpc_char('('), expr, mpc_char(')'), free, free));
    EXPECT_EQ(run(expr, "((7))"), "((7))");
    // The '(' is consumed, so the error stands at column 2. There expr may start with a group,
    // hence '(', or with a digit, and both expectations are joined in the message.
    EXPECT_EQ(run(group, "(x)"),
              "t:1:2: error: expected '(' or character between '0' and '9' at 'x'\n");
    // Both rules go into one call, which undefines them before it deletes them. Deleting expr by
    // itself first would leave group's definition pointing to freed memory, and releasing group
    // would then read it.
    mpc_cleanup(2, expr, group);

    mpc_cleanup(0);
}

// ---------------------------------------------------------------------------------------------
// Copies
// ---------------------------------------------------------------------------------------------

TEST(MpcCopy, NamedParsersAreShared) {
    named_parsers g{"n"};
    // The copy is the very same record, so there is no second object to release here.
    EXPECT_EQ(mpc_copy(g[0]), g[0]);
}

TEST(MpcCopy, AndGetsItsOwnArrays) {
    named_parsers g{"b"};
    mpc_define(g[0], mpc_char('b'));
    // The named parser sits between two anonymous ones, so both treatments show in one array:
    // neighbours are duplicated, the middle entry is shared.
    parser_ptr src{mpc_and(3, mpcf_strfold, mpc_char('a'), g[0], mpc_string("cd"), dtor_a, dtor_b)};
    mpc_parser* copy = mpc_copy(src.get());
    ASSERT_EQ(copy->type, MPC_TYPE_AND);
    ASSERT_EQ(copy->data.and_.count, 3);
    EXPECT_NE(copy->data.and_.parsers, src->data.and_.parsers);
    EXPECT_NE(copy->data.and_.dtors, src->data.and_.dtors);
    EXPECT_NE(copy->data.and_.parsers[0], src->data.and_.parsers[0]);
    EXPECT_EQ(copy->data.and_.parsers[1], g[0]);
    EXPECT_NE(copy->data.and_.parsers[2], src->data.and_.parsers[2]);
    EXPECT_EQ(copy->data.and_.dtors[0], &dtor_a);
    EXPECT_EQ(copy->data.and_.dtors[1], &dtor_b);
    // Releasing the copy first puts the separation to the test: the source must still have its
    // arrays and children to parse "abcd", and the shared rule must have survived.
    mpc_delete(copy);
    EXPECT_EQ(run(src.get(), "abcd"), "abcd");
    EXPECT_EQ(run(g[0], "b"), "b");
}

// Every kind that owns something: a copy behaves as its source, and outlives it.
TEST(MpcCopy, CopiesBehaveAsTheirSourceAndOutliveIt) {
    // The user data of apply_to and check_with is shared by address between a source and its copy,
    // so it has to outlive both.
    char data[] = "d";
    struct copy_case {
        const char* name;
        // Where a kind can both match and fail, the inputs mostly cover both, since a copy has to
        // carry error texts as well as matching behaviour.
        std::vector<const char*> inputs;
        std::function<mpc_parser*()> make;
    };
    const auto cc = [](const char* name, std::vector<const char*> inputs, auto make) {
        return copy_case{name, std::move(inputs), make};
    };
    const copy_case cases[] = {
        cc("fail", {"x"}, [] { return mpc_fail("nope"); }),
        cc("oneof", {"b", "c"}, [] { return mpc_oneof("ab"); }),
        cc("noneof", {"b", "c"}, [] { return mpc_noneof("ab"); }),
        cc("string", {"abc", "abd"}, [] { return mpc_string("abc"); }),
        cc("apply", {"q", ""}, [] { return mpc_apply(mpc_any(), identity); }),
        cc("apply_to", {"q"}, [&] { return mpc_apply_to(mpc_any(), identity_to, data); }),
        cc("predictive", {"ab", "ac"}, [] { return mpc_predictive(mpc_string("ab")); }),
        cc("not", {"a", "b"}, [] { return mpc_not(mpc_char('a'), free); }),
        cc("maybe", {"a", "b"}, [] { return mpc_maybe_lift(mpc_char('a'), make_text); }),
        cc("many", {"aab", "b"}, [] { return mpc_many(mpcf_strfold, mpc_char('a')); }),
        cc("many1", {"aab", "b"}, [] { return mpc_many1(mpcf_strfold, mpc_char('a')); }),
        cc("count", {"aab", "ab"}, [] { return mpc_count(2, mpcf_strfold, mpc_char('a'), free); }),
        cc("or", {"ab", "y", "z"}, [] { return mpc_or(2, mpc_string("ab"), mpc_oneof("xy")); }),
        cc("and",
           {"ab", "aa"},
           [] { return mpc_and(2, mpcf_strfold, mpc_char('a'), mpc_noneof("a"), free); }),
        cc("check", {"a"}, [] { return mpc_checkf(mpc_any(), free, always, "m%d", 1); }),
        cc("check_with",
           {"a"},
           [&] { return mpc_check_with(mpc_any(), free, always_with, data, "m"); }),
        cc("expect",
           {"", "ab"},
           [] { return mpc_expect(mpc_many1(mpcf_strfold, mpc_any()), "stuff"); }),
        cc("undefined", {"a"}, [] { return mpc_undefined(); }),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mpc_parser* src = c.make();
        // The answers of the source are recorded while it is alive, because it is gone by the time
        // the copy is asked.
        std::vector<std::string> before;
        for (const char* in : c.inputs) {
            before.push_back(run(src, in));
        }
        mpc_parser* copy = mpc_copy(src);
        // Has to be fatal: were both pointers equal, the delete below would free the parser that
        // the loop goes on to use.
        ASSERT_NE(copy, src);
        EXPECT_EQ(copy->type, src->type);
        // Deleting the source before the copy is parsed means that a text, array or child still
        // shared between them would be freed memory by then.
        mpc_delete(src);
        for (std::size_t k = 0; k < c.inputs.size(); ++k) {
            EXPECT_EQ(run(copy, c.inputs[k]), before[k]);
        }
        mpc_delete(copy);
    }
}

// --- Graphs far deeper than a call per level allows on a small stack -------------------------

// Chains deep enough to overflow a 128 KiB stack many times over at a call per level.
constexpr std::size_t deep = 100000;

struct release_case {
    const char* name;
    // Takes over the chain, which must not be used after the call.
    void (*release)(mpc_parser* chain);
};

// The first two entries release an anonymous root directly. The other three move the root into a
// named rule first, relying on mpc_define to return its target, so that the walk begins at a
// retained parser.
const release_case release_cases[] = {
    {"delete",                         [](mpc_parser* p) { mpc_delete(p); }     },
    {"soft delete",                    [](mpc_parser* p) { mpc_soft_delete(p); }},
    {"delete of the rule it defines",
     [](mpc_parser* p) { mpc_delete(mpc_define(mpc_new("rule"), p)); }          },
    {"undefine, then delete the rule",
     [](mpc_parser* p) {
         mpc_parser* rule = mpc_define(mpc_new("rule"), p);
         // The deep walk happens here; the delete that follows finds an empty record and has just
         // the rule itself to free.
         mpc_undefine(rule);
         EXPECT_EQ(rule->type, MPC_TYPE_UNDEFINED);
         mpc_delete(rule);
     }                                                                          },
    {"cleanup of the rule it defines",
     [](mpc_parser* p) { mpc_cleanup(1, mpc_define(mpc_new("rule"), p)); }      },
};

// Every kind of chain, copied (the copy outlives its source) and released every way.
TEST(MpcDeep, ChainsOfEveryKindAreCopiedAndReleased) {
    for (int k = 0; k < link_kinds; k++) {
        const auto links = links_of(static_cast<chain_link>(k), deep);
        // There are five ways of release and kind k takes number k % 5, so k = 6 would take entry
        // 1, the soft delete. A single kind therefore meets one way here; the mixed chain in the
        // next test goes through all five.
        const auto& release = release_cases[static_cast<std::size_t>(k) % std::size(release_cases)];
        SCOPED_TRACE(testing::Message()
                     << link_infos[static_cast<std::size_t>(k)].name << ", " << release.name);
        // Building, copying, counting and releasing happen inside the lambda, so they share the
        // small stack. A failing ASSERT_NE in there leaves the lambda, not the test.
        ASSERT_TRUE(on_small_stack([&] {
            mpc_parser* source = make_chain(links);
            mpc_parser* copy = mpc_copy(source);
            ASSERT_NE(copy, nullptr);
            EXPECT_NE(copy, source);
            mpc_delete(source);
            // The second argument makes the count include the root even if it is retained.
            // Counting comes after the source is deleted, so it walks the copy's own nodes, and
            // before the release, which consumes the copy.
            EXPECT_EQ(mpc_nodecount_unretained(copy, 1), chain_nodes(links));
            release.release(copy);
        }));
    }
}

// A million levels of every kind in turn, released every way.
TEST(MpcDeep, MillionLevelChainIsReleasedEveryWay) {
    const auto links = mixed_links(1000000);
    for (const auto& c : release_cases) {
        SCOPED_TRACE(c.name);
        // The list of links is reused, but the chain is built anew for each way, because the
        // release before it used up the last one.
        ASSERT_TRUE(on_small_stack([&] { c.release(make_chain(links)); }));
    }
}

// Named parsers inside a deep chain are shared: copying and releasing it leaves them alone.
TEST(MpcDeep, NamedParsersInsideStayShared) {
    named_parsers g{"r"};
    mpc_define(g[0], mpc_char('r'));
    ASSERT_TRUE(on_small_stack([&] {
        mpc_parser* p = mpc_char('a');
        for (std::size_t k = 0; k < deep; k++) {
            // Every 1000th level, 100 of the 100000, is an or with the chain as its second child;
            // the rest are ands with the chain first. The walk thus has to go down on either side
            // of the same shared rule.
            p = k % 1000 == 0 ? mpc_or(2, g[0], p) : mpc_and(2, mpcf_strfold, p, g[0], ::free);
        }
        mpc_parser* copy = mpc_copy(p);
        // References to the retained rule do not add to the count, so equal numbers mean that the
        // anonymous nodes were all duplicated.
        EXPECT_EQ(mpc_nodecount_unretained(copy, 1), mpc_nodecount_unretained(p, 1));
        mpc_delete(p);
        mpc_soft_delete(copy);
    }));
    // The rule was referenced from 100000 places in both chains, and still has its definition
    // after both were released.
    EXPECT_EQ(run(g[0], "r"), "r");
}

} // namespace
