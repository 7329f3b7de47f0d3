// Common parsers and wrappers, run through the parse engine.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mpc.h"
#include "raii.h"

namespace {

// Decides how the Table test judges a row. error expects the parse to return 0 and compares the
// whole error text. The other kinds expect 1 and tell render which type stands behind the untyped
// output pointer.
enum class out_kind { text, integer, real, null, error };

// One row of the table. make is a plain function pointer, so a library constructor without
// arguments can be named directly and a lambda without captures converts to it. A lambda that
// captures something would not compile here.
struct parse_case {
    const char* name;
    mpc_parser* (*make)();
    const char* in;
    out_kind kind;
    std::string out; // the output rendered, or the whole error text
    // Counted in bytes from 0. In the error rows it is 0 even where the message names a later
    // column: "12x" under mpc_endwith fails at column 3, yet the input is back at its start.
    long pos;        // where the input stands after the parse
};

// Reads the output through the type that kind names. The pointer carries no type of its own, so a
// row with the wrong kind would misread memory. The output is only read here, and the caller still
// has to free it.
[[nodiscard]] std::string render(out_kind kind, mpc_val* v) {
    switch (kind) {
    case out_kind::text: return static_cast<const char*>(v);
    case out_kind::integer: return std::to_string(*static_cast<const std::int32_t*>(v));
    case out_kind::real: {
        char buffer[64];
        // Nine significant digits are enough to tell any two floats apart, so the nearest float to
        // 0.1 shows as 0.100000001 and not as 0.1. The braces widen the float to double without
        // narrowing, which is the type %g reads.
        std::snprintf(buffer, sizeof buffer, "%.9g", double{*static_cast<const float*>(v)});
        return buffer;
    }
    // Looks at the pointer alone and does not read through it, so an unexpected output shows up as
    // a readable mismatch whatever its type is.
    case out_kind::null: return v == nullptr ? "(null)" : "(not null)";
    // The Table test does not render error rows. This case keeps the switch complete over the
    // enumerators.
    case out_kind::error: return "(output)";
    }
    // Reached only when kind holds a value that is no enumerator, since each case above returns.
    return "(bad kind)";
}

// Gives the destructor that wrappers such as mpc_endwith and mpc_parens take. It is needed when a
// later part fails after the inner parser has already made its output: in "(12]" the integer 12
// exists before the closing parenthesis is refused.
[[nodiscard]] mpc_dtor_fn free_fn() {
    return ::free;
}

// clang-format off
const parse_case cases[] = {
    {"whitespace", mpc_whitespace, " x", out_kind::text, " ", 1},
    {"whitespace fails", mpc_whitespace, "x", out_kind::error,
     "test:1:1: error: expected whitespace at 'x'\n", 0},
    {"whitespaces all six", mpc_whitespaces, " \t\n\v\f\rx", out_kind::text, " \t\n\v\f\r", 6},
    {"whitespaces none", mpc_whitespaces, "x", out_kind::text, "", 0},
    {"blank", mpc_blank, " \n x", out_kind::null, "(null)", 3},
    {"blank none", mpc_blank, "x", out_kind::null, "(null)", 0},
    {"newline", mpc_newline, "\n", out_kind::text, "\n", 1},
    {"newline fails", mpc_newline, "x", out_kind::error,
     "test:1:1: error: expected newline at 'x'\n", 0},
    {"tab", mpc_tab, "\tx", out_kind::text, "\t", 1},
    {"tab at end", mpc_tab, "", out_kind::error,
     "test:1:1: error: expected tab at end of input\n", 0},
    {"escape", mpc_escape, "\\nz", out_kind::text, "\\n", 2},
    {"escape needs backslash", mpc_escape, "ab", out_kind::error,
     "test:1:1: error: expected '\\' at 'a'\n", 0},
    {"escape needs a second char", mpc_escape, "\\", out_kind::error,
     "test:1:2: error: expected any character at end of input\n", 0},
    {"digit", mpc_digit, "7x", out_kind::text, "7", 1},
    {"hexdigit", mpc_hexdigit, "Fx", out_kind::text, "F", 1},
    {"octdigit fails on 8", mpc_octdigit, "8", out_kind::error,
     "test:1:1: error: expected oct digit at '8'\n", 0},
    {"digits stop at letter", mpc_digits, "12a", out_kind::text, "12", 2},
    {"digits fail", mpc_digits, "a", out_kind::error,
     "test:1:1: error: expected digits at 'a'\n", 0},
    {"hexdigits", mpc_hexdigits, "0aFg", out_kind::text, "0aF", 3},
    {"hexdigits fail", mpc_hexdigits, "g", out_kind::error,
     "test:1:1: error: expected hex digits at 'g'\n", 0},
    {"octdigits", mpc_octdigits, "0178", out_kind::text, "017", 3},
    {"octdigits fail", mpc_octdigits, "9", out_kind::error,
     "test:1:1: error: expected oct digits at '9'\n", 0},
    {"lower", mpc_lower, "aA", out_kind::text, "a", 1},
    {"lower fails", mpc_lower, "A", out_kind::error,
     "test:1:1: error: expected lowercase letter at 'A'\n", 0},
    {"upper", mpc_upper, "Q", out_kind::text, "Q", 1},
    {"upper fails", mpc_upper, "q", out_kind::error,
     "test:1:1: error: expected uppercase letter at 'q'\n", 0},
    {"alpha", mpc_alpha, "Z1", out_kind::text, "Z", 1},
    {"alpha fails", mpc_alpha, "1", out_kind::error,
     "test:1:1: error: expected letter at '1'\n", 0},
    {"underscore", mpc_underscore, "_", out_kind::text, "_", 1},
    {"underscore fails", mpc_underscore, "a", out_kind::error,
     "test:1:1: error: expected underscore at 'a'\n", 0},
    {"alphanum letter", mpc_alphanum, "b", out_kind::text, "b", 1},
    {"alphanum digit", mpc_alphanum, "5", out_kind::text, "5", 1},
    {"alphanum underscore", mpc_alphanum, "_", out_kind::text, "_", 1},
    {"alphanum fails", mpc_alphanum, "-", out_kind::error,
     "test:1:1: error: expected alphanumeric at '-'\n", 0},
    {"int leading zeros", mpc_int, "007", out_kind::integer, "7", 3},
    {"int fails", mpc_int, "x", out_kind::error,
     "test:1:1: error: expected integer at 'x'\n", 0},
    {"hex", mpc_hex, "ff", out_kind::integer, "255", 2},
    {"hex fails", mpc_hex, "g", out_kind::error,
     "test:1:1: error: expected hexadecimal at 'g'\n", 0},
    {"oct", mpc_oct, "17", out_kind::integer, "15", 2},
    {"oct fails", mpc_oct, "9", out_kind::error,
     "test:1:1: error: expected octadecimal at '9'\n", 0},
    {"number hex letters", mpc_number, "ff", out_kind::integer, "255", 2},
    {"number decimal", mpc_number, "12", out_kind::integer, "12", 2},
    {"number decimal first", mpc_number, "1f", out_kind::integer, "1", 1},
    {"number no prefix", mpc_number, "0x1F", out_kind::integer, "0", 1},
    {"number fails", mpc_number, "-", out_kind::error,
     "test:1:1: error: expected number at '-'\n", 0},
    {"real full", mpc_real, "-0.5e-3", out_kind::text, "-0.5e-3", 7},
    {"real exponent sign", mpc_real, "1E+05", out_kind::text, "1E+05", 5},
    {"real plus", mpc_real, "+1", out_kind::text, "+1", 2},
    {"real plain", mpc_real, "1", out_kind::text, "1", 1},
    {"real point left", mpc_real, "1.", out_kind::text, "1", 1},
    {"real bare exponent left", mpc_real, "1e+x", out_kind::text, "1", 1},
    {"real stops", mpc_real, "2.5x", out_kind::text, "2.5", 3},
    {"real leading point", mpc_real, ".5", out_kind::error,
     "test:1:1: error: expected real at '.'\n", 0},
    {"float", mpc_float, "0.1", out_kind::real, "0.100000001", 3},
    {"float exponent", mpc_float, "-2.5e1", out_kind::real, "-25", 6},
    {"float fails", mpc_float, ".5", out_kind::error,
     "test:1:1: error: expected float at '.'\n", 0},
    {"char lit", mpc_char_lit, "'a'", out_kind::text, "a", 3},
    {"char lit escape kept raw", mpc_char_lit, "'\\n'", out_kind::text, "\\n", 4},
    {"char lit quote", mpc_char_lit, "'''", out_kind::text, "'", 3},
    {"char lit two chars", mpc_char_lit, "'ab'", out_kind::error,
     "test:1:1: error: expected char at '''\n", 0},
    {"char lit unquoted", mpc_char_lit, "a", out_kind::error,
     "test:1:1: error: expected char at 'a'\n", 0},
    {"string lit escaped quote", mpc_string_lit, "\"ab\\\"c\"x", out_kind::text, "ab\\\"c", 7},
    {"string lit empty", mpc_string_lit, "\"\"", out_kind::text, "", 2},
    {"string lit newline", mpc_string_lit, "\"a\nb\"", out_kind::text, "a\nb", 5},
    {"string lit unterminated", mpc_string_lit, "\"abc", out_kind::error,
     "test:1:1: error: expected string at '\"'\n", 0},
    {"regex lit escaped slash", mpc_regex_lit, "/a\\/b/", out_kind::text, "a\\/b", 6},
    {"regex lit empty", mpc_regex_lit, "//", out_kind::text, "", 2},
    {"regex lit fails", mpc_regex_lit, "a", out_kind::error,
     "test:1:1: error: expected regex at 'a'\n", 0},
    {"ident underscore first", mpc_ident, "_x1 y", out_kind::text, "_x1", 3},
    {"ident letters", mpc_ident, "abc", out_kind::text, "abc", 3},
    {"ident digit first", mpc_ident, "1x", out_kind::error,
     "test:1:1: error: expected letter or underscore at '1'\n", 0},

    {"startwith", [] { return mpc_startwith(mpc_int()); }, "12", out_kind::integer, "12", 2},
    {"endwith", [] { return mpc_endwith(mpc_int(), free_fn()); }, "12", out_kind::integer,
     "12", 2},
    {"endwith text left", [] { return mpc_endwith(mpc_int(), free_fn()); }, "12x",
     out_kind::error, "test:1:3: error: expected end of input at 'x'\n", 0},
    {"whole", [] { return mpc_whole(mpc_int(), free_fn()); }, "12", out_kind::integer, "12", 2},
    {"whole space left", [] { return mpc_whole(mpc_int(), free_fn()); }, "12 ", out_kind::error,
     "test:1:3: error: expected end of input at space\n", 0},
    {"whole bad start", [] { return mpc_whole(mpc_int(), free_fn()); }, "x12", out_kind::error,
     "test:1:1: error: expected integer at 'x'\n", 0},
    {"stripl", [] { return mpc_stripl(mpc_int()); }, "  12 ", out_kind::integer, "12", 4},
    {"stripr", [] { return mpc_stripr(mpc_int()); }, "12  x", out_kind::integer, "12", 4},
    {"strip", [] { return mpc_strip(mpc_int()); }, " 12 \n", out_kind::integer, "12", 5},
    {"tok eats trailing space", [] { return mpc_tok(mpc_int()); }, "12  \n3", out_kind::integer,
     "12", 5},
    {"tok leaves leading space", [] { return mpc_tok(mpc_int()); }, " 12", out_kind::error,
     "test:1:1: error: expected integer at space\n", 0},
    {"sym", [] { return mpc_sym("let"); }, "let \tx", out_kind::text, "let", 5},
    {"sym fails", [] { return mpc_sym("let"); }, "lex", out_kind::error,
     "test:1:1: error: expected \"let\" at 'l'\n", 0},
    {"total", [] { return mpc_total(mpc_int(), free_fn()); }, " \t12 \n", out_kind::integer,
     "12", 6},
    {"total text left", [] { return mpc_total(mpc_int(), free_fn()); }, "12 x", out_kind::error,
     "test:1:4: error: expected end of input at 'x'\n", 0},
    {"between", [] { return mpc_between(mpc_int(), free_fn(), "<<", ">>"); }, "<<5>>!",
     out_kind::integer, "5", 5},
    {"parens", [] { return mpc_parens(mpc_int(), free_fn()); }, "(12)", out_kind::integer, "12", 4},
    {"parens wrong close", [] { return mpc_parens(mpc_int(), free_fn()); }, "(12]",
     out_kind::error, "test:1:4: error: expected \")\" at ']'\n", 0},
    {"braces angle", [] { return mpc_braces(mpc_int(), free_fn()); }, "<7>", out_kind::integer,
     "7", 3},
    {"braces not curly", [] { return mpc_braces(mpc_int(), free_fn()); }, "{7}", out_kind::error,
     "test:1:1: error: expected \"<\" at '{'\n", 0},
    {"brackets curly", [] { return mpc_brackets(mpc_int(), free_fn()); }, "{7}",
     out_kind::integer, "7", 3},
    {"brackets not angle", [] { return mpc_brackets(mpc_int(), free_fn()); }, "<7>",
     out_kind::error, "test:1:1: error: expected \"{\" at '<'\n", 0},
    {"squares", [] { return mpc_squares(mpc_int(), free_fn()); }, "[7]", out_kind::integer,
     "7", 3},
    {"squares no spaces inside", [] { return mpc_squares(mpc_int(), free_fn()); }, "[ 7]",
     out_kind::error, "test:1:2: error: expected integer at space\n", 0},
    {"tok between", [] { return mpc_tok_between(mpc_ident(), free_fn(), "begin", "end"); },
     "begin x1 end\n", out_kind::text, "x1", 13},
    {"tok parens", [] { return mpc_tok_parens(mpc_int(), free_fn()); }, "( 12 ) x",
     out_kind::integer, "12", 7},
    {"tok parens inner fails", [] { return mpc_tok_parens(mpc_int(), free_fn()); }, "( x )",
     out_kind::error, "test:1:3: error: expected integer at 'x'\n", 0},
    {"tok braces angle", [] { return mpc_tok_braces(mpc_int(), free_fn()); }, "< 7 >",
     out_kind::integer, "7", 5},
    {"tok braces not curly", [] { return mpc_tok_braces(mpc_int(), free_fn()); }, "{7}",
     out_kind::error, "test:1:1: error: expected \"<\" at '{'\n", 0},
    {"tok brackets curly", [] { return mpc_tok_brackets(mpc_int(), free_fn()); }, "{ 7 }\n",
     out_kind::integer, "7", 6},
    {"tok brackets wrong close", [] { return mpc_tok_brackets(mpc_int(), free_fn()); }, "{7>",
     out_kind::error, "test:1:3: error: expected \"}\" at '>'\n", 0},
    {"tok squares", [] { return mpc_tok_squares(mpc_int(), free_fn()); }, "[7]",
     out_kind::integer, "7", 3},
};
// clang-format on

TEST(MpcCommon, Table) {
    // Each row gets its own parser and input, so no state passes from one row to the next. As an
    // example, "tok parens" reads "( 12 ) x": the output is 12 and the position 7, because the
    // space after the closing parenthesis is eaten too and only x is left.
    for (const auto& c : cases) {
        // The assertions below are shared by all rows, so a failure message needs the row's name
        // to be of use.
        SCOPED_TRACE(c.name);
        parser_ptr p(c.make());
        // The first argument is the name that opens each expected error text, as in "test:1:1:
        // error:". Changing it means changing every error row that starts with it.
        input_ptr in(mpc_input_new_string("test", c.in));
        // Only one member means anything after the parse: error when the call returned 0, output
        // when it returned 1.
        mpc_result r{};
        // Parsing an input that the test made itself, instead of calling mpc_parse, keeps the
        // input alive so that its position can be read afterwards.
        const int ok = mpc_parse_input(in.get(), p.get(), &r);
        if (c.kind == out_kind::error) {
            // Has to be an ASSERT: if the parse succeeded after all, r holds an output, and the
            // next lines would treat it as an error. It also ends the whole test, so later rows
            // are not run.
            ASSERT_EQ(ok, 0);
            // Ownership is taken before anything is compared, so the error is released whatever
            // the comparison gives.
            err_ptr e(r.error);
            // The rendered text is a separate allocation from the error, hence a second owner.
            cstr_ptr text(mpc_err_string(e.get()));
            // Compares the complete message, including position, wording and the closing newline.
            EXPECT_EQ(std::string(text.get()), c.out);
        } else {
            // Guards the output in the same way: after a failure r would hold an error, which must
            // not be rendered as a value.
            ASSERT_EQ(ok, 1);
            // The cast only suits the owner's type. The output may just as well be an integer, a
            // float or null, and render gets the original pointer.
            cstr_ptr out(static_cast<char*>(r.output));
            EXPECT_EQ(render(c.kind, r.output), c.out);
        }
        // Checked after success and failure alike. For "1e+x" under mpc_real the position is 1:
        // the exponent was tried, found to have no digits, and given back.
        EXPECT_EQ(in->state.pos, c.pos);
    }
}

// Each call builds its own tree, so deleting one leaves the other usable.
TEST(MpcCommon, EveryCallBuildsAFreshParser) {
    parser_ptr a(mpc_digits());
    parser_ptr b(mpc_digits());
    // Two equal pointers would mean one shared tree, and then the reset below would also destroy
    // what b points to.
    ASSERT_NE(a.get(), b.get());
    // The deletion has to come before the parse through b, because only then would a node shared
    // by both trees be used after it was freed.
    a.reset();
    mpc_result r{};
    // The output may be read and freed only after a return of 1, so the test stops here otherwise.
    ASSERT_EQ(mpc_parse("test", "42", b.get(), &r), 1);
    cstr_ptr out(static_cast<char*>(r.output));
    EXPECT_STREQ(out.get(), "42");
}

} // namespace
