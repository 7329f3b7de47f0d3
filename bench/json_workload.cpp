// JSON read into a tree: a grammar in the library's grammar language against PEGTL's JSON grammar
// with a parse tree of its value rules, over generated pretty-printed documents shaped like
// published API descriptions and package lock files.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tao/pegtl.hpp>
#include <tao/pegtl/contrib/json.hpp>
#include <tao/pegtl/contrib/parse_tree.hpp>
#include <utility>
#include <vector>

#include "mpc.hpp"
#include "workloads.h"

namespace workloads {

namespace {

// ---------------------------------------------------------------------------------------------
// The input
// ---------------------------------------------------------------------------------------------

// Writes pretty-printed JSON, two spaces a level, keeping track of commas and depth.
class json_writer {
  public:
    // Keeps references only, so the string and the generator must outlive the writer.
    json_writer(std::string& out, rng& r) : out_(out), r_(r) {}

    // Counts the containers now open. Inside the outermost array it is 1, and a document's own
    // brace makes it 2.
    std::size_t depth() const {
        return open_.size();
    }
    // Writes no comma or line break itself: inside an array call item() first, inside an object
    // key(). Only the outermost container needs neither.
    void open(char c) {
        out_ += c;
        open_.push_back(true);
    }
    void close(char c) {
        const bool empty = open_.back();
        // Popped before the line break, so that the closing bracket is indented like the line that
        // opened the container. An empty container skips the break and closes as [] or {}.
        open_.pop_back();
        if (!empty) {
            newline();
        }
        out_ += c;
    }
    // Before each element of an array.
    void item() {
        // The first element gets no comma. Clearing the flag makes the next one write it, and
        // tells close() to put the bracket on its own line.
        if (!open_.back()) {
            out_ += ',';
        }
        open_.back() = false;
        newline();
    }
    // A member is separated like an array element, hence the call to item(). Exactly one value
    // must follow, written without another item().
    void key(std::string_view k) {
        item();
        out_ += '"';
        out_ += k;
        out_ += "\": ";
    }
    void raw(std::string_view text) {
        out_ += text;
    }
    // Nothing is escaped here, so the text must already be valid inside a JSON string; callers
    // write a backslash or quote in its escaped form.
    void quoted(std::string_view text) {
        out_ += '"';
        out_ += text;
        out_ += '"';
    }
    void field(std::string_view k, std::string_view text) {
        key(k);
        quoted(text);
    }
    void number_field(std::string_view k) {
        key(k);
        number();
    }

    // A number in one of the forms JSON allows.
    void number() {
        char buf[64];
        int n = 0;
        // At most 53 bits remain after the shift. This one draw feeds all the parts of the number,
        // so each call takes two draws whatever form is chosen.
        const auto big = static_cast<unsigned long long>(r_.next() >> 11);
        // With big = 1234, case 4 writes 34.70, case 5 writes -0.001234 and case 7 writes
        // 1.257E-34. No form puts a zero before another integer digit, which JSON forbids.
        switch (r_.below(12)) {
        case 0: n = std::snprintf(buf, sizeof buf, "0"); break;
        case 1: n = std::snprintf(buf, sizeof buf, "%llu", big % 1000); break;
        // The + 1 keeps this form from giving -0, which has its own case below.
        case 2: n = std::snprintf(buf, sizeof buf, "-%llu", big % 100000 + 1); break;
        case 3: n = std::snprintf(buf, sizeof buf, "%llu", big); break;
        case 4: n = std::snprintf(buf, sizeof buf, "%llu.%02llu", big % 100, big % 97); break;
        case 5: n = std::snprintf(buf, sizeof buf, "-0.%06llu", big % 1000000); break;
        case 6: n = std::snprintf(buf, sizeof buf, "%llue%llu", big % 9 + 1, big % 30); break;
        case 7:
            n = std::snprintf(buf, sizeof buf, "%llu.%lluE-%llu", big % 9, big % 977, big % 300);
            break;
        case 8:
            n = std::snprintf(buf, sizeof buf, "-%llu.%llue+%llu", big % 7, big % 89, big % 99);
            break;
        case 9: n = std::snprintf(buf, sizeof buf, "-0"); break;
        case 10: n = std::snprintf(buf, sizeof buf, "0.0"); break;
        default: n = std::snprintf(buf, sizeof buf, "%llu.5E%llu", big % 1000, big % 10); break;
        }
        out_.append(buf, static_cast<std::size_t>(n));
    }

    // Prose of about `length` bytes with every kind of escape and some text beyond ASCII.
    void prose(std::size_t length) {
        static constexpr const char* words[] = {
            "the",      "request", "returns", "a",       "list",       "of",      "items",
            "filtered", "by",      "owner",   "and",     "status",     "results", "are",
            "paged",    "with",    "cursor",  "tokens",  "see",        "the",     "guide",
            "café",     "naïve",   "日本語",  "Zürich",  "—",          "résumé",  "€",
            "limits",   "apply",   "per",     "account", "deprecated", "since",   "v2",
        };
        static constexpr const char* escapes[] = {
            "\\\"quoted\\\"",
            "C:\\\\path\\\\to\\\\file",
            "a\\/b",
            "line\\nbreak",
            "tab\\tstop",
            "\\r\\n",
            "\\b\\f",
            "\\u00e9t\\u00e9",
            "\\u2014",
            "\\ud83d\\ude80",
            "\\u0041\\u00DF\\u4e2d",
        };
        out_ += '"';
        // Measured in bytes, after the opening quote. Words and escapes are added whole, so the
        // text may run past the length by part of a piece but never cuts a UTF-8 sequence or an
        // escape.
        const std::size_t end = out_.size() + length;
        bool first = true;
        while (out_.size() < end) {
            if (!first) {
                out_ += r_.chance(8) ? ", " : " ";
            }
            first = false;
            out_ += r_.chance(12) ? r_.pick(escapes) : r_.pick(words);
        }
        out_ += '"';
    }
    void prose_field(std::string_view k, std::size_t length) {
        key(k);
        prose(length);
    }

    // Hands out the writer's own generator, so structure and content draw from one stream. Adding,
    // dropping or reordering a draw changes all the text after it.
    rng& random() {
        return r_;
    }

  private:
    void newline() {
        out_ += '\n';
        // Indents by the containers open at this moment, so two open containers give four spaces.
        // Callers push or pop before this to get the right level.
        out_.append(2 * open_.size(), ' ');
    }

    std::string& out_;
    rng& r_;
    std::vector<bool> open_; // per open container: no element written yet
};

constexpr const char* type_names[] = {"string", "integer", "number", "boolean"};
constexpr const char* formats[] = {"date-time", "uuid", "uri", "email", "int64", "byte"};

// A schema that ends at `target` levels below the document's root when deep is set, and soon
// otherwise.
void schema(json_writer& w, std::size_t target, bool deep) {
    rng& r = w.random();
    w.open('{');
    // The depth already includes the brace just opened. A deep schema goes on while two more
    // levels stay below the target: with target 22 it nests at depth 19 and stops at 20. Otherwise
    // a draw and a cap of 12 decide. The draw comes before the depth test, so it is used up even
    // beyond the cap.
    const bool nest = deep ? w.depth() + 2 < target : r.chance(25) && w.depth() < 12;
    if (!nest) {
        w.field("type", r.pick(type_names));
        if (r.chance(50)) {
            w.field("format", r.pick(formats));
        }
        if (r.chance(40)) {
            w.prose_field("description", 40 + r.below(200));
        }
        if (r.chance(30)) {
            w.number_field("minimum");
            w.number_field("maximum");
        }
        if (r.chance(20)) {
            w.key("nullable");
            w.raw(r.chance(50) ? "true" : "false");
        }
        if (r.chance(15)) {
            w.key("default");
            w.raw("null");
        }
        w.close('}');
        return;
    }
    if (r.chance(25)) {
        w.key("allOf");
        w.open('[');
        const std::size_t parts = 1 + r.below(3);
        // One part alone inherits deep, so a single path is driven to the target while its
        // siblings end early. Passing deep to every part would multiply the size at each level.
        const std::size_t deep_one = r.below(parts);
        for (std::size_t k = 0; k < parts; ++k) {
            w.item();
            schema(w, target, deep && k == deep_one);
        }
        w.close(']');
        w.close('}');
        return;
    }
    if (r.chance(30)) {
        w.field("type", "array");
        w.number_field("maxItems");
        w.key("items");
        // There is only one child here, so it inherits deep unchanged. This form adds one level,
        // where allOf and properties add two.
        schema(w, target, deep);
        w.close('}');
        return;
    }
    w.field("type", "object");
    if (r.chance(60)) {
        w.prose_field("description", 80 + r.below(600));
    }
    w.key("required");
    w.open('[');
    // Counts down, so a draw of 3 lists field3, field2, field1, and a draw of 0 leaves an empty
    // array on one line.
    for (std::size_t k = r.below(4); k > 0; --k) {
        w.item();
        w.quoted("field" + std::to_string(k));
    }
    w.close(']');
    w.key("properties");
    w.open('{');
    // At least one field, so that deep_one names a field that exists and the deep path is not
    // lost.
    const std::size_t fields = 1 + r.below(5);
    const std::size_t deep_one = r.below(fields);
    for (std::size_t k = 0; k < fields; ++k) {
        w.key("field" + std::to_string(k));
        schema(w, target, deep && k == deep_one);
    }
    w.close('}');
    w.close('}');
}

void operation(json_writer& w, std::size_t index, std::size_t target) {
    rng& r = w.random();
    w.open('{');
    w.field("operationId", "operation" + std::to_string(index));
    w.prose_field("summary", 30 + r.below(60));
    w.prose_field("description", 300 + r.below(2500));
    w.key("tags");
    w.open('[');
    for (std::size_t k = 1 + r.below(3); k > 0; --k) {
        w.item();
        w.quoted("tag" + std::to_string(r.below(40)));
    }
    w.close(']');
    w.key("parameters");
    w.open('[');
    for (std::size_t k = r.below(5); k > 0; --k) {
        w.item();
        w.open('{');
        w.field("name", "param" + std::to_string(k));
        w.field("in", r.chance(50) ? "query" : "path");
        w.key("required");
        w.raw(r.chance(50) ? "true" : "false");
        w.key("schema");
        // Parameters are never deep; the long paths of an operation come from its first response.
        schema(w, target, false);
        w.close('}');
    }
    w.close(']');
    w.key("responses");
    w.open('{');
    static constexpr const char* codes[] = {"200", "201", "400", "404", "500"};
    // The bound is drawn again before each pass. The first response is always written, since the
    // bound is at least 1, and k stays at most 3, within the codes, since the bound is at most 4.
    for (std::size_t k = 0; k < 1 + r.below(4); ++k) {
        w.key(codes[k]);
        w.open('{');
        w.prose_field("description", 20 + r.below(120));
        w.key("content");
        w.open('{');
        w.key("application/json");
        w.open('{');
        w.key("schema");
        // The draw is made for the first response alone, because && stops at k == 0 for the
        // others.
        schema(w, target, k == 0 && r.chance(50));
        w.close('}');
        w.close('}');
        w.close('}');
    }
    w.close('}');
    w.key("deprecated");
    w.raw(r.chance(10) ? "true" : "false");
    w.number_field("x-weight");
    w.close('}');
}

// An API description: information, servers, paths with operations, shared schemas.
void api_description(json_writer& w, std::size_t index) {
    rng& r = w.random();
    // From 22 to 62, chosen once for each document and handed down to all its schemas.
    const std::size_t target = 22 + r.below(41); // about how deep its deepest schema goes
    w.open('{');
    w.field("openapi", "3.0.3");
    w.key("info");
    w.open('{');
    w.field("title", "Service " + std::to_string(index));
    w.field("version", std::to_string(r.below(5)) + "." + std::to_string(r.below(20)) + ".0");
    w.prose_field("description", 500 + r.below(3000));
    w.key("contact");
    w.open('{');
    w.field("email", "team" + std::to_string(index) + "@example.org");
    // Slashes are escaped here and plain in the server addresses below. JSON allows both, so both
    // readers meet both forms.
    w.field("url", "https:\\/\\/example.org\\/teams\\/" + std::to_string(index));
    w.close('}');
    w.number_field("x-rate-limit");
    w.close('}');
    w.key("servers");
    w.open('[');
    for (std::size_t k = 1 + r.below(3); k > 0; --k) {
        w.item();
        w.open('{');
        w.field("url", "https://api" + std::to_string(k) + ".example.com/v" + std::to_string(k));
        w.prose_field("description", 20 + r.below(80));
        w.close('}');
    }
    w.close(']');
    w.key("paths");
    w.open('{');
    // The number of paths is drawn once, in the initialiser, so the loop has a fixed bound of 3 to
    // 12.
    for (std::size_t p = 0, paths = 3 + r.below(10); p < paths; ++p) {
        w.key("/resource" + std::to_string(p) + "/{id}");
        w.open('{');
        static constexpr const char* verbs[] = {"get", "put", "post", "delete", "patch"};
        // At most four operations, which keeps k inside the verbs.
        for (std::size_t k = 0, ops = 1 + r.below(4); k < ops; ++k) {
            w.key(verbs[k]);
            // The numbers stay unique across documents: p is at most 11 and k at most 3, so the
            // offset is at most 58, below the step of 100. Document 2, path 3, second verb gives
            // 216.
            operation(w, index * 100 + p * 5 + k, target);
        }
        w.close('}');
    }
    w.close('}');
    w.key("components");
    w.open('{');
    w.key("schemas");
    w.open('{');
    const std::size_t schemas = 2 + r.below(8);
    for (std::size_t k = 0; k < schemas; ++k) {
        w.key("Schema" + std::to_string(k));
        // The first shared schema is always deep, so every API description comes close to its
        // target even when no response does.
        schema(w, target, k == 0);
    }
    w.close('}');
    w.close('}');
    w.close('}');
}

// A dependency with its own dependencies, down to `target` levels below the root.
void dependency(json_writer& w, std::size_t index, std::size_t target, bool deep) {
    rng& r = w.random();
    w.open('{');
    const std::string name = "dep" + std::to_string(index);
    const std::string version = std::to_string(r.below(9)) + "." + std::to_string(r.below(30)) +
                                "." + std::to_string(r.below(12));
    w.field("version", version);
    w.field("resolved",
            "https://registry.example.org/" + name + "/-/" + name + "-" + version + ".tgz");
    std::string integrity = "sha512-";
    static constexpr char b64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // A 64-byte digest takes 86 base64 characters and two of padding, so the made-up value has the
    // length of a real one.
    for (int k = 0; k < 86; ++k) {
        // The sizeof counts the terminating null, and the - 1 keeps it from being picked.
        integrity += b64[r.below(sizeof b64 - 1)];
    }
    w.field("integrity", integrity + "==");
    w.key("dev");
    w.raw(r.chance(30) ? "true" : "false");
    if (r.chance(20)) {
        w.key("optional");
        w.raw("null");
    }
    if (r.chance(30)) {
        w.key("engines");
        w.open('{');
        w.field("node", ">=" + std::to_string(10 + r.below(10)));
        w.close('}');
    }
    // The same rule as for schemas, with a lower cap. Each nesting adds two braces, one for the
    // dependencies object and one for the child, so a deep child still starts below the target.
    const bool nest = deep ? w.depth() + 2 < target : r.chance(20) && w.depth() < 10;
    if (nest) {
        w.key("dependencies");
        w.open('{');
        const std::size_t count = 1 + r.below(4);
        const std::size_t deep_one = r.below(count);
        for (std::size_t k = 0; k < count; ++k) {
            // At most four children and a step of seven keep the names of one parent's children
            // distinct: dep3 holds dep22, dep23 and so on. On a long chain the product may wrap,
            // which is well defined for std::size_t and still gives a usable name. The same number
            // must go to the call below, which builds the address from it.
            w.key("dep" + std::to_string(index * 7 + k + 1));
            dependency(w, index * 7 + k + 1, target, deep && k == deep_one);
        }
        w.close('}');
    }
    w.close('}');
}

// A package lock file: the package's own description, scripts and its dependency tree.
void lock_file(json_writer& w, std::size_t index) {
    rng& r = w.random();
    const std::size_t target = 22 + r.below(41);
    w.open('{');
    w.field("name", "package" + std::to_string(index));
    w.field("version", "2." + std::to_string(r.below(40)) + ".1");
    w.number_field("lockfileVersion");
    w.key("requires");
    w.raw("true");
    w.prose_field("description", 100 + r.below(800));
    w.key("keywords");
    w.open('[');
    for (std::size_t k = r.below(6); k > 0; --k) {
        w.item();
        w.quoted("keyword" + std::to_string(r.below(100)));
    }
    w.close(']');
    w.key("scripts");
    w.open('{');
    // These strings mix escaped slashes, quotes and line breaks with plain text, so escapes also
    // turn up in short values and not just in prose.
    w.field("build", "tsc -p . && node scripts\\/bundle.js --out \\\"dist\\\"");
    w.field("test", "jest --coverage \\\"src/**/*.test.ts\\\"\\n");
    w.close('}');
    w.key("dependencies");
    w.open('{');
    const std::size_t count = 5 + r.below(20);
    for (std::size_t k = 0; k < count; ++k) {
        w.key("dep" + std::to_string(k + 1));
        // The first dependency alone carries the deep path, and count is at least 5, so there
        // always is one.
        dependency(w, k + 1, target, k == 0);
    }
    w.close('}');
    w.close('}');
}

// A top-level array of documents, at least min_bytes long. Deterministic.
std::string generate_json(std::size_t min_bytes) {
    std::string out;
    out.reserve(min_bytes + (std::size_t{1} << 20)); // no regrowth: see the memory figures
    // The fixed seed makes each run write the same bytes, so both readers and repeated runs get
    // equal input.
    rng r(0x6a736f6e);                               // "json"
    json_writer w(out, r);
    w.open('[');
    // The size is tested between documents only, so the last one is written whole and the text
    // runs past min_bytes. The opening bracket is already one byte: a min_bytes of 0 or 1 gives
    // just an empty array.
    for (std::size_t index = 0; out.size() < min_bytes; ++index) {
        w.item();
        if (r.chance(50)) {
            api_description(w, index);
        } else {
            lock_file(w, index);
        }
    }
    w.close(']');
    out += '\n';
    return out;
}

// ---------------------------------------------------------------------------------------------
// What both trees are checked for: the values by kind, the keys, and every leaf's text in order
// ---------------------------------------------------------------------------------------------

struct json_summary {
    // Keys are counted apart and are not among the strings or the values, so values is the sum of
    // the five kinds after it.
    std::uint64_t values = 0, objects = 0, arrays = 0, strings = 0, numbers = 0, literals = 0,
                  keys = 0;
    std::uint64_t leaves = 0xcbf29ce484222325ULL; // FNV-1a over the leaves' texts

    void leaf(std::string_view text) {
        for (const char c : text) {
            // The cast stops bytes above 127, as in the words beyond ASCII, from being
            // sign-extended where char is signed, which would change the upper bits of the hash.
            leaves = (leaves ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
        }
        // A separator after each leaf, so that the leaves ab, c and the leaves a, bc hash
        // differently.
        leaves = (leaves ^ '\n') * 0x100000001b3ULL;
    }
    // The hash comes last because check_json_cases cuts the text at ", leaves" to compare the
    // counts alone.
    std::string text() const {
        return "values " + std::to_string(values) + ", objects " + std::to_string(objects) +
               ", arrays " + std::to_string(arrays) + ", strings " + std::to_string(strings) +
               ", numbers " + std::to_string(numbers) + ", literals " + std::to_string(literals) +
               ", keys " + std::to_string(keys) + ", leaves " + std::to_string(leaves);
    }
};

// ---------------------------------------------------------------------------------------------
// The library's reader
// ---------------------------------------------------------------------------------------------

// clang-format off
constexpr std::string_view json_grammar = R"(
json   : /^/ <value> /$/ ;
value  : <object> | <array> | <string> | <number> | <true> | <false> | <null> ;
object : '{' (<member> (',' <member>)*)? '}' ;
member : <string> ':' <value> ;
array  : '[' (<value> (',' <value>)*)? ']' ;
string : /"(\\(["\\\/bfnrt]|u[0-9a-fA-F]{4})|[^"\\])*"/ ;
number : /-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/ ;
true   : "true" ;
false  : "false" ;
null   : "null" ;
)";
// clang-format on

std::shared_ptr<const mpc::grammar> make_json_grammar() {
    // The list has to name every rule that the grammar text defines. The result is shared and
    // const, so both functions of a reader can hold it.
    auto g = std::make_shared<const mpc::grammar>(std::initializer_list<std::string_view>{"json",
                                                                                          "value",
                                                                                          "object",
                                                                                          "member",
                                                                                          "array",
                                                                                          "string",
                                                                                          "number",
                                                                                          "true",
                                                                                          "false",
                                                                                          "null"},
                                                  json_grammar);
    // Thrown while the workload is being made, outside any reader, so a broken grammar is not
    // mistaken for a rejected text.
    if (!g->ok()) {
        throw std::runtime_error("the JSON grammar does not compile: " + g->error());
    }
    return g;
}

// The library's whole parse, in one place so that a compiled parser can take its place.
mpc::ast vorx_read_json(const mpc::grammar& g, const std::string& text) {
    // The first argument picks the starting rule, whose anchors make the whole text count:
    // anything but white space after the value is an error.
    auto tree = g.parse("json", text, "<json>");
    if (!tree.ok()) {
        throw std::runtime_error(tree.error());
    }
    return std::move(tree.value());
}

void summarise(const mpc_ast* a, json_summary& s) {
    const std::vector<std::string_view> names = mpc::rules(a->tag);
    // The last rule name in the tag tells the kind of node. A node without rule names gets an
    // empty kind, because back() on an empty vector is undefined.
    const std::string_view kind = names.empty() ? std::string_view{} : names.back();
    const bool value = mpc::is_rule(a, "value");
    if (value) {
        s.values += 1;
        s.objects += kind == "object";
        s.arrays += kind == "array";
        s.strings += kind == "string";
        s.numbers += kind == "number";
        s.literals += kind == "true" || kind == "false" || kind == "null";
    } else if (kind == "string") {
        s.keys += 1;
    }
    // Keys are hashed too, in document order and with their quotes, as the PEGTL side does.
    // Changing what counts as a leaf on one side makes the digests differ.
    if (kind == "string" || kind == "number" || kind == "true" || kind == "false" ||
        kind == "null") {
        s.leaf(a->contents);
    }
    for (const mpc_ast* c : mpc::children(a)) {
        summarise(c, s);
    }
}

// ---------------------------------------------------------------------------------------------
// PEGTL's reader
// ---------------------------------------------------------------------------------------------

namespace pg = tao::pegtl;
namespace pj = tao::pegtl::json;

// The end of input is part of the rule, since the text rule alone would accept [1] and leave a
// second array unread.
struct json_file : pg::seq<pj::text, pg::eof> {};

// Only the listed rules leave a node in the tree. Members and white space leave none, so a key and
// its value become direct children of their object.
template <class Rule>
using json_selector = pg::parse_tree::selector<Rule,
                                               pg::parse_tree::store_content::on<pj::object,
                                                                                 pj::array,
                                                                                 pj::string,
                                                                                 pj::number,
                                                                                 pj::true_,
                                                                                 pj::false_,
                                                                                 pj::null,
                                                                                 pj::key>>;

std::unique_ptr<pg::parse_tree::node> pegtl_read_json(std::string_view text) {
    // The input refers to the caller's bytes without copying them, and the nodes point into the
    // same bytes, so the text must outlive the returned tree.
    pg::memory_input<> in(text.data(), text.size(), "<json>");
    auto tree = pg::parse_tree::parse<json_file, json_selector>(in);
    // A plain mismatch gives a null tree, as with text left over after the value. A failure PEGTL
    // treats as final throws its parse_error, which derives from std::runtime_error, so callers
    // can catch one type for both.
    if (!tree) {
        throw std::runtime_error("PEGTL did not read the JSON");
    }
    return tree;
}

void summarise(const pg::parse_tree::node& n, json_summary& s) {
    // The root stands for no rule and is not counted; its children are still visited.
    if (!n.is_root()) {
        const bool key = n.is_type<pj::key>();
        // The selector keeps the value rules and the key, so whatever is not a key is a value.
        s.values += !key;
        s.keys += key;
        s.objects += n.is_type<pj::object>();
        s.arrays += n.is_type<pj::array>();
        s.strings += n.is_type<pj::string>();
        s.numbers += n.is_type<pj::number>();
        s.literals += n.is_type<pj::true_>() || n.is_type<pj::false_>() || n.is_type<pj::null>();
        // The text of an object or array spans its children, which are hashed on their own visits.
        // Hashing it here too would count them twice and differ from the other reader.
        if (!n.is_type<pj::object>() && !n.is_type<pj::array>()) {
            s.leaf(n.string_view());
        }
    }
    for (const auto& c : n.children) {
        summarise(*c, s);
    }
}

workload json_readers(std::string name, std::shared_ptr<const std::string> text) {
    // Compiled once, before the readers are made, so a read does not include the cost of the
    // compile.
    auto g = make_json_grammar();
    workload w;
    w.name = std::move(name);
    w.input = text;
    // The first function builds the tree and drops it, and the second also walks it for the
    // digest. Both hold shared pointers to the grammar and the text, so they stay usable after
    // this call returns.
    w.readers.push_back({"vorx",
                         [g, text] { (void)vorx_read_json(*g, *text); },
                         [g, text] {
                             json_summary s;
                             // The tree is a temporary that lives to the end of this full
                             // expression, long enough for the walk through the raw pointer.
                             summarise(vorx_read_json(*g, *text).get(), s);
                             return s.text();
                         }});
    w.readers.push_back({"pegtl",
                         [text] { (void)pegtl_read_json(*text); },
                         [text] {
                             json_summary s;
                             // The nodes view the bytes of *text, which the captured pointer keeps
                             // alive during the walk.
                             summarise(*pegtl_read_json(*text), s);
                             return s.text();
                         }});
    return w;
}

} // namespace

workload make_json(std::size_t bytes) {
    return json_readers("json", std::make_shared<const std::string>(generate_json(bytes)));
}

std::vector<std::string> check_json_cases() {
    struct json_case {
        const char* text;
        const char* summary; // null: neither reader accepts the text
    };
    // In the second case the outer object, its array and the seven elements make 9 values. The
    // objects are the outer one and the empty one, and the only key is a. The deep case has 60
    // arrays around one string, so 61 values.
    static const json_case cases[] = {
        {"[]",                                                                "values 1, objects 0, arrays 1, strings 0, numbers 0, literals 0, keys 0"  },
        {" {\"a\" : [1, -0.5e+3, \"x\\u00e9\\n\", true, false, null, {}]}\n",
         "values 9, objects 2, arrays 1, strings 1, numbers 2, literals 3, keys 1"                                                                       },
        {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"deep\"]]]]]]]]]]]]]]]]]]]]]"
         "]]]]]]]]]"
         "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",                           "values 61, objects 0, arrays 60, strings 1, numbers 0, literals 0, keys 0"},
        {"{\"a\": 1,}",                                                       nullptr                                                                    },
        {"[01]",                                                              nullptr                                                                    },
        {"\"bad \\x escape\"",                                                nullptr                                                                    },
        {"[1] [2]",                                                           nullptr                                                                    },
    };
    std::vector<std::string> failures;
    for (const json_case& c : cases) {
        workload w = json_readers("json case", std::make_shared<const std::string>(c.text));
        for (const reader& r : w.readers) {
            std::string got;
            try {
                got = r.digest();
                // The cases list no hash, so the digest is cut before it and only the counts are
                // compared.
                got.erase(got.find(", leaves"));
            } catch (const std::runtime_error&) {
                got = "(rejected)";
            }
            const std::string want = c.summary != nullptr ? c.summary : "(rejected)";
            if (got != want) {
                failures.push_back(r.name + " on " + c.text + ": " + got + ", expected " + want);
            }
        }
    }
    // Both readers' leaves in the same order over a generated text.
    workload w = make_json(std::size_t{64} << 10);
    // The full digests are compared here, hash included, so a difference in the text or order of a
    // leaf shows even when all the counts agree.
    if (w.readers[0].digest() != w.readers[1].digest()) {
        failures.push_back("the readers disagree on a generated 64 KiB text");
    }
    // An empty list means that every case and the generated text agreed.
    return failures;
}

} // namespace workloads
