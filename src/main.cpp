// The program: start-up, the read-eval-print loop and shutdown.
#include "main.h"

#include <editline/readline.h>
#include <pthread.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "functions.h"
#include "lang.h"
#include "lenv.h"
#include "lval.h"

namespace {

// Evaluation recurses on the host stack. The interpreter runs on a thread of its own whose stack
// is large enough for the evaluation depth bound (lang_eval.cpp) even in sanitizer builds; pages
// that are never touched cost nothing. Smaller sizes are tried when the system refuses the first.
constexpr std::size_t stack_sizes[] = {std::size_t{1} << 30, std::size_t{256} << 20};

struct program {
    int argc;
    char** argv;
    int status;
};

// A terminal's lines go through the line editor. Other input is read as it comes, every byte
// kept: the editor drops bytes it cannot decode in the current locale (so "é" would vanish from
// a piped string) and splits lines at a carriage return.
char* read_line(bool terminal) {
    if (terminal) {
        return readline("vorx> ");
    }
    char* line = nullptr;
    std::size_t capacity = 0;
    const ssize_t n = ::getline(&line, &capacity, stdin);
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
}

int run(int argc, char** argv) {
    std::printf("vorx Version %s\n", "0.0.0.1");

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
        lval* result = eval(env, v);
        const bool leave = result->kind == kind_exit;
        if (leave) {
            status = result->exit_code; // widened with its sign
        } else {
            lval_println(result);
        }
        lval_delete(result);
        mpc_ast_delete(tree);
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
    for (const std::size_t size : stack_sizes) {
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
