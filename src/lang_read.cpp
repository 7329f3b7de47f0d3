// The reader: the grammar, a line to a syntax tree, a tree to values.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lang.h"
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

[[nodiscard]] bool contains(const char* tag, std::string_view word) {
    return std::string_view{tag}.find(word) != std::string_view::npos;
}

[[nodiscard]] bool is_bracket(const char* contents) {
    const std::string_view c{contents};
    return c == "(" || c == ")" || c == "{" || c == "}";
}

// Adds the items to an empty list in order, as lval_add one at a time would leave it, with one
// allocation rather than one per item.
void add_items(lval* list, lval* const* items, std::size_t n) {
    if (n == 0) {
        return;
    }
    list->items = static_cast<lval**>(std::malloc(sizeof(lval*) * n));
    std::memcpy(list->items, items, sizeof(lval*) * n);
    list->count = static_cast<std::int32_t>(n);
}

// The value of a number's text as the number rule matched it.
[[nodiscard]] lval* number_value(const char* text) {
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
    char* raw = static_cast<char*>(std::calloc(inner + 1, 1));
    if (inner > 0) {
        std::memcpy(raw, quoted + 1, inner);
    }
    char* text = static_cast<char*>(mpcf_unescape(raw)); // takes raw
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
// Anything else it declines, and the grammar reads it, errors and bounds included. It knows
// only the grammar above: setting up checks the grammar text against the rules it was written
// for and takes the symbol characters from the text; any other grammar turns it off.

constexpr int direct_depth_limit = 48;
constexpr std::string_view blank_chars = " \f\n\r\t\v"; // the grammar's whitespace

// The grammar text around the symbol pattern, as the direct reader knows it.
constexpr std::string_view known_before_symbol =
    R"grammar(  number   : /-?[0-9]+(\.[0-9]+)?/ ;  ok       : /ok/ ;  symbol   : /)grammar";
constexpr std::string_view known_after_symbol =
    R"grammar(/ ;  string   : /"(\\.|[^"])*"/ ;  comment  : /;[^\r?\n]*/ ;  s_expr   : '(' <expr>* ')' ;  q_expr   : '{' <expr>* '}' ;  expr     : <number> | <ok> | <symbol> | <string>                          | <comment> | <s_expr> | <q_expr> ;  orbet    : /^/ <expr>+ /$/ ;)grammar";

struct direct_syntax {
    bool ready = false;
    bool symbol[256] = {};
};
direct_syntax direct; // set with the parsers

// Escapes inside a set, as the regular-expression compiler reads them; null for a character that
// stands for itself.
[[nodiscard]] const char* set_escape(char c) {
    switch (c) {
    case '-': return "-";
    case 'a': return "\a";
    case 'b': return "\b";
    case 'f': return "\f";
    case 'n': return "\n";
    case 'r': return "\r";
    case 't': return "\t";
    case 'v': return "\v";
    case 'd': return "0123456789";
    case 's': return " \f\n\r\t\v";
    case 'w': return "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
    default: return nullptr;
    }
}

// The characters of a symbol from the grammar text: its pattern must be one set, repeated
// one or more times ("[...]+"), and the set must keep clear of every character that starts or
// ends another token.
[[nodiscard]] direct_syntax derive_direct_syntax(std::string_view text) {
    direct_syntax d;
    if (!text.starts_with(known_before_symbol)) {
        return d;
    }
    text.remove_prefix(known_before_symbol.size());
    std::size_t end = 0; // the pattern's closing slash, as the grammar finds it
    while (end < text.size() && text[end] != '/') {
        end += text[end] == '\\' ? 2 : 1;
    }
    if (end >= text.size() || text.substr(end) != known_after_symbol) {
        return d;
    }
    char* pattern = static_cast<char*>(std::calloc(end + 1, 1));
    std::memcpy(pattern, text.data(), end);
    pattern = static_cast<char*>(mpcf_unescape_regex(pattern)); // as the grammar does
    const std::string_view re{pattern};
    std::string set;
    std::size_t k = 1;
    bool shaped = re.size() > 3 && re[0] == '[' && re[1] != '^';
    for (; shaped && k < re.size() && re[k] != ']'; ++k) {
        if (re[k] == '\\' && k + 1 < re.size()) {
            const char* e = set_escape(re[k + 1]);
            set += e != nullptr ? std::string_view{e} : re.substr(k + 1, 1);
            ++k;
        } else if (re[k] == '-' && k != 1 && k + 1 < re.size() && re[k + 1] != ']') {
            const unsigned lo = static_cast<unsigned char>(re[k - 1]);
            const unsigned hi = static_cast<unsigned char>(re[k + 1]);
            for (unsigned b = lo + 1; b < hi; ++b) {
                set += static_cast<char>(b);
            }
        } else {
            set += re[k];
        }
    }
    shaped = shaped && k > 1 && re.substr(k) == "]+";
    std::free(pattern);
    if (!shaped) {
        return d;
    }
    for (const char c : set) {
        d.symbol[static_cast<unsigned char>(c)] = true;
    }
    for (const char c : std::string_view{" \f\n\r\t\v(){}\";"}) {
        if (d.symbol[static_cast<unsigned char>(c)]) {
            return d;
        }
    }
    d.symbol[0] = false;
    d.ready = true;
    return d;
}

[[nodiscard]] bool is_blank(char c) {
    return c != '\0' && blank_chars.find(c) != std::string_view::npos;
}

[[nodiscard]] bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

class direct_reader {
  public:
    direct_reader(const char* text, std::size_t length) : p_(text), end_(text + length) {}

    direct_reader(const direct_reader&) = delete;
    direct_reader& operator=(const direct_reader&) = delete;
    ~direct_reader() {
        for (lval* v : items_) { // what a declined text had made
            lval_delete(v);
        }
    }

    // The top-level S-expression, or null when declined.
    [[nodiscard]] lval* read() {
        if (std::memchr(p_, '\0', static_cast<std::size_t>(end_ - p_)) != nullptr) {
            return nullptr;
        }
        int exprs = 0; // comments count: the grammar wants one expression or more
        for (;;) {
            skip_blank();
            if (p_ == end_) {
                break;
            }
            if (!read_item(0)) {
                return nullptr;
            }
            ++exprs;
        }
        if (exprs == 0) {
            return nullptr;
        }
        return list_of(lval_s_expr(), 0);
    }

  private:
    void skip_blank() {
        while (p_ != end_ && is_blank(*p_)) {
            ++p_;
        }
    }

    // Where a number, the word ok or a symbol may end.
    [[nodiscard]] bool at_delimiter() const {
        return p_ == end_ || is_blank(*p_) || *p_ == '(' || *p_ == ')' || *p_ == '{' || *p_ == '}';
    }

    [[nodiscard]] bool read_item(int depth) {
        const char c = *p_;
        if (c == '(' || c == '{') {
            return read_list(depth, c == '(');
        }
        if (c == '"') {
            return read_string();
        }
        if (c == ';') {
            return read_comment();
        }
        if (is_digit(c) || (c == '-' && p_ + 1 != end_ && is_digit(p_[1]))) {
            return read_number();
        }
        if (direct.symbol[static_cast<unsigned char>(c)]) {
            return read_symbol();
        }
        return false;
    }

    [[nodiscard]] bool read_list(int depth, bool s_expr) {
        if (depth + 1 > direct_depth_limit) {
            return false;
        }
        const char close = s_expr ? ')' : '}';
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
        items_.push_back(list_of(s_expr ? lval_s_expr() : lval_q_expr(), first));
        return true;
    }

    // The empty list, given the items from first on, taken off the stack.
    [[nodiscard]] lval* list_of(lval* list, std::size_t first) {
        add_items(list, items_.data() + first, items_.size() - first);
        items_.resize(first);
        return list;
    }

    [[nodiscard]] bool read_string() {
        const char* q = p_ + 1;
        while (q != end_ && *q != '"') {
            if (*q == '\\') {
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
        items_.push_back(string_value(p_, length));
        p_ = q + 1;
        return true;
    }

    [[nodiscard]] bool read_comment() {
        const char* q = p_ + 1;
        while (q != end_ && *q != '\r' && *q != '\n' && *q != '?') {
            ++q;
        }
        if (q != end_ && *q == '?') {
            return false;
        }
        p_ = q;
        return true;
    }

    [[nodiscard]] bool read_number() {
        const char* q = p_ + (*p_ == '-' ? 1 : 0);
        while (q != end_ && is_digit(*q)) {
            ++q;
        }
        if (q + 1 < end_ && *q == '.' && is_digit(q[1])) {
            ++q;
            while (q != end_ && is_digit(*q)) {
                ++q;
            }
        }
        const char* start = p_;
        p_ = q;
        if (!at_delimiter()) {
            return false;
        }
        const std::string text(start, q);
        items_.push_back(number_value(text.c_str()));
        return true;
    }

    [[nodiscard]] bool read_symbol() {
        const char* q = p_;
        while (q != end_ && direct.symbol[static_cast<unsigned char>(*q)]) {
            ++q;
        }
        const std::string_view text(p_, static_cast<std::size_t>(q - p_));
        p_ = q;
        if (!at_delimiter()) {
            return false;
        }
        if (text.starts_with("ok")) { // the ok rule comes first and takes these two letters
            if (text.size() != 2) {
                return false;
            }
            items_.push_back(lval_ok());
            return true;
        }
        const std::string symbol(text);
        items_.push_back(lval_sym(symbol.c_str()));
        return true;
    }

    const char* p_;
    const char* end_;
    std::vector<lval*> items_; // of the lists still open, innermost last
};

} // namespace

bool direct_reader_ready() {
    return direct.ready;
}

lval* read_direct(const char* text, std::size_t length) {
    if (!direct.ready) {
        return nullptr;
    }
    return direct_reader(text, length).read();
}

bool direct_symbol_char(unsigned char c) {
    return direct.symbol[c];
}

lval* read_file_direct(const char* path) {
    if (!direct.ready) {
        return nullptr;
    }
    // Without blocking on a FIFO's open; only a regular file is read here.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    std::string text;
    bool whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (whole) {
        text.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        char extra = 0; // grown since: the grammar reads it as it is then
        whole = got == text.size() && ::read(fd, &extra, 1) == 0;
    }
    ::close(fd);
    return whole ? read_direct(text.data(), text.size()) : nullptr;
}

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
    direct = derive_direct_syntax(grammar);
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
    return string_value(node->contents, std::strlen(node->contents));
}

lval* parse(const mpc_ast* node) {
    if (contains(node->tag, "number")) {
        return number_value(node->contents);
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
    std::vector<lval*> items;
    items.reserve(static_cast<std::size_t>(node->child_count));
    for (std::int32_t i = 0; i < node->child_count; ++i) {
        const mpc_ast* child = node->children[i];
        if (is_bracket(child->contents) || std::string_view{child->tag} == "regex" ||
            contains(child->tag, "comment")) {
            continue;
        }
        lval* item = parse(child);
        if (item != nullptr) {
            items.push_back(item);
        }
    }
    add_items(list, items.data(), items.size());
    return list;
}
