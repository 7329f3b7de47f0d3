// Fuzzes the evaluator: program text evaluated line by line in a fresh global environment, which
// is freed afterwards. A step budget bounds slow programs; running out is an error value, not a
// fault. A budget makes evaluation take its plain path, so a program that finished within the
// budget is run again without one, on the fast path, and the two runs must print exactly the
// same. Evaluation runs on a thread with the shell's large stack, so that the depth bound is
// what stops a deep recursion. `load` and `loadonce` only reach a scratch directory holding a
// few prepared files and the input itself (as "input"), so that a program can neither read the
// rest of the machine nor block on a device.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "functions.h"
#include "lang.h"
#include "lenv.h"
#include "lval.h"
#include "main.h"
#include "shared.h"

namespace {

constexpr std::uint64_t step_budget = 200000;
// Loads are not evaluation steps but each parses a whole file; this bounds their number.
constexpr int max_loads = 200;
constexpr std::size_t stack_size = std::size_t{1} << 30;

std::string scratch; // the scratch directory, without a trailing slash
int loads_left = 0;

struct prepared_file {
    const char* name;
    const char* text;
};

constexpr prepared_file prepared[] = {
    {"self",  "(load \"self\")\n"                },
    {"once",  "(loadonce \"once\") (def {o} 1)\n"},
    {"defs",
     "(def {fib} (\\ {n} {if (< n 2) {n} {+ (fib (- n 1)) (fib (- n 2))}}))\n"
     "(def {x s} 5 \"text\")\n; a comment\n"     },
    {"bad",   "(+ 1\n"                           },
    {"exit",  "(exit 3) (print \"after\")\n"     },
    {"empty", ""                                 },
};

void remove_scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
}

void make_scratch() {
    char pattern[] = "/tmp/vorx-fuzz-eval-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    scratch = pattern;
    for (const prepared_file& f : prepared) {
        std::ofstream(scratch + "/" + f.name, std::ios::binary) << f.text;
    }
    ::mkdir((scratch + "/dir").c_str(), 0700);
    std::atexit(remove_scratch);
}

// Every path becomes a name inside the scratch directory ("/" turns into "_"; "." and ".." stay
// directories, which a load must refuse cleanly).
lval* confined(lenv* env, lval* args, bool once) {
    if (loads_left <= 0) {
        lval_delete(args);
        return lval_err_detail(err_other, "fuzz: too many loads");
    }
    --loads_left;
    if (args->count == 1 && args->items[0]->kind == kind_string) {
        std::string name = args->items[0]->text;
        for (char& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        vorx::mem_free(args->items[0]->text);
        args->items[0]->text = vorx::strdup((scratch + "/" + name).c_str());
    }
    return builtin_do_load(env, args, once);
}

lval* fuzz_load(lenv* env, lval* args) {
    return confined(env, args, false);
}

lval* fuzz_loadonce(lenv* env, lval* args) {
    return confined(env, args, true);
}

struct run {
    const std::string* program;
    std::uint64_t budget;
    std::string printed; // standard output and standard error, interleaved
};

void run_program(run& job) {
    const std::string& program = *job.program;
    // The evaluator prints through the stdout and stderr streams; both go to one buffer.
    char* buf = nullptr;
    std::size_t len = 0;
    FILE* out = ::open_memstream(&buf, &len);
    FILE* const real_out = stdout;
    FILE* const real_err = stderr;
    stdout = out;
    stderr = out;

    lenv* env = lenv_new();
    lenv_add_builtin_funcs(env);
    lenv_add_builtin(env, "load", fuzz_load);
    lenv_add_builtin(env, "loadonce", fuzz_loadonce);
    loads_left = max_loads;
    eval_set_step_budget(job.budget);
    std::istringstream text(program);
    std::string line;
    while (std::getline(text, line)) {
        mpc_ast* tree = tokenize(line.c_str());
        if (tree == nullptr) {
            continue;
        }
        lval* v = parse(tree);
        mpc_ast_delete(tree);
        if (v == nullptr) {
            continue;
        }
        lval* result = eval(env, v);
        const bool stop = result->kind == kind_exit;
        lval_println(result);
        lval_delete(result);
        if (stop) {
            break;
        }
    }
    eval_set_step_budget(0);
    lenv_delete(env);

    stdout = real_out;
    stderr = real_err;
    std::fclose(out);
    job.printed.assign(buf, len);
    std::free(buf);
}

void* run_thread(void* arg) {
    run_program(*static_cast<run*>(arg));
    return nullptr;
}

void run_on_big_stack(run& job) {
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, stack_size) != 0 ||
        pthread_create(&thread, &attr, run_thread, &job) != 0) {
        std::perror("pthread");
        std::abort();
    }
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setup_parsers();
    make_scratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) {
        return 0;
    }
    const std::string program(reinterpret_cast<const char*>(data), size);
    std::ofstream(scratch + "/input", std::ios::binary | std::ios::trunc) << program;

    run budgeted{&program, step_budget, {}};
    run_on_big_stack(budgeted);
    if (budgeted.printed.find("Evaluation step budget exhausted") != std::string::npos) {
        return 0; // perhaps a program that never ends
    }
    run fast{&program, 0, {}};
    run_on_big_stack(fast);
    if (fast.printed != budgeted.printed) {
        std::fprintf(stderr,
                     "the two paths of evaluation disagree\n--- with a budget\n%s\n"
                     "--- without\n%s\n",
                     budgeted.printed.c_str(),
                     fast.printed.c_str());
        std::abort();
    }
    return 0;
}
