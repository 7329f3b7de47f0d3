// Ready-made constructor, destructor, apply and fold functions, and the escape tables.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "mpc_internal.h"

// --- Escape tables -------------------------------------------------------------------------

// The zero character is a real entry here, so the array is spelt out rather than taken from a
// literal whose terminator would look like one.
constexpr char mpc_escape_input_c[] = {
    '\a', '\b', '\f', '\n', '\r', '\t', '\v', '\\', '\'', '"', '\0'};
// Entries pair by index with the input table. The null ends the lookup loops, because the input
// side holds '\0' as a real entry and so has no terminator of its own.
constexpr const char* mpc_escape_output_c[] = {
    "\\a", "\\b", "\\f", "\\n", "\\r", "\\t", "\\v", "\\\\", "\\'", "\\\"", "\\0", nullptr};
static_assert(std::size(mpc_escape_input_c) == 11);
// Only the lengths are checked here, so a new escape must be put at the same index in both tables.
static_assert(std::size(mpc_escape_output_c) == std::size(mpc_escape_input_c) + 1);

// Backslash has no entry, so other sequences pass through: unescaping a\/b\n gives a/b\n, with the
// \n still two characters.
constexpr char mpc_escape_input_raw_re[] = {'/'};
constexpr const char* mpc_escape_output_raw_re[] = {"\\/", nullptr};
static_assert(std::size(mpc_escape_output_raw_re) == std::size(mpc_escape_input_raw_re) + 1);

constexpr char mpc_escape_input_raw_cstr[] = {'"'};
constexpr const char* mpc_escape_output_raw_cstr[] = {"\\\"", nullptr};
static_assert(std::size(mpc_escape_output_raw_cstr) == std::size(mpc_escape_input_raw_cstr) + 1);

constexpr char mpc_escape_input_raw_cchar[] = {'\''};
constexpr const char* mpc_escape_output_raw_cchar[] = {"\\'", nullptr};
static_assert(std::size(mpc_escape_output_raw_cchar) == std::size(mpc_escape_input_raw_cchar) + 1);

namespace {

// The single zeroed byte is the terminator, which makes this a heap text that can be freed or
// grown like the others.
[[nodiscard]] char* new_empty_text() {
    return static_cast<char*>(mpc_heap_calloc(1, 1));
}

// Gives back the unused tail of a buffer filled to `length` characters, when it can.
[[nodiscard]] char* shrink(char* text, std::size_t length) {
    // A failed realloc leaves the old block intact, so the text is still valid and is returned at
    // its larger size.
    auto* shrunk = static_cast<char*>(std::realloc(text, length + 1));
    return shrunk != nullptr ? shrunk : text;
}

// The set is fixed whatever the locale, and negative char values are fine. The terminator is not
// in it, which is what stops the scan in mpcf_strtriml.
[[nodiscard]] bool is_space(char c) {
    switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r': return true;
    default: return false;
    }
}

// Keeps the low 32 bits of strtol's result; the conversion to a signed value is modular. The
// conversion is strtoll's, which is strtol where long has 64 bits, so that the low bits are the
// same where it has 32 (where strtol would stop at LONG_MAX).
[[nodiscard]] mpc_val* text_to_int(mpc_val* x, int base) {
    if (x == nullptr) {
        return nullptr;
    }
    // Reading stops at the first character that is not a digit of the base, and no digits at all
    // gives 0. Keeping the low 32 bits turns "4294967295" into -1.
    const long long value = std::strtoll(static_cast<const char*>(x), nullptr, base);
    auto* cell = static_cast<std::int32_t*>(mpc_heap_malloc(sizeof(std::int32_t)));
    if (cell != nullptr) {
        *cell = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    }
    // The text is consumed even when no cell could be had, so the caller must not free it after a
    // null result.
    std::free(x);
    return cell;
}

// Narrowing a double beyond float's range is undefined, so overflow is made explicit: values
// that round-to-nearest would carry past FLT_MAX become infinities.
[[nodiscard]] float narrow_to_float(double d) {
    // FLT_MAX is 2^128 - 2^104, so adding 2^103 gives the midpoint between it and 2^128. A tie
    // there rounds to infinity, hence >= in the test below.
    const double overflow = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    if (std::isfinite(d) && std::fabs(d) >= overflow) {
        return d < 0 ? -HUGE_VALF : HUGE_VALF;
    }
    return static_cast<float>(d);
}

// Going through unsigned types drops the high bits without signed overflow: 2147483648 becomes
// -2147483648.
[[nodiscard]] std::int32_t wrap(std::int64_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

// Operands are widened to 64 bits so that no sum, difference or product of two 32-bit values can
// overflow before wrap cuts it down. An unknown operator yields the left operand.
[[nodiscard]] std::int32_t apply_operator(char op, std::int32_t a, std::int32_t b) {
    const auto wa = static_cast<std::int64_t>(a);
    const auto wb = static_cast<std::int64_t>(b);
    switch (op) {
    case '+': return wrap(wa + wb);
    case '-': return wrap(wa - wb);
    case '*': return wrap(wa * wb);
    case '/': return b == 0 ? 0 : wrap(wa / wb); // INT_MIN / -1 wraps back to INT_MIN
    // In 64 bits INT_MIN % -1 is simply 0. The sign follows the left operand, so -7 % 2 is -1.
    case '%': return b == 0 ? 0 : static_cast<std::int32_t>(wa % wb);
    default: return a;
    }
}

// Takes ownership of x: it is freed whether or not the new text could be made, and null passes
// straight through.
[[nodiscard]] mpc_val* escape_and_free(mpc_val* x, const char* input, const char* const* output) {
    if (x == nullptr) {
        return nullptr;
    }
    char* y = mpcf_escape_new(static_cast<const char*>(x), input, output);
    std::free(x);
    return y;
}

[[nodiscard]] mpc_val* unescape_and_free(mpc_val* x, const char* input, const char* const* output) {
    if (x == nullptr) {
        return nullptr;
    }
    char* y = mpcf_unescape_new(static_cast<const char*>(x), input, output);
    std::free(x);
    return y;
}

} // namespace

// --- Constructors and destructors ------------------------------------------------------------

mpc_val* mpcf_ctor_null() {
    return nullptr;
}

mpc_val* mpcf_ctor_str() {
    return new_empty_text();
}

// For values the parser does not own or that need no release; the value is left untouched.
void mpcf_dtor_null([[maybe_unused]] mpc_val* x) {}

// Returning null lets this serve as an apply function too, where the result replaces the freed
// value.
mpc_val* mpcf_free(mpc_val* x) {
    std::free(x);
    return nullptr;
}

// --- Conversions -----------------------------------------------------------------------------

mpc_val* mpcf_int(mpc_val* x) {
    return text_to_int(x, 10);
}

// Base 16 also accepts a 0x prefix, so "ff" and "0xff" both give 255.
mpc_val* mpcf_hex(mpc_val* x) {
    return text_to_int(x, 16);
}

mpc_val* mpcf_oct(mpc_val* x) {
    return text_to_int(x, 8);
}

mpc_val* mpcf_float(mpc_val* x) {
    if (x == nullptr) {
        return nullptr;
    }
    // strtod follows the locale's decimal point and also reads forms such as "inf" and "nan". Text
    // without a number gives 0.
    const double d = std::strtod(static_cast<const char*>(x), nullptr);
    auto* cell = static_cast<float*>(mpc_heap_malloc(sizeof(float)));
    if (cell != nullptr) {
        *cell = narrow_to_float(d);
    }
    std::free(x);
    return cell;
}

// --- Trimming --------------------------------------------------------------------------------

mpc_val* mpcf_strtriml(mpc_val* x) {
    if (x == nullptr) {
        return nullptr;
    }
    char* s = static_cast<char*>(x);
    std::size_t lead = 0;
    while (is_space(s[lead])) {
        ++lead;
    }
    if (lead > 0) {
        // The text moves to the start of its block, so the returned pointer can still be freed.
        // The ranges may overlap, hence memmove, and the extra byte carries the terminator: for "
        // ab" three bytes move.
        std::memmove(s, s + lead, std::strlen(s + lead) + 1);
    }
    return s;
}

mpc_val* mpcf_strtrimr(mpc_val* x) {
    if (x == nullptr) {
        return nullptr;
    }
    char* s = static_cast<char*>(x);
    std::size_t length = std::strlen(s);
    // The length test comes first, so an empty or all-blank text never reads before its start.
    while (length > 0 && is_space(s[length - 1])) {
        s[--length] = '\0';
    }
    return s;
}

mpc_val* mpcf_strtrim(mpc_val* x) {
    // Trimming the right end first leaves fewer bytes for the left trim to move. Null passes
    // through both.
    return mpcf_strtriml(mpcf_strtrimr(x));
}

// --- Escaping --------------------------------------------------------------------------------

char* mpcf_escape_new(const char* x, const char* input, const char* const* output) {
    const std::size_t length = std::strlen(x);
    // Every escape is two characters, so twice the length always suffices.
    auto* y = static_cast<char*>(mpc_heap_malloc(2 * length + 1));
    if (y == nullptr) {
        return nullptr;
    }
    std::size_t end = 0;
    for (std::size_t at = 0; at < length; ++at) {
        std::string_view piece(x + at, 1);
        // The first matching entry wins, and a character without one is copied as it is. The '\0'
        // entry cannot match here, since the loop stops at the text's length.
        for (std::size_t k = 0; output[k] != nullptr; ++k) {
            if (input[k] == x[at]) {
                piece = output[k];
                break;
            }
        }
        std::memcpy(y + end, piece.data(), piece.size());
        end += piece.size();
    }
    y[end] = '\0';
    // For a"b, with the quote escaped, the 7-byte buffer holds 4 characters and shrinks to 5
    // bytes.
    return shrink(y, end);
}

char* mpcf_unescape_new(const char* x, const char* input, const char* const* output) {
    // Unescaping never lengthens a text.
    auto* y = static_cast<char*>(mpc_heap_malloc(std::strlen(x) + 1));
    if (y == nullptr) {
        return nullptr;
    }
    std::size_t end = 0;
    const char* s = x;
    while (*s != '\0') {
        std::size_t k = 0;
        // Reading s[1] stays in bounds because s[0] is not the terminator. A lone backslash at the
        // end matches no entry and is copied.
        while (output[k] != nullptr && !(output[k][0] == s[0] && output[k][1] == s[1])) {
            ++k;
        }
        if (output[k] != nullptr) {
            // The zero character cannot live inside a text, so its sequence just disappears.
            if (input[k] != '\0') {
                y[end++] = input[k];
            }
            // Both characters are skipped, so an escaped backslash followed by n gives a backslash
            // and an n, not a newline.
            s += 2;
        } else {
            y[end++] = *s++;
        }
    }
    y[end] = '\0';
    return shrink(y, end);
}

mpc_val* mpcf_escape(mpc_val* x) {
    return escape_and_free(x, mpc_escape_input_c, mpc_escape_output_c);
}

mpc_val* mpcf_unescape(mpc_val* x) {
    return unescape_and_free(x, mpc_escape_input_c, mpc_escape_output_c);
}

mpc_val* mpcf_escape_regex(mpc_val* x) {
    return escape_and_free(x, mpc_escape_input_raw_re, mpc_escape_output_raw_re);
}

// Only the escaped slash is undone; the other backslash sequences stay for the regex parser to
// interpret.
mpc_val* mpcf_unescape_regex(mpc_val* x) {
    return unescape_and_free(x, mpc_escape_input_raw_re, mpc_escape_output_raw_re);
}

mpc_val* mpcf_escape_string_raw(mpc_val* x) {
    return escape_and_free(x, mpc_escape_input_raw_cstr, mpc_escape_output_raw_cstr);
}

mpc_val* mpcf_unescape_string_raw(mpc_val* x) {
    return unescape_and_free(x, mpc_escape_input_raw_cstr, mpc_escape_output_raw_cstr);
}

mpc_val* mpcf_escape_char_raw(mpc_val* x) {
    return escape_and_free(x, mpc_escape_input_raw_cchar, mpc_escape_output_raw_cchar);
}

mpc_val* mpcf_unescape_char_raw(mpc_val* x) {
    return unescape_and_free(x, mpc_escape_input_raw_cchar, mpc_escape_output_raw_cchar);
}

// --- Folds -----------------------------------------------------------------------------------

// Entries the caller did not provide read as null rather than past the end of the array.
mpc_val* mpcf_null([[maybe_unused]] int n, [[maybe_unused]] mpc_val** xs) {
    return nullptr;
}

// The other entries are not released, so this suits lists where they are null or owned elsewhere.
// mpcf_fst_free is the variant that frees them.
mpc_val* mpcf_fst(int n, mpc_val** xs) {
    mpc_require(n <= 0 || xs != nullptr, "xs");
    return n > 0 ? xs[0] : nullptr;
}

mpc_val* mpcf_snd(int n, mpc_val** xs) {
    mpc_require(n <= 0 || xs != nullptr, "xs");
    return n > 1 ? xs[1] : nullptr;
}

mpc_val* mpcf_trd(int n, mpc_val** xs) {
    mpc_require(n <= 0 || xs != nullptr, "xs");
    return n > 2 ? xs[2] : nullptr;
}

// Keeps entry x and frees the rest: with n = 3 and x = 1, entries 0 and 2 go. An x out of range
// frees them all and returns null. Entries must be plain heap blocks, as only free is called on
// them.
mpc_val* mpcf_nth_free(int n, mpc_val** xs, int x) {
    mpc_require(n <= 0 || xs != nullptr, "xs");
    for (int j = 0; j < n; ++j) {
        if (j != x) {
            std::free(xs[j]);
        }
    }
    return x >= 0 && x < n ? xs[x] : nullptr;
}

mpc_val* mpcf_fst_free(int n, mpc_val** xs) {
    return mpcf_nth_free(n, xs, 0);
}

mpc_val* mpcf_snd_free(int n, mpc_val** xs) {
    return mpcf_nth_free(n, xs, 1);
}

mpc_val* mpcf_trd_free(int n, mpc_val** xs) {
    return mpcf_nth_free(n, xs, 2);
}

mpc_val* mpcf_all_free(int n, mpc_val** xs) {
    mpc_require(n <= 0 || xs != nullptr, "xs");
    for (int j = 0; j < n; ++j) {
        std::free(xs[j]);
    }
    return nullptr;
}

// A null item, such as mpc_maybe yields, stands for the empty text.
mpc_val* mpcf_strfold(int n, mpc_val** xs) {
    mpc_require(n <= 0 || xs != nullptr, "xs");
    if (n <= 0) {
        // No items still gives a real text rather than null, so a repetition that matched nothing
        // folds to "".
        return new_empty_text();
    }
    if (n == 1 && xs[0] != nullptr) {
        return xs[0]; // already the whole text; no need to move it
    }
    const auto length_of = [](const mpc_val* x) {
        return x != nullptr ? std::strlen(static_cast<const char*>(x)) : 0;
    };
    // Adding up the lengths first means one reallocation is enough for the whole join.
    std::size_t total = 0;
    for (int j = 0; j < n; ++j) {
        total += length_of(xs[j]);
    }
    std::size_t length = length_of(xs[0]);
    // The first piece stays in place and its block grows; a null first item makes this a fresh
    // allocation. On failure xs[0] is still the old block, so it is freed with the others.
    char* joined = static_cast<char*>(mpc_heap_realloc(xs[0], total + 1));
    if (joined == nullptr) {
        mpcf_all_free(n, xs);
        return nullptr;
    }
    // Needed when xs[0] was null, as the new block is then uninitialised and no later piece might
    // write a terminator.
    joined[length] = '\0';
    xs[0] = joined;
    for (int j = 1; j < n; ++j) {
        const std::size_t piece = length_of(xs[j]);
        // Each copy brings a terminator that the next piece overwrites. For "ab", null, "c" the
        // length goes 2, 2, 3 in a 4-byte block.
        std::memcpy(joined + length, xs[j] != nullptr ? xs[j] : "", piece + 1);
        length += piece;
        std::free(xs[j]);
    }
    return joined;
}

// Expects the left number, the operator text and the right number, with both numbers in 32-bit
// cells such as mpcf_int makes.
mpc_val* mpcf_maths(int n, mpc_val** xs) {
    mpc_require(n <= 0 || xs != nullptr, "xs");
    for (int k = 0; k < n && k < 3; ++k) {
        mpc_require(xs[k] != nullptr, "xs[k]");
    }
    if (n < 3) {
        // Not an operation: keep the first cell, release whatever else came.
        for (int j = 1; j < n; ++j) {
            std::free(xs[j]);
        }
        return n > 0 ? xs[0] : nullptr;
    }
    // The left operand's cell is reused for the result, so only the operator and the right operand
    // are freed below.
    auto* result = static_cast<std::int32_t*>(xs[0]);
    // Only the first character of the operator text counts, and it must be read before that text
    // is freed.
    const char op = static_cast<const char*>(xs[1])[0];
    *result = apply_operator(op, *result, *static_cast<const std::int32_t*>(xs[2]));
    std::free(xs[1]);
    std::free(xs[2]);
    return result;
}
