// What the loop does only at a terminal: the history file, continued lines, completion, Ctrl-C.
#include "main_terminal.h"

#include <editline/readline.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <utility>

#include "lang.h"
#include "lenv.h"
#include "memory.h"
#include "output.h"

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

// The signals the editor catches that could cut one of its writes short; held back while it
// runs, except while it waits for a key.
[[nodiscard]] sigset_t editor_signals() {
    sigset_t s;
    sigemptyset(&s);
    for (const int signal : {SIGINT, SIGWINCH, SIGTSTP, SIGCONT}) {
        sigaddset(&s, signal);
    }
    return s;
}

sigset_t mask_outside_editor; // the thread's mask before interrupt_wait_begin
std::mbstate_t key_state{};

// The editor's next key, as a wide character (the editor takes the value as one): waits with
// the held-back signals let through, and gives up (EOF) once a Ctrl-C has come, so that every
// Ctrl-C ends the wait, however soon after the last key it came. Bytes that are no character in
// the locale are dropped, as the editor's own reader drops them.
int read_key([[maybe_unused]] std::FILE* in) {
    for (;;) {
        if (interrupted != 0) {
            return EOF;
        }
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (::ppoll(&p, 1, nullptr, &mask_outside_editor) < 0) {
            if (errno == EINTR) {
                continue; // a Ctrl-C is seen above; a resized window redraws and goes on
            }
            return EOF;
        }
        char byte = 0;
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n != 1) {
            return EOF; // the end of input, or the terminal gone
        }
        wchar_t c = 0;
        const std::size_t used = std::mbrtowc(&c, &byte, 1, &key_state);
        if (used == static_cast<std::size_t>(-2)) {
            continue; // more of the character to come
        }
        if (used == static_cast<std::size_t>(-1)) {
            key_state = std::mbstate_t{};
            continue;
        }
        return static_cast<int>(c);
    }
}

void set_interrupt_handler() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART; // output is never cut short: the editor's wait ends by itself
    sigaction(SIGINT, &action, nullptr);
}

// --- The history file --------------------------------------------------------------------------

// Closes a descriptor on every way out.
class descriptor {
  public:
    explicit descriptor(int fd = -1) : fd_(fd) {}
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor() {
        reset();
    }
    [[nodiscard]] int get() const {
        return fd_;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }
    [[nodiscard]] int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes it now, reporting the failure (errno set).
    [[nodiscard]] bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

[[nodiscard]] std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a path names once symbolic links are followed as far as they go: the target of the
// last link even when it does not exist yet. A loop of links is given back as it is; opening it
// then fails.
[[nodiscard]] std::string follow_links(std::string path) {
    constexpr int most_links = 40; // as the system follows
    for (int hop = 0; hop < most_links; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return path;
        }
        std::string target(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
            return path; // changed under us; the open decides
        }
        target.resize(static_cast<std::size_t>(n));
        path = target.front() == '/' ? target : directory_of(path) + "/" + target;
    }
    return path;
}

[[nodiscard]] bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A file that no one may write, root included, is kept as it is.
[[nodiscard]] bool writable(const std::string& path, const struct stat& st) {
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(path.c_str(), W_OK) != 0) {
        errno = EACCES;
        return false;
    }
    return true;
}

// Opens the history file and takes its lock, waiting for another session's turn. A session that
// renamed a new file over the path while this one waited leaves the lock on a file no one reads
// any more: then the path is opened again. A regular file is never opened through a link, nor a
// FIFO waited on. st gets what fstat tells; a file that is not regular comes back unlocked.
[[nodiscard]] int open_locked(const std::string& path, int flags, struct stat& st) {
    constexpr int most_tries = 100;
    for (int tries = 0; tries < most_tries; ++tries) {
        descriptor fd(
            ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
            return -1;
        }
        if (!S_ISREG(st.st_mode)) {
            return fd.release();
        }
        if (::flock(fd.get(), LOCK_EX) != 0 && errno != ENOLCK && errno != EOPNOTSUPP) {
            return -1; // a file system without locks is written unlocked
        }
        struct stat now {};
        if (::stat(path.c_str(), &now) == 0 && same_file(now, st) && ::fstat(fd.get(), &st) == 0) {
            return fd.release();
        }
    }
    errno = EAGAIN;
    return -1;
}

// Writes all of text, however many writes it takes. False with errno set.
[[nodiscard]] bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

[[nodiscard]] std::string encoded(const std::vector<std::string>& entries) {
    std::string text;
    for (const std::string& e : entries) {
        text += history_encode(e);
        text += '\n';
    }
    return text;
}

// What the history may hold in memory: the editor keeps a copy of it too.
[[nodiscard]] std::size_t history_budget() {
    const std::size_t ceiling = vorx::mem_ceiling();
    return ceiling == SIZE_MAX ? SIZE_MAX : ceiling / 8;
}

void keep_last(std::vector<std::string>& entries, std::size_t limit) {
    if (entries.size() > limit) {
        entries.erase(entries.begin(),
                      entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - limit));
    }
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

bool history_read(int fd, std::size_t limit, std::size_t budget, std::vector<std::string>& into) {
    into.clear();
    try {
        std::size_t held = 0; // bytes of the entries kept and of the line being read
        std::string line;
        const auto take = [&] {
            into.push_back(history_decode(line));
            held = held - line.size() + into.back().size();
            line.clear();
            if (into.size() >= 2 * limit) { // dropped in bulk, so that each costs little
                for (std::size_t k = 0; k < into.size() - limit; ++k) {
                    held -= into[k].size();
                }
                keep_last(into, limit);
            }
        };
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                into.clear();
                return false;
            }
            if (n == 0) {
                break;
            }
            std::string_view rest(buf, static_cast<std::size_t>(n));
            for (std::size_t end = rest.find('\n'); !rest.empty(); end = rest.find('\n')) {
                const std::string_view part = rest.substr(0, end);
                line += part;
                held += part.size();
                if (held > budget) {
                    into.clear();
                    errno = ENOMEM;
                    return false;
                }
                if (end == std::string_view::npos) {
                    break;
                }
                take();
                rest.remove_prefix(end + 1);
            }
        }
        if (!line.empty()) { // a last line without its line break
            take();
        }
        keep_last(into, limit);
    } catch (const std::bad_alloc&) {
        into.clear();
        errno = ENOMEM;
        return false;
    }
    return true;
}

history_file::history_file(std::string path)
    : path_(std::move(path)), file_(follow_links(path_)), usable_(!path_.empty()) {
    stifle_history(static_cast<int>(history_limit));
}

// The warning names the file that failed: the history file, or the new copy made beside it.
void history_file::fail(const char* doing, const std::string& other) {
    const int reason = errno;
    vorx::flush_before_stderr();
    if (other.empty()) {
        std::fprintf(stderr, "vorx: cannot %s the history file %s", doing, path_.c_str());
    } else {
        std::fprintf(stderr,
                     "vorx: cannot %s %s, the new copy of the history file %s",
                     doing,
                     other.c_str(),
                     path_.c_str());
    }
    std::fprintf(stderr, ": %s; history is kept for this session only\n", std::strerror(reason));
    usable_ = false;
}

void history_file::load() {
    if (!usable_) {
        return;
    }
    struct stat st {};
    if (::stat(file_.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            fail("read");
        }
        return; // made with the first entry
    }
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        fail("read");
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        regular_ = false; // a FIFO would wait for a writer, a device need never end
        return;
    }
    const descriptor fd(::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0) {
        fail("read");
        return;
    }
    if (!S_ISREG(opened.st_mode)) { // changed since
        regular_ = false;
        return;
    }
    if (!history_read(fd.get(), history_limit, history_budget(), entries_)) {
        fail("read");
        return;
    }
    for (const std::string& e : entries_) {
        add_history(e.c_str());
    }
}

// One whole entry at the end, in one write; a write cut short (a full disk) is undone, so that
// the file never holds part of an entry.
void history_file::append(const std::string& entry) {
    struct stat st {};
    descriptor fd(open_locked(file_, O_WRONLY | O_APPEND | O_CREAT, st));
    if (fd.get() < 0) {
        fail("write");
        return;
    }
    if (!S_ISREG(st.st_mode)) { // became something else since it was read
        regular_ = false;
        fd.reset();
        append_elsewhere(entry);
        return;
    }
    if (!writable(file_, st)) {
        fail("write");
        return;
    }
    const std::string line = history_encode(entry) + '\n';
    if (!write_all(fd.get(), line)) {
        const int reason = errno;
        static_cast<void>(::ftruncate(fd.get(), st.st_size));
        errno = reason;
        fail("write");
        return;
    }
    entries_.push_back(entry);
    if (!fd.close()) {
        fail("write");
    }
}

// A device or a FIFO: the entry is written to it as to any file, without waiting.
void history_file::append_elsewhere(const std::string& entry) {
    const descriptor fd(
        ::open(file_.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    const std::string line = history_encode(entry) + '\n';
    if (fd.get() < 0) {
        fail("write");
        return;
    }
    const ssize_t n = ::write(fd.get(), line.data(), line.size());
    if (n != static_cast<ssize_t>(line.size())) {
        if (n >= 0) {
            errno = EAGAIN;
        }
        fail("write");
    }
}

// Under the lock: what the file holds now (other sessions' entries too), the entry after it, the
// last history_limit of them into a new file beside it, made only for this, with the file's mode
// and owner, written, synced and renamed over it.
void history_file::rewrite(const std::string& entry) {
    struct stat st {};
    const descriptor fd(open_locked(file_, O_RDWR | O_CREAT, st)); // made again if it went
    if (fd.get() < 0) {
        fail("write");
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        regular_ = false;
        append_elsewhere(entry);
        return;
    }
    if (!writable(file_, st)) {
        fail("write");
        return;
    }
    std::vector<std::string> entries;
    if (!history_read(fd.get(), history_limit, history_budget(), entries)) {
        fail("read");
        return;
    }
    entries.push_back(entry);
    keep_last(entries, history_limit);

    const std::string pattern = file_ + ".XXXXXX";
    std::string temporary = pattern;
    descriptor out(::mkostemp(temporary.data(), O_CLOEXEC)); // made 0600, never through a link
    if (out.get() < 0) {
        fail("create", pattern);
        return;
    }
    if (::geteuid() == 0) {
        static_cast<void>(::fchown(out.get(), st.st_uid, st.st_gid));
    }
    bool ok = ::fchmod(out.get(), st.st_mode & 07777) == 0;
    ok = ok && write_all(out.get(), encoded(entries)) && ::fsync(out.get()) == 0;
    ok = out.close() && ok;
    if (!ok) {
        const int reason = errno;
        ::unlink(temporary.c_str());
        errno = reason;
        fail("write", temporary);
        return;
    }
    if (::rename(temporary.c_str(), file_.c_str()) != 0) {
        const int reason = errno;
        ::unlink(temporary.c_str());
        errno = reason;
        fail("rename", temporary);
        return;
    }
    entries_ = std::move(entries);
}

void history_file::add(const std::string& entry) {
    add_history(entry.c_str());
    if (!usable_) {
        return;
    }
    try {
        if (!regular_) {
            append_elsewhere(entry);
        } else if (entries_.size() < history_limit) {
            // Appended while there is room: another session's entries in the same file survive.
            append(entry);
        } else {
            rewrite(entry);
        }
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        fail("write");
    }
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
    rl_getc_function = read_key;
    set_interrupt_handler();
}

void interrupt_wait_begin() {
    const sigset_t held = editor_signals();
    pthread_sigmask(SIG_BLOCK, &held, &mask_outside_editor);
    // A Ctrl-C that came since the last evaluation ended, before the prompt, counts for nothing.
    interrupted = 0;
    eval_clear_interrupt();
    key_state = std::mbstate_t{};
}

void interrupt_wait_end() {
    pthread_sigmask(SIG_SETMASK, &mask_outside_editor, nullptr); // a late Ctrl-C comes now
}

bool interrupt_pending() {
    return interrupted != 0;
}
