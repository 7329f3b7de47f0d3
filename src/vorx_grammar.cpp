// vorx-grammar: checks a grammar file, or parses files with one of its rules and prints the tree
// (as text, JSON or Graphviz DOT), the error, or a trace of the rules.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mpc.h"
#include "mpc.hpp"

namespace {

constexpr const char* usage =
    "Usage: vorx-grammar check [OPTION]... GRAMMAR\n"
    "       vorx-grammar parse [OPTION]... GRAMMAR RULE FILE...\n"
    "Checks a grammar written in the mpc grammar language, or parses each FILE with its RULE.\n"
    "The grammar's rules are the ones its statements define. A GRAMMAR or FILE of - is the\n"
    "standard input.\n"
    "\n"
    "  check           print the grammar's problems, one a line (nothing when there is none)\n"
    "  parse           print each FILE's tree, or its parse error on standard error\n"
    "\n"
    "  --tree          the tree as indented text (the default)\n"
    "  --json          the tree as JSON, one document a FILE\n"
    "  --dot           the tree as a Graphviz digraph, one a FILE (dot -Tsvg draws it)\n"
    "  --trace[=RULES] the rules entered, matched and failed, instead of the tree; only the\n"
    "                  RULES given (comma-separated) when there are some\n"
    "  --predictive    compile the rules without backtracking inside them\n"
    "  --space-sensitive\n"
    "                  literals do not skip the whitespace after them\n"
    "  --help          print this text and exit\n"
    "  --version       print the version and exit\n"
    "  --              end the options\n"
    "\n"
    "Exit status: 0 when all went well, 1 when a FILE did not parse or could not be read, 2 for\n"
    "a grammar that does not compile, a RULE it does not define, a problem check found, and a\n"
    "wrong command line.\n";

constexpr int status_ok = 0;
constexpr int status_parse_error = 1;
constexpr int status_grammar_error = 2;
constexpr const char* stdin_name = "<stdin>";

template <auto Fn>
struct fn_deleter {
    template <class T>
    void operator()(T* p) const noexcept {
        Fn(p);
    }
};
struct free_deleter {
    void operator()(void* p) const noexcept {
        std::free(p);
    }
};
using err_ptr = std::unique_ptr<mpc_err, fn_deleter<&mpc_err_delete>>;
using ast_ptr = std::unique_ptr<mpc_ast, fn_deleter<&mpc_ast_delete>>;
using input_ptr = std::unique_ptr<mpc_input, fn_deleter<&mpc_input_delete>>;
using parser_ptr = std::unique_ptr<mpc_parser, fn_deleter<&mpc_delete>>;
using printer_ptr = std::unique_ptr<mpc_trace_printer, fn_deleter<&mpc_trace_printer_delete>>;
using problems_ptr = std::unique_ptr<mpca_problems, fn_deleter<&mpca_problems_delete>>;
using text_ptr = std::unique_ptr<char, free_deleter>;

enum class command { check, parse };
enum class form { tree, json, dot, trace };

struct options {
    command what = command::parse;
    form output = form::tree;
    std::vector<std::string> trace_rules;
    int flags = MPCA_FLAG_DEFAULT;
    std::vector<std::string> operands;
};

void complain(const std::string& message) {
    std::fprintf(stderr, "vorx-grammar: %s\n", message.c_str());
}

// A wrong command line: what is wrong, and where to look.
int usage_error(const std::string& message) {
    complain(message);
    std::fputs("Try 'vorx-grammar --help'.\n", stderr);
    return status_grammar_error;
}

// The text of a file, or of the standard input for "-" (read once, the same text every time).
struct source {
    std::string name; // as errors show it
    std::string text;
};

std::optional<source> read_source(const std::string& path, std::string& why) {
    static std::optional<std::string> standard_input;
    if (path == "-") {
        if (!standard_input) {
            std::string text;
            char buf[65536];
            std::size_t n = 0;
            while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
                text.append(buf, n);
            }
            if (std::ferror(stdin)) {
                why = std::string("cannot read the standard input: ") + std::strerror(errno);
                return std::nullopt;
            }
            standard_input = std::move(text);
        }
        return source{stdin_name, *standard_input};
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        why = "cannot open '" + path + "': " + std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
    }
    const bool bad = std::ferror(f) != 0;
    const int error = errno;
    std::fclose(f);
    if (bad) {
        why = "cannot read '" + path + "': " + std::strerror(error);
        return std::nullopt;
    }
    return source{path, std::move(text)};
}

// The library's texts end at a NUL byte; a source holding one is refused where it stands, in
// the library's error layout, rather than read only up to it.
std::optional<std::string> nul_error(const source& s) {
    const std::size_t at = s.text.find('\0');
    if (at == std::string::npos) {
        return std::nullopt;
    }
    long row = 1;
    long col = 1;
    for (std::size_t k = 0; k < at; ++k) {
        col = s.text[k] == '\n' ? 1 : col + 1;
        row += s.text[k] == '\n' ? 1 : 0;
    }
    return s.name + ":" + std::to_string(row) + ":" + std::to_string(col) +
           ": error: unexpected NUL byte\n";
}

// An error as the library renders it, but a failure at a bound of the parse named with the place
// where it was met, which the rendered text leaves out.
void print_error(mpc_err* e, std::FILE* to) {
    std::fputs(mpc::parse_error::from(e).text.c_str(), to);
}

// --- The grammar's own rules ------------------------------------------------------------------

// A statement's name as one line of text; the other parts are dropped.
mpc_val* name_line(int n, mpc_val** xs) {
    auto* name = static_cast<char*>(xs[0]);
    for (int k = 1; k < n; ++k) {
        std::free(xs[k]);
    }
    if (name == nullptr) {
        return nullptr;
    }
    const std::size_t length = std::strlen(name);
    auto* line = static_cast<char*>(std::realloc(name, length + 2));
    if (line == nullptr) {
        std::free(name);
        return nullptr;
    }
    line[length] = '\n';
    line[length + 1] = '\0';
    return line;
}

// The names the statements of a grammar define, in order, each once. Read with the literals of
// the grammar language itself, so that a ';' inside one does not end a statement; only texts that
// compiled are read.
std::vector<std::string> defined_rules(const source& g) {
    mpc_parser* item = mpc_or(4,
                              mpc_tok(mpc_string_lit()),
                              mpc_tok(mpc_char_lit()),
                              mpc_tok(mpc_regex_lit()),
                              mpc_tok(mpc_noneof(";\"'/")));
    mpc_parser* statement = mpc_and(5,
                                    name_line,
                                    mpc_tok(mpc_ident()),
                                    mpc_maybe(mpc_tok(mpc_string_lit())),
                                    mpc_sym(":"),
                                    mpc_many(mpcf_all_free, item),
                                    mpc_sym(";"),
                                    free,
                                    free,
                                    free,
                                    free);
    const parser_ptr reader{mpc_total(mpc_many(mpcf_strfold, statement), free)};
    std::vector<std::string> names;
    mpc_result r;
    if (mpc_nparse(g.name.c_str(), g.text.data(), g.text.size(), reader.get(), &r) == 0) {
        mpc_err_delete(r.error);
        return names;
    }
    const text_ptr lines{static_cast<char*>(r.output)};
    std::string_view rest = lines ? lines.get() : "";
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string name(rest.substr(0, end));
        bool seen = false;
        for (const std::string& n : names) {
            seen = seen || n == name;
        }
        if (!seen) {
            names.push_back(name);
        }
        rest.remove_prefix(end + 1);
    }
    return names;
}

// The named parsers of a grammar, compiled; freed together (undefined first, as rules refer to
// each other).
class rules {
  public:
    rules() = default;
    rules(const rules&) = delete;
    rules& operator=(const rules&) = delete;
    ~rules() {
        for (mpc_parser* p : parsers_) {
            mpc_undefine(p);
        }
        for (mpc_parser* p : parsers_) {
            mpc_delete(p);
        }
    }

    // Compiles the grammar with the named parsers given; the error of a text that does not parse
    // (nothing is defined then), or null.
    [[nodiscard]] mpc_err*
    compile(const source& g, const std::vector<std::string>& names, int flags) {
        for (const std::string& n : names) {
            mpc_parser* p = mpc_new(n.c_str());
            if (p == nullptr) {
                return mpc_err_file(g.name.c_str(), "Out of memory!");
            }
            parsers_.push_back(p);
        }
        // The whole list is taken from the start, ended by a null marker, so no argument list
        // is involved.
        std::vector<mpc_parser*> taken(parsers_);
        taken.push_back(nullptr);
        mpca_context st{nullptr, static_cast<int>(taken.size()), taken.data(), flags};
        const input_ptr in{mpc_input_new_nstring(g.name.c_str(), g.text.data(), g.text.size())};
        return mpca_lang_st(in.get(), &st);
    }

    [[nodiscard]] mpc_parser* operator[](std::string_view name) const {
        for (mpc_parser* p : parsers_) {
            if (name == p->name) {
                return p;
            }
        }
        return nullptr;
    }

  private:
    std::vector<mpc_parser*> parsers_;
};

// Reads and compiles the grammar; 0, or the exit status after saying what is wrong.
int load_grammar(const options& o, rules& compiled, source& g) {
    std::string why;
    auto read = read_source(o.operands[0], why);
    if (!read) {
        complain(why);
        return status_grammar_error;
    }
    g = std::move(*read);
    if (const auto nul = nul_error(g)) {
        std::fputs(nul->c_str(), stderr);
        return status_grammar_error;
    }
    // A text that does not compile is reported as the compiler reports it; only then are the
    // names read, from a text known to be well formed.
    {
        rules none;
        if (const err_ptr e{none.compile(g, {}, o.flags)}) {
            print_error(e.get(), stderr);
            return status_grammar_error;
        }
    }
    if (const err_ptr e{compiled.compile(g, defined_rules(g), o.flags)}) {
        print_error(e.get(), stderr);
        return status_grammar_error;
    }
    return status_ok;
}

// --- Commands ---------------------------------------------------------------------------------

// The problems of the grammar, whose rules are the ones it defines, one a line.
int run_check(const options& o) {
    std::string why;
    const auto g = read_source(o.operands[0], why);
    if (!g) {
        complain(why);
        return status_grammar_error;
    }
    if (const auto nul = nul_error(*g)) {
        std::fputs(nul->c_str(), stdout);
        return status_grammar_error;
    }
    const input_ptr in{mpc_input_new_nstring(g->name.c_str(), g->text.data(), g->text.size())};
    const problems_ptr found{mpca_check_own_st(in.get(), o.flags)};
    if (!found) {
        complain("out of memory");
        return status_grammar_error;
    }
    for (int k = 0; k < found->count; ++k) {
        std::printf("%s\n", found->problems[k].message);
    }
    return found->count > 0 ? status_grammar_error : status_ok;
}

// Parses one file and prints what the options ask for; its exit status.
int parse_one(const options& o, mpc_parser* rule, const std::string& path, bool header) {
    std::string why;
    const auto s = read_source(path, why);
    if (header && (o.output == form::tree || o.output == form::trace)) {
        std::printf("==> %s <==\n", s ? s->name.c_str() : path.c_str());
    }
    if (!s) {
        complain(why);
        return status_parse_error;
    }
    if (const auto nul = nul_error(*s)) {
        std::fputs(nul->c_str(), stderr);
        return status_parse_error;
    }
    printer_ptr printer;
    mpc_parse_options po{};
    if (o.output == form::trace) {
        printer.reset(mpc_trace_printer_new(stdout));
        for (const std::string& r : o.trace_rules) {
            if (printer && mpc_trace_printer_show(printer.get(), r.c_str()) == 0) {
                printer.reset();
            }
        }
        if (!printer) {
            complain("out of memory");
            return status_parse_error;
        }
        po.trace = mpc_trace_print;
        po.trace_data = printer.get();
    }
    const input_ptr in{mpc_input_new_nstring(s->name.c_str(), s->text.data(), s->text.size())};
    mpc_result r;
    if (mpc_parse_input_with(in.get(), rule, &po, &r) == 0) {
        const err_ptr e{r.error};
        std::fflush(stdout); // the trace so far comes before the error on a shared terminal
        print_error(e.get(), stderr);
        return status_parse_error;
    }
    const ast_ptr tree{static_cast<mpc_ast*>(r.output)};
    switch (o.output) {
    case form::tree: mpc_ast_print_to(tree.get(), stdout); break;
    case form::json: mpc_ast_print_json(tree.get(), stdout); break;
    case form::dot: mpc_ast_print_dot(tree.get(), stdout); break;
    case form::trace: break;
    }
    return status_ok;
}

int run_parse(const options& o) {
    rules compiled;
    source g;
    if (const int status = load_grammar(o, compiled, g); status != status_ok) {
        return status;
    }
    const std::string& rule_name = o.operands[1];
    mpc_parser* rule = compiled[rule_name];
    if (rule == nullptr) {
        complain("no rule named '" + rule_name + "' in " + g.name);
        return status_grammar_error;
    }
    for (const std::string& r : o.trace_rules) {
        if (compiled[r] == nullptr) {
            complain("no rule named '" + r + "' in " + g.name);
            return status_grammar_error;
        }
    }
    int status = status_ok;
    const bool headers = o.operands.size() > 3;
    for (std::size_t k = 2; k < o.operands.size(); ++k) {
        const int s = parse_one(o, rule, o.operands[k], headers);
        status = s > status ? s : status;
    }
    return status;
}

// --- The command line -------------------------------------------------------------------------

// Reads the arguments into o; -1 when the program is to go on, else the exit status.
int read_arguments(int argc, char** argv, options& o) {
    bool have_command = false;
    bool output_given = false;
    bool options_end = false;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (options_end || a == "-" || a.empty() || a[0] != '-') {
            if (!have_command) {
                if (a != "check" && a != "parse") {
                    return usage_error("unknown command '" + a + "'");
                }
                o.what = a == "check" ? command::check : command::parse;
                have_command = true;
            } else {
                o.operands.push_back(a);
            }
        } else if (a == "--") {
            options_end = true;
        } else if (a == "--help") {
            std::fputs(usage, stdout);
            return status_ok;
        } else if (a == "--version") {
            std::printf("vorx-grammar %s\n", VORX_VERSION);
            return status_ok;
        } else if (a == "--tree" || a == "--json" || a == "--dot" || a == "--trace" ||
                   a.rfind("--trace=", 0) == 0) {
            output_given = true;
            o.output = a == "--tree"   ? form::tree
                       : a == "--json" ? form::json
                       : a == "--dot"  ? form::dot
                                       : form::trace;
            o.trace_rules.clear();
            if (a.size() > 7 && a[7] == '=') {
                for (std::string_view list = std::string_view(a).substr(8);;) {
                    const std::size_t comma = list.find(',');
                    const std::string_view name = list.substr(0, comma);
                    if (name.empty()) {
                        return usage_error("--trace= takes rule names separated by commas");
                    }
                    o.trace_rules.emplace_back(name);
                    if (comma == std::string_view::npos) {
                        break;
                    }
                    list.remove_prefix(comma + 1);
                }
            }
        } else if (a == "--predictive") {
            o.flags |= MPCA_FLAG_PREDICTIVE;
        } else if (a == "--space-sensitive") {
            o.flags |= MPCA_FLAG_SPACE_SENSITIVE;
        } else {
            return usage_error("unknown option '" + a + "'");
        }
    }
    if (!have_command) {
        return usage_error("a command is needed: check or parse");
    }
    if (o.what == command::check) {
        if (output_given) {
            return usage_error("check prints no tree: --tree, --json, --dot and --trace are for "
                               "parse");
        }
        if (o.operands.size() != 1) {
            return usage_error("check takes one GRAMMAR");
        }
    } else if (o.operands.size() < 3) {
        return usage_error("parse takes a GRAMMAR, a RULE and at least one FILE");
    }
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    options o;
    int status = read_arguments(argc, argv, o);
    if (status < 0) {
        status = o.what == command::check ? run_check(o) : run_parse(o);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        complain(std::string("cannot write the standard output: ") + std::strerror(errno));
        return status_grammar_error;
    }
    return status;
}
