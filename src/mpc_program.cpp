// Compiling a parser graph into a program: the records are copied into nodes, each node learns
// which bytes it can start with and what it does where it cannot, and the shapes the regular
// expression and grammar compilers build get faster forms. Nothing here recurses over the graph:
// a graph of any depth compiles on any stack.
#include "mpc_program.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "mpc_run.h"

namespace mpc_impl {
namespace {

// --- The library's own functions, which the compiler knows --------------------------------------

[[nodiscard]] bool own_fold(mpc_fold_fn f) {
    // A fold missing from this list counts as the caller's: its node is not pure and gets no form
    // that relies on purity. A new library fold may be listed only if leaving out its calls cannot
    // be noticed.
    return f == nullptr || f == &mpcf_null || f == &mpcf_fst || f == &mpcf_snd || f == &mpcf_trd ||
           f == &mpcf_fst_free || f == &mpcf_snd_free || f == &mpcf_trd_free ||
           f == &mpcf_all_free || f == &mpcf_strfold || f == &mpcf_state_ast || f == &mpcf_fold_ast;
}

[[nodiscard]] bool own_apply(mpc_apply_fn f) {
    return f == nullptr || f == &mpcf_free || f == &mpcf_str_ast || f == &mpcf_str_ast_compact ||
           f == &mpc_ast_apply_add_root;
}

[[nodiscard]] bool own_apply_to(mpc_apply_to_fn f) {
    return f == nullptr || f == &mpc_ast_apply_tag || f == &mpc_ast_apply_add_tag;
}

[[nodiscard]] bool own_ctor(mpc_ctor_fn f) {
    return f == nullptr || f == &mpcf_ctor_null || f == &mpcf_ctor_str;
}

// Wider than frees_text: a destructor that does nothing and the one for trees are known too,
// though neither shows that the output is a plain text.
[[nodiscard]] bool own_dtor(mpc_dtor_fn f) {
    return f == nullptr || f == &mpcf_dtor_null || f == &::free || f == &mpcf_ast_delete;
}

// A null destructor is accepted along with free, so a text dropped through either can be left
// unmade.
[[nodiscard]] bool frees_text(mpc_dtor_fn f) {
    return f == nullptr || f == &::free;
}

// --- Copying the records ----------------------------------------------------------------------

class builder {
  public:
    // Numbers the parsers in the order they are met and copies each record into the node with that
    // number. Pointers between parsers become indexes, so shared parsers and cycles keep their
    // form.
    explicit builder(mpc_program& g) : g_(g) {}

    void copy_graph(mpc_parser* root) {
        node_of(root);
        while (!todo_.empty()) {
            // Taken by value and popped before the call, because fill pushes the children it meets
            // onto the same stack.
            const auto [k, p] = todo_.back();
            todo_.pop_back();
            fill(k, p);
        }
    }

    // Returns the program's own copy of s, the same pointer for equal texts, and the empty text
    // for null. Nodes and error lists hold these pointers, so texts must keep its strings in place
    // while it grows.
    const char* intern(const char* s) {
        const std::string key(s != nullptr ? s : "");
        if (const auto found = g_.text_index.find(key); found != g_.text_index.end()) {
            return found->second;
        }
        const char* kept = g_.texts.emplace_back(key).c_str();
        g_.text_index.emplace(key, kept);
        return kept;
    }

  private:
    // Gives p its number on first sight, before its record is copied. A parser that refers back to
    // itself then finds the number in index_ and the copying ends. Null gets a number as well, one
    // shared by all null children.
    std::int32_t node_of(mpc_parser* p) {
        if (const auto found = index_.find(p); found != index_.end()) {
            return found->second;
        }
        const auto k = static_cast<std::int32_t>(g_.nodes.size());
        g_.nodes.emplace_back();
        index_.emplace(p, k);
        todo_.emplace_back(k, p);
        return k;
    }

    // Stores a set and returns its index; equal sets are not merged.
    std::int32_t set_of(const byte_set& s) {
        g_.sets.push_back(s);
        return static_cast<std::int32_t>(g_.sets.size() - 1);
    }

    void fill(std::int32_t k, mpc_parser* p) {
        // Built aside and stored at the end: node_of appends to g_.nodes along the way, so a
        // reference into it could be left dangling.
        node n;
        // A missing parser becomes an undefined node, which fails when run, so the later passes
        // need no test for null.
        if (p == nullptr) {
            n.kind = MPC_TYPE_UNDEFINED;
            g_.nodes[static_cast<std::size_t>(k)] = n;
            return;
        }
        n.kind = p->type;
        n.retained = p->retained != 0;
        if (p->name != nullptr) {
            n.name = intern(p->name);
        }
        const mpc_pdata& d = p->data;
        byte_set set;
        switch (p->type) {
        case MPC_TYPE_FAIL: n.text = intern(d.fail.message); break;
        case MPC_TYPE_LIFT: n.fn.ctor = d.lift.ctor; break;
        case MPC_TYPE_LIFT_VAL: n.data = d.lift.value; break;
        case MPC_TYPE_EXPECT:
            n.text = intern(d.expect.expected);
            n.child = node_of(d.expect.parser);
            break;
        case MPC_TYPE_ANCHOR: n.fn.anchor = d.anchor.anchor; break;
        case MPC_TYPE_ANY:
            set.fill();
            // Byte 0 marks the end of the input (it is what starts() gives the end-of-input kind),
            // so no character test may take it.
            set.words[0] &= ~std::uint64_t{1};
            n.set = set_of(set);
            break;
        case MPC_TYPE_CHAR:
            n.ch = d.char_.ch;
            // A test for '\0' keeps an empty set and so matches nothing.
            if (n.ch != '\0') {
                set.add(static_cast<unsigned char>(n.ch));
            }
            n.set = set_of(set);
            break;
        case MPC_TYPE_ONEOF:
        case MPC_TYPE_NONEOF: {
            n.text = intern(d.text.text);
            for (const char* c = n.text; *c != '\0'; ++c) {
                set.add(static_cast<unsigned char>(*c));
            }
            if (p->type == MPC_TYPE_NONEOF) {
                for (std::uint64_t& w : set.words) {
                    w = ~w;
                }
            }
            // The complement above has just switched byte 0 on, so it is cleared after it. None of
            // "ab" thus takes 253 bytes: 256 less 'a', 'b' and 0.
            set.words[0] &= ~std::uint64_t{1};
            n.set = set_of(set);
            break;
        }
        case MPC_TYPE_RANGE:
            n.ch = d.range.lo;
            n.hi = d.range.hi;
            // Compared as signed values, so bytes 128 to 255 sort below 1. From 'a' to 'z' this
            // adds 97 to 122; from byte 128 to 'z' it adds 128 to 255 and 1 to 122. When lo is
            // above hi the set stays empty.
            for (int b = 1; b < 256; ++b) {
                const auto c = static_cast<signed char>(b);
                if (c >= static_cast<signed char>(n.ch) && c <= static_cast<signed char>(n.hi)) {
                    set.add(static_cast<unsigned char>(b));
                }
            }
            n.set = set_of(set);
            break;
        case MPC_TYPE_SATISFY: n.fn.pred = d.satisfy.pred; break;
        case MPC_TYPE_STRING:
            n.text = intern(d.text.text);
            n.text_length = std::strlen(n.text);
            break;
        case MPC_TYPE_APPLY:
            n.fn.apply = d.apply.apply;
            n.child = node_of(d.apply.parser);
            break;
        case MPC_TYPE_APPLY_TO:
            n.fn.apply_to = d.apply_to.apply_to;
            n.data = d.apply_to.apply_data;
            // The library's tag functions take a text that the program keeps for itself.
            if ((n.fn.apply_to == &mpc_ast_apply_tag || n.fn.apply_to == &mpc_ast_apply_add_tag) &&
                n.data != nullptr) {
                // A non-null text is also how fuse_leaf and fuse_ref recognise a tag. Data for
                // other functions stays the caller's pointer.
                n.text = intern(static_cast<const char*>(n.data));
                n.data = const_cast<char*>(n.text);
            }
            n.child = node_of(d.apply_to.parser);
            break;
        case MPC_TYPE_PREDICTIVE: n.child = node_of(d.predictive.parser); break;
        // Both kinds are read through the same record, not_, so the layouts of the two must stay
        // alike.
        case MPC_TYPE_NOT:
        case MPC_TYPE_MAYBE:
            n.dtor = d.not_.dtor;
            n.fn.ctor = d.not_.ctor;
            n.child = node_of(d.not_.parser);
            break;
        // The three repetitions share the repeat record; the passes below look at count for
        // MPC_TYPE_COUNT alone.
        case MPC_TYPE_MANY:
        case MPC_TYPE_MANY1:
        case MPC_TYPE_COUNT:
            n.count = d.repeat.count;
            n.fn.fold = d.repeat.fold;
            n.dtor = d.repeat.dtor;
            n.child = node_of(d.repeat.parser);
            break;
        case MPC_TYPE_OR:
        case MPC_TYPE_AND: {
            const bool is_or = p->type == MPC_TYPE_OR;
            // A negative count is treated as zero, which keeps the resize and the loops below in
            // range.
            n.count = std::max(0, is_or ? d.or_.count : d.and_.count);
            mpc_parser* const* ps = is_or ? d.or_.parsers : d.and_.parsers;
            // The whole block is reserved first, so the children lie side by side and kids + j
            // finds child j.
            n.kids = static_cast<std::int32_t>(g_.kids.size());
            g_.kids.resize(g_.kids.size() + static_cast<std::size_t>(n.count));
            if (!is_or) {
                n.fn.fold = d.and_.fold;
                const std::size_t at = g_.dtors.size();
                // One destructor fewer than there are elements: a destructor is for an element
                // followed by a failure, and nothing follows the last.
                if (n.count > 1) {
                    g_.dtors.insert(g_.dtors.end(), d.and_.dtors, d.and_.dtors + (n.count - 1));
                }
                // An index stored in a pointer field, not an address; dtor_of turns it back. A
                // sequence's data must not be dereferenced.
                n.data = reinterpret_cast<void*>(at); // where its destructors start
            }
            for (int j = 0; j < n.count; ++j) {
                const std::int32_t c = node_of(ps[j]);
                g_.kids[static_cast<std::size_t>(n.kids + j)] = c;
            }
            break;
        }
        case MPC_TYPE_CHECK:
            n.dtor = d.check.dtor;
            n.fn.check = d.check.check;
            n.text = intern(d.check.message);
            n.child = node_of(d.check.parser);
            break;
        case MPC_TYPE_CHECK_WITH:
            n.dtor = d.check_with.dtor;
            n.fn.check_with = d.check_with.check;
            n.data = d.check_with.check_data;
            n.text = intern(d.check_with.message);
            n.child = node_of(d.check_with.parser);
            break;
        default: break; // pass, state, soi, eoi; or a kind no parser has, which fails as it runs
        }
        g_.nodes[static_cast<std::size_t>(k)] = n;
    }

    mpc_program& g_;
    // Also holds the null parser, so looking up a missing child works like any other.
    std::unordered_map<const mpc_parser*, std::int32_t> index_;
    // Numbered nodes whose records are still to be copied.
    std::vector<std::pair<std::int32_t, mpc_parser*>> todo_;
};

// --- What each node is, worked out once ---------------------------------------------------------

class analysis {
  public:
    // Takes the node count once, so it must be built after copy_graph, and no node may be added
    // later. The builder is kept for intern alone.
    analysis(mpc_program& g, builder& b) : g_(g), b_(b), n_(g.nodes.size()) {}

    // The order matters: shapes() reads what purity() found, and fuse() reads the first sets, the
    // shapes and the errors from cannot_start(). fuse() also replaces the text of some nodes, so
    // it comes last.
    void run() {
        starts();
        purity();
        shapes();
        cannot_start();
        fuse();
    }

  private:
    node& at(std::int32_t k) {
        return g_.nodes[static_cast<std::size_t>(k)];
    }
    std::int32_t kid(const node& n, int j) const {
        return g_.kids[static_cast<std::size_t>(n.kids + j)];
    }
    // Valid for a sequence and for j below count - 1, as the last element has no destructor.
    mpc_dtor_fn dtor_of(const node& n, int j) const {
        return g_.dtors[reinterpret_cast<std::size_t>(n.data) + static_cast<std::size_t>(j)];
    }
    template <class F>
    void each_child(const node& n, F&& f) const {
        // A negative child means that there is none; alternatives and sequences keep theirs in the
        // kids array instead.
        if (n.child >= 0) {
            f(n.child);
        }
        if (n.kind == MPC_TYPE_OR || n.kind == MPC_TYPE_AND) {
            for (int j = 0; j < n.count; ++j) {
                f(kid(n, j));
            }
        }
    }

    // The bytes each node can start with and whether it may succeed without consuming where it
    // cannot start: the least solution, found by going over the nodes until nothing changes.
    void starts() {
        std::vector<byte_set> first(n_);
        std::vector<char> nullable(n_, 0);
        byte_set all;
        all.fill();
        // Sets and flags start empty and only grow, so the loop ends. Nodes are taken from the
        // last number down because children mostly get higher numbers than their parents, which
        // spreads results upwards in fewer rounds.
        for (bool changed = true; changed;) {
            changed = false;
            for (std::size_t k = n_; k-- > 0;) {
                const node& n = g_.nodes[k];
                byte_set f;
                bool e = false;
                const auto of = [&](std::int32_t c) -> const byte_set& {
                    return first[static_cast<std::size_t>(c)];
                };
                const auto null_of = [&](std::int32_t c) {
                    return nullable[static_cast<std::size_t>(c)] != 0;
                };
                switch (n.kind) {
                case MPC_TYPE_PASS:
                case MPC_TYPE_LIFT:
                case MPC_TYPE_LIFT_VAL:
                case MPC_TYPE_STATE: e = true; break;
                // Whether these succeed depends on the position and not on the next byte alone, so
                // no byte may rule them out.
                case MPC_TYPE_ANCHOR:
                case MPC_TYPE_SOI:
                    f = all;
                    e = true;
                    break;
                case MPC_TYPE_EOI: f.add(0); break;
                case MPC_TYPE_ANY:
                case MPC_TYPE_CHAR:
                case MPC_TYPE_ONEOF:
                case MPC_TYPE_NONEOF:
                case MPC_TYPE_RANGE: f = g_.sets[static_cast<std::size_t>(n.set)]; break;
                case MPC_TYPE_SATISFY:
                    // The predicate cannot be looked into, so any byte but the end of the input
                    // might start it.
                    f = all;
                    f.words[0] &= ~std::uint64_t{1};
                    break;
                case MPC_TYPE_STRING:
                    if (n.text_length == 0) {
                        e = true;
                    } else {
                        f.add(static_cast<unsigned char>(n.text[0]));
                    }
                    break;
                case MPC_TYPE_EXPECT:
                case MPC_TYPE_APPLY:
                case MPC_TYPE_APPLY_TO:
                case MPC_TYPE_PREDICTIVE:
                case MPC_TYPE_CHECK:
                case MPC_TYPE_CHECK_WITH:
                case MPC_TYPE_MANY1:
                    f = of(n.child);
                    e = null_of(n.child);
                    break;
                case MPC_TYPE_MAYBE:
                case MPC_TYPE_MANY:
                    f = of(n.child);
                    e = true;
                    break;
                case MPC_TYPE_COUNT:
                    if (n.count > 0) {
                        f = of(n.child);
                        e = null_of(n.child);
                    } else {
                        e = true;
                    }
                    break;
                // Where the child cannot start, it fails and this succeeds without consuming,
                // hence nullable. A child that may succeed on nothing leaves the result open at
                // any byte, so all of them are included.
                case MPC_TYPE_NOT:
                    f = null_of(n.child) ? all : of(n.child);
                    e = true;
                    break;
                case MPC_TYPE_OR:
                    // An or without alternatives succeeds on nothing, which is why only the empty
                    // one starts out nullable.
                    e = n.count == 0;
                    for (int j = 0; j < n.count; ++j) {
                        f.add_all(of(kid(n, j)));
                        e = e || null_of(kid(n, j));
                    }
                    break;
                case MPC_TYPE_AND:
                    e = true;
                    // Goes on only while the elements so far may consume nothing. For an optional
                    // '-' and then a digit the set is '-' and 0 to 9, and the sequence is not
                    // nullable, because the digit is not.
                    for (int j = 0; j < n.count && e; ++j) {
                        f.add_all(of(kid(n, j)));
                        e = null_of(kid(n, j));
                    }
                    break;
                default: break; // undefined, fail and unknown kinds never succeed
                }
                // add_all stands first so that it runs even when changed is already true.
                changed = first[k].add_all(f) || changed;
                if (e && nullable[k] == 0) {
                    nullable[k] = 1;
                    changed = true;
                }
            }
        }
        // Written out after the last round, since values from earlier rounds may be too small.
        // Each node gets a set of its own, found through first.
        for (std::size_t k = 0; k < n_; ++k) {
            g_.nodes[k].first = static_cast<std::int32_t>(g_.sets.size());
            g_.sets.push_back(first[k]);
            g_.nodes[k].nullable = nullable[k] != 0;
        }
    }

    // Whether any of the caller's folds, applies, constructors, destructors or checks can run
    // inside a node; the greatest solution (a rule that refers to itself is pure unless something
    // in it is not).
    void purity() {
        // Starts from what each node calls by itself; the loop below then takes purity away from
        // the parents of impure nodes. A flag only goes from true to false, so the rounds come to
        // an end.
        for (node& n : g_.nodes) {
            n.pure = own_functions(n);
        }
        for (bool changed = true; changed;) {
            changed = false;
            for (std::size_t k = n_; k-- > 0;) {
                node& n = g_.nodes[k];
                if (!n.pure) {
                    continue;
                }
                each_child(n, [&](std::int32_t c) {
                    if (!at(c).pure) {
                        n.pure = false;
                    }
                });
                changed = changed || !n.pure;
            }
        }
    }

    // Looks at this node alone; purity() adds the children. Satisfy predicates and anchor
    // functions fall to the default and do not make a node impure.
    [[nodiscard]] bool own_functions(const node& n) const {
        switch (n.kind) {
        case MPC_TYPE_LIFT: return own_ctor(n.fn.ctor);
        case MPC_TYPE_APPLY: return own_apply(n.fn.apply);
        case MPC_TYPE_APPLY_TO: return own_apply_to(n.fn.apply_to);
        case MPC_TYPE_NOT:
        case MPC_TYPE_MAYBE: return own_ctor(n.fn.ctor) && own_dtor(n.dtor);
        case MPC_TYPE_MANY:
        case MPC_TYPE_MANY1:
        case MPC_TYPE_COUNT: return own_fold(n.fn.fold) && own_dtor(n.dtor);
        case MPC_TYPE_AND:
            for (int j = 0; j + 1 < n.count; ++j) {
                if (!own_dtor(dtor_of(n, j))) {
                    return false;
                }
            }
            return own_fold(n.fn.fold);
        // Any check that is set belongs to the caller, so only a null one leaves the node pure.
        case MPC_TYPE_CHECK: return n.fn.check == nullptr && own_dtor(n.dtor);
        case MPC_TYPE_CHECK_WITH: return n.fn.check_with == nullptr && own_dtor(n.dtor);
        default: return true;
        }
    }

    // Nodes whose output is the text they consumed (span_ok), or is only ever a text of the pool
    // or null (textual), and how deep they go: worked out from the leaves up. Named parsers are
    // neither (they are shared, and may refer to themselves).
    void shapes() {
        height_.assign(n_, 0);
        zero_width_.assign(n_, 0);
        postorder([&](std::int32_t k) { shape_of(k); });
    }

    // Visits the nodes below named parsers, children before parents, without recursion.
    template <class Visit>
    void postorder(Visit&& visit) {
        // A stack entry with false opens a node, one with true visits it after its children. A
        // node may be pushed by several parents before it is opened; seen lets the first entry
        // through and drops the rest.
        std::vector<char> seen(n_, 0);
        std::vector<std::pair<std::int32_t, bool>> stack;
        for (std::size_t root = 0; root < n_; ++root) {
            if (seen[root] != 0) {
                continue;
            }
            stack.emplace_back(static_cast<std::int32_t>(root), false);
            while (!stack.empty()) {
                const auto [k, done] = stack.back();
                stack.pop_back();
                if (done) {
                    visit(k);
                    continue;
                }
                if (seen[static_cast<std::size_t>(k)] != 0) {
                    continue;
                }
                seen[static_cast<std::size_t>(k)] = 1;
                stack.emplace_back(k, true);
                each_child(at(k), [&](std::int32_t c) {
                    if (seen[static_cast<std::size_t>(c)] == 0) {
                        stack.emplace_back(c, false);
                    }
                });
            }
        }
    }

    void shape_of(std::int32_t k) {
        node& n = at(k);
        const auto sk = static_cast<std::size_t>(k);
        // The longest way down, counted in levels: 0 for a leaf, 1 for an expectation of a single
        // character. Set before the early return, so named and impure nodes have a height too.
        int height = 0;
        each_child(n, [&](std::int32_t c) {
            height = std::max(height, 1 + height_[static_cast<std::size_t>(c)]);
        });
        height_[sk] = height;
        // These keep the cautious defaults: neither a span nor textual, and not of zero width.
        if (n.retained || !n.pure) {
            return;
        }
        const auto span = [&](std::int32_t c) { return at(c).span_ok; };
        const auto zero = [&](std::int32_t c) { return zero_width_[static_cast<std::size_t>(c)]; };
        const auto textual = [&](std::int32_t c) { return at(c).textual; };
        bool ok = false;
        bool zero_width = false;
        switch (n.kind) {
        case MPC_TYPE_ANY:
        case MPC_TYPE_CHAR:
        case MPC_TYPE_ONEOF:
        case MPC_TYPE_NONEOF:
        case MPC_TYPE_RANGE:
        case MPC_TYPE_SATISFY: ok = true; break;
        case MPC_TYPE_STRING:
            ok = true;
            zero_width = n.text_length == 0;
            break;
        case MPC_TYPE_LIFT:
            // The empty string it makes equals the nothing it consumed. Other library constructors
            // make no span, but their output is still textual.
            ok = n.fn.ctor == &mpcf_ctor_str;
            zero_width = true;
            n.textual = true;
            break;
        case MPC_TYPE_PASS:
        case MPC_TYPE_STATE:
        case MPC_TYPE_ANCHOR:
        case MPC_TYPE_SOI:
        case MPC_TYPE_EOI:
            zero_width = true;
            n.textual = true;
            break;
        case MPC_TYPE_EXPECT:
            ok = span(n.child);
            zero_width = zero(n.child);
            n.textual = textual(n.child);
            break;
        // Bytes may have been consumed while the output is gone, so this is textual but not a
        // span.
        case MPC_TYPE_APPLY: n.textual = n.fn.apply == &mpcf_free && textual(n.child); break;
        // If the child fails, the constructor must give the empty string to match the nothing
        // consumed; a null output would not be the span.
        case MPC_TYPE_MAYBE: ok = n.fn.ctor == &mpcf_ctor_str && span(n.child); break;
        case MPC_TYPE_NOT:
            ok = n.fn.ctor == &mpcf_ctor_str;
            zero_width = true;
            n.textual = own_ctor(n.fn.ctor);
            break;
        case MPC_TYPE_MANY:
        case MPC_TYPE_MANY1:
        case MPC_TYPE_COUNT:
            // Joining items that are each their own span gives back the consumed text, so long as
            // dropping them merely frees them.
            ok = n.fn.fold == &mpcf_strfold && frees_text(n.dtor) && span(n.child);
            break;
        case MPC_TYPE_OR: {
            // Any alternative may be the one taken, so all must qualify. An empty or consumes
            // nothing but makes no text, and is therefore no span.
            ok = n.count > 0;
            bool all_zero = true;
            bool all_textual = true;
            for (int j = 0; j < n.count; ++j) {
                ok = ok && span(kid(n, j));
                all_zero = all_zero && zero(kid(n, j));
                all_textual = all_textual && textual(kid(n, j));
            }
            zero_width = all_zero;
            n.textual = all_textual;
            break;
        }
        case MPC_TYPE_AND: {
            bool all_zero = true;
            bool all_textual = true;
            for (int j = 0; j < n.count; ++j) {
                all_zero = all_zero && zero(kid(n, j));
                all_textual = all_textual && textual(kid(n, j));
            }
            zero_width = all_zero;
            // Joined elements make up the whole span. The last one has no destructor, so the test
            // of it is left out there.
            if (n.fn.fold == &mpcf_strfold) {
                ok = n.count > 0;
                for (int j = 0; j < n.count; ++j) {
                    ok = ok && span(kid(n, j)) && (j + 1 == n.count || frees_text(dtor_of(n, j)));
                }
            } else if (const int keep = kept_element(n.fn.fold); keep >= 0 && keep < n.count) {
                // One element's text, the others consuming nothing and leaving nothing to free.
                ok = span(kid(n, keep));
                // For example, mpcf_snd over start of input, a word and end of input is the word's
                // own span, as the outer two consume nothing. With a bracket in place of either,
                // the span would be longer than the output.
                for (int j = 0; j < n.count; ++j) {
                    ok = ok && (j == keep || (zero(kid(n, j)) && textual(kid(n, j))));
                }
                // Whichever element is kept, its output is a text or null when all of them are,
                // even if the node is no span.
                n.textual = n.textual || all_textual;
            }
            break;
        }
        default: break;
        }
        n.span_ok = ok;
        n.textual = n.textual || ok;
        zero_width_[sk] = zero_width ? 1 : 0;
    }

    // Index of the element whose output the fold returns, or -1 for a fold that does not pick one.
    // Callers must still check it against the count, since a sequence may be shorter.
    [[nodiscard]] static int kept_element(mpc_fold_fn f) {
        if (f == &mpcf_fst || f == &mpcf_fst_free) {
            return 0;
        }
        if (f == &mpcf_snd || f == &mpcf_snd_free) {
            return 1;
        }
        if (f == &mpcf_trd || f == &mpcf_trd_free) {
            return 2;
        }
        return -1;
    }

    // What a node does where it cannot start (the next byte is not among those it starts with):
    // nothing at all consumed, it either fails, with the errors it makes then, or succeeds with an
    // output that costs nothing to drop, or it is not known. Worked out without recursion; a rule
    // met again while it is being worked out (left recursion) is not known.
    enum class outcome : std::uint8_t { unknown, fails, empty };
    // Errors are kept apart by how they travel: merged ones are already in the accumulated error,
    // while own is still with the parent, which may rename, replace or merge it.
    struct behaviour {
        outcome what = outcome::unknown;
        std::vector<error_item> merged; // errors merged into the accumulated one, in order
        std::optional<error_item> own;  // the error it fails with
        int depth = 0;                  // levels below it entered meanwhile
    };
    // Keeps nested alternatives from copying ever longer lists upwards; a node with more merged
    // errors than this becomes unknown.
    static constexpr std::size_t longest_error_list = 32;

    // Works like postorder() but with three states, because combine() must tell a finished child
    // from one still open above it. The results go into behaviour_, and the nodes get a depth and,
    // if they fail, an error list.
    void cannot_start() {
        behaviour_.assign(n_, behaviour{});
        std::vector<char> state(n_, 0); // 0 new, 1 in progress, 2 done
        std::vector<std::pair<std::int32_t, bool>> stack;
        for (std::size_t root = 0; root < n_; ++root) {
            if (state[root] != 0) {
                continue;
            }
            stack.emplace_back(static_cast<std::int32_t>(root), false);
            while (!stack.empty()) {
                const auto [k, done] = stack.back();
                stack.pop_back();
                const auto sk = static_cast<std::size_t>(k);
                if (done) {
                    // The state becomes 2 only after this call, so a node that is its own child
                    // sees itself as unfinished.
                    behaviour_[sk] = combine(k, state);
                    state[sk] = 2;
                    continue;
                }
                if (state[sk] != 0) {
                    continue;
                }
                state[sk] = 1;
                stack.emplace_back(k, true);
                each_child(at(k), [&](std::int32_t c) {
                    if (state[static_cast<std::size_t>(c)] == 0) {
                        stack.emplace_back(c, false);
                    }
                });
            }
        }
        for (std::size_t k = 0; k < n_; ++k) {
            const behaviour& b = behaviour_[k];
            node& n = g_.nodes[k];
            // Set for nodes of unknown outcome as well; it counts the levels found so far and
            // tells nothing about failing.
            n.fail_depth = b.depth;
            if (b.what != outcome::fails) {
                continue;
            }
            // Merged errors come first and the node's own last, in the order the errors arise.
            std::vector<error_item> all = b.merged;
            if (b.own) {
                all.push_back(*b.own);
            }
            n.errors = list_of(all);
        }
    }

    // A list of errors as the engine merges it: a failure text wins over everything else.
    [[nodiscard]] std::int32_t list_of(const std::vector<error_item>& items) {
        // The pointer to the texts is taken after the last push_back, since growing the array
        // would move it. On a failure text the loop stops, and what was collected before stays
        // beside it.
        error_list list;
        std::vector<const char*>& texts = g_.error_texts.emplace_back();
        for (const error_item& e : items) {
            if (e.failure) {
                list.failure = e.text;
                break;
            }
            texts.push_back(e.text);
        }
        list.expected = texts.data();
        list.count = static_cast<int>(texts.size());
        g_.error_lists.push_back(list);
        return static_cast<std::int32_t>(g_.error_lists.size() - 1);
    }

    // For each next byte, how many of an or's alternatives cannot start there (the first of them
    // up to one that can, or whose errors are not known), and their errors together.
    void dispatch_of(node& n) {
        // Builds a table that lets an or skip, by the next byte, the leading alternatives that
        // must fail there, and still report their errors. It relies on fuse_one having run for the
        // alternatives and on behaviour_ being filled.
        dispatch_table t;
        // Each prefix's list is the start of the next one's: all of them share one array of texts.
        std::vector<const char*>& texts = g_.error_texts.emplace_back();
        std::vector<std::pair<std::size_t, const char*>> ends{
            {0, nullptr}
        }; // texts, failure
        const char* failure = nullptr;
        const auto add = [&](const error_item& e) {
            // The first failure text wins, so later errors add nothing to this prefix or to longer
            // ones.
            if (failure != nullptr) {
                return;
            }
            if (e.failure) {
                failure = e.text;
            } else {
                texts.push_back(e.text);
            }
        };
        int deepest = 0;
        int known = 0; // alternatives before the first whose errors are not known
        t.prefix_depth.push_back(0);
        // The limit keeps the counts within the 16 bits of a start entry.
        for (; known < n.count && known < 0xFFFF; ++known) {
            const node& alt = at(kid(n, known));
            if (alt.errors < 0) {
                break;
            }
            const behaviour& b = behaviour_[static_cast<std::size_t>(kid(n, known))];
            for (const error_item& e : b.merged) {
                add(e);
            }
            if (b.own) {
                add(*b.own);
            }
            ends.emplace_back(texts.size(), failure);
            // The running maximum makes prefix_depth[i] the deepest level reached by any of the
            // first i alternatives.
            deepest = std::max(deepest, alt.fail_depth);
            t.prefix_depth.push_back(deepest);
        }
        // The lists point into texts, so they are made only now that it has stopped growing. Entry
        // i covers the first i alternatives, with entry 0 empty.
        for (const auto& [count, fails_with] : ends) {
            t.prefix.push_back(static_cast<std::int32_t>(g_.error_lists.size()));
            g_.error_lists.push_back(error_list{texts.data(), static_cast<int>(count), fails_with});
        }
        for (int c = 0; c < 256; ++c) {
            // For the alternatives 'a', 'b' and 'c', byte 'b' gives 1 and byte 'z' gives 3. The
            // latter equals the count, so the whole or fails with prefix 3 as its errors.
            int k = 0;
            while (k < known && !g_.sets[static_cast<std::size_t>(at(kid(n, k)).first)].has(
                                    static_cast<unsigned char>(c))) {
                ++k;
            }
            t.start[c] = static_cast<std::uint16_t>(k);
            if (c == 0 || k >= n.count) {
                continue;
            }
            const node& alt = at(kid(n, k));
            // When the first alternative not skipped is a single test that takes this byte, its
            // result is settled by the byte alone.
            const bool test = is_char_test(alt) || alt.fast == fused::chars;
            if (test &&
                g_.sets[static_cast<std::size_t>(alt.set)].has(static_cast<unsigned char>(c))) {
                t.direct.add(static_cast<unsigned char>(c));
                // The skipped alternatives and the one taken all count, plus one level for going
                // into an alternative. With plain tests skipped (0) and an expected character
                // taken (1), this gives 2.
                const int below = std::max(alt.fast == fused::chars ? alt.fast_depth : 0,
                                           t.prefix_depth[static_cast<std::size_t>(k)]);
                t.direct_depth = std::max(t.direct_depth, 1 + below);
            }
        }
        n.dispatch = static_cast<std::int32_t>(g_.dispatch.size());
        g_.dispatch.push_back(std::move(t));
    }

    [[nodiscard]] error_item failure_item(const char* text) {
        return {b_.intern(text), true};
    }

    // A repetition's error of its item: "one or more of x".
    [[nodiscard]] std::optional<error_item> prefixed(const std::optional<error_item>& own,
                                                     const char* prefix) {
        // A failure text, or no error at all, is passed on unchanged; "digit" becomes "one or more
        // of digit".
        if (!own || own->failure) {
            return own;
        }
        return error_item{b_.intern((std::string(prefix) + own->text).c_str()), false};
    }

    // Derives a node's behaviour from its finished children, for a next byte that it cannot start
    // with. Wherever a function of the caller's would have to run, the answer is unknown, because
    // the engine must then really run the node.
    [[nodiscard]] behaviour combine(std::int32_t k, const std::vector<char>& state) {
        const node& n = at(k);
        const auto of = [&](std::int32_t c) -> behaviour {
            if (state[static_cast<std::size_t>(c)] != 2) {
                return {}; // met again while being worked out
            }
            return behaviour_[static_cast<std::size_t>(c)];
        };
        behaviour b;
        const auto fails = [&b](std::optional<error_item> own) {
            b.what = outcome::fails;
            b.own = own;
        };
        switch (n.kind) {
        case MPC_TYPE_UNDEFINED: fails(failure_item(undefined_text)); break;
        case MPC_TYPE_FAIL: fails(error_item{n.text, true}); break;
        case MPC_TYPE_PASS:
        case MPC_TYPE_STATE:
        case MPC_TYPE_LIFT_VAL: b.what = outcome::empty; break;
        case MPC_TYPE_LIFT: b.what = own_ctor(n.fn.ctor) ? outcome::empty : outcome::unknown; break;
        // Left unknown, as the next byte does not decide them.
        case MPC_TYPE_ANCHOR:
        case MPC_TYPE_SOI: break;
        case MPC_TYPE_EOI:
        case MPC_TYPE_ANY:
        case MPC_TYPE_CHAR:
        case MPC_TYPE_ONEOF:
        case MPC_TYPE_NONEOF:
        case MPC_TYPE_RANGE:
        // These fail without an error item of their own; an expectation around them supplies the
        // text.
        case MPC_TYPE_SATISFY: fails(std::nullopt); break;
        case MPC_TYPE_STRING:
            if (n.text_length == 0) {
                b.what = outcome::empty;
            } else {
                fails(std::nullopt);
            }
            break;
        case MPC_TYPE_EXPECT: {
            const behaviour x = of(n.child);
            b.depth = 1 + x.depth;
            if (x.what == outcome::fails) {
                // The expectation's text takes the place of whatever the child would have
                // reported, so the child's merged errors are not carried over.
                fails(error_item{n.text, false}); // nothing inside makes an error
            } else {
                b.what = x.what;
            }
            break;
        }
        case MPC_TYPE_APPLY:
        case MPC_TYPE_APPLY_TO:
        case MPC_TYPE_PREDICTIVE:
        case MPC_TYPE_CHECK:
        case MPC_TYPE_CHECK_WITH: {
            b = of(n.child);
            b.depth += 1;
            const bool calls_nothing =
                n.kind == MPC_TYPE_PREDICTIVE ||
                (n.kind == MPC_TYPE_APPLY && own_apply(n.fn.apply)) ||
                (n.kind == MPC_TYPE_APPLY_TO && own_apply_to(n.fn.apply_to)) ||
                (n.kind == MPC_TYPE_CHECK && n.fn.check == nullptr) ||
                (n.kind == MPC_TYPE_CHECK_WITH && n.fn.check_with == nullptr);
            // The function would run on success only, so a child that fails keeps its outcome even
            // when the function is the caller's.
            if (b.what == outcome::empty && !calls_nothing) {
                b.what = outcome::unknown;
            }
            break;
        }
        case MPC_TYPE_MAYBE:
        case MPC_TYPE_MANY: {
            const behaviour x = of(n.child);
            b.depth = 1 + x.depth;
            const bool drops_freely =
                n.kind == MPC_TYPE_MAYBE ? own_ctor(n.fn.ctor) : own_fold(n.fn.fold);
            // The child's failure turns into success here, but its errors still count for a later
            // failure, so its own error joins the merged ones.
            if (x.what == outcome::fails && drops_freely) {
                b.what = outcome::empty;
                b.merged = x.merged;
                if (x.own) {
                    b.merged.push_back(*x.own);
                }
            } else if (x.what == outcome::empty && n.kind == MPC_TYPE_MAYBE && drops_freely) {
                b.what = outcome::empty;
                b.merged = x.merged;
            }
            break;
        }
        case MPC_TYPE_MANY1:
        case MPC_TYPE_COUNT: {
            // With no item to run, the outcome rests on the fold of nothing.
            if (n.kind == MPC_TYPE_COUNT && n.count <= 0) {
                b.what = own_fold(n.fn.fold) ? outcome::empty : outcome::unknown;
                break;
            }
            const behaviour x = of(n.child);
            b.depth = 1 + x.depth;
            // The first item fails, so nothing has been made that would need a destructor. A child
            // that succeeds on nothing leaves the outcome unknown.
            if (x.what == outcome::fails) {
                b.merged = x.merged;
                if (n.kind == MPC_TYPE_MANY1) {
                    fails(prefixed(x.own, "one or more of "));
                } else {
                    char prefix[24];
                    // Gives "3 of digit" for a count of three. The count is positive here, so at
                    // most ten digits, four characters and the terminator are needed, which fits.
                    std::snprintf(prefix, sizeof prefix, "%i of ", n.count);
                    fails(prefixed(x.own, prefix));
                }
            }
            break;
        }
        case MPC_TYPE_NOT: {
            const behaviour x = of(n.child);
            b.depth = 1 + x.depth;
            if (x.what == outcome::fails && own_ctor(n.fn.ctor)) {
                b.what = outcome::empty; // the child makes no error, under suppression
            }
            break;
        }
        case MPC_TYPE_OR: {
            b.what = outcome::fails;
            // Alternatives are tried in order until one succeeds on nothing or is unknown. Errors
            // of the failed ones before it are merged, as they would be in a real run.
            for (int j = 0; j < n.count; ++j) {
                const behaviour x = of(kid(n, j));
                b.depth = std::max(b.depth, 1 + x.depth);
                if (x.what == outcome::unknown) {
                    b.what = outcome::unknown;
                    break;
                }
                b.merged.insert(b.merged.end(), x.merged.begin(), x.merged.end());
                if (x.what == outcome::empty) {
                    b.what = outcome::empty;
                    break;
                }
                if (x.own) {
                    b.merged.push_back(*x.own);
                }
            }
            if (n.count == 0) {
                b.what = outcome::empty;
            }
            break;
        }
        case MPC_TYPE_AND: {
            // Holds if every element succeeds on nothing, in which case the fold runs; the loop
            // overrides it at the first element that does not.
            b.what = n.count == 0 || own_fold(n.fn.fold) ? outcome::empty : outcome::unknown;
            for (int j = 0; j < n.count; ++j) {
                const behaviour x = of(kid(n, j));
                b.depth = std::max(b.depth, 1 + x.depth);
                if (x.what == outcome::unknown) {
                    b.what = outcome::unknown;
                    break;
                }
                b.merged.insert(b.merged.end(), x.merged.begin(), x.merged.end());
                if (x.what == outcome::fails) {
                    b.what = outcome::fails;
                    b.own = x.own;
                    // What the elements before it made is destroyed.
                    for (int i = 0; i < j; ++i) {
                        // A caller's destructor would be noticed if it were not called, so the
                        // failure cannot be taken as known.
                        if (!own_dtor(dtor_of(n, i))) {
                            b.what = outcome::unknown;
                        }
                    }
                    break;
                }
            }
            break;
        }
        default: fails(failure_item(unknown_kind_text)); break;
        }
        if (b.merged.size() > longest_error_list) {
            b.what = outcome::unknown;
        }
        // An unknown outcome carries no errors, so nothing half collected reaches a parent; the
        // depth is kept.
        if (b.what == outcome::unknown) {
            b.merged.clear();
            b.own.reset();
        }
        return b;
    }

    // The faster forms, where a node has their shape.
    // Expectations and mpcf_free applied, down to a character loop: the whole chain is the loop.
    void fuse_wrapped_loop(node& top) {
        // Walks down from top and writes to it only once the loop is found. An expectation sets
        // quiet and the outermost one gives the text; an applied mpcf_free sets drops. Any other
        // kind, a named parser below top, or 64 layers without a loop leaves top as it was.
        int layers = 0;
        bool drops = false;
        bool quiet = false;
        const char* expected = nullptr; // the outermost expectation's
        for (const node* n = &top; layers < 64; ++layers) {
            if (n->kind == MPC_TYPE_EXPECT) {
                quiet = true;
                expected = expected != nullptr ? expected : n->text;
            } else if (n->kind == MPC_TYPE_APPLY && n->fn.apply == &mpcf_free) {
                drops = true;
            } else {
                return;
            }
            const std::int32_t k = n->child;
            n = &at(k);
            if (n->retained) {
                return;
            }
            if (n->fast == fused::char_loop) {
                top.fast = fused::wrapped_loop;
                top.inner = k;
                top.text = expected;
                top.drops = drops;
                top.quiet = quiet;
                // For an expectation around a freed loop, layers is 1 on arrival, so two levels
                // are added to the loop's own.
                top.fast_depth = layers + 1 + n->fast_depth;
                return;
            }
        }
    }

    void fuse() {
        // Three passes, because parents usually come before their children: the wrapped loops need
        // the character loops already marked, and the dispatch tables need the classes of their
        // alternatives. A freed loop is looked at again even if it was marked as a skip, since the
        // wrapped loop replaces that form.
        for (std::size_t k = 0; k < n_; ++k) {
            fuse_one(static_cast<std::int32_t>(k));
        }
        for (std::size_t k = 0; k < n_; ++k) {
            node& n = g_.nodes[k];
            if ((n.kind == MPC_TYPE_EXPECT && n.fast == fused::none) ||
                (n.kind == MPC_TYPE_APPLY && n.fn.apply == &mpcf_free)) {
                fuse_wrapped_loop(n);
            }
        }
        for (std::size_t k = 0; k < n_; ++k) {
            if (g_.nodes[k].kind == MPC_TYPE_OR && g_.nodes[k].count >= 2) {
                dispatch_of(g_.nodes[k]);
            }
        }
    }

    // The kinds whose set alone decides a match. A satisfy test is missing because its predicate
    // has to be called.
    [[nodiscard]] bool is_char_test(const node& n) const {
        return n.kind == MPC_TYPE_ANY || n.kind == MPC_TYPE_CHAR || n.kind == MPC_TYPE_ONEOF ||
               n.kind == MPC_TYPE_NONEOF || n.kind == MPC_TYPE_RANGE;
    }

    // A class of characters: one-character tests, and alternatives and expectations of classes
    // (not named parsers). Under an expectation, which makes the only error, such a class is one
    // test of the next character: the bytes it takes, and the levels it goes down, or -1.
    [[nodiscard]] int char_class(std::int32_t root, byte_set& bytes) {
        // This bound also ends the walk when unnamed parsers form a cycle.
        constexpr int deepest_class = 64;
        std::vector<std::pair<std::int32_t, int>> todo{
            {root, 0}
        };
        int depth = 0;
        while (!todo.empty()) {
            const auto [k, level] = todo.back();
            todo.pop_back();
            const node& n = at(k);
            // The root itself may be named, but nothing below it may. After -1, bytes can hold
            // part of a class and must not be used.
            if (level > deepest_class || (n.retained && k != root)) {
                return -1;
            }
            depth = std::max(depth, level);
            if (is_char_test(n)) {
                bytes.add_all(g_.sets[static_cast<std::size_t>(n.set)]);
            } else if (n.kind == MPC_TYPE_EXPECT) {
                todo.emplace_back(n.child, level + 1);
            } else if (n.kind == MPC_TYPE_OR && n.count > 0) {
                for (int j = 0; j < n.count; ++j) {
                    todo.emplace_back(kid(n, j), level + 1);
                }
            } else {
                return -1;
            }
        }
        return depth;
    }

    // An expectation of a class of characters: its bytes and levels, or -1.
    [[nodiscard]] int expected_class(std::int32_t k, byte_set& bytes) {
        if (at(k).kind != MPC_TYPE_EXPECT) {
            return -1;
        }
        // One level more for the expectation itself. An expectation of an or of 'a' and a digit
        // range has depth 2: the or at 1, the tests at 2.
        const int depth = char_class(at(k).child, bytes);
        return depth < 0 ? -1 : depth + 1;
    }

    [[nodiscard]] std::int32_t set_of(const byte_set& s) {
        g_.sets.push_back(s);
        return static_cast<std::int32_t>(g_.sets.size() - 1);
    }

    // A text leaf's text: a subgraph whose output is its text, or a token (the text, then
    // something that consumes the blank after it and yields nothing to free). The node whose span
    // is the text, what follows it, and the levels covered.
    struct text_part {
        // A negative text means that the node is no text leaf; a negative skip means that nothing
        // follows the text.
        std::int32_t text = -1;
        std::int32_t skip = -1;
        int depth = 0;
    };
    [[nodiscard]] text_part text_of(std::int32_t y) {
        const node& n = at(y);
        const auto sy = static_cast<std::size_t>(y);
        // The whole node is the text, with nothing after it to skip.
        if (n.span_ok) {
            return {y, -1, height_[sy]};
        }
        if (!n.retained && n.pure && n.kind == MPC_TYPE_AND && n.count == 2 &&
            (n.fn.fold == &mpcf_fst || n.fn.fold == &mpcf_fst_free) && at(kid(n, 0)).span_ok &&
            at(kid(n, 1)).textual && frees_text(dtor_of(n, 0))) {
            // The first element is the text and the second is run just to move past what follows.
            // The fold keeps the first, so the second's output is never needed.
            return {kid(n, 0), kid(n, 1), height_[sy]};
        }
        return {};
    }

    // A sequence of the state and one more element, joined by mpcf_state_ast: the frame that the
    // leaf, ref and state_and forms are built on.
    [[nodiscard]] bool is_state_and(const node& n) const {
        return n.kind == MPC_TYPE_AND && n.count == 2 && n.fn.fold == &mpcf_state_ast &&
               g_.nodes[static_cast<std::size_t>(kid(n, 0))].kind == MPC_TYPE_STATE &&
               frees_text(dtor_of(n, 0));
    }

    // The elements of a sequence whose outputs its fold drops (the library's folds that keep one
    // element, or none): when they call nothing of the caller's, make only texts of the pool or
    // nothing, and are given up by the library's destructors, they run without outputs.
    void discard_of(node& n) {
        // Folds that keep no element also give -1, so the two of them are let through by name.
        const int keep = kept_element(n.fn.fold);
        if (keep < 0 && n.fn.fold != &mpcf_null && n.fn.fold != &mpcf_all_free) {
            return;
        }
        // The mask has 64 bits, so later elements run with their outputs as usual. With mpcf_snd
        // over a bracket, a body and a bracket, bits 0 and 2 are set, giving 5.
        for (int j = 0; j < n.count && j < 64; ++j) {
            const node& e = at(kid(n, j));
            if (j != keep && e.pure && e.textual && (j + 1 == n.count || own_dtor(dtor_of(n, j)))) {
                n.discarded |= std::uint64_t{1} << j;
            }
        }
    }

    // Picks at most one fast form per node, trying the most specific first. Dropped outputs are
    // marked separately, as they also help a sequence that gets no such form.
    void fuse_one(std::int32_t k) {
        node& n = at(k);
        if (n.kind == MPC_TYPE_AND) {
            discard_of(n);
        }
        if (n.kind == MPC_TYPE_EXPECT) {
            byte_set bytes;
            // A class has to be tried before a literal. An expectation that is neither stays
            // without a form here, and may still become a wrapped loop in the next pass of fuse().
            if (const int depth = expected_class(k, bytes); depth >= 0) {
                n.fast = fused::chars;
                n.set = set_of(bytes);
                n.fast_depth = depth;
            } else if (const node& t = at(n.child);
                       t.kind == MPC_TYPE_STRING && !t.retained && t.text_length > 0) {
                n.fast = fused::literal;
                n.fast_depth = 1;
            }
            return;
        }
        // A counted repetition is left out, since this loop has no bound on the number of items.
        if ((n.kind == MPC_TYPE_MANY || n.kind == MPC_TYPE_MANY1) && n.fn.fold == &mpcf_strfold &&
            frees_text(n.dtor)) {
            // The item is one test of a character: an expected class, or a bare test.
            byte_set bytes;
            int depth = expected_class(n.child, bytes);
            const char* item_error = depth >= 0 ? at(n.child).text : nullptr;
            if (depth < 0 && is_char_test(at(n.child))) {
                // Assigned and not added, because the failed attempt above may have left some
                // bytes behind.
                bytes = g_.sets[static_cast<std::size_t>(at(n.child).set)];
                depth = 0;
            }
            if (depth >= 0) {
                n.fast = fused::char_loop;
                n.set = set_of(bytes);
                // The error text of the item, or null for a bare test, which has none to give.
                n.text = item_error;
                // The item's level plus those inside it: 1 for a bare test, 2 for an expected
                // character.
                n.fast_depth = 1 + depth;
                return;
            }
        }
        // Subgraphs run without outputs still enter every level they would, so these two need
        // no check of the depth ahead.
        if (n.span_ok && !is_char_test(n) && n.kind != MPC_TYPE_STRING) {
            n.fast = fused::span;
            return;
        }
        // The output would be freed at once, so the child can run without making it. A named child
        // is excluded.
        if (n.kind == MPC_TYPE_APPLY && n.fn.apply == &mpcf_free && at(n.child).pure &&
            at(n.child).textual && !at(n.child).retained) {
            n.fast = fused::skip;
            return;
        }
        if (!is_state_and(n)) {
            return;
        }
        const std::int32_t body = kid(n, 1);
        // The leaf is tried before the reference, and the general form is the fallback. A call
        // that returns false has not changed n, so the next one starts from an untouched node.
        if (fuse_leaf(n, body) || fuse_ref(n, body)) {
            return;
        }
        n.fast = fused::state_and;
        n.inner = body;
        n.inner_depth = 1;
    }

    // state, then (a tag, then) a leaf of a text.
    [[nodiscard]] bool fuse_leaf(node& n, std::int32_t body) {
        std::int32_t b = body;
        const char* tag = nullptr;
        int levels = 1; // of the leaf's apply
        // The tag is optional; a named tagging parser is not looked through, and then fails the
        // test for a leaf below.
        if (const node& t = at(b); !t.retained && t.kind == MPC_TYPE_APPLY_TO &&
                                   t.fn.apply_to == &mpc_ast_apply_tag && t.text != nullptr) {
            tag = t.text;
            b = t.child;
            ++levels;
        }
        const node& leaf = at(b);
        if (leaf.retained || leaf.kind != MPC_TYPE_APPLY ||
            (leaf.fn.apply != &mpcf_str_ast && leaf.fn.apply != &mpcf_str_ast_compact)) {
            return false;
        }
        const text_part t = text_of(leaf.child);
        if (t.text < 0) {
            return false;
        }
        n.fast = fused::leaf;
        n.text = tag;
        n.compact = leaf.fn.apply == &mpcf_str_ast_compact;
        n.inner = t.text;
        n.skip = t.skip;
        // Counted from the sequence: a plain leaf's text is at level 2, the apply being at 1. With
        // a tag and a token it is 2 + 1 + 1 = 4.
        n.inner_depth = levels + 1 + (t.skip >= 0 ? 1 : 0); // the leaf's text, or the token's
        return true;
    }

    // state, root, (rule name, then) the parser referred to.
    [[nodiscard]] bool fuse_ref(node& n, std::int32_t body) {
        const node& root = at(body);
        if (root.retained || root.kind != MPC_TYPE_APPLY ||
            root.fn.apply != &mpc_ast_apply_add_root) {
            return false;
        }
        // The target may be of any kind and may be named, as it is run as a node of its own. Only
        // the layers above it have to be unnamed.
        std::int32_t target = root.child;
        const char* name = nullptr;
        int levels = 2; // of the parser referred to
        if (const node& t = at(target); !t.retained && t.kind == MPC_TYPE_APPLY_TO &&
                                        t.fn.apply_to == &mpc_ast_apply_add_tag &&
                                        t.text != nullptr) {
            name = t.text;
            target = t.child;
            ++levels;
        }
        n.fast = fused::ref;
        n.text = name;
        n.inner = target;
        // The root's apply is level 1, so the target is at 2, or at 3 below a rule name.
        n.inner_depth = levels;
        return true;
    }

    mpc_program& g_;
    builder& b_;
    std::size_t n_;
    // Levels below each node, filled by shape_of from the children up.
    std::vector<int> height_;
    // Marks nodes known to succeed without consuming; 0 also stands for not known.
    std::vector<char> zero_width_;
    std::vector<behaviour> behaviour_;
};

} // namespace
} // namespace mpc_impl

// Copies the graph and analyses it, in that order. The caller gets a program to release with
// mpc_program_delete, or null when memory runs out. A null p compiles to an undefined node.
mpc_program* mpc_compile(mpc_parser* p) {
    auto* g = new (std::nothrow) mpc_program;
    if (g == nullptr) {
        mpc_out_of_memory();
        return nullptr;
    }
    try {
        mpc_impl::builder b(*g);
        b.copy_graph(p);
        mpc_impl::analysis(*g, b).run();
    } catch (const std::bad_alloc&) {
        mpc_out_of_memory();
        // Whatever was built so far goes with the program, so a failed compile leaves nothing
        // behind.
        delete g;
        return nullptr;
    }
    return g;
}

// Texts and error lists held by the program end here, so pointers taken from them must not be used
// afterwards. Null is allowed.
void mpc_program_delete(mpc_program* g) {
    delete g;
}
