// calc: a calculator built with the grammar language. Reads one expression a line from standard
// input and prints its value, or the parse error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "mpc.hpp"

namespace {

bool is_anchor(const mpc_ast* a) {
    return std::strcmp(a->tag, "regex") == 0;
}

// The tree flattens each precedence level into operand, operator, operand, ...
bool evaluate(const mpc_ast* a, long& out) {
    if (std::strstr(a->tag, "number") != nullptr) {
        out = std::strtol(a->contents, nullptr, 10);
        return true;
    }
    std::vector<const mpc_ast*> parts;
    for (const mpc_ast* c : mpc::children(a)) {
        if (!is_anchor(c)) {
            parts.push_back(c);
        }
    }
    if (parts.empty()) {
        return false;
    }
    if (std::strcmp(parts[0]->contents, "(") == 0) {
        return parts.size() == 3 && evaluate(parts[1], out);
    }
    if (!evaluate(parts[0], out)) {
        return false;
    }
    for (std::size_t k = 1; k + 1 < parts.size(); k += 2) {
        long y = 0;
        if (!evaluate(parts[k + 1], y)) {
            return false;
        }
        switch (parts[k]->contents[0]) {
        case '+': out += y; break;
        case '-': out -= y; break;
        case '*': out *= y; break;
        case '/':
            if (y == 0) {
                std::fputs("division by zero\n", stderr);
                return false;
            }
            out /= y;
            break;
        default: return false;
        }
    }
    return true;
}

} // namespace

int main() {
    const mpc::grammar g({"number", "factor", "term", "expr", "line"},
                         " number : /-?[0-9]+/ ;                          "
                         " factor : <number> | '(' <expr> ')' ;           "
                         " term   : <factor> (('*' | '/') <factor>)* ;    "
                         " expr   : <term> (('+' | '-') <term>)* ;        "
                         " line   : /^/ <expr> /$/ ;                      ");
    if (!g.ok()) {
        std::fputs(g.error().c_str(), stderr);
        return EXIT_FAILURE;
    }
    int status = EXIT_SUCCESS;
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto r = g.parse("line", line, "<calc>");
        long value = 0;
        if (!r.ok()) {
            std::fputs(r.error().c_str(), stderr);
            status = EXIT_FAILURE;
        } else if (evaluate(r.value().get(), value)) {
            std::printf("%ld\n", value);
        } else {
            status = EXIT_FAILURE;
        }
    }
    return status;
}
