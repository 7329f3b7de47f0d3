// Lets a short fuzz input stand for a long structured text, so that long patterns, rules of many
// alternatives and deep nesting are reached without inputs as long as they are (which would make
// every mutation slow). The text's parts, separated by \x01, are a prefix, a part repeated n
// times, a middle, a part repeated n times and a suffix: "\x01(\x01a\x01)" nests a group n deep,
// "\x01a|\x01b" makes n + 1 alternatives. Missing parts are empty.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr char amplify_separator = '\x01';

// The first byte of a target's input asks for it with this bit; the three bytes after it give n,
// big-endian. A second bit lets the text grow to the target's large limit rather than its small
// one: long texts are slow to run, and most inputs need not be.
inline constexpr std::uint8_t amplify_bit = 0x80;
inline constexpr std::uint8_t amplify_large_bit = 0x40;
inline constexpr std::size_t amplify_header = 3;

// The text with its parts repeated, at most `limit` bytes of it (fewer repetitions when n times
// the parts would not fit).
inline std::string amplified(std::string_view text, std::size_t n, std::size_t limit) {
    std::array<std::string_view, 5> parts{};
    std::size_t k = 0;
    for (; k + 1 < parts.size(); k++) {
        const std::size_t cut = text.find(amplify_separator);
        if (cut == std::string_view::npos) {
            break;
        }
        parts[k] = text.substr(0, cut);
        text.remove_prefix(cut + 1);
    }
    parts[k] = text;
    const auto [prefix, before, middle, after, suffix] = parts;
    const std::size_t fixed = prefix.size() + middle.size() + suffix.size();
    const std::size_t each = before.size() + after.size();
    if (fixed > limit) {
        return std::string(prefix.substr(0, limit));
    }
    if (each > 0) {
        n = std::min(n, (limit - fixed) / each);
    }
    std::string out;
    out.reserve(fixed + n * each);
    out += prefix;
    for (std::size_t j = 0; j < n; j++) {
        out += before;
    }
    out += middle;
    for (std::size_t j = 0; j < n; j++) {
        out += after;
    }
    out += suffix;
    return out;
}

// The repetition count asked for by an input's header; 0 when none is asked for (or the input is
// too short to hold one).
inline std::size_t amplify_count(const std::uint8_t* data, std::size_t size) {
    if (size < 1 + amplify_header || (data[0] & amplify_bit) == 0) {
        return 0;
    }
    return (std::size_t{data[1]} << 16) | (std::size_t{data[2]} << 8) | std::size_t{data[3]};
}

// Where the rest of the input begins: after the first byte, and after the header when asked for.
inline std::size_t amplify_skip(const std::uint8_t* data, std::size_t size) {
    const std::size_t skip = 1 + ((data[0] & amplify_bit) != 0 ? amplify_header : 0);
    return std::min(skip, size);
}

// The most bytes the amplified text may have.
inline std::size_t amplify_limit(const std::uint8_t* data, std::size_t small, std::size_t large) {
    return (data[0] & amplify_large_bit) != 0 ? large : small;
}
