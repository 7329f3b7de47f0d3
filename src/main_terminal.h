// What the loop does only when a person types at a terminal: the history file, continued lines,
// completion of names, and Ctrl-C.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct lenv;

// Entries the history file keeps: the most recent ones.
inline constexpr std::size_t history_limit = 1000;

// The history file: VORX_HISTORY when set (empty: none is kept), else ~/.vorx_history.
// Empty when no history is kept.
std::string history_path();

// The line editor's history, kept in a file as entries are added, so that a crash loses none.
// After the first failure to read or write the file it warns once on standard error and goes on
// with the history of this session only.
class history_file {
  public:
    explicit history_file(std::string path);
    // Puts the file's last history_limit entries into the line editor's history. A missing file
    // is an empty history, not a failure.
    void load();
    // Adds an entry to the line editor's history and to the file.
    void add(const std::string& entry);

  private:
    void fail(const char* doing);
    [[nodiscard]] bool read(std::vector<std::string>& into) const;
    void keep_last();
    bool rewrite();

    std::string path_;
    std::vector<std::string> entries_; // what the file holds, oldest first, at most the limit
    bool usable_;
};

// One entry per line: a backslash, a line feed and a carriage return are written as \\, \n and
// \r, so that an expression continued over lines stays one entry.
std::string history_encode(std::string_view entry);
std::string history_decode(std::string_view line);

// Whether the text leaves a round or curly bracket or a string open, so that the expression
// goes on in the next line. Brackets inside strings and comments do not count; a closing
// bracket that matches nothing ends the expression (it cannot parse, whatever follows).
bool expression_is_open(std::string_view text);

// Tab completes the names bound in env, the global environment, which outlives the editor.
void completion_install(lenv* env);

// Ctrl-C: SIGINT asks the evaluation in progress to stop (eval_interrupt). While the editor waits
// for a line the signal ends the wait instead; interrupt_wait_begin/end switch between the two.
void interrupt_install();
void interrupt_wait_begin(); // system calls are interrupted, so the editor's read returns
void interrupt_wait_end();   // system calls restart, so output is never cut short by a Ctrl-C
bool interrupt_pending();
