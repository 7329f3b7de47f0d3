// Ready-made parsers for common lexical items, and wrappers around anchors, delimiters and
// white space.
#include <cstdlib>

#include "mpc_internal.h"

namespace {

// The C library's free as a plain destructor pointer, so the variadic sequence constructor reads
// back exactly the type it was given; the engine recognises it by address.
constexpr mpc_dtor_fn free_dtor = ::free;

// An optional part of a text-producing sequence: absent means the empty text.
[[nodiscard]] mpc_parser* maybe_text(mpc_parser* a) {
    // mpc_maybe would give null for an absent part. Lifting mpcf_ctor_str instead hands the
    // surrounding mpcf_strfold a string on the heap for every part, one that free_dtor can release
    // like matched text.
    return mpc_maybe_lift(a, mpcf_ctor_str);
}

[[nodiscard]] mpc_parser* optional_sign() {
    return maybe_text(mpc_oneof("+-"));
}

// A delimited literal whose body is a run of escapes or characters other than the delimiter.
[[nodiscard]] mpc_parser* delimited_literal(const char* delimiter, const char* expected) {
    // The escape has to come first: mpc_noneof(delimiter) also accepts a backslash, so if it were
    // tried first the delimiter after that backslash would close the literal. With a double quote
    // as delimiter, the body a\"b is read as a, then the pair \", then b. The backslash stays in
    // the output, as nothing here unescapes it. mpc_many also lets the body be empty.
    mpc_parser* body = mpc_many(mpcf_strfold, mpc_or(2, mpc_escape(), mpc_noneof(delimiter)));
    return mpc_expect(mpc_between(body, free_dtor, delimiter, delimiter), expected);
}

// mpc_tok and mpc_strip for an output whose destructor is known. The blank after a can still
// fail (at the depth bound), and a's output must then be given up rather than leak.
[[nodiscard]] mpc_parser* tok_with(mpc_parser* a, mpc_dtor_fn da) {
    return mpc_and(2, mpcf_fst, a, mpc_blank(), da);
}

[[nodiscard]] mpc_parser* strip_with(mpc_parser* a, mpc_dtor_fn da) {
    // There is one destructor for each part but the last, since a part's output is only given up
    // when a later part fails. The leading blank's output is null and needs none.
    return mpc_and(3, mpcf_snd, mpc_blank(), a, mpc_blank(), mpcf_dtor_null, da);
}

} // namespace

// --- Common parsers --------------------------------------------------------------------------

mpc_parser* mpc_whitespace() {
    return mpc_expect(mpc_oneof(" \f\n\r\t\v"), "whitespace");
}

mpc_parser* mpc_whitespaces() {
    return mpc_expect(mpc_many(mpcf_strfold, mpc_whitespace()), "spaces");
}

mpc_parser* mpc_blank() {
    // mpcf_free releases the matched text and leaves null, which is why sequences can pair a blank
    // with mpcf_dtor_null. As mpc_whitespaces may match nothing, a blank also succeeds where there
    // is no white space.
    return mpc_expect(mpc_apply(mpc_whitespaces(), mpcf_free), "whitespace");
}

mpc_parser* mpc_newline() {
    return mpc_expect(mpc_char('\n'), "newline");
}

mpc_parser* mpc_tab() {
    return mpc_expect(mpc_char('\t'), "tab");
}

mpc_parser* mpc_escape() {
    return mpc_and(2, mpcf_strfold, mpc_char('\\'), mpc_any(), free_dtor);
}

mpc_parser* mpc_digit() {
    return mpc_expect(mpc_oneof("0123456789"), "digit");
}

mpc_parser* mpc_hexdigit() {
    return mpc_expect(mpc_oneof("0123456789ABCDEFabcdef"), "hex digit");
}

mpc_parser* mpc_octdigit() {
    return mpc_expect(mpc_oneof("01234567"), "oct digit");
}

mpc_parser* mpc_digits() {
    // At least one digit is required, so the conversions built on the digit runs never get an
    // empty text.
    return mpc_expect(mpc_many1(mpcf_strfold, mpc_digit()), "digits");
}

mpc_parser* mpc_hexdigits() {
    return mpc_expect(mpc_many1(mpcf_strfold, mpc_hexdigit()), "hex digits");
}

mpc_parser* mpc_octdigits() {
    return mpc_expect(mpc_many1(mpcf_strfold, mpc_octdigit()), "oct digits");
}

mpc_parser* mpc_lower() {
    return mpc_expect(mpc_oneof("abcdefghijklmnopqrstuvwxyz"), "lowercase letter");
}

mpc_parser* mpc_upper() {
    return mpc_expect(mpc_oneof("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), "uppercase letter");
}

mpc_parser* mpc_alpha() {
    return mpc_expect(mpc_oneof("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"), "letter");
}

mpc_parser* mpc_underscore() {
    return mpc_expect(mpc_char('_'), "underscore");
}

mpc_parser* mpc_alphanum() {
    return mpc_expect(mpc_or(3, mpc_alpha(), mpc_digit(), mpc_underscore()), "alphanumeric");
}

mpc_parser* mpc_int() {
    // Takes no sign: -5 does not match here, while mpc_real accepts one.
    return mpc_expect(mpc_apply(mpc_digits(), mpcf_int), "integer");
}

mpc_parser* mpc_hex() {
    // The digits stand alone, with no 0x prefix: ff gives 255.
    return mpc_expect(mpc_apply(mpc_hexdigits(), mpcf_hex), "hexadecimal");
}

mpc_parser* mpc_oct() {
    return mpc_expect(mpc_apply(mpc_octdigits(), mpcf_oct), "octadecimal");
}

mpc_parser* mpc_number() {
    return mpc_expect(mpc_or(3, mpc_int(), mpc_hex(), mpc_oct()), "number");
}

// The result is the matched text, not a number. For -12.5e-3 the four parts are -, 12, .5 and e-3,
// joined again by mpcf_strfold. Only the digits before the point are mandatory, so 7 matches but
// .5 does not.
mpc_parser* mpc_real() {
    mpc_parser* fraction =
        maybe_text(mpc_and(2, mpcf_strfold, mpc_char('.'), mpc_digits(), free_dtor));
    mpc_parser* exponent = maybe_text(mpc_and(
        3, mpcf_strfold, mpc_oneof("eE"), optional_sign(), mpc_digits(), free_dtor, free_dtor));
    return mpc_expect(mpc_and(4,
                              mpcf_strfold,
                              optional_sign(),
                              mpc_digits(),
                              fraction,
                              exponent,
                              free_dtor,
                              free_dtor,
                              free_dtor),
                      "real");
}

mpc_parser* mpc_float() {
    return mpc_expect(mpc_apply(mpc_real(), mpcf_float), "float");
}

mpc_parser* mpc_char_lit() {
    // The escape is tried before mpc_any, which would take the backslash alone and then expect the
    // closing quote one character too early.
    return mpc_expect(mpc_between(mpc_or(2, mpc_escape(), mpc_any()), free_dtor, "'", "'"), "char");
}

mpc_parser* mpc_string_lit() {
    return delimited_literal("\"", "string");
}

mpc_parser* mpc_regex_lit() {
    return delimited_literal("/", "regex");
}

mpc_parser* mpc_ident() {
    // A digit is allowed only after the first character: x_1 matches, 1x does not. The underscore
    // is accepted in both places.
    return mpc_and(2,
                   mpcf_strfold,
                   mpc_or(2, mpc_alpha(), mpc_underscore()),
                   mpc_many(mpcf_strfold, mpc_alphanum()),
                   free_dtor);
}

// --- Wrappers --------------------------------------------------------------------------------

mpc_parser* mpc_startwith(mpc_parser* a) {
    return mpc_and(2, mpcf_snd, mpc_soi(), a, mpcf_dtor_null);
}

mpc_parser* mpc_endwith(mpc_parser* a, mpc_dtor_fn da) {
    // da releases a's output when a matched but input remains after it.
    return mpc_and(2, mpcf_fst, a, mpc_eoi(), da);
}

mpc_parser* mpc_whole(mpc_parser* a, mpc_dtor_fn da) {
    return mpc_and(3, mpcf_snd, mpc_soi(), a, mpc_eoi(), mpcf_dtor_null, da);
}

mpc_parser* mpc_stripl(mpc_parser* a) {
    return mpc_and(2, mpcf_snd, mpc_blank(), a, mpcf_dtor_null);
}

mpc_parser* mpc_stripr(mpc_parser* a) {
    return mpc_and(2, mpcf_fst, a, mpc_blank(), mpcf_dtor_null);
}

mpc_parser* mpc_strip(mpc_parser* a) {
    return mpc_and(3, mpcf_snd, mpc_blank(), a, mpc_blank(), mpcf_dtor_null, mpcf_dtor_null);
}

mpc_parser* mpc_tok(mpc_parser* a) {
    return mpc_and(2, mpcf_fst, a, mpc_blank(), mpcf_dtor_null);
}

mpc_parser* mpc_sym(const char* s) {
    mpc_require(s != nullptr, "s");
    // The matched symbol is heap text, so free_dtor is the right destructor if the blank after it
    // fails.
    return tok_with(mpc_string(s), free_dtor);
}

mpc_parser* mpc_total(mpc_parser* a, mpc_dtor_fn da) {
    // The blanks are consumed inside the anchors, so white space at either end of the input does
    // not make the match fail. da is passed twice because a's output can be pending at two points:
    // before the trailing blank in the inner sequence, and before the end of input in the outer
    // one.
    return mpc_whole(strip_with(a, da), da);
}

mpc_parser* mpc_between(mpc_parser* a, mpc_dtor_fn ad, const char* o, const char* c) {
    mpc_require(o != nullptr, "o");
    mpc_require(c != nullptr, "c");
    // ad must match what a produces: it is called when the closing delimiter is missing. On
    // success mpcf_snd_free keeps a's output and frees the two delimiter texts.
    return mpc_and(3, mpcf_snd_free, mpc_string(o), a, mpc_string(c), free_dtor, ad);
}

mpc_parser* mpc_parens(mpc_parser* a, mpc_dtor_fn ad) {
    return mpc_between(a, ad, "(", ")");
}

mpc_parser* mpc_braces(mpc_parser* a, mpc_dtor_fn ad) {
    // The pair here is < and >; curly delimiters are mpc_brackets.
    return mpc_between(a, ad, "<", ">");
}

mpc_parser* mpc_brackets(mpc_parser* a, mpc_dtor_fn ad) {
    return mpc_between(a, ad, "{", "}");
}

mpc_parser* mpc_squares(mpc_parser* a, mpc_dtor_fn ad) {
    return mpc_between(a, ad, "[", "]");
}

mpc_parser* mpc_tok_between(mpc_parser* a, mpc_dtor_fn ad, const char* o, const char* c) {
    mpc_require(o != nullptr, "o");
    mpc_require(c != nullptr, "c");
    // White space is skipped after the opening symbol, after a and after the closing symbol, but
    // not before the opening one. With parentheses, "( x ) " is consumed whole, while " (x)" fails
    // at its first character.
    return mpc_and(3, mpcf_snd_free, mpc_sym(o), tok_with(a, ad), mpc_sym(c), free_dtor, ad);
}

mpc_parser* mpc_tok_parens(mpc_parser* a, mpc_dtor_fn ad) {
    return mpc_tok_between(a, ad, "(", ")");
}

mpc_parser* mpc_tok_braces(mpc_parser* a, mpc_dtor_fn ad) {
    return mpc_tok_between(a, ad, "<", ">");
}

mpc_parser* mpc_tok_brackets(mpc_parser* a, mpc_dtor_fn ad) {
    return mpc_tok_between(a, ad, "{", "}");
}

mpc_parser* mpc_tok_squares(mpc_parser* a, mpc_dtor_fn ad) {
    return mpc_tok_between(a, ad, "[", "]");
}
