// A TOML-like configuration reader, written once with mpc::grammar and mpc::fold<T> and once with
// PEGTL and actions, both building the same document (tables, arrays, scalars), compared through
// a canonical dump. The language: tables [a.b], arrays of tables [[x]], key = value with bare,
// quoted and dotted keys, basic strings with escapes, literal strings, integers (decimal with
// underscores, hexadecimal, octal, binary), floats (fractions, exponents, inf, nan), booleans,
// arrays (nested, over several lines, with comments and a trailing comma), inline tables and
// comments. Line breaks count as white space.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tao/pegtl.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "mpc.hpp"
#include "workloads.h"

namespace workloads {

namespace {

// ---------------------------------------------------------------------------------------------
// The document, shared by both readers
// ---------------------------------------------------------------------------------------------

namespace toml {

// Declared ahead because array and table name it while it is itself built from them. The
// containers keep their elements elsewhere, so the recursion still leaves value with a finite
// size.
struct value;
using array = std::vector<value>;
using table = std::map<std::string, value, std::less<>>;
using path = std::vector<std::string>;

// The alternative held is the type of the value. A default-made value holds an empty string, the
// first alternative, and that is what parts without a value of their own carry. Because table is
// an ordered map, two equal documents dump their keys in the same order, whatever order they were
// written in.
struct value {
    std::variant<std::string, std::int64_t, double, bool, array, table> v;
};

// Puts v at p below t, making tables for the dotted parts. An error text when a part on the way
// is not a table or the key is taken; null when all went well.
const char* insert(table& t, const path& p, value v) {
    // p must have at least one part, since its last one is read unconditionally below. For a.b.c
    // the loop steps through a and b, and c is the key that receives v. When the insert fails,
    // tables already made for earlier parts stay in t.
    table* at = &t;
    for (std::size_t k = 0; k + 1 < p.size(); ++k) {
        // try_emplace leaves an existing entry alone, so one call both finds and creates. After
        // b.c = 1, the line b.d = 2 meets the same table b and adds to it.
        auto it = at->try_emplace(p[k], value{table{}}).first;
        // An array gives null here too: a dotted key does not step into the last element of an
        // array of tables, as walk does for headers.
        at = std::get_if<table>(&it->second.v);
        if (at == nullptr) {
            return "a dotted key goes through a value that is not a table";
        }
    }
    // An existing entry is kept and reported, not overwritten, so a = 1 followed by a = 2 is an
    // error at the second line.
    if (!at->try_emplace(p.back(), std::move(v)).second) {
        return "a key is defined twice";
    }
    return nullptr;
}

// Assembles a document from its statements in order: headers choose the table that the key =
// value lines after them go to.
class builder {
  public:
    // On an error current_ is left null, and set would then dereference it. Both readers give up
    // at the first error text, so a caller has to stop there as well.
    const char* table_header(const path& p) {
        current_ = walk(p, false);
        return current_ != nullptr ? nullptr : "a table header names a value that is not a table";
    }
    const char* array_header(const path& p) {
        current_ = walk(p, true);
        return current_ != nullptr ? nullptr : "an array header names a value that is not an array";
    }
    // p is relative to the table of the last header, or to the root when no header has come yet.
    const char* set(const path& p, value v) {
        return insert(*current_, p, std::move(v));
    }
    // Hands the finished document over and is meant as the last call: root_ is moved from
    // afterwards. current_ is put back first so that it does not point into the tree that leaves.
    table take() {
        current_ = &root_;
        return std::move(root_);
    }

  private:
    // The table a header names, from the root; the last element of an array of tables on the way.
    table* walk(const path& p, bool append) {
        // With append the last part names an array that gains an element. For [[x]], [x.sub],
        // [[x]]: the first makes x an array of one empty table, the second passes through that
        // element and makes sub inside it, the third adds a second element and returns it. Null
        // means that a name on the way holds something unsuitable.
        table* at = &root_;
        for (std::size_t k = 0; k < p.size(); ++k) {
            const bool last = k + 1 == p.size();
            auto found = at->find(p[k]);
            if (found == at->end()) {
                // A missing name becomes an array with one empty table when it ends an array
                // header, and an empty table otherwise, so [a.b] may come before any [a].
                value fresh = last && append ? value{array{value{table{}}}} : value{table{}};
                found = at->emplace(p[k], std::move(fresh)).first;
                if (last && append) {
                    // The header refers to the new element, not to the array around it, so the
                    // walk ends inside the array.
                    return &std::get<table>(std::get<array>(found->second.v).back().v);
                }
                // The fresh value is a table in this branch, so get cannot throw.
                at = &std::get<table>(found->second.v);
            } else if (auto* items = std::get_if<array>(&found->second.v)) {
                if (last && append) {
                    // Growing the vector may relocate its earlier tables, which invalidates
                    // pointers to them. The pointer returned from this walk replaces current_, the
                    // one such pointer the builder keeps.
                    items->push_back(value{table{}});
                } else if (last || items->empty()) {
                    // A plain header may pass through an array but not end on one, so [a] after
                    // [[a]] fails. An empty array, as from a = [], has no last element to step
                    // into.
                    return nullptr;
                }
                // The last element may be a scalar, as in a = [1] before [a.b]. get_if then gives
                // null, which the check at the end of the loop turns into a failure.
                at = std::get_if<table>(&items->back().v);
            } else {
                // A table that already exists is entered again, so [a] after [a.b] adds to the
                // table that the longer header made. A scalar gives null.
                at = std::get_if<table>(&found->second.v);
                if (last && append) {
                    // An array header cannot turn an existing table or scalar into an array: a.b =
                    // 1 followed by [[a]] ends here.
                    return nullptr;
                }
            }
            if (at == nullptr) {
                return nullptr;
            }
        }
        return at;
    }

    table root_;
    // Points into this builder's own root_ or a table below it, so a copied builder would still
    // write into the original.
    table* current_ = &root_;
};

void dump_string(std::string_view s, std::string& out) {
    out += '"';
    for (const char c : s) {
        // Plain char may be signed. Without the cast the bytes of é would be negative, count as
        // smaller than 0x20 and be escaped as control characters.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    out += '"';
}

// One line of text for the whole document: keys in order, floats always written as floats.
void dump(const value& x, std::string& out) {
    // Tries the alternatives one after another and recurses for arrays and tables. Since the two
    // readers are compared through this text, any difference in type or value has to show in it.
    if (const auto* s = std::get_if<std::string>(&x.v)) {
        dump_string(*s, out);
    } else if (const auto* i = std::get_if<std::int64_t>(&x.v)) {
        out += std::to_string(*i);
    } else if (const auto* d = std::get_if<double>(&x.v)) {
        // The sign of a nan is dropped. Comparing text also lets two nans count as equal, which
        // comparing the doubles would not.
        if (std::isnan(*d)) {
            out += "nan";
        } else if (std::isinf(*d)) {
            out += *d < 0 ? "-inf" : "inf";
        } else {
            char buf[40];
            // Seventeen significant digits tell any two different doubles apart, so a rounding
            // difference between the readers would show. The longest such text, with sign and
            // three-digit exponent, is 24 characters.
            std::snprintf(buf, sizeof buf, "%.17g", *d);
            out += buf;
            // A whole number prints without a point: -0.5e2 gives -50 and becomes -50.0, distinct
            // from the integer -50. Text such as 1e+20 already has its e and is left as it is.
            if (std::string_view(buf).find_first_of(".e") == std::string_view::npos) {
                out += ".0";
            }
        }
    } else if (const auto* b = std::get_if<bool>(&x.v)) {
        out += *b ? "true" : "false";
    } else if (const auto* a = std::get_if<array>(&x.v)) {
        out += '[';
        for (std::size_t k = 0; k < a->size(); ++k) {
            out += k == 0 ? "" : ", ";
            dump((*a)[k], out);
        }
        out += ']';
    } else {
        const auto& t = std::get<table>(x.v);
        out += '{';
        bool first = true;
        for (const auto& [key, item] : t) {
            out += first ? "" : ", ";
            first = false;
            dump_string(key, out);
            out += ": ";
            dump(item, out);
        }
        out += '}';
    }
}

std::string dump(const table& t) {
    std::string out;
    // Wrapping the table in a value copies it, in exchange for a single recursive dump.
    dump(value{t}, out);
    return out;
}

void append_utf8(std::uint32_t code, std::string& out) {
    // Expects a code up to 0x10ffff that is not a surrogate, which basic_string checks first. The
    // lead byte takes the high bits and each later byte six more: U+00E9 gives 0xc0 | 3 and 0x80 |
    // 0x29, the bytes c3 a9.
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

// The text of a basic string, quotes included, with its escapes undone; both grammars have
// checked the escapes' form already. Nothing for a code that is not a Unicode scalar value.
std::optional<std::string> basic_string(std::string_view quoted) {
    // quoted must hold both quotes. With fewer than two characters the length would wrap round.
    const std::string_view body = quoted.substr(1, quoted.size() - 2);
    std::string out;
    out.reserve(body.size());
    for (std::size_t k = 0; k < body.size(); ++k) {
        if (body[k] != '\\') {
            out += body[k];
            continue;
        }
        // Steps from the backslash to the letter after it. There is one, since neither grammar
        // lets a string end on a lone backslash.
        const char e = body[++k];
        switch (e) {
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case 'u':
        case 'U': {
            const std::size_t digits = e == 'u' ? 4 : 8;
            std::uint32_t code = 0;
            // The result needs no check: the grammars demand exactly four or eight hexadecimal
            // digits, and eight of them fill 32 bits without overflow.
            std::from_chars(body.data() + k + 1, body.data() + k + 1 + digits, code, 16);
            // Eight digits can exceed the last code point, and both forms can name a surrogate
            // such as D800. Neither has a valid UTF-8 encoding.
            if (code > 0x10ffff || (code >= 0xd800 && code < 0xe000)) {
                return std::nullopt;
            }
            append_utf8(code, out);
            k += digits;
            break;
        }
        default: out += e; break; // a quote or a backslash
        }
    }
    return out;
}

std::string literal_string(std::string_view quoted) {
    // Literal strings have no escapes, so taking off the quotes is all there is to do; a backslash
    // stays a backslash.
    return std::string(quoted.substr(1, quoted.size() - 2));
}

std::string without_underscores(std::string_view text) {
    // from_chars stops at an underscore, so 1_000 would otherwise be read as 1. Where underscores
    // may stand has been settled by the grammars.
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c != '_') {
            out += c;
        }
    }
    return out;
}

// Nothing when the number does not fit in 64 bits.
std::optional<std::int64_t> integer(std::string_view text) {
    // Expects text that matched the integer rule. 0b1_01 becomes 0b101, then base 2 starting at
    // offset 2, and gives 5.
    const std::string digits = without_underscores(text);
    int base = 10;
    std::size_t from = 0;
    // The prefix has to be stepped over by hand, because from_chars takes the base as an argument
    // and does not accept 0x, 0o or 0b in the text.
    if (digits.size() > 2 && digits[0] == '0' &&
        (digits[1] == 'x' || digits[1] == 'o' || digits[1] == 'b')) {
        base = digits[1] == 'x' ? 16 : digits[1] == 'o' ? 8 : 2;
        from = 2;
    } else if (digits[0] == '+') {
        // from_chars accepts a minus but not a plus. The minus is left in place so that the lowest
        // value, -9223372036854775808, can be read although its positive counterpart does not fit.
        from = 1;
    }
    std::int64_t v = 0;
    const char* end = digits.data() + digits.size();
    // All bases are read into a signed value, so 0xFFFFFFFFFFFFFFFF is out of range and does not
    // wrap to -1.
    const auto [at, ec] = std::from_chars(digits.data() + from, end, v, base);
    if (ec != std::errc{} || at != end) {
        return std::nullopt;
    }
    return v;
}

double floating(std::string_view text) {
    const std::string digits = without_underscores(text);
    // The sign is set aside first: inf and nan are compared without it, and from_chars would
    // refuse a plus. Applying it at the end keeps the sign of -0.0.
    const bool minus = digits[0] == '-';
    const std::string_view unsigned_part =
        std::string_view(digits).substr(digits[0] == '-' || digits[0] == '+' ? 1 : 0);
    double v = 0;
    if (unsigned_part == "inf") {
        v = HUGE_VAL;
    } else if (unsigned_part == "nan") {
        v = std::nan("");
    } else {
        // from_chars ignores the locale, so the point is the decimal separator on every machine.
        std::from_chars(unsigned_part.data(), unsigned_part.data() + unsigned_part.size(), v);
    }
    return minus ? -v : v;
}

} // namespace toml

// ---------------------------------------------------------------------------------------------
// The input
// ---------------------------------------------------------------------------------------------

class toml_writer {
  public:
    // Both references have to outlive the writer. All choices are drawn from the one generator, so
    // adding, dropping or moving a single draw changes all the text generated after it.
    toml_writer(std::string& out, rng& r) : out_(out), r_(r) {}

    void line(std::string_view text) {
        out_ += text;
        out_ += '\n';
    }
    void comment() {
        static constexpr const char* notes[] = {
            "# Values below override the defaults of the fleet.",
            "# TODO: move to the shared profile once every region runs v3",
            "# Keep in step with the load balancer's health checks (see runbook §4.2).",
            "#",
        };
        line(r_.pick(notes));
    }
    // k is written as given, so a key that needs quotes has to bring them. The caller then writes
    // the value and ends the line.
    void key(std::string_view k) {
        out_ += k;
        out_ += " = ";
    }
    // length is a lower bound in bytes of source text, so an escape counts as written and é counts
    // as two. Words are added until the bound is reached: basic(12) may write service handles,
    // which is 15 bytes. Zero gives an empty string.
    void basic(std::size_t length) {
        static constexpr const char* words[] = {
            "service", "handles", "requests", "for", "the",     "primary", "region",  "and",
            "falls",   "back",    "to",       "a",   "replica", "when",    "latency", "grows",
            "café",    "Zürich",  "東京",     "—",   "naïve",   "over",    "budget",  "limits",
        };
        // After the C++ compiler has undone one level, these are still escapes for the reader to
        // undo. Between them they use each form the grammars admit.
        static constexpr const char* escapes[] = {
            "\\\"quoted\\\"",
            "C:\\\\srv\\\\data",
            "tab\\tstop",
            "two\\nlines",
            "\\u00e9",
            "\\u2014",
            "\\U0001F680",
            "\\b\\f\\r",
            "\\\\",
        };
        out_ += '"';
        // Measured after the opening quote, so the quote does not count towards the length.
        const std::size_t end = out_.size() + length;
        bool first = true;
        while (out_.size() < end) {
            if (!first) {
                out_ += ' ';
            }
            first = false;
            out_ += r_.chance(15) ? r_.pick(escapes) : r_.pick(words);
        }
        out_ += '"';
    }
    // Nothing is escaped, so text must not contain a single quote or a line break.
    void literal(std::string_view text) {
        out_ += '\'';
        out_ += text;
        out_ += '\'';
    }
    void integer() {
        char buf[48];
        int n = 0;
        // For a 64-bit draw the shift leaves at most 52 bits, so the default case, which writes
        // big whole, fits into a signed 64-bit integer.
        const auto big = static_cast<unsigned long long>(r_.next() >> 12);
        switch (r_.below(8)) {
        case 0: n = std::snprintf(buf, sizeof buf, "%llu", big % 1000); break;
        case 1: n = std::snprintf(buf, sizeof buf, "-%llu", big % 100000 + 1); break;
        case 2: n = std::snprintf(buf, sizeof buf, "+%llu", big % 50); break;
        case 3:
            // The first group runs from 1 to 999 without padding, as a decimal may not start with
            // a zero followed by more digits. The later groups are padded to three digits, as in
            // 5_007_042.
            n = std::snprintf(
                buf, sizeof buf, "%llu_%03llu_%03llu", big % 999 + 1, big % 1000, big % 997);
            break;
        // The digits come out in upper case after a lower-case 0x, the one spelling of the prefix
        // that the grammars accept.
        case 4: n = std::snprintf(buf, sizeof buf, "0x%llX", big % 0xffffff); break;
        case 5: n = std::snprintf(buf, sizeof buf, "0o%llo", big % 0777); break;
        case 6:
            n = std::snprintf(buf, sizeof buf, "0b1%d%d01", int(big & 1), int(big >> 1 & 1));
            break;
        default: n = std::snprintf(buf, sizeof buf, "%llu", big); break;
        }
        out_.append(buf, static_cast<std::size_t>(n));
    }
    void floating() {
        char buf[48];
        int n = 0;
        const auto big = static_cast<unsigned long long>(r_.next() >> 12);
        // Each form has a fraction or an exponent, or is inf or nan, so none of them can be taken
        // for an integer. Whole parts are printed without padding because extra leading zeros
        // would not parse.
        switch (r_.below(8)) {
        case 0: n = std::snprintf(buf, sizeof buf, "%llu.%02llu", big % 100, big % 100); break;
        case 1: n = std::snprintf(buf, sizeof buf, "-0.%04llu", big % 10000); break;
        case 2: n = std::snprintf(buf, sizeof buf, "%llue%llu", big % 9 + 1, big % 20); break;
        case 3: n = std::snprintf(buf, sizeof buf, "%llu.5E-%llu", big % 9, big % 30); break;
        case 4: n = std::snprintf(buf, sizeof buf, "+%llu.25e+%llu", big % 7, big % 9); break;
        case 5: n = std::snprintf(buf, sizeof buf, "1_000.000_1"); break;
        case 6: n = std::snprintf(buf, sizeof buf, "%s", r_.chance(50) ? "inf" : "-inf"); break;
        default: n = std::snprintf(buf, sizeof buf, "nan"); break;
        }
        out_.append(buf, static_cast<std::size_t>(n));
    }
    void boolean() {
        out_ += r_.chance(50) ? "true" : "false";
    }
    void scalar() {
        switch (r_.below(5)) {
        case 0: basic(5 + r_.below(30)); break;
        case 1: literal("/srv/data/" + std::to_string(r_.below(100))); break;
        case 2: integer(); break;
        case 3: floating(); break;
        default: boolean(); break;
        }
    }
    // An array of scalars or of arrays, on one line or over several with comments.
    void array(int depth) {
        const std::size_t count = r_.below(6);
        // The layout is settled once per array, since separators, comments and the closing bracket
        // all depend on it.
        const bool lines = count > 2 && r_.chance(40);
        out_ += '[';
        for (std::size_t k = 0; k < count; ++k) {
            out_ += lines ? "\n  " : k == 0 ? "" : " ";
            // depth falls with each level, which ends the recursion: array(2) nests at most three
            // arrays. Inline tables hold scalars alone and add no further depth.
            if (depth > 0 && r_.chance(30)) {
                array(depth - 1);
            } else if (r_.chance(15)) {
                inline_table();
            } else {
                scalar();
            }
            // Between elements a comma is required. After the last one it is optional, and writing
            // it at random exercises the trailing comma.
            if (k + 1 < count || (lines && r_.chance(60)) || r_.chance(10)) {
                out_ += ',';
            }
            // Limited to the layout over several lines, because a comment runs to the end of its
            // line and would otherwise swallow the next element or the closing bracket. After a
            // last element without a comma it stands directly behind the value, which the grammars
            // allow.
            if (lines && r_.chance(30)) {
                out_ += " # entry " + std::to_string(k);
            }
        }
        out_ += lines ? "\n]" : "]";
    }
    void inline_table() {
        out_ += '{';
        const std::size_t count = r_.below(4);
        for (std::size_t k = 0; k < count; ++k) {
            out_ += k == 0 ? " " : ", ";
            // The position selects the key, so these keys do not clash within one table. They
            // cover a bare key, a quoted key that contains a dot but is a single part, and a
            // dotted key that makes a nested table.
            switch (k) {
            case 0: key("host"); break;
            case 1: key("\"port.number\""); break;
            case 2: key("limits.cpu"); break;
            default: key("'weight'"); break;
            }
            scalar();
        }
        out_ += count == 0 ? "}" : " }";
    }
    // Ends the line itself, unlike the other value writers, because the optional note has to come
    // before the line break. Callers must not add another.
    void value() {
        switch (r_.below(10)) {
        case 0: array(2); break;
        case 1: inline_table(); break;
        default: scalar(); break;
        }
        if (r_.chance(10)) {
            out_ += "  # inline note";
        }
        out_ += '\n';
    }

    // Lets service and cluster draw from the same sequence as the writer.
    rng& random() {
        return r_;
    }

  private:
    std::string& out_;
    rng& r_;
};

// The keys of a service's table, each used once.
constexpr const char* service_keys[] = {
    "enabled",
    "replicas",
    "timeout",
    "ratio",
    "tags",
    "owner",
    "image",
    "mode",
    "mask",
    "weights",
    "matrix",
    "env",
    "retries",
    "\"quoted key\"",
    "'lit-key'",
    "dns.ttl",
    "dns.\"zone name\"",
    "log.level",
    "log.'file'",
    "cpu-limit",
};

// The order of the blocks matters. Each [[services]] opens a new element, and the health and
// endpoints headers after it attach to that last element. The service's own keys must all come
// before [services.health], since later keys go to the table of the latest header.
void service(toml_writer& w, std::size_t index) {
    rng& r = w.random();
    w.line("");
    if (r.chance(30)) {
        w.comment();
    }
    w.line("[[services]]");
    w.key("name");
    w.literal("service-" + std::to_string(index));
    // Ends the line that key and literal began. An empty line call directly after a finished line
    // gives a blank line instead.
    w.line("");
    w.key("description");
    w.basic(40 + r.below(300));
    w.line("");
    // Walking the list in order uses each key at most once, so no service defines a key twice.
    // dns.ttl and dns."zone name" meet in one table dns, so a plain dns key must not be added to
    // the list.
    for (const char* k : service_keys) {
        if (r.chance(60)) {
            w.key(k);
            w.value();
        }
        if (r.chance(3)) {
            w.comment();
        }
    }
    w.line("");
    w.line("[services.health]");
    w.key("path");
    w.literal("/healthz/" + std::to_string(index));
    w.line("");
    w.key("interval");
    w.integer();
    w.line("");
    for (std::size_t k = r.below(4); k > 0; --k) {
        w.line("");
        w.line("[[services.endpoints]]");
        w.key("route");
        w.basic(10 + r.below(30));
        w.line("");
        w.key("methods");
        // The trailing comma is deliberate input: every endpoint makes the readers take the
        // optional comma before the closing bracket.
        w.line("[\"GET\", \"POST\", ]");
        w.key("weight");
        w.floating();
        w.line("");
        if (r.chance(30)) {
            w.key("backends");
            w.array(1);
            w.line("");
        }
    }
}

void cluster(toml_writer& w, std::size_t index) {
    rng& r = w.random();
    static constexpr const char* regions[] = {"eu", "us", "\"ap south\"", "'sa.east'"};
    w.line("");
    // The index keeps the node names distinct, so two clusters do not reopen one table and repeat
    // its keys. A quoted region shows up as in [cluster."ap south".node7], where the quotes keep
    // the space or dot inside one part.
    w.line(std::string("[cluster.") + r.pick(regions) + ".node" + std::to_string(index) + "]");
    w.key("address");
    w.basic(12);
    w.line("");
    w.key("zone");
    w.integer();
    w.line("");
    w.key("weights");
    w.array(2);
    w.line("");
    w.key("labels");
    w.inline_table();
    w.line("");
}

// A fleet's configuration of at least min_bytes: a preamble, then services and cluster nodes in
// turn. Deterministic for each size.
std::string generate_toml(std::size_t min_bytes) {
    std::string out;
    out.reserve(min_bytes + (std::size_t{1} << 16)); // no regrowth: see the memory figures
    rng r(0x746f6d6c);                               // "toml"
    toml_writer w(out, r);
    w.line("# Fleet configuration, generated.");
    w.line("title = \"Fleet \\\"north\\\" \\u00e9dition\"");
    w.line("version = 3");
    // The dotted owner lines build one table in two steps. They stand before the first header, so
    // they land in the root.
    w.line("owner.name = 'Operations'");
    w.line("owner.\"e-mail\" = \"ops@example.org\"");
    w.line("");
    w.line("[defaults]");
    w.line("timeout = 30.5");
    w.line("retries = 3");
    w.line("regions = [\"eu-west-1\", \"us-east-2\", ]");
    w.line("flags = { verbose = false, level = \"info\" }");
    // The size is tested between rounds alone, so the text runs past min_bytes by part of a
    // service and its cluster. The reserve above leaves room for that.
    for (std::size_t index = 0; out.size() < min_bytes; ++index) {
        service(w, index);
        if (r.chance(40)) {
            cluster(w, index);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The library's reader: a grammar, and a fold into the document
// ---------------------------------------------------------------------------------------------

// clang-format off
constexpr std::string_view toml_grammar = R"(
toml    : /^/ <stmt>* /$/ ;
stmt    : <comment> | <aheader> | <header> | <keyval> ;
comment : /#[^\n]*/ ;
aheader : "[[" <key> "]]" ;
header  : '[' <key> ']' ;
keyval  : <key> '=' <value> ;
key     : <simple> ('.' <simple>)* ;
simple  : <bare> | <basic> | <literal> ;
bare    : /[A-Za-z0-9_\-]+/ ;
basic   : /"(\\([btnfr"\\]|u[0-9A-Fa-f]{4}|U[0-9A-Fa-f]{8})|[^"\\\n])*"/ ;
literal : /'[^'\n]*'/ ;
value   : <basic> | <literal> | <float> | <integer> | <boolean> | <array> | <inline> ;
float   : /[+-]?(inf|nan)|[+-]?(0|[1-9](_?[0-9])*)(\.[0-9](_?[0-9])*([eE][+-]?[0-9](_?[0-9])*)?|[eE][+-]?[0-9](_?[0-9])*)/ ;
integer : /0x[0-9A-Fa-f](_?[0-9A-Fa-f])*|0o[0-7](_?[0-7])*|0b[01](_?[01])*|[+-]?(0|[1-9](_?[0-9])*)/ ;
boolean : "true" | "false" ;
array   : '[' <comment>* (<value> <comment>* (',' <comment>* <value> <comment>*)* (',' <comment>*)?)? ']' ;
inline  : '{' (<keyval> (',' <keyval>)*)? '}' ;
)";
// clang-format on

constexpr std::string_view toml_rules[] = {"toml",
                                           "stmt",
                                           "comment",
                                           "aheader",
                                           "header",
                                           "keyval",
                                           "key",
                                           "simple",
                                           "bare",
                                           "basic",
                                           "literal",
                                           "value",
                                           "float",
                                           "integer",
                                           "boolean",
                                           "array",
                                           "inline"};

// What a fold function gives: a value, a key's parts, a key with its value, a header, or the
// whole document. Shared, so that a parent takes its children's contents without copying them
// (the fold hands children over as const references).
struct part {
    // The kind says which fields count: value and document use v, key and both headers use key,
    // and pair uses both. A field that does not count keeps its empty default.
    enum class kind { value, key, pair, table_header, array_header, document };
    kind what = kind::value;
    toml::value v;
    toml::path key;
};
using part_ptr = std::shared_ptr<part>;

part_ptr make_part(part::kind what, toml::value v, toml::path key = {}) {
    // Both arguments are taken by value and moved on, so a caller that passes temporaries or moved
    // values copies no tree.
    return std::make_shared<part>(part{what, std::move(v), std::move(key)});
}

// A key is one string when it has one part, and the key rule's own path when dotted.
toml::path key_of(part& p) {
    if (p.what == part::kind::key) {
        // A dotted key's path is copied out of the part, while the single string below is moved
        // out and leaves the part empty. Ask for the key of a part once.
        return p.key;
    }
    return {std::move(std::get<std::string>(p.v.v))};
}

mpc::fold<part_ptr> make_toml_fold() {
    using node = mpc::fold<part_ptr>::node;
    using kind = part::kind;
    // The lambdas below capture this helper by value, because they are kept in the fold and run
    // after this function has returned.
    const auto text = [](std::string s) {
        return make_part(kind::value, toml::value{std::move(s)});
    };
    // The functions for stmt, simple and value are absent although their results are read below,
    // so this relies on the fold passing a lone child's result up through such rules. A new
    // alternative in one of them needs a function that yields a suitable part.
    mpc::fold<part_ptr> f;
    f.on("bare", [text](const node& n) { return text(std::string(n.contents())); });
    f.on("literal", [text](const node& n) { return text(toml::literal_string(n.contents())); });
    f.on("basic", [text](const node& n) {
        auto s = toml::basic_string(n.contents());
        return s ? text(std::move(*s)) : n.fail("not a Unicode scalar value");
    });
    f.on("integer", [](const node& n) {
        const auto v = toml::integer(n.contents());
        return v ? make_part(kind::value, toml::value{*v}) : n.fail("integer out of range");
    });
    f.on("float", [](const node& n) {
        return make_part(kind::value, toml::value{toml::floating(n.contents())});
    });
    f.on("boolean",
         [](const node& n) { return make_part(kind::value, toml::value{n.contents() == "true"}); });
    f.on("key", [](const node& n) {
        toml::path p;
        for (const node* k : n.children("simple")) {
            // Moving out of the child is possible because value() gives a shared pointer to a part
            // that is not const. The child's string is empty afterwards and must not be read
            // again.
            p.push_back(std::move(std::get<std::string>(k->value()->v.v)));
        }
        return make_part(kind::key, {}, std::move(p));
    });
    f.on("keyval", [](const node& n) {
        // Joins the two halves without touching a table yet. Where the pair goes is decided by the
        // parent, inline or toml, since the same rule serves both.
        return make_part(kind::pair, std::move(n.value("value")->v), key_of(*n.value("key")));
    });
    f.on("header",
         [](const node& n) { return make_part(kind::table_header, {}, key_of(*n.value("key"))); });
    f.on("aheader",
         [](const node& n) { return make_part(kind::array_header, {}, key_of(*n.value("key"))); });
    f.on("array", [](const node& n) {
        toml::array items;
        for (const node* k : n.children("value")) {
            items.push_back(std::move(k->value()->v));
        }
        return make_part(kind::value, toml::value{std::move(items)});
    });
    f.on("inline", [](const node& n) {
        toml::table t;
        for (const node* k : n.children("keyval")) {
            // The pairs go in as written, so with { x = 1, x = 2 } the second x is the one
            // refused.
            if (const char* e = toml::insert(t, k->value()->key, std::move(k->value()->v))) {
                return n.fail(e);
            }
        }
        return make_part(kind::value, toml::value{std::move(t)});
    });
    f.on("toml", [](const node& n) {
        toml::builder doc;
        // Statements have to be applied in source order, since each header redirects the pairs
        // after it.
        for (const node& k : n) {
            if (!k.has_value()) {
                continue; // the anchors, comments
            }
            part& p = *k.value();
            // A statement that gives a part is a header of either kind or a pair, so what remains
            // after the two tests goes to set.
            const char* e = p.what == kind::table_header   ? doc.table_header(p.key)
                            : p.what == kind::array_header ? doc.array_header(p.key)
                                                           : doc.set(p.key, std::move(p.v));
            if (e != nullptr) {
                // Fails on the statement, not on the whole document, so the error belongs to the
                // place that caused it. Returning at once also keeps the builder from being used
                // after a failed header.
                return k.fail(e);
            }
        }
        return make_part(kind::document, toml::value{doc.take()});
    });
    return f;
}

// Bundles what is costly to set up and reused by each read: the compiled grammar and the fold
// functions. Each function name in the fold must match a rule name in the grammar.
struct toml_library {
    mpc::grammar grammar{std::vector<std::string>(std::begin(toml_rules), std::end(toml_rules)),
                         toml_grammar};
    mpc::fold<part_ptr> fold = make_toml_fold();
};

std::shared_ptr<const toml_library> make_toml_library() {
    // A bad grammar is reported by ok() and not by the constructor, so it is checked here, before
    // any reader can be built on it.
    auto lib = std::make_shared<const toml_library>();
    if (!lib->grammar.ok()) {
        throw std::runtime_error("the TOML grammar does not compile: " + lib->grammar.error());
    }
    return lib;
}

// The library's whole read, in one place so that a compiled parser can take its place.
toml::table vorx_read_toml(const toml_library& lib, const std::string& text) {
    auto doc = lib.grammar.parse("toml", text, lib.fold, "<toml>");
    if (!doc.ok()) {
        throw std::runtime_error(doc.error());
    }
    // The toml function returns a part whose v is a table, so get succeeds. The table is moved
    // out, as the part is dropped on return.
    return std::move(std::get<toml::table>(doc.value()->v.v));
}

// The parse alone, without the fold: what the fold adds shows against it.
mpc::ast vorx_parse_toml(const toml_library& lib, const std::string& text) {
    auto tree = lib.grammar.parse("toml", text, "<toml>");
    if (!tree.ok()) {
        throw std::runtime_error(tree.error());
    }
    return std::move(tree.value());
}

// ---------------------------------------------------------------------------------------------
// PEGTL's reader: the same grammar, with actions that build the document
// ---------------------------------------------------------------------------------------------

namespace pt {

namespace pg = tao::pegtl;

// Every token skips the white space after it, as the grammar language's literals do.
struct sp : pg::star<pg::space> {};
// Actions are attached to the inner Rule, not to tk, so the text they receive ends before the
// white space.
template <class Rule>
struct tk : pg::seq<Rule, sp> {};

// Stops in front of the line break, which is left for the white space rule.
struct comment : pg::seq<pg::one<'#'>, pg::star<pg::not_one<'\n'>>> {};
// Used between array elements. Inline tables have no place for it, so a comment inside braces
// makes the parse fail.
struct comments : pg::star<tk<comment>> {};

struct bare : pg::plus<pg::sor<pg::alnum, pg::one<'_', '-'>>> {};
// Checks the form alone; whether the code is a Unicode scalar value is decided later in
// basic_string.
struct escape : pg::seq<pg::one<'\\'>,
                        pg::sor<pg::one<'b', 't', 'n', 'f', 'r', '"', '\\'>,
                                pg::seq<pg::one<'u'>, pg::rep<4, pg::xdigit>>,
                                pg::seq<pg::one<'U'>, pg::rep<8, pg::xdigit>>>> {};
struct basic
    : pg::seq<pg::one<'"'>, pg::star<pg::sor<escape, pg::not_one<'"', '\\', '\n'>>>, pg::one<'"'>> {
};
struct literal : pg::seq<pg::one<'\''>, pg::star<pg::not_one<'\'', '\n'>>, pg::one<'\''>> {};

// Strings are spelled alike in keys and values, but an action is chosen by the rule's type. These
// derived types, and value_basic and value_literal below, send the same text either to parts or to
// values.
struct key_bare : bare {};
struct key_basic : basic {};
struct key_literal : literal {};
struct simple : pg::sor<tk<key_bare>, tk<key_basic>, tk<key_literal>> {};
struct key : pg::seq<simple, pg::star<tk<pg::one<'.'>>, simple>> {};

// An underscore counts only when a digit follows it. In 1_ or 1__0 the star backs out of the
// underscore and the match is just the 1.
template <class Digit>
struct digits : pg::seq<Digit, pg::star<pg::opt<pg::one<'_'>>, Digit>> {};
struct sign : pg::one<'+', '-'> {};
// A zero stands alone, so of 012 this matches the 0 and leaves 12 behind.
struct decimal
    : pg::seq<pg::opt<sign>,
              pg::sor<pg::one<'0'>,
                      pg::seq<pg::range<'1', '9'>, pg::star<pg::opt<pg::one<'_'>>, pg::digit>>>> {};
struct exponent : pg::seq<pg::one<'e', 'E'>, pg::opt<sign>, digits<pg::digit>> {};
// After the decimal a fraction or an exponent is required. 42 therefore fails here without trace
// and is left to the integer rule, while 1e3 is a float although it has no point.
struct floating
    : pg::sor<
          pg::seq<pg::opt<sign>, pg::sor<pg::string<'i', 'n', 'f'>, pg::string<'n', 'a', 'n'>>>,
          pg::seq<decimal,
                  pg::sor<pg::seq<pg::one<'.'>, digits<pg::digit>, pg::opt<exponent>>, exponent>>> {
};
// The prefixed forms come first because decimal would be content with the 0 of 0x1F and leave the
// rest unread.
struct integer : pg::sor<pg::seq<pg::string<'0', 'x'>, digits<pg::xdigit>>,
                         pg::seq<pg::string<'0', 'o'>, digits<pg::range<'0', '7'>>>,
                         pg::seq<pg::string<'0', 'b'>, digits<pg::one<'0', '1'>>>,
                         decimal> {};
struct boolean : pg::sor<pg::string<'t', 'r', 'u', 'e'>, pg::string<'f', 'a', 'l', 's', 'e'>> {};

struct value_basic : basic {};
struct value_literal : literal {};
// Declared early because values contain arrays and inline tables, which contain values again.
struct value;
// A rule of its own so that its action runs as soon as the bracket is read, before any element,
// and can note where the elements will begin.
struct array_open : pg::one<'['> {};
// Both the later elements and the trailing comma hang on a first value, so [] and [1, ] match
// while [,] does not. In [1 2] no comma leads to the 2, the closing bracket is missing, and the
// parse fails.
struct array : pg::seq<tk<array_open>,
                       comments,
                       pg::opt<value,
                               comments,
                               pg::star<tk<pg::one<','>>, comments, value, comments>,
                               pg::opt<tk<pg::one<','>>, comments>>,
                       tk<pg::one<']'>>> {};
struct inline_open : pg::one<'{'> {};
struct inline_keyval;
struct inline_table : pg::seq<tk<inline_open>,
                              pg::opt<inline_keyval, pg::star<tk<pg::one<','>>, inline_keyval>>,
                              tk<pg::one<'}'>>> {};
// The first alternative that matches is taken, so floating has to precede integer. The other way
// round, 1.5 would match as the integer 1 and leave .5 behind.
struct value : pg::sor<tk<value_basic>,
                       tk<value_literal>,
                       tk<floating>,
                       tk<integer>,
                       tk<boolean>,
                       array,
                       inline_table> {};
// The same form as keyval under another type: this pair is collected for its inline table, whereas
// a keyval goes straight into the document.
struct inline_keyval : pg::seq<key, tk<pg::one<'='>>, value> {};

struct keyval : pg::seq<key, tk<pg::one<'='>>, value> {};
struct array_header : pg::seq<tk<pg::string<'[', '['>>, key, tk<pg::string<']', ']'>>> {};
struct table_header : pg::seq<tk<pg::one<'['>>, key, tk<pg::one<']'>>> {};
struct statement : pg::sor<tk<comment>, array_header, table_header, keyval> {};
// The star simply stops at text that is no statement. The end-of-input rule after it turns such a
// remainder into a failed parse.
struct file : pg::seq<sp, pg::star<statement>, pg::eof> {};

// Values wait on a stack until their array, inline table or statement is complete; keys
// likewise, as an inline table's keys come between a statement's key and its value.
struct state {
    // Actions change this state as rules match, and PEGTL does not undo them when it backtracks.
    // That works because rules with actions leave entries behind only on paths where the whole
    // parse fails; keep this in mind when reordering alternatives.
    toml::builder doc;
    // The parts of the key being read. The action for key moves them to keys, so this is empty
    // between keys.
    toml::path parts;
    // For t = { x = 1 } this holds t, then t and x. The inline pair takes x, and t is on top again
    // when the statement ends.
    std::vector<toml::path> keys;
    std::vector<toml::value> values;
    std::vector<std::size_t> arrays; // where each open array's items begin in values
    std::vector<std::pair<toml::path, toml::value>> pairs;
    std::vector<std::size_t> tables; // where each open inline table's pairs begin

    // The grammar guarantees an entry: the rules whose actions call this contain a key that has
    // just matched. take_value relies on its value in the same way.
    toml::path take_key() {
        toml::path p = std::move(keys.back());
        keys.pop_back();
        return p;
    }
    toml::value take_value() {
        toml::value v = std::move(values.back());
        values.pop_back();
        return v;
    }
};

// Turns the builder's error texts into exceptions, since actions return nothing and need another
// way to end the parse.
void check(const char* error) {
    if (error != nullptr) {
        throw std::runtime_error(error);
    }
}

std::string basic_text(std::string_view quoted) {
    auto s = toml::basic_string(quoted);
    if (!s) {
        throw std::runtime_error("not a Unicode scalar value");
    }
    return std::move(*s);
}

// Rules without a specialization below do nothing when they match.
template <class Rule>
struct action : pg::nothing<Rule> {};

template <>
struct action<key_bare> {
    template <class Input>
    static void apply(const Input& in, state& s) {
        s.parts.emplace_back(in.begin(), in.end());
    }
};
template <>
struct action<key_basic> {
    template <class Input>
    static void apply(const Input& in, state& s) {
        s.parts.push_back(basic_text(in.string_view()));
    }
};
template <>
struct action<key_literal> {
    template <class Input>
    static void apply(const Input& in, state& s) {
        s.parts.push_back(toml::literal_string(in.string_view()));
    }
};
template <>
struct action<key> {
    static void apply0(state& s) {
        s.keys.push_back(std::move(s.parts));
        // A moved-from vector need not be empty in general, so it is cleared before the next key
        // collects its parts.
        s.parts.clear();
    }
};
template <>
struct action<value_basic> {
    template <class Input>
    static void apply(const Input& in, state& s) {
        s.values.push_back(toml::value{basic_text(in.string_view())});
    }
};
template <>
struct action<value_literal> {
    template <class Input>
    static void apply(const Input& in, state& s) {
        s.values.push_back(toml::value{toml::literal_string(in.string_view())});
    }
};
template <>
struct action<integer> {
    template <class Input>
    static void apply(const Input& in, state& s) {
        // The digits are known to be well formed here, so a missing result means that the number
        // does not fit.
        const auto v = toml::integer(in.string_view());
        if (!v) {
            throw std::runtime_error("integer out of range");
        }
        s.values.push_back(toml::value{*v});
    }
};
template <>
struct action<floating> {
    template <class Input>
    static void apply(const Input& in, state& s) {
        s.values.push_back(toml::value{toml::floating(in.string_view())});
    }
};
template <>
struct action<boolean> {
    template <class Input>
    static void apply(const Input& in, state& s) {
        s.values.push_back(toml::value{in.string_view() == "true"});
    }
};
template <>
struct action<array_open> {
    static void apply0(state& s) {
        // Arrays nest, so the starts form a stack, and the innermost open array is on top.
        s.arrays.push_back(s.values.size());
    }
};
template <>
struct action<array> {
    static void apply0(state& s) {
        // For [[1, 2], [3]] the outer start is 0 and so is the first inner one. Closing it folds 1
        // and 2 into one value at 0, the second inner array starts at 1 and folds 3, and the outer
        // one then takes both from 0 on.
        const auto from = static_cast<std::ptrdiff_t>(s.arrays.back());
        s.arrays.pop_back();
        toml::array items(std::make_move_iterator(s.values.begin() + from),
                          std::make_move_iterator(s.values.end()));
        // The elements were moved out, and their empty shells have to go before the finished array
        // takes their place as a single value.
        s.values.erase(s.values.begin() + from, s.values.end());
        s.values.push_back(toml::value{std::move(items)});
    }
};
template <>
struct action<inline_open> {
    static void apply0(state& s) {
        s.tables.push_back(s.pairs.size());
    }
};
template <>
struct action<inline_keyval> {
    static void apply0(state& s) {
        // Nested arrays and tables have already folded down to one value each, so the top of both
        // stacks belongs to this pair.
        toml::value v = s.take_value();
        s.pairs.emplace_back(s.take_key(), std::move(v));
    }
};
template <>
struct action<inline_table> {
    static void apply0(state& s) {
        // Pairs before this index belong to an enclosing inline table that is still open and must
        // stay.
        const std::size_t from = s.tables.back();
        s.tables.pop_back();
        toml::table t;
        for (std::size_t k = from; k < s.pairs.size(); ++k) {
            // A repeated key is found here, when the closing brace has been read, and not at the
            // pair itself.
            check(toml::insert(t, s.pairs[k].first, std::move(s.pairs[k].second)));
        }
        s.pairs.resize(from);
        s.values.push_back(toml::value{std::move(t)});
    }
};
template <>
struct action<keyval> {
    static void apply0(state& s) {
        // Takes the statement's one key and one value, which leaves both stacks empty for the next
        // statement.
        toml::value v = s.take_value();
        check(s.doc.set(s.take_key(), std::move(v)));
    }
};
template <>
struct action<table_header> {
    static void apply0(state& s) {
        check(s.doc.table_header(s.take_key()));
    }
};
template <>
struct action<array_header> {
    static void apply0(state& s) {
        check(s.doc.array_header(s.take_key()));
    }
};

} // namespace pt

toml::table pegtl_read_toml(std::string_view text) {
    // The input refers to text without copying it, so text has to stay alive until the parse is
    // done.
    tao::pegtl::memory_input<> in(text.data(), text.size(), "<toml>");
    pt::state s;
    // A plain mismatch gives false, while errors from the actions arrive as exceptions. Throwing
    // the same type here gives callers one kind of failure to catch.
    if (!tao::pegtl::parse<pt::file, pt::action>(in, s)) {
        throw std::runtime_error("PEGTL did not read the configuration");
    }
    return s.doc.take();
}

workload toml_readers(std::string name, std::shared_ptr<const std::string> text) {
    // The grammar is compiled once here, outside the reader functions, so its cost is not part of
    // a read. The lambdas share ownership of lib and text, which keeps both alive after this
    // function returns.
    auto lib = make_toml_library();
    workload w;
    w.name = std::move(name);
    w.input = text;
    // The order of the readers matters: check_toml_cases picks the first and the third by index.
    w.readers.push_back({"vorx",
                         [lib, text] { (void)vorx_read_toml(*lib, *text); },
                         [lib, text] { return toml::dump(vorx_read_toml(*lib, *text)); }});
    // This reader yields a tree and no document, so it has no digest, and check_toml_cases skips
    // it.
    w.readers.push_back({"vorx-tree", [lib, text] { (void)vorx_parse_toml(*lib, *text); }, {}});
    w.readers.push_back({"pegtl",
                         [text] { (void)pegtl_read_toml(*text); },
                         [text] { return toml::dump(pegtl_read_toml(*text)); }});
    return w;
}

} // namespace

workload make_toml(std::string name, std::size_t bytes) {
    return toml_readers(std::move(name), std::make_shared<const std::string>(generate_toml(bytes)));
}

// Gives one text for each mismatch, and an empty list when both readers behave as expected. Each
// is compared with the expected dump and not merely with the other, so an error they share would
// show too.
std::vector<std::string> check_toml_cases() {
    struct toml_case {
        const char* text;
        const char* dump; // null: neither reader accepts the text
    };
    // The rejected texts cover keys and headers that clash, a number one above the largest signed
    // 64-bit value, a surrogate escape, an unknown escape, a missing comma and a missing key.
    static const toml_case cases[] = {
        {"",                                                                       "{}"                                          },
        {"# only a comment\n",                                                     "{}"                                          },
        {"a = 1\nb.c = 'x' # note\n\"d e\".'f' = -0.5e2\n",
         R"({"a": 1, "b": {"c": "x"}, "d e": {"f": -50.0}})"                                                                     },
        {"s = \"q\\\"\\\\\\t\\u00e9\\U0001F680\"\n",                               "{\"s\": \"q\\\"\\\\\\u0009é🚀\"}"         },
        {"n = [0x1F, 0o17, 0b101, 1_000, +7, inf, -inf, nan, 1e3, true, false]\n",
         R"({"n": [31, 15, 5, 1000, 7, inf, -inf, nan, 1000.0, true, false]})"                                                   },
        {"m = [ # first\n  [1, 2], # row\n  [],\n  [[3]],\n]\n",                   R"({"m": [[1, 2], [], [[3]]]})"               },
        {"t = { x = 1, y.z = \"w\", 'q' = {} }\n",                                 R"({"t": {"q": {}, "x": 1, "y": {"z": "w"}}})"},
        {"[a.b]\nk = 1\n[a]\nj = 2\n",                                             R"({"a": {"b": {"k": 1}, "j": 2}})"           },
        {"[[x]]\nk = 1\n[x.sub]\nj = 2\n[[x]]\nk = 3\n[[x.y]]\nz = 4\n",
         R"({"x": [{"k": 1, "sub": {"j": 2}}, {"k": 3, "y": [{"z": 4}]}]})"                                                      },
        {"a = 1\na = 2\n",                                                         nullptr                                       },
        {"a = 1\n[a]\n",                                                           nullptr                                       },
        {"a.b = 1\n[[a]]\n",                                                       nullptr                                       },
        {"[[a]]\n[a]\n",                                                           nullptr                                       },
        {"a = [1]\n[a.b]\n",                                                       nullptr                                       },
        {"t = { x = 1, x = 2 }\n",                                                 nullptr                                       },
        {"big = 9_223_372_036_854_775_808\n",                                      nullptr                                       },
        {"s = \"\\uD800\"\n",                                                      nullptr                                       },
        {"s = \"bad \\q\"\n",                                                      nullptr                                       },
        {"a = [1 2]\n",                                                            nullptr                                       },
        {"= 1\n",                                                                  nullptr                                       },
    };
    std::vector<std::string> failures;
    for (const toml_case& c : cases) {
        workload w = toml_readers("toml case", std::make_shared<const std::string>(c.text));
        for (const reader& r : w.readers) {
            if (!r.digest) {
                continue;
            }
            std::string got;
            try {
                got = r.digest();
            } catch (const std::runtime_error&) {
                // A dump begins with a brace, so this marker cannot be mistaken for one.
                // Exceptions of other types are not caught and end the check.
                got = "(rejected)";
            }
            const std::string want = c.dump != nullptr ? c.dump : "(rejected)";
            if (got != want) {
                failures.push_back(r.name + " on " + c.text + ": " + got + ", expected " + want);
            }
        }
    }
    workload w = make_toml("toml", std::size_t{64} << 10);
    // No expected dump exists for generated text, so here the two readers that build documents are
    // held against each other. An exception from either is not caught at this point.
    if (w.readers[0].digest() != w.readers[2].digest()) {
        failures.push_back("the readers disagree on a generated 64 KiB text");
    }
    return failures;
}

} // namespace workloads
