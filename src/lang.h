// The reader (grammar, text to syntax tree, tree to values) and evaluation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "mpc.h"

struct lenv;
struct lval;

// The language's grammar, compiled once by setup_parsers from grammar_text (lang_grammar.h): its
// nine rules, the top one of them, and the program every line and file is parsed with. All null
// (and rule_count 0) outside setup_parsers and cleanup_parsers.
enum grammar_rule : std::uint8_t {
    rule_number,
    rule_ok,
    rule_symbol,
    rule_string,
    rule_comment,
    rule_q_expr,
    rule_s_expr,
    rule_expr,
    rule_orbet,
};
inline constexpr std::uint64_t grammar_rule_count = rule_orbet + 1;
struct compiled_grammar {
    mpc_parser* rules[grammar_rule_count]; // by grammar_rule
    std::uint64_t rule_count;
    mpc_parser* top;      // rules[rule_orbet]
    mpc_program* program; // top compiled; null when there was no memory for it (top is used)
};
extern compiled_grammar language_grammar;

// Compiles the language's grammar into language_grammar, and its lexicon (lang_lexicon.h).
void setup_parsers();
void cleanup_parsers();
// Compiles a grammar of the same nine rules into g, the way setup_parsers compiles the
// language's: null, or the grammar's error (the caller frees it, and still releases g).
[[nodiscard]] mpc_err* compile_grammar(const char* text, compiled_grammar* g);
void release_grammar(compiled_grammar* g);
// The grammar's parse of a text, of a file read whole and of a stream read as it comes, as
// mpc_parse, mpc_parse_contents and mpc_parse_pipe give them, through the program when there is
// one.
[[nodiscard]] int grammar_parse(const char* filename, const char* text, mpc_result* r);
[[nodiscard]] int grammar_parse_contents(const char* filename, mpc_result* r);
[[nodiscard]] int grammar_parse_pipe(const char* filename, std::FILE* pipe, mpc_result* r);
// The syntax tree of one line (owned by the caller), or null after printing the parse error on
// standard error.
[[nodiscard]] mpc_ast* read_tree(const char* text);
// A new value for the tree; the tree is not changed.
[[nodiscard]] lval* parse(const mpc_ast* node);
[[nodiscard]] lval* parse_read_string(const mpc_ast* node);
// The values of a text (an S-expression, as parse makes of its tree) read without the grammar, or
// null when the text is not one the direct reader can prove it reads as the grammar would; then
// read_tree and parse must read it. Off (always null) unless the grammar's tokens have the
// structure it knows.
[[nodiscard]] lval* read_direct(const char* text, std::size_t length);
// read_direct for the grammar the lexicon was made of (lang_lexicon.h).
class lexicon;
[[nodiscard]] lval* read_direct_with(lexicon& lex, const char* text, std::size_t length);
// A regular file's top-level values, read directly one at a time as they are asked for, so that
// a long file's values are not all held at once. Null (nothing to read) when the file is not a
// regular file or read_direct would decline its whole contents, which is found out first.
struct direct_file;
[[nodiscard]] direct_file* direct_file_open(const char* path);
// The same for a text the caller keeps until direct_file_close.
[[nodiscard]] direct_file* direct_text_open(const char* text, std::size_t length);
// The next of the values read_direct would give, in order: null at the end, or when memory ran
// out (mem_exhausted() tells), after which no more are read.
[[nodiscard]] lval* direct_file_next(direct_file* f);
void direct_file_close(direct_file* f);
[[nodiscard]] bool direct_reader_ready();
[[nodiscard]] bool direct_symbol_char(unsigned char c);

// Both take ownership of the value and return a new one.
[[nodiscard]] lval* eval(lenv* env, lval* v);
[[nodiscard]] lval* eval_s_expr(lenv* env, lval* v);
// True while an evaluation that hit a bound unwinds: every nested eval of an S-expression then
// gives an error at once, until the outermost evaluation has returned.
[[nodiscard]] bool eval_is_aborted();
// Asks the evaluation in progress to stop; async-signal-safe, so a SIGINT handler may call it
// (it only sets a flag). From the next S-expression on, evaluation gives "Runtime Error:
// Interrupted" and unwinds like the depth bound; an eval call that returns while the request
// stands returns that error whatever it came to; and eval_is_aborted is true, so a load stops.
// All of it until the host calls eval_clear_interrupt.
void eval_interrupt();
void eval_clear_interrupt();
// What a host hands on from an evaluation it ran outside eval (a file named on the command line,
// loaded with builtin_load): as eval's own result, the interrupt's error while a request
// stands, whatever x came to. Takes ownership of x.
[[nodiscard]] lval* eval_unless_interrupted(lval* x);
// The error that ends an evaluation during which memory ran out: "Out of memory" (err_runtime).
[[nodiscard]] lval* eval_memory_error();
// For a host whose stack evaluation cannot see (a browser's, where the engine's own frames take
// more than the stack the module knows of): evaluations nested deeper than this many levels end
// as they do where the stack runs out. 0 or less for no such bound (the default).
void eval_set_level_limit(std::int32_t levels);
// For a host that has no way to interrupt an evaluation from outside (a browser's worker, which
// has no signals): from now on poll is called once every `levels` levels of evaluation entered,
// and may call eval_interrupt. A null poll or 0 levels ends the calls.
void eval_set_poll(void (*poll)(), std::uint32_t levels);
// Starts that unwinding from outside eval (the loader's bound on nested loads); returns e.
[[nodiscard]] lval* eval_abort(lval* e);
// Bounds the work of evaluation for a host that embeds it. From now on every eval call takes one
// step; so does, under a budget, every environment a lookup passes on its way up the chain, every
// value record and every 64 bytes of text in the copy a lookup hands back, and every record of a
// lambda's body when it is called (so memory, too, stays in proportion to the budget). When the
// steps run out, evaluation gives the error "Evaluation step budget exhausted" (err_runtime) and
// unwinds like the depth bound; every later eval gives that error until a new budget is set.
void eval_set_step_budget(std::uint64_t steps); // 0 = unlimited (the default)
