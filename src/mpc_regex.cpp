// Regular-expression compiler: a small grammar, written with the library itself, whose outputs
// are parsers; running it over a pattern yields the compiled parser.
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

// The {n} suffix. Its integer cell cannot be told from the one-character texts of the other
// suffixes by content (the cell of 42 reads as "*"), so it travels marked.
struct count_suffix {
    char mark; // '{', where the other suffixes hold '*', '+' or '?'
    int n;
};

mpc_val* mpcf_re_count_suffix(mpc_val* x) {
    auto* s = static_cast<count_suffix*>(mpc_heap_malloc(sizeof(count_suffix)));
    if (s == nullptr) {
        std::free(x);
        return nullptr;
    }
    s->mark = '{';
    std::memcpy(&s->n, x, sizeof s->n);
    std::free(x);
    return s;
}

mpc_val* mpcf_re_or([[maybe_unused]] int n, mpc_val** xs) {
    if (xs[1] == nullptr) {
        return xs[0];
    }
    return mpc_or(2, static_cast<mpc_parser*>(xs[0]), static_cast<mpc_parser*>(xs[1]));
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
        p = mpc_count(static_cast<const count_suffix*>(xs[1])->n, mpcf_strfold, base, dtor_free);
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

} // namespace

mpc_parser* mpc_re(const char* re) {
    return mpc_re_mode(re, MPC_RE_DEFAULT);
}

mpc_parser* mpc_re_mode(const char* re, int mode) {
    mpc_require(re != nullptr, "re");
    const mpc_memory_watch watch;
    int mode_data = mode; // read by the escape alternatives while the pattern is parsed

    mpc_parser* regex = mpc_new("regex");
    mpc_parser* term = mpc_new("term");
    mpc_parser* factor = mpc_new("factor");
    mpc_parser* base = mpc_new("base");
    mpc_parser* range = mpc_new("range");

    mpc_define(regex,
               mpc_and(2,
                       mpcf_re_or,
                       term,
                       mpc_maybe(mpc_and(2, mpcf_snd_free, mpc_char('|'), regex, dtor_free)),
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
                              mpc_apply(mpc_brackets(mpc_int(), dtor_free), mpcf_re_count_suffix),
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

    mpc_parser* result = nullptr;
    mpc_result r;
    if (mpc_parse("<mpc_re_compiler>", re, top, &r) != 0) {
        result = static_cast<mpc_parser*>(r.output);
    } else {
        char* text = mpc_err_string(r.error);
        result = mpc_failf("Invalid Regex: %s", text);
        mpc_err_delete(r.error);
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
