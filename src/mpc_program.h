// A compiled parser graph: one node per parser record, with what the records say copied in and
// what can be known of them ahead of a parse worked out once: the characters each can start with,
// what it does when it cannot start, and faster forms for the shapes the library's own compilers
// build. Shared by the compiler (mpc_program.cpp) and the engine that runs programs
// (mpc_program_run.cpp); internal to the library.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "mpc_internal.h"
#include "mpc_run.h"

namespace mpc_impl {

// A set of bytes; byte 0 stands for the end of the input, which a NUL is.
struct byte_set {
    std::uint64_t words[4] = {};

    [[nodiscard]] bool has(unsigned char c) const noexcept {
        return ((words[c >> 6] >> (c & 63)) & 1U) != 0;
    }
    void add(unsigned char c) noexcept {
        words[c >> 6] |= std::uint64_t{1} << (c & 63);
    }
    // True when it grew.
    bool add_all(const byte_set& o) noexcept {
        bool grew = false;
        for (int k = 0; k < 4; ++k) {
            const std::uint64_t w = words[k] | o.words[k];
            grew = grew || w != words[k];
            words[k] = w;
        }
        return grew;
    }
    void fill() noexcept {
        for (std::uint64_t& w : words) {
            w = ~std::uint64_t{0};
        }
    }
};

// One error a failure makes at the position where a parser could not start: an expected text, or
// a failure text.
struct error_item {
    const char* text;
    bool failure;
};

// The faster forms. Each stands for a node and the nodes under it; it is taken only where it
// cannot meet a bound inside (the depth it covers is known) and on a string input, and otherwise
// the node runs as its kind says.
enum class fused : std::uint8_t {
    none,
    chars,        // an expect chain over a one-character test: one test, the outermost's error
    char_loop,    // many or many1 of mpcf_strfold over such a test: a loop over the characters
    span,         // a subgraph whose output is the text it consumed: run without outputs, then cut
    skip,         // mpcf_free applied to such a subgraph: run without outputs, yields null
    literal,      // an expectation of a text: one comparison, the expectation's error
    wrapped_loop, // expectations and mpcf_free around a character loop (the blank of a token)
    leaf,         // state, tag, leaf of a text: the grammar language's literal
    ref,          // state, root, rule name put in front: the grammar language's reference
    state_and,    // a position and one parser, folded by mpcf_state_ast
};

struct node {
    mpc_kind kind = MPC_TYPE_UNDEFINED;
    fused fast = fused::none;
    bool retained = false;
    bool nullable = false;   // may succeed without consuming, where it cannot start
    bool pure = true;        // calls none of the caller's folds, applies, constructors, destructors
    bool span_ok = false;    // its output is exactly the text it consumed
    bool textual = false;    // its output is a text of the pool, or null, or nothing made at all
    bool compact = false;    // leaf: a compact leaf
    bool drops = false;      // wrapped_loop: mpcf_free is among the wrappers: it yields null
    bool quiet = false;      // wrapped_loop: an expectation is among them: the loop's error goes
    char ch = 0;             // char; range's lo
    char hi = 0;             // range's hi
    int count = 0;           // count's n; or and and: children
    std::int32_t child = -1; // one-child kinds
    std::int32_t inner = -1; // fused forms: the node they run (never child: the node's kind
                             // still runs as it says where the form is not taken)
    std::int32_t kids = 0;   // or, and: first index into program::kids; and: into dtors
    std::int32_t skip = -1;  // leaf: what follows the text (the token's blank), or -1
    std::int32_t set = -1;   // one-character tests: the bytes they match
    std::int32_t first = -1; // the bytes it can start with, end of input included
    std::int32_t errors = -1; // where it cannot start and fails: the errors it makes (-1: unknown)
    std::int32_t fail_depth = 0;  // levels below it entered before it fails where it cannot start
    std::int32_t fast_depth = 0;  // levels below it that the fused form passes over unchecked
    std::int32_t inner_depth = 0; // leaf, ref, state_and: the level below it of what they run
    std::int32_t dispatch = -1;   // or: its table of where to start by the next byte, or -1
    std::uint64_t discarded = 0;  // and: elements whose outputs the fold drops, run without them
    const char* text = nullptr;   // expected text, failure message, literal, set, tag, rule name
    const char* name = nullptr;   // a named parser's name, for traces
    std::size_t text_length = 0;
    union {
        mpc_fold_fn fold;
        mpc_apply_fn apply;
        mpc_apply_to_fn apply_to;
        mpc_ctor_fn ctor;
        mpc_check_fn check;
        mpc_check_with_fn check_with;
        mpc_anchor_fn anchor;
        mpc_satisfy_fn pred;
    } fn{};
    mpc_dtor_fn dtor = nullptr;
    void* data = nullptr; // apply_to and check_with data, lift_val's value
};

// Where an or starts on each next byte: the alternatives before that one cannot start there,
// and fail with the errors of prefix[k] together (k being where it starts).
struct dispatch_table {
    std::uint16_t start[256];
    // The bytes that start an alternative testing one character which takes them, and the
    // levels that taking one so goes below the or, the deepest of them.
    byte_set direct;
    int direct_depth = 0;
    std::vector<std::int32_t> prefix;       // error list of the alternatives before k, by k
    std::vector<std::int32_t> prefix_depth; // the deepest of their fail depths, by k
};

} // namespace mpc_impl

struct mpc_program {
    std::vector<mpc_impl::node> nodes; // the root first
    std::vector<std::int32_t> kids;
    std::vector<mpc_dtor_fn> dtors;
    std::vector<mpc_impl::byte_set> sets;
    // Errors of nodes that cannot start, and the texts the lists point to.
    std::vector<mpc_impl::error_list> error_lists;
    std::deque<mpc_impl::dispatch_table> dispatch;
    std::deque<std::vector<const char*>> error_texts;
    // Every text, once: equal texts are one pointer, so errors compare them by address.
    std::deque<std::string> texts;
    std::unordered_map<std::string, const char*> text_index;
};
