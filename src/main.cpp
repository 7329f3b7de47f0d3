// The program: start-up, the read-eval-print loop and shutdown.
#include "main.h"

#include <editline/readline.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "functions.h"
#include "lang.h"
#include "lenv.h"
#include "lval.h"
#include "shared.h"

namespace {

// Evaluation recurses on the host stack. The interpreter runs on a thread of its own whose stack
// is large enough for the evaluation depth bound (lang_eval.cpp) even in sanitizer builds; pages
// that are never touched cost nothing, except under an address-space limit: there a size above a
// quarter of the room left is passed over. Smaller sizes are tried when the system refuses one.
constexpr std::size_t stack_sizes[] = {
    std::size_t{1} << 30, std::size_t{256} << 20, std::size_t{64} << 20};

struct program {
    int argc;
    char** argv;
    int status;
};

void print_memory_error() {
    lval* e = eval_memory_error();
    lval_println(e);
    lval_delete(e);
}

// A terminal's lines go through the line editor. Other input is read as it comes, every byte
// kept: the editor drops bytes it cannot decode in the current locale (so "é" would vanish from
// a piped string) and splits lines at a carriage return. A line too long for the memory left is
// passed over with the error in its place.
char* read_line(bool terminal) {
    if (terminal) {
        return readline("vorx> ");
    }
    char* line = nullptr;
    std::size_t capacity = 0;
    errno = 0;
    ssize_t n = ::getline(&line, &capacity, stdin);
    while (n < 0 && errno == ENOMEM && !std::feof(stdin) && !std::ferror(stdin)) {
        std::free(line);
        line = nullptr;
        capacity = 0;
        int c = 0;
        while ((c = std::getc(stdin)) != EOF && c != '\n') {
        }
        print_memory_error();
        errno = 0;
        n = c == EOF ? -1 : ::getline(&line, &capacity, stdin);
    }
    if (n < 0) {
        std::free(line);
        return nullptr;
    }
    if (n > 0 && line[n - 1] == '\n') {
        line[n - 1] = '\0';
    }
    return line;
}

void load_file(lenv* env, const char* path) {
    lval* args = lval_add(lval_s_expr(), lval_str(path));
    lval* x = builtin_load(env, args);
    if (x->kind == kind_error) {
        lval_println(x);
    }
    lval_delete(x);
    vorx::mem_recover();
}

int run(int argc, char** argv) {
    std::printf("vorx Version %s\n", "0.0.0.1");
    std::fflush(stdout); // before any complaint about VORX_MEMORY
    vorx::mem_start();

    lenv* env = lenv_new();
    lenv_add_builtin_funcs(env);
    setup_parsers();

    for (int i = 1; i < argc; ++i) {
        load_file(env, argv[i]);
    }

    const bool terminal = ::isatty(STDIN_FILENO) != 0;
    if (terminal) {
        std::setlocale(LC_CTYPE, ""); // lets the editor take the multibyte text a terminal sends
    }
    int status = 0;
    for (;;) {
        std::fflush(stdout); // the line editor writes to the terminal itself
        char* line = read_line(terminal);
        if (line == nullptr) {
            break;
        }
        add_history(line);
        lval* v = read_direct(line, std::strlen(line));
        mpc_ast* tree = nullptr;
        if (v == nullptr) {
            tree = tokenize(line);
            if (tree == nullptr) {
                std::free(line);
                continue;
            }
            v = parse(tree);
        }
        std::free(line);
        if (v == nullptr) {
            v = lval_err(err_other);
        }
        if (vorx::mem_exhausted()) { // the values may be incomplete
            lval_delete(v);
            v = eval_memory_error();
        }
        lval* result = eval(env, v);
        const bool leave = result->kind == kind_exit;
        if (leave) {
            status = result->exit_code; // widened with its sign
        } else {
            lval_println(result);
        }
        lval_delete(result);
        mpc_ast_delete(tree);
        vorx::mem_recover();
        if (leave) {
            break;
        }
    }

    lenv_delete(env);
    cleanup_parsers();
    std::fflush(stdout);
    return status;
}

void* run_thread(void* arg) {
    auto* p = static_cast<program*>(arg);
    p->status = run(p->argc, p->argv);
    return nullptr;
}

} // namespace

int vorx_main(int argc, char** argv) {
    program p{argc, argv, 0};
    const std::size_t room = vorx::mem_address_space_left();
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
    return run(argc, argv); // no thread to be had: the main stack will have to do
}
