// Shared by the mpc_*.cpp files only; not part of the interface. Unit tests of the library's
// internals include it too.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "mpc.h"

// --- Arguments and running out of memory --------------------------------------------------------

// Every build stops, naming the function, when an argument that the interface says must not be
// null is null: a mistake shows where it was made rather than as a crash somewhere deeper. The
// test is a compare and a branch never taken (bench/feature-cost.sh measures it). The name comes
// from __builtin_FUNCTION, which both compilers have: clang 14 cannot build std::source_location.
inline void
mpc_require(bool ok, const char* argument, const char* function = __builtin_FUNCTION()) noexcept {
    if (!ok) [[unlikely]] {
        std::fprintf(stderr, "%s: %s must not be null\n", function, argument);
        std::abort();
    }
}

// Notes that an allocation failed. The parse in progress on this thread, if any, then fails as a
// whole and its caller gets "Out of memory!"; outside a parse it does nothing more.
void mpc_out_of_memory() noexcept;
inline constexpr const char* mpc_out_of_memory_text = "Out of memory!";

// Every heap allocation of the library goes through one of these: null, and a note, when the
// memory cannot be had.
[[nodiscard]] inline void* mpc_heap_malloc(std::size_t n) noexcept {
    void* p = std::malloc(n);
    if (p == nullptr) {
        mpc_out_of_memory();
    }
    return p;
}
[[nodiscard]] inline void* mpc_heap_calloc(std::size_t n, std::size_t m) noexcept {
    void* p = std::calloc(n, m);
    if (p == nullptr) {
        mpc_out_of_memory();
    }
    return p;
}
// Like realloc, a failure leaves p as it was.
[[nodiscard]] inline void* mpc_heap_realloc(void* p, std::size_t n) noexcept {
    void* q = std::realloc(p, n);
    if (q == nullptr && n > 0) {
        mpc_out_of_memory();
    }
    return q;
}
// This thread's note that memory ran out, which mpc_out_of_memory sets.
[[nodiscard]] bool& mpc_memory_note() noexcept;

// Tells whether memory ran out while it lived, for calls that make many allocations and give
// up as a whole when one fails; the note of any watch around it is kept.
class mpc_memory_watch {
  public:
    mpc_memory_watch() noexcept : outer_(mpc_memory_note()) {
        mpc_memory_note() = false;
    }
    ~mpc_memory_watch() {
        mpc_memory_note() = outer_ || mpc_memory_note();
    }
    mpc_memory_watch(const mpc_memory_watch&) = delete;
    mpc_memory_watch& operator=(const mpc_memory_watch&) = delete;
    [[nodiscard]] bool ran_out() const noexcept {
        return mpc_memory_note();
    }

  private:
    bool outer_;
};

// A heap copy of s (null for null).
[[nodiscard]] char* mpc_heap_text(const char* s) noexcept;

// --- Inputs: pool, marks, reading and primitive matchers (mpc_input.cpp) ---------------------

// Every parse-time allocation goes through these four, so "pool or heap?" is decided in one
// place: requests of up to 64 bytes take a pool block while one is free.
[[nodiscard]] void* mpc_malloc(mpc_input* i, std::size_t n);
[[nodiscard]] void* mpc_calloc(mpc_input* i, std::size_t n, std::size_t m);
[[nodiscard]] void* mpc_realloc(mpc_input* i, void* p, std::size_t n);
void mpc_free(mpc_input* i, void* p);
// The same data on the heap; a pool block is copied out and handed back.
[[nodiscard]] void* mpc_export(mpc_input* i, void* p);
int mpc_mem_ptr(mpc_input* i, void* p);
// What mpc_mem_ptr tells, without a call: the engine asks it of every output it hands on.
[[nodiscard]] inline bool mpc_pool_holds(const mpc_input* i, const void* p) noexcept {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    const auto start = reinterpret_cast<std::uintptr_t>(&i->pool[0][0]);
    return a >= start && a < start + sizeof i->pool;
}

// Opens the file at `path` for one parse, or returns null when it cannot be opened or is a
// directory. A regular file is read whole into a string input, which backtracks without seeking
// the stream; anything else (a FIFO, a device) is read as a pipe, opened without waiting for a
// writer. *stream receives the stream to close after the input is deleted, or null.
[[nodiscard]] mpc_input* mpc_input_open_contents(const char* path, FILE** stream);

// A string input reading the caller's text in place, which must outlive it, for one parse; handed
// back with mpc_input_give_back, which never frees the text. Cheaper than a new input: each
// thread has one of its own for the outermost of its parses. Null when memory runs out.
[[nodiscard]] mpc_input* mpc_input_borrow_string(const char* filename, const char* string);
void mpc_input_give_back(mpc_input* i);

[[nodiscard]] struct mpc_state* mpc_input_state_copy(mpc_input* i);

void mpc_input_suppress_enable(mpc_input* i);
void mpc_input_suppress_disable(mpc_input* i);
void mpc_input_backtrack_enable(mpc_input* i);
void mpc_input_backtrack_disable(mpc_input* i);

// Moves past c, the character just matched: the position, the line and column, the last one.
inline void mpc_input_advance(mpc_input* i, char c) {
    i->last = c;
    i->state.pos++;
    i->state.col++;
    if (c == '\n') {
        i->state.col = 0;
        i->state.row++;
    }
}

// The mark stack, which never holds fewer than this many entries.
inline constexpr int mpc_min_mark_capacity = 32;

// Marks in every case: growing and shrinking the stack, a pipe's replay buffer, a file's seek.
void mpc_input_mark_general(mpc_input* i);
void mpc_input_unmark_general(mpc_input* i);
void mpc_input_rewind_general(mpc_input* i);

// The same, without a call where the stack keeps its size and nothing but the state moves: the
// engine sets and drops a mark around nearly every sequence.
inline void mpc_input_mark(mpc_input* i) {
    if (i->backtrack < 1) {
        return;
    }
    if (i->type == MPC_INPUT_PIPE || i->mark_count >= i->mark_capacity) {
        mpc_input_mark_general(i);
        return;
    }
    i->marks[i->mark_count] = i->state;
    i->mark_lasts[i->mark_count] = i->last;
    i->mark_count++;
}

inline void mpc_input_unmark(mpc_input* i) {
    if (i->backtrack < 1) {
        return;
    }
    const int n = i->mark_count - 1;
    if (i->type == MPC_INPUT_PIPE || n < 0 ||
        (i->mark_capacity > n + n / 2 && i->mark_capacity > mpc_min_mark_capacity)) {
        mpc_input_unmark_general(i);
        return;
    }
    i->mark_count = n;
}

inline void mpc_input_rewind(mpc_input* i) {
    if (i->backtrack < 1) {
        return;
    }
    if (i->type != MPC_INPUT_STRING || i->mark_count < 1 || i->mark_count > i->mark_capacity) {
        mpc_input_rewind_general(i);
        return;
    }
    i->state = i->marks[i->mark_count - 1];
    i->last = i->mark_lasts[i->mark_count - 1];
    mpc_input_unmark(i);
}

int mpc_input_buffer_in_range(mpc_input* i);
char mpc_input_buffer_get(mpc_input* i);
char mpc_input_getc(mpc_input* i);
char mpc_input_peekc(mpc_input* i);
int mpc_input_terminated(mpc_input* i);
int mpc_input_success(mpc_input* i, char c, char** o);
int mpc_input_failure(mpc_input* i, char c);

int mpc_input_any(mpc_input* i, char** o);
int mpc_input_char(mpc_input* i, char c, char** o);
int mpc_input_range(mpc_input* i, char c, char d, char** o);
int mpc_input_oneof(mpc_input* i, const char* c, char** o);
int mpc_input_noneof(mpc_input* i, const char* c, char** o);
int mpc_input_satisfy(mpc_input* i, mpc_satisfy_fn cond, char** o);
int mpc_input_string(mpc_input* i, const char* c, char** o);
int mpc_input_anchor(mpc_input* i, mpc_anchor_fn f, char** o);
int mpc_input_soi(mpc_input* i, char** o);
int mpc_input_eoi(mpc_input* i, char** o);

// --- Error records made during a parse (mpc_err.cpp) -----------------------------------------

// All of these allocate through the input's pool; mpc_err_new and mpc_err_fail return null while
// the input's suppress counter is non-zero, and every operation taking records accepts null.
[[nodiscard]] mpc_err* mpc_err_new(mpc_input* i, const char* expected);
[[nodiscard]] mpc_err* mpc_err_fail(mpc_input* i, const char* failure);
// Consumes every non-null entry; the furthest position wins.
[[nodiscard]] mpc_err* mpc_err_or(mpc_input* i, mpc_err** x, int n);
[[nodiscard]] mpc_err* mpc_err_merge(mpc_input* i, mpc_err* a, mpc_err* b);
mpc_err* mpc_err_repeat(mpc_input* i, mpc_err* x, const char* prefix);
mpc_err* mpc_err_many1(mpc_input* i, mpc_err* x);
mpc_err* mpc_err_count(mpc_input* i, mpc_err* x, int n);
int mpc_err_contains_expected(mpc_input* i, mpc_err* x, const char* expected);
void mpc_err_add_expected(mpc_input* i, mpc_err* x, const char* expected);
[[nodiscard]] mpc_err* mpc_err_export(mpc_input* i, mpc_err* x);
void mpc_err_delete_internal(mpc_input* i, mpc_err* x);
// "Out of memory!" on the heap, or, when not even that can be had, a static record that
// mpc_err_delete leaves alone. Never null.
[[nodiscard]] mpc_err* mpc_err_out_of_memory(const char* filename);
// An expected-error on the heap, as a parse would have made it there; null when memory runs out.
[[nodiscard]] mpc_err* mpc_err_expected_at(const char* filename,
                                           struct mpc_state state,
                                           const char* expected,
                                           char received);

// --- Parser records (mpc_parser.cpp) ----------------------------------------------------------

// Releases p's data and, unless force is set, p itself; named parsers are left alone unless forced.
// Takes no call stack per level and no memory, whatever the depth of the graph.
void mpc_undefine_unretained(mpc_parser* p, int force);
// The children of p: the one child of the one-child kinds, the elements of or and and (none when
// the array is missing), nothing for the other kinds. Entries may be null.
[[nodiscard]] std::span<mpc_parser*> mpc_children(mpc_parser* p) noexcept;
// Gives a many or many1 the destructor of its child's outputs (other kinds are left alone), so
// that it can give them up when it must fail inside a predictive parser. Returns repetition.
mpc_parser* mpc_repeat_dtor(mpc_parser* repetition, mpc_dtor_fn dtor);

// --- Counts written in patterns and grammars (mpc_regex.cpp) ----------------------------------

// The {n} suffix's output. Its integer cannot be told from the one-character texts of the other
// suffixes by content (an int cell of 42 reads as "*"), so it travels marked.
struct mpc_count_suffix {
    char mark; // mpc_count_mark, where the other suffixes hold their character
    int n;
};
inline constexpr char mpc_count_mark = '{';

// Where a compilation notes the first count too large for the engine to count to.
struct mpc_count_check {
    bool too_large;
    struct mpc_state where; // of its first digit
    char received;          // that digit
};

// Reads a count's digits (expected "integer", as mpc_int) into a heap mpc_count_suffix. A count
// above INT_MAX reads as 0 and is noted in *check, which must outlive the parser.
[[nodiscard]] mpc_parser* mpc_count_digits(mpc_count_check* check);
// The error a compilation reports for the count noted in check; null when memory runs out.
[[nodiscard]] mpc_err* mpc_count_error(const char* filename, const mpc_count_check& check);

// --- Ready-made functions (mpc_fold.cpp) ------------------------------------------------------

// Parallel escape tables: input[k] is written as output[k]; output ends with a null entry.
extern const char mpc_escape_input_c[];
extern const char* const mpc_escape_output_c[];
extern const char mpc_escape_input_raw_re[];
extern const char* const mpc_escape_output_raw_re[];
extern const char mpc_escape_input_raw_cstr[];
extern const char* const mpc_escape_output_raw_cstr[];
extern const char mpc_escape_input_raw_cchar[];
extern const char* const mpc_escape_output_raw_cchar[];

// New heap texts; the argument is not freed.
[[nodiscard]] char* mpcf_escape_new(const char* x, const char* input, const char* const* output);
[[nodiscard]] char* mpcf_unescape_new(const char* x, const char* input, const char* const* output);
mpc_val* mpcf_nth_free(int n, mpc_val** xs, int x);

// --- Syntax trees (mpc_ast.cpp) ----------------------------------------------------------------

// Frees a node whose children have been moved elsewhere.
void mpc_ast_delete_no_children(mpc_ast* a);
// A leaf whose contents are the length bytes at contents, compact or not; null without the memory.
[[nodiscard]] mpc_ast*
mpc_ast_new_leaf(const char* tag, const char* contents, long length, bool compact);
// What mpca_tag, mpca_add_tag and mpca_root apply: mpc_ast_tag and mpc_ast_add_tag with the tag
// as their data, and mpc_ast_add_root.
mpc_val* mpc_ast_apply_tag(mpc_val* x, void* t);
mpc_val* mpc_ast_apply_add_tag(mpc_val* x, void* t);
mpc_val* mpc_ast_apply_add_root(mpc_val* x);

// --- Optimiser, printing (mpc_optimise.cpp, mpc_print.cpp) ------------------------------------

void mpc_optimise_unretained(mpc_parser* p, int force);
int mpc_nodecount_unretained(mpc_parser* p, int force);
void mpc_print_unretained(mpc_parser* p, int force);

// --- The engines (mpc_engine.cpp, mpc_program.cpp) ----------------------------------------------

// The steps (parser runs counted against the work bound) of this thread's last outermost parse.
[[nodiscard]] std::uint64_t mpc_last_parse_steps();

// --- The grammar language's reading parsers (mpc_grammar.cpp) ---------------------------------

// One statement "name description : body ;" between reading and using it.
struct mpca_stmt {
    char* rule;
    char* description;      // as written, or null
    void* body;             // what the reader's folds made of the alternatives
    struct mpc_state where; // of the name
};

// What the reading parsers make of what they read: the compiler makes parsers, the checks a
// description of the text. The readers are the same in both, so both accept the same texts, fail
// with the same errors and reach the bounds alike. Each function owns the values it is given; a
// null value is one that memory ran out for (or, for the rest of the alternatives, that there is
// no "|").
struct mpca_reader_folds {
    mpc_fold_fn alternatives;      // the first sequence, then the rest
    mpc_fold_fn more_alternatives; // the sequences after the first, each after a "|"
    mpc_fold_fn sequence;          // the factors, one or more
    // Where the factor begins (a heap mpc_state), the base, then the suffix: null, a text "*", "+",
    // "?" or "!", or a heap mpc_count_suffix.
    mpc_fold_fn factor;
    mpc_apply_to_fn string;    // the text between the quotes as written; the reader's data
    mpc_apply_to_fn character; // the same between single quotes
    mpc_fold_fn regex;         // the pattern as written, the flag letters, the reader's data
    mpc_apply_to_fn reference; // the name or the digits between < and >; the reader's data
    mpc_dtor_fn release;       // of what the functions above make
    // A statement: mpca_stmt_new with release.
    mpc_fold_fn statement;
    // The statements read (mpca_stmt records) into a null-ended heap array: mpca_stmt_list_new
    // with release_statement.
    mpc_fold_fn statement_list;
    // That array, with the statements' data; what it returns is the output of the whole reading.
    mpc_apply_to_fn statements;
    mpc_dtor_fn release_statement;  // one statement, its body with release
    mpc_dtor_fn release_statements; // a null-ended array of them
};

// The six named parsers that read a grammar text: "lang", "stmt", "grammar", "term", "factor" and
// "base". Counts too large to be run are noted in *counts, which must outlive the reading.
struct mpca_reader {
    mpc_parser* lang;
    mpc_parser* stmt;
    mpc_parser* grammar;
    mpc_parser* term;
    mpc_parser* factor;
    mpc_parser* base;
};
[[nodiscard]] mpca_reader mpca_reader_new(const mpca_reader_folds& folds,
                                          void* data,
                                          void* statements_data,
                                          mpc_count_check* counts);
void mpca_reader_delete(const mpca_reader& reader);
// A statement record from what was read: where the name begins (a heap mpc_state), the name, the
// description or null, ":", the body, ";". Null when memory runs out, everything given up.
[[nodiscard]] mpc_val* mpca_stmt_new(mpc_val** xs, mpc_dtor_fn release_body);
// The n statement records into a null-ended heap array, nulls left out; without the memory for it
// each is given up with release_statement, and the result is null.
[[nodiscard]] mpc_val* mpca_stmt_list_new(int n, mpc_val** xs, mpc_dtor_fn release_statement);
// A statement read but not used, its body given up with release_body; and a list of them. Null
// does nothing.
void mpca_stmt_release(mpca_stmt* stmt, mpc_dtor_fn release_body);
void mpca_stmt_list_release(mpca_stmt** list, mpc_dtor_fn release_body);

// The entry of st->taken that a reference or rule name x stands for, taking parsers from the
// caller's list as far as needed, as the compiler finds them: its index, or -1 when there is none
// (a name not in the list, a position past it).
[[nodiscard]] int mpca_lookup(const char* x, mpca_context* st);
// Takes the rest of the caller's list, up to its end marker.
void mpca_take_rest(mpca_context* st);
// Whether x is a position (digits only) rather than a name.
[[nodiscard]] bool mpca_is_position(const char* x);
