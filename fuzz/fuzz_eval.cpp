// Fuzzes the evaluator: program text evaluated line by line in a fresh global environment, which
// is freed afterwards. A step budget bounds slow programs; running out is an error value, not a
// fault. Besides the sanitizers' checks, every input is held to these rules:
// - after each line the evaluator is at rest: no level entered, no call running, nothing
//   aborted, no binding of a call left in the name index, no call handed on;
// - a result handed back shares nothing with the values evaluation keeps;
// - a program that finished within the budget prints exactly the same when it runs again
//   without one, in a second environment made while the first is still alive: neither the
//   budget nor anything kept from one environment (the name index, its caches, spare scopes)
//   may change what a program does.
// Evaluation runs on a thread with the shell's large stack, so that the depth bound is what
// stops a deep recursion; the one thread serves every run. `load` and `loadonce` only reach a
// scratch directory holding a few prepared files and the input itself (as "input"), so that a
// program can neither read the rest of the machine nor block on a device.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "eval_internal.h"
#include "functions.h"
#include "lang.h"
#include "lenv.h"
#include "lval.h"
#include "lval_print.h"
#include "memory.h"

namespace {

constexpr std::uint64_t step_budget = 20000;
// Loads are not evaluation steps but each parses a whole file; this bounds their number.
constexpr int max_loads = 4;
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
        // The list is the host function's own (it shares nothing), so it may be changed.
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

// One line of the program, read once for both runs: what reading it printed (a parse error),
// and its value, or null.
struct read_line {
    std::string printed;
    lval* value;
};

struct run {
    const std::vector<read_line>* program;
    std::uint64_t budget;
    std::string printed; // standard output and standard error, interleaved
    lenv* keep;          // the environment to run in, kept afterwards; null for a fresh one
    // The budget ran out. Its error need not show: a line whose first item fails reports that
    // error, whatever the items after it did to the budget.
    bool exhausted = false;
};

void fail(const char* what) {
    std::fprintf(stderr, "evaluator invariant broken: %s\n", what);
    std::abort();
}

// Whether anything in v is shared with another value.
bool shares(const lval* v) {
    if (v == nullptr) {
        return false;
    }
    if (v->share != nullptr) {
        return true;
    }
    for (std::int32_t k = 0; k < v->count; ++k) {
        if (shares(v->items[k])) {
            return true;
        }
    }
    if (v->kind == kind_function && v->fun != nullptr && v->fun->builtin == nullptr) {
        const lenv* scope = v->fun->scope;
        for (std::uint64_t k = 0; scope != nullptr && k < scope->binding_count; ++k) {
            if (shares(scope->bindings[k]->value)) {
                return true;
            }
        }
        return shares(v->fun->params) || shares(v->fun->body) || shares(v->fun->rest);
    }
    return false;
}

void check_at_rest() {
    const interp& st = vx();
    if (st.depth != 0 || st.calls != 0 || st.aborted || st.top != nullptr || st.saved_count != 0 ||
        st.load_depth != 0 || st.tail_fn != nullptr) {
        fail("not at rest after a line");
    }
}

// Reads the program line by line, as the shell does, keeping what the reader printed.
std::vector<read_line> read_program(const std::string& program) {
    std::vector<read_line> lines;
    std::istringstream text(program);
    std::string line;
    while (std::getline(text, line)) {
        // The shell's own order: the direct reader, and the grammar only where it declines.
        if (lval* direct = read_direct(line.c_str(), std::strlen(line.c_str()))) {
            lines.push_back({std::string(), direct});
            continue;
        }
        char* buf = nullptr;
        std::size_t len = 0;
        FILE* out = ::open_memstream(&buf, &len);
        FILE* const real_err = stderr;
        stderr = out;
        mpc_ast* tree = read_tree(line.c_str());
        stderr = real_err;
        std::fclose(out);
        read_line r{std::string(buf, len), nullptr};
        std::free(buf);
        if (tree != nullptr) {
            r.value = parse(tree);
            mpc_ast_delete(tree);
        }
        lines.push_back(std::move(r));
    }
    return lines;
}

void run_program(run& job) {
    const std::vector<read_line>& program = *job.program;
    // The evaluator prints through the stdout and stderr streams; both go to one buffer.
    char* buf = nullptr;
    std::size_t len = 0;
    FILE* out = ::open_memstream(&buf, &len);
    FILE* const real_out = stdout;
    FILE* const real_err = stderr;
    stdout = out;
    stderr = out;

    lenv* env = job.keep != nullptr ? job.keep : lenv_new();
    lenv_add_builtin_funcs(env);
    lenv_add_builtin(env, "load", fuzz_load);
    lenv_add_builtin(env, "loadonce", fuzz_loadonce);
    loads_left = max_loads;
    eval_set_step_budget(job.budget);
    for (const read_line& line : program) {
        std::fputs(line.printed.c_str(), out);
        if (line.value == nullptr) {
            continue;
        }
        lval* v = lval_copy(line.value);
        lval* result = eval(env, v);
        check_at_rest();
        if (shares(result)) {
            fail("a result shares with the values kept");
        }
        const bool stop = result->kind == kind_exit;
        lval_println(result);
        lval_delete(result);
        if (stop) {
            break;
        }
    }
    job.exhausted = job.budget != 0 && vx().steps_left == 0;
    eval_set_step_budget(0);
    if (job.keep == nullptr) {
        lenv_delete(env);
    }

    stdout = real_out;
    stderr = real_err;
    std::fclose(out);
    job.printed.assign(buf, len);
    std::free(buf);
}

// One thread with the large stack runs every program: making a thread of that stack for each
// run cost far more than most runs (the sanitizers prepare the whole stack for every thread).
class big_stack_worker {
  public:
    void run(struct run& job) {
        start();
        pthread_mutex_lock(&lock_);
        job_ = &job;
        pthread_cond_broadcast(&changed_);
        while (job_ != nullptr) {
            pthread_cond_wait(&changed_, &lock_);
        }
        pthread_mutex_unlock(&lock_);
    }

  private:
    void start() {
        if (started_) {
            return;
        }
        started_ = true;
        pthread_attr_t attr;
        pthread_t thread;
        if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, stack_size) != 0 ||
            pthread_create(&thread, &attr, loop, this) != 0) {
            std::perror("pthread");
            std::abort();
        }
        pthread_attr_destroy(&attr);
        pthread_detach(thread);
    }

    static void* loop(void* self) {
        auto* w = static_cast<big_stack_worker*>(self);
        pthread_mutex_lock(&w->lock_);
        for (;;) {
            while (w->job_ == nullptr) {
                pthread_cond_wait(&w->changed_, &w->lock_);
            }
            struct run* job = w->job_;
            pthread_mutex_unlock(&w->lock_);
            run_program(*job);
            pthread_mutex_lock(&w->lock_);
            w->job_ = nullptr;
            pthread_cond_broadcast(&w->changed_);
        }
    }

    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed_ = PTHREAD_COND_INITIALIZER;
    struct run* job_ = nullptr;
    bool started_ = false;
};

big_stack_worker worker;

void run_on_big_stack(run& job) {
    worker.run(job);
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
    const std::vector<read_line> lines = read_program(program);

    // The first environment stays alive through the second run.
    lenv* first = lenv_new();
    run budgeted{&lines, step_budget, {}, first};
    run_on_big_stack(budgeted);
    if (!budgeted.exhausted) {
        run again{&lines, 0, {}, nullptr};
        run_on_big_stack(again);
        if (again.printed != budgeted.printed) {
            std::fprintf(stderr,
                         "the two runs disagree\n--- with a budget\n%s\n--- without, in a "
                         "second environment\n%s\n",
                         budgeted.printed.c_str(),
                         again.printed.c_str());
            std::abort();
        }
    }
    lenv_delete(first);
    for (const read_line& line : lines) {
        lval_delete(line.value);
    }
    return 0;
}
