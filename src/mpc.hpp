// A C++ layer over mpc.h: owning handles, parsing from std::string_view into a result that holds
// either the output or the error in parts, grammars as objects that check their text when they are
// made, children by rule name, and folds that turn a tree into the caller's own values. Parsing
// goes through the library's own functions; the checks and folds only read what they return.
// Works from C++17 on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "mpc.h"

namespace mpc {

namespace detail {

template <auto Fn>
struct deleter {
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

// Whether a failure is that of a parse stopped at one of its bounds, which the library renders
// without the place the record holds.
inline bool bound_failure(const char* failure) {
    return failure != nullptr && (std::strcmp(failure, "Maximum recursion depth exceeded!") == 0 ||
                                  std::strcmp(failure, "Maximum parse work exceeded!") == 0);
}

} // namespace detail

// An owned parser: anonymous parsers and their children are freed with it. A named parser is
// freed too, so hand named parsers to a handle only when nothing else refers to them.
using parser = std::unique_ptr<mpc_parser, detail::deleter<&mpc_delete>>;
using ast = std::unique_ptr<mpc_ast, detail::deleter<&mpc_ast_delete>>;
using error = std::unique_ptr<mpc_err, detail::deleter<&mpc_err_delete>>;
// A heap text made by the library, such as the output of mpc_re or the string primitives.
using text = std::unique_ptr<char, detail::free_deleter>;

// The rendered text of an error record (mpc_err_string), leaving the record alone.
inline std::string error_text(mpc_err* e) {
    const text t{mpc_err_string(e)};
    if (!t) { // no memory to render it
        return std::string(e->filename) +
               ": error: " + (e->failure != nullptr ? e->failure : "Out of memory!") + "\n";
    }
    return std::string(t.get());
}

// An error in parts, besides its rendered text. Rows and columns count from 1.
struct parse_error {
    std::string filename;
    long row = 1;
    long col = 1;
    // What would have been accepted there, in order; empty when `failure` is set.
    std::vector<std::string> expected;
    // The message of an error that is not about expected input (a fail parser, an undefined rule,
    // an unreadable file, a fold function that gave up).
    std::optional<std::string> failure;
    // The character found; 0 at the end of input, a space for failures.
    char received = ' ';
    // The whole error as the library renders it, newline included.
    std::string text;

    // The parts of a library error record; the record is left alone.
    static parse_error from(const mpc_err* e) {
        parse_error p;
        p.filename = e->filename;
        p.row = e->state.row + 1;
        p.col = e->state.col + 1;
        for (int k = 0; k < e->expected_count; ++k) {
            p.expected.emplace_back(e->expected[k]);
        }
        if (e->failure != nullptr) {
            p.failure = e->failure;
        }
        p.received = e->received;
        if (detail::bound_failure(e->failure) && e->state.pos >= 0) {
            p.text = at(p.filename, p.row, p.col, e->failure).text; // where the bound was met
        } else {
            p.text = error_text(const_cast<mpc_err*>(e)); // rendering only reads the record
        }
        return p;
    }
    // A failure at a place, rendered "file:row:col: error: message\n".
    static parse_error at(std::string filename, long row, long col, std::string message) {
        parse_error p;
        p.text = filename + ":" + std::to_string(row) + ":" + std::to_string(col) +
                 ": error: " + message + "\n";
        p.filename = std::move(filename);
        p.row = row;
        p.col = col;
        p.failure = std::move(message);
        return p;
    }
};

// Either a parse's output or its error.
template <class Output>
class result {
  public:
    explicit result(Output out) : v_(std::in_place_index<0>, std::move(out)) {}
    explicit result(parse_error err) : v_(std::in_place_index<1>, std::move(err)) {}
    // An error that is only a text, such as "no rule named x\n".
    template <class S = std::string, std::enable_if_t<!std::is_same_v<Output, S>, int> = 0>
    explicit result(std::string err) : v_(std::in_place_index<1>, text_only(std::move(err))) {}

    bool ok() const noexcept {
        return v_.index() == 0;
    }
    explicit operator bool() const noexcept {
        return ok();
    }
    // The output; only when ok().
    Output& value() {
        return std::get<0>(v_);
    }
    const Output& value() const {
        return std::get<0>(v_);
    }
    // The rendered error ("name:row:col: error: expected ... at ...\n"); only when !ok().
    const std::string& error() const {
        return std::get<1>(v_).text;
    }
    // The error in parts; only when !ok().
    const parse_error& details() const {
        return std::get<1>(v_);
    }

  private:
    static parse_error text_only(std::string err) {
        parse_error p;
        p.failure = err.substr(0, err.find_last_not_of('\n') + 1);
        p.text = std::move(err);
        return p;
    }

    std::variant<Output, parse_error> v_;
};

namespace detail {

// The error of an input that holds a NUL byte, at the first one; none when it holds none. The C
// functions would end the input there.
inline std::optional<parse_error> nul_error(std::string_view input, const char* filename) {
    const std::size_t nul = input.find('\0');
    if (nul == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view before = input.substr(0, nul);
    const std::size_t line = before.rfind('\n');
    const long row = 1 + static_cast<long>(std::count(before.begin(), before.end(), '\n'));
    const long col = 1 + static_cast<long>(line == std::string_view::npos ? nul : nul - line - 1);
    return parse_error::at(filename, row, col, "unexpected NUL byte");
}

// Runs p over the first input.size() bytes; wrap takes ownership of a successful output.
template <class Output, class Wrap>
result<Output> run(mpc_parser* p, std::string_view input, const char* filename, Wrap wrap) {
    if (auto nul = nul_error(input, filename)) {
        return result<Output>(std::move(*nul));
    }
    mpc_result r;
    if (mpc_nparse(filename, input.data(), input.size(), p, &r)) {
        return result<Output>(wrap(r.output));
    }
    const error e{r.error};
    return result<Output>(parse_error::from(e.get()));
}

} // namespace detail

// For parsers that build syntax trees (the grammar language, the mpca_ combinators).
inline result<ast>
parse_ast(mpc_parser* p, std::string_view input, const char* filename = "<input>") {
    return detail::run<ast>(
        p, input, filename, [](mpc_val* v) { return ast(static_cast<mpc_ast*>(v)); });
}

// For parsers that yield heap texts (regular expressions, mpcf_strfold repetitions).
inline result<text>
parse_text(mpc_parser* p, std::string_view input, const char* filename = "<input>") {
    return detail::run<text>(
        p, input, filename, [](mpc_val* v) { return text(static_cast<char*>(v)); });
}

// Iteration over a node's children: for (mpc_ast* c : mpc::children(node)) ...
class children_range {
  public:
    explicit children_range(const mpc_ast* a) noexcept : a_(a) {}
    mpc_ast* const* begin() const noexcept {
        return a_->children;
    }
    mpc_ast* const* end() const noexcept {
        return a_->children + a_->child_count;
    }
    std::size_t size() const noexcept {
        return static_cast<std::size_t>(a_->child_count);
    }

  private:
    const mpc_ast* a_;
};

inline children_range children(const mpc_ast* a) noexcept {
    return children_range(a);
}

// The rule names of a tag, outermost first: "expr|number|regex" gives expr and number; ">",
// "regex", "string" and "char" give none. The views point into the tag.
inline std::vector<std::string_view> rules(std::string_view tag) {
    std::vector<std::string_view> out;
    for (std::size_t bar = tag.find('|'); bar != std::string_view::npos; bar = tag.find('|')) {
        out.push_back(tag.substr(0, bar));
        tag.remove_prefix(bar + 1);
    }
    return out;
}

// Whether the node came from the rule: one of the rule names of its tag is exactly `rule`.
inline bool is_rule(const mpc_ast* a, std::string_view rule) {
    for (std::string_view r : rules(a->tag)) {
        if (r == rule) {
            return true;
        }
    }
    return false;
}

// The first child that came from the rule, or null.
inline mpc_ast* child(const mpc_ast* a, std::string_view rule) {
    for (mpc_ast* c : children(a)) {
        if (is_rule(c, rule)) {
            return c;
        }
    }
    return nullptr;
}

// Every child that came from the rule, in order.
inline std::vector<mpc_ast*> children(const mpc_ast* a, std::string_view rule) {
    std::vector<mpc_ast*> out;
    for (mpc_ast* c : children(a)) {
        if (is_rule(c, rule)) {
            out.push_back(c);
        }
    }
    return out;
}

// Turns a tree into values of type T, bottom-up, with one function per rule name:
//
//   const mpc::fold<long> eval{
//       {"number", [](const auto& n) { return std::stol(std::string(n.contents())); }},
//       {"sum", [](const auto& n) { return n[0].value() + n[2].value(); }},
//   };
//   mpc::result<long> r = eval(tree, "sum");
//
// Each node is handed to the function of the innermost of its tag's rule names that has one
// (a leaf tagged expr|number|regex goes to "number" before "expr": the outer names are only the
// references it came through), after its children have got their values. A node whose names have
// no function gets no value. The root's tag does not name the rule that was parsed; pass it as
// the start rule. A function gives up with `return n.fail("message");`: no other function runs
// and the fold's result is that error, at the node's position.
template <class T>
class fold {
    static_assert(std::is_default_constructible_v<T>,
                  "a fold's values must be default-constructible");

    struct run_state;
    struct tag_facts;

  public:
    // A node during the fold: its tree node, its children (each with its value, if it has one) and
    // the rule names it matched.
    class node {
      public:
        const mpc_ast* ast() const noexcept {
            return a_;
        }
        std::string_view tag() const noexcept {
            return a_->tag;
        }
        std::string_view contents() const noexcept {
            return a_->contents;
        }
        // The position where the node's text begins, counting from 1.
        long row() const noexcept {
            return a_->state.row + 1;
        }
        long col() const noexcept {
            return a_->state.col + 1;
        }
        // The rule names of the tag, outermost first; for the root the start rule comes first.
        const std::vector<std::string_view>& rules() const noexcept {
            return facts_->rules;
        }
        bool is(std::string_view rule) const noexcept {
            for (std::string_view r : facts_->rules) {
                if (r == rule) {
                    return true;
                }
            }
            return false;
        }

        // All children, in order.
        std::size_t size() const noexcept {
            return kids_.size();
        }
        const node& operator[](std::size_t k) const {
            return kids_[k];
        }
        typename std::vector<node>::const_iterator begin() const noexcept {
            return kids_.begin();
        }
        typename std::vector<node>::const_iterator end() const noexcept {
            return kids_.end();
        }
        // The first child that came from the rule, or null.
        const node* child(std::string_view rule) const noexcept {
            for (const node& k : kids_) {
                if (k.is(rule)) {
                    return &k;
                }
            }
            return nullptr;
        }
        // Every child that came from the rule, in order.
        std::vector<const node*> children(std::string_view rule) const {
            std::vector<const node*> out;
            for (const node& k : kids_) {
                if (k.is(rule)) {
                    out.push_back(&k);
                }
            }
            return out;
        }

        bool has_value() const noexcept {
            return value_.has_value();
        }
        // The node's value. Asking for one that is not there fails the fold (as fail does) and
        // gives a default T.
        const T& value() const {
            if (value_) {
                return *value_;
            }
            return missing("no value for the node tagged '" + std::string(tag()) + "'");
        }
        // The value of the first child that came from the rule; failing the fold as above.
        const T& value(std::string_view rule) const {
            const node* k = child(rule);
            if (k == nullptr) {
                return missing("no child of rule '" + std::string(rule) +
                               "' under the node tagged '" + std::string(tag()) + "'");
            }
            return k->value();
        }
        // The values of every child that has one, in order.
        std::vector<T> values() const {
            std::vector<T> out;
            for (const node& k : kids_) {
                if (k.value_) {
                    out.push_back(*k.value_);
                }
            }
            return out;
        }
        // The values of every child that came from the rule, in order.
        std::vector<T> values(std::string_view rule) const {
            std::vector<T> out;
            for (const node* k : children(rule)) {
                out.push_back(k->value());
            }
            return out;
        }
        // Ends the fold with the message, at this node; returns a default T to return in turn.
        T fail(std::string message) const {
            if (!run_->failure) {
                run_->failure = parse_error::at(run_->filename, row(), col(), std::move(message));
            }
            return T{};
        }

        node() = default;
        node(const node&) = default;
        node(node&&) noexcept = default;
        node& operator=(const node&) = default;
        node& operator=(node&&) noexcept = default;
        // A view of a deep tree is given up level by level, not a call per level.
        ~node() {
            if (!kids_.empty()) {
                let_go(std::move(kids_));
            }
        }

      private:
        friend class fold;

        // In the order destroying it level by level through calls would take: each node's value,
        // then what is under it, then the next node; each array once all in it are done.
        static void let_go(std::vector<node>&& kids) {
            struct level {
                std::vector<node> nodes;
                std::size_t next = 0;
            };
            std::vector<level> pending;
            pending.push_back(level{std::move(kids), 0});
            while (!pending.empty()) {
                level& top = pending.back();
                if (top.next == top.nodes.size()) {
                    pending.pop_back();
                    continue;
                }
                node& k = top.nodes[top.next++];
                k.value_.reset();
                if (!k.kids_.empty()) {
                    std::vector<node> below = std::move(k.kids_);
                    k.kids_.clear();
                    pending.push_back(level{std::move(below), 0});
                }
            }
        }

        const T& missing(std::string message) const {
            fail(std::move(message));
            return run_->dummy;
        }

        const mpc_ast* a_ = nullptr;
        run_state* run_ = nullptr;
        const tag_facts* facts_ = nullptr; // shared by the nodes of one tag
        std::vector<node> kids_;
        std::optional<T> value_;
    };

    using function = std::function<T(const node&)>;

    fold() = default;
    fold(std::initializer_list<std::pair<std::string, function>> table) {
        for (const auto& [rule, fn] : table) {
            on(rule, fn);
        }
    }
    // Sets the function for a rule name, replacing an earlier one.
    fold& on(std::string rule, function fn) {
        table_[std::move(rule)] = std::move(fn);
        return *this;
    }

    // Folds the tree; start_rule is the rule the tree was parsed with, and filename labels errors.
    // The tree is walked without recursion, so a tree of any depth folds on any stack.
    result<T> operator()(const mpc_ast* tree,
                         std::string_view start_rule = {},
                         const std::string& filename = "<input>") const {
        run_state st{filename, std::nullopt, T{}, {}, {}};
        node root = build(tree, start_rule, st);
        if (st.failure) {
            return result<T>(std::move(*st.failure));
        }
        if (!root.value_) {
            const std::string what = root.rules().empty()
                                         ? "the node tagged '" + std::string(root.tag()) + "'"
                                         : "rule '" + std::string(root.rules().back()) + "'";
            return result<T>(
                parse_error::at(filename, root.row(), root.col(), "no fold function for " + what));
        }
        return result<T>(std::move(*root.value_));
    }

  private:
    // What the tags of a fold's nodes say, worked out once for each tag: the rule names, outermost
    // first, and the function of the innermost that has one.
    struct tag_facts {
        std::string text; // the names joined, which the views point into
        std::vector<std::string_view> rules;
        const function* fn = nullptr;
    };

    struct run_state {
        std::string filename;
        std::optional<parse_error> failure;
        T dummy;
        std::unordered_map<std::string, std::unique_ptr<tag_facts>> tags;
        std::string key; // reused for every node, so that looking a node's tags up allocates once
    };

    // The facts of a node seen through the wrapper tags before it (and the start rule at the
    // root): key is all their tags, each followed by a NUL.
    const tag_facts& facts_of(const std::string& key, run_state& st) const {
        const auto found = st.tags.find(key);
        if (found != st.tags.end()) {
            return *found->second;
        }
        auto f = std::make_unique<tag_facts>();
        f->text = key;
        std::string_view rest(f->text);
        std::size_t start = 0;
        while (!rest.empty()) { // each part: a start rule (first only) or a tag
            const std::size_t end = rest.find('\0');
            std::string_view part = rest.substr(0, end);
            if (start == 0 && !part.empty() && part.front() == '\1') {
                f->rules.push_back(part.substr(1)); // the start rule, marked
            } else {
                for (std::string_view r : mpc::rules(part)) {
                    f->rules.push_back(r);
                }
            }
            start += end + 1;
            rest.remove_prefix(end + 1);
        }
        for (auto r = f->rules.rbegin(); r != f->rules.rend(); ++r) {
            const auto fn = table_.find(*r);
            if (fn != table_.end()) {
                f->fn = &fn->second;
                break;
            }
        }
        return *st.tags.emplace(key, std::move(f)).first->second;
    }

    // A node with one child only wraps it (a rule's result seen through a reference, which the
    // tree keeps only at the root): the fold sees the child, under both nodes' names.
    static const mpc_ast* unwrapped(const mpc_ast* a, std::string& key) {
        while (a->child_count == 1 && a->tag[0] != '\0' &&
               a->tag[std::char_traits<char>::length(a->tag) - 1] == '>') {
            key += a->tag;
            key += '\0';
            a = a->children[0];
        }
        key += a->tag;
        key += '\0';
        return a;
    }

    // Post-order, children first, each node handed to its function once its children have their
    // values; nothing runs after a function gave up.
    node build(const mpc_ast* tree, std::string_view start_rule, run_state& st) const {
        struct frame {
            node n;
            int next = 0;
        };
        const auto open = [&](const mpc_ast* a) {
            frame f;
            f.n.run_ = &st;
            f.n.a_ = unwrapped(a, st.key);
            f.n.facts_ = &facts_of(st.key, st);
            f.n.kids_.reserve(static_cast<std::size_t>(f.n.a_->child_count));
            st.key.clear();
            return f;
        };
        st.key.clear();
        if (!start_rule.empty()) {
            st.key += '\1';
            st.key += start_rule;
            st.key += '\0';
        }
        std::vector<frame> stack;
        stack.push_back(open(tree));
        for (;;) {
            frame& top = stack.back();
            if (top.next < top.n.a_->child_count) {
                const mpc_ast* child = top.n.a_->children[top.next++];
                stack.push_back(open(child));
                continue;
            }
            node done = std::move(top.n);
            stack.pop_back();
            const function* fn = st.failure ? nullptr : done.facts_->fn;
            if (fn != nullptr) {
                T v = (*fn)(done);
                if (!st.failure) {
                    done.value_ = std::move(v);
                }
            }
            if (stack.empty()) {
                return done;
            }
            stack.back().n.kids_.push_back(std::move(done));
        }
    }

    std::map<std::string, function, std::less<>> table_;
};

// A mistake in a grammar found when the grammar is made.
struct grammar_problem {
    enum class kind {
        syntax,             // the text does not parse; nothing is defined
        not_passed,         // a rule is used but is not among the names given
        not_defined,        // a rule given (and perhaps used) has no statement
        defined_not_passed, // a statement defines a rule that is not among the names given
        no_such_position,   // a reference <n> past the names given
        invalid_regex,      // a regular expression that does not compile
        defined_twice,      // a later statement for a rule replaces an earlier one
        left_recursion,     // a rule reaches itself without consuming input
        empty_loop,         // a * or + of something that can match the empty text
    };
    kind what;
    // The rule concerned: the rule used, given or defined; for a regular expression or a
    // repetition, the rule whose statement holds it; for a left recursion, the first rule of its
    // cycle; empty for syntax errors.
    std::string rule;
    // Where in the grammar text, counting from 1; 0 when there is no place (a rule given but
    // never defined nor used, or a syntax error, whose place is in the message).
    long row = 0;
    long col = 0;
    // One line, as grammar::error() shows it, without the newline.
    std::string message;
};

namespace detail {

// The problems of a grammar text, as the library's checks find them with the list given.
inline std::vector<grammar_problem> check_grammar(std::string_view text, mpca_context& st) {
    mpc_input* in = mpc_input_new_nstring("<mpca_lang>", text.data(), text.size());
    const std::unique_ptr<mpca_problems, deleter<&mpca_problems_delete>> found{
        mpca_check_st(in, &st)};
    mpc_input_delete(in);
    if (found == nullptr) {
        throw std::bad_alloc();
    }
    std::vector<grammar_problem> out;
    for (int k = 0; k < found->count; ++k) {
        const mpca_problem& p = found->problems[k];
        const bool syntax = p.kind == MPCA_PROBLEM_SYNTAX; // its place is in the message
        out.push_back({static_cast<grammar_problem::kind>(p.kind),
                       p.rule,
                       syntax ? 0 : p.row,
                       syntax ? 0 : p.col,
                       p.message});
    }
    return out;
}

} // namespace detail

// A grammar as one object: creates the named parsers, compiles the grammar text with the
// grammar language, and frees every rule on destruction (all undefined first, then deleted, as
// rules refer to each other). Move-only; any number of rules. Its trees are compact (see mpc.h),
// and each rule is compiled into a program the first time it parses, which its later parses
// reuse; a grammar may parse on several threads at once.
//
// Beyond what mpca_lang reports (a text that does not parse), the object checks the text when it
// is made with the library's checks (mpca_check_st) and reports each mistake by rule name
// (problems()): a rule used but not among the names, a name given but never defined, a statement
// for a rule that is not among the names, a rule defined twice, a position <n> past the names, a
// regular expression that does not compile, a left recursion, and a repetition of something that
// can match the empty text. With any of them, ok() is false and error() lists them, one line
// each; the rules are still compiled as mpca_lang compiles them. A text holding a NUL byte is an
// error at that byte, and defines nothing.
class grammar {
  public:
    grammar(std::initializer_list<std::string_view> names,
            std::string_view definition,
            int flags = MPCA_FLAG_DEFAULT)
        : grammar(std::vector<std::string>(names.begin(), names.end()), definition, flags) {}
    grammar(std::vector<std::string> names,
            std::string_view definition,
            int flags = MPCA_FLAG_DEFAULT)
        : names_(std::move(names)) {
        for (const std::string& n : names_) {
            rules_.push_back(mpc_new(n.c_str()));
        }
        // The whole list is taken from the start, ended by a null marker, so no argument list
        // (and no limit on its length) is involved.
        std::vector<mpc_parser*> taken(rules_);
        taken.push_back(nullptr);
        mpca_context st{
            nullptr, static_cast<int>(taken.size()), taken.data(), flags | MPCA_FLAG_COMPACT_TREES};
        if (auto nul = detail::nul_error(definition, "<mpca_lang>")) {
            syntax_ = std::move(*nul);
        } else {
            mpc_input* in =
                mpc_input_new_nstring("<mpca_lang>", definition.data(), definition.size());
            const mpc::error e{mpca_lang_st(in, &st)};
            mpc_input_delete(in);
            if (e) {
                syntax_ = parse_error::from(e.get());
            }
        }
        if (syntax_) {
            problems_.push_back({grammar_problem::kind::syntax, {}, 0, 0, syntax_->text});
            problems_.back().message.pop_back(); // the rendered text ends in a newline
            error_ = syntax_->text;
            return;
        }
        problems_ = detail::check_grammar(definition, st);
        for (const grammar_problem& p : problems_) {
            error_ += p.message + "\n";
        }
    }
    grammar(grammar&& other) noexcept
        : names_(std::exchange(other.names_, {})), rules_(std::exchange(other.rules_, {})),
          programs_(std::move(other.programs_)), error_(std::move(other.error_)),
          problems_(std::move(other.problems_)), syntax_(std::move(other.syntax_)) {}
    grammar& operator=(grammar&& other) noexcept {
        if (this != &other) {
            release();
            names_ = std::exchange(other.names_, {});
            rules_ = std::exchange(other.rules_, {});
            programs_ = std::move(other.programs_);
            error_ = std::move(other.error_);
            problems_ = std::move(other.problems_);
            syntax_ = std::move(other.syntax_);
        }
        return *this;
    }
    grammar(const grammar&) = delete;
    grammar& operator=(const grammar&) = delete;
    ~grammar() {
        release();
    }

    bool ok() const noexcept {
        return error_.empty();
    }
    // Every problem, one line each; empty when ok().
    const std::string& error() const noexcept {
        return error_;
    }
    const std::vector<grammar_problem>& problems() const noexcept {
        return problems_;
    }
    // The grammar text's parse error in parts, when it did not parse; otherwise null.
    const parse_error* syntax_error() const noexcept {
        return syntax_ ? &*syntax_ : nullptr;
    }
    // The rule with that name, or null.
    mpc_parser* operator[](std::string_view name) const noexcept {
        for (mpc_parser* p : rules_) {
            if (name == p->name) {
                return p;
            }
        }
        return nullptr;
    }
    result<ast>
    parse(std::string_view rule, std::string_view input, const char* filename = "<input>") const {
        return parse_text(rule, input, false, filename);
    }
    // A std::string ends with a NUL of its own, so its text is read where it lies, not copied.
    template <class S, std::enable_if_t<std::is_same_v<S, std::string>, int> = 0>
    result<ast>
    parse(std::string_view rule, const S& input, const char* filename = "<input>") const {
        return parse_text(rule, input, true, filename);
    }
    // Parses with the rule, then folds the tree with `rule` as the start rule.
    template <class T>
    result<T> parse(std::string_view rule,
                    std::string_view input,
                    const fold<T>& f,
                    const char* filename = "<input>") const {
        return folded(parse(rule, input, filename), rule, f, filename);
    }
    template <class T, class S, std::enable_if_t<std::is_same_v<S, std::string>, int> = 0>
    result<T> parse(std::string_view rule,
                    const S& input,
                    const fold<T>& f,
                    const char* filename = "<input>") const {
        return folded(parse(rule, input, filename), rule, f, filename);
    }

  private:
    // The input's text ends with a NUL when terminated says so.
    result<ast> parse_text(std::string_view rule,
                           std::string_view input,
                           bool terminated,
                           const char* filename) const {
        mpc_program* g = program(rule);
        if (g == nullptr) {
            if ((*this)[rule] == nullptr) {
                return result<ast>("no rule named " + std::string(rule) + "\n");
            }
            return parse_ast((*this)[rule], input, filename); // no memory to compile it
        }
        if (auto nul = detail::nul_error(input, filename)) {
            return result<ast>(std::move(*nul));
        }
        mpc_result r;
        // Without a NUL inside, a terminated text is read to its end by the borrowing call.
        const int ok = terminated ? mpc_program_parse(g, filename, input.data(), &r)
                                  : mpc_program_nparse(g, filename, input.data(), input.size(), &r);
        if (ok != 0) {
            return result<ast>(ast(static_cast<mpc_ast*>(r.output)));
        }
        const mpc::error e{r.error};
        return result<ast>(parse_error::from(e.get()));
    }
    template <class T>
    static result<T>
    folded(const result<ast>& tree, std::string_view rule, const fold<T>& f, const char* filename) {
        if (!tree.ok()) {
            return result<T>(tree.details());
        }
        return f(tree.value().get(), rule, filename);
    }

    // Each rule's program, made when the rule first parses.
    struct programs {
        std::mutex made;
        std::vector<mpc_program*> of_rule;
        programs() = default;
        programs(const programs&) = delete;
        programs& operator=(const programs&) = delete;
        ~programs() {
            for (mpc_program* g : of_rule) {
                mpc_program_delete(g);
            }
        }
    };

    mpc_program* program(std::string_view name) const {
        for (std::size_t k = 0; k < rules_.size(); ++k) {
            if (name != rules_[k]->name) {
                continue;
            }
            const std::lock_guard<std::mutex> lock(programs_->made);
            if (programs_->of_rule.size() < rules_.size()) {
                programs_->of_rule.resize(rules_.size(), nullptr);
            }
            mpc_program*& g = programs_->of_rule[k];
            if (g == nullptr) {
                g = mpc_compile(rules_[k]);
            }
            return g;
        }
        return nullptr;
    }

    void release() noexcept {
        programs_.reset(); // before the rules they were made from, though they do not need them
        for (mpc_parser* p : rules_) {
            mpc_undefine(p);
        }
        for (mpc_parser* p : rules_) {
            mpc_delete(p);
        }
        rules_.clear();
    }

    std::vector<std::string> names_;
    std::vector<mpc_parser*> rules_;
    std::unique_ptr<programs> programs_ = std::make_unique<programs>();
    std::string error_;
    std::vector<grammar_problem> problems_;
    std::optional<parse_error> syntax_;
};

} // namespace mpc
