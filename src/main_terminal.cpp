// What the loop does only at a terminal: the history file, continued lines, completion, Ctrl-C.
#include "main_terminal.h"

#include <editline/readline.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "lang.h"
#include "lenv.h"

namespace {

// --- Completion --------------------------------------------------------------------------------

lenv* completion_env = nullptr;

// Bytes that end a name being completed: the language's separators and brackets.
char word_breaks[] = " \t\n\r\"(){};?";

// The next name bound in the global environment that begins with text; state 0 starts over.
// The editor frees what it is given.
char* next_name(const char* text, int state) {
    static std::uint64_t next = 0;
    if (state == 0) {
        next = 0;
    }
    const std::size_t length = std::strlen(text);
    while (completion_env != nullptr && next < completion_env->binding_count) {
        const char* name = completion_env->bindings[next++]->name;
        if (std::strncmp(name, text, length) == 0) {
            const std::size_t n = std::strlen(name) + 1;
            auto* copy = static_cast<char*>(std::malloc(n));
            if (copy != nullptr) {
                std::memcpy(copy, name, n);
            }
            return copy;
        }
    }
    return nullptr;
}

char** complete(const char* text, [[maybe_unused]] int start, [[maybe_unused]] int end) {
    rl_attempted_completion_over = 1; // names only, never file names
    return rl_completion_matches(text, next_name);
}

// --- Ctrl-C ------------------------------------------------------------------------------------

volatile std::sig_atomic_t interrupted = 0;

void on_interrupt([[maybe_unused]] int signal) {
    interrupted = 1;
    eval_interrupt();
}

void set_interrupt_handler(bool restart) {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = restart ? SA_RESTART : 0;
    sigaction(SIGINT, &action, nullptr);
}

// --- The history file --------------------------------------------------------------------------

[[nodiscard]] bool write_entries(std::FILE* f, const std::vector<std::string>& entries) {
    for (const std::string& e : entries) {
        const std::string line = history_encode(e) + "\n";
        if (std::fwrite(line.data(), 1, line.size(), f) != line.size()) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string history_path() {
    if (const char* chosen = std::getenv("VORX_HISTORY"); chosen != nullptr) {
        return chosen;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        return "";
    }
    return std::string(home) + "/.vorx_history";
}

std::string history_encode(std::string_view entry) {
    std::string out;
    out.reserve(entry.size());
    for (const char c : entry) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::string history_decode(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\' || i + 1 == line.size()) {
            out += line[i];
            continue;
        }
        const char c = line[++i];
        switch (c) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        default: // not one of ours: kept as written
            out += '\\';
            out += c;
            break;
        }
    }
    return out;
}

history_file::history_file(std::string path) : path_(std::move(path)), usable_(!path_.empty()) {
    stifle_history(static_cast<int>(history_limit));
}

void history_file::fail(const char* doing) {
    std::fprintf(stderr,
                 "vorx: cannot %s the history file %s: %s; history is kept for this session only\n",
                 doing,
                 path_.c_str(),
                 std::strerror(errno));
    usable_ = false;
}

// The file's entries as they stand now, oldest first: none when it does not exist. False, with
// errno set, when it cannot be read.
bool history_file::read(std::vector<std::string>& into) const {
    into.clear();
    std::FILE* f = std::fopen(path_.c_str(), "rb");
    if (f == nullptr) {
        return errno == ENOENT;
    }
    std::string line;
    for (int c = 0;;) {
        c = std::getc(f);
        if (c == EOF) {
            break;
        }
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        into.push_back(history_decode(line));
        line.clear();
    }
    if (!line.empty()) { // a last line without its line break
        into.push_back(history_decode(line));
    }
    const bool failed = std::ferror(f) != 0;
    const int saved = errno;
    std::fclose(f);
    if (failed) {
        errno = saved;
        into.clear();
        return false;
    }
    return true;
}

void history_file::keep_last() {
    if (entries_.size() > history_limit) {
        entries_.erase(entries_.begin(),
                       entries_.begin() +
                           static_cast<std::ptrdiff_t>(entries_.size() - history_limit));
    }
}

void history_file::load() {
    if (!usable_) {
        return;
    }
    if (!read(entries_)) {
        fail("read");
        return;
    }
    keep_last();
    for (const std::string& e : entries_) {
        add_history(e.c_str());
    }
}

// Replaces the file by the entries, through a new file renamed over it, so that a crash leaves
// either the old history or the new one.
bool history_file::rewrite() {
    const std::string temporary = path_ + ".new";
    std::FILE* f = std::fopen(temporary.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = write_entries(f, entries_);
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(temporary.c_str(), path_.c_str()) != 0) {
        const int saved = errno;
        std::remove(temporary.c_str());
        errno = saved;
        return false;
    }
    return true;
}

void history_file::add(const std::string& entry) {
    add_history(entry.c_str());
    if (!usable_) {
        return;
    }
    bool ok = false;
    if (entries_.size() < history_limit) {
        entries_.push_back(entry);
        // Appended while there is room: another session's entries in the same file survive.
        std::FILE* f = std::fopen(path_.c_str(), "ab");
        if (f != nullptr) {
            ok = write_entries(f, {entry});
            ok = std::fclose(f) == 0 && ok;
        }
    } else {
        // Read again first, so that what other sessions appended meanwhile is kept too.
        ok = read(entries_);
        if (ok) {
            entries_.push_back(entry);
            keep_last();
            ok = rewrite();
        }
    }
    if (!ok) {
        fail("write");
    }
}

bool expression_is_open(std::string_view text) {
    std::string open; // the brackets not yet closed, innermost last
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
        case '"':
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') {
                    ++i; // an escaped byte, a quote or a line break included
                }
            }
            if (i >= text.size()) {
                return true; // the string goes on
            }
            break;
        case ';':
            while (i + 1 < text.size() && text[i + 1] != '\n' && text[i + 1] != '\r' &&
                   text[i + 1] != '?') {
                ++i;
            }
            break;
        case '(':
        case '{': open += text[i]; break;
        case ')':
        case '}':
            if (open.empty() || open.back() != (text[i] == ')' ? '(' : '{')) {
                return false;
            }
            open.pop_back();
            break;
        default: break;
        }
    }
    return !open.empty();
}

void completion_install(lenv* env) {
    completion_env = env;
    rl_attempted_completion_function = complete;
    rl_completer_word_break_characters = word_breaks;
    rl_basic_word_break_characters = word_breaks;
}

void interrupt_install() {
    // The editor's own handlers stay: they put the terminal back for Ctrl-Z and follow a resized
    // window, and on Ctrl-C they restore the terminal and pass the signal on to ours.
    rl_catch_signals = 1;
    set_interrupt_handler(true);
}

void interrupt_wait_begin() {
    interrupted = 0;
    set_interrupt_handler(false);
}

void interrupt_wait_end() {
    set_interrupt_handler(true);
}

bool interrupt_pending() {
    return interrupted != 0;
}
