// A tokenizer for a C-like language from hand-built combinators, against a hand-written lexer
// that makes exactly the same tokens, over generated C-like source. The combinators run in two
// ways: one parse of the whole text (the tokens folded into a vector), and one mpc_parse_input
// per token over an input the caller keeps between the calls.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mpc.h"
#include "workloads.h"

namespace workloads {

namespace {

// ---------------------------------------------------------------------------------------------
// Tokens, shared by every reader
// ---------------------------------------------------------------------------------------------

enum class token_kind : std::uint8_t {
    // serialise writes a kind as one digit counted from 0 here, so identifier is 0 and punctuator
    // is 6. The expected strings in check_tokens_cases spell those digits out; reordering these
    // names means rewriting them.
    identifier,
    keyword,
    integer,
    floating,
    string, // the text between the quotes, escapes as written
    character,
    punctuator,
};

// What each reader must produce alike. Blanks and comments leave no token, and positions are not
// kept, so two readers agree when kinds and texts match in order.
struct token {
    token_kind kind;
    std::string text;
    bool operator==(const token&) const = default;
};

// Kept sorted because word_kind searches it by halves; the assertion below stops the build if a
// word is added out of place.
constexpr std::string_view keywords[] = {
    "break",  "case",    "char",   "const",    "continue", "default",  "do",     "double",
    "else",   "enum",    "extern", "float",    "for",      "goto",     "if",     "inline",
    "int",    "long",    "return", "short",    "signed",   "sizeof",   "static", "struct",
    "switch", "typedef", "union",  "unsigned", "void",     "volatile", "while",
};
static_assert(std::is_sorted(std::begin(keywords), std::end(keywords)));

// Only a whole word counts: "int" is a keyword, "int32" an identifier. The combinators and the
// lexer both call this, so they cannot differ on what a keyword is.
token_kind word_kind(std::string_view word) {
    return std::binary_search(std::begin(keywords), std::end(keywords), word)
               ? token_kind::keyword
               : token_kind::identifier;
}

// Hexadecimal is ruled out first because E is also a hex digit: 0x1E is an integer, while 1E5 is
// floating. The suffix letters are not looked at, so 2f counts as an integer.
token_kind number_kind(std::string_view number) {
    const bool hex = number.size() > 1 && (number[1] == 'x' || number[1] == 'X');
    return !hex && number.find_first_of(".eE") != std::string_view::npos ? token_kind::floating
                                                                         : token_kind::integer;
}

// In the order the combinators try them: every punctuator before those that begin it.
constexpr const char* punctuators[] = {
    ">>=", "<<=", "...", "->", "++", "--", "<<", ">>", "<=", ">=", "==", "!=",
    "&&",  "||",  "+=",  "-=", "*=", "/=", "%=", "&=", "|=", "^=", "##", "+",
    "-",   "*",   "/",   "%",  "<",  ">",  "=",  "!",  "&",  "|",  "^",  "~",
    "?",   ":",   ";",   ",",  ".",  "(",  ")",  "[",  "]",  "{",  "}",  "#",
};

// One line per token, such as "1 int" for the keyword int. The kind takes a single character,
// which holds while there are at most ten kinds.
std::string serialise(const std::vector<token>& tokens) {
    std::string out;
    for (const token& t : tokens) {
        out += static_cast<char>('0' + static_cast<int>(t.kind));
        out += ' ';
        out += t.text;
        out += '\n';
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The input
// ---------------------------------------------------------------------------------------------

class c_writer {
  public:
    // Holds references to both arguments, so the text and the generator must outlive the writer.
    c_writer(std::string& out, rng& r) : out_(out), r_(r) {}

    // Indents by four spaces a level. indent_ cannot go below zero as long as each raise is paired
    // with a lowering, which block and module do.
    void line(std::string_view text) {
        out_.append(static_cast<std::size_t>(4 * indent_), ' ');
        out_ += text;
        out_ += '\n';
    }
    // The suffix repeats every 50 modules (module 53 writes 3 again), so with 16 stems at most 800
    // different names occur, however long the text grows.
    std::string name(std::size_t module) {
        static constexpr const char* stems[] = {
            "count",
            "index",
            "buffer",
            "node",
            "value",
            "total",
            "next_item",
            "flags",
            "len",
            "ptr",
            "state",
            "_tmp",
            "limit",
            "offset",
            "Key",
            "mask2",
        };
        return std::string(r_.pick(stems)) + std::to_string(module % 50);
    }
    // One draw feeds both halves of a two-part number: with big at 12345, case 3 writes 345.45 and
    // case 4 writes 7e-5. The forms cover hexadecimal in both letter cases, suffixes, fractions
    // and signed exponents, which are the branches of both number readers.
    std::string number() {
        char buf[48];
        int n = 0;
        const auto big = static_cast<unsigned long long>(r_.next() >> 16);
        switch (r_.below(9)) {
        case 0: n = std::snprintf(buf, sizeof buf, "%llu", big % 100); break;
        case 1: n = std::snprintf(buf, sizeof buf, "0x%llXu", big % 0xffffff); break;
        case 2: n = std::snprintf(buf, sizeof buf, "%lluUL", big % 100000); break;
        case 3: n = std::snprintf(buf, sizeof buf, "%llu.%02llu", big % 1000, big % 100); break;
        case 4: n = std::snprintf(buf, sizeof buf, "%llue-%llu", big % 9 + 1, big % 20); break;
        case 5: n = std::snprintf(buf, sizeof buf, "%llu.5f", big % 50); break;
        case 6: n = std::snprintf(buf, sizeof buf, "6.02E+%llu", big % 30); break;
        case 7: n = std::snprintf(buf, sizeof buf, "0x%llxL", big); break;
        default: n = std::snprintf(buf, sizeof buf, "%llu", big); break;
        }
        return std::string(buf, static_cast<std::size_t>(n));
    }
    // Joins one or more pieces. Several hold what a careless tokenizer would trip over inside a
    // string: comment openers, an apostrophe and escaped quotes. The doubled backslashes here put
    // single ones into the generated text.
    std::string string_literal() {
        static constexpr const char* pieces[] = {
            "record %d: ",
            "\\\"%s\\\"",
            "\\n",
            "\\t",
            "value=%f",
            "path\\\\to",
            "\\x41",
            "done",
            "it's",
            "/* not a comment */",
            "// nor this",
            "\\0",
        };
        std::string s = "\"";
        for (std::size_t k = 1 + r_.below(6); k > 0; --k) {
            s += r_.pick(pieces);
        }
        return s + "\"";
    }
    // Includes the escaped apostrophe, the escaped backslash and a bare double quote, where a
    // reader that looks only for the next quote would stop too early or start a string.
    std::string char_literal() {
        static constexpr const char* chars[] = {
            "'a'", "'\\n'", "'\\''", "'\\\\'", "'\"'", "' '", "'0'", "'\\0'", "'/'"};
        return r_.pick(chars);
    }
    // An expression of about `depth` levels.
    std::string expression(std::size_t module, int depth) {
        // Depth falls by one at each recursive call, so the recursion must end here; the chance of
        // a leaf at any level keeps most expressions smaller than the full tree.
        if (depth <= 0 || r_.chance(25)) {
            switch (r_.below(6)) {
            case 0: return number();
            case 1: return char_literal();
            case 2: return name(module) + "[" + name(module) + "]";
            case 3: return name(module) + "->" + name(module);
            default: return name(module);
            }
        }
        static constexpr const char* binary[] = {"+",
                                                 "-",
                                                 "*",
                                                 "/",
                                                 "%",
                                                 "<<",
                                                 ">>",
                                                 "<",
                                                 "<=",
                                                 ">",
                                                 ">=",
                                                 "==",
                                                 "!=",
                                                 "&",
                                                 "|",
                                                 "^",
                                                 "&&",
                                                 "||"};
        // The default takes the draws not listed above, so binary operators come up more often
        // than any one other form. A conditional ends in a plain number, which keeps one of its
        // three branches from growing.
        switch (r_.below(6)) {
        case 0: return "(" + expression(module, depth - 1) + ")";
        case 1: return "!" + expression(module, depth - 1);
        case 2:
            return name(module) + "(" + expression(module, depth - 1) + ", " + string_literal() +
                   ")";
        case 3:
            return expression(module, depth - 1) + " ? " + expression(module, depth - 1) + " : " +
                   number();
        default:
            return expression(module, depth - 1) + " " + r_.pick(binary) + " " +
                   expression(module, depth - 1);
        }
    }
    // Writes one statement, possibly with nested blocks. Each nested block gets depth - 1.
    void statement(std::size_t module, int depth) {
        static constexpr const char* assign[] = {
            "=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>="};
        // At depth 0 the choice is fixed to case 0, an assignment, which opens no block; this is
        // what ends the recursion between statement and block.
        switch (depth > 0 ? r_.below(9) : 0) {
        case 0:
        case 1:
        case 2:
            line(name(module) + " " + r_.pick(assign) + " " + expression(module, 3) + ";");
            break;
        case 3:
            line("if (" + expression(module, 2) + ") {");
            block(module, depth - 1);
            if (r_.chance(40)) {
                // block has put the indentation back by now, so this brace lines up with the if.
                line("} else {");
                block(module, depth - 1);
            }
            line("}");
            break;
        case 4:
            line("for (int i = 0; i < " + name(module) + "; ++i) {");
            block(module, depth - 1);
            line("}");
            break;
        case 5:
            line("while (" + expression(module, 2) + ") {");
            block(module, depth - 1);
            line("}");
            break;
        case 6: line("return " + expression(module, 3) + ";"); break;
        case 7:
            // Quotes inside a comment must not start a string; a reader that looked for strings
            // before comments would go wrong here.
            line("// " +
                 std::string(r_.chance(50) ? "check the \"limits\" first" : "fall through"));
            break;
        default:
            // The "--," and "++name" forms make the readers prefer the two-character punctuators
            // to two single ones.
            line("printf(" + string_literal() + ", " + name(module) + "--, ++" + name(module) +
                 ");");
            break;
        }
    }
    // Writes at least one statement, one level deeper, and restores the level before it returns.
    void block(std::size_t module, int depth) {
        ++indent_;
        for (std::size_t k = 1 + r_.below(4); k > 0; --k) {
            statement(module, depth);
        }
        --indent_;
    }
    // Writes a block comment over two lines, an include, a define, a struct and at least two
    // functions. Preprocessor lines get no special treatment from the readers: the include becomes
    // the seven tokens # include < stdio . h >.
    void module(std::size_t m) {
        const std::string id = std::to_string(m);
        line("/* Module " + id + ": generated. A block comment with * stars, / slashes");
        line(" * and \"quotes\", over several lines. */");
        line("#include <stdio.h>");
        line("#define LIMIT_" + id + " (1024 * " + id + ")");
        line("");
        line("struct record" + id + " {");
        line("    int id;");
        line("    double weight;");
        line("    const char* name;");
        line("    struct record" + id + "* next;");
        line("};");
        // Counts down, so with three functions they appear as 3, 2, 1, and their names stay
        // distinct within the module.
        for (std::size_t f = 2 + r_.below(4); f > 0; --f) {
            line("");
            line("// Function " + std::to_string(f) + " of module " + id + ".");
            line("static unsigned long fn" + id + "_" + std::to_string(f) + "(const struct record" +
                 id + "* r, unsigned n) {");
            // block raises the level itself, so the lines before and after it are indented by
            // hand, with the level put back around the call.
            ++indent_;
            line("unsigned long h = 0x811C9DC5UL; /* seed */");
            --indent_;
            block(m, 3);
            ++indent_;
            line("return h % 1000003u;");
            --indent_;
            line("}");
        }
        line("");
    }

  private:
    std::string& out_;
    rng& r_;
    int indent_ = 0;
};

// At least min_bytes of C-like source. Deterministic.
std::string generate_c(std::size_t min_bytes) {
    std::string out;
    // The loop stops only after a whole module, so the text runs past min_bytes; the extra 64 KiB
    // is room for that last module.
    out.reserve(min_bytes + (std::size_t{1} << 16)); // no regrowth: see the memory figures
    rng r(0x746f6b73);                               // "toks"
    c_writer w(out, r);
    // The size is tested between modules, so the text never ends inside a comment or a string.
    // With min_bytes at 0 it is empty.
    for (std::size_t m = 0; out.size() < min_bytes; ++m) {
        w.module(m);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The combinators
// ---------------------------------------------------------------------------------------------

// Each token is made on the heap by the apply of its kind, from the text the library gives.
template <token_kind Kind>
mpc_val* make_token(mpc_val* x) {
    // Takes over x, the library's malloc'd string: the text is copied into the token and x is
    // freed. The kind is a template argument because mpc_apply takes a plain function, with no
    // room for extra data.
    auto* t = new token{Kind, std::string(static_cast<const char*>(x))};
    std::free(x);
    return t;
}

// The grammar matches keywords and identifiers alike as words. The kind is looked up in the
// token's own copy, since x is already freed by then.
mpc_val* make_word(mpc_val* x) {
    auto* t = new token{token_kind::identifier, std::string(static_cast<const char*>(x))};
    std::free(x);
    t->kind = word_kind(t->text);
    return t;
}

// Like make_word: the kind is settled from the finished text, suffix included, rather than from
// which grammar branch matched.
mpc_val* make_number(mpc_val* x) {
    auto* t = new token{token_kind::integer, std::string(static_cast<const char*>(x))};
    std::free(x);
    t->kind = number_kind(t->text);
    return t;
}

// Tokens come from new, so the library must be given this as their destructor and not free, which
// would skip the string's destructor.
void delete_token(mpc_val* x) {
    delete static_cast<token*>(x);
}

// The fold of mpc_many: moves each token into one vector and deletes its emptied shell. With n at
// 0 it still returns a vector, an empty one, so a text of blanks alone gives a result that is not
// null. The array xs is not freed here.
mpc_val* collect_tokens(int n, mpc_val** xs) {
    auto* all = new std::vector<token>();
    all->reserve(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
        auto* t = static_cast<token*>(xs[k]);
        all->push_back(std::move(*t));
        delete t;
    }
    return all;
}

// For the case where the tokens were collected but the end of the text did not follow, so the
// vector would otherwise be lost.
void delete_tokens(mpc_val* x) {
    delete static_cast<std::vector<token>*>(x);
}

// White space, // comments and /* comments */, any number of them; null.
mpc_parser* skip() {
    // At least one character, not zero or more: an alternative that matched nothing would let the
    // outer mpc_many repeat without advancing.
    mpc_parser* spaces = mpc_many1(mpcf_strfold, mpc_whitespace());
    // Stops before the line break, which the next round takes as white space, so a comment ending
    // at the end of the text matches too.
    mpc_parser* line_comment =
        mpc_and(2, mpcf_strfold, mpc_string("//"), mpc_many(mpcf_strfold, mpc_noneof("\n")), free);
    mpc_parser* block_body = mpc_many(
        mpcf_strfold, mpc_and(2, mpcf_snd, mpc_not(mpc_string("*/"), free), mpc_any(), free));
    mpc_parser* block_comment =
        mpc_and(3, mpcf_strfold, mpc_string("/*"), block_body, mpc_string("*/"), free, free);
    // Each piece is freed as it is matched and the fold returns null, so the parsers built on this
    // have nothing to release for it and pass mpcf_dtor_null.
    return mpc_many(mpcf_null,
                    mpc_apply(mpc_or(3, spaces, line_comment, block_comment), mpcf_free));
}

// Numbers need a leading digit. An incomplete tail is given back: "2E+" yields 2, then the word E,
// then +, and "1.e5" yields 1, a point and the word e5.
mpc_parser* number() {
    mpc_parser* hex = mpc_and(
        2, mpcf_strfold, mpc_or(2, mpc_string("0x"), mpc_string("0X")), mpc_hexdigits(), free);
    mpc_parser* fraction = mpc_and(2, mpcf_strfold, mpc_char('.'), mpc_digits(), free);
    mpc_parser* exponent = mpc_and(3,
                                   mpcf_strfold,
                                   mpc_oneof("eE"),
                                   mpc_maybe_lift(mpc_oneof("+-"), mpcf_ctor_str),
                                   mpc_digits(),
                                   free,
                                   free);
    // The optional parts yield an empty heap string when missing, so mpcf_strfold always has three
    // strings to join.
    mpc_parser* decimal = mpc_and(3,
                                  mpcf_strfold,
                                  mpc_digits(),
                                  mpc_maybe_lift(fraction, mpcf_ctor_str),
                                  mpc_maybe_lift(exponent, mpcf_ctor_str),
                                  free,
                                  free);
    // Takes any run of these letters, whether or not C allows the combination. In hexadecimal the
    // digits come first, so the F of 0x1Fu is a digit and only the u is suffix.
    mpc_parser* suffix = mpc_many(mpcf_strfold, mpc_oneof("uUlLfF"));
    // Hexadecimal goes first because decimal would be content with the 0 of 0x1F. When no hex
    // digit follows the x, decimal does take that 0, and x becomes a word.
    return mpc_apply(mpc_and(2, mpcf_strfold, mpc_or(2, hex, decimal), suffix, free), make_number);
}

// Walks the table backwards, wrapping each entry around the alternatives so far, so the first
// entry ends up outermost and is tried first. mpc_or takes the first match, not the longest, hence
// >>= must come before >> and >> before >.
mpc_parser* punctuator() {
    mpc_parser* alternatives = nullptr;
    for (auto p = std::rbegin(punctuators); p != std::rend(punctuators); ++p) {
        alternatives =
            alternatives == nullptr ? mpc_string(*p) : mpc_or(2, mpc_string(*p), alternatives);
    }
    return mpc_apply(alternatives, make_token<token_kind::punctuator>);
}

// One token, not skipping anything.
mpc_parser* any_token() {
    // The alternatives begin with different characters, so their order does not change the result.
    // No punctuator is a quote, so an unclosed string fails outright. Each call builds new
    // parsers, owned by the one they are put into.
    return mpc_or(5,
                  mpc_apply(mpc_ident(), make_word),
                  number(),
                  mpc_apply(mpc_string_lit(), make_token<token_kind::string>),
                  mpc_apply(mpc_char_lit(), make_token<token_kind::character>),
                  punctuator());
}

// Owns its parsers and the compiled program. token_readers builds one and shares it, as const,
// among the three combinator readers.
struct tokenizer {
    // The whole text: blanks, then tokens each followed by blanks, then the end.
    mpc_parser* whole = nullptr;
    // The next token after blanks, or null at the end of the text.
    mpc_parser* next = nullptr;
    // next, compiled once for the many parses of one token each.
    mpc_program* next_program = nullptr;

    tokenizer() {
        // Keeps the token and drops the null of the blanks after it. Taking blanks after each
        // token is why whole skips them only once, at the start.
        mpc_parser* item = mpc_and(2, mpcf_fst, any_token(), skip(), delete_token);
        // Without mpc_eoi, mpc_many would stop at the first bad character and the parse would
        // succeed with a shortened list: "a @ b" would give just a.
        whole = mpc_and(3,
                        mpcf_snd,
                        skip(),
                        mpc_many(collect_tokens, item),
                        mpc_eoi(),
                        mpcf_dtor_null,
                        delete_tokens);
        // Blanks come first here, so one call also gets past those after the last token. A token
        // is never null, which lets the null of mpc_eoi mark the end.
        next = mpc_and(2, mpcf_snd, skip(), mpc_or(2, any_token(), mpc_eoi()), mpcf_dtor_null);
        // Runs before mpc_compile, so the program is made from the optimised parser.
        mpc_optimise(whole);
        mpc_optimise(next);
        next_program = mpc_compile(next);
    }
    // A copy would hold the same pointers, and both destructors would delete them.
    tokenizer(const tokenizer&) = delete;
    tokenizer& operator=(const tokenizer&) = delete;
    ~tokenizer() {
        // The program goes before the parser it was compiled from, so it never outlives it.
        mpc_program_delete(next_program);
        mpc_delete(whole);
        mpc_delete(next);
    }
};

// Takes over the error. The message is copied into a std::string first, because both the C string
// and the error must be released before the throw leaves the function.
[[noreturn]] void fail(mpc_err* e) {
    char* text = mpc_err_string(e);
    const std::string message = text != nullptr ? text : "a parse failed";
    std::free(text);
    mpc_err_delete(e);
    throw std::runtime_error(message);
}

// The library's parse of the whole text, in one place so that a compiled parser can take its
// place.
std::vector<token> vorx_tokens(const tokenizer& t, std::string_view text) {
    mpc_result r;
    // The length is passed, so the text needs no terminator. r holds an error on 0 and an output
    // otherwise; fail does not return, so the output is read only after a success.
    if (mpc_nparse("<source>", text.data(), text.size(), t.whole, &r) == 0) {
        fail(r.error);
    }
    std::unique_ptr<std::vector<token>> all(static_cast<std::vector<token>*>(r.output));
    // Moves the tokens out; the unique_ptr then deletes the emptied vector that collect_tokens
    // made.
    return std::move(*all);
}

// One parse per token over one input, by the parser itself or by its compiled program.
std::vector<token>
vorx_stream_tokens(const tokenizer& t, const std::string& text, bool compiled = false) {
    std::vector<token> all;
    // The input keeps its position between the calls: for "a b" three parses return a, b and null.
    // It is given as a C string, so reading ends at the first zero byte.
    mpc_input* in = mpc_input_new_string("<source>", text.c_str());
    for (;;) {
        mpc_result r;
        if ((compiled ? mpc_program_parse_input(t.next_program, in, nullptr, &r)
                      : mpc_parse_input(in, t.next, &r)) == 0) {
            // Released before fail, which throws and would otherwise leave the input behind.
            mpc_input_delete(in);
            fail(r.error);
        }
        if (r.output == nullptr) {
            break;
        }
        std::unique_ptr<token> one(static_cast<token*>(r.output));
        all.push_back(std::move(*one));
    }
    mpc_input_delete(in);
    return all;
}

// ---------------------------------------------------------------------------------------------
// The hand-written lexer
// ---------------------------------------------------------------------------------------------

bool is_space(char c) {
    // Compared directly rather than through isspace, so the locale has no say and a negative char
    // is harmless.
    return c == ' ' || c == '\f' || c == '\n' || c == '\r' || c == '\t' || c == '\v';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_word_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_word(char c) {
    return is_word_start(c) || is_digit(c);
}

// A single position, i_, moves over a view of the text, which must outlive the lexer. skip brings
// it to the start of a token and next reads that token; next relies on being neither at the end
// nor on a blank.
class lexer {
  public:
    explicit lexer(std::string_view s) : s_(s) {}

    std::vector<token> run() {
        std::vector<token> out;
        // skip runs before each test of the end, so trailing blanks or comments finish the loop
        // and do not reach next.
        for (skip(); i_ < s_.size(); skip()) {
            out.push_back(next());
        }
        return out;
    }

  private:
    // Past the end this gives a zero character, which belongs to no class tested here, so the
    // scanning loops stop there without a bounds check of their own.
    char at(std::size_t k) const {
        return k < s_.size() ? s_[k] : '\0';
    }
    // Both returns the text and moves past it. from is passed by value, so callers may hand in i_
    // itself.
    std::string take(std::size_t from, std::size_t to) {
        i_ = to;
        return std::string(s_.substr(from, to - from));
    }
    // The token functions scan with a local index and move i_ only on success, so the reported
    // byte is where the failed token begins.
    [[noreturn]] void error() const {
        throw std::runtime_error("no token at byte " + std::to_string(i_));
    }

    void skip() {
        for (;;) {
            if (is_space(at(i_))) {
                ++i_;
            } else if (at(i_) == '/' && at(i_ + 1) == '/') {
                // Leaves i_ on the line break, which the next round skips as white space.
                const std::size_t end = s_.find('\n', i_ + 2);
                i_ = end == std::string_view::npos ? s_.size() : end;
            } else if (at(i_) == '/' && at(i_ + 1) == '*') {
                const std::size_t end = s_.find("*/", i_ + 2);
                if (end == std::string_view::npos) {
                    return; // not a comment: a division
                }
                i_ = end + 2;
            } else {
                return;
            }
        }
    }

    token next() {
        const char c = s_[i_];
        if (is_word_start(c)) {
            std::size_t j = i_ + 1;
            while (is_word(at(j))) {
                ++j;
            }
            std::string w = take(i_, j);
            // Worked out before w is moved into the token, since it reads the text.
            const token_kind k = word_kind(w);
            return {k, std::move(w)};
        }
        if (is_digit(c)) {
            return number();
        }
        if (c == '"') {
            return quoted();
        }
        if (c == '\'') {
            return character();
        }
        const std::size_t n = punctuator_length();
        // Zero means no token begins with this character, such as @ or a backslash.
        if (n == 0) {
            error();
        }
        return {token_kind::punctuator, take(i_, i_ + n)};
    }

    token number() {
        std::size_t j = i_;
        // Looks three characters ahead: without a hex digit after the x, only the 0 is taken and x
        // is left for the next token.
        if (s_[j] == '0' && (at(j + 1) == 'x' || at(j + 1) == 'X') && is_hex(at(j + 2))) {
            j += 2;
            while (is_hex(at(j))) {
                ++j;
            }
        } else {
            while (is_digit(at(j))) {
                ++j;
            }
            // The point belongs to the number only when a digit follows.
            if (at(j) == '.' && is_digit(at(j + 1))) {
                j += 1;
                while (is_digit(at(j))) {
                    ++j;
                }
            }
            if (at(j) == 'e' || at(j) == 'E') {
                // k looks ahead while j stays put, and j moves only once a digit is found. In
                // "1.5e-3f", j is 3 at the e, k passes the sign to 5, j runs to 6, and the suffix
                // makes it 7.
                std::size_t k = j + 1;
                if (at(k) == '+' || at(k) == '-') {
                    ++k;
                }
                if (is_digit(at(k))) {
                    for (j = k; is_digit(at(j)); ++j) {
                    }
                }
            }
        }
        while (j < s_.size() && std::string_view("uUlLfF").find(s_[j]) != std::string_view::npos) {
            ++j;
        }
        std::string text = take(i_, j);
        const token_kind k = number_kind(text);
        return {k, std::move(text)};
    }

    // A backslash takes the character after it along, so an escaped quote does not end the text.
    token quoted() {
        std::size_t j = i_ + 1;
        while (j < s_.size() && s_[j] != '"') {
            // A backslash as the very last byte steps by one, so j never passes the end. For
            // "a\"b" with its quotes, j goes 1, 2, 4, 5 and stops at the closing quote, leaving
            // four characters of text.
            j += s_[j] == '\\' && j + 1 < s_.size() ? 2 : 1;
        }
        if (j >= s_.size()) {
            error();
        }
        token t{token_kind::string, std::string(s_.substr(i_ + 1, j - i_ - 1))};
        i_ = j + 1;
        return t;
    }

    token character() {
        // The body is one character, or a backslash and one more. A longer escape such as '\x41'
        // is rejected, because the closing quote is expected right after the x.
        const std::size_t body = at(i_ + 1) == '\\' && i_ + 2 < s_.size() ? 2 : 1;
        if (i_ + 1 + body >= s_.size() || s_[i_ + 1 + body] != '\'') {
            error();
        }
        token t{token_kind::character, std::string(s_.substr(i_ + 1, body))};
        // The body and its two quotes: four bytes for an escaped character, three for a plain one.
        i_ += body + 2;
        return t;
    }

    // The longest punctuator at i_, found by looking at two more characters. It must accept the
    // same set as the punctuators table; a new entry there needs a case here.
    std::size_t punctuator_length() const {
        const char a = at(i_ + 1);
        const char b = at(i_ + 2);
        switch (s_[i_]) {
        case '>':
        case '<':
            // A doubled sign may take an = as well: <<= is 3, << is 2, <= is 2, and the < of <> is
            // 1.
            if (a == s_[i_]) {
                return b == '=' ? 3 : 2;
            }
            return a == '=' ? 2 : 1;
        // Two points alone are two tokens; only three together make one.
        case '.': return a == '.' && b == '.' ? 3 : 1;
        case '-': return a == '>' || a == '-' || a == '=' ? 2 : 1;
        case '+':
        case '&':
        case '|': return a == s_[i_] || a == '=' ? 2 : 1;
        case '=':
        case '!':
        case '*':
        case '/':
        case '%':
        case '^': return a == '=' ? 2 : 1;
        case '#': return a == '#' ? 2 : 1;
        case '~':
        case '?':
        case ':':
        case ';':
        case ',':
        case '(':
        case ')':
        case '[':
        case ']':
        case '{':
        case '}': return 1;
        default: return 0;
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// The functions capture shared pointers, so the text and the tokenizer live as long as any reader
// does. In each reader the first function parses and drops the result, the second returns the
// tokens serialised for comparison. The lexer must stay last: check_tokens_cases takes
// readers.back() as its reference.
workload token_readers(std::string name, std::shared_ptr<const std::string> text) {
    auto t = std::make_shared<const tokenizer>();
    workload w;
    w.name = std::move(name);
    w.input = text;
    w.readers.push_back({"vorx",
                         [t, text] { (void)vorx_tokens(*t, *text); },
                         [t, text] { return serialise(vorx_tokens(*t, *text)); }});
    w.readers.push_back({"vorx-stream",
                         [t, text] { (void)vorx_stream_tokens(*t, *text); },
                         [t, text] { return serialise(vorx_stream_tokens(*t, *text)); }});
    w.readers.push_back({"vorx-stream-program",
                         [t, text] { (void)vorx_stream_tokens(*t, *text, true); },
                         [t, text] { return serialise(vorx_stream_tokens(*t, *text, true)); }});
    w.readers.push_back({"lexer",
                         [text] { (void)lexer(*text).run(); },
                         [text] { return serialise(lexer(*text).run()); }});
    return w;
}

} // namespace

workload make_tokens(std::size_t bytes) {
    return token_readers("tokens", std::make_shared<const std::string>(generate_c(bytes)));
}

// Returns a message for each disagreement, and an empty list when the readers behave as expected.
std::vector<std::string> check_tokens_cases() {
    struct token_case {
        const char* text;
        const char* tokens; // serialised; null: no reader accepts the text
    };
    // Each expected line is a kind digit and the text. In the third case ".5" becomes "6 ." and "2
    // 5", because a number cannot begin with a point.
    static const token_case cases[] = {
        {"",                           ""                                                   },
        {"  /* only */ // comments\n", ""                                                   },
        {"int x1 = 0x1Fu+.5;",         "1 int\n0 x1\n6 =\n2 0x1Fu\n6 +\n6 .\n2 5\n6 ;\n"    },
        {"a>>=b<<c...d->e",            "0 a\n6 >>=\n0 b\n6 <<\n0 c\n6 ...\n0 d\n6 ->\n0 e\n"},
        {"1.5e-3f 1.e5 2E+ 0x 07UL",
         "3 1.5e-3f\n2 1\n6 .\n0 e5\n2 2\n0 E\n6 +\n2 0\n0 x\n2 07UL\n"                     },
        {"\"a\\\"b\" '\\'' 'x' \"\"",  "4 a\\\"b\n5 \\'\n5 x\n4 \n"                         },
        {"a/b/*c*/d//e\nf/**/g",       "0 a\n6 /\n0 b\n0 d\n0 f\n0 g\n"                     },
        {"x /* open",                  "0 x\n6 /\n6 *\n0 open\n"                            },
        {"\"open",                     nullptr                                              },
        {"a @ b",                      nullptr                                              },
    };
    std::vector<std::string> failures;
    for (const token_case& c : cases) {
        workload w = token_readers("tokens case", std::make_shared<const std::string>(c.text));
        for (const reader& r : w.readers) {
            std::string got;
            try {
                got = r.digest();
            } catch (const std::runtime_error&) {
                // Both fail and the lexer's error throw runtime_error, so a rejection looks the
                // same from any reader. Serialised tokens begin with a digit or are empty, so they
                // cannot be mistaken for this text.
                got = "(rejected)";
            }
            const std::string want = c.tokens != nullptr ? c.tokens : "(rejected)";
            if (got != want) {
                failures.push_back(r.name + " on " + c.text + ": " + got + "expected " + want);
            }
        }
    }
    // The fixed cases are short; this compares the readers over at least 65536 bytes of mixed
    // source, where the lexer's tokens serve as the expected ones.
    workload w = make_tokens(std::size_t{64} << 10);
    const std::string lexed = w.readers.back().digest();
    // Stops before the last reader, which is the lexer itself.
    for (std::size_t k = 0; k + 1 < w.readers.size(); ++k) {
        if (w.readers[k].digest() != lexed) {
            failures.push_back(w.readers[k].name + " and the lexer disagree on 64 KiB of source");
        }
    }
    return failures;
}

} // namespace workloads
