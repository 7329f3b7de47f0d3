// Running a compiled program. Every node runs as its parser would in the general engine; on a
// string input, alternatives that cannot start at the next byte are passed over with the errors
// they would have made, and the fused forms run the library's own shapes in fewer steps, making
// only the outputs the caller sees. The outputs, errors and calls of the caller's functions are
// those of the general engine (the differential tests and a fuzz target hold them to it).
#include <algorithm>
#include <cstring>

#include "mpc_program.h"
#include "mpc_run.h"

namespace mpc_impl {
namespace {

// Runs one parse of a compiled program. The entry points at the end make an input, and
// mpc_program_parse_input binds it to the program and starts exec at node 0. Each node passes
// through exec_node, which charges work, checks the depth, tries run_fused and falls back to
// run_kind; the kinds come back to exec for their children. The position lives in the input's
// state and the errors in the parse_run, both shared by the whole recursion. A run returns 1 or 0,
// and Out says whether it must also write its output to *out.
struct program_run {
    parse_run& r;
    const mpc_program& g;
    mpc_input* in;
    const char* text; // a string input's text, else null: the fast paths read it in place

    [[nodiscard]] const node& at(std::int32_t k) const {
        return g.nodes[static_cast<std::size_t>(k)];
    }
    // j must lie in 0 to n.count - 1, as nothing here checks it: the children of a node stand one
    // after another in the shared kids list, from n.kids on.
    [[nodiscard]] std::int32_t kid(const node& n, int j) const {
        return g.kids[static_cast<std::size_t>(n.kids + j)];
    }
    // For an and node, data holds a number and not an address: the index in the shared list of its
    // first destructor, to which j is added.
    [[nodiscard]] mpc_dtor_fn dtor_of(const node& n, int j) const {
        return g.dtors[reinterpret_cast<std::size_t>(n.data) + static_cast<std::size_t>(j)];
    }
    // k must be a real index: the -1 that marks a missing set would become a huge number in the
    // cast.
    [[nodiscard]] const byte_set& set(std::int32_t k) const {
        return g.sets[static_cast<std::size_t>(k)];
    }
    // Valid only while text is not null. The byte is unsigned so that values above 127 index the
    // sets and the 256-entry tables correctly; 0 means the text has ended.
    [[nodiscard]] unsigned char next() const {
        return static_cast<unsigned char>(text[in->state.pos]);
    }
};

template <bool Out>
int exec(program_run& c, std::int32_t k, mpc_val** out, int depth);

[[nodiscard]] bool out_of_work(const parse_run& r) {
    return r.work.exhausted;
}

// With backtracking off a rewind cannot give characters back, so a parser that failed after moving
// has left the input in the middle of something. Callers must then fail too instead of trying
// another way from the wrong place.
[[nodiscard]] bool lost_input(const mpc_input* i, long before) {
    return i->backtrack <= 0 && i->state.pos != before;
}

// Returns 0 so that a caller can report and fail in one statement. Pass interned as true only for
// a text of the program's own pool, where equal texts share one address.
int fail(parse_run& r, const char* failure, bool interned = false) {
    fail_failure(r, failure, interned);
    return 0;
}

// The input's text from start to the position, as a text of the pool.
[[nodiscard]] char* cut(const program_run& c, long start) {
    // start must not lie beyond the position. An empty stretch gives an empty text, not null; null
    // means that the allocation failed.
    const auto n = static_cast<std::size_t>(c.in->state.pos - start);
    auto* t = static_cast<char*>(mpc_malloc(c.in, n + 1));
    if (t != nullptr) {
        std::memcpy(t, c.text + start, n);
        t[n] = '\0';
    }
    return t;
}

// One character, matched by a test the program made.
template <bool Out>
int take_char(program_run& c, const byte_set& s, mpc_val** out) {
    const unsigned char ch = c.next();
    // The end is tested apart from the set, since a set may hold byte 0 as the mark for the end of
    // the input, and taking it would move past the terminator.
    if (ch == 0 || !s.has(ch)) {
        fail_none(c.r);
        return 0;
    }
    mpc_input_advance(c.in, static_cast<char>(ch));
    if constexpr (Out) {
        // The character is already consumed here, so a failed allocation still counts as a match,
        // with a null output.
        auto* t = static_cast<char*>(mpc_malloc(c.in, 2));
        if (t != nullptr) {
            t[0] = static_cast<char>(ch);
            t[1] = '\0';
        }
        *out = t;
    }
    return 1;
}

// The errors an alternative makes where it cannot start, merged as it would merge them.
void merge_cannot_start(program_run& c, const node& alt) {
    // alt.errors must not be -1 here; run_or checks that before it passes an alternative over. The
    // position has not moved, so the state and the next byte are the ones the alternative would
    // have failed on.
    if (errors_wanted(c.r)) {
        c.r.acc.merge(c.g.error_lists[static_cast<std::size_t>(alt.errors)],
                      c.in->state,
                      static_cast<char>(c.next()));
    }
}

// Tries the alternatives in order and stops at the first that matches. Alternatives whose failure
// is known from the next byte are not run, but their errors are merged all the same, so the final
// error names everything that could have stood here.
template <bool Out>
[[gnu::noinline]] int run_or(program_run& c, const node& n, mpc_val** out, int depth) {
    // An or without alternatives succeeds, consuming nothing, with a null output.
    if (n.count <= 0) {
        if constexpr (Out) {
            *out = nullptr;
        }
        return 1;
    }
    // On other inputs ch stays 0 and is not consulted: each test that reads it asks for c.text
    // first.
    unsigned char ch = c.text != nullptr ? c.next() : 0;
    int j = 0;
    if (c.text != nullptr && n.dispatch >= 0) {
        const dispatch_table& t = c.g.dispatch[static_cast<std::size_t>(n.dispatch)];
        const int k = t.start[ch];
        // The jump is taken only if the alternatives passed over would have failed above the depth
        // limit. With depth 3, a prefix depth of 2 and a limit of 6, 3 + 1 + 2 is not below 6, so
        // the loop starts at 0 and the depth error can arise where it should. k may equal n.count,
        // in which case the loop below does not run and the or fails.
        if (k > 0 && depth + 1 + t.prefix_depth[static_cast<std::size_t>(k)] < c.r.max_depth) {
            if (errors_wanted(c.r)) {
                c.r.acc.merge(c.g.error_lists[static_cast<std::size_t>(
                                  t.prefix[static_cast<std::size_t>(k)])],
                              c.in->state,
                              static_cast<char>(ch));
            }
            j = k;
        }
    }
    for (; j < n.count; ++j) {
        const std::int32_t k = c.kid(n, j);
        const node& alt = c.at(k);
        // The same shortcut for a single alternative, needed after the starting one, which the
        // table does not cover. An alternative with unknown errors (-1) must run, as nothing could
        // be merged in its place.
        if (c.text != nullptr && alt.errors >= 0 && !c.set(alt.first).has(ch) &&
            depth + 1 + alt.fail_depth < c.r.max_depth) {
            merge_cannot_start(c, alt);
            continue;
        }
        const long before = c.in->state.pos;
        if (exec<Out>(c, k, out, depth + 1) != 0) {
            return 1;
        }
        // The input moved and cannot be taken back, so the remaining alternatives are not tried.
        if (lost_input(c.in, before)) {
            return 0;
        }
        if (c.text != nullptr && c.in->state.pos != before) {
            ch = c.next(); // a predictive alternative kept what it consumed
        }
        merge_note(c.r);
    }
    fail_none(c.r);
    return 0;
}

// Matches all children in order or none of them. The mark set before the first child must be
// matched on each path by one rewind (failure) or one unmark (success).
template <bool Out>
[[gnu::noinline]] int run_and(program_run& c, const node& n, mpc_val** out, int depth) {
    if (n.count <= 0) {
        if constexpr (Out) {
            *out = nullptr;
        }
        return 1;
    }
    mpc_input* i = c.in;
    if constexpr (!Out) {
        mpc_input_mark(i);
        for (int j = 0; j < n.count; ++j) {
            if (exec<false>(c, c.kid(n, j), nullptr, depth + 1) == 0) {
                mpc_input_rewind(i);
                return 0;
            }
        }
        mpc_input_unmark(i);
        return 1;
    } else {
        outputs o;
        // Room for the outputs is made before the mark, so that this failure has nothing to
        // rewind.
        if (!o.reserve(i, n.count)) {
            fail_none(c.r);
            return 0;
        }
        mpc_input_mark(i);
        for (int j = 0; j < n.count; ++j) {
            mpc_val* x = nullptr;
            // The mask has 64 bits, so elements from 64 on run with their outputs. With discarded
            // equal to 5 (binary 101), elements 0 and 2 run without outputs and a null is pushed
            // in their place, which keeps the others at the index the fold expects.
            const bool dropped = j < 64 && ((n.discarded >> j) & 1U) != 0 && c.text != nullptr;
            if ((dropped ? exec<false>(c, c.kid(n, j), nullptr, depth + 1)
                         : exec<true>(c, c.kid(n, j), &x, depth + 1)) == 0) {
                mpc_input_rewind(i);
                // Element j failed and left no output, so only 0 to j - 1 are destroyed, each by
                // the destructor of its own position.
                for (int e = 0; e < j; ++e) {
                    call_dtor(i, c.dtor_of(n, e), o.items[e]);
                }
                o.release(i);
                return 0;
            }
            o.push(i, x, nullptr);
        }
        mpc_input_unmark(i);
        *out = call_fold(i, n.fn.fold, n.count, o.items);
        o.release(i);
        // The node can still fail after its fold has run. The mark is gone by then, so the
        // position stays behind the last child.
        return keep_unless_lost(c.r, n.fn.fold, out) ? 1 : 0;
    }
}

// Errors of alternatives passed over while a repetition took items of one character, of which
// only the last can still count: each lies beyond the one before. Merged before anything else
// runs.
struct passed_errors {
    // Points into the program's error lists and owns nothing; null means that nothing is waiting.
    const error_list* list = nullptr;
    struct mpc_state at {};
    char received = 0;

    void merge(program_run& c) {
        if (list != nullptr) {
            c.r.acc.merge(*list, at, received);
            // Cleared so that a second merge without a new note in between does nothing.
            list = nullptr;
        }
    }
};

// The next character, when the alternative of a repetition's item (an or that the next byte
// decides) is a test of one character that takes it: taken as the runs would take it, the errors
// of the alternatives passed over noted in passed. 0 when the item must run.
[[nodiscard]] unsigned char
take_char_item(program_run& c, const node& item, int depth, passed_errors& passed) {
    if (c.text == nullptr || item.dispatch < 0) {
        return 0;
    }
    const unsigned char ch = c.next();
    const dispatch_table& t = c.g.dispatch[static_cast<std::size_t>(item.dispatch)];
    const int k = t.start[ch];
    // At the end of the text, or where no alternative can start (k equal to count), the item has
    // to run so that it fails with its own errors.
    if (ch == 0 || k >= item.count) {
        return 0;
    }
    const node& alt = c.at(c.kid(item, k));
    const bool test = alt.kind == MPC_TYPE_ANY || alt.kind == MPC_TYPE_CHAR ||
                      alt.kind == MPC_TYPE_ONEOF || alt.kind == MPC_TYPE_NONEOF ||
                      alt.kind == MPC_TYPE_RANGE;
    const bool chars = alt.fast == fused::chars;
    // The item runs at depth + 1, its alternatives at depth + 2.
    const int below =
        std::max(chars ? alt.fast_depth : 0, t.prefix_depth[static_cast<std::size_t>(k)]);
    // take_work stands last so that its two units, one for the or and one for its alternative, are
    // charged only once all other conditions hold.
    if ((!test && !chars) || !c.set(alt.set).has(ch) || depth + 2 + below >= c.r.max_depth ||
        !take_work(c.r, 2)) {
        return 0;
    }
    // With k at 0 no alternative was passed over, and a note from an earlier character stays
    // waiting. Otherwise the new note replaces the old one. The state is copied before the advance
    // because the errors belong to the position of this character.
    if (k > 0 && errors_wanted(c.r)) {
        passed.list =
            &c.g.error_lists[static_cast<std::size_t>(t.prefix[static_cast<std::size_t>(k)])];
        passed.at = c.in->state;
        passed.received = static_cast<char>(ch);
    }
    mpc_input_advance(c.in, static_cast<char>(ch));
    return ch;
}

// The position of the byte at pos in a run taken from start, worked out from the run's text.
[[nodiscard]] struct mpc_state
position_in_run(const program_run& c, const struct mpc_state& start, long pos) {
    // Counts again from the start of the run. From row 0, column 2, over the bytes a, b, newline,
    // c, the byte after them is at row 1, column 1: the newline resets the column and c raises it
    // to 1.
    struct mpc_state at = start;
    for (long p = start.pos; p < pos; ++p) {
        at.col = c.text[p] == '\n' ? 0 : at.col + 1;
        at.row += c.text[p] == '\n' ? 1 : 0;
    }
    at.pos = pos;
    return at;
}

// Advances over the bytes from the position on that s has (never the end of the text), as
// advancing one at a time would, with the position kept in registers meanwhile; each sees every
// byte taken, and where. The number of bytes taken.
template <class Each>
long advance_while(program_run& c, const byte_set& s, Each&& each) {
    mpc_input* i = c.in;
    const char* text = c.text;
    const long start = i->state.pos;
    long pos = start;
    long row = i->state.row;
    long col = i->state.col;
    // The test for 0 ends the loop at the terminator even where s holds byte 0.
    for (auto ch = static_cast<unsigned char>(text[pos]); ch != 0 && s.has(ch);
         ch = static_cast<unsigned char>(text[++pos])) {
        each(pos, ch);
        ++col;
        if (ch == '\n') {
            col = 0;
            ++row;
        }
    }
    // The state is left alone when no byte was taken: text[pos - 1] would then be a byte from
    // before this call, or lie before the text.
    if (pos != start) {
        i->last = text[pos - 1];
        i->state.pos = pos;
        i->state.row = row;
        i->state.col = col;
    }
    return pos - start;
}

// Runs a repetition's child until it fails, handing each output to keep (or each run of
// characters, to keep_chars, where the items are ones taken as take_char_item takes them); true
// when the last failure consumed what cannot be given back.
template <bool Out, class Keep, class KeepChars>
bool repeat_child(program_run& c, const node& n, int depth, Keep&& keep, KeepChars&& keep_chars) {
    const node& item = c.at(n.child);
    passed_errors passed;
    const dispatch_table* t = c.text != nullptr && item.dispatch >= 0
                                  ? &c.g.dispatch[static_cast<std::size_t>(item.dispatch)]
                                  : nullptr;
    // Worked out once, since the depth is the same for each turn of the loop. Where the limit is
    // too near, the items go one by one through take_char_item or exec.
    const bool direct = t != nullptr && depth + 1 + t->direct_depth < c.r.max_depth;
    for (;;) {
        if (direct && t->direct.has(c.next())) {
            // A run of items of one character each: taken at once; of the errors the
            // alternatives passed over make, only those of the last character they were made
            // for can count, as each lies beyond the one before.
            const struct mpc_state start = c.in->state;
            long errors_at = -1; // where the last of them were made
            const long taken = advance_while(c, t->direct, [&](long pos, unsigned char ch) {
                if (t->start[ch] > 0) {
                    errors_at = pos;
                }
            });
            // Charged after the bytes are taken, at the two steps each item would have cost: 5
            // characters cost 10. The false returned looks like an ordinary end of the repetition,
            // so run_many must also ask out_of_work before it accepts the result.
            if (!take_work(c.r, 2 * static_cast<std::uint64_t>(taken))) {
                fail(c.r, work_exceeded_text);
                return false;
            }
            // Errors before the furthest one known cannot count, nor can any while errors are
            // suppressed. Testing this first avoids walking the run again just to find their
            // position.
            if (errors_at >= 0 && c.in->suppress == 0 && errors_at >= c.r.acc.furthest()) {
                const auto ch = static_cast<unsigned char>(c.text[errors_at]);
                passed.list = &c.g.error_lists[static_cast<std::size_t>(
                    t->prefix[static_cast<std::size_t>(t->start[ch])])];
                passed.at = position_in_run(c, start, errors_at);
                passed.received = static_cast<char>(ch);
            }
            keep_chars(c.text + start.pos, taken);
            continue;
        }
        if (const unsigned char ch = take_char_item(c, item, depth, passed); ch != 0) {
            // A copy on the stack: keep_chars must use what it is given during the call and not
            // hold on to the pointer.
            const char one = static_cast<char>(ch);
            keep_chars(&one, 1);
            continue;
        }
        passed.merge(c);
        const long before = c.in->state.pos;
        mpc_val* x = nullptr;
        if (exec<Out>(c, n.child, &x, depth + 1) == 0) {
            return lost_input(c.in, before);
        }
        keep(x);
        // An item that matched without consuming would match here forever. It is kept once, as it
        // did succeed, and then the repetition ends as if the next item had failed.
        if (c.in->state.pos == before) {
            fail_none(c.r);
            return false;
        }
    }
}

// Repeats the child until it fails, which ends the repetition and is not by itself a failure of
// it. There are two ways to the same result: when the fold only joins texts, or no output is
// wanted, the items are joined or counted as they come; otherwise they are collected and given to
// the fold.
template <bool Out>
[[gnu::noinline]] int
run_many(program_run& c, const node& n, mpc_val** out, int depth, bool at_least_one) {
    mpc_input* i = c.in;
    // The joined form calls neither the fold nor the destructor for each item, so it is limited to
    // mpcf_strfold with free or no destructor.
    if (!Out || (n.fn.fold == &mpcf_strfold && (n.dtor == nullptr || n.dtor == &::free))) {
        joined_text joined;
        long items = 0;
        const bool lost = repeat_child<Out>(
            c,
            n,
            depth,
            [&](mpc_val* x) {
                if constexpr (Out) {
                    joined.add(i, x);
                }
                ++items;
            },
            [&](const char* run, long taken) {
                if constexpr (Out) {
                    if (taken == 1) {
                        joined.add_char(i, *run);
                    } else {
                        joined.add_chars(i, run, static_cast<std::size_t>(taken));
                    }
                }
                items += taken;
            });
        // Input that cannot be given back fails the repetition if it has no items yet or has a
        // destructor; with items and no destructor it succeeds with what it holds. Running out of
        // work fails it in any case, because the items may have been cut short.
        if ((lost && (items == 0 || n.dtor != nullptr)) || out_of_work(c.r)) {
            joined.release(i);
            return 0;
        }
        if (at_least_one && items == 0) {
            prefix_note(c.r, "one or more of ");
            return 0;
        }
        // The error of the item that ended the loop is merged even though the repetition succeeds,
        // so that a later failure at the same place can also name what would have continued it.
        merge_note(c.r);
        if constexpr (Out) {
            *out = joined.take(i);
        }
        return 1;
    } else {
        outputs o;
        const bool lost = repeat_child<true>(
            c,
            n,
            depth,
            [&](mpc_val* x) { o.push(i, x, n.dtor); },
            [&](const char* run, long taken) {
                for (long j = 0; j < taken; ++j) {
                    // The fold must see one output for each item, so a run of 3 characters becomes
                    // three texts of one character, as if the items had run singly.
                    auto* t = static_cast<char*>(mpc_malloc(i, 2));
                    if (t != nullptr) {
                        t[0] = run[j];
                        t[1] = '\0';
                    }
                    o.push(i, t, n.dtor);
                }
            });
        if ((lost && (o.n == 0 || n.dtor != nullptr)) || out_of_work(c.r)) {
            for (int k = 0; k < o.n; ++k) {
                call_dtor(i, n.dtor, o.items[k]);
            }
            o.release(i);
            return 0;
        }
        if (at_least_one && o.n == 0) {
            o.release(i);
            prefix_note(c.r, "one or more of ");
            return 0;
        }
        merge_note(c.r);
        *out = call_fold(i, n.fn.fold, o.n, o.items);
        o.release(i);
        return 1;
    }
}

// Matches the child exactly n.count times. Fewer matches fail as a whole: the input goes back to
// the mark and the outputs gathered so far are destroyed.
template <bool Out>
[[gnu::noinline]] int run_count(program_run& c, const node& n, mpc_val** out, int depth) {
    mpc_input* i = c.in;
    outputs o;
    // Larger counts get no room in advance, so a huge number in a grammar does not allocate for
    // items that may not come; the list then grows with the pushes.
    if (Out && n.count <= preallocated_count_limit && !o.reserve(i, n.count)) {
        fail_none(c.r);
        return 0;
    }
    mpc_input_mark(i);
    int matched = 0;
    while (matched < n.count) {
        mpc_val* x = nullptr;
        if (exec<Out>(c, n.child, &x, depth + 1) == 0) {
            break;
        }
        if constexpr (Out) {
            o.push(i, x, n.dtor);
            matched = o.n;
        } else {
            ++matched;
        }
    }
    // With a count of 0 the loop above runs no child, and the node succeeds with a fold over no
    // items.
    if (matched >= n.count) {
        mpc_input_unmark(i);
        if constexpr (Out) {
            *out = call_fold(i, n.fn.fold, o.n, o.items);
            o.release(i);
            return keep_unless_lost(c.r, n.fn.fold, out) ? 1 : 0;
        }
        return 1;
    }
    mpc_input_rewind(i);
    if constexpr (Out) {
        for (int k = 0; k < o.n; ++k) {
            call_dtor(i, n.dtor, o.items[k]);
        }
        o.release(i);
    }
    count_note(c.r, n.count);
    return 0;
}

// Succeeds where the child fails. The child's errors are suppressed throughout, since failing is
// what is hoped for from it.
template <bool Out>
[[gnu::noinline]] int run_not(program_run& c, const node& n, mpc_val** out, int depth) {
    mpc_input* i = c.in;
    mpc_input_mark(i);
    mpc_input_suppress_enable(i);
    mpc_val* x = nullptr;
    if (exec<Out>(c, n.child, &x, depth + 1) != 0) {
        mpc_input_rewind(i);
        mpc_input_suppress_disable(i);
        if constexpr (Out) {
            call_dtor(i, n.dtor, x);
        }
        // Suppression has to be lifted before this, or the node's own error would be swallowed
        // with the child's.
        fail_expected(c.r, opposite_text);
        return 0;
    }
    // A child that stopped for lack of work has not shown that it does not match, so the node must
    // not take this failure for a success.
    if (out_of_work(c.r)) {
        mpc_input_rewind(i);
        mpc_input_suppress_disable(i);
        return 0;
    }
    mpc_input_unmark(i);
    mpc_input_suppress_disable(i);
    if constexpr (Out) {
        *out = lifted(i, n.fn.ctor);
    }
    return 1;
}

template <bool Out>
[[gnu::noinline]] int run_string(program_run& c, const node& n, mpc_val** out) {
    mpc_input* i = c.in;
    // The comparison below touches the position only after the whole literal has matched, which
    // does the work of a rewind. With backtracking off, or on an input that is not a plain string,
    // the input's own routine decides what is consumed.
    if (c.text == nullptr || i->backtrack < 1) {
        char* o = nullptr;
        if (mpc_input_string(i, n.text, &o) == 0) {
            fail_none(c.r);
            return 0;
        }
        if constexpr (Out) {
            *out = o;
        } else {
            // The routine hands over a text whether or not one is wanted, so it is given back
            // here.
            mpc_free(i, o);
        }
        return 1;
    }
    // Compared a byte at a time: the input may end (at its NUL) before the literal does.
    const char* at = c.text + i->state.pos;
    for (std::size_t k = 0; k < n.text_length; ++k) {
        if (at[k] != n.text[k]) {
            fail_none(c.r);
            return 0;
        }
    }
    const long start = i->state.pos;
    // Advancing character by character keeps row and column right for literals that contain
    // newlines.
    for (std::size_t k = 0; k < n.text_length; ++k) {
        mpc_input_advance(i, n.text[k]);
    }
    if constexpr (Out) {
        *out = cut(c, start);
    }
    return 1;
}

// The fused forms; -1 where the node runs as its kind says instead.
template <bool Out>
[[gnu::noinline]] int
run_fused(program_run& c, const node& n, std::int32_t k, mpc_val** out, int depth) {
    mpc_input* i = c.in;
    parse_run& r = c.r;
    // A form may return -1 only before it has consumed, marked or reported anything, because the
    // node is then run again from the same position by its kind.
    switch (n.fast) {
    case fused::none: return -1;
    case fused::chars:
        // The levels that the form skips must fit under the limit. With depth 5, fast_depth 3 and
        // a limit of 8, 5 + 3 reaches the limit, so the node runs level by level and fails where
        // the limit is met.
        if (depth + n.fast_depth >= r.max_depth) {
            return -1;
        }
        if (take_char<Out>(c, c.set(n.set), out) != 0) {
            return 1;
        }
        fail_expected(r, n.text, true);
        return 0;
    case fused::char_loop:
    case fused::wrapped_loop: {
        if (depth + n.fast_depth >= r.max_depth) {
            return -1;
        }
        const node& loop = n.fast == fused::char_loop ? n : c.at(n.inner);
        const byte_set& s = c.set(loop.set);
        const long start = i->state.pos;
        advance_while(c, s, [](long, unsigned char) {});
        // The loop costs one unit for each character, charged once the run is known. No mark was
        // set, so a refusal leaves the position after the run.
        if (!take_work(r, static_cast<std::uint64_t>(i->state.pos - start))) {
            return fail(r, work_exceeded_text);
        }
        if (loop.kind == MPC_TYPE_MANY1 && i->state.pos == start) {
            // An expectation around the loop replaces its error entirely, so this path returns
            // before the prefix is added; without one, a loop text of digit is reported as one or
            // more of digit.
            if (n.fast == fused::wrapped_loop && n.text != nullptr) {
                fail_expected(r, n.text, true); // the outermost expectation's error
                return 0;
            }
            if (loop.text != nullptr) {
                fail_expected(r, loop.text, true);
            } else {
                fail_none(r);
            }
            prefix_note(r, "one or more of ");
            return 0;
        }
        // The error of the item that ended the loop, unless an expectation keeps it.
        if (loop.text != nullptr && !n.quiet) {
            fail_expected(r, loop.text, true);
            merge_note(r);
        }
        if constexpr (Out) {
            *out = n.drops ? nullptr : cut(c, start);
        }
        return 1;
    }
    case fused::literal: {
        if (depth + n.fast_depth >= r.max_depth || i->backtrack < 1) {
            return -1;
        }
        // Calls run_string on the child directly. This skips exec_node and its depth check, which
        // is why fast_depth was tested above.
        if (run_string<Out>(c, c.at(n.child), out) != 0) {
            return 1;
        }
        fail_expected(r, n.text, true);
        return 0;
    }
    case fused::span: {
        // Without outputs this form declines, and that is what ends the recursion: the call below
        // runs the same node k again with Out false, gets -1 here and goes on to run_kind. The
        // node is therefore charged two units of work when it takes this form.
        if (!Out || i->backtrack < 1) {
            return -1;
        }
        const long start = i->state.pos;
        if (exec<false>(c, k, nullptr, depth) == 0) {
            return 0;
        }
        if constexpr (Out) {
            *out = cut(c, start);
        }
        return 1;
    }
    case fused::skip:
        // The child's output would be freed at once, so it is not made; null is what mpcf_free
        // would have returned.
        if (exec<false>(c, n.child, nullptr, depth + 1) == 0) {
            return 0;
        }
        if constexpr (Out) {
            *out = nullptr;
        }
        return 1;
    case fused::leaf: {
        if (i->backtrack < 1) {
            return -1;
        }
        const struct mpc_state at = i->state;
        mpc_input_mark(i);
        if (exec<false>(c, n.inner, nullptr, depth + n.inner_depth) == 0) {
            mpc_input_rewind(i);
            return 0;
        }
        // Taken before the blank runs, so that the leaf leaves it out. For a word of 2 characters
        // and 2 spaces from position 0, end is 2 and the leaf holds the word, while the next
        // parser starts at 4.
        const long end = i->state.pos;
        // If what follows the text fails, the whole leaf fails and the text already matched is
        // given back.
        if (n.skip >= 0 && exec<false>(c, n.skip, nullptr, depth + n.inner_depth) == 0) {
            mpc_input_rewind(i);
            return 0;
        }
        mpc_input_unmark(i);
        if constexpr (Out) {
            const char* tag = n.text != nullptr ? n.text : "";
            mpc_ast* a = mpc_ast_new_leaf(tag, c.text + at.pos, end - at.pos, n.compact);
            if (a != nullptr) {
                a->state = at;
            }
            *out = a;
        }
        return 1;
    }
    case fused::ref:
    case fused::state_and: {
        const struct mpc_state at = i->state;
        mpc_input_mark(i);
        mpc_val* x = nullptr;
        if (exec<Out>(c, n.inner, &x, depth + n.inner_depth) == 0) {
            mpc_input_rewind(i);
            return 0;
        }
        mpc_input_unmark(i);
        if constexpr (Out) {
            if (n.fast == fused::ref) {
                if (n.text != nullptr) {
                    // The tag goes on before the root is added, so it lands on the inner tree.
                    x = call_apply_to(r, &mpc_ast_apply_add_tag, x, const_cast<char*>(n.text));
                }
                x = call_apply(r, &mpc_ast_apply_add_root, x);
            }
            // The position is set last, on whatever tree the applies returned, which need not be
            // the one they were given. The output may be null, so it is tested first.
            if (x != nullptr) {
                static_cast<mpc_ast*>(x)->state = at;
            }
            *out = x;
        }
        return 1;
    }
    }
    return -1;
}

// A node as its kind says, as the general engine runs its parser.
template <bool Out>
int run_kind(program_run& c, const node& n, mpc_val** out, int depth) {
    mpc_input* i = c.in;
    parse_run& r = c.r;
    char* o = nullptr;
    // A null slot tells the input routines that no output is wanted. The anchor, start and end
    // tests below receive &o in either case.
    char** slot = Out ? &o : nullptr;
    // Turns the result of an input routine into that of a node: a failure adds no expected text of
    // its own, and a match passes o on.
    const auto matched = [&](int ok) {
        if (ok == 0) {
            fail_none(r);
            return 0;
        }
        if constexpr (Out) {
            *out = o;
        }
        return 1;
    };
    switch (n.kind) {
    case MPC_TYPE_UNDEFINED: return fail(r, undefined_text);
    case MPC_TYPE_PASS:
        if constexpr (Out) {
            *out = nullptr;
        }
        return 1;
    case MPC_TYPE_FAIL: return fail(r, n.text, true);
    case MPC_TYPE_LIFT:
        if constexpr (Out) {
            *out = lifted(i, n.fn.ctor);
        }
        return 1;
    case MPC_TYPE_LIFT_VAL:
        // Each run hands out the same pointer, without a copy.
        if constexpr (Out) {
            *out = n.data;
        }
        return 1;
    case MPC_TYPE_EXPECT: {
        // The child's errors are hidden so that a failure names the expectation alone. Suppression
        // ends on both outcomes, and before fail_expected, which would otherwise be silenced as
        // well.
        mpc_input_suppress_enable(i);
        const int ok = exec<Out>(c, n.child, out, depth + 1);
        mpc_input_suppress_disable(i);
        if (ok != 0) {
            return 1;
        }
        fail_expected(r, n.text, true);
        return 0;
    }
    case MPC_TYPE_ANCHOR: return matched(mpc_input_anchor(i, n.fn.anchor, &o));
    case MPC_TYPE_STATE:
        if constexpr (Out) {
            *out = mpc_input_state_copy(i);
        }
        return 1;
    case MPC_TYPE_ANY:
    case MPC_TYPE_CHAR:
    case MPC_TYPE_ONEOF:
    case MPC_TYPE_NONEOF:
    case MPC_TYPE_RANGE:
        // On a string the five tests differ only in the set prepared for them, so one routine
        // serves them all; other inputs go through the routine for each kind.
        if (c.text != nullptr) {
            return take_char<Out>(c, c.set(n.set), out);
        }
        switch (n.kind) {
        case MPC_TYPE_ANY: return matched(mpc_input_any(i, slot));
        case MPC_TYPE_CHAR: return matched(mpc_input_char(i, n.ch, slot));
        case MPC_TYPE_ONEOF: return matched(mpc_input_oneof(i, n.text, slot));
        case MPC_TYPE_NONEOF: return matched(mpc_input_noneof(i, n.text, slot));
        default: return matched(mpc_input_range(i, n.ch, n.hi, slot));
        }
    case MPC_TYPE_SATISFY: return matched(mpc_input_satisfy(i, n.fn.pred, slot));
    case MPC_TYPE_STRING: return run_string<Out>(c, n, out);
    case MPC_TYPE_APPLY:
        if (exec<Out>(c, n.child, out, depth + 1) == 0) {
            return 0;
        }
        if constexpr (Out) {
            *out = call_apply(r, n.fn.apply, *out);
        }
        return 1;
    case MPC_TYPE_APPLY_TO:
        if (exec<Out>(c, n.child, out, depth + 1) == 0) {
            return 0;
        }
        if constexpr (Out) {
            *out = call_apply_to(r, n.fn.apply_to, *out, n.data);
        }
        return 1;
    case MPC_TYPE_PREDICTIVE: {
        mpc_input_backtrack_disable(i);
        const int ok = exec<Out>(c, n.child, out, depth + 1);
        // Backtracking is turned on again whether or not the child matched, before the result goes
        // back to the parsers around it.
        mpc_input_backtrack_enable(i);
        return ok;
    }
    case MPC_TYPE_NOT: return run_not<Out>(c, n, out, depth);
    case MPC_TYPE_MAYBE: {
        const long before = i->state.pos;
        if (exec<Out>(c, n.child, out, depth + 1) != 0) {
            return 1;
        }
        // The child's failure becomes a success with the default value, except where it kept input
        // or ran out of work: both must reach the caller as failures.
        if (lost_input(i, before) || out_of_work(r)) {
            return 0;
        }
        merge_note(r);
        if constexpr (Out) {
            *out = lifted(i, n.fn.ctor);
        }
        return 1;
    }
    case MPC_TYPE_MANY: return run_many<Out>(c, n, out, depth, false);
    case MPC_TYPE_MANY1: return run_many<Out>(c, n, out, depth, true);
    case MPC_TYPE_COUNT: return run_count<Out>(c, n, out, depth);
    case MPC_TYPE_OR: return run_or<Out>(c, n, out, depth);
    case MPC_TYPE_AND: return run_and<Out>(c, n, out, depth);
    case MPC_TYPE_CHECK:
    case MPC_TYPE_CHECK_WITH: {
        if (exec<Out>(c, n.child, out, depth + 1) == 0) {
            return 0;
        }
        if constexpr (Out) {
            *out = exported(i, *out);
            // An output lost to a failed allocation fails the node here, before the caller's check
            // could be handed it.
            if (lost_to_memory(r, *out)) {
                fail_none(r);
                return 0;
            }
            // The check receives the address of the output, so it may replace it; what is
            // destroyed or returned afterwards is what it left there. A missing check function
            // accepts everything.
            const int accepted =
                n.kind == MPC_TYPE_CHECK
                    ? (n.fn.check == nullptr || n.fn.check(out) != 0)
                    : (n.fn.check_with == nullptr || n.fn.check_with(out, n.data) != 0);
            if (accepted != 0) {
                return 1;
            }
            call_dtor(i, n.dtor, *out);
            return fail(r, n.text, true);
        }
        return 1; // without outputs only checks that accept everything are run
    }
    case MPC_TYPE_SOI: return matched(mpc_input_soi(i, &o));
    case MPC_TYPE_EOI: return matched(mpc_input_eoi(i, &o));
    }
    return fail(r, unknown_kind_text);
}

template <bool Out>
int exec_node(program_run& c, std::int32_t k, mpc_val** out, int depth);

// A traced parse runs every node as its kind says (the fast paths, which pass parsers over, read
// the text directly and are off without it), with a step for each the trace wants.
template <bool Out>
int exec(program_run& c, std::int32_t k, mpc_val** out, int depth) {
    if (__builtin_expect(c.r.trace != nullptr, 0)) {
        const node& n = c.at(k);
        return traced(c.r, n.name, n.kind, depth, [&] { return exec_node<Out>(c, k, out, depth); });
    }
    return exec_node<Out>(c, k, out, depth);
}

template <bool Out>
int exec_node(program_run& c, std::int32_t k, mpc_val** out, int depth) {
    parse_run& r = c.r;
    // Work is charged before the depth is looked at, so a node that is refused for its depth has
    // still cost one unit.
    if (!take_work(r)) {
        return fail(r, work_exceeded_text);
    }
    // Either limit ends the run: the number of levels allowed, or the room left on the machine's
    // own stack, since each level of the grammar is also a nested call.
    if (depth >= r.max_depth || !stack_room(r, depth)) {
        note_too_deep(r);
        return fail(r, depth_exceeded_text);
    }
    const node& n = c.at(k);
    if (n.fast != fused::none && c.text != nullptr) {
        // A result of 0 or 1 is final, a failure included; only -1 goes on to run_kind.
        if (const int done = run_fused<Out>(c, n, k, out, depth); done >= 0) {
            return done;
        }
    }
    return run_kind<Out>(c, n, out, depth);
}

} // namespace

} // namespace mpc_impl

// Parses from the input's present position and does not release the input, which stays with the
// caller. o may be null, as both functions below pass it.
int mpc_program_parse_input(mpc_program* g,
                            mpc_input* i,
                            const struct mpc_parse_options* o,
                            mpc_result* r) {
    mpc_require(g != nullptr, "g");
    mpc_require(r != nullptr, "r");
    // A null input is reported as an error in r and is not treated as a misuse, so a caller may
    // pass on the result of a failed construction directly.
    if (i == nullptr) { // an input that could not be made
        r->error = mpc_err_out_of_memory("<input>");
        return 0;
    }
    mpc_impl::parse_run run(i, o);
    // The in-place paths need a string input and no trace. Otherwise text is null, which turns off
    // every fused form and every jump over alternatives.
    const bool fast = i->type == MPC_INPUT_STRING && run.trace == nullptr;
    mpc_impl::program_run c{run, *g, i, fast ? i->string : nullptr};
    mpc_val* out = nullptr;
    const int ok = mpc_impl::exec<true>(c, 0, &out, 0);
    return mpc_impl::hand_back(run, ok, out, r);
}

// A given string is borrowed for the length of the call, so it must stay unchanged until the parse
// returns; a null one goes through the ordinary constructor.
int mpc_program_parse(mpc_program* g, const char* filename, const char* string, mpc_result* r) {
    mpc_require(r != nullptr, "r");
    mpc_input* i = string != nullptr ? mpc_input_borrow_string(filename, string)
                                     : mpc_input_new_string(filename, string);
    if (i == nullptr) {
        r->error = mpc_err_out_of_memory(filename);
        return 0;
    }
    const int ok = mpc_program_parse_input(g, i, nullptr, r);
    // The release has to match the way the input was obtained: a borrowed one is given back, one
    // made by the constructor is deleted. The result is already in r by then.
    if (string != nullptr) {
        mpc_input_give_back(i);
    } else {
        mpc_input_delete(i);
    }
    return ok;
}

// Takes the length from the caller and makes an input for this call alone, so it is deleted
// whatever the outcome of the parse.
int mpc_program_nparse(
    mpc_program* g, const char* filename, const char* string, size_t length, mpc_result* r) {
    mpc_require(r != nullptr, "r");
    mpc_input* i = mpc_input_new_nstring(filename, string, length);
    if (i == nullptr) {
        r->error = mpc_err_out_of_memory(filename);
        return 0;
    }
    const int ok = mpc_program_parse_input(g, i, nullptr, r);
    mpc_input_delete(i);
    return ok;
}
