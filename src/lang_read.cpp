// The reader: the grammar, a line to a syntax tree, a tree to values.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lang.h"
#include "lval.h"
#include "shared.h"

mpc_parser* gOrbet = nullptr;
mpc_parser** gParsers = nullptr;
std::uint64_t gParserCount = 0;

namespace {

// clang-format off
constexpr const char* grammar =
    R"grammar(  number   : /-?[0-9]+(\.[0-9]+)?/ ;  ok       : /ok/ ;  symbol   : /[a-zA-Z0-9_+\-*\/\\=<>!&\|^]+/ ;  string   : /"(\\.|[^"])*"/ ;  comment  : /;[^\r?\n]*/ ;  s_expr   : '(' <expr>* ')' ;  q_expr   : '{' <expr>* '}' ;  expr     : <number> | <ok> | <symbol> | <string>                          | <comment> | <s_expr> | <q_expr> ;  orbet    : /^/ <expr>+ /$/ ;)grammar";
// clang-format on

constexpr std::uint64_t parser_count = 9;

[[nodiscard]] bool contains(const char* tag, std::string_view word) {
    return std::string_view{tag}.find(word) != std::string_view::npos;
}

[[nodiscard]] bool is_bracket(const char* contents) {
    const std::string_view c{contents};
    return c == "(" || c == ")" || c == "{" || c == "}";
}

} // namespace

void setup_parsers() {
    mpc_parser* number = mpc_new("number");
    mpc_parser* ok = mpc_new("ok");
    mpc_parser* symbol = mpc_new("symbol");
    mpc_parser* string = mpc_new("string");
    mpc_parser* comment = mpc_new("comment");
    mpc_parser* s_expr = mpc_new("s_expr");
    mpc_parser* q_expr = mpc_new("q_expr");
    mpc_parser* expr = mpc_new("expr");
    mpc_parser* orbet = mpc_new("orbet");

    mpc_err* e = mpca_lang(MPCA_FLAG_DEFAULT,
                           grammar,
                           number,
                           ok,
                           symbol,
                           string,
                           comment,
                           expr,
                           s_expr,
                           q_expr,
                           orbet,
                           static_cast<mpc_parser*>(nullptr));
    if (e != nullptr) { // the grammar is fixed, so this only shows a broken parser library
        mpc_err_print_to(e, stderr);
        mpc_err_delete(e);
    }

    gOrbet = orbet;
    gParsers = static_cast<mpc_parser**>(vorx::mem_record(parser_count * sizeof(mpc_parser*)));
    mpc_parser* const in_order[parser_count] = {
        number, ok, symbol, string, comment, q_expr, s_expr, expr, orbet};
    std::memcpy(gParsers, in_order, sizeof in_order);
    gParserCount = parser_count;
}

void cleanup_parsers() {
    // The rules refer to each other, so none may be deleted while another still points to it.
    for (std::uint64_t i = 0; i < gParserCount; ++i) {
        mpc_undefine(gParsers[i]);
    }
    for (std::uint64_t i = 0; i < gParserCount; ++i) {
        mpc_delete(gParsers[i]);
    }
    vorx::mem_free(gParsers);
    gParsers = nullptr;
    gParserCount = 0;
    gOrbet = nullptr;
}

mpc_ast* tokenize(const char* text) {
    mpc_result r;
    if (mpc_parse("<stdin>", text, gOrbet, &r) != 0) {
        return static_cast<mpc_ast*>(r.output);
    }
    mpc_err_print_to(r.error, stderr);
    mpc_err_delete(r.error);
    return nullptr;
}

lval* parse_read_string(const mpc_ast* node) {
    const std::size_t length = std::strlen(node->contents);
    const std::size_t inner = length >= 2 ? length - 2 : 0; // without the two quotes
    char* raw = static_cast<char*>(vorx::mem_calloc(inner + 1, 1));
    if (raw == nullptr) {
        return lval_str(""); // out of memory: the reader's caller sees mem_exhausted()
    }
    vorx::mem_disown(raw); // the library frees it
    if (inner > 0) {
        std::memcpy(raw, node->contents + 1, inner);
    }
    char* text = static_cast<char*>(mpcf_unescape(raw)); // takes raw
    if (text == nullptr) {
        vorx::mem_ran_out(); // the library had no memory for the copy
        return lval_str("");
    }
    lval* v = lval_str(text);
    std::free(text);
    return v;
}

lval* parse(const mpc_ast* node) {
    if (contains(node->tag, "number")) {
        errno = 0;
        const double x = std::strtod(node->contents, nullptr);
        if (errno != 0) {
            return lval_err_detail(err_bad_number, "%s", std::strerror(errno));
        }
        return lval_num(x);
    }
    if (contains(node->tag, "ok")) {
        return lval_ok();
    }
    if (contains(node->tag, "symbol")) {
        return lval_sym(node->contents);
    }
    if (contains(node->tag, "string")) {
        return parse_read_string(node);
    }

    lval* list = nullptr;
    if (std::string_view{node->tag} == ">" || contains(node->tag, "s_expr")) {
        list = lval_s_expr();
    } else if (contains(node->tag, "q_expr")) {
        list = lval_q_expr();
    } else {
        return nullptr;
    }
    // Once memory has run out the list stops short; the caller sees mem_exhausted() and drops it.
    for (std::int32_t i = 0; i < node->child_count && !vorx::mem_exhausted(); ++i) {
        const mpc_ast* child = node->children[i];
        if (is_bracket(child->contents) || std::string_view{child->tag} == "regex" ||
            contains(child->tag, "comment")) {
            continue;
        }
        lval* item = parse(child);
        if (item != nullptr) {
            lval_add(list, item);
        }
    }
    return list;
}
