// The browser's entry points: a session of the interpreter fed one line at a time, as a terminal
// feeds it, and the grammar playground's reading of a grammar, a start rule and an input. Each
// runs in a worker of its own; results leave through standard output and error, and the
// playground's as one JSON text.
#include <emscripten/emscripten.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "functions.h"
#include "lang.h"
#include "lenv.h"
#include "memory.h"
#include "mpc.hpp"
#include "session.h"
#include "version.h"

namespace {

// ---- the interpreter ---------------------------------------------------------------------------

struct web_session {
    lenv* env = nullptr;
    std::string entry; // the lines of an expression still open
    int status = 0;
};

web_session session;

// Whether the page asked the evaluation in progress to stop: the worker reads a flag the page
// shares with it, which the worker's own thread can read while the evaluation runs.
EM_JS(int, stop_requested, (), { return Module.stopRequested ? Module.stopRequested() : 0; });

void poll_page() {
    if (stop_requested() != 0) {
        eval_interrupt();
    }
}

// Levels of evaluation between two looks at the page's flag: a look costs a call out of the
// module, and a few thousand levels take well under a millisecond.
constexpr std::uint32_t poll_levels = 4096;

// Half of the module's most memory (web/CMakeLists.txt), as the program takes half of a
// machine's.
constexpr std::size_t memory_ceiling = std::size_t{512} << 20;

// The levels evaluation may nest. The browser's engine keeps the module's calls on a stack of
// its own of about a megabyte, of which the deepest-reaching paths (eval of eval) take about
// 700 bytes a level; past it the engine stops the module outright, which the worker undoes.
constexpr std::int32_t level_limit = 1000;

} // namespace

extern "C" {

// Starts the session: the banner, the global environment and the grammar, as the program starts.
EMSCRIPTEN_KEEPALIVE void vorx_start() {
    // Line by line, so that a long evaluation's printing reaches the page as it goes.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    std::printf("vorx Version %s\n", vorx_version);
    std::fflush(stdout);
    // The ceiling alone: the program's emergency reserve is address space it hands back when
    // memory runs out, which a WebAssembly module's memory cannot hand back (mapping it would
    // take real memory, and copy it with every line the worker keeps a copy of).
    vorx::mem_set_ceiling(memory_ceiling);
    session.env = lenv_new();
    lenv_add_builtin_funcs(session.env);
    setup_parsers();
    eval_set_poll(poll_page, poll_levels);
    eval_set_level_limit(level_limit);
}

// One line typed at the prompt. 1 when it leaves an expression open, so that the next line goes
// on with it; 2 when it asked the session to end (vorx_exit_status tells the status); else 0.
EMSCRIPTEN_KEEPALIVE int vorx_line(const char* line) {
    if (session.entry.empty()) {
        session.entry = line;
    } else {
        session.entry += '\n';
        session.entry += line;
    }
    if (expression_is_open(session.entry)) {
        return 1;
    }
    const std::string entry = std::move(session.entry);
    session.entry.clear();
    const bool leave = run_text(session.env, entry.c_str(), &session.status);
    std::fflush(stdout);
    return leave ? 2 : 0;
}

// Abandons the lines of an open expression, as Ctrl-C at the prompt does.
EMSCRIPTEN_KEEPALIVE void vorx_abandon() {
    session.entry.clear();
    eval_clear_interrupt();
}

EMSCRIPTEN_KEEPALIVE int vorx_exit_status() {
    return session.status;
}

} // extern "C"

namespace {

// ---- the grammar playground
// ----------------------------------------------------------------------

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

// The tree as nested objects, written with a stack of its own: a tree is as deep as the input
// nests.
void json_tree(std::string& out, const mpc_ast* root) {
    struct frame {
        const mpc_ast* node;
        int next; // the next child to write
    };
    std::vector<frame> stack{
        {root, -1}
    };
    while (!stack.empty()) {
        frame& f = stack.back();
        if (f.next < 0) {
            out += "{\"tag\":";
            json_string(out, f.node->tag);
            out += ",\"contents\":";
            json_string(out, f.node->contents);
            out += ",\"row\":" + std::to_string(f.node->state.row + 1) +
                   ",\"col\":" + std::to_string(f.node->state.col + 1) +
                   ",\"pos\":" + std::to_string(f.node->state.pos) + ",\"children\":[";
            f.next = 0;
        }
        if (f.next < f.node->child_count) {
            const mpc_ast* child = f.node->children[f.next++];
            if (f.next > 1) {
                out += ',';
            }
            if (child == nullptr) {
                out += "null";
            } else {
                stack.push_back({child, -1});
            }
            continue;
        }
        out += "]}";
        stack.pop_back();
    }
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

// Steps of a trace kept for the page; a longer trace is cut there.
constexpr std::size_t trace_limit = 4000;

struct trace_lines {
    std::string text;
    std::size_t steps = 0;
    int open = 0; // rules entered and not yet left: the indentation
    bool cut = false;
};

void note_step(const mpc_trace_step* step, void* data) {
    auto* t = static_cast<trace_lines*>(data);
    if (t->steps >= trace_limit) {
        t->cut = true;
        return;
    }
    ++t->steps;
    if (step->event != MPC_TRACE_ENTER && t->open > 0) {
        --t->open;
    }
    t->text.append(static_cast<std::size_t>(t->open) * 2, ' ');
    if (step->event == MPC_TRACE_ENTER) {
        ++t->open;
    }
    t->text += step->name != nullptr ? step->name : "?";
    t->text +=
        ' ' + std::to_string(step->start.row + 1) + ':' + std::to_string(step->start.col + 1);
    switch (step->event) {
    case MPC_TRACE_ENTER: t->text += " enter"; break;
    case MPC_TRACE_FAIL: t->text += " failed"; break;
    case MPC_TRACE_MATCH:
        t->text += " matched";
        if (step->text != nullptr) {
            t->text += ' ';
            json_string(
                t->text,
                std::string_view(step->text + step->start.pos,
                                 static_cast<std::size_t>(step->end.pos - step->start.pos)));
        }
        break;
    default: break;
    }
    t->text += '\n';
}

// The rules a grammar text defines, in the order of their first statements: checked against no
// parsers at all, each statement is one for a rule that was not passed.
std::vector<std::string> defined_rules(const char* grammar) {
    std::vector<std::string> names;
    const std::unique_ptr<mpca_problems, mpc::detail::deleter<&mpca_problems_delete>> found{
        mpca_check_array(MPCA_FLAG_DEFAULT, grammar, 0, nullptr)};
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
    const std::unique_ptr<mpca_problems, mpc::detail::deleter<&mpca_problems_delete>> found{
        mpca_check_own(MPCA_FLAG_DEFAULT, grammar_text)};
    json_field(out, "problems");
    out += '[';
    for (int k = 0; found != nullptr && k < found->count; ++k) {
        const mpca_problem& p = found->problems[k];
        out += k > 0 ? ",{" : "{";
        json_field(out, "rule");
        json_string(out, p.rule);
        out += ",\"row\":" + std::to_string(p.row) + ",\"col\":" + std::to_string(p.col);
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

    trace_lines trace;
    mpc_parse_options options{};
    options.trace = note_step;
    options.trace_data = &trace;
    mpc_input* in = mpc_input_new_nstring("<input>", input, std::strlen(input));
    mpc_result r;
    const bool parsed = mpc_parse_input_with(in, start, &options, &r) != 0;
    mpc_input_delete(in);
    if (parsed) {
        auto* tree = static_cast<mpc_ast*>(r.output);
        json_field(out, "tree");
        json_tree(out, tree);
        json_field(out, "text");
        json_string(out, tree_text(tree));
        mpc_ast_delete(tree);
    } else {
        const mpc::error e{r.error};
        const mpc::parse_error parts = mpc::parse_error::from(e.get());
        json_field(out, "error");
        out += '{';
        json_field(out, "text");
        json_string(out, parts.text);
        out += ",\"row\":" + std::to_string(parts.row) + ",\"col\":" + std::to_string(parts.col) +
               ",\"pos\":" + std::to_string(e.get()->state.pos) + '}';
    }
    json_field(out, "trace");
    json_string(out, trace.text);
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
