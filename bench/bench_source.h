// A generated source text in the interpreter's language, shared by the parser benchmarks so that
// every parser reads exactly the same bytes.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace bench_source {

// Default size of the parser benchmarks' input.
inline constexpr std::size_t default_bytes = std::size_t{10} << 20;

// At least min_bytes of text that the grammar accepts as a whole: definitions, calls, strings
// with escapes, numbers, comments, Q-expressions and the ok value, nested at most four deep
// so that the parse engine's depth bound is never near. The text is deterministic.
[[nodiscard]] inline std::string generate(std::size_t min_bytes = default_bytes) {
    std::string out;
    out.reserve(min_bytes + 1024); // no regrowth: the memory figures measure the parse alone
    char block[1024];
    for (int i = 0; out.size() < min_bytes; ++i) {
        const int n = std::snprintf(
            block,
            sizeof block,
            "; entry %d: definitions, calls and data\n"
            "(def {name%d} (\\ {x y} {if (> x y) {+ x %d.25} {join {a b} (list x y)}}))\n"
            "(print \"text %d with \\\"escapes\\\" and a\\nline break\" %d -%d.5 "
            "{nested {q 1 2} sym_%d})\n"
            "{quoted symbols and numbers %d 1 2 3 -4 5.75 ok <= >= != && || _under}\n"
            "(eval (head {(+ %d 1) (- %d 2)})) ; trailing comment\n",
            i,
            i,
            i % 1000,
            i,
            i,
            i % 97,
            i,
            i,
            i,
            i);
        out.append(block, static_cast<std::size_t>(n));
    }
    return out;
}

} // namespace bench_source
