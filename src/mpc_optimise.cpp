// The optimiser flattens the nested two-element or/and chains the regex and grammar compilers
// build; the node count measures a parser graph.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "mpc_internal.h"

namespace {

[[nodiscard]] bool unretained(const mpc_parser* p) {
    return p != nullptr && p->retained == 0;
}

[[nodiscard]] bool is_unretained(const mpc_parser* p, mpc_kind kind) {
    return unretained(p) && p->type == kind;
}

[[nodiscard]] bool is_and_folded_by(const mpc_parser* p, mpc_fold_fn fold) {
    return p->type == MPC_TYPE_AND && p->data.and_.fold == fold;
}

// No array for no entries, as the constructors do.
template <class T>
[[nodiscard]] T* alloc_array(int n) {
    return n > 0 ? static_cast<T*>(mpc_heap_malloc(sizeof(T) * static_cast<std::size_t>(n)))
                 : nullptr;
}

// The single child of the one-child kinds, or null.
[[nodiscard]] mpc_parser** only_child(mpc_parser* p) {
    switch (p->type) {
    case MPC_TYPE_EXPECT: return &p->data.expect.parser;
    case MPC_TYPE_APPLY: return &p->data.apply.parser;
    case MPC_TYPE_APPLY_TO: return &p->data.apply_to.parser;
    case MPC_TYPE_CHECK: return &p->data.check.parser;
    case MPC_TYPE_CHECK_WITH: return &p->data.check_with.parser;
    case MPC_TYPE_PREDICTIVE: return &p->data.predictive.parser;
    case MPC_TYPE_NOT:
    case MPC_TYPE_MAYBE: return &p->data.not_.parser;
    case MPC_TYPE_MANY:
    case MPC_TYPE_MANY1:
    case MPC_TYPE_COUNT: return &p->data.repeat.parser;
    case MPC_TYPE_UNDEFINED:
    case MPC_TYPE_PASS:
    case MPC_TYPE_FAIL:
    case MPC_TYPE_LIFT:
    case MPC_TYPE_LIFT_VAL:
    case MPC_TYPE_ANCHOR:
    case MPC_TYPE_STATE:
    case MPC_TYPE_ANY:
    case MPC_TYPE_CHAR:
    case MPC_TYPE_ONEOF:
    case MPC_TYPE_NONEOF:
    case MPC_TYPE_RANGE:
    case MPC_TYPE_SATISFY:
    case MPC_TYPE_STRING:
    case MPC_TYPE_OR:
    case MPC_TYPE_AND:
    case MPC_TYPE_SOI:
    case MPC_TYPE_EOI: return nullptr;
    }
    return nullptr;
}

// Whether p, run with backtracking, may fail having moved the input on. A sequence around such a
// parser gives that input back, so the sequence must stay. Shared parsers may be redefined after
// this, so they are taken to be able to.
[[nodiscard]] bool may_fail_after_consuming(const mpc_parser* p) {
    if (p == nullptr) {
        return false;
    }
    if (p->retained != 0) {
        return true;
    }
    switch (p->type) {
    case MPC_TYPE_PREDICTIVE: // commits to what its child consumed
    case MPC_TYPE_CHECK:      // may refuse what its child consumed
    case MPC_TYPE_CHECK_WITH: return true;
    case MPC_TYPE_EXPECT: return may_fail_after_consuming(p->data.expect.parser);
    case MPC_TYPE_APPLY: return may_fail_after_consuming(p->data.apply.parser);
    case MPC_TYPE_APPLY_TO: return may_fail_after_consuming(p->data.apply_to.parser);
    case MPC_TYPE_MANY1: return may_fail_after_consuming(p->data.repeat.parser);
    case MPC_TYPE_OR:
        return std::any_of(
            p->data.or_.parsers, p->data.or_.parsers + p->data.or_.count, may_fail_after_consuming);
    case MPC_TYPE_NOT:   // fails only where its child matched, and gives that input back
    case MPC_TYPE_MAYBE: // never fails
    case MPC_TYPE_MANY:  // never fails
    case MPC_TYPE_COUNT: // gives its input back
    case MPC_TYPE_AND:   // gives its input back
    case MPC_TYPE_STRING:
    case MPC_TYPE_UNDEFINED:
    case MPC_TYPE_PASS:
    case MPC_TYPE_FAIL:
    case MPC_TYPE_LIFT:
    case MPC_TYPE_LIFT_VAL:
    case MPC_TYPE_ANCHOR:
    case MPC_TYPE_STATE:
    case MPC_TYPE_ANY:
    case MPC_TYPE_CHAR:
    case MPC_TYPE_ONEOF:
    case MPC_TYPE_NONEOF:
    case MPC_TYPE_RANGE:
    case MPC_TYPE_SATISFY:
    case MPC_TYPE_SOI:
    case MPC_TYPE_EOI: return false;
    }
    return false;
}

// A two-element sequence whose first element yields what the fold ignores: it can give way to
// its second element q, unless q may fail after consuming input.
[[nodiscard]] bool can_become_second(const mpc_parser* q) {
    return unretained(q) && !may_fail_after_consuming(q);
}

// q's arrays, name and record go; its children have been moved into another parser.
void free_spliced(mpc_parser* q) {
    if (q->type == MPC_TYPE_OR) {
        std::free(q->data.or_.parsers);
    } else {
        std::free(q->data.and_.parsers);
        std::free(q->data.and_.dtors);
    }
    std::free(q->name);
    std::free(q);
}

// p's n children with the one at the front (at_front) or at the back replaced by q's m children.
mpc_parser** spliced_children(mpc_parser** outer, int n, mpc_parser** inner, int m, bool at_front) {
    auto** parsers = alloc_array<mpc_parser*>(n + m - 1);
    if (parsers == nullptr) {
        return nullptr;
    }
    mpc_parser** out = parsers;
    if (at_front) {
        out = std::copy(inner, inner + m, out);
        std::copy(outer + 1, outer + n, out);
    } else {
        out = std::copy(outer, outer + n - 1, out);
        std::copy(inner, inner + m, out);
    }
    return parsers;
}

// Replaces p's alternatives by those of its first (at_front) or last alternative q. Without the
// memory for it p stays as it is, which matches the same: false.
[[nodiscard]] bool splice_or(mpc_parser* p, bool at_front) {
    mpc_data_or& d = p->data.or_;
    const int n = d.count;
    mpc_parser* q = at_front ? d.parsers[0] : d.parsers[n - 1];
    const int m = q->data.or_.count;
    mpc_parser** parsers = spliced_children(d.parsers, n, q->data.or_.parsers, m, at_front);
    if (parsers == nullptr) {
        return false;
    }
    std::free(d.parsers);
    d.parsers = parsers;
    d.count = n + m - 1;
    free_spliced(q);
    return true;
}

// As splice_or for sequences; every destructor of the merged sequence becomes dtor.
[[nodiscard]] bool splice_and(mpc_parser* p, bool at_front, mpc_dtor_fn dtor) {
    mpc_data_and& d = p->data.and_;
    const int n = d.count;
    mpc_parser* q = at_front ? d.parsers[0] : d.parsers[n - 1];
    const int m = q->data.and_.count;
    mpc_parser** parsers = spliced_children(d.parsers, n, q->data.and_.parsers, m, at_front);
    auto* dtors = alloc_array<mpc_dtor_fn>(n + m - 2);
    if (parsers == nullptr || (dtors == nullptr && n + m - 2 > 0)) {
        std::free(parsers);
        std::free(dtors);
        return false;
    }
    for (int j = 0; j < n + m - 2; j++) {
        dtors[j] = dtor;
    }
    std::free(d.parsers);
    std::free(d.dtors);
    d.parsers = parsers;
    d.dtors = dtors;
    d.count = n + m - 1;
    free_spliced(q);
    return true;
}

// p, a two-element sequence with a neutral first element, takes over its second element q.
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

// The first or last element, when it can be spliced into p: an unretained parser of p's kind
// (for sequences, folded like p) with at least one element. An empty or/and is left in place,
// as it succeeds where splicing in nothing would change what p matches.
[[nodiscard]] bool spliceable(const mpc_parser* p, const mpc_parser* q) {
    if (!is_unretained(q, p->type)) {
        return false;
    }
    if (p->type == MPC_TYPE_OR) {
        return q->data.or_.count > 0;
    }
    return q->data.and_.fold == p->data.and_.fold && q->data.and_.count > 0;
}

// One rewrite of p; false when no rule applies.
[[nodiscard]] bool rewrite_once(mpc_parser* p) {
    if (p->type == MPC_TYPE_OR) {
        const mpc_data_or& d = p->data.or_;
        if (d.count == 0) {
            return false;
        }
        if (spliceable(p, d.parsers[d.count - 1])) {
            return splice_or(p, false);
        }
        if (spliceable(p, d.parsers[0])) {
            return splice_or(p, true);
        }
        return false;
    }
    if (p->type != MPC_TYPE_AND || p->data.and_.count == 0) {
        return false;
    }
    const mpc_data_and& d = p->data.and_;
    const int n = d.count;
    if (is_and_folded_by(p, mpcf_fold_ast)) {
        if (n == 2 && is_unretained(d.parsers[0], MPC_TYPE_PASS) &&
            can_become_second(d.parsers[1])) {
            become_second(p);
            return true;
        }
        if (spliceable(p, d.parsers[0])) {
            return splice_and(p, true, mpcf_ast_delete);
        }
        if (spliceable(p, d.parsers[n - 1])) {
            return splice_and(p, false, mpcf_ast_delete);
        }
        return false;
    }
    if (is_and_folded_by(p, mpcf_strfold)) {
        if (n == 2 && is_unretained(d.parsers[0], MPC_TYPE_LIFT) &&
            d.parsers[0]->data.lift.ctor == mpcf_ctor_str && can_become_second(d.parsers[1])) {
            become_second(p);
            return true;
        }
        if (spliceable(p, d.parsers[0])) {
            return splice_and(p, true, ::free);
        }
        if (spliceable(p, d.parsers[n - 1])) {
            return splice_and(p, false, ::free);
        }
    }
    return false;
}

} // namespace

void mpc_optimise(mpc_parser* p) {
    mpc_optimise_unretained(p, 1);
}

void mpc_optimise_unretained(mpc_parser* p, int force) {
    if (p == nullptr || (p->retained != 0 && force == 0)) {
        return;
    }
    if (mpc_parser** child = only_child(p)) {
        mpc_optimise_unretained(*child, 0);
    } else if (p->type == MPC_TYPE_OR) {
        for (int k = 0; k < p->data.or_.count; k++) {
            mpc_optimise_unretained(p->data.or_.parsers[k], 0);
        }
    } else if (p->type == MPC_TYPE_AND) {
        for (int k = 0; k < p->data.and_.count; k++) {
            mpc_optimise_unretained(p->data.and_.parsers[k], 0);
        }
    }
    while (rewrite_once(p)) {
    }
}

int mpc_nodecount_unretained(mpc_parser* p, int force) {
    if (p == nullptr || (p->retained != 0 && force == 0)) {
        return 0;
    }
    if (mpc_parser** child = only_child(p)) {
        return 1 + mpc_nodecount_unretained(*child, 0);
    }
    int total = 1;
    if (p->type == MPC_TYPE_OR) {
        for (int k = 0; k < p->data.or_.count; k++) {
            total += mpc_nodecount_unretained(p->data.or_.parsers[k], 0);
        }
    } else if (p->type == MPC_TYPE_AND) {
        for (int k = 0; k < p->data.and_.count; k++) {
            total += mpc_nodecount_unretained(p->data.and_.parsers[k], 0);
        }
    }
    return total;
}

void mpc_stats(mpc_parser* p) {
    std::printf("Stats\n=====\nNode Count: %i\n", mpc_nodecount_unretained(p, 1));
}
