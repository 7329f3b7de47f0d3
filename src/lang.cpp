// The reader (grammar, line to syntax tree, tree to values) and evaluation.
#include "lang.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lenv.h"
#include "lval.h"

mpc_parser* gOrbet = nullptr;
mpc_parser** gParsers = nullptr;
std::uint64_t gParserCount = 0;

namespace {

// clang-format off
constexpr const char* grammar =
    R"grammar(  number   : /-?[0-9]+(\.[0-9]+)?/ ;  ok       : /ok/ ;  symbol   : /[a-zA-Z0-9_+\-*\/\\=<>!&\|]+/ ;  string   : /"(\\.|[^"])*"/ ;  comment  : /;[^\r?\n]*/ ;  s_expr   : '(' <expr>* ')' ;  q_expr   : '{' <expr>* '}' ;  expr     : <number> | <ok> | <symbol> | <string>                          | <comment> | <s_expr> | <q_expr> ;  orbet    : /^/ <expr>+ /$/ ;)grammar";
// clang-format on

constexpr std::uint64_t parser_count = 9;

// Nested S-expression evaluations allowed at once. Every recursion of the language (lambdas,
// eval, if, load) passes through here, so this bounds the host stack; at the bound a sanitizer
// build uses a few megabytes of the large stack the program runs on (main.cpp). The bound is
// kept far below what that stack could take because names are resolved through the chain of
// callers: a recursion n calls deep costs time in n squared, and a runaway should be reported
// within a second or two.
constexpr int max_eval_depth = 20000;

int eval_depth = 0;
// Set when the bound is hit and kept until the outermost evaluation returns, so that the rest
// of the work in flight is skipped: without it every pending sibling expression would run into
// the bound again, and programs that branch on the way down would take exponential time.
bool eval_aborted = false;

[[nodiscard]] bool contains(const char* tag, std::string_view word) {
    return std::string_view{tag}.find(word) != std::string_view::npos;
}

[[nodiscard]] bool is_bracket(const char* contents) {
    const std::string_view c{contents};
    return c == "(" || c == ")" || c == "{" || c == "}";
}

[[nodiscard]] lval* depth_error() {
    return lval_err_detail(err_runtime, "Maximum evaluation depth of %d exceeded", max_eval_depth);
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
    gParsers = static_cast<mpc_parser**>(std::malloc(parser_count * sizeof(mpc_parser*)));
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
    std::free(gParsers);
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
    char* raw = static_cast<char*>(std::calloc(inner + 1, 1));
    if (inner > 0) {
        std::memcpy(raw, node->contents + 1, inner);
    }
    char* text = static_cast<char*>(mpcf_unescape(raw)); // takes raw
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
    for (std::int32_t i = 0; i < node->child_count; ++i) {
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

lval* eval(lenv* env, lval* v) {
    switch (v->kind) {
    case kind_symbol: {
        lval* x = lenv_get(env, v);
        lval_delete(v);
        return x;
    }
    case kind_s_expression: {
        if (eval_aborted || eval_depth >= max_eval_depth) {
            eval_aborted = true;
            lval_delete(v);
            return depth_error();
        }
        ++eval_depth;
        lval* x = eval_s_expr(env, v);
        if (--eval_depth == 0) {
            eval_aborted = false;
        }
        return x;
    }
    case kind_error:
    case kind_numeric:
    case kind_function:
    case kind_q_expression:
    case kind_exit:
    case kind_string:
    case kind_ok: return v;
    }
    return v;
}

lval* eval_s_expr(lenv* env, lval* v) {
    for (std::int32_t i = 0; i < v->count; ++i) {
        v->items[i] = eval(env, v->items[i]);
    }
    for (std::int32_t i = 0; i < v->count; ++i) {
        if (v->items[i]->kind == kind_error) {
            return lval_take(v, i);
        }
        if (v->items[i]->kind == kind_exit) {
            lval* x = lval_copy(v->items[i]);
            lval_delete(v);
            return x;
        }
    }
    if (v->count == 0) {
        return v;
    }
    if (v->count == 1) {
        return lval_take(v, 0);
    }
    lval* f = lval_pop(v, 0);
    if (f->kind != kind_function) {
        lval* e = lval_err_detail(err_invalid_operator,
                                  "First element is not %s got %s",
                                  "Function",
                                  lval_str_name(f->kind));
        lval_delete(f);
        lval_delete(v);
        return e;
    }
    lval* result = lval_call(env, f, v);
    lval_delete(f);
    return result;
}

bool eval_is_aborted() {
    return eval_aborted;
}

lval* eval_abort(lval* e) {
    if (eval_depth > 0) { // at the top there is nothing left to unwind
        eval_aborted = true;
    }
    return e;
}
