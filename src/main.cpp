// The program: start-up, the read-eval-print loop and shutdown.
#include "main.h"

#include <editline/readline.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "functions.h"
#include "lang.h"
#include "lenv.h"
#include "lval.h"
#include "lval_print.h"
#include "main_terminal.h"
#include "memory.h"
#include "session.h"
#include "version.h"

namespace {

// Evaluation recurses on the host stack, and stops where the stack of its thread ends
// (lang_eval.cpp). The interpreter runs on a thread of its own whose stack takes about two
// million nested calls; pages that are never touched cost nothing, except under an address-space
// limit: there a size above a quarter of the room left is passed over. Smaller sizes are tried
// when the system refuses one, and the main stack when none can be had.
constexpr std::size_t stack_sizes[] = {
    std::size_t{1} << 30, std::size_t{256} << 20, std::size_t{64} << 20};

struct program {
    int argc;
    char** argv;
    int status;
    sigset_t mask; // the signal mask the program started with
};

constexpr const char* prompt = "vorx> ";
constexpr const char* continuation_prompt = "  ... "; // as wide as the prompt

constexpr const char* usage =
    "Usage: vorx [--help] [--version] [--] [FILE]...\n"
    "Loads each FILE in order, then reads expressions at the prompt until the end of input.\n"
    "A first line of a FILE that begins with #! is skipped, so that scripts can be executable.\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "  --prelude  load the prelude of common functions first: share/vorx/prelude.vx under\n"
    "             the prefix whose bin/ holds this vorx\n"
    "  --         end the options: every later argument is a file\n"
    "\n"
    "Environment:\n"
    "  VORX_MEMORY   the memory ceiling, such as 512M or 2G (default: half of the physical\n"
    "                memory, or of the memory available at start when that is less)\n"
    "  VORX_HISTORY  the history file at a terminal (default: ~/.vorx_history; empty: none)\n";

// The prelude installed with this executable, share/vorx/prelude.vx under the prefix whose
// bin/ holds it (the build tree keeps a copy at the same place from its src/), so that every
// installed copy finds its own.
std::string prelude_path() {
    std::string dir(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", dir.data(), dir.size());
    dir.resize(n > 0 && static_cast<std::size_t>(n) < dir.size() ? static_cast<std::size_t>(n) : 0);
    dir.resize(dir.find('/') != std::string::npos ? dir.rfind('/') : 0);
    std::string_view from_dir = VORX_PRELUDE_FROM_BIN;
    while (from_dir.starts_with("../") && dir.find('/') != std::string::npos) {
        dir.resize(dir.rfind('/'));
        from_dir.remove_prefix(3);
    }
    return (dir.empty() ? std::string(".") : dir) + "/" + std::string(from_dir);
}

void print_memory_error() {
    lval* e = eval_memory_error();
    lval_println(e);
    lval_delete(e);
}

// A terminal's line, through the line editor: malloc'd, null at the end of input or when a Ctrl-C
// abandoned it.
char* read_terminal_line(const char* shown) {
    interrupt_wait_begin();
    char* line = readline(shown);
    const bool abandoned = interrupt_pending(); // a Ctrl-C that ended the wait, not a later one
    interrupt_wait_end();
    if (abandoned && line != nullptr) {
        std::free(line); // cut short with text typed: the editor hands it back as if complete
        line = nullptr;
    }
    return line;
}

// Piped input is read as it comes, every byte kept: the editor drops bytes it cannot decode in
// the current locale (so "é" would vanish from a piped string) and splits lines at a carriage
// return. The line is held in a block counted against the memory ceiling (freed with
// vorx::mem_free), without its line break; null at the end of input. A line too long for the
// memory left is passed over with the error in its place.
char* read_piped_line() {
    char* line = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
    int c = 0;
    while ((c = getc_unlocked(stdin)) != EOF) {
        if (c == '\n') {
            break;
        }
        if (size + 1 >= capacity) {
            std::size_t want = capacity == 0 ? 128 : 2 * capacity;
            // The last step takes what the ceiling leaves rather than doubling past it (less a
            // page, which the allocator may add to the block).
            const std::size_t ceiling = vorx::mem_ceiling(), used = vorx::mem_in_use();
            const std::size_t others = used > capacity ? used - capacity : 0;
            constexpr std::size_t slack = 4096;
            if (ceiling != SIZE_MAX && ceiling > others + slack) {
                const std::size_t room = ceiling - others - slack;
                if (want > room && room > capacity + 1) {
                    want = room;
                }
            }
            auto* longer = static_cast<char*>(vorx::mem_realloc(line, want));
            if (longer == nullptr || vorx::mem_exhausted()) {
                vorx::mem_free(longer != nullptr ? longer : line);
                line = nullptr;
                size = capacity = 0;
                while ((c = getc_unlocked(stdin)) != EOF && c != '\n') {
                }
                print_memory_error();
                vorx::mem_recover();
                if (c == EOF) {
                    return nullptr;
                }
                continue;
            }
            line = longer;
            capacity = want;
        }
        line[size++] = static_cast<char>(c);
    }
    if (c == EOF && size == 0) { // a last line without its line break still counts
        vorx::mem_free(line);
        return nullptr;
    }
    if (line == nullptr) {                              // an empty line
        line = static_cast<char*>(vorx::mem_record(1)); // freed with mem_free like the rest
    }
    line[size] = '\0';
    return line;
}

// Standard output is flushed here (unless asked not to), and a failure to write it is told once
// on standard error; false from then on.
bool output_works(bool flush = true) {
    static bool failed = false;
    if (failed) {
        return false;
    }
    errno = 0;
    const bool flushed = !flush || std::fflush(stdout) == 0;
    if (flushed && std::ferror(stdout) == 0) {
        return true;
    }
    const int reason = errno;
    failed = true;
    if (reason != 0) {
        std::fprintf(stderr, "vorx: cannot write to standard output: %s\n", std::strerror(reason));
    } else {
        std::fputs("vorx: cannot write to standard output\n", stderr);
    }
    return false;
}

void load_file(lenv* env, const char* path) {
    lval* args = lval_add(lval_s_expr(), lval_str(path));
    // A Ctrl-C that came after the file's last evaluation had begun still ends it with its error.
    lval* x = eval_unless_interrupted(builtin_load_script(env, args));
    if (x->kind == kind_error) {
        lval_println(x);
    }
    lval_delete(x);
    vorx::mem_recover();
    eval_clear_interrupt(); // a Ctrl-C ends the file being loaded, not the ones after it
}

// Whether the next line of input lies whole in the stream's buffer already, so that reading it
// cannot wait. Only glibc's buffer can be looked into; elsewhere the answer is always no.
[[nodiscard]] bool line_waiting(std::FILE* in) {
#if defined(__GLIBC__)
    const char* from = in->_IO_read_ptr;
    const char* end = in->_IO_read_end;
    return from != nullptr && from < end &&
           std::memchr(from, '\n', static_cast<std::size_t>(end - from)) != nullptr;
#else
    static_cast<void>(in);
    return false;
#endif
}

// The loop over piped input: every line is one entry, as it comes. Results are written out
// whenever the loop is about to wait for input (and before anything goes to standard error),
// not after every line: a program that sends a line and waits for its answer gets it at once,
// while a stream of lines already sent costs one write per buffer rather than one per line.
int read_pipe(lenv* env) {
    int status = 0;
    while (output_works(!line_waiting(stdin))) {
        char* line = read_piped_line(); // kept in no history: only a person recalls lines
        if (line == nullptr) {
            break;
        }
        const bool leave = run_text(env, line, &status);
        vorx::mem_free(line);
        if (leave) {
            break;
        }
    }
    return status;
}

// The loop at a terminal: an entry may go on over several lines, is kept in the history file,
// and Ctrl-C or Ctrl-D abandons the entry being typed.
int read_terminal(lenv* env) {
    std::setlocale(LC_CTYPE, ""); // lets the editor take the multibyte text a terminal sends
    history_file history(history_path());
    history.load();
    completion_install(env);
    int status = 0;
    std::string entry;
    bool continued = false;
    while (output_works()) {
        char* line = read_terminal_line(continued ? continuation_prompt : prompt);
        if (line == nullptr) {
            if (!interrupt_pending() && !continued) {
                break; // Ctrl-D on an empty line
            }
            std::fputs("\n", stdout); // the abandoned text stays on the line above
            eval_clear_interrupt();
            entry.clear();
            continued = false;
            continue;
        }
        if (continued) {
            entry += '\n';
            entry += line;
        } else {
            entry = line;
        }
        std::free(line);
        continued = expression_is_open(entry);
        if (continued) {
            if (interrupt_pending()) { // a Ctrl-C right after Enter abandons it too
                eval_clear_interrupt();
                entry.clear();
                continued = false;
            }
            continue;
        }
        history.add(entry);
        // A Ctrl-C that came after Enter stands: the evaluation ends with its error at once.
        if (run_text(env, entry.c_str(), &status)) {
            break;
        }
    }
    return status;
}

[[nodiscard]] bool is_prelude_option(int i, int end_of_options, char** argv) {
    return (end_of_options == 0 || i < end_of_options) && std::string_view{argv[i]} == "--prelude";
}

// Answers --help or --version, whichever comes first before "--"; then returns -1. Otherwise
// returns the position of the "--" that ends the options, or 0 when there is none: every other
// argument is a file, but --prelude before the end of the options.
int read_options(int argc, char** argv, bool* prelude) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view a{argv[i]};
        if (a == "--") {
            return i;
        }
        if (a == "--prelude") {
            *prelude = true;
        }
        if (a == "--help") {
            std::fputs(usage, stdout);
            return -1;
        }
        if (a == "--version") {
            std::printf("vorx Version %s\n", vorx_version);
            return -1;
        }
    }
    return 0;
}

int run(int argc, char** argv) {
    bool prelude = false;
    const int end_of_options = read_options(argc, argv, &prelude);
    if (end_of_options < 0) {
        return output_works() ? 0 : 1;
    }
    std::printf("vorx Version %s\n", vorx_version);
    bool writing = output_works(); // before any complaint about VORX_MEMORY
    vorx::mem_start();

    lenv* env = lenv_new();
    lenv_add_builtin_funcs(env);
    setup_parsers();

    const bool terminal = ::isatty(STDIN_FILENO) != 0;
    if (terminal) {
        interrupt_install();
    }
    if (prelude) {
        load_file(env, prelude_path().c_str());
        writing = output_works();
    }
    for (int i = 1; i < argc && writing; ++i) {
        if (i != end_of_options && !is_prelude_option(i, end_of_options, argv)) {
            load_file(env, argv[i]);
            writing = output_works();
        }
    }
    int status = 0;
    if (writing) {
        status = terminal ? read_terminal(env) : read_pipe(env);
    }

    lenv_delete(env);
    cleanup_parsers();
    // Never reported as success, whatever exit asked for: output that could not be written, or
    // messages lost on a standard error that is closed or full.
    const bool lost = !output_works() || std::ferror(stderr) != 0;
    if (lost && (status & 0xff) == 0) {
        status = 1;
    }
    return status;
}

void* run_thread(void* arg) {
    auto* p = static_cast<program*>(arg);
    pthread_sigmask(SIG_SETMASK, &p->mask, nullptr);
    p->status = run(p->argc, p->argv);
    return nullptr;
}

// A standard stream closed at start would be taken by the next file opened, and messages meant
// for it written there: each is held by /dev/null opened the wrong way round, so that using it
// still fails as on a closed one.
void hold_closed_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int held = ::open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY));
            if (held >= 0 && held != fd) {
                ::close(held);
            }
        }
    }
}

} // namespace

int vorx_main(int argc, char** argv) {
    hold_closed_streams();
    // A file size limit (ulimit -f) makes a write fail, as a full disk does, rather than end the
    // process: the history then undoes a part-written entry and warns.
    std::signal(SIGXFSZ, SIG_IGN);
    // Values are small blocks made and dropped in great numbers. Kept apart in fast bins, the
    // dropped ones are merged all at once whenever a large block comes or goes (a growing
    // environment, the teardown at exit), walking memory long gone cold; merged as they are
    // freed, they cost less overall.
    mallopt(M_MXFAST, 0);
    // Ctrl-C must reach the interpreter's thread: its handler stops the evaluation running
    // there, and the line editor passes the signal on with kill(), which any thread not blocking
    // it could take. So the main thread, which only waits, blocks it; the new thread inherits the
    // block and lifts it.
    program p{argc, argv, 0, {}};
    const std::size_t room = vorx::mem_address_space_left();
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, &p.mask);
    for (const std::size_t size : stack_sizes) {
        if (size > room / 4) {
            continue;
        }
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) {
            break;
        }
        pthread_t thread;
        const bool started = pthread_attr_setstacksize(&attr, size) == 0 &&
                             pthread_create(&thread, &attr, run_thread, &p) == 0;
        pthread_attr_destroy(&attr);
        if (started) {
            pthread_join(thread, nullptr);
            return p.status;
        }
    }
    pthread_sigmask(SIG_SETMASK, &p.mask, nullptr);
    return run(argc, argv); // no thread to be had: the main stack will have to do
}
