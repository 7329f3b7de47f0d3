// Texts the end-to-end tests build their inputs and expected outputs from.
#pragma once

#include <cstddef>
#include <string>

#include "version.h"

// The line vorx starts with, and the text it makes of it on standard output.
inline const std::string banner_line = std::string("vorx Version ") + vorx_version;
inline const std::string banner = banner_line + "\n";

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
