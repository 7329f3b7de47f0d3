// Texts the end-to-end tests build their inputs and expected outputs from.
#pragma once

#include <cstddef>
#include <string>

inline std::string repeat(const std::string& s, std::size_t n) {
    std::string r;
    r.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) {
        r += s;
    }
    return r;
}

// What the reader's grammar expects where an expression may begin.
inline const std::string expr_first =
    "'-', one or more of one of '0123456789', 'o', one or more of one of "
    "'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_+-*/\\=<>!&|^', '\"', ';', "
    "'('";
