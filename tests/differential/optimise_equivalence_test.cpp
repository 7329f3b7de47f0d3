// An optimised copy of a parser must parse every input exactly as the original does. The parsers
// are generated in the shapes the regex and grammar compilers build: two-element sequences
// chained from a neutral start, two-element alternatives nested to either side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "mpc_internal.h"
#include "raii.h"

namespace {

// A small deterministic generator, so every run checks the same parsers.
class gen {
  public:
    explicit gen(std::uint32_t seed) : s_(seed) {}
    int below(int n) {
        s_ = s_ * 1103515245u + 12345u;
        return static_cast<int>((s_ >> 16) % static_cast<std::uint32_t>(n));
    }

  private:
    std::uint32_t s_;
};

constexpr mpc_dtor_fn heap_free = ::free;

// --- Tree parsers, as the grammar compiler builds them ---------------------------------------

mpc_parser* tree_leaf(gen& g) {
    static const char letters[] = "abc";
    switch (g.below(5)) {
    case 0: return mpca_tag(mpc_apply(mpc_any(), mpcf_str_ast), "regex");
    case 1: return mpca_tag(mpc_apply(mpc_string("ab"), mpcf_str_ast), "string");
    case 2:
        return mpca_state(mpca_tag(mpc_apply(mpc_char(letters[g.below(3)]), mpcf_str_ast), "char"));
    default: return mpca_tag(mpc_apply(mpc_char(letters[g.below(3)]), mpcf_str_ast), "char");
    }
}

mpc_parser* tree_any(gen& g, int depth, mpc_parser* const* shared);

// Parsers that always yield a tree when they match. Tree folding regroups freely as long as a
// sequence yields at least two trees, so every generated sequence holds two of these.
mpc_parser* tree_solid(gen& g, int depth, mpc_parser* const* shared) {
    if (depth == 0 || g.below(4) == 0) {
        return g.below(6) == 0 ? shared[g.below(2)] : tree_leaf(g);
    }
    static const char* const names[] = {"expr", "term", "item"};
    switch (g.below(6)) {
    case 0:
    case 1: {
        const int k = 2 + g.below(3);
        const int offset = g.below(k);
        std::vector<mpc_parser*> xs;
        for (int i = 0; i < k; i++) {
            const bool solid = (i + offset) % k < 2;
            xs.push_back(solid ? tree_solid(g, depth - 1, shared) : tree_any(g, depth - 1, shared));
        }
        if (g.below(3) == 0) {
            mpc_parser* acc = xs.back();
            for (int i = k - 2; i >= 0; i--) {
                acc = mpca_and(2, xs[static_cast<std::size_t>(i)], acc);
            }
            return acc;
        }
        mpc_parser* acc = mpca_and(2, mpc_pass(), xs[0]);
        for (int i = 1; i < k; i++) {
            acc = mpca_and(2, acc, xs[static_cast<std::size_t>(i)]);
        }
        return acc;
    }
    case 2: {
        const int k = 2 + g.below(3);
        const bool to_right = g.below(2) == 0;
        mpc_parser* acc = tree_solid(g, depth - 1, shared);
        for (int i = 1; i < k; i++) {
            mpc_parser* x = tree_solid(g, depth - 1, shared);
            acc = to_right ? mpca_or(2, x, acc) : mpca_or(2, acc, x);
        }
        return acc;
    }
    case 3: {
        const char* name = names[g.below(3)];
        mpc_parser* x = tree_solid(g, depth - 1, shared);
        return g.below(2) == 0 ? mpca_root(mpca_add_tag(x, name))
                               : mpca_add_tag(mpca_root(x), name);
    }
    case 4: return mpca_many1(tree_solid(g, depth - 1, shared));
    default: return mpca_count(2, tree_solid(g, depth - 1, shared));
    }
}

// Any tree parser, including those that may yield nothing.
mpc_parser* tree_any(gen& g, int depth, mpc_parser* const* shared) {
    switch (g.below(5)) {
    case 0: return mpca_maybe(tree_solid(g, depth, shared));
    case 1: return mpca_many(tree_solid(g, depth, shared));
    case 2: return mpca_not(tree_leaf(g));
    default: return tree_solid(g, depth, shared);
    }
}

// --- Text parsers, as the regex compiler builds them -------------------------------------------

mpc_parser* text_any(gen& g, int depth) {
    if (depth == 0 || g.below(4) == 0) {
        switch (g.below(4)) {
        case 0: return mpc_any();
        case 1: return mpc_range('a', 'b');
        case 2: return mpc_oneof("bc");
        default: return mpc_char("abc"[g.below(3)]);
        }
    }
    switch (g.below(7)) {
    case 0:
    case 1: {
        const int k = 1 + g.below(4);
        mpc_parser* acc =
            mpc_and(2, mpcf_strfold, mpc_lift(mpcf_ctor_str), text_any(g, depth - 1), heap_free);
        for (int i = 1; i < k; i++) {
            acc = mpc_and(2, mpcf_strfold, acc, text_any(g, depth - 1), heap_free);
        }
        return acc;
    }
    case 2: {
        const int k = 2 + g.below(3);
        const bool to_right = g.below(2) == 0;
        mpc_parser* acc = text_any(g, depth - 1);
        for (int i = 1; i < k; i++) {
            mpc_parser* x = text_any(g, depth - 1);
            acc = to_right ? mpc_or(2, x, acc) : mpc_or(2, acc, x);
        }
        return acc;
    }
    case 3: return mpc_many(mpcf_strfold, text_any(g, depth - 1));
    case 4: return mpc_many1(mpcf_strfold, text_any(g, depth - 1));
    case 5: return mpc_maybe_lift(text_any(g, depth - 1), mpcf_ctor_str);
    default: return mpc_count(2, mpcf_strfold, text_any(g, depth - 1), heap_free);
    }
}

// --- Parsers that may fail after consuming input, where a failure is carried on from -------------
//
// A count that falls short, a predictive parser and a check that refuses what its child matched
// stand as the single item of a sequence (which gives their input back) inside an alternative, a
// repetition or an option, which carry on after the failure.

// Refuses a tree whose first leaf is a 'c'.
int first_leaf_not_c(mpc_val** x) {
    const auto* a = static_cast<const mpc_ast*>(*x);
    if (a == nullptr) {
        return 1;
    }
    while (a->child_count > 0) {
        a = a->children[0];
    }
    return std::strcmp(a->contents, "c") != 0 ? 1 : 0;
}

int even_length(mpc_val** x) {
    return std::strlen(static_cast<const char*>(*x)) % 2 == 0 ? 1 : 0;
}

// shared[2] is a rule that may fail after consuming input.
mpc_parser* tree_carried(gen& g, int depth, mpc_parser* const* shared) {
    if (depth == 0 || g.below(5) == 0) {
        return tree_solid(g, depth, shared);
    }
    mpc_parser* x = tree_carried(g, depth - 1, shared);
    mpc_parser* falls_short = nullptr;
    switch (g.below(5)) {
    case 0:
    case 1: falls_short = mpca_count(2, x); break;
    case 2: falls_short = mpc_predictive(x); break;
    case 3: falls_short = mpc_check(x, mpcf_ast_delete, first_leaf_not_c, "refused"); break;
    default: falls_short = mpca_or(2, shared[2], x); break;
    }
    mpc_parser* item = mpca_and(2, mpc_pass(), falls_short);
    switch (g.below(5)) {
    case 0: return mpca_or(2, item, tree_carried(g, depth - 1, shared));
    case 1: return mpca_or(2, tree_carried(g, depth - 1, shared), item);
    case 2: return mpca_many(item);
    case 3: return mpca_many1(item);
    default:
        return mpca_and(2, mpca_and(2, mpc_pass(), mpca_maybe(item)), tree_solid(g, 0, shared));
    }
}

mpc_parser* text_carried(gen& g, int depth) {
    if (depth == 0 || g.below(5) == 0) {
        return text_any(g, depth);
    }
    mpc_parser* x = text_carried(g, depth - 1);
    mpc_parser* falls_short = nullptr;
    switch (g.below(4)) {
    case 0:
    case 1: falls_short = mpc_count(2, mpcf_strfold, x, heap_free); break;
    case 2: falls_short = mpc_predictive(x); break;
    default: falls_short = mpc_check(x, heap_free, even_length, "odd"); break;
    }
    mpc_parser* item = mpc_and(2, mpcf_strfold, mpc_lift(mpcf_ctor_str), falls_short, heap_free);
    switch (g.below(5)) {
    case 0: return mpc_or(2, item, text_carried(g, depth - 1));
    case 1: return mpc_or(2, text_carried(g, depth - 1), item);
    case 2: return mpc_many(mpcf_strfold, item);
    case 3: return mpc_many1(mpcf_strfold, item);
    default:
        return mpc_and(
            2, mpcf_strfold, mpc_maybe_lift(item, mpcf_ctor_str), text_any(g, 0), heap_free);
    }
}

// --- Long chains, spliced into one another at both ends
// --------------------------------------------

mpc_parser* chain_any(gen& g, int depth, mpc_parser* const* shared);

// A sequence or alternatives of k items, nested to the left, to the right or in the middle.
template <class Pair>
mpc_parser* nested(gen& g, int k, int depth, mpc_parser* const* shared, Pair pair) {
    mpc_parser* acc = chain_any(g, depth - 1, shared);
    const int way = g.below(3);
    for (int i = 1; i < k; i++) {
        mpc_parser* x = chain_any(g, depth - 1, shared);
        acc = way == 0 || (way == 2 && g.below(2) == 0) ? pair(acc, x) : pair(x, acc);
    }
    return acc;
}

// Chains of up to 40 two-element steps of every shape the rules meet: alternatives, text and tree
// sequences from their neutral starts or without them, one-element and empty ones, shared rules.
// Texts and trees are mixed, so these parsers are for comparing graphs, not for running.
mpc_parser* chain_any(gen& g, int depth, mpc_parser* const* shared) {
    if (depth == 0 || g.below(5) == 0) {
        switch (g.below(8)) {
        case 0: return shared[g.below(2)];
        case 1: return mpc_pass();
        case 2: return mpc_lift(mpcf_ctor_str);
        case 3: return g.below(2) == 0 ? mpc_or(0) : mpc_and(0, mpcf_strfold);
        default: return mpc_char("abc"[g.below(3)]);
        }
    }
    const int k = 1 + g.below(40);
    switch (g.below(8)) {
    case 0:
    case 1:
        return nested(
            g, k, depth, shared, [](mpc_parser* a, mpc_parser* b) { return mpc_or(2, a, b); });
    case 2:
        return nested(g, k, depth, shared, [](mpc_parser* a, mpc_parser* b) {
            return mpc_and(2, mpcf_strfold, a, b, heap_free);
        });
    case 3:
        return nested(
            g, k, depth, shared, [](mpc_parser* a, mpc_parser* b) { return mpca_and(2, a, b); });
    case 4: { // from a neutral start, as the compilers build sequences
        const bool tree = g.below(2) == 0;
        mpc_parser* acc = tree ? mpc_pass() : mpc_lift(mpcf_ctor_str);
        for (int i = 0; i < k; i++) {
            mpc_parser* x = chain_any(g, depth - 1, shared);
            acc = tree ? mpca_and(2, acc, x) : mpc_and(2, mpcf_strfold, acc, x, heap_free);
        }
        return acc;
    }
    case 5: { // one element, or three with the chain in any place
        mpc_parser* x = chain_any(g, depth - 1, shared);
        switch (g.below(4)) {
        case 0: return mpc_or(1, x);
        case 1: return mpc_and(1, mpcf_strfold, x);
        case 2: return mpca_or(3, x, mpc_char('c'), chain_any(g, depth - 1, shared));
        default: return mpca_and(3, mpc_char('c'), x, chain_any(g, depth - 1, shared));
        }
    }
    case 6: return mpc_many(mpcf_strfold, chain_any(g, depth - 1, shared));
    default: return mpc_predictive(chain_any(g, depth - 1, shared));
    }
}

// --- The rules applied one at a time ------------------------------------------------------------
//
// The optimiser's rules applied as written: a call per parser, children first, then the first
// rule that applies to the parser, again and again, each splice making new arrays. The optimiser
// takes other ways to be fast on long chains; the graphs it makes must be these, record for record.
namespace reference {

bool may_fail_after_consuming(const mpc_parser* p) {
    if (p == nullptr) {
        return false;
    }
    if (p->retained != 0) {
        return true;
    }
    switch (p->type) {
    case MPC_TYPE_PREDICTIVE:
    case MPC_TYPE_CHECK:
    case MPC_TYPE_CHECK_WITH: return true;
    case MPC_TYPE_EXPECT: return may_fail_after_consuming(p->data.expect.parser);
    case MPC_TYPE_APPLY: return may_fail_after_consuming(p->data.apply.parser);
    case MPC_TYPE_APPLY_TO: return may_fail_after_consuming(p->data.apply_to.parser);
    case MPC_TYPE_MANY1: return may_fail_after_consuming(p->data.repeat.parser);
    case MPC_TYPE_OR:
        for (int k = 0; k < p->data.or_.count; k++) {
            if (may_fail_after_consuming(p->data.or_.parsers[k])) {
                return true;
            }
        }
        return false;
    default: return false;
    }
}

bool unretained_of(const mpc_parser* q, mpc_kind kind) {
    return q != nullptr && q->retained == 0 && q->type == kind;
}

bool spliceable(const mpc_parser* p, const mpc_parser* q) {
    if (!unretained_of(q, p->type)) {
        return false;
    }
    return p->type == MPC_TYPE_OR
               ? q->data.or_.count > 0
               : q->data.and_.fold == p->data.and_.fold && q->data.and_.count > 0;
}

// p's first or last element q replaced by q's elements, in new arrays.
void splice(mpc_parser* p, bool at_front, mpc_dtor_fn dtor) {
    const bool sequence = p->type == MPC_TYPE_AND;
    int& n = sequence ? p->data.and_.count : p->data.or_.count;
    mpc_parser**& ps = sequence ? p->data.and_.parsers : p->data.or_.parsers;
    mpc_parser* q = at_front ? ps[0] : ps[n - 1];
    const int m = sequence ? q->data.and_.count : q->data.or_.count;
    mpc_parser** qs = sequence ? q->data.and_.parsers : q->data.or_.parsers;
    std::vector<mpc_parser*> joined;
    if (at_front) {
        joined.assign(qs, qs + m);
        joined.insert(joined.end(), ps + 1, ps + n);
    } else {
        joined.assign(ps, ps + n - 1);
        joined.insert(joined.end(), qs, qs + m);
    }
    auto* fresh = static_cast<mpc_parser**>(std::malloc(sizeof(mpc_parser*) * joined.size()));
    std::copy(joined.begin(), joined.end(), fresh);
    std::free(ps);
    ps = fresh;
    n = static_cast<int>(joined.size());
    if (sequence) {
        std::free(p->data.and_.dtors);
        p->data.and_.dtors = nullptr;
        if (n > 1) {
            p->data.and_.dtors = static_cast<mpc_dtor_fn*>(
                std::malloc(sizeof(mpc_dtor_fn) * static_cast<std::size_t>(n - 1)));
            std::fill(p->data.and_.dtors, p->data.and_.dtors + n - 1, dtor);
        }
        std::free(q->data.and_.parsers);
        std::free(q->data.and_.dtors);
    } else {
        std::free(q->data.or_.parsers);
    }
    std::free(q->name);
    std::free(q);
}

void become_second(mpc_parser* p) {
    mpc_parser* first = p->data.and_.parsers[0];
    mpc_parser* q = p->data.and_.parsers[1];
    mpc_delete(first);
    std::free(p->data.and_.parsers);
    std::free(p->data.and_.dtors);
    p->type = q->type;
    p->data = q->data;
    std::free(q->name);
    std::free(q);
}

bool rewrite_once(mpc_parser* p) {
    if (p->type == MPC_TYPE_OR) {
        const mpc_data_or& d = p->data.or_;
        if (d.count == 0) {
            return false;
        }
        if (spliceable(p, d.parsers[d.count - 1])) {
            splice(p, false, nullptr);
            return true;
        }
        if (spliceable(p, d.parsers[0])) {
            splice(p, true, nullptr);
            return true;
        }
        return false;
    }
    if (p->type != MPC_TYPE_AND || p->data.and_.count == 0) {
        return false;
    }
    const mpc_data_and& d = p->data.and_;
    const bool tree = d.fold == mpcf_fold_ast;
    if (!tree && d.fold != mpcf_strfold) {
        return false;
    }
    const mpc_parser* first = d.parsers[0];
    const bool neutral =
        tree ? unretained_of(first, MPC_TYPE_PASS)
             : unretained_of(first, MPC_TYPE_LIFT) && first->data.lift.ctor == mpcf_ctor_str;
    if (d.count == 2 && neutral && d.parsers[1]->retained == 0 &&
        !may_fail_after_consuming(d.parsers[1])) {
        become_second(p);
        return true;
    }
    const mpc_dtor_fn dtor = tree ? mpcf_ast_delete : heap_free;
    if (spliceable(p, d.parsers[0])) {
        splice(p, true, dtor);
        return true;
    }
    if (spliceable(p, d.parsers[d.count - 1])) {
        splice(p, false, dtor);
        return true;
    }
    return false;
}

void optimise(mpc_parser* p, bool force) {
    if (p == nullptr || (p->retained != 0 && !force)) {
        return;
    }
    for (mpc_parser* c : mpc_children(p)) {
        optimise(c, false);
    }
    while (rewrite_once(p)) {
    }
}

} // namespace reference

// Every field of the graph, functions by address; named parsers by name only.
void dump(const mpc_parser* p, std::string& out, bool top = true) {
    char buf[64];
    if (p == nullptr) {
        out += "null";
        return;
    }
    if (p->retained != 0 && !top) {
        out += std::string("<") + p->name + ">";
        return;
    }
    std::snprintf(buf, sizeof buf, "{%d", static_cast<int>(p->type));
    out += buf;
    const mpc_pdata& d = p->data;
    const auto fn = [&](const void* f) {
        std::snprintf(buf, sizeof buf, " %p", f);
        out += buf;
    };
    switch (p->type) {
    case MPC_TYPE_LIFT: fn(reinterpret_cast<const void*>(d.lift.ctor)); break;
    case MPC_TYPE_EXPECT: out += std::string(" ") + d.expect.expected; break;
    case MPC_TYPE_CHAR: out += std::string(" ") + d.char_.ch; break;
    case MPC_TYPE_AND:
        fn(reinterpret_cast<const void*>(d.and_.fold));
        for (int k = 0; k + 1 < d.and_.count; k++) {
            fn(reinterpret_cast<const void*>(d.and_.dtors[k]));
        }
        break;
    case MPC_TYPE_MANY:
    case MPC_TYPE_MANY1:
    case MPC_TYPE_COUNT:
        std::snprintf(buf, sizeof buf, " %d", d.repeat.count);
        out += buf;
        fn(reinterpret_cast<const void*>(d.repeat.fold));
        fn(reinterpret_cast<const void*>(d.repeat.dtor));
        break;
    default: break;
    }
    std::snprintf(buf, sizeof buf, " n=%zu", mpc_children(const_cast<mpc_parser*>(p)).size());
    out += buf;
    for (const mpc_parser* c : mpc_children(const_cast<mpc_parser*>(p))) {
        out += " ";
        dump(c, out, false);
    }
    out += "}";
}

std::string dumped(const mpc_parser* p) {
    std::string out;
    dump(p, out);
    return out;
}

// --- Running both -------------------------------------------------------------------------------

std::vector<std::string> all_inputs() {
    std::vector<std::string> out{""};
    std::size_t from = 0;
    for (int len = 1; len <= 4; len++) {
        const std::size_t to = out.size();
        for (std::size_t k = from; k < to; k++) {
            for (char c : std::string("abc")) {
                out.push_back(out[k] + c);
            }
        }
        from = to;
    }
    return out;
}

std::string printed(mpc_parser* p) {
    return capture_stdout([&] { mpc_print(p); });
}

enum class output_kind { tree, text };

// Parses input with both parsers and checks that they agree: the same success, equal outputs,
// the same error text.
void expect_same(mpc_parser* original,
                 mpc_parser* optimised,
                 const std::string& input,
                 output_kind kind) {
    SCOPED_TRACE("input \"" + input + "\"");
    mpc_result a;
    mpc_result b;
    const int ok_a = mpc_parse("<in>", input.c_str(), original, &a);
    const int ok_b = mpc_parse("<in>", input.c_str(), optimised, &b);
    EXPECT_EQ(ok_a, ok_b);
    auto release = [&](int ok, mpc_result& r) {
        if (ok == 0) {
            mpc_err_delete(r.error);
        } else if (kind == output_kind::tree) {
            mpc_ast_delete(static_cast<mpc_ast*>(r.output));
        } else {
            std::free(r.output);
        }
    };
    if (ok_a != 0 && ok_b != 0) {
        if (kind == output_kind::tree) {
            auto* ta = static_cast<mpc_ast*>(a.output);
            auto* tb = static_cast<mpc_ast*>(b.output);
            ASSERT_EQ(ta == nullptr, tb == nullptr);
            if (ta != nullptr) {
                EXPECT_EQ(mpc_ast_eq(ta, tb), 1) << capture_stdout([&] {
                    mpc_ast_print(ta);
                    mpc_ast_print(tb);
                });
            }
        } else {
            EXPECT_STREQ(static_cast<char*>(a.output), static_cast<char*>(b.output));
        }
    } else if (ok_a == 0 && ok_b == 0) {
        cstr_ptr ea{mpc_err_string(a.error)};
        cstr_ptr eb{mpc_err_string(b.error)};
        EXPECT_STREQ(ea.get(), eb.get());
    }
    release(ok_a, a);
    release(ok_b, b);
}

struct totals {
    int before = 0;
    int after = 0;
};

// Without an output kind the parsers mix texts and trees, which is only for comparing graphs:
// they are not run.
void check_family(mpc_parser* (*make)(gen&, mpc_parser* const*),
                  mpc_parser* const* shared,
                  std::optional<output_kind> kind,
                  std::uint32_t seed = 0x5eed) {
    const std::vector<std::string> inputs = all_inputs();
    gen g(seed);
    totals t;
    for (int n = 0; n < 120; n++) {
        mpc_parser* made = make(g, shared);
        while (made->retained != 0) { // a shared rule itself is not ours to copy or delete
            made = make(g, shared);
        }
        parser_ptr original{made};
        const std::string shape = printed(original.get());
        SCOPED_TRACE("parser " + std::to_string(n) + ": " + shape);
        parser_ptr optimised{mpc_copy(original.get())};
        mpc_optimise(optimised.get());
        EXPECT_EQ(printed(original.get()), shape); // the copy shares nothing it may rewrite
        parser_ptr by_the_rules{mpc_copy(original.get())};
        reference::optimise(by_the_rules.get(), true);
        EXPECT_EQ(dumped(optimised.get()), dumped(by_the_rules.get()));
        const int before = mpc_nodecount_unretained(original.get(), 1);
        const int after = mpc_nodecount_unretained(optimised.get(), 1);
        EXPECT_LE(after, before);
        t.before += before;
        t.after += after;
        for (std::size_t k = 0; kind.has_value() && k < inputs.size(); k++) {
            expect_same(original.get(), optimised.get(), inputs[k], *kind);
        }
    }
    // The generated shapes give the optimiser plenty to do.
    EXPECT_LT(t.after * 10, t.before * 9);
}

} // namespace

TEST(OptimiseEquivalence, TreeParsers) {
    // Shared rules an alternative chain or a sequence may end in; they must be left as they are.
    named_parsers rules{"word", "pair"};
    auto leaf = [](char c) { return mpca_tag(mpc_apply(mpc_char(c), mpcf_str_ast), "char"); };
    mpc_define(
        rules[0],
        mpca_or(
            2,
            leaf('a'),
            mpca_or(2, leaf('c'), mpca_tag(mpc_apply(mpc_string("ba"), mpcf_str_ast), "string"))));
    mpc_define(rules[1], mpca_and(2, leaf('b'), mpca_and(2, leaf('a'), mpca_maybe(leaf('c')))));
    const std::string word_shape = printed(rules[0]);
    const std::string pair_shape = printed(rules[1]);
    mpc_parser* const shared[2] = {rules[0], rules[1]};
    check_family(
        [](gen& g, mpc_parser* const* s) { return tree_any(g, 3, s); }, shared, output_kind::tree);
    EXPECT_EQ(printed(rules[0]), word_shape);
    EXPECT_EQ(printed(rules[1]), pair_shape);
}

TEST(OptimiseEquivalence, TextParsers) {
    check_family(
        [](gen& g, mpc_parser* const*) { return text_any(g, 3); }, nullptr, output_kind::text);
}

TEST(OptimiseEquivalence, TreeParsersThatFailAfterConsuming) {
    named_parsers rules{"word", "pair", "committed"};
    auto leaf = [](char c) { return mpca_tag(mpc_apply(mpc_char(c), mpcf_str_ast), "char"); };
    mpc_define(rules[0], mpca_or(2, leaf('a'), leaf('c')));
    mpc_define(rules[1], mpca_and(2, leaf('b'), leaf('a')));
    // Consumes the 'a' of "ac" and fails there.
    mpc_define(rules[2], mpc_predictive(mpca_and(2, leaf('a'), leaf('b'))));
    mpc_parser* const shared[3] = {rules[0], rules[1], rules[2]};
    check_family([](gen& g, mpc_parser* const* s) { return tree_carried(g, 3, s); },
                 shared,
                 output_kind::tree,
                 0xc0de);
}

TEST(OptimiseEquivalence, TextParsersThatFailAfterConsuming) {
    check_family([](gen& g, mpc_parser* const*) { return text_carried(g, 3); },
                 nullptr,
                 output_kind::text,
                 0xc0de);
}

TEST(OptimiseEquivalence, LongChainsSplicedAtBothEnds) {
    named_parsers rules{"word", "pair"};
    mpc_define(rules[0], mpc_or(2, mpc_char('a'), mpc_string("bc")));
    mpc_define(rules[1], mpc_and(2, mpcf_strfold, mpc_char('b'), mpc_char('a'), heap_free));
    mpc_parser* const shared[2] = {rules[0], rules[1]};
    check_family([](gen& g, mpc_parser* const* s) { return chain_any(g, 3, s); },
                 shared,
                 std::nullopt,
                 0xfeed);
}
