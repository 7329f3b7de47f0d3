// The grammar playground's reading of a grammar, a start rule and an input, as one JSON text: the
// rules the grammar defines, its problems as the library's checks find them, and the parse of the
// input, with the tree as the library writes it in JSON and the trace its printer writes.
#include <emscripten/emscripten.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mpc.hpp"

namespace {

using problems_ptr = std::unique_ptr<mpca_problems, mpc::detail::deleter<&mpca_problems_delete>>;
using printer_ptr =
    std::unique_ptr<mpc_trace_printer, mpc::detail::deleter<&mpc_trace_printer_delete>>;

void json_string(std::string& out, std::string_view s) {
    out += '"';
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20) {
                char code[8];
                std::snprintf(code, sizeof code, "\\u%04x", u);
                out += code;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void json_field(std::string& out, const char* name) {
    if (out.back() != '{') {
        out += ',';
    }
    json_string(out, name);
    out += ':';
}

void json_number(std::string& out, const char* name, long value) {
    json_field(out, name);
    out += std::to_string(value);
}

// The indented text of the tree, as mpc_ast_print writes it.
std::string tree_text(mpc_ast* tree) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&text, &size);
    if (f == nullptr) {
        return {};
    }
    mpc_ast_print_to(tree, f);
    std::fclose(f);
    std::string s(text, size);
    std::free(text);
    return s;
}

// Steps of a trace handed to the printer; a longer trace is cut there, as the page shows it whole.
constexpr std::size_t trace_limit = 4000;

struct bounded_trace {
    mpc_trace_printer* printer;
    std::size_t steps = 0;
    bool cut = false;
};

void trace_step(const mpc_trace_step* step, void* data) {
    auto* t = static_cast<bounded_trace*>(data);
    if (t->steps >= trace_limit) {
        t->cut = true;
        return;
    }
    ++t->steps;
    mpc_trace_print(step, t->printer);
}

// The rules a grammar text defines, in the order of their first statements: checked against no
// parsers at all, each statement is one for a rule that was not passed.
std::vector<std::string> defined_rules(const char* grammar) {
    std::vector<std::string> names;
    const problems_ptr found{mpca_check_array(MPCA_FLAG_DEFAULT, grammar, 0, nullptr)};
    for (int k = 0; found != nullptr && k < found->count; ++k) {
        const mpca_problem& p = found->problems[k];
        if (p.kind != MPCA_PROBLEM_DEFINED_NOT_PASSED) {
            continue;
        }
        bool seen = false;
        for (const std::string& n : names) {
            seen = seen || n == p.rule;
        }
        if (!seen) {
            names.emplace_back(p.rule);
        }
    }
    return names;
}

std::string playground(const char* grammar_text, const char* rule_name, const char* input) {
    std::string out = "{";
    const std::vector<std::string> names = defined_rules(grammar_text);
    json_field(out, "rules");
    out += '[';
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k > 0) {
            out += ',';
        }
        json_string(out, names[k]);
    }
    out += ']';

    // Checked as a grammar on its own, whose rules are the ones it defines: a rule used and not
    // defined is that, not a rule missing from a list nobody passed.
    const problems_ptr found{mpca_check_own(MPCA_FLAG_DEFAULT, grammar_text)};
    json_field(out, "problems");
    out += '[';
    for (int k = 0; found != nullptr && k < found->count; ++k) {
        const mpca_problem& p = found->problems[k];
        out += k > 0 ? ",{" : "{";
        json_field(out, "rule");
        json_string(out, p.rule);
        json_number(out, "row", p.row);
        json_number(out, "col", p.col);
        json_field(out, "message");
        json_string(out, p.message);
        out += '}';
    }
    out += ']';

    const mpc::grammar g(names, grammar_text);
    std::string rule = rule_name;
    if (g[rule] == nullptr && !names.empty()) {
        rule = names.front();
    }
    json_field(out, "rule");
    json_string(out, rule);
    mpc_parser* start = g.syntax_error() == nullptr ? g[rule] : nullptr;
    if (start == nullptr) {
        out += '}';
        return out;
    }

    const printer_ptr printer{mpc_trace_printer_new(nullptr)};
    bounded_trace trace{printer.get()};
    mpc_parse_options options{};
    if (printer != nullptr) {
        options.trace = trace_step;
        options.trace_data = &trace;
    }
    mpc_input* in = mpc_input_new_nstring("<input>", input, std::strlen(input));
    mpc_result r;
    const bool parsed = mpc_parse_input_with(in, start, &options, &r) != 0;
    mpc_input_delete(in);
    if (parsed) {
        const mpc::ast tree{static_cast<mpc_ast*>(r.output)};
        const mpc::text json{mpc_ast_to_json(tree.get())};
        if (json != nullptr) {
            json_field(out, "tree");
            out += json.get();
        }
        json_field(out, "text");
        json_string(out, tree_text(tree.get()));
    } else {
        const mpc::error e{r.error};
        const mpc::parse_error parts = mpc::parse_error::from(e.get());
        json_field(out, "error");
        out += '{';
        json_field(out, "text");
        json_string(out, parts.text);
        json_number(out, "row", parts.row);
        json_number(out, "col", parts.col);
        json_number(out, "pos", e->state.pos);
        out += '}';
    }
    const mpc::text steps{printer != nullptr ? mpc_trace_printer_text(printer.get()) : nullptr};
    json_field(out, "trace");
    json_string(out, steps != nullptr ? steps.get() : "");
    out += ",\"traceCut\":";
    out += trace.cut ? "true" : "false";
    out += '}';
    return out;
}

} // namespace

extern "C" {

// The playground's reading as JSON, a heap text the caller frees: the rules the grammar defines,
// its problems, and the parse of the input with the rule (the first rule when it names none of
// them): the tree and its text, or the error, and the trace.
EMSCRIPTEN_KEEPALIVE char* vorx_grammar(const char* grammar, const char* rule, const char* input) {
    return strdup(playground(grammar, rule, input).c_str());
}

} // extern "C"
