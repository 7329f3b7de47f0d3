// The parse engine: runs a parser graph over an input with backtracking, a bounded depth and an
// accumulated error; and the entry points that make an input, run it and hand back heap memory.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <iterator>

#include "mpc_internal.h"

namespace {

// Nested parser invocations allowed in one parse; bounds the stack a grammar can take.
constexpr int max_depth = 1000;
// Short sequences keep their outputs on the stack.
constexpr int local_outputs = 4;
// Exact counts up to this are allocated up front; larger ones grow as repetitions match, so a
// huge count costs memory only for what is actually matched.
constexpr int preallocated_count_limit = 64;

// Parser invocations one parse may make: a fixed allowance plus so many for every byte of input
// it has reached. A grammar that backtracks over nested text (two alternatives that both parse
// the same recursive rule and then differ) takes time exponential in the nesting, which a short
// input makes unbounded; this bound turns that into a failure and leaves every parse that does a
// bounded amount of work per byte alone, however long its input.
constexpr std::uint64_t work_allowance = 1'000'000;
constexpr std::uint64_t work_per_byte = 10'000;
constexpr const char* work_exceeded = "Maximum parse work exceeded!";
constexpr const char* recursion_exceeded = "Maximum recursion depth exceeded!";

// The work of the parse in progress. Parses nest (a fold or a check may run a parse of its own),
// so each entry point keeps its own record and puts the outer one back when it returns. The
// records live in the entry points' frames; each thread only points at its innermost one, so
// parses on different threads never meet.
struct parse_work {
    std::uint64_t steps = 0;
    std::uint64_t limit = work_allowance; // steps allowed at the furthest position seen so far
    long furthest = 0;
    bool exhausted = false;
    struct mpc_state where; // where the work ran out
    bool out_of_memory = false;
    bool too_deep = false;       // the recursion limit was hit, at deep_where first
    struct mpc_state deep_where; // reported when the parse fails, whatever else it expected
    bool quiet = false;          // no error record is built (see mpc_parse_input)
    bool no_outputs = false;     // no output is made and no fold, apply, constructor or destructor
                                 // runs: only the error is wanted (see mpc_parse_input)
};
thread_local parse_work* work = nullptr;
thread_local std::uint64_t last_parse_steps = 0;

// work->no_outputs, where the engine looks at it at every output: a load less.
thread_local bool outputs_off = false;

[[nodiscard]] bool no_outputs() {
    return __builtin_expect(outputs_off, false);
}

// A failure-error at the current position; none in a quiet parse.
[[nodiscard]] mpc_err* failure_here(mpc_input* i, const char* failure) {
    return work->quiet ? nullptr : mpc_err_fail(i, failure);
}

// Once the work has run out every parser fails, including those that would turn the failure
// of a child into a success (not, maybe, repetitions), so that the whole parse fails.
[[nodiscard]] bool out_of_work() {
    return work->exhausted;
}

// The limit is only raised when the steps reach it, from the position the parse has reached
// then: a parse that moves on takes few steps per byte, so it is always well below its limit.
[[nodiscard]] bool raise_work_limit(const mpc_input* i) {
    if (work->exhausted) {
        return false;
    }
    if (i->state.pos > work->furthest) {
        work->furthest = i->state.pos;
        work->limit = work_allowance + work_per_byte * static_cast<std::uint64_t>(work->furthest);
        if (work->steps <= work->limit) {
            return true;
        }
    }
    work->exhausted = true;
    work->limit = 0; // every later step comes back here, and fails
    work->where = i->state;
    return false;
}

[[nodiscard]] bool take_work(const mpc_input* i) {
    return ++work->steps <= work->limit || raise_work_limit(i);
}

// ---------------------------------------------------------------------------------------------
// Failures remembered
// ---------------------------------------------------------------------------------------------
//
// An alternative of an or that fails having consumed nothing, looked at nothing but the next
// character and called none of the caller's functions does exactly the same whenever it is tried
// again before that character: the same errors merged in the same order, the same error handed
// back, the same number of steps. Each parse of a string input remembers such failures, by
// parser, next character and the two counters that change what is made (suppression, and
// whether marks work), and replays them instead of running the alternative again. In a grammar
// like the interpreter's, most of a parse's work is alternatives that fail in this way.

// Memory of one parse that lives until the parse ends, taken by moving a pointer; the first
// chunk lies in the record itself, so a short parse takes nothing from the heap. A mark taken
// with here() gives back everything taken after it. take gives null when memory runs out.
class parse_arena {
  public:
    struct mark {
        void* chunk; // null: the first
        char* next;
    };

    parse_arena() = default;
    parse_arena(const parse_arena&) = delete;
    parse_arena& operator=(const parse_arena&) = delete;
    ~parse_arena() {
        for (chunk* c = chunks_; c != nullptr;) {
            chunk* next = c->next;
            std::free(c);
            c = next;
        }
    }

    [[nodiscard]] void* take(std::size_t n) {
        n = (n + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
        if (static_cast<std::size_t>(end_ - next_) < n && !grow(n)) {
            return nullptr;
        }
        void* p = next_;
        next_ += n;
        return p;
    }

    template <class T>
    [[nodiscard]] T* make_array(std::size_t n) {
        return static_cast<T*>(take(sizeof(T) * n));
    }

    [[nodiscard]] char* copy(const char* s) {
        const std::size_t n = std::strlen(s) + 1;
        auto* c = static_cast<char*>(take(n));
        if (c != nullptr) {
            std::memcpy(c, s, n);
        }
        return c;
    }

    [[nodiscard]] mark here() const {
        return {current_, next_};
    }

    void rewind(mark m) {
        current_ = static_cast<chunk*>(m.chunk);
        next_ = m.next;
        end_ = current_ == nullptr ? first_ + sizeof first_ : current_->end();
    }

  private:
    // Chunks are kept in the order they were made; those after the current one are kept for
    // reuse after a rewind.
    struct chunk {
        chunk* next;
        std::size_t size;
        [[nodiscard]] char* begin() {
            return reinterpret_cast<char*>(this) + header;
        }
        [[nodiscard]] char* end() {
            return begin() + size;
        }
    };
    static constexpr std::size_t header =
        (sizeof(chunk) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

    [[nodiscard]] bool grow(std::size_t n) {
        chunk** link = current_ == nullptr ? &chunks_ : &current_->next;
        if (*link == nullptr || (*link)->size < n) {
            const std::size_t size = std::max(n, chunk_size);
            auto* c = static_cast<chunk*>(std::malloc(header + size));
            if (c == nullptr) {
                return false;
            }
            c->next = *link;
            c->size = size;
            *link = c;
        }
        current_ = *link;
        next_ = current_->begin();
        end_ = current_->end();
        return true;
    }

    static constexpr std::size_t chunk_size = 32 * 1024;
    alignas(std::max_align_t) char first_[4096];
    chunk* chunks_ = nullptr;
    chunk* current_ = nullptr; // null: first_
    char* next_ = first_;
    char* end_ = first_ + sizeof first_;
};

// An error as the alternative made it; its position is the one it is replayed at. Its texts lie
// in an arena of the memo.
struct memo_error {
    bool present = false;
    char received = '\0';
    int expected_count = 0;
    char* failure = nullptr;
    char** expected = nullptr;
};

struct memo_failure {
    bool replayable = false; // otherwise the alternative is only known not to fail within the rules
    std::uint64_t steps = 0;
    int depth = 0;        // deepest nesting it reached, counted from the alternative
    int merged_count = 0; // merged into the accumulated error, in this order
    const memo_error* merged = nullptr;
    memo_error result; // what it failed with
};

struct memo_key {
    const mpc_parser* parser;
    char next;
    bool suppressed;
    bool backtracking;
    bool operator==(const memo_key&) const = default;
};

// Tables take the top bits, which the multiplication mixes from all of the key.
[[nodiscard]] std::uint64_t memo_hash(const memo_key& k) {
    auto h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(k.parser));
    h ^= static_cast<std::uint64_t>(static_cast<unsigned char>(k.next)) << 56;
    h ^= (k.suppressed ? 1ULL : 0ULL) << 54 | (k.backtracking ? 1ULL : 0ULL) << 55;
    return (h ^ (h >> 29)) * 0x9E3779B97F4A7C15ULL;
}

// Remembered failures by key: open addressing, at most half full. The first table lies in the
// record; larger ones come from the heap.
class memo_table {
  public:
    memo_table() = default;
    memo_table(const memo_table&) = delete;
    memo_table& operator=(const memo_table&) = delete;
    ~memo_table() {
        if (slots_ != first_) {
            std::free(slots_);
        }
    }

    [[nodiscard]] memo_failure* find(const memo_key& key) const {
        for (std::size_t k = first_slot(key, shift_);; k = (k + 1) & (capacity_ - 1)) {
            if (slots_[k].value == nullptr) {
                return nullptr;
            }
            if (slots_[k].key == key) {
                return slots_[k].value;
            }
        }
    }

    // The key must not be there yet. Out of memory to grow, a full table takes no more: the
    // failure is then only not remembered.
    void add(const memo_key& key, memo_failure* value) {
        if (2 * (count_ + 1) > capacity_ && !grow() && count_ + 2 > capacity_) {
            return;
        }
        place(slots_, capacity_, shift_, key, value);
        ++count_;
    }

  private:
    struct slot {
        memo_key key;
        memo_failure* value;
    };

    [[nodiscard]] static std::size_t first_slot(const memo_key& key, int shift) {
        return static_cast<std::size_t>(memo_hash(key) >> shift);
    }

    static void
    place(slot* slots, std::size_t capacity, int shift, const memo_key& key, memo_failure* v) {
        std::size_t k = first_slot(key, shift);
        while (slots[k].value != nullptr) {
            k = (k + 1) & (capacity - 1);
        }
        slots[k] = slot{key, v};
    }

    [[nodiscard]] bool grow() {
        const std::size_t capacity = 2 * capacity_;
        auto* slots = static_cast<slot*>(std::calloc(capacity, sizeof(slot)));
        if (slots == nullptr) {
            return false;
        }
        for (std::size_t k = 0; k < capacity_; ++k) {
            if (slots_[k].value != nullptr) {
                place(slots, capacity, shift_ - 1, slots_[k].key, slots_[k].value);
            }
        }
        if (slots_ != first_) {
            std::free(slots_);
        }
        slots_ = slots;
        capacity_ = capacity;
        --shift_;
        return true;
    }

    static constexpr int first_bits = 8;
    static constexpr std::size_t first_capacity = std::size_t{1} << first_bits;
    slot first_[first_capacity] = {};
    slot* slots_ = first_;
    std::size_t capacity_ = first_capacity;
    int shift_ = 64 - first_bits; // of a hash, to leave a slot's index
    std::size_t count_ = 0;
};

// The errors held back (see parse_memo): a few, mostly.
class held_errors {
  public:
    held_errors() = default;
    held_errors(const held_errors&) = delete;
    held_errors& operator=(const held_errors&) = delete;
    ~held_errors() {
        if (items_ != first_) {
            std::free(items_);
        }
    }
    [[nodiscard]] bool empty() const {
        return count_ == 0;
    }
    [[nodiscard]] std::size_t size() const {
        return count_;
    }
    void clear() {
        count_ = 0;
    }
    const memo_error* operator[](std::size_t k) const {
        return items_[k];
    }
    // False when memory runs out.
    [[nodiscard]] bool push_back(const memo_error* m) {
        if (count_ == capacity_) {
            const std::size_t capacity = 2 * capacity_;
            auto* items =
                static_cast<const memo_error**>(std::malloc(sizeof(memo_error*) * capacity));
            if (items == nullptr) {
                return false;
            }
            std::memcpy(items, items_, sizeof(memo_error*) * count_);
            if (items_ != first_) {
                std::free(items_);
            }
            items_ = items;
            capacity_ = capacity;
        }
        items_[count_++] = m;
        return true;
    }

  private:
    const memo_error* first_[32] = {};
    const memo_error** items_ = first_;
    std::size_t capacity_ = 32;
    std::size_t count_ = 0;
};

// An error merged while alternatives are watched, kept until the outermost of them that wants it
// is done. Every watched run takes the ones that came after it started.
struct logged_error {
    memo_error error;
    logged_error* next = nullptr;
};

// The remembered failures of one parse.
//
// Replayed errors are not merged into the accumulated error at once but held back, all at one
// position: mostly the parse moves on past that position, and then they are dropped without
// their texts ever having been copied and compared. They are merged, in the order they came,
// only when another error arrives at the same position or the accumulated error is needed.
struct parse_memo {
    memo_table failures;
    parse_arena kept;      // what the remembered failures keep, until the parse ends
    parse_arena log_space; // the log's, given back as the watched runs end
    logged_error log_head; // before the first logged error
    logged_error* log_tail = &log_head;
    int logged = 0;
    memo_failure not_replayable; // for every alternative known only to fail outside the rules
    held_errors held;            // in arrival order, all at held_at
    struct mpc_state held_at {};
    bool held_replace = false; // they lie beyond the accumulated record, which they replace
    bool held_failure = false; // one of them has a failure text

    [[nodiscard]] memo_failure* find(const memo_key& key) const {
        return failures.find(key);
    }
};
thread_local parse_memo* memo = nullptr; // of the parse in progress; null when it does not remember

// The run of an alternative being watched, to be remembered if it stays within the rules.
// Alternatives inside alternatives are watched too: the innermost is on top, and what spoils a
// run spoils every run around it, so above a spoilt one there are only spoilt ones. Errors merged
// while it runs are those logged after log_before.
struct memo_recorder {
    memo_recorder* outer = nullptr;
    logged_error* log_before = nullptr;
    int logged_before = 0;
    parse_arena::mark log_mark{};
    long pos = 0;
    int depth = 0;   // of the alternative
    int deepest = 0; // the deepest nesting reached so far while it runs
    bool clean = true;
};
thread_local memo_recorder* recorder = nullptr;

// Something happened that a replay would not repeat: none of the runs watched is remembered.
void memo_spoil() {
    for (memo_recorder* w = recorder; w != nullptr && w->clean; w = w->outer) {
        w->clean = false;
    }
}

[[nodiscard]] bool memo_watching() {
    return recorder != nullptr && recorder->clean;
}

void memo_reach(int depth) {
    if (recorder != nullptr && depth > recorder->deepest) {
        recorder->deepest = depth;
    }
}

// False when memory runs out for the copy.
[[nodiscard]] bool memo_capture(parse_arena& space, memo_error& m, const mpc_err* x) {
    m.present = true;
    m.failure = nullptr;
    if (x->failure != nullptr && (m.failure = space.copy(x->failure)) == nullptr) {
        return false;
    }
    m.received = x->received;
    m.expected_count = x->expected_count;
    m.expected = nullptr;
    if (x->expected_count > 0) {
        m.expected = space.make_array<char*>(static_cast<std::size_t>(x->expected_count));
        if (m.expected == nullptr) {
            return false;
        }
        for (int k = 0; k < x->expected_count; ++k) {
            if ((m.expected[k] = space.copy(x->expected[k])) == nullptr) {
                return false;
            }
        }
    }
    return true;
}

// An error merged while runs are watched; it must lie where they started (all at one position,
// since nothing has been consumed since the outermost of them started).
void memo_note_merge(const mpc_input* i, const mpc_err* x) {
    if (!memo_watching()) {
        return;
    }
    if (x->state.pos != recorder->pos || std::strcmp(x->filename, i->filename) != 0) {
        memo_spoil();
        return;
    }
    auto* entry = static_cast<logged_error*>(memo->log_space.take(sizeof(logged_error)));
    if (entry == nullptr || !memo_capture(memo->log_space, (*entry = logged_error{}).error, x)) {
        memo_spoil(); // out of memory: nothing watched is remembered, which costs time only
        return;
    }
    memo->log_tail->next = entry;
    memo->log_tail = entry;
    ++memo->logged;
}

void memo_watch(memo_recorder& watch) {
    watch.outer = recorder;
    watch.log_before = memo->log_tail;
    watch.logged_before = memo->logged;
    watch.log_mark = memo->log_space.here();
    recorder = &watch;
}

// The run watched is over (recorder is its outer one again). What it logged stays only for a
// watched run around it that still wants it.
void memo_unwatch(const memo_recorder& watch) {
    if (recorder == nullptr || !recorder->clean) {
        memo->log_tail = watch.log_before;
        memo->log_tail->next = nullptr;
        memo->logged = watch.logged_before;
        memo->log_space.rewind(watch.log_mark);
    }
}

[[nodiscard]] bool pure_ctor(mpc_ctor_fn f) {
    return f == &mpcf_ctor_null || f == &mpcf_ctor_str;
}

[[nodiscard]] bool pure_dtor(mpc_dtor_fn f) {
    return f == nullptr || f == &::free || f == &mpcf_dtor_null || f == &mpcf_ast_delete;
}

[[nodiscard]] bool pure_fold(mpc_fold_fn f) {
    return f == &mpcf_null || f == &mpcf_fst || f == &mpcf_snd || f == &mpcf_trd ||
           f == &mpcf_fst_free || f == &mpcf_snd_free || f == &mpcf_trd_free ||
           f == &mpcf_all_free || f == &mpcf_strfold || f == &mpcf_state_ast || f == &mpcf_fold_ast;
}

[[nodiscard]] bool pure_apply(mpc_apply_fn f) {
    return f == &mpcf_free || f == &mpcf_str_ast;
}

// ---------------------------------------------------------------------------------------------
// Pool-aware stand-ins for the library's own folds and applies
// ---------------------------------------------------------------------------------------------

mpc_val* mpcf_input_nth_free(mpc_input* i, int n, mpc_val** xs, int k) {
    for (int j = 0; j < n; ++j) {
        if (j != k) {
            mpc_free(i, xs[j]);
        }
    }
    return k < n ? xs[k] : nullptr;
}

mpc_val* mpcf_input_fst_free(mpc_input* i, int n, mpc_val** xs) {
    return mpcf_input_nth_free(i, n, xs, 0);
}

mpc_val* mpcf_input_snd_free(mpc_input* i, int n, mpc_val** xs) {
    return mpcf_input_nth_free(i, n, xs, 1);
}

mpc_val* mpcf_input_trd_free(mpc_input* i, int n, mpc_val** xs) {
    return mpcf_input_nth_free(i, n, xs, 2);
}

// As mpcf_strfold, a null item is the empty text.
mpc_val* mpcf_input_strfold(mpc_input* i, int n, mpc_val** xs) {
    if (n == 0) {
        return mpc_calloc(i, 1, 1);
    }
    const auto length_of = [](const mpc_val* x) {
        return x != nullptr ? std::strlen(static_cast<const char*>(x)) : 0;
    };
    std::size_t total = 0;
    for (int k = 0; k < n; ++k) {
        total += length_of(xs[k]);
    }
    std::size_t end = length_of(xs[0]);
    auto* joined = static_cast<char*>(xs[0] != nullptr ? mpc_realloc(i, xs[0], total + 1)
                                                       : mpc_malloc(i, total + 1));
    if (joined == nullptr) {
        for (int k = 0; k < n; ++k) {
            mpc_free(i, xs[k]);
        }
        return nullptr;
    }
    joined[end] = '\0';
    xs[0] = joined;
    for (int k = 1; k < n; ++k) {
        const std::size_t len = length_of(xs[k]);
        std::memcpy(joined + end, xs[k] != nullptr ? xs[k] : "", len + 1);
        end += len;
        mpc_free(i, xs[k]);
    }
    return joined;
}

mpc_val* mpcf_input_state_ast(mpc_input* i, [[maybe_unused]] int n, mpc_val** xs) {
    auto* s = static_cast<struct mpc_state*>(xs[0]);
    auto* a = static_cast<mpc_ast*>(xs[1]);
    if (s != nullptr && a != nullptr) { // s null only when memory ran out
        a->state = *s;
    }
    mpc_free(i, s);
    return a;
}

// mpc_export, with the pool test made here: most outputs handed on lie on the heap.
[[nodiscard]] mpc_val* exported(mpc_input* i, mpc_val* x) {
    return mpc_pool_holds(i, x) ? mpc_export(i, x) : x;
}

// What a constructor makes; the library's empty text is made in the pool like the texts it
// stands beside.
mpc_val* lifted(mpc_input* i, mpc_ctor_fn ctor) {
    if (no_outputs()) {
        return nullptr;
    }
    if (ctor == &mpcf_ctor_str) {
        return mpc_calloc(i, 1, 1);
    }
    return ctor != nullptr ? ctor() : nullptr; // no constructor: null, as mpcf_ctor_null
}

mpc_val* mpcf_input_free(mpc_input* i, mpc_val* x) {
    mpc_free(i, x);
    return nullptr;
}

mpc_val* mpcf_input_str_ast(mpc_input* i, mpc_val* x) {
    if (x == nullptr) { // a text that memory ran out for
        return nullptr;
    }
    mpc_ast* a = mpc_ast_new("", static_cast<const char*>(x));
    mpc_free(i, x);
    return a;
}

// ---------------------------------------------------------------------------------------------
// Calls of user functions: they only ever see heap memory
// ---------------------------------------------------------------------------------------------

// A null function in a parser record stands for the neutral one: a fold as mpcf_null, an apply
// passing its value on, a check accepting everything, a constructor as mpcf_ctor_null.
mpc_val* mpc_parse_fold(mpc_input* i, mpc_fold_fn f, int n, mpc_val** xs) {
    if (f == nullptr) {
        return nullptr;
    }
    // The trees' own folds, pure like the others the library has, are tried first: they are
    // most of the folds a grammar's parsers make.
    if (f == &mpcf_state_ast) {
        return no_outputs() ? nullptr : mpcf_input_state_ast(i, n, xs);
    }
    if (f == &mpcf_fold_ast) {
        if (no_outputs()) {
            return nullptr;
        }
        for (int k = 0; k < n; ++k) {
            xs[k] = exported(i, xs[k]);
        }
        return mpcf_fold_ast(n, xs);
    }
    if (!pure_fold(f)) {
        memo_spoil();
    }
    if (no_outputs()) {
        return nullptr;
    }
    if (f == &mpcf_null || f == &mpcf_fst || f == &mpcf_snd || f == &mpcf_trd) {
        return f(n, xs);
    }
    if (f == &mpcf_fst_free) {
        return mpcf_input_fst_free(i, n, xs);
    }
    if (f == &mpcf_snd_free) {
        return mpcf_input_snd_free(i, n, xs);
    }
    if (f == &mpcf_trd_free) {
        return mpcf_input_trd_free(i, n, xs);
    }
    if (f == &mpcf_strfold) {
        return mpcf_input_strfold(i, n, xs);
    }
    for (int k = 0; k < n; ++k) {
        xs[k] = exported(i, xs[k]);
    }
    return f(n, xs);
}

// Once memory has run out, a null output may be one that could not be made, which no apply
// function expects; it is not handed on, as the parse is failing anyway.
[[nodiscard]] bool lost_to_memory(const mpc_val* x) {
    return x == nullptr && work->out_of_memory;
}

mpc_val* mpc_parse_apply(mpc_input* i, mpc_apply_fn f, mpc_val* x) {
    if (lost_to_memory(x) || f == nullptr) {
        return x;
    }
    if (!pure_apply(f)) {
        memo_spoil();
    }
    if (no_outputs()) {
        return nullptr;
    }
    if (f == &mpcf_free) {
        return mpcf_input_free(i, x);
    }
    if (f == &mpcf_str_ast) {
        return mpcf_input_str_ast(i, x);
    }
    return f(exported(i, x));
}

mpc_val* mpc_parse_apply_to(mpc_input* i, mpc_apply_to_fn f, mpc_val* x, void* d) {
    if (lost_to_memory(x) || f == nullptr) {
        return x;
    }
    memo_spoil();
    if (no_outputs()) {
        return nullptr;
    }
    return f(exported(i, x), d);
}

// A null destructor, like mpcf_dtor_null, means the output owns nothing; but an output that is
// itself a pool block (a matched text) still goes back to the pool. Exporting it for a destructor
// that frees nothing would leak the copy.
void mpc_parse_dtor(mpc_input* i, mpc_dtor_fn d, mpc_val* x) {
    if (!pure_dtor(d)) {
        memo_spoil();
    }
    if (no_outputs()) {
        return;
    }
    if (d == &::free) {
        mpc_free(i, x);
    } else if (d == nullptr || d == &mpcf_dtor_null) {
        if (mpc_pool_holds(i, x)) {
            mpc_free(i, x);
        }
    } else {
        d(exported(i, x));
    }
}

// ---------------------------------------------------------------------------------------------
// Output arrays of repetitions and sequences
// ---------------------------------------------------------------------------------------------

// The local entries start null, so a fold that looks past the outputs it was given (mpcf_fst
// over an empty repetition) finds null rather than stack garbage.
struct outputs {
    mpc_val* local[local_outputs] = {};
    mpc_val** items = local;
    int capacity = local_outputs;
    int n = 0;
    bool grows = !no_outputs(); // false once sized exactly for a known count
};

// False when the memory cannot be had; the parse then fails with "Out of memory!".
// Without outputs nothing grows: past the local entries only their number is kept (see item).
[[nodiscard]] bool outputs_reserve(mpc_input* i, outputs& o, int count) {
    o.grows = false;
    if (count > local_outputs && !no_outputs()) {
        auto* items = static_cast<mpc_val**>(mpc_malloc(i, sizeof(mpc_val*) * count));
        if (items == nullptr) {
            return false;
        }
        o.items = items;
        o.capacity = count;
    }
    return true;
}

// Keeps room for one entry past the last, as a repetition always tries once more. An entry for
// which no room can be had is destroyed with dtor (the parse fails with "Out of memory!").
void outputs_push(mpc_input* i, outputs& o, mpc_val* x, mpc_dtor_fn dtor = nullptr) {
    if (o.n >= o.capacity) {
        if (no_outputs()) {
            ++o.n;
            return;
        }
        mpc_parse_dtor(i, dtor, x);
        return;
    }
    o.items[o.n++] = x;
    if (!o.grows || o.n < o.capacity) {
        return;
    }
    if (o.n > INT_MAX / 3 * 2) { // the next capacity would not fit: as if memory ran out
        mpc_out_of_memory();
        return;
    }
    const int capacity = o.n + o.n / 2;
    const std::size_t bytes = sizeof(mpc_val*) * static_cast<std::size_t>(capacity);
    mpc_val** grown = nullptr;
    if (o.items == o.local) {
        grown = static_cast<mpc_val**>(mpc_malloc(i, bytes));
        if (grown != nullptr) {
            std::memcpy(grown, o.local, sizeof o.local);
        }
    } else {
        grown = static_cast<mpc_val**>(mpc_realloc(i, o.items, bytes));
    }
    if (grown != nullptr) {
        o.items = grown;
        o.capacity = capacity;
    }
}

// The k-th output, for its destructor.
[[nodiscard]] mpc_val* item(const outputs& o, int k) {
    return no_outputs() ? nullptr : o.items[k];
}

void outputs_release(mpc_input* i, outputs& o) {
    if (o.items != o.local) {
        mpc_free(i, o.items);
    }
}

// ---------------------------------------------------------------------------------------------
// The engine
// ---------------------------------------------------------------------------------------------

[[nodiscard]] bool err_has_expected(const mpc_err* x, const char* expected) {
    for (int k = 0; k < x->expected_count; ++k) {
        if (x->expected[k][0] == expected[0] && std::strcmp(x->expected[k], expected) == 0) {
            return true;
        }
    }
    return false;
}

// Failures that do not fail the whole construct still count towards the reported error. Only
// what lies at the furthest position counts, and of a record with a failure text only that text,
// so the accumulated record is updated in place rather than rebuilt with every merge: it stays
// equivalent to what mpc_err_merge would make, and the final merge of the entry point makes the
// record handed out exactly that. One behind the furthest so far adds nothing and is dropped.
void merge_core(mpc_input* i, mpc_err** acc, mpc_err* x) {
    mpc_err* a = *acc;
    if (a == nullptr || a->state.pos < 0 || x->state.pos < 0 ||
        std::strcmp(a->filename, x->filename) != 0) {
        *acc = mpc_err_merge(i, a, x);
        return;
    }
    if (x->state.pos < a->state.pos || (x->state.pos == a->state.pos && a->failure != nullptr)) {
        mpc_err_delete_internal(i, x);
        return;
    }
    if (x->state.pos > a->state.pos) {
        mpc_err_delete_internal(i, a);
        *acc = x;
        return;
    }
    if (x->failure != nullptr) {
        a->failure = x->failure;
        x->failure = nullptr;
    } else {
        a->received = x->received;
        for (int k = 0; k < x->expected_count; ++k) {
            if (!err_has_expected(a, x->expected[k])) {
                const auto n = static_cast<std::size_t>(a->expected_count) + 1;
                auto* grown = static_cast<char**>(mpc_realloc(i, a->expected, sizeof(char*) * n));
                if (grown == nullptr) {
                    break; // the parse fails with "Out of memory!"
                }
                a->expected = grown;
                a->expected[a->expected_count++] = x->expected[k];
                x->expected[k] = nullptr;
            }
        }
    }
    mpc_err_delete_internal(i, x);
}

void merge_borrowed(mpc_input* i, mpc_err** acc, const mpc_err& x);
[[nodiscard]] mpc_err* record_copy(mpc_input* i, const mpc_err& x);
[[nodiscard]] mpc_err memo_view(const mpc_input* i, const memo_error& m, struct mpc_state at);

// Merges the errors held back, in order, so that *acc is the accumulated error again.
void release_held(mpc_input* i, mpc_err** acc) {
    if (memo == nullptr || memo->held.empty()) {
        return;
    }
    std::size_t from = 0;
    if (memo->held_replace) {
        mpc_err_delete_internal(i, *acc);
        *acc = record_copy(i, memo_view(i, *memo->held[0], memo->held_at));
        from = 1;
    }
    for (std::size_t k = from; k < memo->held.size(); ++k) {
        merge_borrowed(i, acc, memo_view(i, *memo->held[k], memo->held_at));
    }
    memo->held.clear();
}

void merge_into(mpc_input* i, mpc_err** acc, mpc_err* x) {
    if (x == nullptr) {
        return;
    }
    memo_note_merge(i, x);
    if (memo != nullptr && !memo->held.empty()) {
        if (x->state.pos < memo->held_at.pos) {
            mpc_err_delete_internal(i, x); // behind what is held back
            return;
        }
        if (x->state.pos > memo->held_at.pos) {
            memo->held.clear(); // x goes beyond all of it, and beyond the record
        } else {
            release_held(i, acc);
        }
    }
    merge_core(i, acc, x);
}

// A remembered error merged, or held back (see parse_memo).
void merge_remembered(mpc_input* i, mpc_err** acc, const memo_error& m) {
    const mpc_err x = memo_view(i, m, i->state);
    memo_note_merge(i, &x);
    const mpc_err* a = *acc;
    if (a == nullptr || a->state.pos < 0 || std::strcmp(a->filename, i->filename) != 0) {
        release_held(i, acc);
        merge_borrowed(i, acc, x);
        return;
    }
    const bool holding = !memo->held.empty();
    const long at = holding ? memo->held_at.pos : a->state.pos;
    if (x.state.pos < at) {
        return;
    }
    if (x.state.pos > at) {
        memo->held.clear();
        memo->held_at = x.state;
        memo->held_replace = true;
        memo->held_failure = false;
    } else if (holding ? memo->held_failure || (!memo->held_replace && a->failure != nullptr)
                       : a->failure != nullptr) {
        return; // a failure text is there already, and nothing more counts
    } else if (!holding) {
        memo->held_at = a->state;
        memo->held_replace = false;
        memo->held_failure = false;
    }
    if (!memo->held.push_back(&m)) {
        mpc_out_of_memory(); // the error to report depends on it
        return;
    }
    memo->held_failure = memo->held_failure || m.failure != nullptr;
}

[[nodiscard]] char* pool_text(mpc_input* i, const char* s) {
    const std::size_t n = std::strlen(s) + 1;
    auto* c = static_cast<char*>(mpc_malloc(i, n));
    if (c != nullptr) {
        std::memcpy(c, s, n);
    }
    return c;
}

// A record of its own with the contents of x, made as the library makes records; null when
// memory runs out.
[[nodiscard]] mpc_err* record_copy(mpc_input* i, const mpc_err& x) {
    auto* y = static_cast<mpc_err*>(mpc_malloc(i, sizeof(mpc_err)));
    if (y == nullptr) {
        return nullptr;
    }
    y->state = x.state;
    y->expected_count = 0;
    y->filename = pool_text(i, x.filename);
    y->failure = x.failure != nullptr ? pool_text(i, x.failure) : nullptr;
    y->expected = nullptr;
    y->received = x.received;
    bool whole = y->filename != nullptr && (x.failure == nullptr || y->failure != nullptr);
    if (x.expected_count > 0 && whole) {
        y->expected = static_cast<char**>(
            mpc_malloc(i, sizeof(char*) * static_cast<std::size_t>(x.expected_count)));
        whole = y->expected != nullptr;
        for (int k = 0; whole && k < x.expected_count; ++k) {
            y->expected[k] = pool_text(i, x.expected[k]);
            whole = y->expected[k] != nullptr;
            y->expected_count += whole ? 1 : 0;
        }
    }
    if (!whole) {
        mpc_err_delete_internal(i, y);
        return nullptr;
    }
    return y;
}

// merge_into of a record that stays the caller's: only what the accumulated error keeps of it
// is copied. Nothing may be held back (release_held).
void merge_borrowed(mpc_input* i, mpc_err** acc, const mpc_err& x) {
    mpc_err* a = *acc;
    if (a != nullptr && a->state.pos >= 0 && x.state.pos >= 0 && x.state.pos <= a->state.pos &&
        std::strcmp(a->filename, x.filename) == 0) {
        if (x.state.pos < a->state.pos || a->failure != nullptr) {
            return;
        }
        if (x.failure != nullptr) {
            a->failure = pool_text(i, x.failure);
            return;
        }
        a->received = x.received;
        for (int k = 0; k < x.expected_count; ++k) {
            if (!err_has_expected(a, x.expected[k])) {
                const auto n = static_cast<std::size_t>(a->expected_count) + 1;
                char* text = pool_text(i, x.expected[k]);
                auto* grown = static_cast<char**>(mpc_realloc(i, a->expected, sizeof(char*) * n));
                if (text == nullptr || grown == nullptr) {
                    mpc_free(i, text);
                    if (grown != nullptr) {
                        a->expected = grown;
                    }
                    return; // the parse fails with "Out of memory!"
                }
                a->expected = grown;
                a->expected[a->expected_count++] = text;
            }
        }
        return;
    }
    if (mpc_err* y = record_copy(i, x); y != nullptr) {
        merge_core(i, acc, y);
    }
}

// A remembered error as a record borrowing its texts, at the given position.
mpc_err memo_view(const mpc_input* i, const memo_error& m, struct mpc_state at) {
    mpc_err x{};
    x.state = at;
    x.expected_count = m.expected_count;
    x.filename = i->filename;
    x.failure = m.failure;
    x.expected = m.expected;
    x.received = m.received;
    return x;
}

// An expected-error at the current position, or nothing when that lies behind the furthest
// error so far: errors keep their position, and the accumulated one only moves on, so such a
// record could never reach the reported error.
[[nodiscard]] mpc_err* expected_here(mpc_input* i, const mpc_err* acc, const char* expected) {
    if (work->quiet || (acc != nullptr && i->state.pos < acc->state.pos && !memo_watching())) {
        return nullptr;
    }
    return mpc_err_new(i, expected);
}

int fail_with(mpc_result* r, mpc_err* x) {
    r->error = x;
    return 0;
}

// Without backtracking nothing rewinds a child that failed after consuming input, so a construct
// that would carry on past that failure would silently drop what the child consumed.
[[nodiscard]] bool lost_input(const mpc_input* i, long before) {
    return i->backtrack <= 0 && i->state.pos != before;
}

template <class Matcher>
int match(mpc_result* r, Matcher&& m) {
    char* o = nullptr;
    if (m(no_outputs() ? nullptr : &o) != 0) {
        memo_spoil(); // consumed, or zero-width on a condition beyond the next character
        r->output = o;
        return 1;
    }
    r->error = nullptr;
    return 0;
}

int mpc_parse_run(mpc_input* i, mpc_parser* p, mpc_result* r, mpc_err** e, int depth);

// How long text is, when a string input's next characters are text's (the input's NUL is never
// one of them); -1 when they are not.
[[nodiscard]] long text_next(const mpc_input* i, const char* text) {
    const char* at = i->string + i->state.pos;
    long n = 0;
    for (; text[n] != '\0'; ++n) {
        if (at[n] != text[n]) {
            return -1;
        }
    }
    return n;
}

// A text matcher. It looks past the next character only when that one matches; otherwise it
// fails on the next character alone, as a one-character matcher does. A string input that gives
// back what a failure took is compared in place; out of line, as run_char.
[[gnu::noinline]] int run_string(mpc_input* i, const char* text, mpc_result* r) {
    if (i->type != MPC_INPUT_STRING || text[0] == '\0' || i->string[i->state.pos] == text[0]) {
        memo_spoil();
    }
    if (i->type != MPC_INPUT_STRING || i->backtrack < 1) {
        return match(r, [&](char** o) { return mpc_input_string(i, text, o); });
    }
    const long length = text_next(i, text);
    if (length < 0) {
        r->error = nullptr;
        return 0;
    }
    const auto n = static_cast<std::size_t>(length);
    for (std::size_t k = 0; k < n; ++k) {
        mpc_input_advance(i, text[k]);
    }
    char* copy = nullptr;
    if (!no_outputs() && (copy = static_cast<char*>(mpc_malloc(i, n + 1))) != nullptr) {
        std::memcpy(copy, text, n + 1);
    }
    r->output = copy;
    return 1;
}

// A character matcher. A string input's next character is tested in place, without the input's
// calls for reading and giving back; out of line, as the engine's own frame would grow.
[[gnu::noinline]] int run_char(mpc_input* i, char ch, mpc_result* r) {
    if (i->type != MPC_INPUT_STRING) {
        return match(r, [&](char** o) { return mpc_input_char(i, ch, o); });
    }
    const char c = i->string[i->state.pos];
    if (c == '\0' || c != ch) {
        r->error = nullptr;
        return 0;
    }
    memo_spoil(); // consumed
    mpc_input_advance(i, c);
    char* text = nullptr;
    if (!no_outputs() && (text = static_cast<char*>(mpc_malloc(i, 2))) != nullptr) {
        text[0] = c;
        text[1] = '\0';
    }
    r->output = text;
    return 1;
}

int run_expect(mpc_input* i, mpc_parser* p, mpc_result* r, mpc_err** e, int depth) {
    // A character matcher on a string input is run here, with its step and level: what the
    // expect's suppression changes does not touch it.
    const mpc_parser* q = p->data.expect.parser;
    if (q != nullptr && q->type == MPC_TYPE_CHAR && i->type == MPC_INPUT_STRING &&
        depth + 1 < max_depth && work->steps < work->limit) {
        memo_reach(depth + 1);
        ++work->steps;
        if (run_char(i, q->data.char_.ch, r) != 0) {
            return 1;
        }
        return fail_with(r, expected_here(i, *e, p->data.expect.expected));
    }
    mpc_input_suppress_enable(i);
    const int ok = mpc_parse_run(i, p->data.expect.parser, r, e, depth + 1);
    mpc_input_suppress_disable(i);
    if (ok != 0) {
        return 1;
    }
    mpc_err_delete_internal(i, r->error);
    return fail_with(r, expected_here(i, *e, p->data.expect.expected));
}

int run_not(mpc_input* i, mpc_parser* p, mpc_result* r, mpc_err** e, int depth) {
    mpc_input_mark(i);
    mpc_input_suppress_enable(i);
    if (mpc_parse_run(i, p->data.not_.parser, r, e, depth + 1) != 0) {
        mpc_input_rewind(i);
        mpc_input_suppress_disable(i);
        mpc_parse_dtor(i, p->data.not_.dtor, r->output);
        return fail_with(r, expected_here(i, *e, "opposite"));
    }
    if (out_of_work()) {
        mpc_input_rewind(i);
        mpc_input_suppress_disable(i);
        return 0;
    }
    mpc_input_unmark(i);
    mpc_input_suppress_disable(i);
    mpc_err_delete_internal(i, r->error);
    if (!pure_ctor(p->data.not_.ctor)) {
        memo_spoil();
    }
    r->output = lifted(i, p->data.not_.ctor);
    return 1;
}

int run_maybe(mpc_input* i, mpc_parser* p, mpc_result* r, mpc_err** e, int depth) {
    const long before = i->state.pos;
    if (mpc_parse_run(i, p->data.not_.parser, r, e, depth + 1) != 0) {
        return 1;
    }
    if (lost_input(i, before) || out_of_work()) {
        return 0; // the child's error stays in the slot
    }
    merge_into(i, e, r->error);
    if (!pure_ctor(p->data.not_.ctor)) {
        memo_spoil();
    }
    r->output = lifted(i, p->data.not_.ctor);
    return 1;
}

[[nodiscard]] bool is_char_matcher(mpc_kind kind) {
    return kind == MPC_TYPE_ANY || kind == MPC_TYPE_CHAR || kind == MPC_TYPE_ONEOF ||
           kind == MPC_TYPE_NONEOF || kind == MPC_TYPE_RANGE || kind == MPC_TYPE_SATISFY;
}

// The test of a one-character matcher (is_char_matcher), as mpc_input_* makes it.
[[nodiscard]] bool char_matches(const mpc_parser* q, char c) {
    switch (q->type) {
    case MPC_TYPE_ANY: return true;
    case MPC_TYPE_CHAR: return c == q->data.char_.ch;
    case MPC_TYPE_ONEOF: return std::strchr(q->data.text.text, c) != nullptr;
    case MPC_TYPE_NONEOF: return std::strchr(q->data.text.text, c) == nullptr;
    case MPC_TYPE_RANGE: {
        const auto s = static_cast<signed char>(c);
        return s >= static_cast<signed char>(q->data.range.lo) &&
               s <= static_cast<signed char>(q->data.range.hi);
    }
    case MPC_TYPE_SATISFY: return q->data.satisfy.pred != nullptr && q->data.satisfy.pred(c) != 0;
    default: return false;
    }
}

// The test of a one-character matcher (is_char_matcher), or of the first character of a text
// matcher, kept at hand for a loop over characters: a set of up to 16 characters (one character,
// a text's first, a one-of or none-of set) is compared with the character all at once.
class char_test {
  public:
    char_test() = default;
    explicit char_test(const mpc_parser* q) : q_(q) {
        switch (q->type) {
        case MPC_TYPE_ANY:
            mode_ = mode::in_set;
            negated_ = true;
            break; // outside the empty set
        case MPC_TYPE_CHAR:
            mode_ = mode::in_set;
            put(&q->data.char_.ch, 1);
            break;
        case MPC_TYPE_STRING:
            mode_ = mode::in_set;
            put(q->data.text.text, 1);
            break;
        case MPC_TYPE_ONEOF:
        case MPC_TYPE_NONEOF: {
            const std::size_t n = std::strlen(q->data.text.text);
            mode_ = n <= sizeof set_ ? mode::in_set : mode::in_text;
            if (mode_ == mode::in_set) {
                put(q->data.text.text, n);
            }
            negated_ = q->type == MPC_TYPE_NONEOF;
            break;
        }
        default: break; // a range or a predicate: asked as the matcher asks
        }
    }

    // c is not the NUL that ends the input.
    [[nodiscard]] bool matches(char c) const {
        switch (mode_) {
        case mode::in_set: return in_set(c) != negated_;
        case mode::in_text: return (std::strchr(q_->data.text.text, c) != nullptr) != negated_;
        case mode::asked: return char_matches(q_, c);
        }
        return false;
    }

  private:
    enum class mode : unsigned char { asked, in_set, in_text };

    void put(const char* text, std::size_t n) {
        std::memcpy(set_, text, n); // the rest stays NUL, which is never c
    }

    [[nodiscard]] bool in_set(char c) const {
#if defined(__SSE2__)
        const __m128i set = _mm_loadu_si128(reinterpret_cast<const __m128i*>(set_));
        return _mm_movemask_epi8(_mm_cmpeq_epi8(set, _mm_set1_epi8(c))) != 0;
#else
        return std::memchr(set_, c, sizeof set_) != nullptr;
#endif
    }

    const mpc_parser* q_ = nullptr;
    mode mode_ = mode::asked;
    bool negated_ = false;
    char set_[16] = {};
};

// A one-character matcher, bare or inside expect wrappers, which the engine can run without a
// parser call for every layer.
struct char_matcher {
    const mpc_parser* core = nullptr; // null when the parser is not of that shape
    const char* expected = nullptr;   // the outermost wrapper's: the only one that makes an error
    int layers = 0;                   // the wrappers
};

[[nodiscard]] char_matcher char_matcher_of(const mpc_parser* p) {
    char_matcher m;
    while (p != nullptr && p->type == MPC_TYPE_EXPECT) {
        if (m.expected == nullptr) {
            m.expected = p->data.expect.expected;
        }
        p = p->data.expect.parser;
        ++m.layers;
    }
    if (p != nullptr && is_char_matcher(p->type)) {
        m.core = p;
    }
    return m;
}

// An alternative of an or that is one character matcher, on a string input, when it matches
// the next character: taken with the steps, depth and output its runs would have had, and true.
// Otherwise (it fails, or a bound is near) false, and it runs the usual way, where a failure is
// replayed from the remembered ones.
[[nodiscard]] bool took_char(mpc_input* i, const mpc_parser* alt, mpc_result* r, int depth) {
    if (i->type != MPC_INPUT_STRING) {
        return false;
    }
    const char_matcher m = char_matcher_of(alt);
    const auto runs = static_cast<std::uint64_t>(m.layers) + 1;
    // A predicate is the caller's function: it runs exactly where it always has.
    if (m.core == nullptr || m.core->type == MPC_TYPE_SATISFY ||
        depth + 1 + m.layers >= max_depth || work->steps + runs > work->limit) {
        return false;
    }
    const char c = i->string[i->state.pos];
    if (c == '\0' || !char_matches(m.core, c)) {
        return false;
    }
    work->steps += runs;
    memo_reach(depth + 1 + m.layers);
    memo_spoil(); // it consumes
    char* o = nullptr;
    mpc_input_success(i, c, no_outputs() ? nullptr : &o);
    r->output = o;
    return true;
}

// many and many1 of mpcf_strfold over one character matcher, bare or inside expect wrappers,
// on a string input: the text of every regular-expression class repetition. They are matched
// in one loop, with the text taken from the input at the end, instead of a parser run and a
// one-character text for every character; outputs, errors, position and work are the same.
// -1 when p is not of that shape.
int run_many_chars(
    mpc_input* i, mpc_parser* p, mpc_result* r, mpc_err** e, int depth, bool at_least_one) {
    const mpc_data_repeat& d = p->data.repeat;
    if (d.fold != &mpcf_strfold || i->type != MPC_INPUT_STRING || d.parser == nullptr) {
        return -1;
    }
    const char_matcher m = char_matcher_of(d.parser);
    const char* expected = m.expected;
    const int layers = m.layers;
    const mpc_parser* q = m.core;
    if (q == nullptr || depth + 1 + layers >= max_depth) {
        return -1;
    }
    memo_reach(depth + 1 + layers); // as deep as the runs it stands for
    const long start = i->state.pos;
    const char_test test(q);
    const auto runs = static_cast<std::uint64_t>(layers) + 1; // the wrappers' and the matcher's
    for (;;) {
        if (work->steps + runs <= work->limit) {
            work->steps += runs; // none of them reaches the limit
        } else {
            for (std::uint64_t k = 0; k < runs; ++k) {
                if (!take_work(i)) {
                    memo_spoil();
                    return fail_with(r, nullptr); // the parse fails with the work error
                }
            }
        }
        const char c = i->string[i->state.pos];
        if (c == '\0' || !test.matches(c)) {
            break;
        }
        mpc_input_advance(i, c);
    }
    mpc_err* x = layers > 0 ? expected_here(i, *e, expected) : nullptr;
    const auto n = static_cast<std::size_t>(i->state.pos - start);
    if (n > 0) {
        memo_spoil();
    }
    if (at_least_one && n == 0) {
        return fail_with(r, mpc_err_many1(i, x));
    }
    merge_into(i, e, x);
    if (no_outputs()) {
        r->output = nullptr;
        return 1;
    }
    auto* text = static_cast<char*>(mpc_malloc(i, n + 1));
    if (text != nullptr) {
        std::memcpy(text, i->string + start, n);
        text[n] = '\0';
    }
    r->output = text;
    return 1;
}

// The text of a repetition folded by mpcf_strfold, joined as its items come: each item goes back
// as soon as it is copied, so a long repetition holds one growing block rather than a block per
// item (which, past the pool, would be a heap allocation per matched character). The first item's
// block becomes the text, as the fold makes it.
struct joined_text {
    char* text = nullptr;
    std::size_t length = 0;
    std::size_t room = 0; // bytes the block is known to hold
    bool lost = false;    // memory ran out: the text is gone

    void add(mpc_input* i, mpc_val* x) {
        const std::size_t n = x != nullptr ? std::strlen(static_cast<const char*>(x)) : 0;
        if (lost) {
            mpc_free(i, x);
            return;
        }
        if (text == nullptr && x != nullptr) {
            text = static_cast<char*>(x);
            length = n;
            room = mpc_mem_ptr(i, x) != 0 ? mpc_pool_block_size : n + 1;
            return;
        }
        if (!make_room(i, n + 1)) {
            mpc_free(i, x);
            return;
        }
        if (text != nullptr) {
            std::memcpy(text + length, x != nullptr ? x : "", n + 1);
            length += n;
        }
        mpc_free(i, x);
    }
    // An item of one character, as add would join its text.
    void add_char(mpc_input* i, char c) {
        if (lost) {
            return;
        }
        if (text == nullptr) {
            text = static_cast<char*>(mpc_malloc(i, 2));
            if (text == nullptr) {
                lost = true;
                return;
            }
            room = mpc_mem_ptr(i, text) != 0 ? mpc_pool_block_size : 2;
        } else if (!make_room(i, 2)) {
            return;
        }
        text[length++] = c;
        text[length] = '\0';
    }
    // The fold's output.
    [[nodiscard]] mpc_val* take(mpc_input* i) {
        if (lost) {
            return nullptr;
        }
        if (text == nullptr) { // no items, or only null ones
            return mpc_calloc(i, 1, 1);
        }
        char* t = text;
        text = nullptr;
        return t;
    }
    void release(mpc_input* i) {
        mpc_free(i, text);
        text = nullptr;
    }

  private:
    // Room for need more bytes after the text, the block at least doubled when it grows; false,
    // with the text given up, when memory ran out.
    bool make_room(mpc_input* i, std::size_t need) {
        if (length + need <= room) {
            return true;
        }
        const std::size_t want = std::max(length + need, room * 2);
        auto* grown = static_cast<char*>(mpc_realloc(i, text, want));
        if (grown == nullptr) {
            release(i);
            lost = true;
            return false;
        }
        text = grown;
        room = want;
        return true;
    }
};

// What a shortcut past the child's run tells of the next item.
enum class shortcut_result { undecided, taken, fails };

// Runs a repetition's child until it fails, handing each output to keep; an iteration that
// matches without moving on ends it, so a child that can match empty text cannot loop. x holds
// the last failure's error (none after such an iteration); true when that failure consumed
// what cannot be given back. Inlined into both repetitions: it runs once per item.
template <class Keep, class Shortcut>
[[gnu::always_inline]] inline bool repeat_child(mpc_input* i,
                                                const mpc_data_repeat& d,
                                                mpc_result& x,
                                                mpc_err** e,
                                                int depth,
                                                Keep&& keep,
                                                Shortcut&& shortcut) {
    for (;;) {
        const shortcut_result known = shortcut();
        if (known == shortcut_result::taken) {
            continue; // an item of one character, matched and kept
        }
        if (known == shortcut_result::fails) {
            x.error = nullptr; // as the child's run, with nothing consumed and no error made
            return false;
        }
        const long before = i->state.pos;
        if (mpc_parse_run(i, d.parser, &x, e, depth + 1) == 0) {
            return lost_input(i, before);
        }
        keep(x.output);
        if (i->state.pos == before) {
            x.error = nullptr;
            return false;
        }
    }
}

// An alternative of an or whose next character alone can decide it: wrappers (expect, apply,
// apply_to, and the first element of a short sequence) down to a matcher of one character or of
// a text. When that matcher fails on the next character, every run on the way fails at once with
// no error of its own but an expect's, and no function called; when the alternative is only
// expect wrappers over a one-character matcher that matches, it is that character.
struct first_char_plan {
    const mpc_parser* leaf = nullptr; // null: the next character does not decide it
    int runs = 0;                     // the runs down to the matcher and its own
    int marks = 0;                    // set on the way by sequences and the text matcher
    bool expects = false;             // failing, it makes an error (where errors are made)
    bool takes = false;               // matching, it is the character
    char_test first;                  // the matcher's, on the next character
};

[[nodiscard]] first_char_plan first_char_plan_of(const mpc_parser* q) {
    constexpr int longest_chain = 32; // more is unheard of; and wrappers may loop
    first_char_plan f;
    bool only_expects = true;
    for (; q != nullptr && f.runs < longest_chain; ++f.runs) {
        if (q->type == MPC_TYPE_EXPECT) {
            f.expects = true;
            q = q->data.expect.parser;
        } else if (q->type == MPC_TYPE_APPLY) {
            only_expects = false;
            q = q->data.apply.parser;
        } else if (q->type == MPC_TYPE_APPLY_TO) {
            only_expects = false;
            q = q->data.apply_to.parser;
        } else if (q->type == MPC_TYPE_AND && q->data.and_.count >= 1 &&
                   q->data.and_.count <= local_outputs) { // no outputs array to allocate
            only_expects = false;
            ++f.marks;
            q = q->data.and_.parsers[0];
        } else {
            break;
        }
    }
    if (q == nullptr || f.runs >= longest_chain) {
        return {};
    }
    if (q->type == MPC_TYPE_STRING && q->data.text.text[0] != '\0') {
        ++f.marks;
    } else if (!is_char_matcher(q->type) || q->type == MPC_TYPE_SATISFY) {
        return {};
    }
    f.leaf = q;
    f.takes = only_expects && q->type != MPC_TYPE_STRING;
    f.first = char_test(q);
    ++f.runs;
    return f;
}

// The item of a text repetition over an or of alternatives that the next character decides
// (first_char_plan), matched without a run per layer, with the steps, depth and text the runs
// would have had. Any other item is left to the runs.
class char_items {
  public:
    char_items(const mpc_input* i, const mpc_parser* child) {
        if (i->type != MPC_INPUT_STRING || child == nullptr || child->type != MPC_TYPE_OR ||
            child->data.or_.count < 1 || child->data.or_.count > max_alternatives) {
            return;
        }
        std::uint64_t steps = 1; // the or's
        int deepest = 0;         // levels below the or
        for (int k = 0; k < child->data.or_.count; ++k) {
            alternative& a = alternatives_[k];
            a.plan = first_char_plan_of(child->data.or_.parsers[k]);
            if (a.plan.leaf == nullptr) {
                break; // a character that reaches it is left to the runs
            }
            steps += static_cast<std::uint64_t>(a.plan.runs);
            deepest = std::max(deepest, a.plan.runs);
            a.steps = steps;
            a.deepest = deepest;
            // Failing, it would make an error where errors are made.
            a.fails_quietly = !a.plan.expects || work->quiet;
            ++count_;
        }
        complete_ = count_ == child->data.or_.count;
    }

    // Whether the next item is the next character (taken, and given to add), or the or fails
    // here without consuming or making an error, or the runs must tell.
    template <class Add>
    [[nodiscard]] shortcut_result take(mpc_input* i, int depth, Add&& add) const {
        if (count_ == 0) {
            return shortcut_result::undecided;
        }
        const char c = i->string[i->state.pos];
        if (c == '\0') {
            return shortcut_result::undecided;
        }
        bool looked_past = false; // a text matched its first character, then failed
        for (int k = 0; k < count_; ++k) {
            const alternative& a = alternatives_[k];
            if (a.plan.marks > 0 && i->backtrack > 0 &&
                i->mark_count + a.plan.marks > i->mark_capacity) { // the marks would grow
                return shortcut_result::undecided;
            }
            if (a.plan.first.matches(c)) {
                if (a.plan.takes) {
                    return take_char(i, depth, a, c, add) ? shortcut_result::taken
                                                          : shortcut_result::undecided;
                }
                // A text: it fails after its first character only where that is given back.
                if (a.plan.leaf->type != MPC_TYPE_STRING || i->backtrack <= 0 ||
                    text_next(i, a.plan.leaf->data.text.text) >= 0) {
                    return shortcut_result::undecided;
                }
                looked_past = true;
            }
            if (!a.fails_quietly) {
                return shortcut_result::undecided;
            }
        }
        if (!complete_ || !fail_here(depth, looked_past)) {
            return shortcut_result::undecided;
        }
        return shortcut_result::fails;
    }

  private:
    struct alternative {
        first_char_plan plan;
        std::uint64_t steps = 0; // the or's and this and every earlier alternative's
        int deepest = 0;         // the deepest of them, below the or
        bool fails_quietly = false;
    };

    // The runs up to and through a, counted and as deep as they would have gone; false where a
    // bound is near, and the runs must meet it themselves.
    [[nodiscard]] static bool count_runs(int depth, const alternative& a) {
        if (depth + 1 + a.deepest >= max_depth || work->steps + a.steps > work->limit) {
            return false;
        }
        work->steps += a.steps;
        memo_reach(depth + 1 + a.deepest);
        return true;
    }

    template <class Add>
    [[nodiscard]] static bool
    take_char(mpc_input* i, int depth, const alternative& a, char c, Add&& add) {
        if (!count_runs(depth, a)) {
            return false;
        }
        memo_spoil(); // it consumes
        mpc_input_advance(i, c);
        add(c);
        return true;
    }

    // Every alternative failed on the next character (or a text past it): the or's run and
    // theirs.
    [[nodiscard]] bool fail_here(int depth, bool looked_past) const {
        if (!count_runs(depth, alternatives_[count_ - 1])) {
            return false;
        }
        if (looked_past) {
            memo_spoil(); // the failure depends on more than the next character
        }
        return true;
    }

    static constexpr int max_alternatives = 4;
    alternative alternatives_[max_alternatives];
    int count_ = 0;         // the alternatives planned, up to the first that cannot be
    bool complete_ = false; // every alternative planned
};

// many and many1 of mpcf_strfold whose items are freed with free: items joined as they come
// (joined_text). Outputs, errors, position, work and the user functions called are the same.
int run_many_joined(
    mpc_input* i, mpc_parser* p, mpc_result* r, mpc_err** e, int depth, bool at_least_one) {
    const mpc_data_repeat& d = p->data.repeat;
    joined_text joined;
    int count = 0;
    mpc_result x;
    const char_items chars(i, d.parser);
    const bool lost = repeat_child(
        i,
        d,
        x,
        e,
        depth,
        [&](mpc_val* output) {
            if (!no_outputs()) {
                joined.add(i, output);
            }
            ++count;
        },
        [&] {
            return chars.take(i, depth, [&](char c) {
                if (!no_outputs()) {
                    joined.add_char(i, c);
                }
                ++count;
            });
        });
    // As in run_many: without a destructor the items kept cannot be given up.
    if ((lost && (count == 0 || d.dtor != nullptr)) || out_of_work()) {
        joined.release(i);
        return fail_with(r, x.error);
    }
    if (at_least_one && count == 0) {
        return fail_with(r, mpc_err_many1(i, x.error));
    }
    merge_into(i, e, x.error);
    r->output = no_outputs() ? nullptr : joined.take(i);
    return 1;
}

// many and many1. An iteration that matches without moving on ends the repetition, so a child
// that can match empty text cannot loop.
int run_many(
    mpc_input* i, mpc_parser* p, mpc_result* r, mpc_err** e, int depth, bool at_least_one) {
    if (const int done = run_many_chars(i, p, r, e, depth, at_least_one); done >= 0) {
        return done;
    }
    const mpc_data_repeat& d = p->data.repeat;
    if (d.fold == &mpcf_strfold && (d.dtor == nullptr || d.dtor == &::free)) {
        return run_many_joined(i, p, r, e, depth, at_least_one);
    }
    outputs o;
    mpc_result x;
    const bool lost = repeat_child(
        i,
        d,
        x,
        e,
        depth,
        [&](mpc_val* output) { outputs_push(i, o, output, d.dtor); },
        [] { return shortcut_result::undecided; });
    // Outputs kept so far can only be given up with a destructor; without one the repetition
    // ends as it always has. Texts joined by mpcf_strfold are known to be freed with free.
    if ((lost && (o.n == 0 || d.dtor != nullptr)) || out_of_work()) {
        const mpc_dtor_fn dtor = d.dtor == nullptr && d.fold == &mpcf_strfold ? &::free : d.dtor;
        for (int k = 0; k < o.n; ++k) {
            mpc_parse_dtor(i, dtor, item(o, k));
        }
        outputs_release(i, o);
        return fail_with(r, x.error);
    }
    if (at_least_one && o.n == 0) {
        outputs_release(i, o);
        return fail_with(r, mpc_err_many1(i, x.error));
    }
    merge_into(i, e, x.error);
    r->output = mpc_parse_fold(i, d.fold, o.n, o.items);
    outputs_release(i, o);
    return 1;
}

// 1, or, when memory ran out while the elements were made (so that the output may lack parts)
// and the fold is the library's tree or text fold, whose output it knows how to free, 0 with
// the output freed: the failure travels up to where destructors are known.
int keep_unless_lost(mpc_input* i, mpc_fold_fn fold, mpc_result* r) {
    if (!work->out_of_memory || (fold != &mpcf_fold_ast && fold != &mpcf_strfold)) {
        return 1;
    }
    mpc_parse_dtor(i, fold == &mpcf_fold_ast ? &mpcf_ast_delete : &::free, r->output);
    return fail_with(r, nullptr);
}

// A count that falls short gives back what its repetitions consumed, as a sequence does; its
// error still lies where the failing repetition stopped. Without backtracking the mark does
// nothing, and the count commits to what it consumed.
int run_count(mpc_input* i, mpc_parser* p, mpc_result* r, mpc_err** e, int depth) {
    const mpc_data_repeat& d = p->data.repeat;
    outputs o;
    if (d.count <= preallocated_count_limit && !outputs_reserve(i, o, d.count)) {
        return fail_with(r, nullptr);
    }
    mpc_input_mark(i);
    mpc_result x;
    x.error = nullptr;
    while (o.n < d.count) {
        if (mpc_parse_run(i, d.parser, &x, e, depth + 1) == 0) {
            break;
        }
        outputs_push(i, o, x.output, d.dtor);
    }
    if (o.n >= d.count) {
        mpc_input_unmark(i);
        r->output = mpc_parse_fold(i, d.fold, o.n, o.items);
        outputs_release(i, o);
        return keep_unless_lost(i, d.fold, r);
    }
    mpc_input_rewind(i);
    for (int k = 0; k < o.n; ++k) {
        mpc_parse_dtor(i, d.dtor, item(o, k));
    }
    outputs_release(i, o);
    return fail_with(r, work->quiet ? nullptr : mpc_err_count(i, x.error, d.count));
}

// Keeps the failure of a watched run, with the errors it logged; out of memory, it is not kept.
void remember(mpc_input* i,
              const memo_key& key,
              const memo_recorder& watch,
              const mpc_err* x,
              std::uint64_t steps) {
    auto* m = static_cast<memo_failure*>(memo->kept.take(sizeof(memo_failure)));
    if (m == nullptr) {
        return;
    }
    *m = memo_failure{};
    m->replayable = true;
    m->depth = watch.deepest - watch.depth;
    m->steps = steps;
    if (x != nullptr && !memo_capture(memo->kept, m->result, x)) {
        return;
    }
    m->merged_count = memo->logged - watch.logged_before;
    auto* merged = memo->kept.make_array<memo_error>(static_cast<std::size_t>(m->merged_count));
    if (merged == nullptr && m->merged_count > 0) {
        return;
    }
    int k = 0;
    for (const logged_error* l = watch.log_before->next; l != nullptr; l = l->next) {
        const mpc_err logged = memo_view(i, l->error, i->state);
        if (!memo_capture(memo->kept, merged[k++], &logged)) {
            return;
        }
    }
    m->merged = merged;
    memo->failures.add(key, m);
}

// One alternative of an or, replayed when remembered, otherwise run and remembered if it fails
// within the rules. 1: it matched; 0: it failed and its error has been merged; 2: it failed
// having consumed input without backtracking, so the or fails with its error; -1: nothing was
// done, because a remembered failure would now pass the depth or work bound.
int run_alternative(mpc_input* i, mpc_parser* alt, mpc_result* r, mpc_err** e, int depth) {
    const memo_key key{alt, i->string[i->state.pos], i->suppress != 0, i->backtrack > 0};
    if (const memo_failure* found = memo->find(key)) {
        const memo_failure& m = *found;
        if (!m.replayable || depth + 1 + m.depth >= max_depth ||
            work->steps + m.steps > work->limit) {
            return -1;
        }
        work->steps += m.steps;
        memo_reach(depth + 1 + m.depth);
        for (int k = 0; k < m.merged_count; ++k) {
            merge_remembered(i, e, m.merged[k]);
        }
        if (m.result.present) {
            merge_remembered(i, e, m.result);
        }
        return 0;
    }
    memo_recorder watch;
    watch.pos = i->state.pos;
    watch.depth = depth + 1;
    watch.deepest = depth + 1;
    const int at_end = i->state.at_end;
    const std::uint64_t steps = work->steps;
    memo_watch(watch);
    const int ok = mpc_parse_run(i, alt, r, e, depth + 1);
    recorder = watch.outer;
    memo_reach(watch.deepest);
    const mpc_err* x = ok != 0 ? nullptr : r->error;
    const bool replayable =
        ok == 0 && watch.clean && !out_of_work() && i->state.pos == watch.pos &&
        i->state.at_end == at_end &&
        (x == nullptr || (x->state.pos == watch.pos && std::strcmp(x->filename, i->filename) == 0));
    // A run of the same alternative inside this one, at the same character, may have been
    // remembered already; that stays.
    const bool known = memo->find(key) != nullptr;
    if (!replayable && !known) { // not watched again at this character
        memo->failures.add(key, &memo->not_replayable);
    }
    if (replayable && !known) {
        remember(i, key, watch, x, work->steps - steps);
    }
    memo_unwatch(watch);
    if (ok != 0) {
        return 1;
    }
    if (lost_input(i, watch.pos)) {
        return 2; // consumed what cannot be given back: the or fails with this error
    }
    merge_into(i, e, r->error);
    return 0;
}

int run_or(mpc_input* i, mpc_parser* p, mpc_result* r, mpc_err** e, int depth) {
    const mpc_data_or& d = p->data.or_;
    if (d.count <= 0) {
        r->output = nullptr;
        return 1;
    }
    for (int k = 0; k < d.count; ++k) {
        const long before = i->state.pos;
        if (took_char(i, d.parsers[k], r, depth)) {
            return 1;
        }
        if (memo != nullptr && !out_of_work()) {
            const int remembered = run_alternative(i, d.parsers[k], r, e, depth);
            if (remembered == 1) {
                return 1;
            }
            if (remembered == 0) {
                continue;
            }
            if (remembered == 2) {
                return 0;
            }
        }
        if (mpc_parse_run(i, d.parsers[k], r, e, depth + 1) != 0) {
            return 1;
        }
        if (lost_input(i, before)) {
            return 0; // the child's error stays in the slot
        }
        merge_into(i, e, r->error);
    }
    return fail_with(r, nullptr);
}

// A position and one parser, folded by mpcf_state_ast (as grammars wrap every rule and every
// reference): the position is kept at hand instead of in a block of the pool, and the parser's
// apply wrappers (a reference's tag and root) are run in this frame; the runs of both counted as
// they would have been. The same steps, depth, outputs and errors as the sequence's run.
[[nodiscard]] bool is_state_and(const mpc_data_and& d) {
    return d.count == 2 && d.fold == &mpcf_state_ast && d.parsers[0] != nullptr &&
           d.parsers[0]->type == MPC_TYPE_STATE && (d.dtors[0] == &::free || d.dtors[0] == nullptr);
}

constexpr int state_and_wrappers = 3; // a reference has two

// A text made a leaf (mpcf_str_ast) and then tagged (mpca_tag), as grammars make every literal.
[[nodiscard]] bool is_leaf_tagged(const mpc_parser* leaf, const mpc_parser* tag) {
    return leaf->type == MPC_TYPE_APPLY && leaf->data.apply.apply == &mpcf_str_ast &&
           tag->type == MPC_TYPE_APPLY_TO && tag->data.apply_to.apply_to == &mpc_ast_apply_tag;
}

// Both applies at once: the leaf is made with its tag.
mpc_val* tagged_leaf(mpc_input* i, mpc_val* x, const char* tag) {
    if (lost_to_memory(x)) {
        return x;
    }
    memo_spoil(); // the tag's apply
    if (no_outputs() || x == nullptr) {
        return nullptr;
    }
    mpc_ast* a = mpc_ast_new(tag, static_cast<const char*>(x));
    mpc_free(i, x);
    return a;
}

int run_state_and(mpc_input* i, const mpc_data_and& d, mpc_result* r, mpc_err** e, int depth) {
    const mpc_parser* wrappers[state_and_wrappers];
    int layers = 0;
    mpc_parser* q = d.parsers[1];
    while (q != nullptr && layers < state_and_wrappers &&
           (q->type == MPC_TYPE_APPLY || q->type == MPC_TYPE_APPLY_TO)) {
        wrappers[layers++] = q;
        q = q->type == MPC_TYPE_APPLY ? q->data.apply.parser : q->data.apply_to.parser;
    }
    // The position's run and the wrappers' (at depth + 1 on), each a step.
    if (depth + std::max(layers, 1) >= max_depth ||
        work->steps + 1 + static_cast<std::uint64_t>(layers) > work->limit) {
        layers = 0;
        q = d.parsers[1];
    }
    mpc_input_mark(i);
    memo_reach(depth + std::max(layers, 1));
    work->steps += 1 + static_cast<std::uint64_t>(layers);
    const struct mpc_state at = i->state;
    mpc_result x;
    if (mpc_parse_run(i, q, &x, e, depth + 1 + layers) == 0) {
        mpc_input_rewind(i);
        return fail_with(r, x.error);
    }
    mpc_input_unmark(i);
    mpc_val* out = x.output;
    for (int k = layers - 1; k >= 0; --k) {
        if (k > 0 && is_leaf_tagged(wrappers[k], wrappers[k - 1])) {
            out = tagged_leaf(
                i, out, static_cast<const char*>(wrappers[k - 1]->data.apply_to.apply_data));
            --k;
            continue;
        }
        const mpc_pdata& w = wrappers[k]->data;
        out = wrappers[k]->type == MPC_TYPE_APPLY
                  ? mpc_parse_apply(i, w.apply.apply, out)
                  : mpc_parse_apply_to(i, w.apply_to.apply_to, out, w.apply_to.apply_data);
    }
    auto* a = static_cast<mpc_ast*>(out);
    if (no_outputs()) {
        a = nullptr;
    } else if (a != nullptr) {
        a->state = at;
    }
    r->output = a;
    return 1;
}

int run_and(mpc_input* i, mpc_parser* p, mpc_result* r, mpc_err** e, int depth) {
    const mpc_data_and& d = p->data.and_;
    if (is_state_and(d) && depth + 1 < max_depth && work->steps < work->limit) {
        return run_state_and(i, d, r, e, depth);
    }
    if (d.count <= 0) {
        r->output = nullptr;
        return 1;
    }
    outputs o;
    if (!outputs_reserve(i, o, d.count)) {
        return fail_with(r, nullptr);
    }
    mpc_input_mark(i);
    mpc_result x;
    for (int k = 0; k < d.count; ++k) {
        if (mpc_parse_run(i, d.parsers[k], &x, e, depth + 1) == 0) {
            mpc_input_rewind(i);
            for (int j = 0; j < k; ++j) {
                mpc_parse_dtor(i, d.dtors[j], item(o, j));
            }
            outputs_release(i, o);
            return fail_with(r, x.error);
        }
        outputs_push(i, o, x.output);
    }
    mpc_input_unmark(i);
    r->output = mpc_parse_fold(i, d.fold, d.count, o.items);
    outputs_release(i, o);
    return keep_unless_lost(i, d.fold, r);
}

// check and check_with. The check is the caller's function, so it is given heap memory.
template <class Check>
int run_check(mpc_input* i,
              mpc_parser* child,
              mpc_dtor_fn dtor,
              const char* message,
              mpc_result* r,
              mpc_err** e,
              int depth,
              Check&& check) {
    if (mpc_parse_run(i, child, r, e, depth + 1) == 0) {
        return 0;
    }
    r->output = mpc_export(i, r->output);
    memo_spoil();
    if (lost_to_memory(r->output)) {
        return fail_with(r, nullptr);
    }
    if (check(&r->output) != 0) {
        return 1;
    }
    mpc_parse_dtor(i, dtor, r->output);
    return fail_with(r, failure_here(i, message));
}

int mpc_parse_run(mpc_input* i, mpc_parser* p, mpc_result* r, mpc_err** e, int depth) {
    memo_reach(depth);
    if (!take_work(i)) {
        memo_spoil();
        return fail_with(r, failure_here(i, work_exceeded));
    }
    if (depth >= max_depth) {
        memo_spoil();
        if (!work->too_deep) {
            work->too_deep = true;
            work->deep_where = i->state;
        }
        return fail_with(r, failure_here(i, recursion_exceeded));
    }
    if (p == nullptr) {
        return fail_with(r, failure_here(i, "Parser Undefined!"));
    }
    const mpc_pdata& d = p->data;
    switch (p->type) {
    case MPC_TYPE_UNDEFINED: return fail_with(r, failure_here(i, "Parser Undefined!"));
    case MPC_TYPE_PASS: r->output = nullptr; return 1;
    case MPC_TYPE_FAIL: return fail_with(r, failure_here(i, d.fail.message));
    case MPC_TYPE_LIFT:
        if (!pure_ctor(d.lift.ctor)) {
            memo_spoil();
        }
        r->output = lifted(i, d.lift.ctor);
        return 1;
    case MPC_TYPE_LIFT_VAL: r->output = no_outputs() ? nullptr : d.lift.value; return 1;
    case MPC_TYPE_EXPECT: return run_expect(i, p, r, e, depth);
    case MPC_TYPE_ANCHOR:
        memo_spoil(); // looks at the character before
        return match(r, [&](char** o) { return mpc_input_anchor(i, d.anchor.anchor, o); });
    case MPC_TYPE_STATE: r->output = no_outputs() ? nullptr : mpc_input_state_copy(i); return 1;
    case MPC_TYPE_ANY: return match(r, [&](char** o) { return mpc_input_any(i, o); });
    case MPC_TYPE_CHAR: return run_char(i, d.char_.ch, r);
    case MPC_TYPE_ONEOF:
        return match(r, [&](char** o) { return mpc_input_oneof(i, d.text.text, o); });
    case MPC_TYPE_NONEOF:
        return match(r, [&](char** o) { return mpc_input_noneof(i, d.text.text, o); });
    case MPC_TYPE_RANGE:
        return match(r, [&](char** o) { return mpc_input_range(i, d.range.lo, d.range.hi, o); });
    case MPC_TYPE_SATISFY:
        return match(r, [&](char** o) { return mpc_input_satisfy(i, d.satisfy.pred, o); });
    case MPC_TYPE_STRING: return run_string(i, d.text.text, r);
    case MPC_TYPE_APPLY:
        if (mpc_parse_run(i, d.apply.parser, r, e, depth + 1) == 0) {
            return 0;
        }
        r->output = mpc_parse_apply(i, d.apply.apply, r->output);
        return 1;
    case MPC_TYPE_APPLY_TO:
        if (mpc_parse_run(i, d.apply_to.parser, r, e, depth + 1) == 0) {
            return 0;
        }
        r->output = mpc_parse_apply_to(i, d.apply_to.apply_to, r->output, d.apply_to.apply_data);
        return 1;
    case MPC_TYPE_PREDICTIVE: {
        mpc_input_backtrack_disable(i);
        const int ok = mpc_parse_run(i, d.predictive.parser, r, e, depth + 1);
        mpc_input_backtrack_enable(i);
        return ok;
    }
    case MPC_TYPE_NOT: return run_not(i, p, r, e, depth);
    case MPC_TYPE_MAYBE: return run_maybe(i, p, r, e, depth);
    case MPC_TYPE_MANY: return run_many(i, p, r, e, depth, false);
    case MPC_TYPE_MANY1: return run_many(i, p, r, e, depth, true);
    case MPC_TYPE_COUNT: return run_count(i, p, r, e, depth);
    case MPC_TYPE_OR: return run_or(i, p, r, e, depth);
    case MPC_TYPE_AND: return run_and(i, p, r, e, depth);
    case MPC_TYPE_CHECK:
        return run_check(
            i, d.check.parser, d.check.dtor, d.check.message, r, e, depth, [&](mpc_val** x) {
                return d.check.check == nullptr || d.check.check(x) != 0 ? 1 : 0;
            });
    case MPC_TYPE_CHECK_WITH:
        return run_check(i,
                         d.check_with.parser,
                         d.check_with.dtor,
                         d.check_with.message,
                         r,
                         e,
                         depth,
                         [&](mpc_val** x) {
                             return d.check_with.check == nullptr ||
                                            d.check_with.check(x, d.check_with.check_data) != 0
                                        ? 1
                                        : 0;
                         });
    case MPC_TYPE_SOI: memo_spoil(); return match(r, [&](char** o) { return mpc_input_soi(i, o); });
    case MPC_TYPE_EOI: memo_spoil(); return match(r, [&](char** o) { return mpc_input_eoi(i, o); });
    }
    return fail_with(r, failure_here(i, "Unknown Parser Type Id!"));
}

// ---------------------------------------------------------------------------------------------
// Quiet parses
// ---------------------------------------------------------------------------------------------
//
// A parse that succeeds throws away every error record it built, and most of its failed
// alternatives build one. So a parse of a string input is first run quietly, building no record
// at all; it makes the same outputs and calls the same functions, moves the same way, takes the
// same steps and reaches the same depth as a normal run, so it succeeds or fails just the same.
// Only when it fails is the error needed: the input is put back as it was and the parse run
// again making only errors, with no outputs and none of the folds, applies, constructors and
// destructors, so the caller's functions have run exactly as in one normal parse.
//
// That second run takes the path of the first only if nothing it leaves out decides the parse:
// outputs never do, but a check, a predicate or an anchor does, and those run in both, so a
// graph with one of the caller's (which might count its calls) is parsed once, as before. A
// function of the caller's that changed the graph during the parse could also make the runs
// differ; no parser may change while a parse uses it anyway (see mpc.h).

thread_local bool quiet_enabled = true;

constexpr mpc_anchor_fn own_anchors[] = {mpc_boundary_anchor, mpc_boundary_newline_anchor};

[[nodiscard]] bool own_anchor(mpc_anchor_fn f) {
    return f == nullptr ||
           std::find(std::begin(own_anchors), std::end(own_anchors), f) != std::end(own_anchors);
}

// Parser records a walk goes through at most: a bigger graph runs as before rather than pay for
// the walk at every parse.
constexpr long walk_node_limit = 1L << 14;

enum class walk_verdict : std::uint8_t { eligible, ineligible, full };

// A walk of a parser graph for a function of the caller's that decides the parse. Anonymous parsers
// belong to one parent each, so only retained ones can be met again (graphs are cyclic through
// them); those are kept in a table of Slots entries, which holds half as many. The children still
// to be walked wait on a stack of Slots entries; both on the machine stack, so a parse allocates
// nothing for its walk.
template <std::size_t Slots>
class graph_walk {
    static_assert((Slots & (Slots - 1)) == 0);

  public:
    [[nodiscard]] walk_verdict run(const mpc_parser* p) {
        std::size_t waiting = 0;
        long nodes = 0;
        for (;;) {
            // A parser's last child is walked next without a trip through the stack, so chains
            // of one-child parsers cost one step each.
            while (p != nullptr) { // a null child fails as undefined, calling nothing
                if (++nodes > walk_node_limit) {
                    return walk_verdict::ineligible; // too big to be worth it
                }
                if (p->retained != 0) {
                    const visit v = first_visit(p);
                    if (v == visit::full) {
                        return walk_verdict::full;
                    }
                    if (v == visit::again) {
                        break;
                    }
                }
                const mpc_pdata& d = p->data;
                switch (p->type) {
                case MPC_TYPE_EXPECT: p = d.expect.parser; continue;
                case MPC_TYPE_APPLY: p = d.apply.parser; continue;
                case MPC_TYPE_APPLY_TO: p = d.apply_to.parser; continue;
                case MPC_TYPE_PREDICTIVE: p = d.predictive.parser; continue;
                case MPC_TYPE_NOT:
                case MPC_TYPE_MAYBE: p = d.not_.parser; continue;
                case MPC_TYPE_MANY:
                case MPC_TYPE_MANY1:
                case MPC_TYPE_COUNT: p = d.repeat.parser; continue;
                case MPC_TYPE_OR:
                case MPC_TYPE_AND: {
                    const int count = p->type == MPC_TYPE_OR ? d.or_.count : d.and_.count;
                    mpc_parser* const* parsers =
                        p->type == MPC_TYPE_OR ? d.or_.parsers : d.and_.parsers;
                    if (count <= 0) {
                        p = nullptr;
                        continue;
                    }
                    if (waiting + static_cast<std::size_t>(count) > Slots) {
                        return walk_verdict::full;
                    }
                    for (int k = 0; k + 1 < count; ++k) {
                        stack_[waiting++] = parsers[k];
                    }
                    p = parsers[count - 1];
                    continue;
                }
                case MPC_TYPE_CHECK: // the library has no checks of its own
                    if (d.check.check != nullptr) {
                        return walk_verdict::ineligible;
                    }
                    p = d.check.parser;
                    continue;
                case MPC_TYPE_CHECK_WITH:
                    if (d.check_with.check != nullptr) {
                        return walk_verdict::ineligible;
                    }
                    p = d.check_with.parser;
                    continue;
                case MPC_TYPE_ANCHOR:
                    if (!own_anchor(d.anchor.anchor)) {
                        return walk_verdict::ineligible;
                    }
                    break;
                case MPC_TYPE_SATISFY:
                    if (d.satisfy.pred != nullptr) {
                        return walk_verdict::ineligible;
                    }
                    break;
                default: break; // the rest call nothing
                }
                break;
            }
            if (waiting == 0) {
                return walk_verdict::eligible;
            }
            p = stack_[--waiting];
        }
    }

  private:
    enum class visit : std::uint8_t { first, again, full };

    [[nodiscard]] visit first_visit(const mpc_parser* p) {
        auto h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
        h = (h ^ (h >> 29)) * 0x9E3779B97F4A7C15ULL;
        for (std::size_t k = static_cast<std::size_t>(h >> 40);; ++k) {
            const mpc_parser*& slot = seen_[k & (Slots - 1)];
            if (slot == p) {
                return visit::again;
            }
            if (slot == nullptr) {
                if (2 * (count_ + 1) > Slots) {
                    return visit::full;
                }
                slot = p;
                ++count_;
                return visit::first;
            }
        }
    }

    const mpc_parser* seen_[Slots] = {};
    const mpc_parser* stack_[Slots]; // written before it is read
    std::size_t count_ = 0;
};

// One run of the engine over i; *acc is the accumulated error (null all along when quiet).
// Kept out of line: the remembered failures take many kilobytes of stack, and the entry point
// runs the engine twice.
[[gnu::noinline]] int
run_engine(mpc_input* i, mpc_parser* p, mpc_result* x, mpc_err** acc, parse_work& here) {
    // Parses nest (a fold or a check may run one): each has its own work and remembered
    // failures, and puts the outer ones back.
    parse_work* const outer = work;
    parse_memo* const outer_memo = memo;
    memo_recorder* const outer_recorder = recorder;
    parse_memo failures;
    work = &here;
    memo = i->type == MPC_INPUT_STRING ? &failures : nullptr;
    recorder = nullptr;
    const bool outer_outputs_off = outputs_off;
    outputs_off = here.no_outputs;
    const int ok = mpc_parse_run(i, p, x, acc, 0);
    outputs_off = outer_outputs_off;
    if (ok == 0) {
        release_held(i, acc);
    }
    if (outer == nullptr) {
        last_parse_steps = here.steps;
    }
    memo = outer_memo;
    recorder = outer_recorder;
    work = outer;
    return ok;
}

// The result of a run, as the caller gets it.
int hand_back(
    mpc_input* i, int ok, mpc_result x, mpc_err* acc, const parse_work& here, mpc_result* r) {
    if (ok != 0 && here.no_outputs) {
        // Only when the graph changed since the quiet run failed: that parse still failed.
        x.error = nullptr;
        ok = 0;
    }
    if (ok != 0 && !here.out_of_memory) {
        mpc_err_delete_internal(i, acc);
        r->output = mpc_export(i, x.output);
        if (r->output != nullptr || x.output == nullptr) {
            return 1;
        }
        r->error = mpc_err_out_of_memory(i->filename); // the output stays in the pool
        return 0;
    }
    if (ok != 0) {
        // Memory ran out in the last steps, which nothing failed after: the output may lack
        // parts, and its destructor is not known here, so it is given up unfreed.
        x.error = nullptr;
    }
    // What was expected where the parse gave up would only mislead.
    if (here.out_of_memory) {
        mpc_err_delete_internal(i, mpc_err_merge(i, acc, x.error));
        r->error = mpc_err_out_of_memory(i->filename);
        return 0;
    }
    if (here.exhausted || here.too_deep) {
        mpc_err_delete_internal(i, mpc_err_merge(i, acc, x.error));
        r->error = mpc_err_file(i->filename, here.exhausted ? work_exceeded : recursion_exceeded);
        if (r->error == nullptr) {
            r->error = mpc_err_out_of_memory(i->filename);
            return 0;
        }
        r->error->state = here.exhausted ? here.where : here.deep_where;
        return 0;
    }
    mpc_err* merged = mpc_err_merge(i, acc, x.error);
    // Only an input handed in with suppression already on can leave no record at all.
    r->error =
        merged != nullptr ? mpc_err_export(i, merged) : mpc_err_file(i->filename, "Unknown Error");
    if (r->error == nullptr) {
        r->error = mpc_err_out_of_memory(i->filename);
    }
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------------------------

bool mpc_quiet_eligible(const mpc_parser* p) {
    if (p == nullptr) {
        return false;
    }
    graph_walk<64> small;
    const walk_verdict first = small.run(p);
    if (first != walk_verdict::full) {
        return first == walk_verdict::eligible;
    }
    graph_walk<1024> big; // many named parsers, or long alternatives and sequences
    return big.run(p) == walk_verdict::eligible;
}

void mpc_quiet_enable(bool on) {
    quiet_enabled = on;
}

int mpc_parse_input(mpc_input* i, mpc_parser* p, mpc_result* r) {
    mpc_require(r != nullptr, "r");
    if (i == nullptr) { // an input that could not be made
        r->error = mpc_err_out_of_memory("<input>");
        return 0;
    }
    struct records_kept {
        records_kept() {
            mpc_err_parse_begin();
        }
        ~records_kept() {
            mpc_err_parse_end();
        }
        records_kept(const records_kept&) = delete;
        records_kept& operator=(const records_kept&) = delete;
    } const kept;
    mpc_result x;
    const bool quiet_first = quiet_enabled && i->type == MPC_INPUT_STRING && mpc_quiet_eligible(p);
    if (quiet_first) {
        mpc_input_start start;
        mpc_input_save(i, &start);
        parse_work quiet;
        quiet.quiet = true;
        mpc_err* none = nullptr;
        const int ok = run_engine(i, p, &x, &none, quiet);
        // Out of memory, out of work or too deep, the error says no more than that.
        if (ok != 0 || quiet.exhausted || quiet.too_deep) {
            return hand_back(i, ok, x, nullptr, quiet, r);
        }
        mpc_input_restore(i, &start);
    }
    // Seeded at the invalid position, so that any real error outranks it.
    mpc_err* acc = mpc_err_fail(i, "Unknown Error");
    if (acc != nullptr) {
        acc->state = mpc_state_invalid();
    }
    parse_work here;
    here.no_outputs = quiet_first;
    const int ok = run_engine(i, p, &x, &acc, here);
    return hand_back(i, ok, x, acc, here, r);
}

bool& mpc_memory_note() noexcept {
    thread_local bool ran_out = false;
    return ran_out;
}

std::uint64_t mpc_last_parse_steps() {
    return last_parse_steps;
}

void mpc_out_of_memory() noexcept {
    mpc_memory_note() = true;
    if (work != nullptr && !work->out_of_memory) {
        // From here on every parser fails, as when the work runs out, so that the parse unwinds
        // through its ordinary failure paths and frees what it made.
        work->out_of_memory = true;
        work->exhausted = true;
        work->limit = 0;
    }
}

namespace {

// Runs p over an input an entry point made, and deletes it; null means it could not be made.
int parse_made(const char* filename, mpc_input* i, mpc_parser* p, mpc_result* r) {
    if (i == nullptr) {
        r->error = mpc_err_out_of_memory(filename);
        return 0;
    }
    const int ok = mpc_parse_input(i, p, r);
    mpc_input_delete(i);
    return ok;
}

} // namespace

int mpc_parse(const char* filename, const char* string, mpc_parser* p, mpc_result* r) {
    mpc_require(r != nullptr, "r");
    if (string == nullptr) {
        return parse_made(filename, mpc_input_new_string(filename, string), p, r);
    }
    // The input lives only for this call, and nothing writes to its text, so it reads the
    // caller's text in place rather than a copy of it (for a large text a copy would double the
    // memory the parse starts with).
    mpc_input* i = mpc_input_borrow_string(filename, string);
    if (i == nullptr) {
        return parse_made(filename, i, p, r);
    }
    const int ok = mpc_parse_input(i, p, r);
    mpc_input_give_back(i);
    return ok;
}

int mpc_nparse(
    const char* filename, const char* string, std::size_t length, mpc_parser* p, mpc_result* r) {
    mpc_require(r != nullptr, "r");
    return parse_made(filename, mpc_input_new_nstring(filename, string, length), p, r);
}

int mpc_parse_file(const char* filename, FILE* file, mpc_parser* p, mpc_result* r) {
    mpc_require(file != nullptr, "file");
    mpc_require(r != nullptr, "r");
    return parse_made(filename, mpc_input_new_file(filename, file), p, r);
}

int mpc_parse_pipe(const char* filename, FILE* pipe, mpc_parser* p, mpc_result* r) {
    mpc_require(pipe != nullptr, "pipe");
    mpc_require(r != nullptr, "r");
    return parse_made(filename, mpc_input_new_pipe(filename, pipe), p, r);
}

int mpc_parse_contents(const char* filename, mpc_parser* p, mpc_result* r) {
    mpc_require(filename != nullptr, "filename");
    mpc_require(r != nullptr, "r");
    FILE* stream = nullptr;
    mpc_input* i = nullptr;
    bool ran_out = false;
    {
        const mpc_memory_watch watch;
        i = mpc_input_open_contents(filename, &stream);
        ran_out = watch.ran_out();
    }
    if (i == nullptr) {
        r->error = ran_out ? mpc_err_out_of_memory(filename)
                           : mpc_err_file(filename, "Unable to open file!");
        if (r->error == nullptr) {
            r->error = mpc_err_out_of_memory(filename);
        }
        return 0;
    }
    const int ok = mpc_parse_input(i, p, r);
    mpc_input_delete(i);
    if (stream != nullptr) {
        std::fclose(stream);
    }
    return ok;
}
