// A generated CSV text shared by the CSV parser pair (combinators in csv_bench, PEGTL in
// pegtl_bench): plain and quoted fields, quoted fields with "" escapes, commas and line breaks
// inside quotes, empty fields. Both parsers compute the same summary of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace csv_source {

inline constexpr std::size_t default_bytes = std::size_t{4} << 20;

[[nodiscard]] inline std::string generate(std::size_t min_bytes = default_bytes) {
    std::string out;
    out.reserve(min_bytes + 512);
    char row[512];
    for (int i = 0; out.size() < min_bytes; ++i) {
        const int n = std::snprintf(row,
                                    sizeof row,
                                    "%d,name %d,\"quoted, with comma\",\"say \"\"hi\"\" %d\","
                                    ",%d.%02d,\"two\nlines\",plain text %d\n",
                                    i,
                                    i % 1000,
                                    i,
                                    i % 977,
                                    i % 100,
                                    i);
        out.append(row, static_cast<std::size_t>(n));
    }
    return out;
}

// What both parsers report: rows, fields and the bytes of the fields' values (escapes undone).
struct summary {
    std::uint64_t rows = 0;
    std::uint64_t fields = 0;
    std::uint64_t bytes = 0;
    bool operator==(const summary&) const = default;
};

} // namespace csv_source
