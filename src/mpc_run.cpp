// The per-parse runtime the engines share: bounds, accumulated errors, pool-aware calls of the
// library's own functions and the caller's, and handing the result back.
#include "mpc_run.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#if defined(__EMSCRIPTEN__)
#include <emscripten/stack.h>
#elif defined(__GLIBC__)
#include <pthread.h>
#endif

namespace mpc_impl {

// --- Texts ------------------------------------------------------------------------------------

text_arena::~text_arena() {
    // The header of a chunk lies inside the block being freed, so next is read before the free.
    for (chunk* c = chunks_; c != nullptr;) {
        chunk* next = c->next;
        std::free(c);
        c = next;
    }
}

// Hands out bytes from the end of the newest chunk and starts a new one when the request does not
// fit; what was left of the old chunk stays unused. A request for 5000 bytes gets a chunk of
// exactly 5000, a smaller one a chunk of 4096. Chunks are not moved, so texts already handed out
// keep their address. Null when memory ran out.
char* text_arena::take(std::size_t n) {
    if (static_cast<std::size_t>(end_ - next_) < n) {
        const std::size_t size = std::max<std::size_t>(n, 4096);
        auto* c = static_cast<chunk*>(mpc_heap_malloc(sizeof(chunk) + size));
        if (c == nullptr) {
            return nullptr;
        }
        c->next = chunks_;
        chunks_ = c;
        next_ = reinterpret_cast<char*>(c + 1);
        end_ = next_ + size;
    }
    char* p = next_;
    next_ += n;
    return p;
}

// The result lives as long as the arena. Joining "3 of " and "digit" takes 5 + 5 + 1 bytes, and
// the second copy brings the terminator along.
const char* text_arena::join(const char* prefix, const char* text) {
    const std::size_t p = std::strlen(prefix);
    const std::size_t t = std::strlen(text);
    char* s = take(p + t + 1);
    if (s != nullptr) {
        std::memcpy(s, prefix, p);
        std::memcpy(s + p, text, t + 1);
    }
    return s;
}

// --- The accumulated error --------------------------------------------------------------------

namespace {

// Texts told apart by content through a table, for when there are too many to compare each
// with every other.
class text_set {
  public:
    // The size is a power of two, so that mask_ can replace a division, and at least twice n, so
    // that insert finds an empty slot. For n = 40 it doubles from 64 to 128, giving mask 127. With
    // n = 0 no table is made and ok() is false.
    explicit text_set(std::size_t n) {
        if (n == 0) {
            return;
        }
        std::size_t size = 64;
        while (size < 2 * n) {
            size *= 2;
        }
        slots_ = static_cast<const char**>(mpc_heap_calloc(size, sizeof(const char*)));
        mask_ = size - 1;
    }
    text_set(const text_set&) = delete;
    text_set& operator=(const text_set&) = delete;
    ~text_set() {
        std::free(static_cast<void*>(slots_));
    }
    [[nodiscard]] bool ok() const noexcept {
        return slots_ != nullptr;
    }
    // True when the text was not there before.
    bool insert(const char* text) noexcept {
        // Bytes are mixed in as unsigned, so that a character above 127 does not sign-extend over
        // the upper bits of the hash.
        std::uint64_t h = 14695981039346656037ULL;
        for (const char* c = text; *c != '\0'; ++c) {
            h = (h ^ static_cast<unsigned char>(*c)) * 1099511628211ULL;
        }
        // A taken slot sends the search to the next one, wrapping at the end of the table. The
        // loop has no other bound: it ends because the table is at most half full as long as no
        // more than n texts go in.
        for (std::size_t k = static_cast<std::size_t>(h) & mask_;; k = (k + 1) & mask_) {
            if (slots_[k] == nullptr) {
                slots_[k] = text;
                return true;
            }
            // The same pointer settles it without reading the text. Only pointers are stored, so
            // the texts must outlive the table.
            if (slots_[k] == text || std::strcmp(slots_[k], text) == 0) {
                return false;
            }
        }
    }

  private:
    const char** slots_ = nullptr;
    std::size_t mask_ = 0;
};

constexpr int compared_one_by_one = 32; // unique texts up to which a table does not pay

} // namespace

error_acc::~error_acc() {
    // The entries start in the array inside the object; only a heap array that replaced it is
    // freed.
    if (entries_ != local_) {
        std::free(entries_);
    }
}

// Decides whether an error at this position still counts, and forgets what was gathered when it
// lies further on. With state_ at 5, an error at 3 is dropped, one at 8 clears the record and
// moves it there, and one at 5 joins what is present.
bool error_acc::at_furthest(const struct mpc_state& at) {
    if (at.pos < state_.pos) {
        return false;
    }
    if (at.pos > state_.pos) {
        state_ = at;
        failure_ = nullptr;
        count_ = 0;
        received_ = ' ';
        return true;
    }
    return failure_ == nullptr; // a failure text is there already, and nothing more counts
}

void error_acc::merge(const fail_note& x) {
    if (!at_furthest(x.state)) {
        return;
    }
    if (x.failure != nullptr) {
        // A failure text displaces the expected texts at the same position, and from then on
        // at_furthest turns away anything else there.
        failure_ = x.failure;
        count_ = 0;
        return;
    }
    // The received character is that of the latest note at this position. The zero count in the
    // entry marks it as a single text rather than a list.
    received_ = x.received;
    note(entry{nullptr, x.expected, 0, x.interned});
}

void error_acc::merge_slow(const error_list& list, const struct mpc_state& at, char received) {
    if (!at_furthest(at)) {
        return;
    }
    if (list.failure != nullptr) {
        failure_ = list.failure;
        count_ = 0;
        return;
    }
    // Tested only after at_furthest, so a list with nothing in it can still move the record
    // forward and clear it.
    if (list.count == 0) {
        return;
    }
    received_ = received;
    // The entry points at the list's own array instead of copying it, so that array must stay in
    // place until sort_out or record has read it.
    note(entry{list.expected, nullptr, list.count, true});
}

void error_acc::note_growing(const entry& e) {
    // Repeated texts are squeezed out before more room is asked for. This may replace the array
    // and change both count_ and capacity_, so the test for a full array has to come after it.
    if (count_ >= sorted_out_past) {
        sort_out();
    }
    if (count_ == capacity_) {
        // Beyond half of INT_MAX the doubled capacity would overflow an int.
        if (capacity_ > INT_MAX / 2) {
            mpc_out_of_memory();
            return;
        }
        const int capacity = 2 * capacity_;
        auto* grown = static_cast<entry*>(
            mpc_heap_malloc(sizeof(entry) * static_cast<std::size_t>(capacity)));
        if (grown == nullptr) {
            return; // the parse fails with "Out of memory!"
        }
        std::memcpy(grown, entries_, sizeof(entry) * static_cast<std::size_t>(count_));
        if (entries_ != local_) {
            std::free(entries_);
        }
        entries_ = grown;
        capacity_ = capacity;
    }
    entries_[count_++] = e;
}

// Compares pointers over all the texts first, as that is cheap, and contents only in a second
// pass. Two interned texts with different pointers are taken as different without a strcmp.
bool error_acc::has(const entry* unique, int count, const char* text, bool interned) const {
    for (int k = 0; k < count; ++k) {
        if (unique[k].text == text) {
            return true;
        }
    }
    // Equal texts of a program are one text; only texts made otherwise may still equal it.
    for (int k = 0; k < count; ++k) {
        if ((!interned || !unique[k].interned) && std::strcmp(unique[k].text, text) == 0) {
            return true;
        }
    }
    return false;
}

// Expands the lists and keeps each text once, in order of first appearance, leaving entries that
// hold a single text. An entry "a" followed by the list "b", "a" gives a total of 3 and ends as
// "a", "b".
void error_acc::sort_out() {
    // The unique texts are never more than the entries they come from, and the lists among them
    // expand into more: they are gathered apart, then put back.
    int total = 0;
    for (int k = 0; k < count_; ++k) {
        total += entries_[k].count == 0 ? 1 : entries_[k].count;
    }
    // Sized for the case where no text repeats. The minimum of one avoids a request for zero
    // bytes, which may return null without memory having run out.
    auto* unique = static_cast<entry*>(
        mpc_heap_malloc(sizeof(entry) * static_cast<std::size_t>(std::max(total, 1))));
    if (unique == nullptr) {
        return; // left as it is; the parse fails with "Out of memory!"
    }
    int n = 0;
    text_set seen(total > compared_one_by_one ? static_cast<std::size_t>(total) : 0);
    // Without a table, whether because the texts are few or because it could not be allocated, add
    // falls back to has, which gives the same set more slowly.
    const bool by_table = total > compared_one_by_one && seen.ok();
    const auto add = [&](const char* text, bool interned) {
        if (by_table ? seen.insert(text) : !has(unique, n, text, interned)) {
            unique[n++] = entry{nullptr, text, 0, interned};
        }
    };
    for (int k = 0; k < count_; ++k) {
        const entry& e = entries_[k];
        if (e.count == 0) {
            add(e.text, e.interned);
        } else {
            for (int j = 0; j < e.count; ++j) {
                add(e.texts[j], true);
            }
        }
    }
    // Expanded lists can outgrow the present array, and then the gathered one takes its place. Its
    // capacity is the total it was allocated for, not the number of texts kept.
    if (n > capacity_) {
        if (entries_ != local_) {
            std::free(entries_);
        }
        entries_ = unique;
        capacity_ = std::max(total, 1);
        count_ = n;
        return;
    }
    std::memcpy(entries_, unique, sizeof(entry) * static_cast<std::size_t>(n));
    count_ = n;
    std::free(unique);
}

// Makes the error handed to the caller, or null when memory ran out. With the record at 4 and the
// last note at 7 only the note counts; with both at 7 their expected texts are combined.
mpc_err* error_acc::record(const char* filename, const fail_note& last) {
    // As merging the accumulated record with the last one: the furthest position, and there
    // either the first failure text or every expected text once.
    const bool last_counts = last.present() && last.state.pos >= state_.pos;
    const bool mine_count = !last.present() || last.state.pos <= state_.pos;
    if (mine_count && failure_ == nullptr) {
        sort_out();
    }
    auto* e = static_cast<mpc_err*>(mpc_heap_calloc(1, sizeof(mpc_err)));
    if (e == nullptr) {
        return nullptr;
    }
    e->state = last.present() && last.state.pos > state_.pos ? last.state : state_;
    e->received = ' ';
    e->filename = mpc_heap_text(filename != nullptr ? filename : "");
    // Tracks whether each allocation so far succeeded. One failure discards the whole error at the
    // end, so that a caller does not get one with parts absent.
    bool whole = e->filename != nullptr;
    std::vector<const char*> texts;
    const char* failure = nullptr;
    try {
        if (mine_count) {
            if (failure_ != nullptr) {
                failure = failure_;
            } else {
                e->received = received_;
                for (int k = 0; k < count_; ++k) {
                    texts.push_back(entries_[k].text);
                }
            }
        }
        // A failure text from the accumulated record wins over anything the last note says at the
        // same position.
        if (last_counts && failure == nullptr) {
            if (last.failure != nullptr) {
                failure = last.failure;
            } else {
                e->received = last.received;
                // The last note did not pass through sort_out, so it is compared by content here
                // to keep it from being listed twice.
                const bool seen = std::any_of(texts.begin(), texts.end(), [&](const char* t) {
                    return std::strcmp(t, last.expected) == 0;
                });
                if (!seen) {
                    texts.push_back(last.expected);
                }
            }
        }
    } catch (const std::bad_alloc&) {
        mpc_out_of_memory();
        whole = false;
    }
    if (whole && failure != nullptr) {
        e->failure = mpc_heap_text(failure);
        whole = e->failure != nullptr;
    }
    if (whole && !texts.empty()) {
        e->expected = static_cast<char**>(mpc_heap_calloc(texts.size(), sizeof(char*)));
        whole = e->expected != nullptr;
        for (std::size_t k = 0; whole && k < texts.size(); ++k) {
            e->expected[k] = mpc_heap_text(texts[k]);
            whole = e->expected[k] != nullptr;
            // The count grows only after its slot is filled, so a list cut short by lack of memory
            // does not claim a null text.
            e->expected_count += whole ? 1 : 0;
        }
    }
    if (!whole) {
        mpc_err_delete(e);
        return nullptr;
    }
    return e;
}

// --- One parse --------------------------------------------------------------------------------

parse_run*& current_run() noexcept {
    // One pointer per thread, null while no parse runs. It is returned by reference because the
    // constructor and destructor of parse_run assign through it.
    thread_local parse_run* run = nullptr;
    return run;
}

namespace {

// Written by record_steps for an outermost parse and read back by mpc_last_parse_steps, separately
// for each thread.
thread_local std::uint64_t last_steps = 0;

// Room kept below the engines' recursion for the functions they call (the caller's among them).
[[nodiscard]] std::size_t stack_margin(std::size_t size) {
    // An eighth of the stack, kept between 16 KiB and 256 KiB: a stack of 8 MiB would give 1 MiB
    // and is cut to 256 KiB, one of 1 MiB gives 128 KiB, and one of 64 KiB is raised from 8 to 16
    // KiB.
    return std::clamp<std::size_t>(size / 8, 16 * 1024, 256 * 1024);
}

} // namespace

// The lowest address the recursion should reach on this thread, with the margin already added
// above the true end, as the stack grows downwards. Null where the platform does not tell its
// bounds.
const char* thread_stack_floor() {
    thread_local bool known = false;
    thread_local const char* floor = nullptr;
    if (known) {
        return floor;
    }
    // Set before the query, so that a failed one is remembered too and the null is returned at
    // once the next time.
    known = true;
#if defined(__EMSCRIPTEN__)
    const auto base = emscripten_stack_get_base();
    const auto end = emscripten_stack_get_end();
    if (base > end) {
        floor = reinterpret_cast<const char*>(end + stack_margin(base - end));
    }
#elif defined(__GLIBC__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* low = nullptr;
        std::size_t size = 0;
        if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr && size > 0) {
            floor = static_cast<const char*>(low) + stack_margin(size);
        }
        // Needed whenever pthread_getattr_np succeeded, even if the stack bounds could not be
        // read, as the attributes may own memory.
        pthread_attr_destroy(&attr);
    }
#endif
    return floor;
}

// A parse started from inside another, for instance by a callback, remembers the outer run here,
// so the runs of a thread form a chain. Null options leave the member defaults, and a depth of
// zero or less means the default depth.
parse_run::parse_run(mpc_input* i, const mpc_parse_options* o) : in(i), outer(current_run()) {
    if (o != nullptr) {
        max_depth = o->max_depth > 0 ? o->max_depth : default_max_depth;
        trace = o->trace;
        trace_data = o->trace_data;
        trace_all = o->trace_all != 0;
    }
    // Seeded at the invalid position, so that any real error outranks it; an input handed in with
    // errors suppressed makes none at all, and keeps this one where a new record would be.
    acc.seed(i->suppress != 0 ? mpc_state_new() : mpc_state_invalid());
    current_run() = this;
}

parse_run::~parse_run() {
    // Puts the outer run back, which is right only when runs end in the reverse order of their
    // start, on the thread that started them.
    current_run() = outer;
}

// Decides whether a parse that has used up its steps may go on: true when it has got further into
// the input and the limit raised for that covers the steps taken. Otherwise the run is marked
// exhausted, and later calls return false at once.
bool raise_work_limit(parse_run& run) {
    parse_work& w = run.work;
    if (w.exhausted) {
        return false;
    }
    // Only new ground earns more steps. Going back and reading the same input again leaves
    // furthest as it is, so endless backtracking runs into the limit.
    if (run.in->state.pos > w.furthest) {
        w.furthest = run.in->state.pos;
        w.limit = work_allowance + work_per_byte * static_cast<std::uint64_t>(w.furthest);
        if (w.steps <= w.limit) {
            return true;
        }
    }
    w.exhausted = true;
    w.limit = 0; // every later step comes back here, and fails
    w.where = run.in->state;
    return false;
}

void trace_step(parse_run& run,
                int event,
                const char* name,
                int kind,
                int depth,
                const struct mpc_state& start) {
    // The step lives on this stack frame, so the callback must copy what it wants to keep. The
    // text is given only for string inputs, and run.trace must be set before this is called.
    mpc_trace_step step{};
    step.event = event;
    step.name = name;
    step.kind = kind;
    step.depth = depth;
    step.start = start;
    step.end = run.in->state;
    step.text = run.in->type == MPC_INPUT_STRING ? run.in->string : nullptr;
    run.trace(&step, run.trace_data);
}

void note_too_deep(parse_run& run) {
    // Only the first place is kept, since the parse goes on failing as it unwinds; hand_back
    // reports that place.
    if (!run.work.too_deep) {
        run.work.too_deep = true;
        run.work.deep_where = run.in->state;
    }
}

void record_steps(const parse_run& run) {
    // A nested parse leaves the number alone, so that it describes the parse the caller started.
    if (run.outer == nullptr) {
        last_steps = run.work.steps;
    }
}

void prefix_note(parse_run& run, const char* prefix) {
    if (run.note.expected == nullptr || run.note.failure != nullptr) {
        return;
    }
    const char* joined = run.texts.join(prefix, run.note.expected);
    if (joined == nullptr) {
        return; // unchanged; the parse fails with "Out of memory!"
    }
    // The joined text lives in the run's arena. It is a new pointer even when an equal text was
    // made before, so it must not count as interned: has would otherwise skip the strcmp and list
    // "3 of digit" twice.
    run.note.expected = joined;
    run.note.interned = false;
}

void count_note(parse_run& run, int n) {
    // Large enough for any int: the longest, "-2147483648 of ", takes 16 bytes with its
    // terminator.
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, "%i of ", n);
    prefix_note(run, prefix);
}

// --- Pool-aware calls ---------------------------------------------------------------------------

namespace {

mpc_val* input_nth_free(mpc_input* i, int n, mpc_val** xs, int k) {
    // When k is not below n no value is spared: all are freed and the result is null.
    for (int j = 0; j < n; ++j) {
        if (j != k) {
            mpc_free(i, xs[j]);
        }
    }
    return k < n ? xs[k] : nullptr;
}

// As mpcf_strfold; a null item is the empty text.
mpc_val* input_strfold(mpc_input* i, int n, mpc_val** xs) {
    if (n == 0) {
        return mpc_calloc(i, 1, 1);
    }
    const auto length_of = [](const mpc_val* x) {
        return x != nullptr ? std::strlen(static_cast<const char*>(x)) : 0;
    };
    // Lengths are summed first, so that one reallocation is enough. For "ab", null and "c" the
    // total is 3, the block has 4 bytes, and end goes from 2 over 2 to 3.
    std::size_t total = 0;
    for (int k = 0; k < n; ++k) {
        total += length_of(xs[k]);
    }
    // Measured before the reallocation, after which the old xs[0] may no longer be read.
    std::size_t end = length_of(xs[0]);
    auto* joined = static_cast<char*>(xs[0] != nullptr ? mpc_realloc(i, xs[0], total + 1)
                                                       : mpc_malloc(i, total + 1));
    if (joined == nullptr) {
        // This relies on xs[0] still being allocated after a failed reallocation, so it is freed
        // with the rest.
        for (int k = 0; k < n; ++k) {
            mpc_free(i, xs[k]);
        }
        return nullptr;
    }
    // A fresh block, taken when xs[0] was null, has no terminator yet, and with a single item
    // nothing below would write one.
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

mpc_val* input_state_ast(mpc_input* i, mpc_val** xs) {
    auto* s = static_cast<struct mpc_state*>(xs[0]);
    auto* a = static_cast<mpc_ast*>(xs[1]);
    if (s != nullptr && a != nullptr) { // s null only when memory ran out
        // The position is copied into the tree, so its own block can be freed straight away.
        a->state = *s;
    }
    mpc_free(i, s);
    return a;
}

} // namespace

// Turns a pool block into one that ordinary code can pass to free; other values go through
// unchanged. It has to be applied before a value reaches a function that knows nothing of the
// pool.
mpc_val* exported(mpc_input* i, mpc_val* x) {
    return mpc_pool_holds(i, x) ? mpc_export(i, x) : x;
}

mpc_val* lifted(mpc_input* i, mpc_ctor_fn ctor) {
    // The empty text is the common case and is taken from the pool instead of calling the
    // constructor.
    if (ctor == &mpcf_ctor_str) {
        return mpc_calloc(i, 1, 1);
    }
    return ctor != nullptr ? ctor() : nullptr;
}

// Recognises the library's own folds by address and runs them on the pool, which saves an export
// for each value. Any other fold gets exported values, since it may call free on them.
mpc_val* call_fold(mpc_input* i, mpc_fold_fn f, int n, mpc_val** xs) {
    if (f == nullptr || f == &mpcf_null) {
        return nullptr;
    }
    // input_state_ast reads exactly two values, so another count takes the general path.
    if (f == &mpcf_state_ast && n == 2) {
        return input_state_ast(i, xs);
    }
    // These get the values as they stand, so the result may still be a pool block.
    if (f == &mpcf_fst || f == &mpcf_snd || f == &mpcf_trd) {
        return f(n, xs);
    }
    if (f == &mpcf_fst_free) {
        return input_nth_free(i, n, xs, 0);
    }
    if (f == &mpcf_snd_free) {
        return input_nth_free(i, n, xs, 1);
    }
    if (f == &mpcf_trd_free) {
        return input_nth_free(i, n, xs, 2);
    }
    if (f == &mpcf_strfold) {
        return input_strfold(i, n, xs);
    }
    for (int k = 0; k < n; ++k) {
        xs[k] = exported(i, xs[k]);
    }
    return f(n, xs);
}

mpc_val* call_apply(parse_run& run, mpc_apply_fn f, mpc_val* x) {
    if (lost_to_memory(run, x) || f == nullptr) {
        return x;
    }
    if (f == &mpcf_free) {
        mpc_free(run.in, x);
        return nullptr;
    }
    if (f == &mpcf_str_ast || f == &mpcf_str_ast_compact) {
        if (x == nullptr) { // a text that memory ran out for
            return nullptr;
        }
        // The tree is built while the text still exists, and the text goes back to the pool right
        // after, without an export.
        mpc_ast* a = f == &mpcf_str_ast ? mpc_ast_new("", static_cast<const char*>(x))
                                        : mpc_ast_new_compact("", static_cast<const char*>(x));
        mpc_free(run.in, x);
        return a;
    }
    return f(exported(run.in, x));
}

mpc_val* call_apply_to(parse_run& run, mpc_apply_to_fn f, mpc_val* x, void* d) {
    if (lost_to_memory(run, x) || f == nullptr) {
        return x;
    }
    // No function is treated specially here, so the value is exported whatever f is.
    return f(exported(run.in, x), d);
}

// A null destructor, like mpcf_dtor_null, means the output owns nothing; but an output that is
// itself a pool block (a matched text) still goes back to the pool. Exporting it for a destructor
// that frees nothing would leak the copy.
void call_dtor(mpc_input* i, mpc_dtor_fn d, mpc_val* x) {
    // The value may be a pool block, which free itself must not be given, so mpc_free takes its
    // place.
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

// False when memory ran out and the output was given up. Only these two folds are covered, because
// only for them is the right destructor known here; other outputs are kept, and the run fails by
// its own flags.
bool keep_unless_lost(parse_run& run, mpc_fold_fn fold, mpc_val** out) {
    if (!run.work.out_of_memory || (fold != &mpcf_fold_ast && fold != &mpcf_strfold)) {
        return true;
    }
    call_dtor(run.in, fold == &mpcf_fold_ast ? &mpcf_ast_delete : &::free, *out);
    *out = nullptr;
    fail_none(run);
    return false;
}

// --- Output arrays ------------------------------------------------------------------------------

bool outputs::reserve(mpc_input* i, int count) {
    // The number of outputs is known beforehand, so push does not try to grow the array. Up to
    // local_count no allocation is needed.
    grows = false;
    if (count > local_count) {
        auto* got = static_cast<mpc_val**>(
            mpc_malloc(i, sizeof(mpc_val*) * static_cast<std::size_t>(count)));
        if (got == nullptr) {
            return false;
        }
        items = got;
        capacity = count;
    }
    return true;
}

// Takes over x in any case: it is stored, or destroyed when the array is full. A growing array
// makes room as soon as it fills up, so it is full on entry only if that failed.
void outputs::push(mpc_input* i, mpc_val* x, mpc_dtor_fn dtor) {
    if (n >= capacity) {
        call_dtor(i, dtor, x);
        return;
    }
    items[n++] = x;
    if (!grows || n < capacity) {
        return;
    }
    if (n > INT_MAX / 3 * 2) { // the next capacity would not fit: as if memory ran out
        mpc_out_of_memory();
        return;
    }
    // Grows by half, so 8 becomes 12. The largest n let through is 1431655764, which gives
    // 2147483646 and still fits an int.
    const int grown_capacity = n + n / 2;
    const std::size_t bytes = sizeof(mpc_val*) * static_cast<std::size_t>(grown_capacity);
    mpc_val** grown = nullptr;
    // The built-in array is part of the object and cannot be reallocated, so its contents are
    // copied out once.
    if (items == local) {
        grown = static_cast<mpc_val**>(mpc_malloc(i, bytes));
        if (grown != nullptr) {
            std::memcpy(grown, local, sizeof local);
        }
    } else {
        grown = static_cast<mpc_val**>(mpc_realloc(i, items, bytes));
    }
    // After a failed growth the old array and its outputs stay valid.
    if (grown != nullptr) {
        items = grown;
        capacity = grown_capacity;
    }
}

void outputs::release(mpc_input* i) {
    // Frees the array only; the outputs in it must have been passed on or destroyed before.
    if (items != local) {
        mpc_free(i, items);
    }
}

// --- Joined texts -------------------------------------------------------------------------------

bool joined_text::make_room(mpc_input* i, std::size_t need) {
    // The need includes the terminator. With length 10, room 11 and need 6, 16 bytes do not fit,
    // and the larger of 16 and 22 is requested; doubling keeps many short additions from copying
    // the text each time.
    if (length_ + need <= room_) {
        return true;
    }
    const std::size_t want = std::max(length_ + need, room_ * 2);
    auto* grown = static_cast<char*>(mpc_realloc(i, text_, want));
    if (grown == nullptr) {
        // A text with a gap would be wrong, so all of it is dropped; later additions are ignored
        // and take returns null.
        release(i);
        lost_ = true;
        return false;
    }
    text_ = grown;
    room_ = want;
    return true;
}

void joined_text::add(mpc_input* i, mpc_val* x) {
    const std::size_t n = x != nullptr ? std::strlen(static_cast<const char*>(x)) : 0;
    if (lost_) {
        mpc_free(i, x);
        return;
    }
    // The first text is adopted rather than copied, and its block becomes the buffer. A pool block
    // has room up to the pool's block size, while of any other block only n + 1 bytes are known to
    // exist.
    if (text_ == nullptr && x != nullptr) {
        text_ = static_cast<char*>(x);
        length_ = n;
        room_ = mpc_pool_holds(i, x) ? static_cast<std::size_t>(mpc_pool_block_size) : n + 1;
        return;
    }
    if (text_ == nullptr) {
        return; // the empty text adds nothing, and take makes one when nothing else came
    }
    if (make_room(i, n + 1)) {
        std::memcpy(text_ + length_, x != nullptr ? x : "", n + 1);
        length_ += n;
    }
    // Reached also when make_room failed, since add owns x either way.
    mpc_free(i, x);
}

// Copies from text that stays with the caller and need not end in a zero; the terminator is
// written here after each addition.
void joined_text::add_chars(mpc_input* i, const char* s, std::size_t n) {
    if (lost_) {
        return;
    }
    if (text_ == nullptr) {
        text_ = static_cast<char*>(mpc_malloc(i, n + 1));
        if (text_ == nullptr) {
            lost_ = true;
            return;
        }
        room_ = mpc_pool_holds(i, text_) ? static_cast<std::size_t>(mpc_pool_block_size) : n + 1;
        text_[0] = '\0';
    } else if (!make_room(i, n + 1)) {
        return;
    }
    std::memcpy(text_ + length_, s, n);
    length_ += n;
    text_[length_] = '\0';
}

mpc_val* joined_text::take(mpc_input* i) {
    if (lost_) {
        return nullptr;
    }
    if (text_ == nullptr) {
        return mpc_calloc(i, 1, 1);
    }
    char* t = text_;
    // The caller owns the text from here on, so a later release must not free it.
    text_ = nullptr;
    return t;
}

void joined_text::release(mpc_input* i) {
    mpc_free(i, text_);
    text_ = nullptr;
}

// --- The result -----------------------------------------------------------------------------

int hand_back(parse_run& run, int ok, mpc_val* output, mpc_result* r) {
    mpc_input* i = run.in;
    const parse_work& w = run.work;
    // Done before any return, so that failed parses report their steps too.
    record_steps(run);
    if (ok != 0 && !w.out_of_memory) {
        r->output = mpc_export(i, output);
        // A null output is a valid result. Null counts as a failed export only when there was
        // something to export.
        if (r->output != nullptr || output == nullptr) {
            return 1;
        }
        r->error = mpc_err_out_of_memory(i->filename); // the output stays in the pool
        return 0;
    }
    // Memory ran out in the last steps, which nothing failed after: the output may lack parts,
    // and its destructor is not known here, so it is given up unfreed. What was expected where
    // the parse gave up would only mislead.
    if (w.out_of_memory) {
        // This test must come before the one for exhausted, because mpc_out_of_memory sets that
        // flag as well and the error would otherwise blame the work limit.
        r->error = mpc_err_out_of_memory(i->filename);
        return 0;
    }
    if (w.exhausted || w.too_deep) {
        r->error =
            mpc_err_file(i->filename, w.exhausted ? work_exceeded_text : depth_exceeded_text);
        if (r->error == nullptr) {
            r->error = mpc_err_out_of_memory(i->filename);
            return 0;
        }
        // The position is where the parse gave up, not where it stood after unwinding. Exhausted
        // work takes precedence when both limits were hit.
        r->error->state = w.exhausted ? w.where : w.deep_where;
        return 0;
    }
    // An ordinary failure: what was accumulated, together with the note of the last failing
    // parser.
    r->error = run.acc.record(i->filename, run.note);
    if (r->error == nullptr) {
        r->error = mpc_err_out_of_memory(i->filename);
    }
    return 0;
}

} // namespace mpc_impl

std::uint64_t mpc_last_parse_steps() {
    return mpc_impl::last_steps;
}

bool& mpc_memory_note() noexcept {
    thread_local bool ran_out = false;
    return ran_out;
}

void mpc_out_of_memory() noexcept {
    // Noted even when no parse is running, as parsers can also run out of memory while they are
    // being built.
    mpc_memory_note() = true;
    mpc_impl::parse_run* run = mpc_impl::current_run();
    if (run != nullptr && !run->work.out_of_memory) {
        // From here on every parser fails, as when the work runs out, so that the parse unwinds
        // through its ordinary failure paths and frees what it made.
        run->work.out_of_memory = true;
        // With the limit at zero the next step asks raise_work_limit, which refuses at once
        // because exhausted is already set.
        run->work.exhausted = true;
        run->work.limit = 0;
    }
}
