// Grammar language: compiles grammar texts into parsers that build tagged syntax trees.
//
// The grammar text is read by parsers made from the library's own combinators; their folds
// build the target parsers while the text is read, so the parse output is the compiled grammar.

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "mpc_internal.h"

namespace {

// What the statements are applied with: the caller's context, and the first count of the text
// too large to be run, which stops them from being applied.
struct statements_context {
    mpca_context* context;
    mpc_count_check counts;
};
constexpr mpc_dtor_fn heap_free = ::free; // the varargs of mpc_and need the exact type

// --- The compile context: parsers taken lazily from the caller's list ------------------------

[[nodiscard]] bool end_taken(const mpca_context* st) {
    return st->taken_count > 0 && st->taken[st->taken_count - 1] == nullptr;
}

// Takes exactly one more entry (possibly the end marker) from the caller's list. Without room
// to keep it, the list is taken as ended there (the call fails with "Out of memory!").
mpc_parser* take_next(mpca_context* st) {
    if (end_taken(st) || st->pending == nullptr) {
        return nullptr;
    }
    mpc_parser* p = va_arg(*st->pending, mpc_parser*);
    const auto n = static_cast<std::size_t>(st->taken_count) + 1;
    auto* taken = static_cast<mpc_parser**>(mpc_heap_realloc(st->taken, n * sizeof(mpc_parser*)));
    if (taken == nullptr) {
        st->pending = nullptr; // nothing more is read from the list
        return nullptr;
    }
    st->taken = taken;
    st->taken[st->taken_count++] = p;
    return p;
}

// Positions beyond INT_MAX saturate; they can only name the end of the list anyway.
[[nodiscard]] int position_of(const char* s) {
    errno = 0;
    const long v = std::strtol(s, nullptr, 10);
    return (errno == ERANGE || v > INT_MAX) ? INT_MAX : static_cast<int>(v);
}

[[nodiscard]] bool has_name(const mpc_parser* p, const char* name) {
    return p->name != nullptr && std::strcmp(p->name, name) == 0;
}

// A parser found in the list, or a fresh unretained fail parser standing in for it.
mpc_parser* mpca_grammar_find_parser(const char* x, mpca_context* st) {
    const int k = mpca_lookup(x, st);
    if (k >= 0) {
        mpc_parser* p = st->taken[k];
        // An anonymous parser from the list stays the caller's; the grammar owns a copy.
        return p->retained ? p : mpc_copy(p);
    }
    if (mpca_is_position(x)) {
        return mpc_failf("No Parser in position %i! Only supplied %i Parsers!",
                         position_of(x),
                         st->taken_count - 1);
    }
    return mpc_failf("Unknown Parser '%s'!", x);
}

[[nodiscard]] mpca_context* context_of(void* s) {
    return static_cast<mpca_context*>(s);
}

[[nodiscard]] bool space_sensitive(const mpca_context* st) {
    return (st->flags & MPCA_FLAG_SPACE_SENSITIVE) != 0;
}

// mpc_tok with the destructor of p's output: the blank after p can still fail (at the depth
// bound), and then the output must be given up rather than leak.
mpc_parser* tok_with(mpc_parser* p, mpc_dtor_fn dtor) {
    return mpc_and(2, mpcf_fst, p, mpc_blank(), dtor);
}

mpc_parser* text_tok(mpc_parser* p) {
    return tok_with(p, ::free);
}

// A literal's parser, token-wrapped unless spacing matters, yielding a leaf with its position.
mpc_parser* literal_leaf(mpc_parser* p, const char* tag, const mpca_context* st) {
    if (!space_sensitive(st)) {
        p = text_tok(p);
    }
    const mpc_apply_fn leaf =
        (st->flags & MPCA_FLAG_COMPACT_TREES) != 0 ? mpcf_str_ast_compact : mpcf_str_ast;
    return mpca_state(mpca_tag(mpc_apply(p, leaf), tag));
}

// --- Folds of the reading parsers: each builds part of the compiled grammar ------------------

mpc_val* mpcaf_grammar_or([[maybe_unused]] int n, mpc_val** xs) {
    if (xs[1] == nullptr) {
        return xs[0];
    }
    return mpca_or(2, static_cast<mpc_parser*>(xs[0]), static_cast<mpc_parser*>(xs[1]));
}

// The alternatives after the first, read one after another rather than each inside the one
// before it, are nested to the right as they would be: b | (c | d). Null for none.
mpc_val* mpcaf_grammar_alternatives(int n, mpc_val** xs) {
    if (n <= 0) {
        return nullptr;
    }
    auto* rest = static_cast<mpc_parser*>(xs[n - 1]);
    for (int k = n - 2; k >= 0; --k) {
        rest = mpca_or(2, static_cast<mpc_parser*>(xs[k]), rest);
    }
    return rest;
}

mpc_val* mpcaf_grammar_and(int n, mpc_val** xs) {
    mpc_parser* p = mpc_pass();
    for (int k = 0; k < n; ++k) {
        p = mpca_and(2, p, static_cast<mpc_parser*>(xs[k]));
    }
    return p;
}

// xs: where the factor begins, which only the checks use; the base; the suffix.
mpc_val* mpcaf_grammar_repeat([[maybe_unused]] int n, mpc_val** xs) {
    std::free(xs[0]);
    auto* p = static_cast<mpc_parser*>(xs[1]);
    if (xs[2] == nullptr) {
        return p;
    }
    const char* suffix = static_cast<const char*>(xs[2]);
    mpc_parser* r = p;
    switch (suffix[0]) {
    case mpc_count_mark: r = mpca_count(static_cast<const mpc_count_suffix*>(xs[2])->n, p); break;
    case '*': r = mpca_many(p); break;
    case '+': r = mpca_many1(p); break;
    case '?': r = mpca_maybe(p); break;
    case '!': r = mpca_not(p); break;
    }
    std::free(xs[2]);
    return r;
}

// In these folds a null part is one that memory ran out for; the call then fails with
// "Out of memory!", so they only need to release what they were given.

mpc_val* mpcaf_grammar_string(mpc_val* x, void* s) {
    auto* text = static_cast<char*>(mpcf_unescape(x));
    if (text == nullptr) {
        return nullptr;
    }
    mpc_parser* p = literal_leaf(mpc_string(text), "string", context_of(s));
    std::free(text);
    return p;
}

mpc_val* mpcaf_grammar_char(mpc_val* x, void* s) {
    auto* text = static_cast<char*>(mpcf_unescape(x));
    if (text == nullptr) {
        return nullptr;
    }
    mpc_parser* p = literal_leaf(mpc_char(text[0]), "char", context_of(s));
    std::free(text);
    return p;
}

// xs: the pattern text, the flag letters, the context.
mpc_val* mpcaf_fold_regex([[maybe_unused]] int n, mpc_val** xs) {
    const auto* flags = xs[1] != nullptr ? static_cast<const char*>(xs[1]) : "";
    const int mode = (std::strchr(flags, 'm') != nullptr ? MPC_RE_MULTILINE : 0) |
                     (std::strchr(flags, 's') != nullptr ? MPC_RE_DOTALL : 0);
    auto* pattern = static_cast<char*>(mpcf_unescape_regex(xs[0]));
    if (pattern == nullptr) {
        std::free(xs[1]);
        return nullptr;
    }
    mpc_parser* p = literal_leaf(mpc_re_mode(pattern, mode), "regex", context_of(xs[2]));
    std::free(pattern);
    std::free(xs[1]);
    return p;
}

// A reference shares the named parser; its name goes in front of the tags it yields.
mpc_val* mpcaf_grammar_id(mpc_val* x, void* s) {
    if (x == nullptr) {
        return nullptr;
    }
    mpc_parser* p = mpca_grammar_find_parser(static_cast<const char*>(x), context_of(s));
    std::free(x);
    if (p == nullptr) {
        return nullptr;
    }
    if (p->name != nullptr) {
        p = mpca_add_tag(p, p->name);
    }
    return mpca_state(mpca_root(p));
}

// --- Statements, whatever their bodies are made of ---------------------------------------------

void release_compiled_stmt(mpc_val* x) {
    mpca_stmt_release(static_cast<mpca_stmt*>(x), mpcf_parser_soft_delete);
}

void release_compiled_stmts(mpc_val* x) {
    mpca_stmt_list_release(static_cast<mpca_stmt**>(x), mpcf_parser_soft_delete);
}

mpc_val* compiled_stmt(int, mpc_val** xs) {
    return mpca_stmt_new(xs, mpcf_parser_soft_delete);
}

mpc_val* compiled_stmt_list(int n, mpc_val** xs) {
    return mpca_stmt_list_new(n, xs, release_compiled_stmt);
}

// Gives a rule its body. A rule missing from the list gets an unretained stand-in, and
// defining that drops the body; the stand-in's own message and record are released here.
void define_rule(mpc_parser* target, mpc_parser* body) {
    mpc_undefine(target); // also lets a later statement for the same rule replace an earlier one
    mpc_define(target, body);
    if (target != nullptr && !target->retained) {
        mpc_delete(target);
    }
}

mpc_val* mpca_stmt_list_apply_to(mpc_val* x, void* s) {
    const auto* statements = static_cast<const statements_context*>(s);
    mpca_context* st = statements->context;
    auto** list = static_cast<mpca_stmt**>(x);
    if (statements->counts.too_large) { // the text is refused: nothing is defined
        release_compiled_stmts(list);
        return nullptr;
    }
    for (mpca_stmt** it = list; it != nullptr && *it != nullptr; ++it) {
        mpca_stmt* stmt = *it;
        mpc_parser* target = mpca_grammar_find_parser(stmt->rule, st);
        auto* body = static_cast<mpc_parser*>(stmt->body);
        if ((st->flags & MPCA_FLAG_PREDICTIVE) != 0) {
            body = mpc_predictive(body);
        }
        if (stmt->description != nullptr) {
            body = mpc_expect(body, stmt->description);
        }
        mpc_optimise(body);
        define_rule(target, body);
        std::free(stmt->rule);
        std::free(stmt->description);
        std::free(stmt);
    }
    std::free(list);
    return nullptr;
}

constexpr mpca_reader_folds compiler_folds{
    mpcaf_grammar_or,
    mpcaf_grammar_alternatives,
    mpcaf_grammar_and,
    mpcaf_grammar_repeat,
    mpcaf_grammar_string,
    mpcaf_grammar_char,
    mpcaf_fold_regex,
    mpcaf_grammar_id,
    mpcf_parser_soft_delete,
    compiled_stmt,
    compiled_stmt_list,
    mpca_stmt_list_apply_to,
    release_compiled_stmt,
    release_compiled_stmts,
};

// --- The reading parsers shared by both entry points -----------------------------------------

// Alternatives are read one after another, not each inside the one before, so that their number
// is not bounded by the depth of the parse. Counts too large to be run are noted in counts. Where
// each factor begins is read alongside its base, inside the same sequence, so that the checks'
// reading goes no deeper than the compiler's.
void define_grammar_rules(mpc_parser* grammar,
                          mpc_parser* term,
                          mpc_parser* factor,
                          mpc_parser* base,
                          const mpca_reader_folds& f,
                          void* data,
                          mpc_count_check* counts) {
    mpc_define(
        grammar,
        mpc_and(2,
                f.alternatives,
                term,
                mpc_repeat_dtor(mpc_many(f.more_alternatives,
                                         mpc_and(2, mpcf_snd_free, mpc_sym("|"), term, heap_free)),
                                f.release),
                f.release));
    mpc_define(term, mpc_repeat_dtor(mpc_many1(f.sequence, factor), f.release));
    mpc_define(factor,
               mpc_and(3,
                       f.factor,
                       mpc_state(),
                       base,
                       mpc_or(6,
                              mpc_sym("*"),
                              mpc_sym("+"),
                              mpc_sym("?"),
                              mpc_sym("!"),
                              mpc_tok_brackets(mpc_count_digits(counts), ::free),
                              mpc_pass()),
                       heap_free,
                       f.release));
    mpc_define(
        base,
        mpc_or(5,
               mpc_apply_to(text_tok(mpc_string_lit()), f.string, data),
               mpc_apply_to(text_tok(mpc_char_lit()), f.character, data),
               tok_with(mpc_and(3,
                                f.regex,
                                mpc_regex_lit(),
                                mpc_repeat_dtor(mpc_many(mpcf_strfold, mpc_oneof("ms")), heap_free),
                                mpc_lift_val(data),
                                heap_free,
                                heap_free),
                        f.release),
               mpc_apply_to(
                   mpc_tok_braces(mpc_or(2, mpc_digits(), mpc_ident()), ::free), f.reference, data),
               mpc_tok_parens(grammar, f.release)));
}

} // namespace

mpca_reader mpca_reader_new(const mpca_reader_folds& folds,
                            void* data,
                            void* statements_data,
                            mpc_count_check* counts) {
    const mpca_reader r{mpc_new("lang"),
                        mpc_new("stmt"),
                        mpc_new("grammar"),
                        mpc_new("term"),
                        mpc_new("factor"),
                        mpc_new("base")};
    mpc_define(r.lang,
               mpc_apply_to(
                   mpc_total(mpc_predictive(mpc_repeat_dtor(mpc_many(folds.statement_list, r.stmt),
                                                            folds.release_statement)),
                             folds.release_statements),
                   folds.statements,
                   statements_data));
    mpc_define(r.stmt,
               mpc_and(6,
                       folds.statement,
                       mpc_state(),
                       text_tok(mpc_ident()),
                       mpc_maybe(text_tok(mpc_string_lit())),
                       mpc_sym(":"),
                       r.grammar,
                       mpc_sym(";"),
                       heap_free,
                       heap_free,
                       heap_free,
                       heap_free,
                       folds.release));
    define_grammar_rules(r.grammar, r.term, r.factor, r.base, folds, data, counts);
    for (mpc_parser* p : {r.lang, r.stmt, r.grammar, r.term, r.factor, r.base}) {
        mpc_optimise(p);
    }
    return r;
}

mpc_val* mpca_stmt_new(mpc_val** xs, mpc_dtor_fn release_body) {
    auto* stmt = static_cast<mpca_stmt*>(mpc_heap_malloc(sizeof(mpca_stmt)));
    auto* where = static_cast<struct mpc_state*>(xs[0]);
    if (stmt != nullptr) {
        stmt->rule = static_cast<char*>(xs[1]);
        stmt->description = static_cast<char*>(xs[2]);
        stmt->body = xs[4];
        stmt->where = where != nullptr ? *where : mpc_state_invalid();
    } else {
        std::free(xs[1]);
        std::free(xs[2]);
        release_body(xs[4]);
    }
    std::free(where);
    std::free(xs[3]);
    std::free(xs[5]);
    return stmt;
}

mpc_val* mpca_stmt_list_new(int n, mpc_val** xs, mpc_dtor_fn release_statement) {
    auto* list = static_cast<mpca_stmt**>(
        mpc_heap_malloc((static_cast<std::size_t>(n) + 1) * sizeof(mpca_stmt*)));
    if (list == nullptr) {
        for (int k = 0; k < n; ++k) {
            release_statement(xs[k]);
        }
        return nullptr;
    }
    int kept = 0;
    for (int k = 0; k < n; ++k) {
        if (xs[k] != nullptr) { // a null would end the list before the statements after it
            list[kept++] = static_cast<mpca_stmt*>(xs[k]);
        }
    }
    list[kept] = nullptr;
    return list;
}

void mpca_stmt_release(mpca_stmt* stmt, mpc_dtor_fn release_body) {
    if (stmt == nullptr) {
        return;
    }
    std::free(stmt->rule);
    std::free(stmt->description);
    release_body(stmt->body);
    std::free(stmt);
}

void mpca_stmt_list_release(mpca_stmt** list, mpc_dtor_fn release_body) {
    if (list == nullptr) {
        return;
    }
    for (mpca_stmt** s = list; *s != nullptr; ++s) {
        mpca_stmt_release(*s, release_body);
    }
    std::free(list);
}

void mpca_reader_delete(const mpca_reader& r) {
    mpc_cleanup(6, r.lang, r.stmt, r.grammar, r.term, r.factor, r.base);
}

bool mpca_is_position(const char* s) {
    if (*s == '\0') {
        return false;
    }
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') {
            return false;
        }
    }
    return true;
}

int mpca_lookup(const char* x, mpca_context* st) {
    if (mpca_is_position(x)) {
        const int i = position_of(x);
        while (st->taken_count <= i && !end_taken(st)) {
            if (take_next(st) == nullptr && st->pending == nullptr) {
                break; // no room to take more
            }
        }
        return st->taken_count > i && st->taken[i] != nullptr ? i : -1;
    }
    for (int k = 0; k < st->taken_count; ++k) {
        mpc_parser* p = st->taken[k];
        if (p == nullptr) {
            return -1;
        }
        if (has_name(p, x)) {
            return k;
        }
    }
    for (;;) {
        mpc_parser* p = take_next(st);
        if (p == nullptr || p->name == nullptr) {
            return -1;
        }
        if (has_name(p, x)) {
            return st->taken_count - 1;
        }
    }
}

void mpca_take_rest(mpca_context* st) {
    while (!end_taken(st) && st->pending != nullptr) {
        take_next(st);
    }
}

mpc_err* mpca_lang_st(mpc_input* i, mpca_context* st) {
    mpc_require(st != nullptr, "st");
    // Parsers that could not be made would only fail oddly: memory running out anywhere in the
    // call is what it reports.
    const mpc_memory_watch watch;
    statements_context statements{st, {}};
    const mpca_reader reader = mpca_reader_new(compiler_folds, st, &statements, &statements.counts);
    mpc_result r;
    mpc_err* e = mpc_parse_input(i, reader.lang, &r) ? nullptr : r.error;
    if (e == nullptr && statements.counts.too_large) { // an error of the text, found once read
        e = mpc_count_error(i->filename, statements.counts);
    }
    mpca_reader_delete(reader);
    if (watch.ran_out()) {
        mpc_err_delete(e);
        e = mpc_err_out_of_memory(i != nullptr ? i->filename : "<mpca_lang>");
    }
    return e;
}

mpc_parser* mpca_grammar_st(const char* grammar_text, mpca_context* st) {
    mpc_require(grammar_text != nullptr, "grammar_text");
    mpc_require(st != nullptr, "st");
    const mpc_memory_watch watch;
    mpc_parser* total = mpc_new("grammar_total");
    mpc_parser* grammar = mpc_new("grammar");
    mpc_parser* term = mpc_new("term");
    mpc_parser* factor = mpc_new("factor");
    mpc_parser* base = mpc_new("base");
    mpc_count_check counts{};

    mpc_define(total, mpc_predictive(mpc_total(grammar, mpcf_parser_soft_delete)));
    define_grammar_rules(grammar, term, factor, base, compiler_folds, st, &counts);
    for (mpc_parser* p : {total, grammar, term, factor, base}) {
        mpc_optimise(p);
    }

    constexpr const char* compiler = "<mpc_grammar_compiler>";
    mpc_result r;
    mpc_parser* out = nullptr;
    mpc_err* error = nullptr;
    if (mpc_parse(compiler, grammar_text, total, &r)) {
        out = static_cast<mpc_parser*>(r.output);
        if (counts.too_large) {
            mpc_soft_delete(out);
            out = nullptr;
            error = mpc_count_error(compiler, counts);
        }
    } else {
        error = r.error;
    }
    if (error != nullptr) {
        char* text = mpc_err_string(error);
        out = mpc_failf("Invalid Grammar: %s", text);
        mpc_err_delete(error);
        std::free(text);
    }
    mpc_cleanup(5, total, grammar, term, factor, base);

    if (watch.ran_out()) { // null when not even that can be had
        mpc_soft_delete(out);
        return mpc_fail(mpc_out_of_memory_text);
    }
    mpc_optimise(out);
    if ((st->flags & MPCA_FLAG_PREDICTIVE) != 0) {
        out = mpc_predictive(out);
    }
    return out;
}

mpc_parser* mpca_grammar(int flags, const char* grammar, ...) {
    va_list va;
    va_start(va, grammar);
    mpca_context st{&va, 0, nullptr, flags};
    mpc_parser* p = mpca_grammar_st(grammar, &st);
    std::free(st.taken);
    va_end(va);
    return p;
}

namespace {

// Runs the compiler over an input made by the caller, then frees the input and the context.
mpc_err* lang_over(mpc_input* i, int flags, va_list* va) {
    mpca_context st{va, 0, nullptr, flags};
    mpc_err* e = i != nullptr ? mpca_lang_st(i, &st) : mpc_err_out_of_memory("<mpca_lang>");
    std::free(st.taken);
    mpc_input_delete(i);
    return e;
}

} // namespace

mpc_err* mpca_lang(int flags, const char* language, ...) {
    mpc_require(language != nullptr, "language");
    va_list va;
    va_start(va, language);
    mpc_err* e = lang_over(mpc_input_new_string("<mpca_lang>", language), flags, &va);
    va_end(va);
    return e;
}

mpc_err* mpca_lang_file(int flags, FILE* f, ...) {
    mpc_require(f != nullptr, "f");
    va_list va;
    va_start(va, f);
    mpc_err* e = lang_over(mpc_input_new_file("<mpca_lang_file>", f), flags, &va);
    va_end(va);
    return e;
}

mpc_err* mpca_lang_pipe(int flags, FILE* f, ...) {
    mpc_require(f != nullptr, "f");
    va_list va;
    va_start(va, f);
    mpc_err* e = lang_over(mpc_input_new_pipe("<mpca_lang_pipe>", f), flags, &va);
    va_end(va);
    return e;
}

mpc_err* mpca_lang_contents(int flags, const char* filename, ...) {
    mpc_require(filename != nullptr, "filename");
    FILE* stream = nullptr;
    mpc_input* i = nullptr;
    bool ran_out = false;
    {
        const mpc_memory_watch watch;
        i = mpc_input_open_contents(filename, &stream);
        ran_out = watch.ran_out();
    }
    if (i == nullptr) {
        mpc_err* e = ran_out ? nullptr : mpc_err_file(filename, "Unable to open file!");
        return e != nullptr ? e : mpc_err_out_of_memory(filename);
    }
    va_list va;
    va_start(va, filename);
    mpc_err* e = lang_over(i, flags, &va);
    va_end(va);
    if (stream != nullptr) {
        std::fclose(stream);
    }
    return e;
}
