// What one parse keeps while it runs, shared by the two engines (the general one over parser
// records, and the compiled one over programs): the work and depth bounds, the error accumulated
// from every failure, the texts the errors need, and the pool-aware calls of fold, apply and
// destructor functions. Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mpc_internal.h"

namespace mpc_impl {

inline constexpr int default_max_depth = 1000;

// Parser runs one parse may make: a fixed allowance plus so many for every byte of input it has
// reached. A grammar that backtracks over nested text can take time exponential in the nesting;
// this bound turns that into a failure and leaves every parse that does a bounded amount of work
// per byte alone, however long its input.
inline constexpr std::uint64_t work_allowance = 1'000'000;
inline constexpr std::uint64_t work_per_byte = 10'000;

inline constexpr const char* work_exceeded_text = "Maximum parse work exceeded!";
inline constexpr const char* depth_exceeded_text = "Maximum recursion depth exceeded!";
inline constexpr const char* undefined_text = "Parser Undefined!";
inline constexpr const char* unknown_kind_text = "Unknown Parser Type Id!";
inline constexpr const char* unknown_error_text = "Unknown Error";
inline constexpr const char* opposite_text = "opposite";

// Texts one parse makes for its errors (the expected texts of failed repetitions), taken by
// moving a pointer and freed together when the parse ends. The first chunk lies in the record.
class text_arena {
  public:
    text_arena() = default;
    text_arena(const text_arena&) = delete;
    text_arena& operator=(const text_arena&) = delete;
    ~text_arena();

    // prefix then text, or null when memory runs out.
    [[nodiscard]] const char* join(const char* prefix, const char* text);

  private:
    struct chunk {
        chunk* next;
    };
    [[nodiscard]] char* take(std::size_t n);

    char first_[256];
    char* next_ = first_;
    char* end_ = first_ + sizeof first_;
    chunk* chunks_ = nullptr;
};

// The error a failing parser hands to the construct around it: nothing, a failure text, or one
// expected text, at a position. Texts are borrowed: from the parser records (which do not change
// while a parse runs), from the library's own constants, or from the parse's text arena.
struct fail_note {
    const char* failure = nullptr;
    const char* expected = nullptr;
    bool interned = false; // the text is a program's, one pointer for every equal text
    char received = ' ';
    struct mpc_state state {};

    [[nodiscard]] bool present() const noexcept {
        return failure != nullptr || expected != nullptr;
    }
};

// A run of errors a program worked out ahead for a parser that cannot start where it is: expected
// texts, all of one program (each equal text one pointer), or a failure text.
struct error_list {
    const char* const* expected = nullptr;
    int count = 0;
    const char* failure = nullptr; // the first failure text among them; then nothing else counts
};

// Every failure that did not fail the whole parse, merged as it came: only what lies at the
// furthest position counts, and there a failure text wins over the expected texts, which are
// kept once each in the order they first came. This is what merging error records one by one
// gives, without a record for each. Most errors are passed by, when the parse moves on past their
// position: so those at the furthest position are only noted, and the texts are sorted out (each
// once, in order) when the record is built, or when very many of them have come.
class error_acc {
  public:
    error_acc() = default;
    error_acc(const error_acc&) = delete;
    error_acc& operator=(const error_acc&) = delete;
    ~error_acc();

    // Where errors lie that still count: anything behind this position never reaches the caller.
    [[nodiscard]] long furthest() const noexcept {
        return state_.pos;
    }

    // The starting error: a failure at an unknown position, which any real error outranks.
    void seed(struct mpc_state at) noexcept {
        state_ = at;
        failure_ = unknown_error_text;
    }

    void merge(const fail_note& x);
    // The errors of a list, all at the position at, which names the character received. Inline:
    // a program merges one for most alternatives it passes over, mostly where it has moved on.
    void merge(const error_list& list, const struct mpc_state& at, char received) {
        if (at.pos > state_.pos && list.failure == nullptr && list.count > 0) {
            state_ = at;
            failure_ = nullptr;
            received_ = received;
            entries_[0] = entry{list.expected, nullptr, list.count, true};
            count_ = 1;
            return;
        }
        merge_slow(list, at, received);
    }

    // The record the caller gets: this error merged with the final one, on the heap; null when
    // memory runs out.
    [[nodiscard]] mpc_err* record(const char* filename, const fail_note& last);

  private:
    // A text, or a list's texts (count of them at texts).
    struct entry {
        const char* const* texts;
        const char* text;
        int count; // 0: just text
        bool interned;
    };
    void merge_slow(const error_list& list, const struct mpc_state& at, char received);
    // True when x lies at the furthest position and counts (no failure text is there yet).
    [[nodiscard]] bool at_furthest(const struct mpc_state& at);
    // Inline while there is room: most errors are noted at the furthest position and then passed
    // by.
    void note(const entry& e) {
        if (count_ < capacity_) {
            entries_[count_++] = e;
            return;
        }
        note_growing(e);
    }
    void note_growing(const entry& e);
    // The texts noted, each once, in the order they came, as entries of one text.
    void sort_out();
    [[nodiscard]] bool has(const entry* unique, int count, const char* text, bool interned) const;

    struct mpc_state state_ {};
    const char* failure_ = nullptr;
    char received_ = ' ';
    int count_ = 0;
    int capacity_ = local_entries;
    entry* entries_ = local_;
    static constexpr int local_entries = 64;
    static constexpr int sorted_out_past = 256; // entries that are sorted out before more come
    entry local_[local_entries];
};

// The work of the parse in progress, and how it ended when it ended early.
struct parse_work {
    std::uint64_t steps = 0;
    std::uint64_t limit = work_allowance; // steps allowed at the furthest position seen so far
    long furthest = 0;
    bool exhausted = false; // out of work, or of memory: every parser fails from here on
    bool out_of_memory = false;
    bool too_deep = false;
    struct mpc_state where {};      // where the work ran out
    struct mpc_state deep_where {}; // where the depth bound was first hit
};

// One parse: its input, bounds, accumulated error and the error of the last failure. Parses
// nest (a fold or a check may run one); each thread points at its innermost.
struct parse_run {
    mpc_input* in = nullptr;
    parse_work work;
    int max_depth = default_max_depth;
    // The machine stack the engines may use, as an address they must stay above (the stack
    // grows down); null when the thread's stack is not known. Asked for when first needed.
    const char* stack_floor = nullptr;
    bool stack_known = false;
    mpc_trace_fn trace = nullptr;
    void* trace_data = nullptr;
    bool trace_all = false;
    error_acc acc;
    fail_note note; // of the last parser that failed
    text_arena texts;
    parse_run* outer = nullptr;

    parse_run(mpc_input* i, const mpc_parse_options* o);
    ~parse_run();
    parse_run(const parse_run&) = delete;
    parse_run& operator=(const parse_run&) = delete;
};

// The innermost parse on this thread, null outside one.
[[nodiscard]] parse_run*& current_run() noexcept;

// --- Traces -------------------------------------------------------------------------------------

// One step of a trace; name null for an anonymous parser, which only a trace of every parser has.
void trace_step(parse_run& run,
                int event,
                const char* name,
                int kind,
                int depth,
                const struct mpc_state& start);

// Runs body (which runs the parser) between its entry and its match or failure, where the trace
// wants this parser; otherwise just runs it.
template <class Body>
int traced(parse_run& run, const char* name, int kind, int depth, Body&& body) {
    if (name == nullptr && !run.trace_all) {
        return body();
    }
    const struct mpc_state start = run.in->state;
    trace_step(run, MPC_TRACE_ENTER, name, kind, depth, start);
    const int ok = body();
    trace_step(run, ok != 0 ? MPC_TRACE_MATCH : MPC_TRACE_FAIL, name, kind, depth, start);
    return ok;
}

// --- The bounds ---------------------------------------------------------------------------------

// Raises the work limit when the steps reach it, from the position reached; false, with the work
// exhausted, once the steps are past what that position allows.
[[nodiscard]] bool raise_work_limit(parse_run& run);

[[nodiscard]] inline bool take_work(parse_run& run, std::uint64_t steps = 1) {
    run.work.steps += steps;
    return run.work.steps <= run.work.limit || raise_work_limit(run);
}

// The lowest address this thread's recursion may reach (null when the platform does not tell),
// found once per thread.
[[nodiscard]] const char* thread_stack_floor();

// Whether the machine stack has room for another level of recursion. Shallow levels always have
// it, so a parse that stays shallow never asks the platform. The frame's own address is compared,
// not a local's: under AddressSanitizer locals may live elsewhere.
inline constexpr int stack_checked_from = 32;
[[nodiscard, gnu::always_inline]] inline bool stack_room(parse_run& run, int depth) {
    if (depth < stack_checked_from) {
        return true;
    }
    if (!run.stack_known) {
        run.stack_floor = thread_stack_floor();
        run.stack_known = true;
    }
    return run.stack_floor == nullptr ||
           static_cast<const char*>(__builtin_frame_address(0)) > run.stack_floor;
}

void note_too_deep(parse_run& run);

// --- Errors -------------------------------------------------------------------------------------

// A failure's own error: none while errors are suppressed (inside an expectation, which makes
// the only error of its own) or behind the furthest error, which it could never reach.
[[nodiscard]] inline bool errors_wanted(const parse_run& run) {
    return run.in->suppress == 0 && run.in->state.pos >= run.acc.furthest();
}

inline void fail_none(parse_run& run) {
    run.note = fail_note{};
}

// The next character, as an error names it.
[[nodiscard]] inline char received_here(mpc_input* i) {
    return i->type == MPC_INPUT_STRING ? i->string[i->state.pos] : mpc_input_peekc(i);
}

inline void fail_expected(parse_run& run, const char* expected, bool interned = false) {
    if (!errors_wanted(run)) {
        fail_none(run);
        return;
    }
    run.note.failure = nullptr;
    run.note.expected = expected;
    run.note.interned = interned;
    run.note.received = received_here(run.in);
    run.note.state = run.in->state;
}

inline void fail_failure(parse_run& run, const char* failure, bool interned = false) {
    if (!errors_wanted(run)) {
        fail_none(run);
        return;
    }
    run.note.failure = failure;
    run.note.expected = nullptr;
    run.note.interned = interned;
    run.note.received = ' ';
    run.note.state = run.in->state;
}

// The last failure's error merged into the accumulated one (a failure that did not fail the
// construct around it).
inline void merge_note(parse_run& run) {
    if (run.note.present()) {
        run.acc.merge(run.note);
    }
}

// The last failure's expected text folded under a prefix, as a repetition reports the failure of
// its item: "one or more of x", "3 of x". A failure text stays as it is.
void prefix_note(parse_run& run, const char* prefix);
void count_note(parse_run& run, int n);

// --- Outputs ------------------------------------------------------------------------------------

// The output of a construct whose parts could not all be made for want of memory: the parse is
// failing, and no function of the caller's is handed it.
[[nodiscard]] inline bool lost_to_memory(const parse_run& run, const mpc_val* x) {
    return x == nullptr && run.work.out_of_memory;
}

// Calls of the caller's functions: they only ever see heap memory. The library's own folds and
// applies work on the pool directly. A null function stands for the neutral one.
[[nodiscard]] mpc_val* call_fold(mpc_input* i, mpc_fold_fn f, int n, mpc_val** xs);
[[nodiscard]] mpc_val* call_apply(parse_run& run, mpc_apply_fn f, mpc_val* x);
[[nodiscard]] mpc_val* call_apply_to(parse_run& run, mpc_apply_to_fn f, mpc_val* x, void* d);
void call_dtor(mpc_input* i, mpc_dtor_fn d, mpc_val* x);
// What a constructor makes; the library's empty text is made in the pool.
[[nodiscard]] mpc_val* lifted(mpc_input* i, mpc_ctor_fn ctor);
// The value on the heap, for a function of the caller's.
[[nodiscard]] mpc_val* exported(mpc_input* i, mpc_val* x);

// A fold over a tree or a text that memory ran out for while its elements were made: its output
// is freed, as its destructor is known, and the failure travels up to where destructors are.
[[nodiscard]] bool keep_unless_lost(parse_run& run, mpc_fold_fn fold, mpc_val** out);

// Outputs of a repetition or sequence, on the stack while few. The local entries start null, so
// a fold that looks past the outputs it was given finds null rather than stack garbage.
struct outputs {
    static constexpr int local_count = 4;
    mpc_val* local[local_count] = {};
    mpc_val** items = local;
    int capacity = local_count;
    int n = 0;
    bool grows = true; // false once sized for a known count

    // False when the memory cannot be had. Counts up to this are allocated up front; larger ones
    // grow as items come, so a huge count costs memory only for what is matched.
    [[nodiscard]] bool reserve(mpc_input* i, int count);
    // Keeps room for one entry past the last, as a repetition always tries once more. An entry
    // for which no room can be had is destroyed with dtor (the parse fails with "Out of memory!").
    void push(mpc_input* i, mpc_val* x, mpc_dtor_fn dtor);
    void release(mpc_input* i);
};
inline constexpr int preallocated_count_limit = 64;

// The text of a repetition folded by mpcf_strfold, joined as its items come: each item goes back
// as soon as it is copied, so a long repetition holds one growing block rather than a block per
// item (which, past the pool, would be a heap allocation per matched character). The first item's
// block becomes the text, as the fold makes it.
class joined_text {
  public:
    void add(mpc_input* i, mpc_val* x); // takes x; a null item is the empty text
    void add_chars(mpc_input* i, const char* s, std::size_t n);
    void add_char(mpc_input* i, char c) {
        if (text_ != nullptr && length_ + 2 <= room_) {
            text_[length_++] = c;
            text_[length_] = '\0';
            return;
        }
        add_chars(i, &c, 1);
    }
    [[nodiscard]] mpc_val* take(mpc_input* i); // the fold's output; null when memory ran out
    void release(mpc_input* i);

  private:
    [[nodiscard]] bool make_room(mpc_input* i, std::size_t need);

    char* text_ = nullptr;
    std::size_t length_ = 0;
    std::size_t room_ = 0; // bytes the block is known to hold
    bool lost_ = false;    // memory ran out: the text is gone
};

// Runs p over the run's input with the general engine, from depth 0.
[[nodiscard]] int run_general(parse_run& r, mpc_parser* p, mpc_val** out);

// --- Ending a parse ---------------------------------------------------------------------------

// The result of a parse as the caller gets it: the output exported to the heap, or the error
// record (the bounds' own texts when a bound stopped it).
int hand_back(parse_run& run, int ok, mpc_val* output, mpc_result* r);

// The steps of this thread's last outermost parse, for the tests.
void record_steps(const parse_run& run);

} // namespace mpc_impl
