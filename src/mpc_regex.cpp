// Regular-expression compiler: a small grammar, written with the library itself, whose outputs
// are parsers; running it over a pattern yields the compiled parser.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "mpc_internal.h"

namespace {

constexpr mpc_dtor_fn dtor_free = &::free;
constexpr mpc_dtor_fn dtor_parser = &mpcf_parser_delete;

// A zero-width item that yields the empty text, as every part of a compiled parser yields text.
[[nodiscard]] mpc_parser* zero_width(mpc_parser* anchor) {
    return mpc_and(2, mpcf_snd, anchor, mpc_lift(mpcf_ctor_str), dtor_free);
}

mpc_val* mpcf_re_or([[maybe_unused]] int n, mpc_val** xs) {
    if (xs[1] == nullptr) {
        return xs[0];
    }
    return mpc_or(2, static_cast<mpc_parser*>(xs[0]), static_cast<mpc_parser*>(xs[1]));
}

// The alternatives after the first, read one after another rather than each inside the one
// before it, are nested to the right as they would be: b or (c or d). Null for none.
mpc_val* mpcf_re_alternatives(int n, mpc_val** xs) {
    if (n <= 0) {
        return nullptr;
    }
    auto* rest = static_cast<mpc_parser*>(xs[n - 1]);
    for (int k = n - 2; k >= 0; k--) {
        rest = mpc_or(2, static_cast<mpc_parser*>(xs[k]), rest);
    }
    return rest;
}

mpc_val* mpcf_re_and(int n, mpc_val** xs) {
    mpc_parser* acc = mpc_lift(mpcf_ctor_str);
    for (int k = 0; k < n; k++) {
        acc = mpc_and(2, mpcf_strfold, acc, static_cast<mpc_parser*>(xs[k]), dtor_free);
    }
    return acc;
}

mpc_val* mpcf_re_repeat([[maybe_unused]] int n, mpc_val** xs) {
    auto* base = static_cast<mpc_parser*>(xs[0]);
    if (xs[1] == nullptr) {
        return base;
    }
    mpc_parser* p = nullptr;
    switch (*static_cast<const char*>(xs[1])) {
    case '*': p = mpc_many(mpcf_strfold, base); break;
    case '+': p = mpc_many1(mpcf_strfold, base); break;
    case '?': p = mpc_maybe_lift(base, mpcf_ctor_str); break;
    default:
        p = mpc_count(
            static_cast<const mpc_count_suffix*>(xs[1])->n, mpcf_strfold, base, dtor_free);
        break;
    }
    std::free(xs[1]);
    return p;
}

// Escapes outside sets; null for a character that stands for itself.
[[nodiscard]] mpc_parser* mpc_re_escape_char(char c) {
    switch (c) {
    case 'a': return mpc_char('\a');
    case 'f': return mpc_char('\f');
    case 'n': return mpc_char('\n');
    case 'r': return mpc_char('\r');
    case 't': return mpc_char('\t');
    case 'v': return mpc_char('\v');
    case 'd': return mpc_digit();
    case 's': return mpc_whitespace();
    case 'w': return mpc_alphanum();
    case 'b': return zero_width(mpc_boundary());
    case 'A': return zero_width(mpc_soi());
    case 'Z': return zero_width(mpc_eoi());
    case 'B': return mpc_not_lift(mpc_boundary(), dtor_free, mpcf_ctor_str);
    case 'D': return mpc_not_lift(mpc_digit(), dtor_free, mpcf_ctor_str);
    case 'S': return mpc_not_lift(mpc_whitespace(), dtor_free, mpcf_ctor_str);
    case 'W': return mpc_not_lift(mpc_alphanum(), dtor_free, mpcf_ctor_str);
    default: return nullptr;
    }
}

// In these folds a null part is one that memory ran out for; the compilation then gives a parser
// failing with "Out of memory!", so they only need to release what they were given.

mpc_val* mpcf_re_escape(mpc_val* x, void* data) {
    if (x == nullptr) {
        return nullptr;
    }
    const int mode = *static_cast<const int*>(data);
    const char* s = static_cast<const char*>(x);
    mpc_parser* p = nullptr;
    if (s[0] == '\\') {
        p = mpc_re_escape_char(s[1]);
        if (p == nullptr) {
            p = mpc_char(s[1]);
        }
    } else {
        switch (s[0]) {
        case '.':
            p = (mode & MPC_RE_DOTALL) != 0
                    ? mpc_any()
                    : mpc_expect(mpc_noneof("\n"), "any character except a newline");
            break;
        case '^':
            p = (mode & MPC_RE_MULTILINE) != 0
                    ? zero_width(mpc_or(2, mpc_soi(), mpc_boundary_newline()))
                    : zero_width(mpc_soi());
            break;
        case '$':
            p = (mode & MPC_RE_MULTILINE) != 0
                    ? mpc_or(2, mpc_newline(), zero_width(mpc_eoi()))
                    : mpc_or(2,
                             mpc_and(2, mpcf_fst, mpc_newline(), mpc_eoi(), dtor_free),
                             zero_width(mpc_eoi()));
            break;
        default: p = mpc_char(s[0]); break;
        }
    }
    std::free(x);
    return p;
}

// Escapes inside sets; null for a character that stands for itself.
[[nodiscard]] const char* mpc_re_range_escape_char(char c) {
    switch (c) {
    case '-': return "-";
    case 'a': return "\a";
    case 'b': return "\b";
    case 'f': return "\f";
    case 'n': return "\n";
    case 'r': return "\r";
    case 't': return "\t";
    case 'v': return "\v";
    case 'd': return "0123456789";
    case 's': return " \f\n\r\t\v";
    case 'w': return "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
    default: return nullptr;
    }
}

mpc_parser* range_parser(char* raw);

mpc_val* mpcf_re_range(mpc_val* x) {
    if (x == nullptr) {
        return nullptr;
    }
    try {
        return range_parser(static_cast<char*>(x));
    } catch (const std::bad_alloc&) {
        std::free(x);
        mpc_out_of_memory();
        return nullptr;
    }
}

// A set of characters from the text between square brackets, which it frees.
mpc_parser* range_parser(char* raw) {
    const std::string_view s{raw};
    if (s.empty() || s == "^") {
        std::free(raw);
        return mpc_fail("Invalid Regex Range Expression");
    }
    const bool negated = s[0] == '^';
    const std::size_t start = negated ? 1 : 0;
    std::string set;
    for (std::size_t k = start; k < s.size(); k++) {
        const char c = s[k];
        if (c == '\\' && k + 1 < s.size()) {
            const char* e = mpc_re_range_escape_char(s[k + 1]);
            if (e != nullptr) {
                set += e;
            } else {
                set += s[k + 1];
            }
            k++;
        } else if (c == '-' && k != start && k + 1 < s.size()) {
            // Ends compare as unsigned bytes, so a range may run across 127 and 128.
            const unsigned lo = static_cast<unsigned char>(s[k - 1]);
            const unsigned hi = static_cast<unsigned char>(s[k + 1]);
            for (unsigned b = lo + 1; b < hi; b++) {
                set += static_cast<char>(b);
            }
        } else {
            set += c;
        }
    }
    std::free(raw);
    return negated ? mpc_noneof(set.c_str()) : mpc_oneof(set.c_str());
}

// Digits as a count: its value, or -1 above INT_MAX, however many digits there are.
[[nodiscard]] long long count_value(const char* digits) {
    long long v = 0; // wide enough for INT_MAX * 10 + 9 where long has 32 bits
    for (const char* c = digits; *c != '\0'; c++) {
        v = v * 10 + (*c - '0');
        if (v > INT_MAX) {
            return -1;
        }
    }
    return v;
}

// xs: the check, the position of the digits, the digits.
mpc_val* mpcf_count_digits([[maybe_unused]] int n, mpc_val** xs) {
    auto* check = static_cast<mpc_count_check*>(xs[0]);
    auto* where = static_cast<struct mpc_state*>(xs[1]);
    auto* digits = static_cast<char*>(xs[2]);
    auto* c = static_cast<mpc_count_suffix*>(mpc_heap_malloc(sizeof(mpc_count_suffix)));
    if (c != nullptr && where != nullptr && digits != nullptr) {
        const long long v = count_value(digits);
        if (v < 0 && !check->too_large) {
            *check = {true, *where, digits[0]};
        }
        *c = {mpc_count_mark, v < 0 ? 0 : static_cast<int>(v)};
    } else {
        std::free(c);
        c = nullptr;
    }
    std::free(where);
    std::free(digits);
    return c;
}

} // namespace

mpc_parser* mpc_count_digits(mpc_count_check* check) {
    return mpc_expect(mpc_and(3,
                              mpcf_count_digits,
                              mpc_lift_val(check),
                              mpc_state(),
                              mpc_digits(),
                              mpcf_dtor_null,
                              dtor_free),
                      "integer");
}

mpc_err* mpc_count_error(const char* filename, const mpc_count_check& check) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "a count of at most %d", INT_MAX);
    return mpc_err_expected_at(filename, check.where, expected, check.received);
}

mpc_parser* mpc_re(const char* re) {
    return mpc_re_mode(re, MPC_RE_DEFAULT);
}

mpc_parser* mpc_re_mode(const char* re, int mode) {
    mpc_require(re != nullptr, "re");
    const mpc_memory_watch watch;
    int mode_data = mode; // read by the escape alternatives while the pattern is parsed

    mpc_count_check counts{};

    mpc_parser* regex = mpc_new("regex");
    mpc_parser* term = mpc_new("term");
    mpc_parser* factor = mpc_new("factor");
    mpc_parser* base = mpc_new("base");
    mpc_parser* range = mpc_new("range");

    // Alternatives are read one after another, not each inside the one before, so that their
    // number is not bounded by the depth of the parse.
    mpc_define(
        regex,
        mpc_and(2,
                mpcf_re_or,
                term,
                mpc_repeat_dtor(mpc_many(mpcf_re_alternatives,
                                         mpc_and(2, mpcf_snd_free, mpc_char('|'), term, dtor_free)),
                                dtor_parser),
                dtor_parser));
    mpc_define(term, mpc_repeat_dtor(mpc_many(mpcf_re_and, factor), dtor_parser));
    mpc_define(factor,
               mpc_and(2,
                       mpcf_re_repeat,
                       base,
                       mpc_or(5,
                              mpc_char('*'),
                              mpc_char('+'),
                              mpc_char('?'),
                              mpc_brackets(mpc_count_digits(&counts), dtor_free),
                              mpc_pass()),
                       dtor_parser));
    mpc_define(base,
               mpc_or(4,
                      mpc_parens(regex, dtor_parser),
                      mpc_squares(range, dtor_parser),
                      mpc_apply_to(mpc_escape(), mpcf_re_escape, &mode_data),
                      mpc_apply_to(mpc_noneof(")|"), mpcf_re_escape, &mode_data)));
    mpc_define(
        range,
        mpc_apply(mpc_repeat_dtor(mpc_many(mpcf_strfold, mpc_or(2, mpc_escape(), mpc_noneof("]"))),
                                  dtor_free),
                  mpcf_re_range));

    mpc_parser* top = mpc_whole(mpc_predictive(regex), dtor_parser);

    mpc_optimise(top);
    mpc_optimise(regex);
    mpc_optimise(term);
    mpc_optimise(factor);
    mpc_optimise(base);
    mpc_optimise(range);

    constexpr const char* compiler = "<mpc_re_compiler>";
    mpc_parser* result = nullptr;
    mpc_result r;
    mpc_err* error = nullptr;
    if (mpc_parse(compiler, re, top, &r) != 0) {
        result = static_cast<mpc_parser*>(r.output);
        if (counts.too_large) { // more repetitions than the engine counts: refused here
            mpc_soft_delete(result);
            result = nullptr;
            error = mpc_count_error(compiler, counts);
        }
    } else {
        error = r.error;
    }
    if (error != nullptr) {
        char* text = mpc_err_string(error);
        result = mpc_failf("Invalid Regex: %s", text);
        mpc_err_delete(error);
        std::free(text);
    }

    mpc_cleanup(6, top, regex, term, factor, base, range);

    if (watch.ran_out()) { // null when not even that can be had
        mpc_soft_delete(result);
        return mpc_fail(mpc_out_of_memory_text);
    }
    mpc_optimise(result);
    return result;
}
