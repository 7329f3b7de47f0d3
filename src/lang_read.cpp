// The reader: the grammar, a line to a syntax tree, a tree to values.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "lang.h"
#include "lang_grammar.h"
#include "lang_lexicon.h"
#include "lval.h"
#include "memory.h"
#include "output.h"

compiled_grammar language_grammar = {};

namespace {

// The rules' names, by grammar_rule.
constexpr const char* rule_names[grammar_rule_count] = {
    "number", "ok", "symbol", "string", "comment", "q_expr", "s_expr", "expr", "orbet"};

[[nodiscard]] bool contains(const char* tag, std::string_view word) {
    return std::string_view{tag}.find(word) != std::string_view::npos;
}

[[nodiscard]] bool is_bracket(const char* contents) {
    const std::string_view c{contents};
    return c == "(" || c == ")" || c == "{" || c == "}";
}

// The items of lists still being read, innermost list last. It grows without throwing: out of
// memory, push deletes the item and says so (mem_exhausted() tells the reader's caller too).
class item_stack {
  public:
    item_stack() = default;
    item_stack(const item_stack&) = delete;
    item_stack& operator=(const item_stack&) = delete;
    ~item_stack() {
        for (std::size_t k = 0; k < size_; ++k) { // what a declined text had made
            lval_delete(items_[k]);
        }
        vorx::mem_free(items_);
    }

    [[nodiscard]] bool push(lval* v) {
        if (size_ == capacity_) {
            const std::size_t capacity = capacity_ == 0 ? 64 : 2 * capacity_;
            auto* items = static_cast<lval**>(vorx::mem_realloc(items_, sizeof(lval*) * capacity));
            if (items == nullptr) {
                lval_delete(v);
                return false;
            }
            items_ = items;
            capacity_ = capacity;
        }
        items_[size_++] = v;
        return true;
    }

    [[nodiscard]] std::size_t size() const {
        return size_;
    }

    [[nodiscard]] lval* pop() {
        return items_[--size_];
    }

    // The items from first on, handed to the list and taken off the stack.
    lval* into(lval* list, std::size_t first);

  private:
    lval** items_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Adds the items to an empty list in order, as lval_add one at a time would leave it, with one
// allocation rather than one per item. Out of memory, the items are deleted and the list stays
// empty; the caller sees mem_exhausted() and drops it.
void add_items(lval* list, lval* const* items, std::size_t n) {
    if (n == 0) {
        return;
    }
    auto* block = static_cast<lval**>(vorx::mem_alloc(sizeof(lval*) * n));
    if (block == nullptr) {
        for (std::size_t k = 0; k < n; ++k) {
            lval_delete(items[k]);
        }
        return;
    }
    std::memcpy(block, items, sizeof(lval*) * n);
    list->items = block;
    list->count = static_cast<std::int32_t>(n);
}

lval* item_stack::into(lval* list, std::size_t first) {
    add_items(list, items_ + first, size_ - first);
    size_ = first;
    return list;
}

// A NUL-terminated copy of a token for the value functions: short ones on the stack.
class token_text {
  public:
    token_text(const char* start, std::size_t length)
        : text_(length < sizeof local_ ? local_ : static_cast<char*>(vorx::mem_alloc(length + 1))) {
        if (text_ != nullptr) {
            std::memcpy(text_, start, length);
            text_[length] = '\0';
        }
    }
    token_text(const token_text&) = delete;
    token_text& operator=(const token_text&) = delete;
    ~token_text() {
        if (text_ != local_) {
            vorx::mem_free(text_);
        }
    }
    // Null when there was no memory for it.
    [[nodiscard]] const char* get() const {
        return text_;
    }

  private:
    char local_[64];
    char* text_;
};

// The value of a short number's text (-?[0-9]+(\.[0-9]+)?) without strtod, or false: at most 15
// digits make an integer below 2^53, which a double holds exactly, and a power of ten up to
// 10^22 is exact too, so the one correctly rounded division gives the very double strtod gives.
[[nodiscard]] bool exact_decimal(const char* text, double* x) {
    if constexpr (FLT_EVAL_METHOD != 0) {
        return false; // doubles computed wider (x87) would round the quotient twice
    }
    const char* p = text;
    const bool negative = *p == '-';
    p += negative ? 1 : 0;
    std::uint64_t digits = 0;
    int count = 0;
    int scale = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++count) {
        digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    if (*p == '.') {
        for (++p; *p >= '0' && *p <= '9'; ++p, ++count, ++scale) {
            digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
        }
    }
    if (*p != '\0' || count == 0 || count > 15) {
        return false;
    }
    constexpr double powers[] = {
        1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const double magnitude = static_cast<double>(digits) / powers[scale];
    *x = negative ? -magnitude : magnitude;
    return true;
}

// The value of a number's text as the number rule matched it.
[[nodiscard]] lval* number_value(const char* text) {
    if (double x = 0; exact_decimal(text, &x)) {
        return lval_num(x);
    }
    errno = 0;
    const double x = std::strtod(text, nullptr);
    if (errno != 0) {
        return lval_err_detail(err_bad_number, "%s", std::strerror(errno));
    }
    return lval_num(x);
}

// The value of a string's text as the string rule matched it, quotes included.
[[nodiscard]] lval* string_value(const char* quoted, std::size_t length) {
    const std::size_t inner = length >= 2 ? length - 2 : 0; // without the two quotes
    if (std::memchr(quoted + 1, '\\', inner) == nullptr) {  // no escape: the text as it stands
        const std::size_t n = strnlen(quoted + 1, inner);
        auto* text = static_cast<char*>(vorx::mem_alloc(n + 1));
        if (text == nullptr) {
            return lval_str(""); // out of memory: the reader's caller sees mem_exhausted()
        }
        std::memcpy(text, quoted + 1, n);
        text[n] = '\0';
        lval* v = lval_new(kind_string);
        v->text = text;
        return v;
    }
    char* raw = static_cast<char*>(vorx::mem_calloc(inner + 1, 1));
    if (raw == nullptr) {
        return lval_str(""); // out of memory: the reader's caller sees mem_exhausted()
    }
    vorx::mem_disown(raw); // the library frees it
    if (inner > 0) {
        std::memcpy(raw, quoted + 1, inner);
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

// ---------------------------------------------------------------------------------------------
// The direct reader
// ---------------------------------------------------------------------------------------------
//
// Reads values straight from text, without a syntax tree, but only text for which it is plain
// that the grammar would read the very same values: every token followed by a blank, a bracket
// or the end, nothing the grammar reads differently from how it looks (a number run into a
// symbol, a symbol that starts with "ok", a comment that stops at '?'), no NUL byte and nesting
// far inside the grammar's recursion bound (each level costs the grammar about nine nested
// parsers of its thousand; its work bound is never approached by text it reads in one pass).
// Anything else it declines, and the grammar reads it, errors and bounds included. What it
// knows of the grammar is its lexicon's (lang_lexicon.h): the token structure, checked against
// the compiled rules, and what each byte is to them, asked of the rules; a grammar whose
// structure is not that one leaves it off.

constexpr int direct_depth_limit = 48;

class direct_reader {
  public:
    direct_reader(lexicon& lex, const char* text, std::size_t length)
        : lex_(lex), facts_(lex.table()), p_(text), end_(text + length) {}

    direct_reader(const direct_reader&) = delete;
    direct_reader& operator=(const direct_reader&) = delete;
    ~direct_reader() = default;

    // The top-level S-expression, or null when declined.
    [[nodiscard]] lval* read() {
        int exprs = 0; // comments count: the grammar wants one expression or more
        if (!read_all(&exprs)) {
            // Out of memory the values stop short, as the grammar's reading of its tree
            // does; the caller sees mem_exhausted() and drops them.
            return vorx::mem_exhausted() ? items_.into(lval_s_expr(), 0) : nullptr;
        }
        if (exprs == 0) {
            return nullptr;
        }
        return items_.into(lval_s_expr(), 0);
    }

    // Whether read() would take the whole text; nothing is made, and the reader stays at the
    // start.
    [[nodiscard]] bool takes_all() {
        const char* const start = p_;
        making_ = false;
        int exprs = 0;
        const bool taken = read_all(&exprs);
        making_ = true;
        p_ = start;
        return taken && exprs > 0;
    }

    // The next of the top-level values read() would make, of a text takes_all() took: null at
    // the end, or when memory ran out (mem_exhausted() tells), after which the rest is not read.
    [[nodiscard]] lval* next() {
        for (;;) {
            const top_item t = read_top_item();
            if (t == top_item::none) {
                return nullptr;
            }
            if (t == top_item::declined) {
                p_ = end_;
                return nullptr;
            }
            if (items_.size() > 0) { // else a comment
                return items_.pop();
            }
        }
    }

  private:
    // Every top-level item to the end, counted in *exprs; false at a NUL byte anywhere or at the
    // first item declined.
    [[nodiscard]] bool read_all(int* exprs) {
        if (std::memchr(p_, '\0', static_cast<std::size_t>(end_ - p_)) != nullptr) {
            return false;
        }
        for (;;) {
            const top_item t = read_top_item();
            if (t != top_item::read) {
                return t == top_item::none;
            }
            ++*exprs;
        }
    }

    // The blanks and then a top-level item, unless the text ends first. Where it is declined at a
    // byte the lexicon had not learnt, the byte is learnt and the item read again, so that the
    // loops below never stop to ask. Once the items read again come to more than the rest of the
    // text, every byte of the rest is learnt at once, which bounds the reading of any text to a few
    // passes over it.
    enum class top_item : std::uint8_t { read, none, declined };

    [[nodiscard]] top_item read_top_item() {
        const char* const start = p_; // before the blanks: one of them may be learnt
        const std::size_t kept = items_.size();
        auto reread = static_cast<std::size_t>(0);
        for (;;) {
            skip_blank();
            if (p_ == end_) {
                return top_item::none;
            }
            stall_ = nullptr;
            if (read_item(0)) {
                return top_item::read;
            }
            if (stall_ == nullptr) {
                return top_item::declined;
            }
            reread += static_cast<std::size_t>(stall_ - start);
            const bool learnt =
                reread <= static_cast<std::size_t>(end_ - start) ? learn(stall_) : learn_all(start);
            if (!learnt || (making_ && vorx::mem_exhausted())) {
                return top_item::declined;
            }
            while (items_.size() > kept) {
                lval_delete(items_.pop());
            }
            p_ = start;
        }
    }

    // Learns what is not known yet of the byte at the stall: its facts, whether it stops a
    // comment, and for a symbol byte before a digit whether it starts a number. Whether anything
    // was learnt.
    [[nodiscard]] bool learn(const char* at) {
        if (at == nullptr || at == end_) {
            return false;
        }
        const unsigned char c = byte(*at);
        const unsigned char d = at + 1 != end_ ? byte(at[1]) : 0;
        const lexicon::facts_t before = facts_[c];
        const lexicon::facts_t next_before = facts_[d];
        const lexicon::facts_t f = lex_.facts(c);
        static_cast<void>(lex_.stops_comment(c));
        if ((f & lexicon::symbol) != 0 && d != 0 && (lex_.facts(d) & lexicon::digit) != 0) {
            static_cast<void>(lex_.signs(c, d));
        }
        return facts_[c] != before || facts_[d] != next_before;
    }

    [[nodiscard]] bool learn_all(const char* from) {
        bool learnt = false;
        for (const char* q = from; q != end_; ++q) {
            learnt = learn(q) || learnt;
        }
        return learnt;
    }

    [[nodiscard]] static unsigned char byte(char c) {
        return static_cast<unsigned char>(c);
    }

    // False, and where: the byte whose facts made the reader decline.
    [[nodiscard]] bool stalled(const char* at) {
        stall_ = at;
        return false;
    }

    void skip_blank() {
        const lexicon::facts_t* const facts = facts_; // in registers: a char may alias the members
        const char* q = p_;
        const char* const end = end_;
        while (q != end && (facts[byte(*q)] & lexicon::blank) != 0) {
            ++q;
        }
        p_ = q;
    }

    // Where a number, the word ok or a symbol may end.
    [[nodiscard]] bool at_delimiter() const {
        return p_ == end_ || (facts_[byte(*p_)] & (lexicon::blank | lexicon::delimiter)) != 0;
    }

    [[nodiscard]] bool read_item(int depth) {
        if (making_ && vorx::mem_exhausted()) {
            return false;
        }
        const char c = *p_;
        if (c == token::s_open || c == token::q_open) {
            return read_list(depth, c == token::s_open);
        }
        if (c == token::quote) {
            return read_string();
        }
        if (c == token::comment) {
            return read_comment();
        }
        const lexicon::facts_t f = facts_[byte(c)];
        if ((f & lexicon::digit) != 0) {
            return read_number(false);
        }
        if ((f & lexicon::symbol) != 0) {
            // Before a digit, a sign, as the minus is, makes a number of it.
            if (p_ + 1 != end_ && (facts_[byte(p_[1])] & lexicon::digit) != 0) {
                if ((f & lexicon::sign_known) == 0) {
                    return stalled(p_);
                }
                if ((f & lexicon::sign) != 0) {
                    return read_number(true);
                }
            }
            return read_symbol();
        }
        return stalled(p_);
    }

    [[nodiscard]] bool read_list(int depth, bool s_expr) {
        if (depth + 1 > direct_depth_limit) {
            return false;
        }
        const char close = s_expr ? token::s_close : token::q_close;
        const std::size_t first = items_.size();
        ++p_;
        for (;;) {
            skip_blank();
            if (p_ == end_) {
                return false;
            }
            if (*p_ == close) {
                ++p_;
                break;
            }
            if (!read_item(depth + 1)) {
                return false;
            }
        }
        return !making_ || items_.push(items_.into(s_expr ? lval_s_expr() : lval_q_expr(), first));
    }

    [[nodiscard]] bool read_string() {
        const char* q = p_ + 1;
        while (q != end_ && *q != token::quote) {
            if (*q == token::escape) {
                if (q + 1 == end_) {
                    return false;
                }
                ++q;
            }
            ++q;
        }
        if (q == end_) {
            return false;
        }
        const auto length = static_cast<std::size_t>(q + 1 - p_);
        p_ = q + 1;
        return !making_ || items_.push(string_value(p_ - length, length));
    }

    // A comment that stops before a blank or at the end; one that stops before anything else
    // leaves that byte to be read as the grammar reads it, which may not be as it looks.
    [[nodiscard]] bool read_comment() {
        const lexicon::facts_t* const facts = facts_;
        const char* const end = end_;
        const char* q = p_ + 1;
        while (q != end && (facts[byte(*q)] & (lexicon::stop_known | lexicon::comment_stop)) ==
                               lexicon::stop_known) {
            ++q;
        }
        if (q != end && ((facts[byte(*q)] & lexicon::stop_known) == 0 ||
                         (facts[byte(*q)] & lexicon::blank) == 0)) {
            return stalled(q);
        }
        p_ = q;
        return true;
    }

    [[nodiscard]] bool read_number(bool has_sign) {
        const char* q = p_ + (has_sign ? 1 : 0);
        while (q != end_ && (facts_[byte(*q)] & lexicon::digit) != 0) {
            ++q;
        }
        if (q + 1 < end_ && *q == token::point && (facts_[byte(q[1])] & lexicon::digit) != 0) {
            ++q;
            while (q != end_ && (facts_[byte(*q)] & lexicon::digit) != 0) {
                ++q;
            }
        }
        const char* start = p_;
        p_ = q;
        if (!at_delimiter()) {
            return stalled(q + 1 < end_ && *q == token::point ? q + 1 : q);
        }
        if (!making_) {
            return true;
        }
        const token_text text(start, static_cast<std::size_t>(q - start));
        return text.get() != nullptr && items_.push(number_value(text.get()));
    }

    [[nodiscard]] bool read_symbol() {
        const lexicon::facts_t* const facts = facts_;
        const char* const end = end_;
        const char* q = p_;
        while (q != end && (facts[byte(*q)] & lexicon::symbol) != 0) {
            ++q;
        }
        const std::string_view text(p_, static_cast<std::size_t>(q - p_));
        p_ = q;
        if (!at_delimiter()) {
            return stalled(q);
        }
        if (text.starts_with(token::ok)) { // the ok rule comes first and takes these letters
            if (text.size() != token::ok.size()) {
                return false;
            }
            return !making_ || items_.push(lval_ok());
        }
        if (!making_) {
            return true;
        }
        const token_text symbol(text.data(), text.size());
        return symbol.get() != nullptr && items_.push(lval_sym(symbol.get()));
    }

    lexicon& lex_;
    const lexicon::facts_t* facts_; // lex_'s, which it fills in as bytes are learnt
    const char* p_;
    const char* end_;
    const char* stall_ = nullptr;
    item_stack items_;
    bool making_ = true; // false: only whether the text is taken is found out
};

} // namespace

bool direct_reader_ready() {
    return language_lexicon().ready();
}

lval* read_direct_with(lexicon& lex, const char* text, std::size_t length) {
    if (!lex.ready()) {
        return nullptr;
    }
    return direct_reader(lex, text, length).read();
}

lval* read_direct(const char* text, std::size_t length) {
    return read_direct_with(language_lexicon(), text, length);
}

bool direct_symbol_char(unsigned char c) {
    lexicon& lex = language_lexicon();
    return lex.ready() && (lex.facts(c) & lexicon::symbol) != 0;
}

namespace {

// A regular file's whole contents, or null (and nothing read) for anything else.
[[nodiscard]] char* whole_file(const char* path, std::size_t* size) {
    // Without blocking on a FIFO's open; only a regular file is read here.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    char* text = nullptr;
    bool whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (whole) {
        *size = static_cast<std::size_t>(st.st_size);
        text = static_cast<char*>(std::malloc(*size + 1));
        whole = text != nullptr;
    }
    if (whole) {
        std::size_t got = 0;
        while (got < *size) {
            const ssize_t n = ::read(fd, text + got, *size - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        char extra = 0; // grown since: the grammar reads it as it is then
        whole = got == *size && ::read(fd, &extra, 1) == 0;
    }
    ::close(fd);
    if (!whole) {
        std::free(text);
        return nullptr;
    }
    return text;
}

} // namespace

// A file's text is held while its values are read, as the grammar's own copy of a file would be.
struct direct_file {
    direct_file(const char* text, std::size_t size, char* owned)
        : owned_text(owned), reader(language_lexicon(), text, size) {}
    direct_file(const direct_file&) = delete;
    direct_file& operator=(const direct_file&) = delete;
    ~direct_file() {
        std::free(owned_text);
    }
    char* owned_text; // null when the text is the caller's
    direct_reader reader;
};

namespace {

// Takes owned (may be null) over in every case.
[[nodiscard]] direct_file* open_direct(const char* text, std::size_t size, char* owned) {
    auto* f = new (std::nothrow) direct_file(text, size, owned);
    if (f == nullptr) {
        std::free(owned);
        return nullptr;
    }
    if (!f->reader.takes_all()) {
        delete f;
        return nullptr;
    }
    return f;
}

} // namespace

direct_file* direct_file_open(const char* path) {
    if (!direct_reader_ready()) {
        return nullptr;
    }
    std::size_t size = 0;
    char* text = whole_file(path, &size);
    return text != nullptr ? open_direct(text, size, text) : nullptr;
}

direct_file* direct_text_open(const char* text, std::size_t length) {
    return direct_reader_ready() ? open_direct(text, length, nullptr) : nullptr;
}

lval* direct_file_next(direct_file* f) {
    return f->reader.next();
}

void direct_file_close(direct_file* f) {
    delete f;
}

mpc_err* compile_grammar(const char* text, compiled_grammar* g) {
    for (std::uint64_t k = 0; k < grammar_rule_count; ++k) {
        g->rules[k] = mpc_new(rule_names[k]);
    }
    mpc_parser* const* r = g->rules;
    mpc_err* e = mpca_lang(MPCA_FLAG_COMPACT_TREES,
                           text,
                           r[rule_number],
                           r[rule_ok],
                           r[rule_symbol],
                           r[rule_string],
                           r[rule_comment],
                           r[rule_expr],
                           r[rule_s_expr],
                           r[rule_q_expr],
                           r[rule_orbet],
                           static_cast<mpc_parser*>(nullptr));
    g->rule_count = grammar_rule_count;
    g->top = r[rule_orbet];
    g->program = mpc_compile(g->top); // null without the memory: the parser itself is used then
    return e;
}

void release_grammar(compiled_grammar* g) {
    mpc_program_delete(g->program);
    // The rules refer to each other, so none may be deleted while another still points to it.
    for (std::uint64_t i = 0; i < g->rule_count; ++i) {
        mpc_undefine(g->rules[i]);
    }
    for (std::uint64_t i = 0; i < g->rule_count; ++i) {
        mpc_delete(g->rules[i]);
    }
    *g = compiled_grammar{};
}

void setup_parsers() {
    if (mpc_err* e = compile_grammar(grammar_text, &language_grammar)) {
        // The grammar is fixed, so this only shows a broken parser library.
        mpc_err_print_to(e, stderr);
        mpc_err_delete(e);
    }
    lexicon& lex = language_lexicon();
    lex = lexicon(language_grammar);
    if (!lex.ready()) { // only a grammar changed without its reader shows this
        vorx::flush_before_stderr();
        std::fprintf(stderr,
                     "vorx: the grammar's tokens are not the direct reader's (%s): every text "
                     "is read by the grammar\n",
                     lex.refusal());
    }
}

void cleanup_parsers() {
    release_grammar(&language_grammar);
    language_lexicon() = lexicon();
}

int grammar_parse(const char* filename, const char* text, mpc_result* r) {
    const compiled_grammar& g = language_grammar;
    return g.program != nullptr ? mpc_program_parse(g.program, filename, text, r)
                                : mpc_parse(filename, text, g.top, r);
}

int grammar_parse_contents(const char* filename, mpc_result* r) {
    const compiled_grammar& g = language_grammar;
    return g.program != nullptr ? mpc_program_parse_contents(g.program, filename, r)
                                : mpc_parse_contents(filename, g.top, r);
}

int grammar_parse_pipe(const char* filename, std::FILE* pipe, mpc_result* r) {
    return mpc_parse_pipe(filename, pipe, language_grammar.top, r);
}

mpc_ast* read_tree(const char* text) {
    mpc_result r;
    if (grammar_parse("<stdin>", text, &r) != 0) {
        return static_cast<mpc_ast*>(r.output);
    }
    vorx::flush_before_stderr();
    mpc_err_print_to(r.error, stderr);
    mpc_err_delete(r.error);
    return nullptr;
}

lval* parse_read_string(const mpc_ast* node) {
    return string_value(node->contents, std::strlen(node->contents));
}

namespace {

// What a node of the tree stands for, decided by its tag as the substring tests below decide it.
enum class node_kind : std::uint8_t { number, ok, symbol, string, s_expr, q_expr, none };

struct tag_reading {
    node_kind kind;
    bool comment; // a list leaves such a child out
};

[[nodiscard]] tag_reading read_tag_by_search(const char* tag) {
    const bool comment = contains(tag, "comment");
    if (contains(tag, "number")) {
        return {node_kind::number, comment};
    }
    if (contains(tag, "ok")) {
        return {node_kind::ok, comment};
    }
    if (contains(tag, "symbol")) {
        return {node_kind::symbol, comment};
    }
    if (contains(tag, "string")) {
        return {node_kind::string, comment};
    }
    if (std::string_view{tag} == ">" || contains(tag, "s_expr")) {
        return {node_kind::s_expr, comment};
    }
    if (contains(tag, "q_expr")) {
        return {node_kind::q_expr, comment};
    }
    return {node_kind::none, comment};
}

// The tags the grammar gives, each read as the search reads it; any other tag is searched.
struct known_tag {
    std::string_view tag;
    tag_reading reading;
};
constexpr known_tag known_tags[] = {
    {"expr|number|regex",  {node_kind::number, false}},
    {"expr|ok|regex",      {node_kind::ok, false}    },
    {"expr|symbol|regex",  {node_kind::symbol, false}},
    {"expr|string|regex",  {node_kind::string, false}},
    {"expr|comment|regex", {node_kind::none, true}   },
    {"expr|s_expr|>",      {node_kind::s_expr, false}},
    {"expr|q_expr|>",      {node_kind::q_expr, false}},
    {">",                  {node_kind::s_expr, false}},
    {"char",               {node_kind::none, false}  },
    {"regex",              {node_kind::none, false}  },
};

[[nodiscard]] tag_reading read_tag(const char* tag) {
    const std::string_view t{tag};
    for (const known_tag& k : known_tags) {
        if (t == k.tag) {
            return k.reading;
        }
    }
    return read_tag_by_search(tag);
}

lval* parse_as(const mpc_ast* node, node_kind kind) {
    lval* list = nullptr;
    switch (kind) {
    case node_kind::number: return number_value(node->contents);
    case node_kind::ok: return lval_ok();
    case node_kind::symbol: return lval_sym(node->contents);
    case node_kind::string: return parse_read_string(node);
    case node_kind::s_expr: list = lval_s_expr(); break;
    case node_kind::q_expr: list = lval_q_expr(); break;
    case node_kind::none: return nullptr;
    }
    item_stack items;
    // Once memory has run out the list stops short; the caller sees mem_exhausted() and drops it.
    for (std::int32_t i = 0; i < node->child_count && !vorx::mem_exhausted(); ++i) {
        const mpc_ast* child = node->children[i];
        if (is_bracket(child->contents)) {
            continue;
        }
        const tag_reading r = read_tag(child->tag); // the anchors' "regex" reads as nothing
        if (r.comment) {
            continue;
        }
        lval* item = parse_as(child, r.kind);
        if (item != nullptr && !items.push(item)) {
            break;
        }
    }
    return items.into(list, 0);
}

} // namespace

lval* parse(const mpc_ast* node) {
    return parse_as(node, read_tag(node->tag).kind);
}
