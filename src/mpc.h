// mpc: a parser-combinator library with backtracking, tagged syntax trees, a regular-expression
// compiler and a grammar language. This header is the library's whole public interface.
//
// Conventions. Parse functions return 1 on success and 0 on failure and write their output or
// error record through an out-slot. Everything handed back to callers is heap memory owned by the
// caller. Anonymous parsers belong to the parser that contains them; named parsers (mpc_new) are
// shared and freed only by mpc_delete or mpc_cleanup. Rows and columns count from 0 inside and are
// shown counting from 1.
//
// Threads. The library shares no mutable state between threads (each keeps its own scratch
// space): parses may run at the same time on different threads, and parsers, regular
// expressions and grammars may be built on any of them. A parser, named or anonymous, may be used
// by parses on several threads at once as long as none of them changes it meanwhile (mpc_define,
// mpc_undefine, mpc_optimise, mpc_delete, mpc_cleanup, or a grammar compiled into its named
// parsers); nor may a parse's own folds, applies or destructors change a parser it is using. An
// mpc_input serves one parse at a time. A compiled program (mpc_compile) may serve parses on
// several threads at once. Outputs, error records and trees are the caller's plain heap memory.
// The caller's folds, applies, checks and destructors run on the thread of the parse that calls
// them.
//
// Stack. A parse recurses once for each level of the parser graph it enters: about 250 bytes a
// level in an optimised build (some 250 KiB at the default bound of 1000 levels), several times
// that without optimisation or under sanitizers. Where the platform tells a thread's stack (glibc,
// Emscripten), a parse that would come near its end fails with "Maximum recursion depth
// exceeded!" instead of overflowing it; elsewhere the thread needs that much stack, or a lower
// bound (mpc_parse_options). Nothing else in the library recurses over graphs or trees.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#ifdef __cplusplus
#include <cstdarg> // the std:: names, for C++ code that includes only this header
#include <cstddef>
#include <cstdint>
#include <cstdio>
#else
#include <stdalign.h>
#endif

// The header reads as C11 and as C++17 or later. These stand in where the two languages spell
// the same thing differently.
#ifdef __cplusplus
#define MPC_NODISCARD [[nodiscard]]
// An enumeration whose objects have a fixed size: in C the name is the integer type and the
// enumerators are plain constants.
#define MPC_ENUM(name, base) enum name : base
#else
#if defined(__GNUC__)
#define MPC_NODISCARD __attribute__((warn_unused_result))
#else
#define MPC_NODISCARD
#endif
#define MPC_ENUM(name, base)                                                                       \
    typedef base name;                                                                             \
    enum name
#endif
#if defined(__GNUC__)
#define MPC_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define MPC_PRINTF(fmt, args)
#endif

#ifdef __cplusplus
extern "C" {
#endif
// What this header declares is what a shared build of the library exports; the rest is hidden.
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

typedef struct mpc_input mpc_input;
typedef struct mpc_err mpc_err;
typedef struct mpc_parser mpc_parser;
typedef union mpc_result mpc_result;
typedef struct mpc_data_fail mpc_data_fail;
typedef struct mpc_data_lift mpc_data_lift;
typedef struct mpc_data_expect mpc_data_expect;
typedef struct mpc_data_anchor mpc_data_anchor;
typedef struct mpc_data_char mpc_data_char;
typedef struct mpc_data_range mpc_data_range;
typedef struct mpc_data_text mpc_data_text;
typedef struct mpc_data_satisfy mpc_data_satisfy;
typedef struct mpc_data_apply mpc_data_apply;
typedef struct mpc_data_apply_to mpc_data_apply_to;
typedef struct mpc_data_predictive mpc_data_predictive;
typedef struct mpc_data_not mpc_data_not;
typedef struct mpc_data_repeat mpc_data_repeat;
typedef struct mpc_data_or mpc_data_or;
typedef struct mpc_data_and mpc_data_and;
typedef struct mpc_data_check mpc_data_check;
typedef struct mpc_data_check_with mpc_data_check_with;
typedef union mpc_pdata mpc_pdata;
typedef struct mpc_ast mpc_ast;
typedef struct mpc_ast_cursor mpc_ast_cursor;
typedef struct mpca_context mpca_context;
typedef struct mpc_parse_options mpc_parse_options;
typedef struct mpca_problem mpca_problem;
typedef struct mpca_problems mpca_problems;

// ---------------------------------------------------------------------------------------------
// Positions and inputs
// ---------------------------------------------------------------------------------------------

// A position in an input, copied by value.
struct mpc_state {
    long pos;   // byte offset, 0 is the first character
    long row;   // 0-based line
    long col;   // 0-based column
    int at_end; // 1 once the end-of-input parser has matched at this position
};

// clang-format off
MPC_ENUM(mpc_input_type, int) { MPC_INPUT_STRING = 0, MPC_INPUT_FILE = 1, MPC_INPUT_PIPE = 2 };
// clang-format on

#ifdef __cplusplus
inline constexpr int mpc_pool_blocks = 512;
inline constexpr int mpc_pool_block_size = 64;
#else
enum { mpc_pool_blocks = 512, mpc_pool_block_size = 64 };
#endif

// One parse's input: the text, file or pipe it reads, its mark stack, its counters and its pool of
// small blocks. Made and deleted by the parse entry points; callers of mpc_parse_input make their
// own.
struct mpc_input {
    int type;       // an mpc_input_type
    char* filename; // owned copy of the name given at creation
    struct mpc_state state;
    char* string;      // string inputs: owned copy of the text
    char* buffer;      // pipe inputs: replay buffer while a mark is set
    FILE* file;        // file and pipe inputs: not owned, never closed here
    int suppress;      // while non-zero no error records are built
    int backtrack;     // marks work only while this is greater than 0
    int mark_capacity; // never below 32
    int mark_count;
    struct mpc_state* marks;
    char* mark_lasts;
    char last; // last character consumed, '\0' until the first
    size_t pool_next;
    char pool_used[mpc_pool_blocks];
    alignas(max_align_t) char pool[mpc_pool_blocks][mpc_pool_block_size];
};

MPC_NODISCARD struct mpc_state mpc_state_new(void);
MPC_NODISCARD struct mpc_state mpc_state_invalid(void);

// Each makes a new input on the heap; the caller deletes it with mpc_input_delete. Streams are
// never closed by the library. A file input must be over a seekable stream; a pipe input reads
// any stream, pushing characters back with the C library's ungetc.
// Null: filename is the empty name, string the empty text. Null result when memory runs out.
MPC_NODISCARD mpc_input* mpc_input_new_string(const char* filename, const char* string);
// Null: filename is the empty name, string the empty text (whatever the length). Null result when
// memory runs out. A length beyond the text reads up to its NUL.
MPC_NODISCARD mpc_input*
mpc_input_new_nstring(const char* filename, const char* string, size_t length);
// Null: filename is the empty name; file must not be null. Null result when memory runs out.
MPC_NODISCARD mpc_input* mpc_input_new_file(const char* filename, FILE* file);
// Null: filename is the empty name; file must not be null. Null result when memory runs out.
MPC_NODISCARD mpc_input* mpc_input_new_pipe(const char* filename, FILE* file);
// Null: i may be null (nothing happens).
void mpc_input_delete(mpc_input* i);

// ---------------------------------------------------------------------------------------------
// Parse errors
// ---------------------------------------------------------------------------------------------

// A parse error: where the parse stopped, the input's name, and either a failure text or the
// list of texts that would have been accepted there.
struct mpc_err {
    struct mpc_state state;
    int expected_count;
    char* filename;
    char* failure;   // when set it replaces the expected list in the rendered text
    char** expected; // expected_count texts, null when the count is 0
    char received;   // the character found, 0 for end of input
};

// A failure-error on the heap with a fresh state, as used for files that cannot be opened.
// Null: filename and failure are empty texts. Null result when memory runs out.
MPC_NODISCARD mpc_err* mpc_err_file(const char* filename, const char* failure);
// Frees a record handed out by the library (exported to the heap).
// Null: e may be null (nothing happens).
void mpc_err_delete(mpc_err* e);
// Renders e as "file:row:col: error: expected ... at ..." (or "file: error: failure"), at most
// 1023 characters, newline-terminated. The caller frees the text.
// Null: e must not be null. Null result when memory runs out.
MPC_NODISCARD char* mpc_err_string(mpc_err* e);
// Null: e must not be null; f neither. Without memory to render it, the failure text alone is
// written.
void mpc_err_print(mpc_err* e);
void mpc_err_print_to(mpc_err* e, FILE* f);

// ---------------------------------------------------------------------------------------------
// Parsers
// ---------------------------------------------------------------------------------------------

// The untyped output of a parser: a text for the character and string primitives, whatever a
// fold, apply or constructor function returns for the others, or null.
typedef void mpc_val;

struct mpc_parser;

union mpc_result {
    mpc_err* error;  // after a failed parse
    mpc_val* output; // after a successful parse
};

typedef mpc_val* (*mpc_fold_fn)(int n, mpc_val** xs); // owns the elements, not the array
typedef mpc_val* (*mpc_apply_fn)(mpc_val* x);         // owns its argument
typedef mpc_val* (*mpc_apply_to_fn)(mpc_val* x, void* data);
typedef mpc_val* (*mpc_ctor_fn)(void);
typedef void (*mpc_dtor_fn)(mpc_val* x);
typedef int (*mpc_check_fn)(mpc_val** x); // non-zero accepts; may replace *x
typedef int (*mpc_check_with_fn)(mpc_val** x, void* data);
typedef int (*mpc_anchor_fn)(char prev, char next);
typedef int (*mpc_satisfy_fn)(char c);

// The 29 parser kinds; the number is stored in mpc_parser::type.
// clang-format off
MPC_ENUM(mpc_kind, int8_t) {
    MPC_TYPE_UNDEFINED = 0,
    MPC_TYPE_PASS = 1,
    MPC_TYPE_FAIL = 2,
    MPC_TYPE_LIFT = 3,
    MPC_TYPE_LIFT_VAL = 4,
    MPC_TYPE_EXPECT = 5,
    MPC_TYPE_ANCHOR = 6,
    MPC_TYPE_STATE = 7,
    MPC_TYPE_ANY = 8,
    MPC_TYPE_CHAR = 9,
    MPC_TYPE_ONEOF = 10,
    MPC_TYPE_NONEOF = 11,
    MPC_TYPE_RANGE = 12,
    MPC_TYPE_SATISFY = 13,
    MPC_TYPE_STRING = 14,
    MPC_TYPE_APPLY = 15,
    MPC_TYPE_APPLY_TO = 16,
    MPC_TYPE_PREDICTIVE = 17,
    MPC_TYPE_NOT = 18,
    MPC_TYPE_MAYBE = 19,
    MPC_TYPE_MANY = 20,
    MPC_TYPE_MANY1 = 21,
    MPC_TYPE_COUNT = 22,
    MPC_TYPE_OR = 23,
    MPC_TYPE_AND = 24,
    MPC_TYPE_CHECK = 25,
    MPC_TYPE_CHECK_WITH = 26,
    MPC_TYPE_SOI = 27,
    MPC_TYPE_EOI = 28,
};
// clang-format on

struct mpc_data_fail {
    char* message;
};
struct mpc_data_lift {
    mpc_ctor_fn ctor; // lift
    mpc_val* value;   // lift_val; not owned
};
struct mpc_data_expect {
    mpc_parser* parser;
    char* expected;
};
struct mpc_data_anchor {
    mpc_anchor_fn anchor;
};
struct mpc_data_char {
    char ch;
};
struct mpc_data_range {
    char lo;
    char hi;
};
struct mpc_data_text {
    char* text; // the set of oneof and noneof, the literal of string
};
struct mpc_data_satisfy {
    mpc_satisfy_fn pred;
};
struct mpc_data_apply {
    mpc_parser* parser;
    mpc_apply_fn apply;
};
struct mpc_data_apply_to {
    mpc_parser* parser;
    mpc_apply_to_fn apply_to;
    void* apply_data; // not owned
};
struct mpc_data_predictive {
    mpc_parser* parser;
};
struct mpc_data_not {
    mpc_parser* parser;
    mpc_dtor_fn dtor; // not only; null for maybe
    mpc_ctor_fn ctor;
};
struct mpc_data_repeat {
    int count; // count only; 0 for many and many1
    mpc_fold_fn fold;
    mpc_parser* parser;
    mpc_dtor_fn dtor; // count; many and many1 use it to give up outputs inside a predictive parser
};
struct mpc_data_or {
    int count;
    mpc_parser** parsers;
};
struct mpc_data_and {
    int count;
    mpc_fold_fn fold;
    mpc_parser** parsers;
    mpc_dtor_fn* dtors; // count - 1 entries
};
struct mpc_data_check {
    mpc_parser* parser;
    mpc_dtor_fn dtor;
    mpc_check_fn check;
    char* message;
};
struct mpc_data_check_with {
    mpc_parser* parser;
    mpc_dtor_fn dtor;
    mpc_check_with_fn check;
    void* check_data; // not owned
    char* message;
};

// Member names follow the record names; those that are C++ keywords take a trailing underscore.
union mpc_pdata {
    mpc_data_fail fail;
    mpc_data_lift lift;
    mpc_data_expect expect;
    mpc_data_anchor anchor;
    mpc_data_char char_;
    mpc_data_range range;
    mpc_data_text text;
    mpc_data_satisfy satisfy;
    mpc_data_apply apply;
    mpc_data_apply_to apply_to;
    mpc_data_predictive predictive;
    mpc_data_not not_;
    mpc_data_repeat repeat;
    mpc_data_or or_;
    mpc_data_and and_;
    mpc_data_check check;
    mpc_data_check_with check_with;
};

struct mpc_parser {
    char* name; // named parsers only
    mpc_pdata data;
    mpc_kind type; // 0 to 28
    char retained; // 1 for parsers made by mpc_new
};

// Entry points. Each returns 1 and stores the output in r->output, or returns 0 and stores a new
// error in r->error (free it with mpc_err_delete). The filename is only a label for errors.
// Null: filename is the empty name, string the empty text, p a parser that fails with
// "Parser Undefined!"; r must not be null. When memory runs out the error is "Out of memory!".
MPC_NODISCARD int mpc_parse(const char* filename, const char* string, mpc_parser* p, mpc_result* r);
// Null: as mpc_parse; a length beyond the text reads up to its NUL.
MPC_NODISCARD int
mpc_nparse(const char* filename, const char* string, size_t length, mpc_parser* p, mpc_result* r);
// The stream must be seekable and positioned at its first byte.
// Null: filename and p as mpc_parse; file and r must not be null.
MPC_NODISCARD int mpc_parse_file(const char* filename, FILE* file, mpc_parser* p, mpc_result* r);
// Null: filename and p as mpc_parse; pipe and r must not be null.
MPC_NODISCARD int mpc_parse_pipe(const char* filename, FILE* pipe, mpc_parser* p, mpc_result* r);
// Opens the file at the path `filename` ("rb"); "Unable to open file!" when that fails.
// Null: p as mpc_parse; filename and r must not be null.
MPC_NODISCARD int mpc_parse_contents(const char* filename, mpc_parser* p, mpc_result* r);
// Runs p over an input the caller made (and still owns). It may be called again on the same
// input, which then goes on from where the last parse left it: one token a call, say.
// Null: i, an input that could not be made, gives "Out of memory!"; p as mpc_parse; r must not
// be null.
MPC_NODISCARD int mpc_parse_input(mpc_input* i, mpc_parser* p, mpc_result* r);

// A parse with a trace function in its options calls it as it runs: when a parser is entered,
// and when it matches or fails; for named parsers only, or for every parser with trace_all. The
// steps come in the order the parsers run, each parser's entry before everything it runs and its
// match or failure after, as an indented trace would show them.
// clang-format off
MPC_ENUM(mpc_trace_event, int) { MPC_TRACE_ENTER = 0, MPC_TRACE_MATCH = 1, MPC_TRACE_FAIL = 2 };
// clang-format on

struct mpc_trace_step {
    int event;              // an mpc_trace_event
    const char* name;       // the parser's name; null for an anonymous one
    int kind;               // its mpc_kind
    int depth;              // the level of the graph it runs at, 0 for the parser parsed with
    struct mpc_state start; // where it was entered
    struct mpc_state end;   // where the input stands after it: past a match, or where it failed
    const char* text;       // a string input's text (from start.pos to end.pos it matched), else
                            // null; valid during the call only
};
typedef void (*mpc_trace_fn)(const struct mpc_trace_step* step, void* data);

// What one parse may do beyond the defaults. A record of zeros means the defaults.
struct mpc_parse_options {
    // Nested levels of the parser graph one parse may enter (each parser run inside another is
    // one level deeper); 0 or less for the default of 1000. A parse that goes deeper fails with
    // "Maximum recursion depth exceeded!". Each level takes some stack: see Threads above.
    int max_depth;
    // Null for no trace; data is handed to every call. A traced parse runs every parser as it is
    // written (a program passes nothing over), so that each step shows.
    mpc_trace_fn trace;
    void* trace_data;
    int trace_all; // non-zero: every parser's steps, not only named parsers'
};

// mpc_parse_input with options.
// Null: o may be null (the defaults); the rest as mpc_parse_input.
MPC_NODISCARD int
mpc_parse_input_with(mpc_input* i, mpc_parser* p, const struct mpc_parse_options* o, mpc_result* r);

// A ready-made trace: an indented text of the rules a parse entered, one line a step, each with
// its position (row:col from 1) and how it ended: `matched "text"` (escaped; past 40 characters
// shortened, with its length in bytes) or `failed`. A rule left without anything shown in
// between takes one line. Set it up with
//     options.trace = mpc_trace_print; options.trace_data = printer;
// With trace_all, anonymous parsers show as their kind in brackets ("[and]"). The matched text
// is shown for string inputs; for files and pipes, the position it reached.
typedef struct mpc_trace_printer mpc_trace_printer;
// Writes to f (not closed), or into a text of its own when f is null. Null result when memory
// runs out; the caller frees it with mpc_trace_printer_delete. A printer serves one parse at a
// time.
MPC_NODISCARD mpc_trace_printer* mpc_trace_printer_new(FILE* f);
// Null: t may be null (nothing happens).
void mpc_trace_printer_delete(mpc_trace_printer* t);
// From now on only the rules named this way are shown (once any is named), at levels of their
// own. 0 when memory runs out (nothing changes), else 1.
// Null: t and rule must not be null.
int mpc_trace_printer_show(mpc_trace_printer* t, const char* rule);
// A heap copy of the text a printer without a stream has written ("" for one with a stream);
// the caller frees it. Null when memory ran out, for the copy or for the text while it was
// written (the parse then fails with "Out of memory!").
// Null: t must not be null.
MPC_NODISCARD char* mpc_trace_printer_text(const mpc_trace_printer* t);
// The trace function (mpc_trace_fn); printer is an mpc_trace_printer.
// Null: step and printer must not be null.
void mpc_trace_print(const struct mpc_trace_step* step, void* printer);

// Constructors. Each returns a new anonymous parser owned by the caller; anonymous parsers passed
// in are taken over, named ones are shared. Texts are copied. The primitives come wrapped in an
// expect parser naming what they match.
MPC_NODISCARD mpc_parser* mpc_pass(void);
// Null: message must not be null.
MPC_NODISCARD mpc_parser* mpc_fail(const char* message);
// Null: fmt must not be null.
MPC_NODISCARD MPC_PRINTF(1, 2) mpc_parser* mpc_failf(const char* fmt, ...);
// Null: f may be null (the output is null).
MPC_NODISCARD mpc_parser* mpc_lift(mpc_ctor_fn f);
// Null: x may be null (the output is null).
MPC_NODISCARD mpc_parser* mpc_lift_val(mpc_val* x);
// Null: f may be null (it never matches).
MPC_NODISCARD mpc_parser* mpc_anchor(mpc_anchor_fn f);
// Null: a may be null (it fails as undefined); expected must not be null.
MPC_NODISCARD mpc_parser* mpc_expect(mpc_parser* a, const char* expected);
// Null: a may be null (it fails as undefined); fmt must not be null.
MPC_NODISCARD MPC_PRINTF(2, 3) mpc_parser* mpc_expectf(mpc_parser* a, const char* fmt, ...);
MPC_NODISCARD mpc_parser* mpc_any(void);
MPC_NODISCARD mpc_parser* mpc_char(char c);
MPC_NODISCARD mpc_parser* mpc_range(char lo, char hi);
// Null: set must not be null.
MPC_NODISCARD mpc_parser* mpc_oneof(const char* set);
// Null: set must not be null.
MPC_NODISCARD mpc_parser* mpc_noneof(const char* set);
// Null: f may be null (it matches no character).
MPC_NODISCARD mpc_parser* mpc_satisfy(mpc_satisfy_fn f);
// Null: s must not be null.
MPC_NODISCARD mpc_parser* mpc_string(const char* s);
// Null: a may be null (it fails as undefined), f too (the output passes unchanged).
MPC_NODISCARD mpc_parser* mpc_apply(mpc_parser* a, mpc_apply_fn f);
// Null: a may be null (it fails as undefined), f too (the output passes unchanged), x too.
MPC_NODISCARD mpc_parser* mpc_apply_to(mpc_parser* a, mpc_apply_to_fn f, void* x);
// Null: a may be null (it fails as undefined), d too (nothing is destroyed), f too (every output
// is accepted); e must not be.
MPC_NODISCARD mpc_parser* mpc_check(mpc_parser* a, mpc_dtor_fn d, mpc_check_fn f, const char* e);
// Null: a, d, f and x may be null (as for mpc_check; x is passed on); e must not be.
MPC_NODISCARD mpc_parser*
mpc_check_with(mpc_parser* a, mpc_dtor_fn d, mpc_check_with_fn f, void* x, const char* e);
// Null: a, d and f as for mpc_check; fmt must not be null.
MPC_NODISCARD MPC_PRINTF(4, 5)
    mpc_parser* mpc_checkf(mpc_parser* a, mpc_dtor_fn d, mpc_check_fn f, const char* fmt, ...);
// Null: a, d, f and x as for mpc_check_with; fmt must not be null.
MPC_NODISCARD MPC_PRINTF(5, 6) mpc_parser* mpc_check_withf(
    mpc_parser* a, mpc_dtor_fn d, mpc_check_with_fn f, void* x, const char* fmt, ...);
// Null: a may be null (it fails as undefined).
MPC_NODISCARD mpc_parser* mpc_predictive(mpc_parser* a);
// Null: a may be null (it fails as undefined), da too (nothing is destroyed).
MPC_NODISCARD mpc_parser* mpc_not(mpc_parser* a, mpc_dtor_fn da);
// Null: a and da as for mpc_not, lf too (the output is null).
MPC_NODISCARD mpc_parser* mpc_not_lift(mpc_parser* a, mpc_dtor_fn da, mpc_ctor_fn lf);
// Null: a may be null (it fails as undefined).
MPC_NODISCARD mpc_parser* mpc_maybe(mpc_parser* a);
// Null: a may be null (it fails as undefined), lf too (the output is null).
MPC_NODISCARD mpc_parser* mpc_maybe_lift(mpc_parser* a, mpc_ctor_fn lf);
// A repetition stops after an iteration that succeeds without consuming input, so a child
// that can match the empty text cannot make it loop for ever.
// Null: f may be null (as mpcf_null), a too (it fails as undefined).
MPC_NODISCARD mpc_parser* mpc_many(mpc_fold_fn f, mpc_parser* a);
// Null: f may be null (as mpcf_null), a too (it fails as undefined).
MPC_NODISCARD mpc_parser* mpc_many1(mpc_fold_fn f, mpc_parser* a);
// Exactly n repetitions; an n below 1 matches zero repetitions.
// Null: f may be null (as mpcf_null), a too (it fails as undefined), da too (nothing destroyed).
MPC_NODISCARD mpc_parser* mpc_count(int n, mpc_fold_fn f, mpc_parser* a, mpc_dtor_fn da);
// n parsers follow.
// Null: any of the parsers may be null (it fails as undefined).
MPC_NODISCARD mpc_parser* mpc_or(int n, ...);
// n parsers follow, then n - 1 destructors (mpc_dtor_fn).
// Null: f may be null (as mpcf_null), any parser too (it fails as undefined), any destructor too
// (nothing is destroyed).
MPC_NODISCARD mpc_parser* mpc_and(int n, mpc_fold_fn f, ...);
MPC_NODISCARD mpc_parser* mpc_soi(void);
MPC_NODISCARD mpc_parser* mpc_eoi(void);
MPC_NODISCARD mpc_parser* mpc_boundary(void);
MPC_NODISCARD mpc_parser* mpc_boundary_newline(void);
// Yields a heap copy of the current position. The function shares its name with the record, so
// the record is written `struct mpc_state` wherever both are visible.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
MPC_NODISCARD mpc_parser* mpc_state(void);
#pragma GCC diagnostic pop

int mpc_boundary_anchor(char prev, char next);
int mpc_boundary_newline_anchor(char prev, char next);

// ---------------------------------------------------------------------------------------------
// Named parsers and parser lifetime
// ---------------------------------------------------------------------------------------------

// Releasing, copying, optimising, counting and printing a parser graph take no call per level:
// graphs of any depth are safe on a thread of any stack size. Releasing needs no memory at all;
// the others keep the parsers still to visit on the heap (see each for memory running out).

// A blank anonymous parser of kind undefined.
// Null result when memory runs out, as for every constructor; the arguments given are then
// released.
MPC_NODISCARD mpc_parser* mpc_undefined(void);
// A named (retained) parser, undefined until mpc_define gives it a definition.
// Null: name must not be null. Null result when memory runs out.
MPC_NODISCARD mpc_parser* mpc_new(const char* name);
// Moves a's kind and data into p and frees a's record. An anonymous p instead becomes a parser
// that fails with "Attempt to assign to Unretained Parser!". Returns p.
// Null: p or a may be null (a constructor ran out of memory): nothing is defined and a is
// released. mpc_define(p, p) defines p as itself: running it fails at the recursion limit.
mpc_parser* mpc_define(mpc_parser* p, mpc_parser* a);
// Releases p's definition; p stays, undefined. Returns p.
// Null: p may be null (null is returned).
mpc_parser* mpc_undefine(mpc_parser* p);
// Null: p may be null (nothing happens).
void mpc_delete(mpc_parser* p);
// Frees an anonymous parser; does nothing to a named one.
// Null: p may be null (nothing happens).
void mpc_soft_delete(mpc_parser* p);
// Undefines all n parsers that follow, then deletes them: safe for rules in cycles.
// Null: any of the parsers may be null; one named more than once is freed once.
void mpc_cleanup(int n, ...);
// A deep copy of an anonymous parser (named parsers inside are shared); a named p is returned.
// Null: a may be null (null is returned). Null result when memory runs out (nothing is kept).
MPC_NODISCARD mpc_parser* mpc_copy(mpc_parser* a);

// ---------------------------------------------------------------------------------------------
// Ready-made functions
// ---------------------------------------------------------------------------------------------

// Null results: mpcf_ctor_null always; mpcf_ctor_str when memory runs out.
mpc_val* mpcf_ctor_null(void);
mpc_val* mpcf_ctor_str(void);
// Null: x may be null in every destructor and in mpcf_free.
void mpcf_dtor_null(mpc_val* x);
// Destructor forms of mpc_delete, mpc_soft_delete and mpc_ast_delete, for outputs that are
// parsers or trees.
void mpcf_parser_delete(mpc_val* x);
void mpcf_parser_soft_delete(mpc_val* x);
void mpcf_ast_delete(mpc_val* x);

mpc_val* mpcf_free(mpc_val* x);
// Conversions take a heap text, free it and return a heap int cell (low 32 bits of strtol) or a
// heap float cell.
// Null: x may be null in every conversion, trim and escape below (the result is null); a result
// is null too when memory runs out.
mpc_val* mpcf_int(mpc_val* x);
mpc_val* mpcf_hex(mpc_val* x);
mpc_val* mpcf_oct(mpc_val* x);
mpc_val* mpcf_float(mpc_val* x);
// In place; return their argument.
mpc_val* mpcf_strtriml(mpc_val* x);
mpc_val* mpcf_strtrimr(mpc_val* x);
mpc_val* mpcf_strtrim(mpc_val* x);
// Each takes a heap text, frees it and returns a new heap text.
mpc_val* mpcf_escape(mpc_val* x);
mpc_val* mpcf_unescape(mpc_val* x);
mpc_val* mpcf_escape_regex(mpc_val* x);
mpc_val* mpcf_unescape_regex(mpc_val* x);
mpc_val* mpcf_escape_string_raw(mpc_val* x);
mpc_val* mpcf_unescape_string_raw(mpc_val* x);
mpc_val* mpcf_escape_char_raw(mpc_val* x);
mpc_val* mpcf_unescape_char_raw(mpc_val* x);

// Folds. Null: xs must not be null when n > 0; its entries may be null (null texts are empty
// texts to mpcf_strfold), except for mpcf_maths, whose three entries must not be.
mpc_val* mpcf_null(int n, mpc_val** xs);
mpc_val* mpcf_fst(int n, mpc_val** xs);
mpc_val* mpcf_snd(int n, mpc_val** xs);
mpc_val* mpcf_trd(int n, mpc_val** xs);
mpc_val* mpcf_fst_free(int n, mpc_val** xs);
mpc_val* mpcf_snd_free(int n, mpc_val** xs);
mpc_val* mpcf_trd_free(int n, mpc_val** xs);
mpc_val* mpcf_all_free(int n, mpc_val** xs);
mpc_val* mpcf_strfold(int n, mpc_val** xs);
// xs[0] and xs[2] are int cells, xs[1] an operator text; the result is stored in xs[0]. Division
// and remainder by zero give 0; INT_MIN / -1 wraps to INT_MIN and INT_MIN % -1 is 0.
mpc_val* mpcf_maths(int n, mpc_val** xs);

// ---------------------------------------------------------------------------------------------
// Common parsers and wrappers
// ---------------------------------------------------------------------------------------------

MPC_NODISCARD mpc_parser* mpc_whitespace(void);
MPC_NODISCARD mpc_parser* mpc_whitespaces(void);
MPC_NODISCARD mpc_parser* mpc_blank(void);
MPC_NODISCARD mpc_parser* mpc_newline(void);
MPC_NODISCARD mpc_parser* mpc_tab(void);
MPC_NODISCARD mpc_parser* mpc_escape(void);
MPC_NODISCARD mpc_parser* mpc_digit(void);
MPC_NODISCARD mpc_parser* mpc_hexdigit(void);
MPC_NODISCARD mpc_parser* mpc_octdigit(void);
MPC_NODISCARD mpc_parser* mpc_digits(void);
MPC_NODISCARD mpc_parser* mpc_hexdigits(void);
MPC_NODISCARD mpc_parser* mpc_octdigits(void);
MPC_NODISCARD mpc_parser* mpc_lower(void);
MPC_NODISCARD mpc_parser* mpc_upper(void);
MPC_NODISCARD mpc_parser* mpc_alpha(void);
MPC_NODISCARD mpc_parser* mpc_underscore(void);
MPC_NODISCARD mpc_parser* mpc_alphanum(void);
MPC_NODISCARD mpc_parser* mpc_int(void);
MPC_NODISCARD mpc_parser* mpc_hex(void);
MPC_NODISCARD mpc_parser* mpc_oct(void);
MPC_NODISCARD mpc_parser* mpc_number(void);
MPC_NODISCARD mpc_parser* mpc_real(void);
MPC_NODISCARD mpc_parser* mpc_float(void);
MPC_NODISCARD mpc_parser* mpc_char_lit(void);
MPC_NODISCARD mpc_parser* mpc_string_lit(void);
MPC_NODISCARD mpc_parser* mpc_regex_lit(void);
MPC_NODISCARD mpc_parser* mpc_ident(void);

// Null: in the wrappers below a and the destructors may be null (as for mpc_and); the texts of
// mpc_sym, mpc_between and mpc_tok_between must not be.
MPC_NODISCARD mpc_parser* mpc_startwith(mpc_parser* a);
MPC_NODISCARD mpc_parser* mpc_endwith(mpc_parser* a, mpc_dtor_fn da);
MPC_NODISCARD mpc_parser* mpc_whole(mpc_parser* a, mpc_dtor_fn da);
MPC_NODISCARD mpc_parser* mpc_stripl(mpc_parser* a);
MPC_NODISCARD mpc_parser* mpc_stripr(mpc_parser* a);
MPC_NODISCARD mpc_parser* mpc_strip(mpc_parser* a);
MPC_NODISCARD mpc_parser* mpc_tok(mpc_parser* a);
MPC_NODISCARD mpc_parser* mpc_sym(const char* s);
MPC_NODISCARD mpc_parser* mpc_total(mpc_parser* a, mpc_dtor_fn da);
MPC_NODISCARD mpc_parser* mpc_between(mpc_parser* a, mpc_dtor_fn ad, const char* o, const char* c);
MPC_NODISCARD mpc_parser* mpc_parens(mpc_parser* a, mpc_dtor_fn ad);
MPC_NODISCARD mpc_parser* mpc_braces(mpc_parser* a, mpc_dtor_fn ad);   // < >
MPC_NODISCARD mpc_parser* mpc_brackets(mpc_parser* a, mpc_dtor_fn ad); // { }
MPC_NODISCARD mpc_parser* mpc_squares(mpc_parser* a, mpc_dtor_fn ad);  // [ ]
MPC_NODISCARD mpc_parser*
mpc_tok_between(mpc_parser* a, mpc_dtor_fn ad, const char* o, const char* c);
MPC_NODISCARD mpc_parser* mpc_tok_parens(mpc_parser* a, mpc_dtor_fn ad);
MPC_NODISCARD mpc_parser* mpc_tok_braces(mpc_parser* a, mpc_dtor_fn ad);
MPC_NODISCARD mpc_parser* mpc_tok_brackets(mpc_parser* a, mpc_dtor_fn ad);
MPC_NODISCARD mpc_parser* mpc_tok_squares(mpc_parser* a, mpc_dtor_fn ad);

// ---------------------------------------------------------------------------------------------
// Syntax trees
// ---------------------------------------------------------------------------------------------

// One node. Tags are rule names each followed by "|", then a leaf kind ("regex", "string",
// "char") or ">" for a node that groups others. A node owns its texts and children.
struct mpc_ast {
    char* tag;
    char* contents; // the matched text of a leaf, "" for inner nodes
    struct mpc_state state;
    int32_t child_count;
    mpc_ast** children;
};

// clang-format off
MPC_ENUM(mpc_ast_order, int32_t) { pre_order = 0, post_order = 1 };
// clang-format on

// One frame of a tree walk; the caller holds the top frame, null once the walk is over.
struct mpc_ast_cursor {
    mpc_ast* node;
    mpc_ast_cursor* parent;
    int32_t next_child;
    int32_t order; // an mpc_ast_order
};

// Null: tag and contents must not be null. Null result when memory runs out.
MPC_NODISCARD mpc_ast* mpc_ast_new(const char* tag, const char* contents);
// n nodes follow; they become the children of a new node with the tag and empty contents.
// Null: tag must not be null; the children may be (kept as null children). Null result, with
// the children deleted, when memory runs out.
MPC_NODISCARD mpc_ast* mpc_ast_build(int n, const char* tag, ...);
// Null: a may be null (returned).
mpc_ast* mpc_ast_add_root(mpc_ast* a);
// Null: r must not be null; a may be. Without memory for it, a is deleted.
mpc_ast* mpc_ast_add_child(mpc_ast* r, mpc_ast* a);
// Null: in these three a may be null (returned); t must not be. Without memory the tag stays.
mpc_ast* mpc_ast_add_tag(mpc_ast* a, const char* t);
mpc_ast* mpc_ast_add_root_tag(mpc_ast* a, const char* t);
mpc_ast* mpc_ast_tag(mpc_ast* a, const char* t);
// Null: a may be null (returned).
mpc_ast* mpc_ast_state(mpc_ast* a, struct mpc_state s);
// Null: a may be null. Deletes, compares, copies and prints trees of any depth, without a call
// per level.
void mpc_ast_delete(mpc_ast* a);
// Null: a may be null (printed as NULL); fp must not be.
void mpc_ast_print(mpc_ast* a);
void mpc_ast_print_to(mpc_ast* a, FILE* fp);
// Null: ast and tag must not be null, in these four.
int mpc_ast_get_index(mpc_ast* ast, const char* tag);
int mpc_ast_get_index_lb(mpc_ast* ast, const char* tag, int lb);
mpc_ast* mpc_ast_get_child(mpc_ast* ast, const char* tag);
mpc_ast* mpc_ast_get_child_lb(mpc_ast* ast, const char* tag, int lb);
// Null: a and b must not be null; children may be. 0 when memory for the walk runs out.
int mpc_ast_eq(mpc_ast* a, mpc_ast* b);
// A deep copy of the tree (null for null, and when memory runs out).
MPC_NODISCARD mpc_ast* mpc_ast_copy(mpc_ast* a);

// Trees as data and as pictures, printed without a call per level; mpc_ast_to_json and
// mpc_ast_to_dot give the same texts on the heap (the caller frees them; null when memory runs
// out, as for the walk: a stream then gets what was printed before).
// JSON: one object a node, a line each, indented by depth (up to 32 levels), children in order:
//     {"tag": "expr|number|regex", "contents": "1", "row": 1, "col": 4, "pos": 3, "children": []}
// with row and col counting from 1 and pos (the byte offset) from 0; a null node is null. Texts
// are escaped as JSON needs; well-formed UTF-8 stays as it is, and any other byte b becomes the
// escape \udcXX of b (a lone surrogate, which no character is: nothing is lost or confused).
// DOT: a digraph with a box for every node, labelled with its tag, a leaf's contents (escaped,
// past 32 characters shortened) and its row:col; children drawn in order. `dot -Tsvg` draws it.
// Null: a may be null; fp must not be.
void mpc_ast_print_json(const mpc_ast* a, FILE* fp);
MPC_NODISCARD char* mpc_ast_to_json(const mpc_ast* a);
void mpc_ast_print_dot(const mpc_ast* a, FILE* fp);
MPC_NODISCARD char* mpc_ast_to_dot(const mpc_ast* a);
// The innermost rule name of a's tag, as a pointer into the tag (not NUL-terminated there) with
// its length in *length: "value|string|regex" gives "string" (6), "expr|s_expr|>" "s_expr".
// Null, with a length of 0, when the tag names no rule (">", "regex", "string", "char").
// Null: a and length must not be null.
const char* mpc_ast_rule(const mpc_ast* a, size_t* length);

// Null: a may be null (the walk is over at once); trav must not be, *trav may; null children are
// passed over. Null result when memory runs out; running out later ends the walk (its frames are
// freed).
MPC_NODISCARD mpc_ast_cursor* mpc_ast_traverse_start(mpc_ast* a, mpc_ast_order order);
mpc_ast* mpc_ast_traverse_next(mpc_ast_cursor** trav);
void mpc_ast_traverse_free(mpc_ast_cursor** trav);

// Null: xs must not be null when n > 0; its entries may be (dropped by mpcf_fold_ast; a null
// state leaves the node as it is). c of mpcf_str_ast may be null (null is returned).
mpc_val* mpcf_fold_ast(int n, mpc_val** xs);
mpc_val* mpcf_str_ast(mpc_val* c);
mpc_val* mpcf_state_ast(int n, mpc_val** xs);

// Compact trees. A node is normally three heap blocks or more: the record, its tag and its
// contents, each of which the caller may free or replace. A compact node keeps its tag and
// contents inside its own block instead (and room for the tag to grow), which takes about a third
// less memory and time. Grammars compiled with MPCA_FLAG_COMPACT_TREES build compact trees; a
// hand-built parser asks for them with mpcf_str_ast_compact where it would use mpcf_str_ast, and
// mpcf_fold_ast and mpc_ast_add_root make compact nodes from compact ones. Every other call here
// works on both kinds alike, and mpc_ast_delete frees both. The rule for a compact node's texts:
// never free or reallocate them, and never keep them past the node; to replace one, assign a heap
// text of your own (it is then freed with the node, as in any node) or call mpc_ast_tag or
// mpc_ast_set_contents; to keep one, take it with mpc_ast_take_tag or mpc_ast_take_contents.
#define MPC_HAS_COMPACT_TREES 1
// Null: as mpc_ast_new. Null result when memory runs out.
MPC_NODISCARD mpc_ast* mpc_ast_new_compact(const char* tag, const char* contents);
// As mpcf_str_ast, making a compact leaf.
mpc_val* mpcf_str_ast_compact(mpc_val* c);
// The contents become a copy of c, in either kind of node. Without memory they stay as they were.
// Null: a may be null (returned); c must not be.
mpc_ast* mpc_ast_set_contents(mpc_ast* a, const char* c);
// The tag or the contents as a heap text the caller owns, leaving the node the empty text; null,
// with the node unchanged, when memory runs out.
// Null: a must not be null.
MPC_NODISCARD char* mpc_ast_take_tag(mpc_ast* a);
MPC_NODISCARD char* mpc_ast_take_contents(mpc_ast* a);

// Null: a may be null in every mpca_ combinator (it fails as undefined); t must not be.
MPC_NODISCARD mpc_parser* mpca_tag(mpc_parser* a, const char* t);
MPC_NODISCARD mpc_parser* mpca_add_tag(mpc_parser* a, const char* t);
MPC_NODISCARD mpc_parser* mpca_root(mpc_parser* a);
MPC_NODISCARD mpc_parser* mpca_state(mpc_parser* a);
MPC_NODISCARD mpc_parser* mpca_total(mpc_parser* a);
MPC_NODISCARD mpc_parser* mpca_not(mpc_parser* a);
MPC_NODISCARD mpc_parser* mpca_maybe(mpc_parser* a);
MPC_NODISCARD mpc_parser* mpca_many(mpc_parser* a);
MPC_NODISCARD mpc_parser* mpca_many1(mpc_parser* a);
MPC_NODISCARD mpc_parser* mpca_count(int n, mpc_parser* a);
MPC_NODISCARD mpc_parser* mpca_or(int n, ...);
MPC_NODISCARD mpc_parser* mpca_and(int n, ...);

// ---------------------------------------------------------------------------------------------
// Optimiser and statistics
// ---------------------------------------------------------------------------------------------

// Flattens nested or/and parsers of p in place; named parsers inside p are left alone. Takes time
// linear in the length of a chain. When memory runs out it stops, every parser whole and
// matching as before, optimised or not.
// Null: p may be null (nothing happens).
void mpc_optimise(mpc_parser* p);
// Prints "Stats", "=====" and "Node Count: N" on standard output. Without the memory to walk the
// whole graph, N counts the parsers reached.
// Null: p may be null (a count of 0).
void mpc_stats(mpc_parser* p);

// ---------------------------------------------------------------------------------------------
// Regular expressions
// ---------------------------------------------------------------------------------------------

// clang-format off
MPC_ENUM(mpc_re_flags, int) {
    MPC_RE_DEFAULT = 0,
    MPC_RE_MULTILINE = 1, // ^ and $ also match at line breaks
    MPC_RE_DOTALL = 2,    // . also matches a newline
};
// clang-format on

// Compile a pattern into a parser that yields the matched text. Never null: a bad pattern gives a
// parser that always fails with "Invalid Regex: " and the rendered error. A count {n} above
// 2147483647, which the engine cannot count to, makes the pattern bad: the error expects "a count
// of at most 2147483647" where its digits begin. Any number of alternatives compiles.
// Null: re must not be null. Memory running out gives a parser failing with "Out of memory!", or
// null.
MPC_NODISCARD mpc_parser* mpc_re(const char* re);
MPC_NODISCARD mpc_parser* mpc_re_mode(const char* re, int mode);

// ---------------------------------------------------------------------------------------------
// Grammar language
// ---------------------------------------------------------------------------------------------

// clang-format off
MPC_ENUM(mpca_flags, int) {
    MPCA_FLAG_DEFAULT = 0,
    MPCA_FLAG_PREDICTIVE = 1,      // rule bodies do not backtrack
    MPCA_FLAG_SPACE_SENSITIVE = 2, // literals do not skip the whitespace after them
    MPCA_FLAG_COMPACT_TREES = 4,   // the trees built are compact (see Compact trees above)
};
// clang-format on

// The compile context of one grammar call.
struct mpca_context {
    va_list* pending; // the caller's parsers not yet taken, ended by a null pointer
    int taken_count;
    mpc_parser** taken; // heap array of the parsers taken so far
    int flags;
};

// Each defines the named parsers that follow (ended by a null pointer) from the statements of a
// grammar. Returns null on success, or the grammar text's parse error (free with mpc_err_delete),
// in which case nothing is defined. A text that parses but holds a count {n} above 2147483647
// gets the error expecting "a count of at most 2147483647" where the count's digits begin.
// Null: language, f and filename must not be null; the parser list ends at its null. Memory
// running out gives "Out of memory!".
MPC_NODISCARD mpc_err* mpca_lang(int flags, const char* language, ...);
MPC_NODISCARD mpc_err* mpca_lang_file(int flags, FILE* f, ...);
MPC_NODISCARD mpc_err* mpca_lang_pipe(int flags, FILE* f, ...);
MPC_NODISCARD mpc_err* mpca_lang_contents(int flags, const char* filename, ...);
// Null: i may be null ("Out of memory!"); st must not be.
MPC_NODISCARD mpc_err* mpca_lang_st(mpc_input* i, mpca_context* st);
// Compiles one grammar expression into a new parser; never null. A text that does not parse, or
// holds a count above 2147483647, gives a parser failing with "Invalid Grammar: " and the error.
// Null: grammar and st must not be null. Memory running out gives a parser failing with "Out of
// memory!", or null.
MPC_NODISCARD mpc_parser* mpca_grammar(int flags, const char* grammar, ...);
MPC_NODISCARD mpc_parser* mpca_grammar_st(const char* grammar, mpca_context* st);

// Grammar checks. mpca_lang accepts every grammar text that parses and reports nothing else: a
// misspelt reference, a rule never defined and a bad regular expression fail only when a parse
// reaches them, a rule defined twice keeps the last definition, and a left-recursive rule fails
// at the depth bound. These calls read the grammar text as mpca_lang reads it, with the same
// parsers, and list each such mistake instead; they define nothing, so a careful caller checks
// first and then compiles with the same text and parsers. Kinds of problem:
// clang-format off
MPC_ENUM(mpca_problem_kind, int) {
    MPCA_PROBLEM_SYNTAX = 0,             // the text does not parse, as mpca_lang would report it
    MPCA_PROBLEM_NOT_PASSED = 1,         // a rule is used but is not among the parsers passed
    MPCA_PROBLEM_NOT_DEFINED = 2,        // a rule passed, and perhaps used, has no statement
    MPCA_PROBLEM_DEFINED_NOT_PASSED = 3, // a statement for a rule that was not passed
    MPCA_PROBLEM_NO_SUCH_POSITION = 4,   // a reference <n> past the parsers passed
    MPCA_PROBLEM_INVALID_REGEX = 5,      // a regular expression that does not compile
    MPCA_PROBLEM_DEFINED_TWICE = 6,      // a later statement for a rule replaces an earlier one
    MPCA_PROBLEM_LEFT_RECURSION = 7,     // a rule reaches itself without consuming input
    MPCA_PROBLEM_EMPTY_LOOP = 8,         // a * or + of something that can match the empty text
};
// clang-format on

// One problem. The message is one line without a newline, in the form of the library's errors:
// "<mpca_lang>:1:5: error: rule 'num' is used but was not passed" (the input's name first).
struct mpca_problem {
    int kind;   // an mpca_problem_kind
    char* rule; // the rule concerned: the one used, passed or defined, the rule whose statement
                // holds the regular expression or the repetition, the first rule of a left
                // recursion, "<n>" for a position; empty for a syntax problem
    long row;   // where in the grammar text, counting from 1; 0 for a rule passed but never
    long col;   // defined nor used, which has no place
    char* message;
};

// The problems in the order of the text (those without a place last), in one block with their
// texts: mpca_problems_delete frees it all. A count of 0 means the grammar is sound.
struct mpca_problems {
    int count;
    mpca_problem* problems; // count records, null when there are none
};

// Checks a grammar text against the parsers that follow (ended by a null pointer), as mpca_lang
// would compile it with them. A reference is looked up as mpca_lang looks it up; a parser passed
// that already has a definition of its own and has no statement is taken as it is defined.
// Syntax problems come alone: a text that does not parse is checked no further. A failure at a
// bound of the reading (the depth of nesting, the work) names where it happened.
// Null: language must not be null; the parser list ends at its null. Null result when memory
// runs out.
MPC_NODISCARD mpca_problems* mpca_check(int flags, const char* language, ...);
// As mpca_check with the n parsers of an array (null when n is 0); a null entry ends the list
// there.
MPC_NODISCARD mpca_problems*
mpca_check_array(int flags, const char* language, int n, mpc_parser* const* parsers);
// A grammar on its own: the rules are the ones the text defines, in the order of their first
// statements (so <0> is the first rule defined). A rule used but not defined is NOT_DEFINED.
// Null: language must not be null. Null result when memory runs out.
MPC_NODISCARD mpca_problems* mpca_check_own(int flags, const char* language);
// The same over an input the caller made (its name begins each message) and a context set up as
// for mpca_lang_st; the caller frees the context's taken array and the input.
// Null: i may be null (a null result); st must not be.
MPC_NODISCARD mpca_problems* mpca_check_st(mpc_input* i, mpca_context* st);
MPC_NODISCARD mpca_problems* mpca_check_own_st(mpc_input* i, int flags);
// Null: p may be null (nothing happens).
void mpca_problems_delete(mpca_problems* p);

// ---------------------------------------------------------------------------------------------
// Compiled parsers
// ---------------------------------------------------------------------------------------------

// A parser graph compiled once into a program that parses strings faster than the graph itself:
// the same outputs, errors and calls of the caller's functions, in the same order. Made from a
// parser and everything it reaches, as they are at the time: the program keeps what it needs
// and refers to the parsers no more, so they may be changed or freed afterwards without touching
// it (a named parser defined again is seen by new programs only). The caller's functions and the
// data given with them (mpc_lift_val, mpc_apply_to, mpc_check_with) are used as they are and must
// outlive the program. A program is only read while it parses: it may serve parses on several
// threads at once. mpc_parse and mpc_nparse compile large inputs' parsers by themselves.
typedef struct mpc_program mpc_program;

// Null: p may be null (the program fails as undefined). Null result when memory runs out.
MPC_NODISCARD mpc_program* mpc_compile(mpc_parser* p);
// Null: g may be null (nothing happens).
void mpc_program_delete(mpc_program* g);
// As mpc_parse, mpc_nparse and mpc_parse_input_with with the program for the parser.
// Null: g must not be null; the rest as those.
MPC_NODISCARD int
mpc_program_parse(mpc_program* g, const char* filename, const char* string, mpc_result* r);
MPC_NODISCARD int mpc_program_nparse(
    mpc_program* g, const char* filename, const char* string, size_t length, mpc_result* r);
MPC_NODISCARD int mpc_program_parse_input(mpc_program* g,
                                          mpc_input* i,
                                          const struct mpc_parse_options* o,
                                          mpc_result* r);
// As mpc_parse_contents with the program for the parser.
// Null: g, filename and r must not be null.
MPC_NODISCARD int mpc_program_parse_contents(mpc_program* g, const char* filename, mpc_result* r);

// ---------------------------------------------------------------------------------------------
// Printing and test routines
// ---------------------------------------------------------------------------------------------

typedef int (*mpc_test_eq_fn)(const void* output, const void* expected);
typedef void (*mpc_test_print_fn)(const void* value);

// Prints p's definition in a grammar-like notation, then a newline, on standard output. Without
// the memory to walk the whole graph, the rest goes unprinted.
// Null: p may be null (nothing is printed but the newline).
void mpc_print(mpc_parser* p);
// 1 when p parses s into an output equal to d; otherwise prints what happened and returns 0.
// Null: p may be null (it fails as undefined), d too; s, tester, destructor and printer must not
// be (printer may be null for mpc_test_fail).
int mpc_test_pass(mpc_parser* p,
                  const char* s,
                  const void* d,
                  mpc_test_eq_fn tester,
                  mpc_dtor_fn destructor,
                  mpc_test_print_fn printer);
// 1 when p fails on s or yields an output different from d; prints nothing.
int mpc_test_fail(mpc_parser* p,
                  const char* s,
                  const void* d,
                  mpc_test_eq_fn tester,
                  mpc_dtor_fn destructor,
                  mpc_test_print_fn printer);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif
#ifdef __cplusplus
} // extern "C"
#endif
