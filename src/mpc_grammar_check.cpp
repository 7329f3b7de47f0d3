// Grammar checks: a grammar text read as the compiler reads it, into a description of its
// statements, and the mistakes in it that compile without a word: references and rules against
// the parsers passed, regular expressions that do not compile, left recursion, and repetitions
// that cannot advance.
//
// Every walk here keeps its stack on the heap, so rules of any width and chains of rules of any
// length are checked on any thread.
#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mpc_internal.h"
#include "mpc_run.h"

namespace {

// --- What the reading makes: a description of the text --------------------------------------

enum class part : int { alternatives, sequence, factor, string, character, regex, reference };

struct node {
    part kind;
    int suffix;             // of a factor: 0 for none, else '*', '+', '?', '!' or mpc_count_mark
    int count;              // of a factor {n}
    struct mpc_state where; // of a factor, and of the literal or reference that is its base
    char* text;  // what a string or character matches, a pattern as written, a name or digits
    char* flags; // of a regular expression
    int slot;    // of a regular expression or reference, among those of the text
    int child_count;
    node** children;
    node* next; // on the stack of nodes still to free
};

[[nodiscard]] node* new_node(part kind, int children) {
    auto* n = static_cast<node*>(mpc_heap_calloc(1, sizeof(node)));
    if (n == nullptr) {
        return nullptr;
    }
    n->kind = kind;
    if (children > 0) {
        n->children =
            static_cast<node**>(mpc_heap_calloc(static_cast<std::size_t>(children), sizeof(node*)));
        if (n->children == nullptr) {
            std::free(n);
            return nullptr;
        }
        n->child_count = children;
    }
    return n;
}

// Frees a description of any depth without a call per level, and without memory: the nodes to
// free are chained through themselves.
void release_node(mpc_val* x) {
    node* stack = static_cast<node*>(x);
    if (stack != nullptr) {
        stack->next = nullptr;
    }
    while (stack != nullptr) {
        node* n = stack;
        stack = n->next;
        for (int k = 0; k < n->child_count; ++k) {
            if (n->children[k] != nullptr) {
                n->children[k]->next = stack;
                stack = n->children[k];
            }
        }
        std::free(n->children);
        std::free(n->text);
        std::free(n->flags);
        std::free(n);
    }
}

// A node over the n parts given, all of which must be there (a null one is one that memory ran
// out for: the others are given up, and the result is null).
[[nodiscard]] node* node_of(part kind, int n, mpc_val** xs) {
    bool whole = true;
    for (int k = 0; k < n; ++k) {
        whole = whole && xs[k] != nullptr;
    }
    node* r = whole ? new_node(kind, n) : nullptr;
    if (r == nullptr) {
        for (int k = 0; k < n; ++k) {
            release_node(xs[k]);
        }
        return nullptr;
    }
    for (int k = 0; k < n; ++k) {
        r->children[k] = static_cast<node*>(xs[k]);
    }
    return r;
}

// xs: the first sequence, then the others in a node of their own, or null when there is no "|".
mpc_val* read_alternatives([[maybe_unused]] int n, mpc_val** xs) {
    auto* rest = static_cast<node*>(xs[1]);
    const int more = rest != nullptr ? rest->child_count : 0;
    node* r = xs[0] != nullptr ? new_node(part::alternatives, 1 + more) : nullptr;
    if (r == nullptr) {
        release_node(xs[0]);
        release_node(rest);
        return nullptr;
    }
    r->children[0] = static_cast<node*>(xs[0]);
    for (int k = 0; k < more; ++k) {
        r->children[1 + k] = rest->children[k];
    }
    if (rest != nullptr) {
        rest->child_count = 0; // its sequences moved
        release_node(rest);
    }
    return r;
}

mpc_val* read_more_alternatives(int n, mpc_val** xs) {
    return n > 0 ? node_of(part::alternatives, n, xs) : nullptr;
}

mpc_val* read_sequence(int n, mpc_val** xs) {
    return node_of(part::sequence, n, xs);
}

// xs: where the factor begins, the base, the suffix.
mpc_val* read_factor([[maybe_unused]] int n, mpc_val** xs) {
    auto* where = static_cast<struct mpc_state*>(xs[0]);
    auto* base = static_cast<node*>(xs[1]);
    node* r = where != nullptr && base != nullptr ? new_node(part::factor, 1) : nullptr;
    if (r != nullptr) {
        r->where = *where;
        r->children[0] = base;
        if (base->kind != part::alternatives) { // a literal or a reference begins there too
            base->where = *where;
        }
        if (xs[2] != nullptr) {
            r->suffix = *static_cast<const char*>(xs[2]);
            if (r->suffix == mpc_count_mark) {
                r->count = static_cast<const mpc_count_suffix*>(xs[2])->n;
            }
        }
    } else {
        release_node(base);
    }
    std::free(where);
    std::free(xs[2]);
    return r;
}

[[nodiscard]] node* leaf(part kind, char* text) {
    node* r = text != nullptr ? new_node(kind, 0) : nullptr;
    if (r == nullptr) {
        std::free(text);
        return nullptr;
    }
    r->text = text;
    return r;
}

mpc_val* read_string(mpc_val* x, void*) {
    return leaf(part::string, static_cast<char*>(mpcf_unescape(x)));
}

mpc_val* read_character(mpc_val* x, void*) {
    return leaf(part::character, static_cast<char*>(mpcf_unescape(x)));
}

// xs: the pattern as written, the flag letters, the reader's data.
mpc_val* read_regex([[maybe_unused]] int n, mpc_val** xs) {
    auto* flags = static_cast<char*>(xs[1] != nullptr ? xs[1] : mpc_heap_text(""));
    node* r = flags != nullptr ? leaf(part::regex, static_cast<char*>(xs[0])) : nullptr;
    if (r == nullptr) {
        if (flags == nullptr) {
            std::free(xs[0]);
        }
        std::free(flags);
        return nullptr;
    }
    r->flags = flags;
    return r;
}

mpc_val* read_reference(mpc_val* x, void*) {
    return leaf(part::reference, static_cast<char*>(x));
}

// What one reading leaves: the statements, and the first count too large to be run.
struct reading {
    mpca_stmt** statements = nullptr;
    mpc_count_check counts{};
};

void release_statement(mpc_val* x) {
    mpca_stmt_release(static_cast<mpca_stmt*>(x), release_node);
}

void release_statements(mpc_val* x) {
    mpca_stmt_list_release(static_cast<mpca_stmt**>(x), release_node);
}

mpc_val* read_statement(int, mpc_val** xs) {
    return mpca_stmt_new(xs, release_node);
}

mpc_val* read_statement_list(int n, mpc_val** xs) {
    return mpca_stmt_list_new(n, xs, release_statement);
}

mpc_val* keep_statements(mpc_val* x, void* r) {
    static_cast<reading*>(r)->statements = static_cast<mpca_stmt**>(x);
    return nullptr;
}

constexpr mpca_reader_folds checker_folds{
    read_alternatives,
    read_more_alternatives,
    read_sequence,
    read_factor,
    read_string,
    read_character,
    read_regex,
    read_reference,
    release_node,
    read_statement,
    read_statement_list,
    keep_statements,
    release_statement,
    release_statements,
};

// --- Owners --------------------------------------------------------------------------------------

struct statements_release {
    void operator()(mpca_stmt** list) const noexcept {
        release_statements(list);
    }
};
struct error_release {
    void operator()(mpc_err* e) const noexcept {
        mpc_err_delete(e);
    }
};
struct parser_release {
    void operator()(mpc_parser* p) const noexcept {
        mpc_delete(p);
    }
};
using statements_ptr = std::unique_ptr<mpca_stmt*, statements_release>;
using error_ptr = std::unique_ptr<mpc_err, error_release>;
using parser_ptr = std::unique_ptr<mpc_parser, parser_release>;

// --- What can match the empty text, and what runs where another begins --------------------------

// How a part, a rule or a parser of the graph below matches the empty text, and which of its
// children run at the position where it begins.
enum class shape : std::uint8_t {
    never,    // it never succeeds without consuming (or never succeeds at all); no children
    always,   // it may succeed without consuming; none of its children run where it begins
    choice,   // as any of its children; all of them run where it begins
    sequence, // as all of them; each runs where it begins while those before can match nothing
    wrap,     // as its only child, which runs where it begins
    optional, // it may always succeed without consuming; its only child runs where it begins
};

struct vertex {
    shape how = shape::never;
    bool nullable = false;
    int pending = 0; // of a sequence: the children not yet known to match the empty text
    int first = 0;   // the children, at edges[first] onwards
    int count = 0;
    int first_count = 0; // of those, how many run where it begins
    const node* part_of_text = nullptr;
    int statement = -1;                 // whose body holds the part
    const mpc_parser* parser = nullptr; // of a rule, or a parser reached from the text
    bool rule = false;                  // a rule the grammar defines: the parser is the rule's
    int regex = -1;                     // the regular expression whose compiled parser it is in
};

// A grammar's parts, its rules and the parsers they reach, as one graph. Parts are vertices of
// their own, rules stand for their last statement's body, and a parser passed without a
// statement is taken as it is defined.
class graph {
  public:
    static constexpr int nothing = 0; // the vertex of what never matches: unknown rules, nulls

    graph(const std::unordered_map<const mpc_parser*, int>& rule_statement,
          const std::vector<const mpca_stmt*>& statements,
          const std::vector<const mpc_parser*>& reference_targets,
          const std::vector<const mpc_parser*>& compiled_regexes)
        : rule_statement_(rule_statement), targets_(reference_targets), regexes_(compiled_regexes) {
        vertices_.emplace_back(); // nothing
        for (std::size_t s = 0; s < statements.size(); ++s) {
            bodies_.push_back(
                add_part(static_cast<const node*>(statements[s]->body), static_cast<int>(s)));
        }
        for (std::size_t next = 1; next < vertices_.size(); ++next) {
            expand(static_cast<int>(next));
        }
        find_nullable();
        for (vertex& x : vertices_) {
            x.first_count = first_count(x);
        }
    }

    [[nodiscard]] const std::vector<vertex>& vertices() const noexcept {
        return vertices_;
    }
    [[nodiscard]] std::span<const int> children(int u) const noexcept {
        const vertex& x = vertices_[static_cast<std::size_t>(u)];
        return {edges_.data() + x.first, static_cast<std::size_t>(x.count)};
    }
    // The children that run where u begins.
    [[nodiscard]] std::span<const int> first_children(int u) const noexcept {
        const vertex& x = vertices_[static_cast<std::size_t>(u)];
        return {edges_.data() + x.first, static_cast<std::size_t>(x.first_count)};
    }
    [[nodiscard]] bool nullable(int u) const noexcept {
        return vertices_[static_cast<std::size_t>(u)].nullable;
    }

  private:
    int add(vertex x) {
        vertices_.push_back(x);
        return static_cast<int>(vertices_.size()) - 1;
    }
    int add_part(const node* n, int statement) {
        vertex x;
        x.part_of_text = n;
        x.statement = statement;
        return add(x);
    }
    int parser_vertex(const mpc_parser* p, int regex) {
        if (p == nullptr) {
            return nothing;
        }
        const auto found = of_parser_.find(p);
        if (found != of_parser_.end()) {
            return found->second;
        }
        vertex x;
        x.parser = p;
        x.rule = rule_statement_.count(p) != 0;
        x.regex = x.rule ? -1 : regex;
        const int u = add(x);
        of_parser_.emplace(p, u);
        return u;
    }

    void set_children(int u, shape how, std::initializer_list<int> kids) {
        vertex& x = vertices_[static_cast<std::size_t>(u)];
        x.how = how;
        x.first = static_cast<int>(edges_.size());
        x.count = static_cast<int>(kids.size());
        edges_.insert(edges_.end(), kids.begin(), kids.end());
    }

    // Gives u its shape and children, making vertices for children not seen before.
    void expand(int u) {
        const vertex x = vertices_[static_cast<std::size_t>(u)];
        if (x.part_of_text != nullptr) {
            expand_part(u, x.part_of_text, x.statement);
        } else if (x.rule) {
            const auto s = static_cast<std::size_t>(rule_statement_.at(x.parser));
            set_children(u, shape::wrap, {bodies_[s]});
        } else if (x.parser != nullptr) {
            expand_parser(u, x.parser, x.regex);
        }
    }

    void expand_part(int u, const node* n, int statement) {
        switch (n->kind) {
        case part::alternatives:
        case part::sequence: {
            const int first = static_cast<int>(edges_.size());
            for (int k = 0; k < n->child_count; ++k) {
                const int c = add_part(n->children[k], statement);
                edges_.push_back(c);
            }
            vertex& x = vertices_[static_cast<std::size_t>(u)];
            x.how = n->kind == part::alternatives ? shape::choice : shape::sequence;
            x.first = first;
            x.count = n->child_count;
            break;
        }
        case part::factor: {
            const int base = add_part(n->children[0], statement);
            switch (n->suffix) {
            case '*':
            case '?':
            case '!': set_children(u, shape::optional, {base}); break;
            case mpc_count_mark:
                if (n->count < 1) { // the base does not run at all
                    set_children(u, shape::always, {});
                    break;
                }
                set_children(u, shape::wrap, {base});
                break;
            default: set_children(u, shape::wrap, {base}); break;
            }
            break;
        }
        case part::string:
            set_children(u, n->text[0] == '\0' ? shape::always : shape::never, {});
            break;
        case part::character: set_children(u, shape::never, {}); break;
        case part::regex:
            set_children(u,
                         shape::wrap,
                         {parser_vertex(regexes_[static_cast<std::size_t>(n->slot)], n->slot)});
            break;
        case part::reference:
            set_children(
                u, shape::wrap, {parser_vertex(targets_[static_cast<std::size_t>(n->slot)], -1)});
            break;
        }
    }

    void expand_parser(int u, const mpc_parser* p, int regex) {
        const std::span<mpc_parser*> kids = mpc_children(const_cast<mpc_parser*>(p));
        shape how = shape::never;
        bool with_children = true;
        switch (p->type) {
        case MPC_TYPE_PASS:
        case MPC_TYPE_LIFT:
        case MPC_TYPE_LIFT_VAL:
        case MPC_TYPE_STATE:
        case MPC_TYPE_SOI:
        case MPC_TYPE_EOI:
        case MPC_TYPE_ANCHOR: how = shape::always; break;
        case MPC_TYPE_STRING:
            how = p->data.text.text[0] == '\0' ? shape::always : shape::never;
            break;
        case MPC_TYPE_EXPECT:
        case MPC_TYPE_APPLY:
        case MPC_TYPE_APPLY_TO:
        case MPC_TYPE_PREDICTIVE:
        case MPC_TYPE_CHECK:
        case MPC_TYPE_CHECK_WITH:
        case MPC_TYPE_MANY1: how = shape::wrap; break;
        case MPC_TYPE_NOT:
        case MPC_TYPE_MAYBE:
        case MPC_TYPE_MANY: how = shape::optional; break;
        case MPC_TYPE_COUNT:
            how = p->data.repeat.count < 1 ? shape::always : shape::wrap;
            with_children = p->data.repeat.count >= 1;
            break;
        case MPC_TYPE_OR:
            how = p->data.or_.count < 1 ? shape::always : shape::choice;
            with_children = p->data.or_.count >= 1;
            break;
        case MPC_TYPE_AND: how = shape::sequence; break;
        default: with_children = false; break; // what never matches without consuming
        }
        const int first = static_cast<int>(edges_.size());
        int count = 0;
        if (with_children) {
            for (mpc_parser* c : kids) {
                const int v = parser_vertex(c, regex);
                edges_.push_back(v);
                ++count;
            }
        }
        vertex& x = vertices_[static_cast<std::size_t>(u)];
        x.how = how;
        x.first = first;
        x.count = count;
        if ((how == shape::wrap || how == shape::optional) && count != 1) {
            x.how = how == shape::wrap ? shape::never : shape::always; // a kind missing its child
        }
    }

    [[nodiscard]] int first_count(const vertex& x) const noexcept {
        if (x.how == shape::never || x.how == shape::always) {
            return 0;
        }
        if (x.how != shape::sequence) {
            return x.count;
        }
        int k = 0;
        while (k < x.count &&
               vertices_[static_cast<std::size_t>(edges_[static_cast<std::size_t>(x.first + k)])]
                   .nullable) {
            ++k;
        }
        return std::min(k + 1, x.count);
    }

    // Which vertices can match the empty text: the least answer that holds, found by passing
    // each new one on to the vertices over it.
    void find_nullable() {
        const std::size_t n = vertices_.size();
        std::vector<int> parent_start(n + 1, 0);
        for (const int c : edges_) {
            ++parent_start[static_cast<std::size_t>(c) + 1];
        }
        for (std::size_t k = 0; k < n; ++k) {
            parent_start[k + 1] += parent_start[k];
        }
        std::vector<int> parents(edges_.size());
        std::vector<int> filled(parent_start.begin(), parent_start.end() - 1);
        for (std::size_t u = 0; u < n; ++u) {
            for (const int c : children(static_cast<int>(u))) {
                parents[static_cast<std::size_t>(filled[static_cast<std::size_t>(c)]++)] =
                    static_cast<int>(u);
            }
        }
        std::vector<int> found;
        for (std::size_t u = 0; u < n; ++u) {
            vertex& x = vertices_[u];
            x.pending = x.count;
            if (x.how == shape::always || x.how == shape::optional ||
                (x.how == shape::sequence && x.count == 0)) {
                x.nullable = true;
                found.push_back(static_cast<int>(u));
            }
        }
        while (!found.empty()) {
            const auto c = static_cast<std::size_t>(found.back());
            found.pop_back();
            for (int k = parent_start[c]; k < parent_start[c + 1]; ++k) {
                vertex& p =
                    vertices_[static_cast<std::size_t>(parents[static_cast<std::size_t>(k)])];
                if (p.nullable) {
                    continue;
                }
                const bool now = p.how == shape::choice || p.how == shape::wrap ||
                                 (p.how == shape::sequence && --p.pending == 0);
                if (now) {
                    p.nullable = true;
                    found.push_back(parents[static_cast<std::size_t>(k)]);
                }
            }
        }
    }

    const std::unordered_map<const mpc_parser*, int>& rule_statement_;
    const std::vector<const mpc_parser*>& targets_;
    const std::vector<const mpc_parser*>& regexes_;
    std::vector<vertex> vertices_;
    std::vector<int> edges_;
    std::vector<int> bodies_; // the vertex of each statement's body
    std::unordered_map<const mpc_parser*, int> of_parser_;
};

// The strongly connected components of the graph of what runs where what begins (Tarjan's
// method, with a stack of its own): each vertex's component, numbered from 0.
std::vector<int> components(const graph& g, int& count) {
    const std::size_t n = g.vertices().size();
    std::vector<int> index(n, -1);
    std::vector<int> low(n, 0);
    std::vector<int> component(n, -1);
    std::vector<int> stack;
    struct frame {
        int u;
        std::size_t next;
    };
    std::vector<frame> calls;
    int counter = 0;
    count = 0;
    for (std::size_t root = 0; root < n; ++root) {
        if (index[root] >= 0) {
            continue;
        }
        calls.push_back({static_cast<int>(root), 0});
        index[root] = low[root] = counter++;
        stack.push_back(static_cast<int>(root));
        while (!calls.empty()) {
            frame& f = calls.back();
            const auto u = static_cast<std::size_t>(f.u);
            const std::span<const int> next = g.first_children(f.u);
            if (f.next < next.size()) {
                const auto v = static_cast<std::size_t>(next[f.next++]);
                if (index[v] < 0) {
                    index[v] = low[v] = counter++;
                    stack.push_back(static_cast<int>(v));
                    calls.push_back({static_cast<int>(v), 0});
                } else if (component[v] < 0) {
                    low[u] = std::min(low[u], index[v]);
                }
                continue;
            }
            if (low[u] == index[u]) {
                for (;;) {
                    const auto w = static_cast<std::size_t>(stack.back());
                    stack.pop_back();
                    component[w] = count;
                    if (w == u) {
                        break;
                    }
                }
                ++count;
            }
            calls.pop_back();
            if (!calls.empty()) {
                const auto p = static_cast<std::size_t>(calls.back().u);
                low[p] = std::min(low[p], low[u]);
            }
        }
    }
    return component;
}

// --- The checks -----------------------------------------------------------------------------

struct problem {
    int kind;
    std::string rule;
    long row; // from 1; 0 for none
    long col;
    std::string message;
};

[[nodiscard]] bool bound_failure(const char* failure) {
    return failure != nullptr && (std::strcmp(failure, mpc_impl::depth_exceeded_text) == 0 ||
                                  std::strcmp(failure, mpc_impl::work_exceeded_text) == 0);
}

// Why a compiled regular expression fails, or null when it does not: the first fail parser in
// it (the compiler gives one for a pattern that does not parse, and one for each empty set).
const char* first_failure(const mpc_parser* root) {
    std::vector<const mpc_parser*> waiting{root};
    while (!waiting.empty()) {
        const mpc_parser* p = waiting.back();
        waiting.pop_back();
        if (p == nullptr) {
            continue;
        }
        if (p->type == MPC_TYPE_FAIL) {
            return p->data.fail.message;
        }
        const std::span<mpc_parser*> kids = mpc_children(const_cast<mpc_parser*>(p));
        for (auto k = kids.rbegin(); k != kids.rend(); ++k) {
            waiting.push_back(*k); // the first child is looked at first
        }
    }
    return nullptr;
}

[[nodiscard]] std::string quoted(const char* name) {
    return std::string("'") + name + "'";
}

class checker {
  public:
    checker(const char* filename, bool own_rules) : filename_(filename), own_(own_rules) {}

    // A text that does not parse, with the error mpca_lang gives for it. A failure at a bound
    // renders without a place; the check names it.
    void syntax(mpc_err* e) {
        const std::unique_ptr<char, decltype(&std::free)> text{mpc_err_string(e), &std::free};
        if (text == nullptr) {
            throw std::bad_alloc();
        }
        std::string message = text.get();
        while (!message.empty() && message.back() == '\n') {
            message.pop_back();
        }
        const long row = e->state.pos >= 0 ? e->state.row + 1 : 0;
        const long col = e->state.pos >= 0 ? e->state.col + 1 : 0;
        if (bound_failure(e->failure) && row > 0) {
            message = at(row, col, e->failure);
        }
        placed_.push_back({MPCA_PROBLEM_SYNTAX, "", row, col, message});
    }

    void check(mpca_stmt** list, mpca_context* st, int flags);

    [[nodiscard]] mpca_problems* hand_out() const;

  private:
    [[nodiscard]] std::string at(long row, long col, const std::string& what) const {
        return filename_ + ":" + std::to_string(row) + ":" + std::to_string(col) +
               ": error: " + what;
    }
    void add(int kind, std::string rule, const struct mpc_state& where, const std::string& what) {
        const long row = where.row + 1;
        const long col = where.col + 1;
        placed_.push_back({kind, std::move(rule), row, col, at(row, col, what)});
    }

    void check_references(const std::vector<const node*>& references,
                          const std::vector<const mpc_parser*>& targets,
                          std::size_t listed);
    void check_statements(const std::vector<const mpca_stmt*>& statements,
                          const std::vector<const mpc_parser*>& targets);
    void check_regexes(const std::vector<const node*>& regexes,
                       const std::vector<int>& regex_statement,
                       const std::vector<const mpca_stmt*>& statements,
                       std::vector<parser_ptr>& compiled);
    void check_graph(const graph& g,
                     const std::vector<const mpca_stmt*>& statements,
                     const std::vector<const node*>& regexes,
                     const std::vector<int>& regex_statement,
                     const std::unordered_map<const mpc_parser*, int>& rule_statement);

    std::string filename_;
    bool own_;
    std::vector<problem> placed_;
    std::vector<problem> unplaced_;
    std::set<std::string, std::less<>> reported_;        // references, once each
    std::unordered_set<const mpc_parser*> used_;         // passed rules some reference reaches
    std::unordered_map<const mpc_parser*, int> defined_; // passed rules with a statement: the last
};

// The parsers a grammar on its own defines, made for the check and freed with it.
class own_rules {
  public:
    own_rules(const std::vector<const mpca_stmt*>& statements, int flags) {
        std::set<std::string, std::less<>> seen;
        for (const mpca_stmt* s : statements) {
            if (seen.insert(s->rule).second) {
                parser_ptr p{mpc_new(s->rule)};
                if (p == nullptr) {
                    throw std::bad_alloc();
                }
                list_.push_back(p.get());
                made_.push_back(std::move(p));
            }
        }
        list_.push_back(nullptr);
        context_ = {nullptr, static_cast<int>(list_.size()), list_.data(), flags};
    }
    mpca_context* context() noexcept {
        return &context_;
    }

  private:
    std::vector<parser_ptr> made_;
    std::vector<mpc_parser*> list_;
    mpca_context context_{};
};

// Finds what references and rule names stand for as mpca_lookup does. Once the whole list is
// taken, names are found in a table of those before the end marker rather than by a scan each.
class finder {
  public:
    explicit finder(mpca_context* st) : st_(st) {}
    int operator()(const char* x) {
        if (mpca_is_position(x) || !whole()) {
            return mpca_lookup(x, st_);
        }
        if (!made_) {
            for (int k = 0; k < st_->taken_count && st_->taken[k] != nullptr; ++k) {
                if (st_->taken[k]->name != nullptr) {
                    names_.emplace(st_->taken[k]->name, k); // the first of a name is found
                }
            }
            made_ = true;
        }
        const auto found = names_.find(x);
        return found != names_.end() ? found->second : -1;
    }

  private:
    [[nodiscard]] bool whole() const noexcept {
        return st_->pending == nullptr ||
               (st_->taken_count > 0 && st_->taken[st_->taken_count - 1] == nullptr);
    }

    mpca_context* st_;
    bool made_ = false;
    std::unordered_map<std::string_view, int> names_;
};

void checker::check(mpca_stmt** list, mpca_context* st, int flags) {
    std::vector<const mpca_stmt*> statements;
    for (mpca_stmt** s = list; s != nullptr && *s != nullptr; ++s) {
        statements.push_back(*s);
    }
    // The references and regular expressions in the order of the text, each with its statement.
    std::vector<const node*> references;
    std::vector<const node*> regexes;
    std::vector<int> regex_statement;
    std::vector<node*> waiting;
    for (std::size_t s = 0; s < statements.size(); ++s) {
        waiting.push_back(static_cast<node*>(statements[s]->body));
        while (!waiting.empty()) {
            node* n = waiting.back();
            waiting.pop_back();
            if (n->kind == part::reference) {
                n->slot = static_cast<int>(references.size());
                references.push_back(n);
            } else if (n->kind == part::regex) {
                n->slot = static_cast<int>(regexes.size());
                regexes.push_back(n);
                regex_statement.push_back(static_cast<int>(s));
            }
            for (int k = n->child_count - 1; k >= 0; --k) {
                waiting.push_back(n->children[k]);
            }
        }
    }

    // Looked up in the order the compiler looks them up: the references as they are read, then
    // the rule of each statement. The list is then taken to its end, for the rules passed.
    std::unique_ptr<own_rules> own;
    if (st == nullptr) {
        own = std::make_unique<own_rules>(statements, flags);
        st = own->context();
    }
    finder find(st);
    std::vector<int> reference_index;
    for (const node* r : references) {
        reference_index.push_back(find(r->text));
    }
    std::vector<int> statement_index;
    for (const mpca_stmt* s : statements) {
        statement_index.push_back(find(s->rule));
    }
    mpca_take_rest(st);
    const auto entry = [st](int k) -> const mpc_parser* { return k >= 0 ? st->taken[k] : nullptr; };
    std::vector<const mpc_parser*> reference_targets;
    std::transform(reference_index.begin(),
                   reference_index.end(),
                   std::back_inserter(reference_targets),
                   entry);
    std::vector<const mpc_parser*> statement_targets;
    std::transform(statement_index.begin(),
                   statement_index.end(),
                   std::back_inserter(statement_targets),
                   entry);
    std::size_t listed = 0;
    while (listed < static_cast<std::size_t>(st->taken_count) && st->taken[listed] != nullptr) {
        ++listed;
    }
    for (std::size_t s = 0; s < statements.size(); ++s) {
        if (statement_targets[s] != nullptr) {
            defined_[statement_targets[s]] = static_cast<int>(s);
        }
    }

    check_references(references, reference_targets, listed);
    check_statements(statements, statement_targets);
    std::vector<parser_ptr> compiled;
    check_regexes(regexes, regex_statement, statements, compiled);
    std::vector<const mpc_parser*> compiled_regexes;
    for (const parser_ptr& p : compiled) {
        compiled_regexes.push_back(p.get());
    }
    const graph g(defined_, statements, reference_targets, compiled_regexes);
    check_graph(g, statements, regexes, regex_statement, defined_);

    std::stable_sort(placed_.begin(), placed_.end(), [](const problem& x, const problem& y) {
        return x.row != y.row ? x.row < y.row : x.col < y.col;
    });
    // Rules passed but neither defined nor used have no place, and come last in the list's order.
    std::set<std::string, std::less<>> reported_given;
    for (std::size_t k = 0; k < listed; ++k) {
        const mpc_parser* p = st->taken[k];
        if (p->name != nullptr && p->type == MPC_TYPE_UNDEFINED && defined_.count(p) == 0 &&
            used_.count(p) == 0 && reported_given.insert(p->name).second) {
            unplaced_.push_back({MPCA_PROBLEM_NOT_DEFINED,
                                 p->name,
                                 0,
                                 0,
                                 filename_ + ": error: rule " + quoted(p->name) +
                                     " was passed but is never defined"});
        }
    }
}

void checker::check_references(const std::vector<const node*>& references,
                               const std::vector<const mpc_parser*>& targets,
                               std::size_t listed) {
    for (std::size_t k = 0; k < references.size(); ++k) {
        const node* r = references[k];
        const mpc_parser* p = targets[k];
        if (p == nullptr && mpca_is_position(r->text)) {
            // Positions past the list all fail alike: told apart as text, without a number.
            const char* digits = r->text;
            while (digits[0] == '0' && digits[1] != '\0') {
                ++digits;
            }
            const std::string position = std::string("<") + digits + ">";
            if (reported_.insert(position).second) {
                add(MPCA_PROBLEM_NO_SUCH_POSITION,
                    position,
                    r->where,
                    "rule " + position + " is used but only " + std::to_string(listed) +
                        (own_ ? " rules are defined" : " rules were passed"));
            }
            continue;
        }
        if (p == nullptr) {
            if (reported_.insert(r->text).second) {
                if (own_) {
                    add(MPCA_PROBLEM_NOT_DEFINED,
                        r->text,
                        r->where,
                        "rule " + quoted(r->text) + " is used but never defined");
                } else {
                    add(MPCA_PROBLEM_NOT_PASSED,
                        r->text,
                        r->where,
                        "rule " + quoted(r->text) + " is used but was not passed");
                }
            }
            continue;
        }
        if (p->name == nullptr) {
            continue; // an anonymous parser at a position: a definition in itself
        }
        used_.insert(p);
        if (defined_.count(p) == 0 && p->type == MPC_TYPE_UNDEFINED &&
            reported_.insert(p->name).second) {
            add(MPCA_PROBLEM_NOT_DEFINED,
                p->name,
                r->where,
                "rule " + quoted(p->name) + " is used but never defined");
        }
    }
}

void checker::check_statements(const std::vector<const mpca_stmt*>& statements,
                               const std::vector<const mpc_parser*>& targets) {
    std::unordered_map<std::string, std::size_t> first;
    std::set<std::string, std::less<>> not_passed;
    for (std::size_t s = 0; s < statements.size(); ++s) {
        const mpca_stmt* stmt = statements[s];
        const auto [earlier, fresh] = first.emplace(stmt->rule, s);
        if (targets[s] == nullptr && not_passed.insert(stmt->rule).second) {
            add(MPCA_PROBLEM_DEFINED_NOT_PASSED,
                stmt->rule,
                stmt->where,
                "rule " + quoted(stmt->rule) + " is defined but was not passed");
        }
        if (!fresh) {
            const struct mpc_state& was = statements[earlier->second]->where;
            add(MPCA_PROBLEM_DEFINED_TWICE,
                stmt->rule,
                stmt->where,
                "rule " + quoted(stmt->rule) + " is defined again (first at " +
                    std::to_string(was.row + 1) + ":" + std::to_string(was.col + 1) + ")");
        }
    }
}

// Each regular expression compiled as the compiler compiles it; the parsers are kept for the
// graph.
void checker::check_regexes(const std::vector<const node*>& regexes,
                            const std::vector<int>& regex_statement,
                            const std::vector<const mpca_stmt*>& statements,
                            std::vector<parser_ptr>& compiled) {
    for (std::size_t k = 0; k < regexes.size(); ++k) {
        const node* x = regexes[k];
        const int mode = (std::strchr(x->flags, 'm') != nullptr ? MPC_RE_MULTILINE : 0) |
                         (std::strchr(x->flags, 's') != nullptr ? MPC_RE_DOTALL : 0);
        const std::unique_ptr<char, decltype(&std::free)> pattern{
            static_cast<char*>(mpcf_unescape_regex(mpc_heap_text(x->text))), &std::free};
        parser_ptr re{pattern != nullptr ? mpc_re_mode(pattern.get(), mode) : nullptr};
        compiled.push_back(std::move(re)); // kept by re should there be no room
        const char* failure =
            compiled.back() != nullptr ? first_failure(compiled.back().get()) : nullptr;
        if (failure == nullptr) {
            continue;
        }
        // The compiler's own error reads "Invalid Regex: <where>: error: <what>\n"; keep <what>.
        std::string why = failure;
        const std::string marker = "error: ";
        const std::size_t from = why.find(marker);
        if (from != std::string::npos) {
            why.erase(0, from + marker.size());
        }
        while (!why.empty() && why.back() == '\n') {
            why.pop_back();
        }
        const char* rule = statements[static_cast<std::size_t>(regex_statement[k])]->rule;
        add(MPCA_PROBLEM_INVALID_REGEX,
            rule,
            x->where,
            "invalid regular expression /" + std::string(x->text) + "/" + x->flags + " in rule " +
                quoted(rule) + ": " + why);
    }
}

// A cycle of names, shortened past a few.
std::string cycle_text(const std::vector<std::string>& names) {
    constexpr std::size_t shown = 8;
    std::string out;
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (names.size() > shown + 2 && k == shown) {
            out += " -> ...";
            k = names.size() - 1;
        }
        out += (k > 0 ? " -> " : "") + names[k];
    }
    return out;
}

void checker::check_graph(const graph& g,
                          const std::vector<const mpca_stmt*>& statements,
                          const std::vector<const node*>& regexes,
                          const std::vector<int>& regex_statement,
                          const std::unordered_map<const mpc_parser*, int>& rule_statement) {
    const std::vector<vertex>& v = g.vertices();
    const auto ix = [](int u) -> std::size_t { return static_cast<std::size_t>(u); };

    // Left recursion: a set of vertices that run one another where they begin, and hold a rule.
    // Each set is reported once, at its rule defined first, with one of its shortest cycles.
    int count = 0;
    const std::vector<int> component = components(g, count);
    std::vector<int> size(static_cast<std::size_t>(count), 0);
    std::vector<int> first_rule(static_cast<std::size_t>(count), -1);
    for (std::size_t u = 0; u < v.size(); ++u) {
        const auto c = static_cast<std::size_t>(component[u]);
        ++size[c];
        if (v[u].rule) {
            const int r = first_rule[c];
            if (r < 0 || rule_statement.at(v[u].parser) < rule_statement.at(v[ix(r)].parser)) {
                first_rule[c] = static_cast<int>(u);
            }
        }
    }
    std::vector<int> from(v.size(), -1);
    std::vector<int> queue;
    for (std::size_t c = 0; c < first_rule.size(); ++c) {
        const int r = first_rule[c];
        if (r < 0) {
            continue;
        }
        const auto loops = g.first_children(r);
        if (size[c] == 1 && std::find(loops.begin(), loops.end(), r) == loops.end()) {
            continue;
        }
        // Breadth first from the rule, inside its set, to the first vertex that runs it.
        queue.assign(1, r);
        from[ix(r)] = r;
        int last = -1;
        for (std::size_t head = 0; head < queue.size() && last < 0; ++head) {
            const int u = queue[head];
            for (const int w : g.first_children(u)) {
                if (w == r) {
                    last = u;
                    break;
                }
                if (component[ix(w)] == static_cast<int>(c) && from[ix(w)] < 0) {
                    from[ix(w)] = u;
                    queue.push_back(w);
                }
            }
        }
        std::vector<int> path; // from the rule's last step back to the rule
        for (int u = last; u != r; u = from[ix(u)]) {
            path.push_back(u);
        }
        std::reverse(path.begin(), path.end());
        std::vector<std::string> names{v[ix(r)].parser->name};
        const node* reference = nullptr;
        for (const int u : path) {
            const vertex& x = v[ix(u)];
            if (reference == nullptr && x.part_of_text != nullptr &&
                x.part_of_text->kind == part::reference) {
                reference = x.part_of_text;
            }
            if (x.parser != nullptr && x.parser->name != nullptr) {
                names.emplace_back(x.parser->name);
            }
        }
        names.emplace_back(v[ix(r)].parser->name);
        const std::string rule = v[ix(r)].parser->name;
        const mpca_stmt* stmt =
            statements[static_cast<std::size_t>(rule_statement.at(v[ix(r)].parser))];
        add(MPCA_PROBLEM_LEFT_RECURSION,
            rule,
            reference != nullptr ? reference->where : stmt->where,
            "rule " + quoted(rule.c_str()) + " is left-recursive: " + cycle_text(names));
        for (const int u : queue) {
            from[ix(u)] = -1;
        }
    }

    // Repetitions of what can match the empty text: those written in the grammar, and those
    // inside its regular expressions (one report for each expression).
    std::vector<bool> loops_in_regex(regexes.size(), false);
    for (std::size_t u = 0; u < v.size(); ++u) {
        const vertex& x = v[u];
        const node* n = x.part_of_text;
        if (n != nullptr && n->kind == part::factor && (n->suffix == '*' || n->suffix == '+') &&
            g.nullable(g.children(static_cast<int>(u))[0])) {
            const char* rule = statements[ix(x.statement)]->rule;
            add(MPCA_PROBLEM_EMPTY_LOOP,
                rule,
                n->where,
                "rule " + quoted(rule) + " repeats with '" + static_cast<char>(n->suffix) +
                    "' something that can match the empty text");
        }
        if (x.regex >= 0 && (x.parser->type == MPC_TYPE_MANY || x.parser->type == MPC_TYPE_MANY1) &&
            x.count == 1 && g.nullable(g.children(static_cast<int>(u))[0])) {
            loops_in_regex[ix(x.regex)] = true;
        }
    }
    for (std::size_t k = 0; k < regexes.size(); ++k) {
        if (loops_in_regex[k]) {
            const char* rule = statements[ix(regex_statement[k])]->rule;
            add(MPCA_PROBLEM_EMPTY_LOOP,
                rule,
                regexes[k]->where,
                "regular expression /" + std::string(regexes[k]->text) + "/" + regexes[k]->flags +
                    " in rule " + quoted(rule) +
                    " repeats something that can match the empty text");
        }
    }
}

// The problems in one block: the list, its records, then their texts.
mpca_problems* checker::hand_out() const {
    std::vector<const problem*> all;
    for (const problem& p : placed_) {
        all.push_back(&p);
    }
    for (const problem& p : unplaced_) {
        all.push_back(&p);
    }
    constexpr std::size_t align = alignof(mpca_problem);
    const std::size_t head = (sizeof(mpca_problems) + align - 1) / align * align;
    std::size_t size = head + all.size() * sizeof(mpca_problem);
    for (const problem* p : all) {
        size += p->rule.size() + 1 + p->message.size() + 1;
    }
    auto* block = static_cast<char*>(mpc_heap_malloc(size));
    if (block == nullptr) {
        return nullptr;
    }
    auto* out = reinterpret_cast<mpca_problems*>(block);
    auto* records = reinterpret_cast<mpca_problem*>(block + head);
    char* text = block + head + all.size() * sizeof(mpca_problem);
    const auto copy = [&text](const std::string& s) {
        char* start = text;
        std::memcpy(start, s.c_str(), s.size() + 1);
        text += s.size() + 1;
        return start;
    };
    out->count = static_cast<int>(all.size());
    out->problems = all.empty() ? nullptr : records;
    for (std::size_t k = 0; k < all.size(); ++k) {
        records[k].kind = all[k]->kind;
        records[k].rule = copy(all[k]->rule);
        records[k].row = all[k]->row;
        records[k].col = all[k]->col;
        records[k].message = copy(all[k]->message);
    }
    return out;
}

// Reads the grammar text of i and checks it against the list of st, or against the rules it
// defines when st is null.
mpca_problems* check_input(mpc_input* i, mpca_context* st, int flags) {
    if (i == nullptr) {
        return nullptr;
    }
    const mpc_memory_watch watch;
    reading read;
    const mpca_reader reader = mpca_reader_new(checker_folds, &read, &read, &read.counts);
    mpc_result r;
    error_ptr error{mpc_parse_input(i, reader.lang, &r) ? nullptr : r.error};
    mpca_reader_delete(reader);
    const statements_ptr statements{read.statements};
    if (error == nullptr && read.counts.too_large) { // an error of the text, found once read
        error.reset(mpc_count_error(i->filename, read.counts));
    }
    if (watch.ran_out()) {
        return nullptr;
    }
    try {
        checker c(i->filename, st == nullptr);
        if (error != nullptr) {
            c.syntax(error.get());
        } else {
            c.check(statements.get(), st, flags);
        }
        if (watch.ran_out()) { // a regular expression could not be compiled whole
            return nullptr;
        }
        return c.hand_out();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace

mpca_problems* mpca_check_st(mpc_input* i, mpca_context* st) {
    mpc_require(st != nullptr, "st");
    return check_input(i, st, st->flags);
}

mpca_problems* mpca_check_own_st(mpc_input* i, int flags) {
    return check_input(i, nullptr, flags);
}

mpca_problems* mpca_check(int flags, const char* language, ...) {
    mpc_require(language != nullptr, "language");
    va_list va;
    va_start(va, language);
    mpca_context st{&va, 0, nullptr, flags};
    mpc_input* i = mpc_input_new_string("<mpca_lang>", language);
    mpca_problems* p = check_input(i, &st, flags);
    std::free(st.taken);
    mpc_input_delete(i);
    va_end(va);
    return p;
}

mpca_problems*
mpca_check_array(int flags, const char* language, int n, mpc_parser* const* parsers) {
    mpc_require(language != nullptr, "language");
    mpc_require(n <= 0 || parsers != nullptr, "parsers");
    int listed = 0;
    while (listed < n && parsers[listed] != nullptr) {
        ++listed;
    }
    // The list as the compiler would have taken it whole: the parsers, then the end marker.
    auto* taken = static_cast<mpc_parser**>(
        mpc_heap_malloc((static_cast<std::size_t>(listed) + 1) * sizeof(mpc_parser*)));
    mpc_input* i = taken != nullptr ? mpc_input_new_string("<mpca_lang>", language) : nullptr;
    mpca_problems* p = nullptr;
    if (i != nullptr) {
        std::copy(parsers, parsers + listed, taken);
        taken[listed] = nullptr;
        mpca_context st{nullptr, listed + 1, taken, flags};
        p = check_input(i, &st, flags);
    }
    std::free(taken);
    mpc_input_delete(i);
    return p;
}

mpca_problems* mpca_check_own(int flags, const char* language) {
    mpc_require(language != nullptr, "language");
    mpc_input* i = mpc_input_new_string("<mpca_lang>", language);
    mpca_problems* p = check_input(i, nullptr, flags);
    mpc_input_delete(i);
    return p;
}

void mpca_problems_delete(mpca_problems* p) {
    std::free(p);
}
