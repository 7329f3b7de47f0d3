// Parser graphs as deep as one likes, built with the public constructors: a chain of one kind of
// parser, each holding the next, down to a leaf. With the text mpc_print writes for them, built
// without a copy per level.
#pragma once

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mpc.h"

enum class chain_link : int {
    apply,
    apply_to,
    predictive,
    not_,
    maybe,
    many,
    many1,
    count,
    check,
    check_with,
    or_first,  // the chain goes on in the first alternative
    or_last,   // ... in the last one
    and_first, // sequences folded by mpcf_strfold
    and_last,
    tree_and_first, // sequences folded by mpcf_fold_ast
    tree_and_last,
    tree_or_last, // mpca_or
    expect,       // prints its text alone, so it comes last
};
inline constexpr int link_kinds = static_cast<int>(chain_link::expect) + 1;

struct link_info {
    std::string_view name;
    std::string_view before; // what mpc_print writes around the rest of the chain
    std::string_view after;
};

inline constexpr std::array<link_info, link_kinds> link_infos = {
    {
     {"apply", "", ""},
     {"apply_to", "", ""},
     {"predictive", "", ""},
     {"not", "", "!"},
     {"maybe", "", "?"},
     {"many", "", "*"},
     {"many1", "", "+"},
     {"count", "", "{2}"},
     {"check", "", "->?"},
     {"check_with", "", "->?"},
     {"or_first", "(", " | 'b')"},
     {"or_last", "('b' | ", ")"},
     {"and_first", "(", " 'b')"},
     {"and_last", "('b' ", ")"},
     {"tree_and_first", "(", " 'b')"},
     {"tree_and_last", "('b' ", ")"},
     {"tree_or_last", "('b' | ", ")"},
     {"expect", "", ""},
     }
};

namespace chain_detail {

inline mpc_val* keep(mpc_val* x) {
    return x;
}
inline mpc_val* keep_to(mpc_val* x, void*) {
    return x;
}
inline int accept(mpc_val**) {
    return 1;
}
inline int accept_with(mpc_val**, void*) {
    return 1;
}

} // namespace chain_detail

// c inside one more parser of the kind.
inline mpc_parser* add_link(chain_link kind, mpc_parser* c) {
    using namespace chain_detail;
    constexpr mpc_dtor_fn heap_free = ::free;
    switch (kind) {
    case chain_link::apply: return mpc_apply(c, keep);
    case chain_link::apply_to: return mpc_apply_to(c, keep_to, nullptr);
    case chain_link::predictive: return mpc_predictive(c);
    case chain_link::not_: return mpc_not(c, heap_free);
    case chain_link::maybe: return mpc_maybe(c);
    case chain_link::many: return mpc_many(mpcf_strfold, c);
    case chain_link::many1: return mpc_many1(mpcf_strfold, c);
    case chain_link::count: return mpc_count(2, mpcf_strfold, c, heap_free);
    case chain_link::check: return mpc_check(c, heap_free, accept, "no");
    case chain_link::check_with: return mpc_check_with(c, heap_free, accept_with, nullptr, "no");
    case chain_link::or_first: return mpc_or(2, c, mpc_char('b'));
    case chain_link::or_last: return mpc_or(2, mpc_char('b'), c);
    case chain_link::and_first: return mpc_and(2, mpcf_strfold, c, mpc_char('b'), heap_free);
    case chain_link::and_last: return mpc_and(2, mpcf_strfold, mpc_char('b'), c, heap_free);
    case chain_link::tree_and_first: return mpca_and(2, c, mpc_char('b'));
    case chain_link::tree_and_last: return mpca_and(2, mpc_char('b'), c);
    case chain_link::tree_or_last: return mpca_or(2, mpc_char('b'), c);
    case chain_link::expect: return mpc_expect(c, "x");
    }
    return c;
}

// A chain of the links in order, the first outermost, around the leaf 'a'.
inline mpc_parser* make_chain(const std::vector<chain_link>& links) {
    mpc_parser* p = mpc_char('a');
    for (auto k = links.size(); k-- > 0;) {
        p = add_link(links[k], p);
    }
    return p;
}

// What mpc_print writes for make_chain(links), without the newline.
inline std::string chain_text(const std::vector<chain_link>& links) {
    std::string text;
    std::string after;
    std::size_t k = 0;
    for (; k < links.size() && links[k] != chain_link::expect; k++) {
        text += link_infos[static_cast<std::size_t>(links[k])].before;
    }
    text += k < links.size() ? "x" : "'a'";
    while (k-- > 0) {
        text += link_infos[static_cast<std::size_t>(links[k])].after;
    }
    return text;
}

inline std::vector<chain_link> links_of(chain_link kind, std::size_t depth) {
    return std::vector<chain_link>(depth, kind);
}

// Every kind in turn, expect left out (it hides what it holds from mpc_print).
inline std::vector<chain_link> mixed_links(std::size_t depth) {
    std::vector<chain_link> links(depth);
    for (std::size_t k = 0; k < depth; k++) {
        links[k] = static_cast<chain_link>(k % (link_kinds - 1));
    }
    return links;
}

// What the node count of make_chain(links) is: one per link, two more for each 'b' beside the
// chain, two for the leaf.
inline int chain_nodes(const std::vector<chain_link>& links) {
    int n = 2;
    for (const chain_link l : links) {
        n += link_infos[static_cast<std::size_t>(l)].before.empty() ? 1 : 3;
    }
    return n;
}

// Where two long texts first differ, or npos: a failure shows that place, not megabytes of text.
inline std::size_t first_difference(const std::string& a, const std::string& b) {
    const auto d = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return d.first == a.end() && d.second == b.end()
               ? std::string::npos
               : static_cast<std::size_t>(d.first - a.begin());
}
