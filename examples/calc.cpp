// calc: a calculator built with the grammar language. Reads one expression a line from standard
// input and prints its value, or the parse error. The tree becomes numbers through a fold: one
// function per rule.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "mpc.hpp"

namespace {

using node = mpc::fold<long>::node;

// A precedence level arrives flattened: operand, operator, operand, ...
long chain(const node& n) {
    long out = n[0].value();
    for (std::size_t k = 1; k + 1 < n.size(); k += 2) {
        const long y = n[k + 1].value();
        switch (n[k].contents()[0]) {
        case '+': out += y; break;
        case '-': out -= y; break;
        case '*': out *= y; break;
        default:
            if (y == 0) {
                return n.fail("division by zero");
            }
            out /= y;
        }
    }
    return out;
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
    const mpc::fold<long> evaluate{
        {"number", [](const node& n) { return std::strtol(n.ast()->contents, nullptr, 10); }},
        {"factor", [](const node& n) { return n.value("expr"); }                            },
        {"term",   chain                                                                    },
        {"expr",   chain                                                                    },
        {"line",   [](const node& n) { return n.value("expr"); }                            },
    };
    int status = EXIT_SUCCESS;
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto r = g.parse("line", line, evaluate, "<calc>");
        if (r.ok()) {
            std::printf("%ld\n", r.value());
        } else {
            std::fputs(r.error().c_str(), stderr);
            status = EXIT_FAILURE;
        }
    }
    return status;
}
