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
// A symbolic link is followed to the file it names, and stays a link. A regular file is appended
// to, one whole entry at a time, until it holds history_limit entries; from then on each entry
// rewrites it through a new file made beside it and renamed over it, with the file's mode, after
// what other sessions appended meanwhile has been read again (sessions take turns through a lock
// on the file). Anything else (a device, a FIFO) is never read and never replaced, only appended
// to. A file without write permission is read and left as it is. After the first failure to read
// or write it warns once on standard error, naming the file that failed, and goes on with the
// history of this session only.
class history_file {
  public:
    explicit history_file(std::string path);
    // Puts the file's last history_limit entries into the line editor's history. A missing file
    // is an empty history, not a failure; so is a file that is not a regular file.
    void load();
    // Adds an entry to the line editor's history and to the file.
    void add(const std::string& entry);

  private:
    void fail(const char* doing, const std::string& other = {});
    void append(const std::string& entry);
    void append_elsewhere(const std::string& entry);
    void rewrite(const std::string& entry);

    std::string path_;                 // as given
    std::string file_;                 // the file it names, past any links
    std::vector<std::string> entries_; // what the file holds, oldest first, at most the limit
    bool usable_;
    bool regular_ = true; // false: a device or a FIFO, appended to only
};

// The last `limit` entries of a history file's text read from fd, oldest first, into `into`. False
// with errno set when it cannot be read, or (ENOMEM) when what it holds at once (the line being
// read and up to twice `limit` entries before it) would take more than `budget` bytes.
[[nodiscard]] bool
history_read(int fd, std::size_t limit, std::size_t budget, std::vector<std::string>& into);

// One entry per line: a backslash, a line feed and a carriage return are written as \\, \n and
// \r, so that an expression continued over lines stays one entry.
std::string history_encode(std::string_view entry);
std::string history_decode(std::string_view line);

// Tab completes the names bound in env, the global environment, which outlives the editor.
void completion_install(lenv* env);

// Ctrl-C: SIGINT asks the evaluation in progress to stop (eval_interrupt). While the editor waits
// for a key, it ends the wait instead, and the line typed so far is abandoned. Between
// interrupt_wait_begin and interrupt_wait_end (around the editor's call) the signals the editor
// handles are held back everywhere but in that wait, so that no write of the editor is ever cut
// short by one; a Ctrl-C that comes after the last key was read is seen when the wait ends.
void interrupt_install();
void interrupt_wait_begin();
void interrupt_wait_end();
// Whether a Ctrl-C came since the last interrupt_wait_begin.
bool interrupt_pending();
