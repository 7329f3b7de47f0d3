// Parser records: the constructors, named parsers, definition, release and deep copy.
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "mpc_internal.h"

namespace {

// Formatted texts are built in a work area of this size and kept at their exact length; longer
// results are cut to fit.
constexpr std::size_t format_area = 2048;

constexpr std::string_view word_chars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
static_assert(word_chars.size() == 63);

[[nodiscard]] char* copy_text(const char* s) {
    if (s == nullptr) {
        return nullptr;
    }
    const std::size_t n = std::strlen(s) + 1;
    auto* c = static_cast<char*>(std::malloc(n));
    std::memcpy(c, s, n);
    return c;
}

[[nodiscard, gnu::format(printf, 1, 0)]] char* format_text(const char* fmt, va_list va) {
    char area[format_area];
    const int written = std::vsnprintf(area, sizeof area, fmt, va);
    if (written < 0) {
        area[0] = '\0';
    }
    return copy_text(area);
}

[[nodiscard]] mpc_parser* make(mpc_kind kind) {
    mpc_parser* p = mpc_undefined();
    p->type = kind;
    return p;
}

[[nodiscard]] mpc_parser** take_parsers(int n, va_list va) {
    if (n <= 0) {
        return nullptr;
    }
    auto* ps = static_cast<mpc_parser**>(std::malloc(sizeof(mpc_parser*) * n));
    for (int k = 0; k < n; ++k) {
        ps[k] = va_arg(va, mpc_parser*);
    }
    return ps;
}

[[nodiscard]] bool is_word_char(char c) {
    return c != '\0' && word_chars.find(c) != std::string_view::npos;
}

void undefine_or(mpc_parser* p) {
    for (int k = 0; k < p->data.or_.count; ++k) {
        mpc_undefine_unretained(p->data.or_.parsers[k], 0);
    }
    std::free(p->data.or_.parsers);
}

void undefine_and(mpc_parser* p) {
    for (int k = 0; k < p->data.and_.count; ++k) {
        mpc_undefine_unretained(p->data.and_.parsers[k], 0);
    }
    std::free(p->data.and_.parsers);
    std::free(p->data.and_.dtors);
}

[[nodiscard]] mpc_parser** copy_parsers(int n, mpc_parser* const* ps) {
    if (n <= 0) {
        return nullptr;
    }
    auto* cs = static_cast<mpc_parser**>(std::malloc(sizeof(mpc_parser*) * n));
    for (int k = 0; k < n; ++k) {
        cs[k] = mpc_copy(ps[k]);
    }
    return cs;
}

// Replaces what a fresh shallow copy shares with its source by copies of its own.
void copy_owned(mpc_parser* p) {
    mpc_pdata& d = p->data;
    switch (p->type) {
    case MPC_TYPE_FAIL: d.fail.message = copy_text(d.fail.message); return;
    case MPC_TYPE_ONEOF:
    case MPC_TYPE_NONEOF:
    case MPC_TYPE_STRING: d.text.text = copy_text(d.text.text); return;
    case MPC_TYPE_EXPECT:
        d.expect.expected = copy_text(d.expect.expected);
        d.expect.parser = mpc_copy(d.expect.parser);
        return;
    case MPC_TYPE_APPLY: d.apply.parser = mpc_copy(d.apply.parser); return;
    case MPC_TYPE_APPLY_TO: d.apply_to.parser = mpc_copy(d.apply_to.parser); return;
    case MPC_TYPE_PREDICTIVE: d.predictive.parser = mpc_copy(d.predictive.parser); return;
    case MPC_TYPE_NOT:
    case MPC_TYPE_MAYBE: d.not_.parser = mpc_copy(d.not_.parser); return;
    case MPC_TYPE_MANY:
    case MPC_TYPE_MANY1:
    case MPC_TYPE_COUNT: d.repeat.parser = mpc_copy(d.repeat.parser); return;
    case MPC_TYPE_OR: d.or_.parsers = copy_parsers(d.or_.count, d.or_.parsers); return;
    case MPC_TYPE_AND: {
        const int n = d.and_.count;
        d.and_.parsers = copy_parsers(n, d.and_.parsers);
        if (n > 1) {
            auto* ds = static_cast<mpc_dtor_fn*>(std::malloc(sizeof(mpc_dtor_fn) * (n - 1)));
            std::memcpy(ds, d.and_.dtors, sizeof(mpc_dtor_fn) * (n - 1));
            d.and_.dtors = ds;
        } else {
            d.and_.dtors = nullptr;
        }
        return;
    }
    case MPC_TYPE_CHECK:
        d.check.message = copy_text(d.check.message);
        d.check.parser = mpc_copy(d.check.parser);
        return;
    case MPC_TYPE_CHECK_WITH:
        d.check_with.message = copy_text(d.check_with.message);
        d.check_with.parser = mpc_copy(d.check_with.parser);
        return;
    case MPC_TYPE_UNDEFINED:
    case MPC_TYPE_PASS:
    case MPC_TYPE_LIFT:
    case MPC_TYPE_LIFT_VAL:
    case MPC_TYPE_ANCHOR:
    case MPC_TYPE_STATE:
    case MPC_TYPE_ANY:
    case MPC_TYPE_CHAR:
    case MPC_TYPE_RANGE:
    case MPC_TYPE_SATISFY:
    case MPC_TYPE_SOI:
    case MPC_TYPE_EOI: return;
    }
}

// Releases what p's kind owns; named children are left to their owners.
void release_data(mpc_parser* p) {
    mpc_pdata& d = p->data;
    switch (p->type) {
    case MPC_TYPE_FAIL: std::free(d.fail.message); return;
    case MPC_TYPE_ONEOF:
    case MPC_TYPE_NONEOF:
    case MPC_TYPE_STRING: std::free(d.text.text); return;
    case MPC_TYPE_EXPECT:
        mpc_undefine_unretained(d.expect.parser, 0);
        std::free(d.expect.expected);
        return;
    case MPC_TYPE_APPLY: mpc_undefine_unretained(d.apply.parser, 0); return;
    case MPC_TYPE_APPLY_TO: mpc_undefine_unretained(d.apply_to.parser, 0); return;
    case MPC_TYPE_PREDICTIVE: mpc_undefine_unretained(d.predictive.parser, 0); return;
    case MPC_TYPE_NOT:
    case MPC_TYPE_MAYBE: mpc_undefine_unretained(d.not_.parser, 0); return;
    case MPC_TYPE_MANY:
    case MPC_TYPE_MANY1:
    case MPC_TYPE_COUNT: mpc_undefine_unretained(d.repeat.parser, 0); return;
    case MPC_TYPE_OR: undefine_or(p); return;
    case MPC_TYPE_AND: undefine_and(p); return;
    case MPC_TYPE_CHECK:
        mpc_undefine_unretained(d.check.parser, 0);
        std::free(d.check.message);
        return;
    case MPC_TYPE_CHECK_WITH:
        mpc_undefine_unretained(d.check_with.parser, 0);
        std::free(d.check_with.message);
        return;
    case MPC_TYPE_UNDEFINED:
    case MPC_TYPE_PASS:
    case MPC_TYPE_LIFT:
    case MPC_TYPE_LIFT_VAL:
    case MPC_TYPE_ANCHOR:
    case MPC_TYPE_STATE:
    case MPC_TYPE_ANY:
    case MPC_TYPE_CHAR:
    case MPC_TYPE_RANGE:
    case MPC_TYPE_SATISFY:
    case MPC_TYPE_SOI:
    case MPC_TYPE_EOI: return;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Primitives and combinators
// ---------------------------------------------------------------------------------------------

mpc_parser* mpc_pass() {
    return make(MPC_TYPE_PASS);
}

mpc_parser* mpc_fail(const char* message) {
    mpc_parser* p = make(MPC_TYPE_FAIL);
    p->data.fail.message = copy_text(message);
    return p;
}

mpc_parser* mpc_failf(const char* fmt, ...) {
    va_list va;
    va_start(va, fmt);
    mpc_parser* p = make(MPC_TYPE_FAIL);
    p->data.fail.message = format_text(fmt, va);
    va_end(va);
    return p;
}

mpc_parser* mpc_lift(mpc_ctor_fn f) {
    mpc_parser* p = make(MPC_TYPE_LIFT);
    p->data.lift.ctor = f;
    return p;
}

mpc_parser* mpc_lift_val(mpc_val* x) {
    mpc_parser* p = make(MPC_TYPE_LIFT_VAL);
    p->data.lift.value = x;
    return p;
}

mpc_parser* mpc_anchor(mpc_anchor_fn f) {
    mpc_parser* p = make(MPC_TYPE_ANCHOR);
    p->data.anchor.anchor = f;
    return mpc_expect(p, "anchor");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
mpc_parser* mpc_state() {
    return make(MPC_TYPE_STATE);
}
#pragma GCC diagnostic pop

mpc_parser* mpc_expect(mpc_parser* a, const char* expected) {
    mpc_parser* p = make(MPC_TYPE_EXPECT);
    p->data.expect.parser = a;
    p->data.expect.expected = copy_text(expected);
    return p;
}

mpc_parser* mpc_expectf(mpc_parser* a, const char* fmt, ...) {
    va_list va;
    va_start(va, fmt);
    mpc_parser* p = make(MPC_TYPE_EXPECT);
    p->data.expect.parser = a;
    p->data.expect.expected = format_text(fmt, va);
    va_end(va);
    return p;
}

mpc_parser* mpc_any() {
    return mpc_expect(make(MPC_TYPE_ANY), "any character");
}

mpc_parser* mpc_char(char c) {
    mpc_parser* p = make(MPC_TYPE_CHAR);
    p->data.char_.ch = c;
    return mpc_expectf(p, "'%c'", c);
}

mpc_parser* mpc_range(char lo, char hi) {
    mpc_parser* p = make(MPC_TYPE_RANGE);
    p->data.range.lo = lo;
    p->data.range.hi = hi;
    return mpc_expectf(p, "character between '%c' and '%c'", lo, hi);
}

mpc_parser* mpc_oneof(const char* set) {
    mpc_parser* p = make(MPC_TYPE_ONEOF);
    p->data.text.text = copy_text(set);
    return mpc_expectf(p, "one of '%s'", set);
}

mpc_parser* mpc_noneof(const char* set) {
    mpc_parser* p = make(MPC_TYPE_NONEOF);
    p->data.text.text = copy_text(set);
    return mpc_expectf(p, "none of '%s'", set);
}

mpc_parser* mpc_satisfy(mpc_satisfy_fn f) {
    mpc_parser* p = make(MPC_TYPE_SATISFY);
    p->data.satisfy.pred = f;
    return mpc_expectf(p, "character satisfying function %p", std::bit_cast<void*>(f));
}

mpc_parser* mpc_string(const char* s) {
    mpc_parser* p = make(MPC_TYPE_STRING);
    p->data.text.text = copy_text(s);
    return mpc_expectf(p, "\"%s\"", s);
}

mpc_parser* mpc_apply(mpc_parser* a, mpc_apply_fn f) {
    mpc_parser* p = make(MPC_TYPE_APPLY);
    p->data.apply.parser = a;
    p->data.apply.apply = f;
    return p;
}

mpc_parser* mpc_apply_to(mpc_parser* a, mpc_apply_to_fn f, void* x) {
    mpc_parser* p = make(MPC_TYPE_APPLY_TO);
    p->data.apply_to.parser = a;
    p->data.apply_to.apply_to = f;
    p->data.apply_to.apply_data = x;
    return p;
}

mpc_parser* mpc_check(mpc_parser* a, mpc_dtor_fn d, mpc_check_fn f, const char* e) {
    mpc_parser* p = make(MPC_TYPE_CHECK);
    p->data.check.parser = a;
    p->data.check.dtor = d;
    p->data.check.check = f;
    p->data.check.message = copy_text(e);
    return p;
}

mpc_parser*
mpc_check_with(mpc_parser* a, mpc_dtor_fn d, mpc_check_with_fn f, void* x, const char* e) {
    mpc_parser* p = make(MPC_TYPE_CHECK_WITH);
    p->data.check_with.parser = a;
    p->data.check_with.dtor = d;
    p->data.check_with.check = f;
    p->data.check_with.check_data = x;
    p->data.check_with.message = copy_text(e);
    return p;
}

mpc_parser* mpc_checkf(mpc_parser* a, mpc_dtor_fn d, mpc_check_fn f, const char* fmt, ...) {
    va_list va;
    va_start(va, fmt);
    mpc_parser* p = make(MPC_TYPE_CHECK);
    p->data.check.parser = a;
    p->data.check.dtor = d;
    p->data.check.check = f;
    p->data.check.message = format_text(fmt, va);
    va_end(va);
    return p;
}

mpc_parser*
mpc_check_withf(mpc_parser* a, mpc_dtor_fn d, mpc_check_with_fn f, void* x, const char* fmt, ...) {
    va_list va;
    va_start(va, fmt);
    mpc_parser* p = make(MPC_TYPE_CHECK_WITH);
    p->data.check_with.parser = a;
    p->data.check_with.dtor = d;
    p->data.check_with.check = f;
    p->data.check_with.check_data = x;
    p->data.check_with.message = format_text(fmt, va);
    va_end(va);
    return p;
}

mpc_parser* mpc_predictive(mpc_parser* a) {
    mpc_parser* p = make(MPC_TYPE_PREDICTIVE);
    p->data.predictive.parser = a;
    return p;
}

mpc_parser* mpc_not_lift(mpc_parser* a, mpc_dtor_fn da, mpc_ctor_fn lf) {
    mpc_parser* p = make(MPC_TYPE_NOT);
    p->data.not_.parser = a;
    p->data.not_.dtor = da;
    p->data.not_.ctor = lf;
    return p;
}

mpc_parser* mpc_not(mpc_parser* a, mpc_dtor_fn da) {
    return mpc_not_lift(a, da, mpcf_ctor_null);
}

mpc_parser* mpc_maybe_lift(mpc_parser* a, mpc_ctor_fn lf) {
    mpc_parser* p = make(MPC_TYPE_MAYBE);
    p->data.not_.parser = a;
    p->data.not_.ctor = lf;
    return p;
}

mpc_parser* mpc_maybe(mpc_parser* a) {
    return mpc_maybe_lift(a, mpcf_ctor_null);
}

mpc_parser* mpc_many(mpc_fold_fn f, mpc_parser* a) {
    mpc_parser* p = make(MPC_TYPE_MANY);
    p->data.repeat.fold = f;
    p->data.repeat.parser = a;
    return p;
}

mpc_parser* mpc_many1(mpc_fold_fn f, mpc_parser* a) {
    mpc_parser* p = make(MPC_TYPE_MANY1);
    p->data.repeat.fold = f;
    p->data.repeat.parser = a;
    return p;
}

mpc_parser* mpc_repeat_dtor(mpc_parser* repetition, mpc_dtor_fn dtor) {
    if (repetition != nullptr &&
        (repetition->type == MPC_TYPE_MANY || repetition->type == MPC_TYPE_MANY1)) {
        repetition->data.repeat.dtor = dtor;
    }
    return repetition;
}

mpc_parser* mpc_count(int n, mpc_fold_fn f, mpc_parser* a, mpc_dtor_fn da) {
    mpc_parser* p = make(MPC_TYPE_COUNT);
    p->data.repeat.count = n;
    p->data.repeat.fold = f;
    p->data.repeat.parser = a;
    p->data.repeat.dtor = da;
    return p;
}

mpc_parser* mpc_or(int n, ...) {
    va_list va;
    va_start(va, n);
    mpc_parser* p = make(MPC_TYPE_OR);
    p->data.or_.count = n > 0 ? n : 0;
    p->data.or_.parsers = take_parsers(n, va);
    va_end(va);
    return p;
}

mpc_parser* mpc_and(int n, mpc_fold_fn f, ...) {
    va_list va;
    va_start(va, f);
    mpc_parser* p = make(MPC_TYPE_AND);
    p->data.and_.count = n > 0 ? n : 0;
    p->data.and_.fold = f;
    p->data.and_.parsers = take_parsers(n, va);
    p->data.and_.dtors = nullptr;
    if (n > 1) {
        auto* ds = static_cast<mpc_dtor_fn*>(std::malloc(sizeof(mpc_dtor_fn) * (n - 1)));
        for (int k = 0; k < n - 1; ++k) {
            ds[k] = va_arg(va, mpc_dtor_fn);
        }
        p->data.and_.dtors = ds;
    }
    va_end(va);
    return p;
}

mpc_parser* mpc_soi() {
    return mpc_expect(make(MPC_TYPE_SOI), "start of input");
}

mpc_parser* mpc_eoi() {
    return mpc_expect(make(MPC_TYPE_EOI), "end of input");
}

int mpc_boundary_anchor(char prev, char next) {
    if (prev == '\0' || next == '\0') {
        return 1;
    }
    return is_word_char(prev) != is_word_char(next) ? 1 : 0;
}

int mpc_boundary_newline_anchor(char prev, [[maybe_unused]] char next) {
    return prev == '\n' ? 1 : 0;
}

mpc_parser* mpc_boundary() {
    return mpc_expect(mpc_anchor(mpc_boundary_anchor), "word boundary");
}

mpc_parser* mpc_boundary_newline() {
    return mpc_expect(mpc_anchor(mpc_boundary_newline_anchor), "start of newline");
}

// ---------------------------------------------------------------------------------------------
// Named parsers and lifetime
// ---------------------------------------------------------------------------------------------

mpc_parser* mpc_undefined() {
    return static_cast<mpc_parser*>(std::calloc(1, sizeof(mpc_parser)));
}

mpc_parser* mpc_new(const char* name) {
    mpc_parser* p = mpc_undefined();
    p->retained = 1;
    p->name = copy_text(name);
    return p;
}

void mpc_undefine_unretained(mpc_parser* p, int force) {
    if (p == nullptr || (p->retained != 0 && force == 0)) {
        return;
    }
    release_data(p);
    if (force == 0) {
        std::free(p->name);
        std::free(p);
    }
}

mpc_parser* mpc_undefine(mpc_parser* p) {
    if (p == nullptr) {
        return nullptr;
    }
    mpc_undefine_unretained(p, 1);
    p->type = MPC_TYPE_UNDEFINED;
    p->data = mpc_pdata{};
    return p;
}

mpc_parser* mpc_define(mpc_parser* p, mpc_parser* a) {
    if (p->retained != 0) {
        p->type = a->type;
        p->data = a->data;
    } else {
        // The definition has nowhere to go: it is released rather than leaked.
        mpc_parser* f = mpc_failf("Attempt to assign to Unretained Parser!");
        p->type = f->type;
        p->data = f->data;
        std::free(f);
        mpc_undefine_unretained(a, 1);
    }
    std::free(a);
    return p;
}

void mpc_delete(mpc_parser* p) {
    if (p == nullptr) {
        return;
    }
    if (p->retained != 0) {
        if (p->type != MPC_TYPE_UNDEFINED) {
            mpc_undefine_unretained(p, 1);
        }
        std::free(p->name);
        std::free(p);
    } else {
        mpc_undefine_unretained(p, 0);
    }
}

void mpc_soft_delete(mpc_parser* p) {
    mpc_undefine_unretained(p, 0);
}

void mpc_cleanup(int n, ...) {
    if (n <= 0) {
        return;
    }
    va_list va;
    va_start(va, n);
    mpc_parser** ps = take_parsers(n, va);
    va_end(va);
    for (int k = 0; k < n; ++k) {
        mpc_undefine(ps[k]);
    }
    for (int k = 0; k < n; ++k) {
        mpc_delete(ps[k]);
    }
    std::free(ps);
}

mpc_parser* mpc_copy(mpc_parser* a) {
    if (a == nullptr || a->retained != 0) {
        return a;
    }
    mpc_parser* p = mpc_undefined();
    p->retained = a->retained;
    p->type = a->type;
    p->data = a->data;
    p->name = copy_text(a->name);
    copy_owned(p);
    return p;
}

void mpcf_parser_delete(mpc_val* x) {
    mpc_delete(static_cast<mpc_parser*>(x));
}

void mpcf_parser_soft_delete(mpc_val* x) {
    mpc_soft_delete(static_cast<mpc_parser*>(x));
}
