// Parser records: the constructors, named parsers, definition, release and deep copy.
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "mpc_internal.h"

namespace {

// Formatted texts are built in a work area of this size and kept at their exact length; longer
// results are cut to fit.
constexpr std::size_t format_area = 2048;

// The characters that mpc_boundary_anchor takes as part of a word. Bytes of 0x80 and above are not
// among them, so a non-ASCII letter counts as a non-word character.
constexpr std::string_view word_chars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
// 26 + 26 letters, 10 digits and the underscore make 63, so a dropped or doubled character stops
// the build.
static_assert(word_chars.size() == 63);

// A function pointer's bits as a data pointer, for printing. Some C++20 libraries lack bit_cast.
template <class To, class From>
[[nodiscard]] To bits_as(const From& from) noexcept {
    // The memcpy branch reads sizeof(To) bytes from the source, so a smaller source would be read
    // past its end.
    static_assert(sizeof(To) == sizeof(From));
#if defined(__cpp_lib_bit_cast)
    return std::bit_cast<To>(from);
#else
    To to;
    std::memcpy(&to, &from, sizeof to);
    return to;
#endif
}

// Null gives null, so a null result means failure only when s was not null; callers test for both.
[[nodiscard]] char* copy_text(const char* s) {
    return mpc_heap_text(s);
}

// The caller starts and ends va. The result is null only when the heap copy fails, as a format
// error gives an empty text instead.
[[nodiscard, gnu::format(printf, 1, 0)]] char* format_text(const char* fmt, va_list va) {
    char area[format_area];
    // vsnprintf returns the length the full text would have had, so a long result is not an error
    // here: 3000 characters are kept as the first 2047 and a terminator.
    const int written = std::vsnprintf(area, sizeof area, fmt, va);
    if (written < 0) {
        area[0] = '\0';
    }
    return copy_text(area);
}

// The record comes zeroed from mpc_undefined, so it is anonymous and its pointers are null. A
// constructor that stops halfway can therefore release it without meeting stray pointers.
[[nodiscard]] mpc_parser* make(mpc_kind kind) {
    mpc_parser* p = mpc_undefined();
    if (p != nullptr) {
        p->type = kind;
    }
    return p;
}

// A constructor's result, or, when a part of it could not be had (p, or the text it needed, is
// null), null: what it was given is released then, so nothing leaks.
[[nodiscard]] mpc_parser* made(mpc_parser* p, bool whole = true) {
    // mpc_soft_delete also releases the child already stored in p, so a constructor has to store
    // its child before it calls this with whole false.
    if (p != nullptr && !whole) {
        mpc_soft_delete(p);
        return nullptr;
    }
    return p;
}

// The same for a constructor with one child whose record could not be made.
[[nodiscard]] mpc_parser* made_over(mpc_parser* p, mpc_parser* child) {
    if (p == nullptr) {
        // A named child survives this, since mpc_soft_delete leaves retained parsers alone.
        mpc_soft_delete(child);
    }
    return p;
}

// p inside an expect parser with the text, or null when p is null (it could not be made).
[[nodiscard]] mpc_parser* wrapped(mpc_parser* p, const char* expected) {
    return p != nullptr ? mpc_expect(p, expected) : nullptr;
}

// Takes the list by address: where va_list is a plain pointer (32-bit targets), a copy handed to
// a function would leave the caller's list at the first parser, and the destructors after the
// parsers would be read from the wrong arguments.
[[nodiscard]] mpc_parser** take_parsers(int n, va_list* va) {
    // Null here means no parsers were asked for, not a failure, so callers look at n to tell the
    // two apart.
    if (n <= 0) {
        return nullptr;
    }
    auto* ps = static_cast<mpc_parser**>(
        mpc_heap_malloc(sizeof(mpc_parser*) * static_cast<std::size_t>(n)));
    for (int k = 0; k < n; ++k) {
        mpc_parser* q = va_arg(*va, mpc_parser*);
        if (ps != nullptr) {
            ps[k] = q;
        } else {
            // The arguments are read even without an array: the parsers were handed over and must
            // be released, and the list must end up just past them.
            mpc_soft_delete(q);
        }
    }
    return ps;
}

[[nodiscard]] bool is_word_char(char c) {
    return c != '\0' && word_chars.find(c) != std::string_view::npos;
}

// Parsers waiting to be released, linked through their name field, whose text goes first: a graph
// of any depth is released with no call stack per level and no memory beyond its own.
class release_list {
  public:
    // Named parsers (and null ones) are left to their owners.
    void add(mpc_parser* p) noexcept {
        if (p == nullptr || p->retained != 0) {
            return;
        }
        // The text has to be freed before the link overwrites the field, or it would be lost. From
        // here until take() the field holds a record's address and must not be used as a name.
        std::free(p->name);
        p->name = reinterpret_cast<char*>(head_);
        head_ = p;
    }
    [[nodiscard]] mpc_parser* take() noexcept {
        mpc_parser* p = head_;
        if (p != nullptr) {
            head_ = reinterpret_cast<mpc_parser*>(p->name);
            // Clears the link, so the record leaves the list with no name and its caller has just
            // the record itself to free.
            p->name = nullptr;
        }
        return p;
    }

  private:
    // The parser added last, which is taken first; null when the list is empty.
    mpc_parser* head_ = nullptr;
};

// Releases what p's kind owns; its anonymous children go on the list.
void release_data(mpc_parser* p, release_list& children) {
    // This comes before the switch because the children of an OR or AND are read from the array
    // that the switch frees. The list holds the parsers themselves, so it does not need the array
    // afterwards.
    for (mpc_parser* c : mpc_children(p)) {
        children.add(c);
    }
    mpc_pdata& d = p->data;
    switch (p->type) {
    case MPC_TYPE_FAIL: std::free(d.fail.message); return;
    case MPC_TYPE_ONEOF:
    case MPC_TYPE_NONEOF:
    case MPC_TYPE_STRING: std::free(d.text.text); return;
    case MPC_TYPE_EXPECT: std::free(d.expect.expected); return;
    case MPC_TYPE_OR: std::free(d.or_.parsers); return;
    // With fewer than two parsers dtors is null, and freeing null does nothing.
    case MPC_TYPE_AND:
        std::free(d.and_.parsers);
        std::free(d.and_.dtors);
        return;
    case MPC_TYPE_CHECK: std::free(d.check.message); return;
    case MPC_TYPE_CHECK_WITH: std::free(d.check_with.message); return;
    // These kinds own no text or array. A lifted value or a pointer kept for a callback is not
    // released with the parser.
    case MPC_TYPE_APPLY:
    case MPC_TYPE_APPLY_TO:
    case MPC_TYPE_PREDICTIVE:
    case MPC_TYPE_NOT:
    case MPC_TYPE_MAYBE:
    case MPC_TYPE_MANY:
    case MPC_TYPE_MANY1:
    case MPC_TYPE_COUNT:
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

// A copy of src's record with texts and arrays of its own; its children are still src's, for
// the caller to replace. Null when memory runs out.
[[nodiscard]] mpc_parser* copy_record(const mpc_parser* src) {
    mpc_parser* p = mpc_undefined();
    if (p == nullptr) {
        return nullptr;
    }
    p->retained = src->retained;
    p->type = src->type;
    // A plain copy first, so the owned pointers are still the source's. The switch below replaces
    // each of them, with null if a copy fails, so releasing the new record cannot free the
    // source's texts or arrays.
    p->data = src->data;
    p->name = copy_text(src->name);
    mpc_pdata& d = p->data;
    const auto copy_array = [](auto* array, int n) -> decltype(array) {
        // An empty array is copied as null, which mpc_children takes as no children.
        if (array == nullptr || n <= 0) {
            return nullptr;
        }
        const std::size_t size = sizeof *array * static_cast<std::size_t>(n);
        auto* c = static_cast<decltype(array)>(mpc_heap_malloc(size));
        if (c != nullptr) {
            std::memcpy(c, array, size);
        }
        return c;
    };
    switch (p->type) {
    case MPC_TYPE_FAIL: d.fail.message = copy_text(d.fail.message); break;
    case MPC_TYPE_ONEOF:
    case MPC_TYPE_NONEOF:
    case MPC_TYPE_STRING: d.text.text = copy_text(d.text.text); break;
    case MPC_TYPE_EXPECT: d.expect.expected = copy_text(d.expect.expected); break;
    case MPC_TYPE_OR: d.or_.parsers = copy_array(d.or_.parsers, d.or_.count); break;
    case MPC_TYPE_AND:
        d.and_.parsers = copy_array(d.and_.parsers, d.and_.count);
        // There is one destructor fewer than there are parsers: 3 parsers have 2, and a single
        // parser has none, which copy_array turns into null.
        d.and_.dtors = copy_array(d.and_.dtors, d.and_.count - 1);
        break;
    case MPC_TYPE_CHECK: d.check.message = copy_text(d.check.message); break;
    case MPC_TYPE_CHECK_WITH: d.check_with.message = copy_text(d.check_with.message); break;
    case MPC_TYPE_APPLY:
    case MPC_TYPE_APPLY_TO:
    case MPC_TYPE_PREDICTIVE:
    case MPC_TYPE_NOT:
    case MPC_TYPE_MAYBE:
    case MPC_TYPE_MANY:
    case MPC_TYPE_MANY1:
    case MPC_TYPE_COUNT:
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
    case MPC_TYPE_EOI: break;
    }
    // The record may still lack a text or an array whose copy failed. mpc_copy finds that out from
    // its memory watch at the end, not from this result.
    return p;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Primitives and combinators
// ---------------------------------------------------------------------------------------------

mpc_parser* mpc_pass() {
    return make(MPC_TYPE_PASS);
}

mpc_parser* mpc_fail(const char* message) {
    mpc_require(message != nullptr, "message");
    mpc_parser* p = make(MPC_TYPE_FAIL);
    if (p == nullptr) {
        return nullptr;
    }
    p->data.fail.message = copy_text(message);
    // A null message is kept as null if mpc_require lets it through; a failed copy of a real
    // message makes the result null.
    return made(p, message == nullptr || p->data.fail.message != nullptr);
}

mpc_parser* mpc_failf(const char* fmt, ...) {
    mpc_require(fmt != nullptr, "fmt");
    mpc_parser* p = make(MPC_TYPE_FAIL);
    if (p == nullptr) {
        return nullptr;
    }
    va_list va;
    va_start(va, fmt);
    // The text is formatted once, here, so arguments behind pointers need not outlive the call.
    p->data.fail.message = format_text(fmt, va);
    va_end(va);
    return made(p, p->data.fail.message != nullptr);
}

mpc_parser* mpc_lift(mpc_ctor_fn f) {
    mpc_parser* p = make(MPC_TYPE_LIFT);
    if (p == nullptr) {
        return nullptr;
    }
    p->data.lift.ctor = f;
    return p;
}

mpc_parser* mpc_lift_val(mpc_val* x) {
    mpc_parser* p = make(MPC_TYPE_LIFT_VAL);
    if (p == nullptr) {
        return nullptr;
    }
    // The pointer is stored as it is. release_data does not free it, and a copied parser holds the
    // same one.
    p->data.lift.value = x;
    return p;
}

mpc_parser* mpc_anchor(mpc_anchor_fn f) {
    mpc_parser* p = make(MPC_TYPE_ANCHOR);
    if (p == nullptr) {
        return nullptr;
    }
    p->data.anchor.anchor = f;
    // The result is the expect parser around the anchor, not the anchor record itself.
    return wrapped(p, "anchor");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
mpc_parser* mpc_state() {
    return make(MPC_TYPE_STATE);
}
#pragma GCC diagnostic pop

mpc_parser* mpc_expect(mpc_parser* a, const char* expected) {
    mpc_require(expected != nullptr, "expected");
    mpc_parser* p = make(MPC_TYPE_EXPECT);
    if (p == nullptr) {
        // The child was handed over with the call, so it is released even though no parser could
        // be built to hold it.
        return made_over(p, a);
    }
    // Stored before the text is copied, so that made() reaches the child through p if the copy
    // fails.
    p->data.expect.parser = a;
    p->data.expect.expected = copy_text(expected);
    return made(p, expected == nullptr || p->data.expect.expected != nullptr);
}

mpc_parser* mpc_expectf(mpc_parser* a, const char* fmt, ...) {
    mpc_require(fmt != nullptr, "fmt");
    mpc_parser* p = make(MPC_TYPE_EXPECT);
    if (p == nullptr) {
        return made_over(p, a);
    }
    p->data.expect.parser = a;
    va_list va;
    va_start(va, fmt);
    // Text beyond the format area is cut, which shortens the message without affecting what the
    // child matches.
    p->data.expect.expected = format_text(fmt, va);
    va_end(va);
    return made(p, p->data.expect.expected != nullptr);
}

mpc_parser* mpc_any() {
    return wrapped(make(MPC_TYPE_ANY), "any character");
}

mpc_parser* mpc_char(char c) {
    mpc_parser* p = make(MPC_TYPE_CHAR);
    if (p == nullptr) {
        return nullptr;
    }
    p->data.char_.ch = c;
    // mpc_char('a') returns an expect parser with the text 'a' in quotes, and the character parser
    // is its child. If the expect record or its text cannot be made, mpc_expectf releases p.
    return mpc_expectf(p, "'%c'", c);
}

mpc_parser* mpc_range(char lo, char hi) {
    mpc_parser* p = make(MPC_TYPE_RANGE);
    if (p == nullptr) {
        return nullptr;
    }
    p->data.range.lo = lo;
    p->data.range.hi = hi;
    // For 'a' and 'z' the text reads: character between 'a' and 'z'.
    return mpc_expectf(p, "character between '%c' and '%c'", lo, hi);
}

mpc_parser* mpc_oneof(const char* set) {
    mpc_require(set != nullptr, "set");
    mpc_parser* p = make(MPC_TYPE_ONEOF);
    if (p == nullptr) {
        return nullptr;
    }
    p->data.text.text = copy_text(set);
    // Tested before the wrapping, because mpc_expectf checks just its own allocations and would
    // return a parser without its set.
    if (p->data.text.text == nullptr && set != nullptr) {
        return made(p, false);
    }
    // A long set is cut in this message, but the copy in p that belongs to the parser is whole.
    return mpc_expectf(p, "one of '%s'", set);
}

mpc_parser* mpc_noneof(const char* set) {
    mpc_require(set != nullptr, "set");
    mpc_parser* p = make(MPC_TYPE_NONEOF);
    if (p == nullptr) {
        return nullptr;
    }
    // The parser keeps its own copy, so the caller may change or free set after the call.
    p->data.text.text = copy_text(set);
    if (p->data.text.text == nullptr && set != nullptr) {
        return made(p, false);
    }
    return mpc_expectf(p, "none of '%s'", set);
}

mpc_parser* mpc_satisfy(mpc_satisfy_fn f) {
    mpc_parser* p = make(MPC_TYPE_SATISFY);
    if (p == nullptr) {
        return nullptr;
    }
    p->data.satisfy.pred = f;
    // %p needs a void pointer, and a function pointer has no portable conversion to one, so its
    // bits are carried over.
    return mpc_expectf(p, "character satisfying function %p", bits_as<void*>(f));
}

mpc_parser* mpc_string(const char* s) {
    mpc_require(s != nullptr, "s");
    mpc_parser* p = make(MPC_TYPE_STRING);
    if (p == nullptr) {
        return nullptr;
    }
    // An empty string is copied like any other; a null result for a non-null s means that memory
    // ran out.
    p->data.text.text = copy_text(s);
    if (p->data.text.text == nullptr && s != nullptr) {
        return made(p, false);
    }
    return mpc_expectf(p, "\"%s\"", s);
}

mpc_parser* mpc_apply(mpc_parser* a, mpc_apply_fn f) {
    mpc_parser* p = make(MPC_TYPE_APPLY);
    if (p == nullptr) {
        return made_over(p, a);
    }
    // A null child is stored as it is; releasing or copying the parser later skips it.
    p->data.apply.parser = a;
    p->data.apply.apply = f;
    return p;
}

mpc_parser* mpc_apply_to(mpc_parser* a, mpc_apply_to_fn f, void* x) {
    mpc_parser* p = make(MPC_TYPE_APPLY_TO);
    if (p == nullptr) {
        return made_over(p, a);
    }
    p->data.apply_to.parser = a;
    p->data.apply_to.apply_to = f;
    // x stays the caller's: it is not freed with the parser, and mpc_copy gives the copy the same
    // pointer, so it has to outlive both.
    p->data.apply_to.apply_data = x;
    return p;
}

mpc_parser* mpc_check(mpc_parser* a, mpc_dtor_fn d, mpc_check_fn f, const char* e) {
    mpc_require(e != nullptr, "e");
    mpc_parser* p = make(MPC_TYPE_CHECK);
    if (p == nullptr) {
        return made_over(p, a);
    }
    p->data.check.parser = a;
    p->data.check.dtor = d;
    p->data.check.check = f;
    // The copy is made last, when a is already in the record, so a failure releases a along with
    // p.
    p->data.check.message = copy_text(e);
    return made(p, e == nullptr || p->data.check.message != nullptr);
}

mpc_parser*
mpc_check_with(mpc_parser* a, mpc_dtor_fn d, mpc_check_with_fn f, void* x, const char* e) {
    mpc_require(e != nullptr, "e");
    mpc_parser* p = make(MPC_TYPE_CHECK_WITH);
    if (p == nullptr) {
        return made_over(p, a);
    }
    p->data.check_with.parser = a;
    p->data.check_with.dtor = d;
    p->data.check_with.check = f;
    // Borrowed like the data of mpc_apply_to: neither freed nor duplicated with the parser.
    p->data.check_with.check_data = x;
    p->data.check_with.message = copy_text(e);
    return made(p, e == nullptr || p->data.check_with.message != nullptr);
}

mpc_parser* mpc_checkf(mpc_parser* a, mpc_dtor_fn d, mpc_check_fn f, const char* fmt, ...) {
    mpc_require(fmt != nullptr, "fmt");
    mpc_parser* p = make(MPC_TYPE_CHECK);
    if (p == nullptr) {
        return made_over(p, a);
    }
    p->data.check.parser = a;
    p->data.check.dtor = d;
    p->data.check.check = f;
    va_list va;
    va_start(va, fmt);
    // The formatted text is the parser's own and goes with it in release_data, just like the plain
    // copy in mpc_check.
    p->data.check.message = format_text(fmt, va);
    va_end(va);
    return made(p, p->data.check.message != nullptr);
}

mpc_parser*
mpc_check_withf(mpc_parser* a, mpc_dtor_fn d, mpc_check_with_fn f, void* x, const char* fmt, ...) {
    mpc_require(fmt != nullptr, "fmt");
    mpc_parser* p = make(MPC_TYPE_CHECK_WITH);
    if (p == nullptr) {
        return made_over(p, a);
    }
    p->data.check_with.parser = a;
    p->data.check_with.dtor = d;
    p->data.check_with.check = f;
    p->data.check_with.check_data = x;
    va_list va;
    va_start(va, fmt);
    // As in mpc_checkf, the text may be cut to the format area, and a null result here means that
    // its heap copy failed.
    p->data.check_with.message = format_text(fmt, va);
    va_end(va);
    return made(p, p->data.check_with.message != nullptr);
}

mpc_parser* mpc_predictive(mpc_parser* a) {
    mpc_parser* p = make(MPC_TYPE_PREDICTIVE);
    if (p == nullptr) {
        return made_over(p, a);
    }
    // No text is needed, so once the record exists nothing else can fail.
    p->data.predictive.parser = a;
    return p;
}

mpc_parser* mpc_not_lift(mpc_parser* a, mpc_dtor_fn da, mpc_ctor_fn lf) {
    mpc_parser* p = make(MPC_TYPE_NOT);
    if (p == nullptr) {
        return made_over(p, a);
    }
    p->data.not_.parser = a;
    p->data.not_.dtor = da;
    p->data.not_.ctor = lf;
    return p;
}

mpc_parser* mpc_not(mpc_parser* a, mpc_dtor_fn da) {
    // With mpcf_ctor_null as the constructor, the caller needs to give no value of its own.
    return mpc_not_lift(a, da, mpcf_ctor_null);
}

mpc_parser* mpc_maybe_lift(mpc_parser* a, mpc_ctor_fn lf) {
    mpc_parser* p = make(MPC_TYPE_MAYBE);
    if (p == nullptr) {
        return made_over(p, a);
    }
    // This kind shares the not_ fields with MPC_TYPE_NOT, and mpc_children reads both the same
    // way. Its dtor stays null from the zeroed record.
    p->data.not_.parser = a;
    p->data.not_.ctor = lf;
    return p;
}

mpc_parser* mpc_maybe(mpc_parser* a) {
    return mpc_maybe_lift(a, mpcf_ctor_null);
}

mpc_parser* mpc_many(mpc_fold_fn f, mpc_parser* a) {
    mpc_parser* p = make(MPC_TYPE_MANY);
    if (p == nullptr) {
        return made_over(p, a);
    }
    // The dtor field stays null until mpc_repeat_dtor sets it.
    p->data.repeat.fold = f;
    p->data.repeat.parser = a;
    return p;
}

mpc_parser* mpc_many1(mpc_fold_fn f, mpc_parser* a) {
    mpc_parser* p = make(MPC_TYPE_MANY1);
    if (p == nullptr) {
        return made_over(p, a);
    }
    // Same fields as mpc_many; the type alone tells the two apart.
    p->data.repeat.fold = f;
    p->data.repeat.parser = a;
    return p;
}

mpc_parser* mpc_repeat_dtor(mpc_parser* repetition, mpc_dtor_fn dtor) {
    // Other kinds and null come back unchanged, so the result of a failed mpc_many can be passed
    // straight in. A counted repetition gets its destructor from mpc_count instead.
    if (repetition != nullptr &&
        (repetition->type == MPC_TYPE_MANY || repetition->type == MPC_TYPE_MANY1)) {
        repetition->data.repeat.dtor = dtor;
    }
    return repetition;
}

mpc_parser* mpc_count(int n, mpc_fold_fn f, mpc_parser* a, mpc_dtor_fn da) {
    mpc_parser* p = make(MPC_TYPE_COUNT);
    if (p == nullptr) {
        return made_over(p, a);
    }
    // n is stored as given, with no range check here.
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
    // Without a record the alternatives are released, as they are without an array for them.
    mpc_parser** ps = take_parsers(p != nullptr ? n : 0, &va);
    // Runs only without a record. take_parsers was then asked for none and read nothing, so the
    // list still stands at the first parser.
    for (int k = 0; p == nullptr && k < n; ++k) {
        mpc_soft_delete(va_arg(va, mpc_parser*));
    }
    va_end(va);
    if (p == nullptr) {
        return nullptr;
    }
    // The count follows the array, so a record without one never claims entries.
    p->data.or_.count = ps != nullptr ? n : 0;
    p->data.or_.parsers = ps;
    // With n of 0 or less the result is an OR without alternatives, not a failure.
    return made(p, n <= 0 || ps != nullptr);
}

mpc_parser* mpc_and(int n, mpc_fold_fn f, ...) {
    va_list va;
    va_start(va, f);
    mpc_parser* p = make(MPC_TYPE_AND);
    // The list goes by address so that it stands at the first destructor afterwards. In mpc_and(3,
    // f, a, b, c, da, db), this reads a, b and c, and the loop below reads da and db.
    mpc_parser** ps = take_parsers(p != nullptr ? n : 0, &va);
    for (int k = 0; p == nullptr && k < n; ++k) {
        mpc_soft_delete(va_arg(va, mpc_parser*));
    }
    mpc_dtor_fn* ds = nullptr;
    // The last parser has no destructor, so n of 1 needs no array and ds stays null.
    if (p != nullptr && n > 1) {
        ds = static_cast<mpc_dtor_fn*>(
            mpc_heap_malloc(sizeof(mpc_dtor_fn) * static_cast<std::size_t>(n - 1)));
        for (int k = 0; ds != nullptr && k < n - 1; ++k) {
            ds[k] = va_arg(va, mpc_dtor_fn);
        }
    }
    va_end(va);
    if (p == nullptr) {
        return nullptr;
    }
    // A negative n is stored as 0, so later walks and copies see an empty sequence.
    p->data.and_.count = n > 0 ? n : 0;
    p->data.and_.fold = f;
    p->data.and_.parsers = ps;
    p->data.and_.dtors = ds;
    // Without ps, take_parsers has already released the parsers, and made() frees the record and
    // ds. Without ds, the parsers are in the record and made() releases them with it.
    if ((n > 0 && ps == nullptr) || (n > 1 && ds == nullptr)) {
        // release_data walks count entries of parsers, so an array it lacks is not walked
        if (ps == nullptr) {
            p->data.and_.count = 0;
        }
        return made(p, false);
    }
    return p;
}

mpc_parser* mpc_soi() {
    return wrapped(make(MPC_TYPE_SOI), "start of input");
}

mpc_parser* mpc_eoi() {
    return wrapped(make(MPC_TYPE_EOI), "end of input");
}

int mpc_boundary_anchor(char prev, char next) {
    // A NUL on either side counts as a boundary whatever the other character is.
    if (prev == '\0' || next == '\0') {
        return 1;
    }
    // A boundary lies where a word character meets a non-word one: 'a' and ' ' give 1, while 'a'
    // and 'b', or ' ' and '-', give 0.
    return is_word_char(prev) != is_word_char(next) ? 1 : 0;
}

// The answer depends on prev alone; next is there to fit the anchor function type.
int mpc_boundary_newline_anchor(char prev, [[maybe_unused]] char next) {
    return prev == '\n' ? 1 : 0;
}

mpc_parser* mpc_boundary() {
    // mpc_anchor has already put its own expect around the anchor, so this adds a second, outer
    // one with the more exact text. A null from mpc_anchor passes through.
    return wrapped(mpc_anchor(mpc_boundary_anchor), "word boundary");
}

mpc_parser* mpc_boundary_newline() {
    return wrapped(mpc_anchor(mpc_boundary_newline_anchor), "start of newline");
}

// ---------------------------------------------------------------------------------------------
// Named parsers and lifetime
// ---------------------------------------------------------------------------------------------

mpc_parser* mpc_undefined() {
    // Zeroed memory matters: retained is 0, which makes the parser anonymous, and the name and
    // owned pointers are null until a constructor fills them.
    return static_cast<mpc_parser*>(mpc_heap_calloc(1, sizeof(mpc_parser)));
}

mpc_parser* mpc_new(const char* name) {
    mpc_require(name != nullptr, "name");
    mpc_parser* p = mpc_undefined();
    if (p == nullptr) {
        return nullptr;
    }
    // Marks the parser as named. Soft deletion, release through a parent and mpc_copy all leave it
    // alone, so it lives until mpc_delete or mpc_cleanup, and other parsers may refer to it
    // freely, even in cycles.
    p->retained = 1;
    p->name = copy_text(name);
    if (p->name == nullptr) {
        // Nothing but the record exists yet, so a plain free is enough.
        std::free(p);
        return nullptr;
    }
    return p;
}

char* mpc_heap_text(const char* s) noexcept {
    if (s == nullptr) {
        return nullptr;
    }
    // The terminator is counted and copied with the text.
    const std::size_t n = std::strlen(s) + 1;
    auto* c = static_cast<char*>(mpc_heap_malloc(n));
    if (c != nullptr) {
        std::memcpy(c, s, n);
    }
    return c;
}

// The span refers to the slots in the record or its array, not to copies, so mpc_copy can replace
// children through it. It is valid while the record lives and its array is not freed, and its
// entries may be null.
std::span<mpc_parser*> mpc_children(mpc_parser* p) noexcept {
    mpc_pdata& d = p->data;
    switch (p->type) {
    case MPC_TYPE_EXPECT: return {&d.expect.parser, 1};
    case MPC_TYPE_APPLY: return {&d.apply.parser, 1};
    case MPC_TYPE_APPLY_TO: return {&d.apply_to.parser, 1};
    case MPC_TYPE_PREDICTIVE: return {&d.predictive.parser, 1};
    case MPC_TYPE_NOT:
    case MPC_TYPE_MAYBE: return {&d.not_.parser, 1};
    case MPC_TYPE_MANY:
    case MPC_TYPE_MANY1:
    case MPC_TYPE_COUNT: return {&d.repeat.parser, 1};
    case MPC_TYPE_CHECK: return {&d.check.parser, 1};
    case MPC_TYPE_CHECK_WITH: return {&d.check_with.parser, 1};
    case MPC_TYPE_OR:
        // A null array with a positive count can come from copy_record when memory ran out; it is
        // taken as no children.
        if (d.or_.parsers == nullptr || d.or_.count <= 0) {
            return {};
        }
        return {d.or_.parsers, static_cast<std::size_t>(d.or_.count)};
    case MPC_TYPE_AND:
        if (d.and_.parsers == nullptr || d.and_.count <= 0) {
            return {};
        }
        return {d.and_.parsers, static_cast<std::size_t>(d.and_.count)};
    case MPC_TYPE_UNDEFINED:
    case MPC_TYPE_PASS:
    case MPC_TYPE_FAIL:
    case MPC_TYPE_LIFT:
    case MPC_TYPE_LIFT_VAL:
    case MPC_TYPE_ANCHOR:
    case MPC_TYPE_STATE:
    case MPC_TYPE_ANY:
    case MPC_TYPE_CHAR:
    case MPC_TYPE_ONEOF:
    case MPC_TYPE_NONEOF:
    case MPC_TYPE_RANGE:
    case MPC_TYPE_SATISFY:
    case MPC_TYPE_STRING:
    case MPC_TYPE_SOI:
    case MPC_TYPE_EOI: return {};
    }
    return {};
}

// With force 0 an anonymous parser goes completely and a named one is left alone. With any other
// force the contents go even from a named parser, but the record and its name stay for the caller.
void mpc_undefine_unretained(mpc_parser* p, int force) {
    if (p == nullptr || (p->retained != 0 && force == 0)) {
        return;
    }
    release_list waiting;
    // Anonymous children are owned through a single parent: one reachable from two places would be
    // put on the list, and freed, twice.
    release_data(p, waiting);
    if (force == 0) {
        std::free(p->name);
        std::free(p);
    }
    // Releasing q may add its own children, so the loop ends when the whole anonymous graph is
    // gone. take() cleared the name, so the record is all that is left to free.
    while (mpc_parser* q = waiting.take()) {
        release_data(q, waiting);
        std::free(q);
    }
}

mpc_parser* mpc_undefine(mpc_parser* p) {
    if (p == nullptr) {
        return nullptr;
    }
    mpc_undefine_unretained(p, 1);
    // The contents were freed above but the fields still point to them. Resetting both makes a
    // second undefine or a later delete harmless, while name and retained stay so that the parser
    // can be defined again.
    p->type = MPC_TYPE_UNDEFINED;
    p->data = mpc_pdata{};
    return p;
}

namespace {

// mpc_define(p, p): p's definition is p itself, a parser that runs itself and so fails at the
// recursion limit. Whatever p held before is released, as nothing else refers to it.
void define_as_itself(mpc_parser* p) {
    if (p->retained == 0) { // an anonymous p cannot be defined, as for any other definition
        mpc_parser* f = mpc_failf("Attempt to assign to Unretained Parser!");
        mpc_undefine_unretained(p, 1);
        p->type = f != nullptr ? f->type : MPC_TYPE_UNDEFINED;
        // The message now belongs to p, so just the record of f is freed below. Without memory for
        // f, p ends up undefined instead.
        p->data = f != nullptr ? f->data : mpc_pdata{};
        std::free(f);
        return;
    }
    // Allocated before anything is released, so that running out of memory leaves the old
    // definition in place.
    auto* self = static_cast<mpc_parser**>(mpc_heap_malloc(sizeof(mpc_parser*)));
    if (self == nullptr) {
        return;
    }
    mpc_undefine(p);
    self[0] = p;
    // An OR with itself as its one alternative. Release does not loop on it, because p is named
    // and release_list skips named parsers.
    p->type = MPC_TYPE_OR;
    p->data.or_.count = 1;
    p->data.or_.parsers = self;
}

} // namespace

mpc_parser* mpc_define(mpc_parser* p, mpc_parser* a) {
    if (p == nullptr || a == nullptr) { // one of them could not be made: nothing is defined
        if (a != p) {
            // The definition was handed over, so an anonymous one is released when p is missing.
            // If a is the null one, this does nothing.
            mpc_soft_delete(a);
        }
        return p;
    }
    // Must come before the rest, which ends by freeing the record of a and would free p with it.
    if (p == a) {
        define_as_itself(p);
        return p;
    }
    if (p->retained != 0) {
        // Moves the definition instead of copying it: the texts, arrays and children of a now
        // belong to p, and only the empty shell of a is freed at the end. The earlier type and
        // data of p are overwritten, so p should be undefined at this point.
        p->type = a->type;
        p->data = a->data;
    } else {
        // The definition has nowhere to go: it is released rather than leaked.
        mpc_parser* f = mpc_failf("Attempt to assign to Unretained Parser!");
        // Releases what a owns but keeps its record, which the free below takes in both branches.
        mpc_undefine_unretained(a, 1);
        p->type = f != nullptr ? f->type : MPC_TYPE_UNDEFINED;
        p->data = f != nullptr ? f->data : mpc_pdata{};
        std::free(f);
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
            // Forced release leaves the record and its name, which are freed next. An undefined
            // parser owns nothing more, so the call is skipped for it.
            mpc_undefine_unretained(p, 1);
        }
        std::free(p->name);
        std::free(p);
    } else {
        // An anonymous parser goes with its name and its anonymous children in this one call.
        mpc_undefine_unretained(p, 0);
    }
}

void mpc_soft_delete(mpc_parser* p) {
    // Null and named parsers are left as they are, so constructors can call this on whatever they
    // were given.
    mpc_undefine_unretained(p, 0);
}

void mpc_cleanup(int n, ...) {
    if (n <= 0) {
        return;
    }
    // Read twice rather than collected, so that no memory is needed to free memory.
    va_list va;
    va_start(va, n);
    va_list again;
    // The copy is taken before the first pass uses up the list.
    va_copy(again, va);
    // All definitions go before any record is freed. Parsers may refer to each other, and
    // releasing one reads the retained field of its children, which must still exist. A parser
    // named twice is already undefined the second time, so nothing is freed twice.
    for (int k = 0; k < n; ++k) {
        mpc_undefine(va_arg(va, mpc_parser*));
    }
    va_end(va);
    // A parser named twice is deleted once: each is compared with the ones before it.
    va_list seen;
    for (int k = 0; k < n; ++k) {
        mpc_parser* p = va_arg(again, mpc_parser*);
        bool repeated = false;
        // Restarted for each parser so that the comparison begins at the first argument again. It
        // compares addresses alone and does not look into parsers already deleted.
        va_start(seen, n);
        for (int j = 0; j < k && !repeated; ++j) {
            repeated = va_arg(seen, mpc_parser*) == p;
        }
        va_end(seen);
        if (!repeated) {
            mpc_delete(p);
        }
    }
    va_end(again);
}

mpc_parser* mpc_copy(mpc_parser* a) {
    // A named parser is shared rather than copied, so the result may be a itself and the caller
    // must not take it for a separate parser.
    if (a == nullptr || a->retained != 0) {
        return a;
    }
    // Set up before the first allocation, so that it covers the failed copies of texts and arrays
    // that copy_record does not report.
    const mpc_memory_watch watch;
    mpc_parser* root = copy_record(a);
    if (root == nullptr) {
        return nullptr;
    }
    // Slots of the copy that still hold a child of the source, which a copy of it replaces: no
    // call stack per level, whatever the depth. Once memory runs out the slots left are emptied,
    // so that the copy can always be released.
    bool whole = true;
    std::vector<mpc_parser**> waiting;
    const auto wait_for_children = [&](mpc_parser* p) {
        // Taken by reference because the address of the slot itself is kept. Records and arrays of
        // the copy do not move, so the address stays good while it waits.
        for (mpc_parser*& c : mpc_children(p)) {
            if (c == nullptr || c->retained != 0) {
                continue; // named parsers are shared by the source and the copy
            }
            if (whole) {
                try {
                    waiting.push_back(&c);
                    continue;
                } catch (const std::bad_alloc&) {
                    // The vector's own failure is reported here so that the check of the watch at
                    // the end covers it too.
                    mpc_out_of_memory();
                    whole = false;
                }
            }
            // Left as it was, the slot would still point to a child of the source, and releasing
            // the unfinished copy would free it there.
            c = nullptr;
        }
    };
    wait_for_children(root);
    while (!waiting.empty()) {
        mpc_parser** slot = waiting.back();
        // The slot is taken off first, because wait_for_children may push onto the same vector.
        waiting.pop_back();
        *slot = whole ? copy_record(*slot) : nullptr;
        if (*slot == nullptr) {
            // From here on the remaining slots are emptied one by one instead of being filled, so
            // the loop still runs to its end.
            whole = false;
            continue;
        }
        wait_for_children(*slot);
    }
    if (watch.ran_out()) { // a copy without all its parts is no copy; the parts made go
        // Each slot now holds null, a named parser or a record of the copy, so this frees nothing
        // that belongs to the source.
        mpc_soft_delete(root);
        return nullptr;
    }
    return root;
}

void mpcf_parser_delete(mpc_val* x) {
    // Lets a parser that is itself a parse result be released where a value destructor is called
    // for; x must be a parser or null. This one deletes named parsers too.
    mpc_delete(static_cast<mpc_parser*>(x));
}

void mpcf_parser_soft_delete(mpc_val* x) {
    // As above, but a named parser survives, which suits results that may refer to parsers owned
    // elsewhere.
    mpc_soft_delete(static_cast<mpc_parser*>(x));
}
