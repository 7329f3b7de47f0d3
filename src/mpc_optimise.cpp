// The optimiser flattens the nested two-element or/and chains the regex and grammar compilers
// build; the node count measures a parser graph.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <vector>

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

// Whether p, run with backtracking, may fail having moved the input on. A sequence around such a
// parser gives that input back, so the sequence must stay. Shared parsers may be redefined after
// this, so they are taken to be able to. The parsers that decide it are walked with a stack of
// their own; without the memory for it the answer is yes, which keeps the sequence.
[[nodiscard]] bool may_fail_after_consuming(const mpc_parser* p) {
    std::vector<const mpc_parser*> waiting;
    try {
        for (;;) {
            if (p != nullptr && p->retained != 0) {
                return true;
            }
            const mpc_parser* next = nullptr;
            switch (p != nullptr ? p->type : MPC_TYPE_UNDEFINED) {
            case MPC_TYPE_PREDICTIVE: // commits to what its child consumed
            case MPC_TYPE_CHECK:      // may refuse what its child consumed
            case MPC_TYPE_CHECK_WITH: return true;
            case MPC_TYPE_EXPECT: next = p->data.expect.parser; break;
            case MPC_TYPE_APPLY: next = p->data.apply.parser; break;
            case MPC_TYPE_APPLY_TO: next = p->data.apply_to.parser; break;
            case MPC_TYPE_MANY1: next = p->data.repeat.parser; break;
            case MPC_TYPE_OR:
                if (p->data.or_.parsers != nullptr) {
                    waiting.insert(waiting.end(),
                                   p->data.or_.parsers,
                                   p->data.or_.parsers + p->data.or_.count);
                }
                break;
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
            case MPC_TYPE_EOI: break;
            }
            if (next == nullptr) {
                if (waiting.empty()) {
                    return false;
                }
                next = waiting.back();
                waiting.pop_back();
            }
            p = next;
        }
    } catch (const std::bad_alloc&) {
        mpc_out_of_memory();
        return true;
    }
}

// A two-element sequence whose first element yields what the fold ignores: it can give way to
// its second element q, unless q may fail after consuming input.
[[nodiscard]] bool can_become_second(const mpc_parser* q) {
    return unretained(q) && !may_fail_after_consuming(q);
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

// The rewrites, tried in this order; the first that applies is made and the rules are tried
// again, until none applies.
enum class rewrite : std::uint8_t { none, splice_last, splice_first, become_second };

// Which rewrite applies to p; for sequences also the destructor that every element then gets.
[[nodiscard]] rewrite next_rewrite(const mpc_parser* p, mpc_dtor_fn& dtor) {
    if (p->type == MPC_TYPE_OR) {
        const mpc_data_or& d = p->data.or_;
        if (d.count == 0) {
            return rewrite::none;
        }
        if (spliceable(p, d.parsers[d.count - 1])) {
            return rewrite::splice_last;
        }
        if (spliceable(p, d.parsers[0])) {
            return rewrite::splice_first;
        }
        return rewrite::none;
    }
    if (p->type != MPC_TYPE_AND || p->data.and_.count == 0) {
        return rewrite::none;
    }
    const mpc_data_and& d = p->data.and_;
    const int n = d.count;
    // A leading element yielding nothing the fold keeps: a pass for trees, an empty text for texts.
    bool neutral_first = false;
    if (is_and_folded_by(p, mpcf_fold_ast)) {
        neutral_first = is_unretained(d.parsers[0], MPC_TYPE_PASS);
        dtor = mpcf_ast_delete;
    } else if (is_and_folded_by(p, mpcf_strfold)) {
        neutral_first = is_unretained(d.parsers[0], MPC_TYPE_LIFT) &&
                        d.parsers[0]->data.lift.ctor == mpcf_ctor_str;
        dtor = ::free;
    } else {
        return rewrite::none;
    }
    if (n == 2 && neutral_first && can_become_second(d.parsers[1])) {
        return rewrite::become_second;
    }
    if (spliceable(p, d.parsers[0])) {
        return rewrite::splice_first;
    }
    if (spliceable(p, d.parsers[n - 1])) {
        return rewrite::splice_last;
    }
    return rewrite::none;
}

[[nodiscard]] int& count_of(mpc_parser* p) {
    return p->type == MPC_TYPE_OR ? p->data.or_.count : p->data.and_.count;
}

[[nodiscard]] mpc_parser**& elements_of(mpc_parser* p) {
    return p->type == MPC_TYPE_OR ? p->data.or_.parsers : p->data.and_.parsers;
}

// The elements array of an or or an and that splices went into, kept with room on both sides, so
// that a chain of splices costs the elements added rather than a copy of the whole array each
// time. The owner's parsers point into the block. Once nothing more can be spliced into it, it
// is settled: moved to the start of its block and cut to size, its destructors written.
struct roomy_array {
    mpc_parser* owner; // null once settled or freed
    mpc_parser** block;
    std::size_t room;   // entries the block has room for
    mpc_dtor_fn* dtors; // sequences: room for the destructors, each of them dtor once settled
    std::size_t dtor_room;
    mpc_dtor_fn dtor;
};

// A parser whose children are being optimised. Only its first and last element can be spliced
// into it, so only those children's roomy arrays are kept in it.
struct opt_frame {
    mpc_parser* p;
    int next = 0;  // children dealt with
    int room = -1; // p's own roomy array
    mpc_parser* first = nullptr;
    int first_room = -1;
    mpc_parser* last = nullptr;
    int last_room = -1;
};

// Where a splice puts its result: a block, its room, and the elements of it that stay in place.
struct splice_target {
    mpc_parser** block;
    std::size_t room;
    std::size_t kept_at;
    std::size_t kept;
};

// Optimises a parser graph bottom-up, as a call per parser would, with stacks of its own: a
// graph of any depth is optimised on any thread, in time linear in a chain's length. When memory
// runs out it stops, and leaves every parser whole, optimised or not.
class optimiser {
  public:
    optimiser() = default;
    optimiser(const optimiser&) = delete;
    optimiser& operator=(const optimiser&) = delete;
    ~optimiser() {
        settle_all();
    }

    void run(mpc_parser* root) {
        try {
            frames_.push_back({root});
            while (!frames_.empty()) {
                opt_frame& f = frames_.back();
                const std::span<mpc_parser*> children = mpc_children(f.p);
                if (static_cast<std::size_t>(f.next) < children.size()) {
                    mpc_parser* c = children[static_cast<std::size_t>(f.next++)];
                    if (unretained(c)) {
                        frames_.push_back({c});
                    }
                    continue;
                }
                if (!rewrite_all(f)) {
                    return;
                }
                finish();
            }
        } catch (const std::bad_alloc&) {
            mpc_out_of_memory();
        }
    }

  private:
    std::vector<opt_frame> frames_;
    std::vector<roomy_array> rooms_;

    // The roomy array of q when it is the first or last child of the frame's parser.
    [[nodiscard]] static int room_of(const opt_frame& f, const mpc_parser* q) {
        if (q == f.first) {
            return f.first_room;
        }
        return q == f.last ? f.last_room : -1;
    }

    static void forget(opt_frame& f, const mpc_parser* q) {
        if (q == f.first) {
            f.first = nullptr;
            f.first_room = -1;
        }
        if (q == f.last) {
            f.last = nullptr;
            f.last_room = -1;
        }
    }

    void settle(int k) {
        if (k < 0 || rooms_[static_cast<std::size_t>(k)].owner == nullptr) {
            return;
        }
        roomy_array& r = rooms_[static_cast<std::size_t>(k)];
        mpc_parser* p = r.owner;
        const auto n = static_cast<std::size_t>(count_of(p));
        std::memmove(r.block, elements_of(p), n * sizeof(mpc_parser*));
        if (r.room > n) { // a block that cannot be cut stays as it is
            if (void* cut = std::realloc(r.block, n * sizeof(mpc_parser*))) {
                r.block = static_cast<mpc_parser**>(cut);
            }
        }
        elements_of(p) = r.block;
        if (p->type == MPC_TYPE_AND) {
            if (n > 1) {
                std::fill(r.dtors, r.dtors + (n - 1), r.dtor);
                if (r.dtor_room > n - 1) {
                    if (void* cut = std::realloc(r.dtors, (n - 1) * sizeof(mpc_dtor_fn))) {
                        r.dtors = static_cast<mpc_dtor_fn*>(cut);
                    }
                }
            } else {
                std::free(r.dtors);
                r.dtors = nullptr;
            }
            p->data.and_.dtors = r.dtors;
        }
        r.owner = nullptr;
    }

    void settle_all() {
        for (std::size_t k = 0; k < rooms_.size(); k++) {
            settle(static_cast<int>(k));
        }
    }

    // All of p's children are optimised: rewrites p until no rule applies. False when memory ran
    // out.
    [[nodiscard]] bool rewrite_all(opt_frame& f) {
        for (;;) {
            mpc_dtor_fn dtor = nullptr;
            switch (next_rewrite(f.p, dtor)) {
            case rewrite::none: return true;
            case rewrite::splice_first:
                if (!splice(f, true, dtor)) {
                    return false;
                }
                break;
            case rewrite::splice_last:
                if (!splice(f, false, dtor)) {
                    return false;
                }
                break;
            case rewrite::become_second: become_second(f); break;
            }
        }
    }

    // p is settled as far as its parent is concerned; so are its first and last child.
    void finish() {
        const opt_frame f = frames_.back();
        frames_.pop_back();
        settle(f.first_room);
        settle(f.last_room);
        if (frames_.empty()) {
            settle(f.room);
            return;
        }
        opt_frame& parent = frames_.back();
        const int at = parent.next - 1;
        const bool listed = parent.p->type == MPC_TYPE_OR || parent.p->type == MPC_TYPE_AND;
        const int n = listed ? count_of(parent.p) : 0;
        if (listed && at == 0) {
            parent.first = f.p;
            parent.first_room = f.room;
        }
        if (listed && at == n - 1) {
            parent.last = f.p;
            parent.last_room = f.room;
        }
        if (!listed || (at != 0 && at != n - 1)) {
            settle(f.room);
        }
    }

    // p, a two-element sequence with a neutral first element, takes over its second element q.
    void become_second(opt_frame& f) {
        mpc_parser* p = f.p;
        mpc_parser* first = p->data.and_.parsers[0];
        mpc_parser* q = p->data.and_.parsers[1];
        const int q_room = room_of(f, q);
        forget(f, first);
        forget(f, q);
        mpc_delete(first);
        if (f.room >= 0) {
            roomy_array& r = rooms_[static_cast<std::size_t>(f.room)];
            std::free(r.block);
            std::free(r.dtors);
            r.owner = nullptr;
        } else {
            std::free(p->data.and_.parsers);
            std::free(p->data.and_.dtors);
        }
        p->type = q->type;
        p->data = q->data;
        f.room = q_room;
        if (q_room >= 0) {
            rooms_[static_cast<std::size_t>(q_room)].owner = p;
        }
        std::free(q->name);
        std::free(q);
    }

    // The storage of p's elements: its roomy array, or the plain array (the elements fill it).
    [[nodiscard]] splice_target storage_of(mpc_parser* p, int room) const {
        const auto n = static_cast<std::size_t>(count_of(p));
        if (room < 0) {
            return {elements_of(p), n, 0, n};
        }
        const roomy_array& r = rooms_[static_cast<std::size_t>(room)];
        return {r.block, r.room, static_cast<std::size_t>(elements_of(p) - r.block), n};
    }

    // Replaces p's first (at_front) or last element q by q's elements. The longer of the two
    // element lists stays where it is and the other is copied next to it, into room it already
    // has or into a new block with room for as many again. For sequences every destructor becomes
    // dtor. False, with nothing changed, when memory runs out.
    [[nodiscard]] bool splice(opt_frame& f, bool at_front, mpc_dtor_fn dtor) {
        mpc_parser* p = f.p;
        const bool sequence = p->type == MPC_TYPE_AND;
        const auto n = static_cast<std::size_t>(count_of(p));
        mpc_parser** ps = elements_of(p);
        mpc_parser* q = at_front ? ps[0] : ps[n - 1];
        const auto m = static_cast<std::size_t>(count_of(q));
        mpc_parser** qs = elements_of(q);
        const int q_room = room_of(f, q);
        const std::size_t total = n + m - 1;

        // p's elements besides q, and q's: one list is kept in place, the other comes in.
        const bool into_q = m >= n - 1;
        splice_target t = into_q ? storage_of(q, q_room) : storage_of(p, f.room);
        mpc_parser** incoming = into_q ? (at_front ? ps + 1 : ps) : qs;
        const std::size_t incoming_count = into_q ? n - 1 : m;
        if (!into_q) { // q's slot is free for what comes in
            t.kept = n - 1;
            t.kept_at += at_front ? 1 : 0;
        }
        const bool before = into_q ? !at_front : at_front;

        if (f.room < 0 && q_room < 0 && rooms_.size() == rooms_.capacity()) {
            rooms_.reserve(std::max<std::size_t>(16, 2 * rooms_.size())); // before any change
        }
        mpc_parser** fresh = nullptr;
        const std::size_t room_before = t.kept_at;
        const std::size_t room_after = t.room - t.kept_at - t.kept;
        if ((before ? room_before : room_after) < incoming_count) {
            const std::size_t room = 2 * total + 8;
            fresh = static_cast<mpc_parser**>(mpc_heap_malloc(room * sizeof(mpc_parser*)));
            if (fresh == nullptr) {
                return false;
            }
            const std::size_t spare = (room - total) / 2;
            const std::size_t kept_at = spare + (before ? incoming_count : 0);
            std::copy(t.block + t.kept_at, t.block + t.kept_at + t.kept, fresh + kept_at);
            t = {fresh, room, kept_at, t.kept};
        }

        // Destructors: the larger array of the two, or a new one with the room of the elements.
        mpc_dtor_fn* p_dtors = sequence ? p->data.and_.dtors : nullptr;
        mpc_dtor_fn* q_dtors = sequence ? q->data.and_.dtors : nullptr;
        const std::size_t p_dtor_room =
            f.room >= 0 ? rooms_[static_cast<std::size_t>(f.room)].dtor_room : n - 1;
        const std::size_t q_dtor_room =
            q_room >= 0 ? rooms_[static_cast<std::size_t>(q_room)].dtor_room : m - 1;
        mpc_dtor_fn* dtors = p_dtor_room >= q_dtor_room ? p_dtors : q_dtors;
        std::size_t dtor_room = std::max(p_dtor_room, q_dtor_room);
        if (!sequence) {
            dtors = nullptr;
            dtor_room = 0;
        } else if (dtor_room < total - 1 || (dtors == nullptr && total > 1)) {
            dtor_room = t.room;
            dtors = static_cast<mpc_dtor_fn*>(mpc_heap_malloc(dtor_room * sizeof(mpc_dtor_fn)));
            if (dtors == nullptr) {
                std::free(fresh);
                return false;
            }
        }

        // Nothing can fail from here on.
        mpc_parser** old_p_block = storage_of(p, f.room).block;
        mpc_parser** old_q_block = storage_of(q, q_room).block;
        const std::size_t first_at = before ? t.kept_at - incoming_count : t.kept_at;
        std::copy(incoming,
                  incoming + incoming_count,
                  t.block + (before ? first_at : t.kept_at + t.kept));
        for (mpc_parser** b : {old_p_block, old_q_block}) {
            if (b != t.block) {
                std::free(b);
            }
        }
        for (mpc_dtor_fn* d : {p_dtors, q_dtors}) {
            if (d != dtors) {
                std::free(d);
            }
        }
        const roomy_array kept{p, t.block, t.room, dtors, dtor_room, dtor};
        if (f.room >= 0) {
            rooms_[static_cast<std::size_t>(f.room)] = kept;
            if (q_room >= 0) {
                rooms_[static_cast<std::size_t>(q_room)].owner = nullptr;
            }
        } else if (q_room >= 0) {
            rooms_[static_cast<std::size_t>(q_room)] = kept;
            f.room = q_room;
        } else {
            rooms_.push_back(kept);
            f.room = static_cast<int>(rooms_.size() - 1);
        }
        elements_of(p) = t.block + first_at;
        count_of(p) = static_cast<int>(total);
        if (sequence) {
            p->data.and_.dtors = dtors;
        }
        forget(f, q);
        std::free(q->name);
        std::free(q);
        return true;
    }
};

} // namespace

void mpc_optimise(mpc_parser* p) {
    mpc_optimise_unretained(p, 1);
}

void mpc_optimise_unretained(mpc_parser* p, int force) {
    if (p == nullptr || (p->retained != 0 && force == 0)) {
        return;
    }
    optimiser o;
    o.run(p);
}

// Counted with a list of parsers still to count rather than a call per parser, so that a graph
// of any depth is counted on any thread; without the memory for the list the parsers left out
// are not counted.
int mpc_nodecount_unretained(mpc_parser* p, int force) {
    if (p == nullptr || (p->retained != 0 && force == 0)) {
        return 0;
    }
    int total = 0;
    try {
        std::vector<mpc_parser*> waiting{p};
        while (!waiting.empty()) {
            mpc_parser* q = waiting.back();
            waiting.pop_back();
            total++;
            for (mpc_parser* c : mpc_children(q)) {
                if (unretained(c)) {
                    waiting.push_back(c);
                }
            }
        }
    } catch (const std::bad_alloc&) {
        mpc_out_of_memory();
    }
    return total;
}

void mpc_stats(mpc_parser* p) {
    std::printf("Stats\n=====\nNode Count: %i\n", mpc_nodecount_unretained(p, 1));
}
