// Trees as JSON and as DOT, and the innermost rule name of a tag.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mpc.h"
#include "mpc.hpp"
#include "raii.h"

namespace {

// Owns the returned text and copies it out. A null result becomes "(null)", which differs from the
// "null" printed for a null tree, so a failed print shows up as a mismatch instead of a crash.
std::string json_of(const mpc_ast* a) {
    const cstr_ptr text{mpc_ast_to_json(a)};
    return text ? text.get() : "(null)";
}

std::string dot_of(const mpc_ast* a) {
    const cstr_ptr text{mpc_ast_to_dot(a)};
    return text ? text.get() : "(null)";
}

// Takes either stream printer and collects its output in memory, so that it can be compared with
// the text the string functions return.
template <class Print>
std::string printed_to_stream(Print print, const mpc_ast* a) {
    char* data = nullptr;
    std::size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    print(a, f);
    // open_memstream brings data and size up to date only on a flush or close, so the stream is
    // closed before they are read.
    std::fclose(f);
    std::string s(data, size);
    // The buffer was allocated by open_memstream and is the caller's to free.
    std::free(data);
    return s;
}

// Position and column get the same number, as for text on the first line; the row is left as
// mpc_ast_new set it. The contents pass as a C string, so they end at the first NUL. The caller
// owns the node until it is given to a parent.
mpc_ast* leaf(const char* tag, const std::string& contents, long pos = 0) {
    mpc_ast* a = mpc_ast_new(tag, contents.c_str());
    a->state.pos = pos;
    a->state.col = pos;
    return a;
}

// --- A strict JSON reader, for what the printer writes --------------------------------------

// A decoded value: a node's object, a list, a text, a number or null.
struct json_value {
    // Tells which of the fields below has a meaning; the others keep their defaults.
    enum kind_t { null, number, text, list, object } kind = null;
    long num = 0;
    std::string str;               // bytes, surrogates escaped back
    std::vector<json_value> items; // list
    // An object's keys and values, apart: a pair would need json_value complete here.
    std::vector<std::string> keys;
    // values[k] belongs to keys[k]. Order and repeated keys are kept, so a test can check the
    // order in which fields were written.
    std::vector<json_value> values;
};

// A recursive descent over one cursor, k_, shared by all the steps. A step returns false at the
// first thing it cannot accept and leaves the cursor where it stopped, so a failure ends the whole
// reading. The text is only viewed and must outlive the reader.
class json_reader {
  public:
    explicit json_reader(std::string_view s) : s_(s) {}

    // The one value of the text, or nothing when the text is not strict JSON.
    std::optional<json_value> read() {
        json_value v;
        if (!value(v, 0)) {
            return std::nullopt;
        }
        space();
        // Only white space may follow the value; anything else, such as a second value, refuses
        // the whole text.
        if (k_ != s_.size()) {
            return std::nullopt;
        }
        return v;
    }

  private:
    void space() {
        while (k_ < s_.size() &&
               (s_[k_] == ' ' || s_[k_] == '\n' || s_[k_] == '\t' || s_[k_] == '\r')) {
            ++k_;
        }
    }
    // Skips white space, then takes c only if it is next. On a mismatch the white space stays
    // skipped, which does no harm because it means nothing between tokens.
    bool eat(char c) {
        space();
        if (k_ < s_.size() && s_[k_] == c) {
            ++k_;
            return true;
        }
        return false;
    }
    // The first character decides the kind of value. The result is filled in place, so on failure
    // v may be half built and is not to be used.
    bool value(json_value& v, int depth) {
        // Bounds the recursion. A level of the tree costs two levels here, one for the node's
        // object and one for its list of children.
        if (depth > 200000) {
            return false;
        }
        space();
        if (k_ >= s_.size()) {
            return false;
        }
        const char c = s_[k_];
        // substr cuts off at the end of the text, so fewer than four remaining characters simply
        // do not match.
        if (s_.substr(k_, 4) == "null") {
            k_ += 4;
            v.kind = json_value::null;
            return true;
        }
        if (c == '"') {
            v.kind = json_value::text;
            return string(v.str);
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            v.kind = json_value::number;
            std::size_t used = 0;
            // 24 characters hold any 64-bit number with its sign. Copying the rest of the text for
            // each number instead would make the reading quadratic. `used` is how far the cursor
            // moves on.
            v.num = std::stol(std::string(s_.substr(k_, 24)), &used);
            k_ += used;
            return true;
        }
        if (c == '[') {
            ++k_;
            v.kind = json_value::list;
            // The empty list is settled first because the loop requires a value each time round.
            // That is also what refuses "[1,]": after the comma, value() meets the bracket.
            if (eat(']')) {
                return true;
            }
            do {
                // The element is added first and then read in place, so a finished subtree is not
                // copied into the list.
                v.items.emplace_back();
                if (!value(v.items.back(), depth + 1)) {
                    return false;
                }
            } while (eat(','));
            return eat(']');
        }
        if (c == '{') {
            ++k_;
            v.kind = json_value::object;
            if (eat('}')) {
                return true;
            }
            do {
                // string() expects its quote right at the cursor, so white space before a key is
                // skipped here.
                space();
                std::string key;
                if (!string(key) || !eat(':')) {
                    return false;
                }
                // Key and value are added together to keep the two lists in step.
                v.keys.push_back(key);
                v.values.emplace_back();
                if (!value(v.values.back(), depth + 1)) {
                    return false;
                }
            } while (eat(','));
            return eat('}');
        }
        return false;
    }
    // Gives 0 to 15, or -1 for a character that is no hexadecimal digit.
    static int hex(char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    }
    bool unit(unsigned& u) {
        if (k_ + 4 > s_.size()) {
            return false;
        }
        u = 0;
        for (int j = 0; j < 4; ++j) {
            const int h = hex(s_[k_++]);
            if (h < 0) {
                return false;
            }
            u = u * 16 + static_cast<unsigned>(h);
        }
        return true;
    }
    // Appends a code point as UTF-8, six bits to each continuation byte. For 0x20ac the top bits
    // give e2, the middle six 82 and the lowest six ac. The escapes read here have at most four
    // digits, so they stop short of the four-byte form.
    static void utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
    // A string's bytes: raw bytes must be well-formed UTF-8 and no control character; the lone
    // surrogates U+DC80 to U+DCFF stand for the bytes 80 to FF.
    bool string(std::string& out) {
        if (k_ >= s_.size() || s_[k_] != '"') {
            return false;
        }
        ++k_;
        while (k_ < s_.size() && s_[k_] != '"') {
            const auto c = static_cast<unsigned char>(s_[k_]);
            // JSON requires control characters below 0x20 to be escaped; 0x7f is not among them.
            if (c < 0x20) {
                return false;
            }
            if (c != '\\') {
                // Takes a whole sequence at a time, so the bytes after the first are judged
                // together with it and not as characters of their own.
                const std::size_t n = raw_length(s_.substr(k_));
                if (n == 0) {
                    return false;
                }
                out += s_.substr(k_, n);
                k_ += n;
                continue;
            }
            // Steps over the backslash; a text that ends right there is refused.
            if (++k_ >= s_.size()) {
                return false;
            }
            const char e = s_[k_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned u = 0;
                if (!unit(u)) {
                    return false;
                }
                if (u >= 0xdc80 && u <= 0xdcff) {
                    out += static_cast<char>(u - 0xdc00);
                } else if (u >= 0xd800 && u <= 0xdfff) {
                    return false; // the printer writes no other surrogates
                } else {
                    utf8(out, u);
                }
                break;
            }
            default: return false;
            }
        }
        // The loop also ends when the text runs out, which means the closing quote did not come.
        if (k_ >= s_.size()) {
            return false;
        }
        ++k_;
        return true;
    }
    // A well-formed UTF-8 sequence's length, checked independently of the library's own test.
    static std::size_t raw_length(std::string_view s) {
        // Bytes are read as unsigned because char may be signed, and the shifts and comparisons
        // below would then go wrong from 0x80 up.
        const auto b = [&s](std::size_t k) { return static_cast<unsigned char>(s[k]); };
        const unsigned c = b(0);
        // The lead byte's top bits give the length: c3 >> 5 is 6 for two bytes, e2 >> 4 is 14 for
        // three, f0 >> 3 is 30 for four. A continuation byte such as 80 matches none and gives 0.
        std::size_t n = c < 0x80         ? 1
                        : (c >> 5) == 6  ? 2
                        : (c >> 4) == 14 ? 3
                        : (c >> 3) == 30 ? 4
                                         : 0;
        if (n == 0 || s.size() < n) {
            return 0;
        }
        // Keeps the payload bits of the lead byte: five, four or three of them for two, three or
        // four bytes.
        unsigned cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
        for (std::size_t k = 1; k < n; ++k) {
            if ((b(k) & 0xc0) != 0x80) {
                return 0;
            }
            cp = cp << 6 | (b(k) & 0x3f);
        }
        // The smallest code point that needs n bytes, indexed by n.
        const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
        // Refuses sequences that have the right shape but a wrong value: c0 af decodes to 0x2f,
        // which needs one byte; ed a0 80 is the surrogate 0xd800; f4 90 80 80 is 0x110000, past
        // the last code point.
        if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return 0;
        }
        return n;
    }

    std::string_view s_;
    // Index of the next unread byte.
    std::size_t k_ = 0;
};

// Whether the decoded value is the tree: every field, every child, in order.
void expect_same_tree(const json_value& v, const mpc_ast* a) {
    // A null child in the tree must appear as null in its place in the list.
    if (a == nullptr) {
        EXPECT_EQ(v.kind, json_value::null);
        return;
    }
    // A failed ASSERT leaves only this call, and the callers go on with the remaining children.
    // The two checks guard the indexing below.
    ASSERT_EQ(v.kind, json_value::object);
    ASSERT_EQ(v.values.size(), 6u);
    const char* keys[] = {"tag", "contents", "row", "col", "pos", "children"};
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(v.keys[k], keys[k]);
    }
    EXPECT_EQ(v.values[0].str, a->tag);
    EXPECT_EQ(v.values[1].str, a->contents);
    // Rows and columns are printed counting from 1 but stored from 0; the position is printed as
    // stored.
    EXPECT_EQ(v.values[2].num, a->state.row + 1);
    EXPECT_EQ(v.values[3].num, a->state.col + 1);
    EXPECT_EQ(v.values[4].num, a->state.pos);
    const json_value& children = v.values[5];
    ASSERT_EQ(children.kind, json_value::list);
    // Checked before the loop, which indexes both lists by the tree's count.
    ASSERT_EQ(children.items.size(), static_cast<std::size_t>(a->child_count));
    for (int k = 0; k < a->child_count; ++k) {
        expect_same_tree(children.items[static_cast<std::size_t>(k)], a->children[k]);
    }
}

// --- JSON -------------------------------------------------------------------------------------

TEST(AstJson, NodesOneALineChildrenInsideTheirParent) {
    // The rules refer to each other by name, list to value and value back to list, so all three
    // parsers exist before the grammar is read.
    named_parsers g{"number", "list", "value"};
    err_ptr e{
        mpca_lang(MPCA_FLAG_DEFAULT,
                  " number : /[0-9]+/ ; list : '[' <value>* ']' ; value : <number> | <list> ;",
                  g[0],
                  g[1],
                  g[2],
                  nullptr)};
    ASSERT_EQ(e, nullptr);
    mpc_result r;
    // Only on success does the result hold a tree, so the test stops here before the cast below.
    ASSERT_EQ(mpc_parse("<t>", "[1\n [22]]", g[2], &r), 1);
    const ast_ptr tree{static_cast<mpc_ast*>(r.output)};
    // The input spans two lines, which tells the three numbers apart: the inner bracket is the
    // fifth character, hence pos 4, but stands on row 2 after one space, hence col 2.
    EXPECT_EQ(json_of(tree.get()),
              R"({"tag": ">", "contents": "", "row": 1, "col": 1, "pos": 0, "children": [
  {"tag": "list|>", "contents": "", "row": 1, "col": 1, "pos": 0, "children": [
    {"tag": "char", "contents": "[", "row": 1, "col": 1, "pos": 0, "children": []},
    {"tag": "value|number|regex", "contents": "1", "row": 1, "col": 2, "pos": 1, "children": []},
    {"tag": "value|list|>", "contents": "", "row": 2, "col": 2, "pos": 4, "children": [
      {"tag": "char", "contents": "[", "row": 2, "col": 2, "pos": 4, "children": []},
      {"tag": "value|number|regex", "contents": "22", "row": 2, "col": 3, "pos": 5, "children": []},
      {"tag": "char", "contents": "]", "row": 2, "col": 5, "pos": 7, "children": []}
    ]},
    {"tag": "char", "contents": "]", "row": 2, "col": 6, "pos": 8, "children": []}
  ]}
]}
)");
    // The stream printer and the string function must agree byte for byte.
    EXPECT_EQ(printed_to_stream(mpc_ast_print_json, tree.get()), json_of(tree.get()));
}

TEST(AstJson, NullTreesAndNullChildren) {
    EXPECT_EQ(json_of(nullptr), "null\n");
    // The count given is 2, so the null is a real second child and not the end of a list.
    const ast_ptr a{mpc_ast_build(2, ">", leaf("x", "1"), nullptr)};
    EXPECT_EQ(json_of(a.get()),
              R"({"tag": ">", "contents": "", "row": 1, "col": 1, "pos": 0, "children": [
  {"tag": "x", "contents": "1", "row": 1, "col": 1, "pos": 0, "children": []},
  null
]}
)");
}

// Contents as they come out between the quotes, byte by byte.
TEST(AstJson, EscapesWhatJsonNeedsAndKeepsEveryByte) {
    const struct {
        std::string contents;
        const char* json;
        const char* what;
    } cases[] = {
        {"plain text",           R"(plain text)",               ""                      },
        {"\"q\" \\ /",           R"(\"q\" \\ /)",               ""                      },
        {"\n\r\t\b\f",           R"(\n\r\t\b\f)",               ""                      },
        {"\x01\x1f\x7f",         R"(\u0001\u001f\u007f)",       ""                      },
        {"\xc3\xa9\xe2\x82\xac", "\xc3\xa9\xe2\x82\xac",        "é and € stay"       },
        {"\xf0\x9f\x98\x80",     "\xf0\x9f\x98\x80",            "U+1F600 stays"         },
        {"\xf4\x8f\xbf\xbf",     "\xf4\x8f\xbf\xbf",            "U+10FFFF stays"        },
        {"\xe9t\xe9",            R"(\udce9t\udce9)",            "Latin-1 bytes"         },
        {"\x80\xbf",             R"(\udc80\udcbf)",             "stray continuations"   },
        {"\xc0\xaf\xc1\xbf",     R"(\udcc0\udcaf\udcc1\udcbf)", "overlong forms"        },
        {"\xe0\x80\xaf",         R"(\udce0\udc80\udcaf)",       "overlong, three bytes" },
        {"\xed\xa0\x80",         R"(\udced\udca0\udc80)",       "a surrogate in UTF-8"  },
        {"\xf4\x90\x80\x80",     R"(\udcf4\udc90\udc80\udc80)", "past U+10FFFF"         },
        {"\xf5\xff\xfe",         R"(\udcf5\udcff\udcfe)",       ""                      },
        {"\xe2\x82",             R"(\udce2\udc82)",             "cut off at the end"    },
        {"\xe2\x82x",            R"(\udce2\udc82x)",            "cut off by a character"},
        {"\xc3\xa9\xa9",         "\xc3\xa9\\udca9",             ""                      },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const ast_ptr a{leaf("t", c.contents)};
        EXPECT_EQ(json_of(a.get()),
                  std::string(R"({"tag": "t", "contents": ")") + c.json +
                      R"(", "row": 1, "col": 1, "pos": 0, "children": []})" + "\n");
    }
}

// Whatever the bytes, the text is strict JSON in well-formed UTF-8, and reads back as the tree.
TEST(AstJson, AnyBytesReadBackExactly) {
    std::vector<std::string> texts;
    // Starts at 1 because contents are C strings, which a zero byte would end.
    for (int b = 1; b < 256; ++b) {
        texts.emplace_back(1, static_cast<char>(b));
    }
    // A fixed seed, and a generator whose output the standard fixes, give the same texts on every
    // run.
    std::mt19937 random(30);
    for (int k = 0; k < 500; ++k) {
        // Between 1 and 12 bytes long.
        std::string s(1 + random() % 12, ' ');
        for (char& c : s) {
            // Mostly bytes that begin or continue UTF-8 sequences, so that many are near-misses.
            const unsigned r = random() % 4;
            // The four cases draw from 01 to ff, from the continuation bytes 80 to bf, from c0 to
            // ff, and from 20 to 7f; none can produce a zero byte.
            c = static_cast<char>(r == 0   ? 1 + random() % 255
                                  : r == 1 ? 0x80 + random() % 64
                                  : r == 2 ? 0xc0 + random() % 64
                                           : 0x20 + random() % 96);
        }
        texts.push_back(s);
    }
    ast_ptr root{mpc_ast_new(">", "")};
    for (std::size_t k = 0; k < texts.size(); ++k) {
        // The tag is taken from a text seven places further on, so tags are tested with odd bytes
        // too, and a printer that confused a node's tag with its contents would be noticed.
        mpc_ast* tagged =
            leaf(texts[(k + 7) % texts.size()].c_str(), texts[k], static_cast<long>(k));
        // Every third leaf goes under a parent whose tag is the text, which puts odd bytes in the
        // tags of inner nodes and adds a level. The root takes over the nodes and frees them with
        // itself.
        mpc_ast_add_child(root.get(),
                          k % 3 == 0 ? mpc_ast_build(1, texts[k].c_str(), tagged) : tagged);
    }
    const std::string text = json_of(root.get());
    const auto v = json_reader(text).read();
    // Stops here if the text was refused, since the next line reads the value.
    ASSERT_TRUE(v.has_value());
    expect_same_tree(*v, root.get());
}

// A tree of any depth prints without a call per level, and in size linear in the tree.
TEST(AstJson, DeepTreesPrintInLinearSize) {
    // Built with a loop, `at` pointing at the deepest node so far. The output is checked by
    // counting characters and looking at its end, without the recursive reader above.
    constexpr int depth = 200000;
    ast_ptr root{mpc_ast_new("d|>", "")};
    mpc_ast* at = root.get();
    for (int k = 1; k < depth; ++k) {
        mpc_ast* next = mpc_ast_new("d|>", "");
        mpc_ast_add_child(at, next);
        at = next;
    }
    mpc_ast_add_child(at, leaf("d|regex", "x"));
    const std::string text = json_of(root.get());
    // Two spaces of indentation for every level would add up to some 4 * 10^10 bytes at this
    // depth, so the bound holds only if the indentation stops growing.
    EXPECT_LT(text.size(), std::size_t{depth} * 300);
    // Each of the 200000 inner nodes takes an opening and a closing line, and the leaf takes one.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 * depth + 1);
    // One list for each node, the leaf's empty one included.
    EXPECT_EQ(std::count(text.begin(), text.end(), '['), depth + 1);
    EXPECT_EQ(std::count(text.begin(), text.end(), ']'), depth + 1);
    // Near the root the indentation still follows the level: two spaces for the root's child, none
    // for the root.
    EXPECT_TRUE(text.ends_with("\n  ]}\n]}\n"));
}

// --- DOT --------------------------------------------------------------------------------------

TEST(AstDot, ADigraphWithABoxANodeAndEdgesInOrder) {
    // Covers a leaf, an inner node with a child of its own, and a null child, which still gets a
    // box.
    const ast_ptr a{
        mpc_ast_build(3,
                      ">",
                      leaf("char", "(", 0),
                      mpc_ast_build(1, "expr|s_expr|>", leaf("expr|number|regex", "42", 1)),
                      nullptr)};
    // The column is set by hand on the node made by mpc_ast_build, so that its label reads 1:2
    // like its child's.
    a->children[1]->state.col = 1;
    // Numbers follow the order of the visit, a node before its children, and each edge comes just
    // before the box it leads to. Inner nodes with empty contents show no contents line. The null
    // child uses up a number as well, n4.
    EXPECT_EQ(dot_of(a.get()),
              "digraph mpc_ast {\n"
              "  ordering=out;\n"
              "  node [shape=box, fontname=\"monospace\"];\n"
              "  n0 [label=\">\\n1:1\"];\n"
              "  n0 -> n1;\n"
              "  n1 [label=\"char\\n\\\"(\\\"\\n1:1\"];\n"
              "  n0 -> n2;\n"
              "  n2 [label=\"expr|s_expr|>\\n1:2\"];\n"
              "  n2 -> n3;\n"
              "  n3 [label=\"expr|number|regex\\n\\\"42\\\"\\n1:2\"];\n"
              "  n0 -> n4;\n"
              "  n4 [label=\"NULL\", shape=plaintext];\n"
              "}\n");
    EXPECT_EQ(printed_to_stream(mpc_ast_print_dot, a.get()), dot_of(a.get()));
    // A null tree still gives a complete graph, with a single box.
    EXPECT_EQ(dot_of(nullptr),
              "digraph mpc_ast {\n  ordering=out;\n  node [shape=box, fontname=\"monospace\"];\n"
              "  n0 [label=\"NULL\", shape=plaintext];\n}\n");
}

std::string repeated(const std::string& s, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) {
        out += s;
    }
    return out;
}

// A leaf's label line between the quotes: the text made visible, then escaped for DOT; past 32
// characters shortened. Each case is a piece repeated, and how one piece shows.
TEST(AstDot, LabelsShowTheTextVisiblyAndEscapedForDot) {
    // A character passes through two stages. A line break is first made visible as a backslash and
    // n, then that backslash is doubled for DOT; the C++ literal doubles both once more, giving
    // four. Bytes outside well-formed UTF-8 show as \x and two digits, and & becomes &amp; so that
    // "&lt;" appears as typed.
    const struct {
        const char* piece;
        int times;
        const char* label;
    } cases[] = {
        {"a\"b",       1,  "a\\\\\\\"b"        },
        {"a\\b",       1,  "a\\\\\\\\b"        },
        {"x\ny\tz\r",  1,  "x\\\\ny\\\\tz\\\\r"},
        {"&lt; & <b>", 1,  "&amp;lt; &amp; <b>"},
        {"\x01\x7f",   1,  "\\\\x01\\\\x7f"    },
        {"\xc3\xa9",   1,  "\xc3\xa9"          },
        {"\xe9\xff",   1,  "\\\\xe9\\\\xff"    },
        {"a",          32, "a"                 },
        {"a",          33, "a"                 },
        {"\xc3\xa9",   33, "\xc3\xa9"          },
        {"\n",         40, "\\\\n"             },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const ast_ptr a{leaf("t", repeated(c.piece, c.times))};
        // The limit counts characters of the contents, not bytes or what is shown: 33 two-byte
        // characters are cut to 32 whole ones, and 40 line breaks to 32 although each shows as two
        // characters. Exactly 32 is still left whole, and the dots come after the closing quote.
        const bool shortened = c.times > 32;
        EXPECT_EQ(dot_of(a.get()),
                  std::string("digraph mpc_ast {\n  ordering=out;\n  node [shape=box, "
                              "fontname=\"monospace\"];\n  n0 [label=\"t\\n\\\"") +
                      repeated(c.label, shortened ? 32 : c.times) +
                      (shortened ? "\\\"..." : "\\\"") + "\\n1:1\"];\n}\n");
    }
}

TEST(AstDot, DeepTreesPrint) {
    // Counts the nodes with the root, so the numbers run from n0 to n199999. The last node has no
    // children, and its empty contents are shown as a pair of quotes, unlike those of the nodes
    // above it.
    constexpr int depth = 200000;
    ast_ptr root{mpc_ast_new(">", "")};
    mpc_ast* at = root.get();
    for (int k = 1; k < depth; ++k) {
        mpc_ast* next = mpc_ast_new(">", "");
        mpc_ast_add_child(at, next);
        at = next;
    }
    const std::string text = dot_of(root.get());
    EXPECT_TRUE(
        text.ends_with("  n199998 -> n199999;\n  n199999 [label=\">\\n\\\"\\\"\\n1:1\"];\n}\n"));
}

// --- Rule names -------------------------------------------------------------------------------

TEST(AstRule, TheInnermostRuleOfTheTagAsTheCppLayerSeesIt) {
    // The tag is split at each bar and the last part is set aside, so the rule is the part before
    // it: d in "a|b|c|d|char". Without a bar there is no rule. An empty part still counts as one:
    // "|regex" has a rule whose name is empty, which differs from having none.
    const struct {
        const char* tag;
        const char* rule; // null: none
    } cases[] = {
        {"value|string|regex", "string"},
        {"expr|s_expr|>",      "s_expr"},
        {"number|regex",       "number"},
        {"a|b|c|d|char",       "d"     },
        {">",                  nullptr },
        {"regex",              nullptr },
        {"",                   nullptr },
        {"|regex",             ""      },
        {"a||>",               ""      },
        {"a|",                 "a"     },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        const ast_ptr a{mpc_ast_new(c.tag, "")};
        // Starts at a value no row expects, so the zero checked for a tag without a rule must have
        // been written by the call.
        std::size_t length = 99;
        const char* rule = mpc_ast_rule(a.get(), &length);
        const auto cpp = mpc::rules(c.tag);
        if (c.rule == nullptr) {
            EXPECT_EQ(rule, nullptr);
            EXPECT_EQ(length, 0u);
            EXPECT_TRUE(cpp.empty());
            continue;
        }
        ASSERT_NE(rule, nullptr);
        // The length is needed because the name does not end in a NUL: in "value|string|regex" the
        // text goes on after "string".
        EXPECT_EQ(std::string(rule, length), c.rule);
        EXPECT_GE(rule, a->tag); // a view into the tag itself
        // back() on an empty list is undefined, so the test stops here first. The C++ list runs
        // from the outermost rule inwards, which makes its last element the one to compare.
        ASSERT_FALSE(cpp.empty());
        EXPECT_EQ(std::string(rule, length), std::string(cpp.back()));
    }
}

} // namespace
