// The built-in functions and their registry. Each built-in's semantics are in one core routine
// on an array of evaluated arguments; the host functions builtin_* hand their argument lists to
// it, and the evaluator calls it straight from its own array.
#include "functions.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "eval_internal.h"
#include "lang.h" // the reader, for load
#include "lenv.h"
#include "lval_print.h" // for print, listenv and load
#include "memory.h"
#include "mpc.h"

namespace {

// The type-check message; deletes the arguments.
[[nodiscard]] lval*
wrong_type(lval** v, std::int32_t n, const char* name, lval_kind expected, const lval* got) {
    lval* e = lval_err_detail(err_syntax,
                              "%s Expected type %s got %s",
                              name,
                              lval_str_name(expected),
                              lval_str_name(got->kind));
    drop(v, n);
    return e;
}

// The first value whose kind is not `kind`, or null.
[[nodiscard]] const lval* first_not_of(lval* const* v, std::int32_t n, lval_kind kind) {
    for (std::int32_t i = 0; i < n; ++i) {
        if (v[i]->kind != kind) {
            return v[i];
        }
    }
    return nullptr;
}

// A one-byte string, or the empty string when text is empty.
[[nodiscard]] lval* byte_string(const char* text, bool last) {
    const std::size_t n = std::strlen(text);
    char one[2] = {'\0', '\0'};
    if (n > 0) {
        one[0] = last ? text[n - 1] : text[0];
    }
    return lval_str(one);
}

// The texts of the strings v[0..n) one after another.
[[nodiscard]] lval* join_strings(const lval* const* v, std::int32_t n) {
    std::size_t total = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        total += std::strlen(v[i]->text);
    }
    char* text = static_cast<char*>(vorx::mem_alloc(total + 1));
    if (text == nullptr) {
        return lval_str(""); // out of memory: the evaluation ends before it is seen
    }
    std::size_t at = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        const std::size_t len = std::strlen(v[i]->text);
        std::memcpy(text + at, v[i]->text, len);
        at += len;
    }
    text[at] = '\0';
    lval* x = lval_new(kind_string);
    x->text = text;
    return x;
}

[[nodiscard]] lval* num_result(bool b) {
    return lval_number(b ? 1 : 0);
}

[[nodiscard]] std::int16_t exit_status(double x) {
    if (std::isnan(x)) {
        return 0;
    }
    const double r = std::round(x); // halves away from zero
    if (r < -32768) {
        return -32768;
    }
    if (r > 32767) {
        return 32767;
    }
    return static_cast<std::int16_t>(r);
}

// Files being loaded at once, one inside another. Every nested load parses a whole file, so a
// file that loads itself is stopped long before the evaluation depth bound would stop it.
constexpr int max_load_depth = 1000;

// eval_as_s_expr, then the list is deleted.
[[nodiscard]] lval* eval_owned_as_s_expr(lenv* env, lval* list) {
    lval* x = eval_as_s_expr(env, list);
    lval_delete(list);
    return x;
}

// Runs a built-in on a host function's argument list, which it takes over; the result shares
// nothing.
[[nodiscard]] lval* on_list(lenv* env, lval* args, const builtin_core& c) {
    lval_own(args);
    lval** v = args->items;
    const std::int32_t n = args->count;
    args->items = nullptr;
    args->count = 0;
    lval_delete(args);
    lval* x = builtin_run(&c, env, v, n);
    vorx::mem_free(v);
    return lval_detach(x);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The cores
// ---------------------------------------------------------------------------------------------

namespace {

// The arithmetic, comparison and logic built-ins only look at their arguments: each is a pure
// routine on the values, and its core calls it and then deletes the arguments.
[[nodiscard]] lval* type_error(const char* name, lval_kind expected, const lval* got) {
    return lval_err_detail(err_syntax,
                           "%s Expected type %s got %s",
                           name,
                           lval_str_name(expected),
                           lval_str_name(got->kind));
}

[[nodiscard]] lval* pure_op(const lval* const* v, std::int32_t n, const builtin_core* c) {
    const int code = c->code;
    // Two numbers, the commonest case, at once.
    if (n == 2 && v[0]->kind == kind_numeric && v[1]->kind == kind_numeric) {
        const double a = v[0]->number;
        const double b = v[1]->number;
        switch (code) {
        case op_add: return lval_number(a + b);
        case op_sub: return lval_number(a - b);
        case op_mul: return lval_number(a * b);
        default: break;
        }
    }
    for (std::int32_t k = 0; k < n; ++k) {
        if (v[k]->kind != kind_numeric) {
            return type_error(c->called, kind_numeric, v[k]);
        }
    }
    double x = v[0]->number;
    if (code == op_sub && n == 1) {
        x = -x;
    }
    for (std::int32_t k = 1; k < n; ++k) {
        const double y = v[k]->number;
        switch (code) {
        case op_add: x += y; break;
        case op_sub: x -= y; break;
        case op_mul: x *= y; break;
        case op_pow: x = std::pow(x, y); break;
        case op_div:
            if (std::fabs(y) <= number_tolerance) {
                return lval_err(err_divide_by_zero);
            }
            x /= y;
            break;
        default:
            return lval_err_detail(err_invalid_operator, "expected operator got %s", c->called);
        }
    }
    return lval_number(x);
}

[[nodiscard]] lval* pure_comp_num(const lval* const* v, std::int32_t, const builtin_core* c) {
    for (std::int32_t i = 0; i < 2; ++i) {
        if (v[i]->kind != kind_numeric) {
            return type_error(c->called, kind_numeric, v[i]);
        }
    }
    const double a = v[0]->number;
    const double b = v[1]->number;
    switch (c->code) {
    case op_gt: return num_result(a > b);
    case op_lt: return num_result(a < b);
    case op_ge: return num_result(a >= b);
    case op_le: return num_result(a <= b);
    default: return lval_err_detail(err_invalid_operator, "Invalid comparison got %s", c->called);
    }
}

[[nodiscard]] lval* pure_comp_value(const lval* const* v, std::int32_t, const builtin_core* c) {
    const bool same = lval_equal(v[0], v[1]);
    return num_result(c->code == op_neq ? !same : same);
}

[[nodiscard]] lval* pure_logical(const lval* const* v, std::int32_t n, const builtin_core* c) {
    for (std::int32_t i = 0; i < n; ++i) {
        if (v[i]->kind != kind_numeric) {
            return type_error(c->called, kind_numeric, v[i]);
        }
    }
    const bool a = number_is_true(v[0]->number);
    const bool b = n == 2 && number_is_true(v[1]->number);
    switch (c->code) {
    case op_and: return num_result(a && b);
    case op_or: return num_result(a || b);
    case op_not: return num_result(!a);
    default:
        return lval_err_detail(
            err_invalid_operator, "Expected logical operator, got %s", c->called);
    }
}

template <builtin_pure_fn Pure>
[[nodiscard]] lval* core_of_pure(lenv*, lval** v, std::int32_t n, const builtin_core* c) {
    lval* x = Pure(v, n, c);
    drop(v, n);
    return x;
}

constexpr builtin_core_fn core_op = core_of_pure<pure_op>;
constexpr builtin_core_fn core_comp_num = core_of_pure<pure_comp_num>;
constexpr builtin_core_fn core_comp_value = core_of_pure<pure_comp_value>;
constexpr builtin_core_fn core_logical = core_of_pure<pure_logical>;

[[nodiscard]] lval* core_list(lenv*, lval** v, std::int32_t n, const builtin_core*) {
    lval* x = lval_q_expr();
    if (n > 0) {
        x->items =
            static_cast<lval**>(vorx::mem_alloc(sizeof(lval*) * static_cast<std::size_t>(n)));
        if (x->items == nullptr) {
            drop(v, n); // out of memory: the evaluation ends before it is seen
            return x;
        }
        std::memcpy(x->items, v, sizeof(lval*) * static_cast<std::size_t>(n));
        x->count = n;
    }
    return x;
}

[[nodiscard]] lval* core_eval(lenv* env, lval** v, std::int32_t n, const builtin_core* c) {
    if (v[0]->kind != kind_q_expression) {
        return wrong_type(v, n, c->called, kind_q_expression, v[0]);
    }
    return eval_owned_as_s_expr(env, v[0]);
}

// Moves the items of the list into `to`, taken over when they are the list's own and shared
// otherwise, then deletes the list. The number given: fewer than its items when memory ran out
// while they were shared, since the evaluation that wants them is ending.
[[nodiscard]] std::int32_t give_items(lval* list, lval** to) {
    const std::int32_t n = list->count;
    std::int32_t given = 0;
    if (list->share != nullptr && list->share->refs == 1) {
        lval_own(list); // the only holder: the array is as good as its own
    }
    if (list->share == nullptr) {
        if (n > 0) {
            std::memcpy(to, list->items, sizeof(lval*) * static_cast<std::size_t>(n));
        }
        vorx::mem_free(list->items);
        list->items = nullptr;
        list->count = 0;
        given = n;
    } else {
        for (; given < n && !vorx::mem_exhausted(); ++given) {
            to[given] = lval_ref(list->items[given]);
        }
    }
    lval_delete(list);
    return given;
}

// The Q-expressions v[0..n), taken over, joined in order. The result is the longest of them
// grown at both ends, in place where it can (lval_list_room), by the items of the others: so a
// prepend or an append onto a long list takes time in proportion to what is added, and a join
// in which one list alone has items is that list.
[[nodiscard]] lval* join_lists(lval** v, std::int32_t n) {
    std::int32_t longest = 0;
    for (std::int32_t k = 1; k < n; ++k) {
        if (v[k]->count > v[longest]->count) {
            longest = k;
        }
    }
    std::int64_t added[2] = {0, 0}; // before the longest, after it
    for (std::int32_t k = 0; k < n; ++k) {
        added[k < longest ? 0 : 1] += k != longest ? v[k]->count : 0;
    }
    lval* x = v[longest];
    const std::int32_t kept = x->count;
    const auto front = static_cast<std::int32_t>(added[0]);
    const auto back = static_cast<std::int32_t>(added[1]);
    if (added[0] + added[1] > INT32_MAX || !lval_list_room(x, front, back)) {
        vorx::mem_ran_out(); // the evaluation ends before the short list is seen
        drop(v, longest);
        drop(v + longest + 1, n - longest - 1);
        return x;
    }
    std::int32_t filled[2] = {0, 0};
    bool short_of_memory = false;
    for (std::int32_t k = 0; k < n; ++k) {
        if (k == longest) {
            continue;
        }
        if (short_of_memory) {
            lval_delete(v[k]);
            continue;
        }
        const int side = k < longest ? 0 : 1;
        lval** to = x->items + (side == 0 ? 0 : front + kept) + filled[side];
        const std::int32_t count = v[k]->count;
        const std::int32_t given = give_items(v[k], to);
        filled[side] += given;
        short_of_memory = given < count;
    }
    if (short_of_memory) { // x as it was: the slots made for the others are given back
        drop(x->items, filled[0]);
        drop(x->items + front + kept, filled[1]);
        lval_list_unroom(x, front, back);
    }
    return x;
}

// join, head and tail only look at their arguments as well; the lists they make share the
// items. join's core moves the items of lists of its own instead.
[[nodiscard]] lval* pure_join(const lval* const* v, std::int32_t n, const builtin_core* c) {
    bool strings = true;
    for (std::int32_t k = 0; k < n && strings; ++k) {
        strings = v[k]->kind == kind_string;
    }
    if (strings) {
        return join_strings(v, n);
    }
    for (std::int32_t k = 0; k < n; ++k) {
        if (v[k]->kind != kind_q_expression) {
            return type_error(c->called, kind_q_expression, v[k]);
        }
    }
    // Lists of its own that share the arguments' items, joined as the core joins them.
    constexpr std::int32_t local_count = 8;
    lval* local[local_count];
    lval** refs =
        n <= local_count
            ? local
            : static_cast<lval**>(vorx::mem_alloc(sizeof(lval*) * static_cast<std::size_t>(n)));
    if (refs == nullptr) {
        return lval_q_expr(); // out of memory: the evaluation ends before it is seen
    }
    for (std::int32_t k = 0; k < n; ++k) {
        refs[k] = lval_ref(v[k]);
    }
    lval* x = join_lists(refs, n);
    if (refs != local) {
        vorx::mem_free(refs);
    }
    return x;
}

[[nodiscard]] lval* core_join(lenv*, lval** v, std::int32_t n, const builtin_core* c) {
    if (first_not_of(v, n, kind_q_expression) != nullptr) {
        lval* x = pure_join(v, n, c); // strings, or the error
        drop(v, n);
        return x;
    }
    return join_lists(v, n);
}

// head (code take_head) and tail (take_tail) share their checks.
constexpr int take_head = 0;
constexpr int take_tail = 1;

[[nodiscard]] lval* pure_head_or_tail(const lval* const* v, std::int32_t, const builtin_core* c) {
    const char* name = c->called;
    const bool tail = c->code == take_tail;
    const lval* a = v[0];
    if (a->kind == kind_string) {
        return byte_string(a->text, tail);
    }
    if (a->kind != kind_q_expression) {
        return type_error(name, kind_q_expression, a);
    }
    if (a->count == 0) {
        return lval_err_detail(
            err_syntax, "%s Expected %ld or more arguments got %ld", name, 1L, 0L);
    }
    // The tail shares the items it keeps; the head keeps only its item.
    return tail ? lval_slice(a, 1, a->count - 1) : lval_add(lval_q_expr(), lval_ref(a->items[0]));
}

constexpr builtin_core_fn core_head_or_tail = core_of_pure<pure_head_or_tail>;

[[nodiscard]] lval* core_if(lenv* env, lval** v, std::int32_t n, const builtin_core* c) {
    if (v[0]->kind != kind_numeric) {
        return wrong_type(v, n, c->called, kind_numeric, v[0]);
    }
    for (std::int32_t i = 1; i < 3; ++i) {
        if (v[i]->kind != kind_q_expression) {
            return wrong_type(v, n, c->called, kind_q_expression, v[i]);
        }
    }
    const std::int32_t chosen = if_choice(v[0]->number);
    lval* branch = v[chosen];
    // Deleted before evaluating, so that a deep recursion keeps no untaken branches.
    lval_free(v[0]);
    lval_delete(v[3 - chosen]);
    return eval_owned_as_s_expr(env, branch);
}

[[nodiscard]] lval* core_print(lenv*, lval** v, std::int32_t n, const builtin_core*) {
    for (std::int32_t i = 0; i < n; ++i) {
        lval_print(v[i]);
        std::putchar(' ');
    }
    std::putchar('\n');
    drop(v, n);
    return lval_ok();
}

[[nodiscard]] lval* core_exit(lenv*, lval** v, std::int32_t n, const builtin_core* c) {
    if (v[0]->kind != kind_numeric) {
        return wrong_type(v, n, c->called, kind_numeric, v[0]);
    }
    const std::int16_t status = exit_status(v[0]->number);
    drop(v, n);
    return lval_exit(status);
}

[[nodiscard]] lval* core_error(lenv*, lval** v, std::int32_t n, const builtin_core* c) {
    if (v[0]->kind != kind_string) {
        return wrong_type(v, n, c->called, kind_string, v[0]);
    }
    lval* e = lval_err_detail(err_runtime, "%s", v[0]->text);
    drop(v, n);
    return e;
}

constexpr int def_global = 0;
constexpr int def_local = 1;

[[nodiscard]] lval* core_envdef(lenv* env, lval** v, std::int32_t n, const builtin_core* c) {
    const char* name = c->called;
    const lval* syms = v[0];
    if (syms->kind != kind_q_expression) {
        return wrong_type(v, n, name, kind_q_expression, syms);
    }
    if (const lval* bad = first_not_of(syms->items, syms->count, kind_symbol)) {
        return wrong_type(v, n, name, kind_symbol, bad);
    }
    if (syms->count != n - 1) {
        drop(v, n);
        return lval_err_detail(err_other, "%s: incorrect number of definitions for symbols", name);
    }
    lenv* target = c->code == def_global ? lenv_root_of(env) : env;
    for (std::int32_t i = 0; i < syms->count; ++i) {
        lenv_put_owned(target, syms->items[i], v[i + 1]);
    }
    lval_delete(v[0]);
    return lval_ok();
}

[[nodiscard]] lval* core_listenv(lenv* env, lval** v, std::int32_t n, const builtin_core*) {
    for (std::uint64_t i = 0; i < env->binding_count; ++i) {
        const symtab* s = env->bindings[i];
        std::printf("%s: ", s->name);
        if (s->value != nullptr) {
            lval_println(s->value);
        } else {
            std::putchar('\n');
        }
    }
    drop(v, n);
    return lval_ok();
}

[[nodiscard]] lval* core_lambda(lenv*, lval** v, std::int32_t n, const builtin_core* c) {
    for (std::int32_t i = 0; i < 2; ++i) {
        if (v[i]->kind != kind_q_expression) {
            return wrong_type(v, n, c->called, kind_q_expression, v[i]);
        }
    }
    if (const lval* bad = first_not_of(v[0]->items, v[0]->count, kind_symbol)) {
        return wrong_type(v, n, "lambda args", kind_symbol, bad);
    }
    lval* params = v[0];
    lval* body = v[1];
    lval* rest = nullptr;
    if (params->count > 0 && std::string_view{params->items[params->count - 1]->text} == "&") {
        rest = lval_pop(params, params->count - 1);
    }
    body->kind = kind_s_expression;
    lval* f = lval_lambda(params, body);
    f->fun->rest = rest;
    return f;
}

// Deletes the list with the items not yet taken out of it (those taken are null).
void delete_untaken(lval* list) {
    for (std::int32_t i = 0; i < list->count; ++i) {
        lval_delete(list->items[i]);
    }
    list->count = 0;
    vorx::mem_free(list->items);
    list->items = nullptr;
    lval_delete(list);
}

// Waits until fd can be read, with the signal mask `during` in force while it waits (and only
// then); false with errno set when the wait failed.
[[nodiscard]] bool wait_readable(int fd, const sigset_t& during) {
    pollfd p{fd, POLLIN, 0};
#if defined(VORX_HAVE_PPOLL)
    return ::ppoll(&p, 1, nullptr, &during) >= 0;
#else
    // Without ppoll a Ctrl-C that comes between the two mask changes waits for the next byte.
    sigset_t outside;
    pthread_sigmask(SIG_SETMASK, &during, &outside);
    const int n = ::poll(&p, 1, -1);
    const int reason = errno;
    pthread_sigmask(SIG_SETMASK, &outside, nullptr);
    errno = reason;
    return n >= 0;
#endif
}

// A FIFO or a device is read for the parser through this, not restarted when a Ctrl-C comes as
// a plain read would be: a read that has to wait waits in ppoll, the one place where SIGINT is
// let through, and gives up (an error, which ends the parse) once evaluation is to stop.
ssize_t read_until_interrupted(void* cookie, char* buf, std::size_t size) {
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(cookie));
    sigset_t interrupt;
    sigset_t before;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, &before);
    ssize_t n = -1;
    for (;;) {
        if (eval_is_aborted()) {
            errno = EINTR;
            n = -1;
            break;
        }
        n = ::read(fd, buf, size); // the descriptor does not block
        if (n >= 0 || (errno != EAGAIN && errno != EINTR)) {
            break;
        }
        if (!wait_readable(fd, before) && errno != EINTR) {
            break;
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return n;
}

int close_descriptor(void* cookie) {
    return ::close(static_cast<int>(reinterpret_cast<std::intptr_t>(cookie)));
}

// The stream to parse a FIFO or a device from, or null for a regular file, a directory or a
// path that cannot be opened (the parser reads those itself, and reports what fails).
[[nodiscard]] std::FILE* open_waiting_file(const char* path) {
    // Without blocking on a FIFO's open, as the parser opens it.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    const cookie_io_functions_t io{read_until_interrupted, nullptr, nullptr, close_descriptor};
    std::FILE* f = ::fopencookie(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)), "r", io);
    if (f == nullptr) {
        ::close(fd);
    }
    return f;
}

// The text of a script named on the command line: a regular file whose first line begins with
// "#!", the line that makes it executable, with that line turned into an empty comment of the
// same length, so that every position after it stays where it was. Null for any other file,
// which is loaded as it is.
[[nodiscard]] char* script_text(const char* path, std::size_t* size) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    char* text = nullptr;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 2) {
        *size = static_cast<std::size_t>(st.st_size);
        text = static_cast<char*>(vorx::mem_alloc(*size + 1));
    }
    std::size_t got = 0;
    while (text != nullptr && got < *size) {
        const ssize_t n = ::read(fd, text + got, *size - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (text == nullptr || got != *size || text[0] != '#' || text[1] != '!') {
        vorx::mem_free(text);
        return nullptr;
    }
    text[got] = '\0';
    text[0] = ';'; // an empty comment, as a file of that line alone would be read
    for (std::size_t k = 1; k < got && text[k] != '\n'; ++k) {
        text[k] = ' ';
    }
    return text;
}

// The expressions of the file, or of its text when given, as the grammar reads them (null when
// they are not a tree of this grammar), or null and its parse error in *error; a Ctrl-C that
// ended the reading gives its error there.
lval* load_through_grammar(const char* path, const char* text, lval** error) {
    mpc_result r;
    std::FILE* waiting = text == nullptr ? open_waiting_file(path) : nullptr;
    int parsed = 0;
    if (text != nullptr) {
        parsed = grammar_parse(path, text, &r);
    } else {
        parsed = waiting != nullptr ? grammar_parse_pipe(path, waiting, &r)
                                    : grammar_parse_contents(path, &r);
    }
    if (waiting != nullptr) {
        std::fclose(waiting);
        if (eval_is_aborted()) {
            if (parsed != 0) {
                mpc_ast_delete(static_cast<mpc_ast*>(r.output));
            } else {
                mpc_err_delete(r.error);
            }
            *error = eval_unless_interrupted(lval_ok());
            return nullptr;
        }
    }
    if (parsed == 0) {
        char* message = mpc_err_string(r.error);
        mpc_err_delete(r.error);
        *error =
            lval_err_detail(err_other, "Load: %s", message != nullptr ? message : "Out of memory!");
        std::free(message);
        return nullptr;
    }
    auto* tree = static_cast<mpc_ast*>(r.output);
    lval* exprs = parse(tree);
    mpc_ast_delete(tree);
    return exprs;
}

// Which file a path names: device and inode.
struct file_id {
    dev_t device;
    ino_t inode;
};

[[nodiscard]] bool identify(const char* path, file_id* id) {
    struct stat st {};
    if (::stat(path, &st) != 0) {
        return false;
    }
    *id = {st.st_dev, st.st_ino};
    return true;
}

[[nodiscard]] bool same(const file_id& a, const file_id& b) {
    return a.device == b.device && a.inode == b.inode;
}

// The files being loaded now, outermost first, as far as they could be told (known): loadonce
// counts each as loaded already, so that two files that loadonce each other are each read once.
struct loading_file {
    file_id id;
    bool known;
};
loading_file loading[max_load_depth];

// Whether loadonce has nothing to do: the path was loaded before, under this spelling or another
// that names the same file, or its file is being loaded now.
[[nodiscard]] bool loaded_already(lenv* root, const char* path, std::int32_t depth) {
    if (lenv_is_loaded(root, path)) {
        return true;
    }
    file_id id{};
    if (!identify(path, &id)) {
        return false;
    }
    for (std::int32_t k = 0; k < depth; ++k) {
        if (loading[k].known && same(loading[k].id, id)) {
            return true;
        }
    }
    for (std::uint64_t k = 0; k < root->loaded_count; ++k) {
        file_id other{};
        if (identify(root->loaded_files[k], &other) && same(other, id)) {
            return true;
        }
    }
    return false;
}

struct text_free {
    void operator()(char* text) const {
        vorx::mem_free(text);
    }
};

// The kinds of load: load, loadonce, and the load of a file named on the command line.
constexpr int load_plain = 0;
constexpr int load_once = 1;
constexpr int load_script = 2;

[[nodiscard]] lval* core_load(lenv* env, lval** v, std::int32_t n, const builtin_core* c) {
    if (v[0]->kind != kind_string) {
        return wrong_type(v, n, c->called, kind_string, v[0]);
    }
    const int kind = c->code;
    const char* path = v[0]->text;
    lenv* root = lenv_root_of(env);
    interp& st = vx();
    if (kind == load_once && loaded_already(root, path, st.load_depth)) {
        drop(v, n);
        return lval_ok();
    }
    if (st.load_depth >= max_load_depth) {
        drop(v, n);
        return eval_abort(
            lval_err_detail(err_runtime, "Maximum load depth of %d exceeded", max_load_depth));
    }

    // A file the direct reader takes is read one expression at a time, each as its turn comes;
    // the grammar reads the whole file first.
    std::size_t script_size = 0;
    const std::unique_ptr<char, text_free> script{
        kind == load_script ? script_text(path, &script_size) : nullptr};
    direct_file* direct =
        script != nullptr ? direct_text_open(script.get(), script_size) : direct_file_open(path);
    lval* exprs = nullptr;
    if (direct == nullptr) {
        lval* error = nullptr;
        exprs = load_through_grammar(path, script.get(), &error);
        if (error != nullptr) {
            drop(v, n);
            return error;
        }
        if (exprs == nullptr) { // not a tree of this grammar; nothing to evaluate
            exprs = lval_s_expr();
        }
        if (vorx::mem_exhausted()) { // the values may be incomplete: none of them is evaluated
            lval_delete(exprs);
            drop(v, n);
            return eval_abort(eval_memory_error());
        }
    }

    // The expressions not yet taken, dropped with their source (those taken are null).
    const auto drop_rest = [&] {
        if (direct != nullptr) {
            direct_file_close(direct);
        } else {
            delete_untaken(exprs);
        }
    };
    // The grammar's expressions are taken out in place: popping each would shift all the rest,
    // and a file of many top-level expressions would load in quadratic time.
    loading_file& self = loading[st.load_depth];
    self.known = identify(path, &self.id);
    ++st.load_depth;
    for (std::int32_t i = 0;; ++i) {
        lval* expr = nullptr;
        if (direct != nullptr) {
            expr = direct_file_next(direct);
        } else if (i < exprs->count) {
            expr = exprs->items[i];
            exprs->items[i] = nullptr;
        }
        if (expr == nullptr) {
            if (direct != nullptr && vorx::mem_exhausted()) { // the rest cannot be read
                --st.load_depth;
                drop_rest();
                drop(v, n);
                return eval_abort(eval_memory_error());
            }
            break;
        }
        lval* x = eval_owned(env, expr);
        if (eval_is_aborted()) {
            // A bound was hit below us: hand the result (its error) outward unprinted instead
            // of going on, as an expression would.
            --st.load_depth;
            drop_rest();
            drop(v, n);
            return x;
        }
        if (x->kind == kind_error) {
            lval_println(x);
        }
        lval_delete(x);
    }
    --st.load_depth;
    drop_rest();

    lenv_add_loaded(root, path);
    drop(v, n);
    return lval_ok();
}

// What the operators of each routine take; the logical ones by their code, as not takes one.
constexpr builtin_arity arithmetic_arity = at_least(1);
constexpr builtin_arity comparison_arity = exactly(2);
[[nodiscard]] constexpr builtin_arity logical_arity(int code) {
    return exactly(code == op_not ? 1 : 2);
}

// Every built-in, in the order they are registered: the one place a built-in is declared.
// clang-format off
constexpr builtin_core cores[] = {
//   name        host function        core               code        pure               arity                  called
    {"+",        builtin_add,         core_op,           op_add,     pure_op,           arithmetic_arity,      "+"},
    {"-",        builtin_sub,         core_op,           op_sub,     pure_op,           arithmetic_arity,      "-"},
    {"/",        builtin_div,         core_op,           op_div,     pure_op,           arithmetic_arity,      "/"},
    {"*",        builtin_mul,         core_op,           op_mul,     pure_op,           arithmetic_arity,      "*"},
    {"^",        builtin_pow,         core_op,           op_pow,     pure_op,           arithmetic_arity,      "^"},
    {">",        builtin_comp_gt,     core_comp_num,     op_gt,      pure_comp_num,     comparison_arity,      ">"},
    {"<",        builtin_comp_lt,     core_comp_num,     op_lt,      pure_comp_num,     comparison_arity,      "<"},
    {">=",       builtin_comp_ge,     core_comp_num,     op_ge,      pure_comp_num,     comparison_arity,      ">="},
    {"<=",       builtin_comp_le,     core_comp_num,     op_le,      pure_comp_num,     comparison_arity,      "<="},
    {"==",       builtin_comp_eq,     core_comp_value,   op_eq,      pure_comp_value,   comparison_arity,      "=="},
    {"!=",       builtin_comp_neq,    core_comp_value,   op_neq,     pure_comp_value,   comparison_arity,      "!="},
    {"&&",       builtin_logical_and, core_logical,      op_and,     pure_logical,      logical_arity(op_and), "&&"},
    {"||",       builtin_logical_or,  core_logical,      op_or,      pure_logical,      logical_arity(op_or),  "||"},
    {"!",        builtin_logical_not, core_logical,      op_not,     pure_logical,      logical_arity(op_not), "!"},
    {"list",     builtin_list,        core_list,         0,          nullptr,           at_least(0),           "list"},
    {"eval",     builtin_eval,        core_eval,         0,          nullptr,           exactly(1),            "eval"},
    {"join",     builtin_join,        core_join,         0,          pure_join,         at_least(1),           "join"},
    {"head",     builtin_head,        core_head_or_tail, take_head,  pure_head_or_tail, exactly(1),            "head"},
    {"tail",     builtin_tail,        core_head_or_tail, take_tail,  pure_head_or_tail, exactly(1),            "tail"},
    {"if",       builtin_if,          core_if,           0,          nullptr,           exactly(3),            "if"},
    {"print",    builtin_print,       core_print,        0,          nullptr,           at_least(0),           "print"},
    {"def",      builtin_def,         core_envdef,       def_global, nullptr,           at_least(1),           "def"},
    {"var",      builtin_var,         core_envdef,       def_local,  nullptr,           at_least(1),           "var"},
    {"listenv",  builtin_listenv,     core_listenv,      0,          nullptr,           at_least(0),           "listenv"},
    {"exit",     builtin_exit,        core_exit,         0,          nullptr,           exactly(1),            "exit"},
    {"lambda",   builtin_lambda,      core_lambda,       0,          nullptr,           exactly(2),            "lambda"},
    {"\\",       builtin_lambda,      core_lambda,       0,          nullptr,           exactly(2),            "lambda"},
    {"load",     builtin_load,        core_load,         load_plain, nullptr,           exactly(1),            "load"},
    {"loadonce", builtin_loadonce,    core_load,         load_once,  nullptr,           exactly(1),            "load"},
    {"error",    builtin_error,       core_error,        0,          nullptr,           exactly(1),            "error"},
};
// clang-format on
static_assert(std::size(cores) == 30);

[[nodiscard]] constexpr bool same_text(const char* a, const char* b) {
    return std::string_view{a} == std::string_view{b};
}

// The declaration registered under the name; not finding it fails the build.
[[nodiscard]] consteval const builtin_core& declared(const char* name) {
    for (const builtin_core& c : cores) {
        if (same_text(c.name, name)) {
            return c;
        }
    }
    throw "no built-in of that name";
}

// Names are unique, and an arity is exact or open-ended: the messages know no other kind.
[[nodiscard]] constexpr bool well_declared() {
    for (std::size_t a = 0; a < std::size(cores); ++a) {
        const builtin_core& c = cores[a];
        if (c.arity.min < 0 || (c.arity.max >= 0 && c.arity.max != c.arity.min)) {
            return false;
        }
        for (std::size_t b = a + 1; b < std::size(cores); ++b) {
            if (same_text(c.name, cores[b].name)) {
                return false;
            }
        }
    }
    return true;
}
static_assert(well_declared());

[[nodiscard]] bool is_operator(const builtin_core& c) {
    return c.run == core_op || c.run == core_comp_num || c.run == core_comp_value ||
           c.run == core_logical;
}

// The operators' names by their codes, from the table (made at run time: the addresses of
// functions are not compared in constant expressions everywhere).
[[nodiscard]] const std::array<const char*, op_not + 1>& op_names() {
    static const auto names = [] {
        std::array<const char*, op_not + 1> by_code{};
        for (const builtin_core& c : cores) {
            if (is_operator(c)) {
                by_code[static_cast<std::size_t>(c.code)] = c.name;
            }
        }
        return by_code;
    }();
    return names;
}

// A routine's operator applied to a host function's arguments (the evaluator never comes this
// way): as the table declares it, or for a code that routine has no operator for, under that
// code's name with what the routine's operators take.
[[nodiscard]] lval* operator_on_list(lenv* env,
                                     lval* args,
                                     builtin_core_fn run,
                                     builtin_pure_fn pure,
                                     int code,
                                     builtin_arity arity) {
    const builtin_core c{
        builtin_op_strname(code), nullptr, run, code, pure, arity, builtin_op_strname(code)};
    return on_list(env, args, c);
}

} // namespace

const builtin_core* builtin_cores_begin() {
    return std::begin(cores);
}

const builtin_core* builtin_cores_end() {
    return std::end(cores);
}

const builtin_core* builtin_core_of(builtin_fn fn) {
    for (const builtin_core& c : cores) {
        if (c.fn == fn) {
            return &c;
        }
    }
    return nullptr;
}

bool builtin_is_if(const builtin_core* c) {
    return c->run == core_if;
}

lval* builtin_arity_error(const builtin_core* c, std::int32_t n) {
    const auto least = static_cast<long>(c->arity.min);
    if (c->arity.max < 0) {
        return lval_err_detail(err_syntax,
                               "%s Expected %ld or more arguments got %ld",
                               c->called,
                               least,
                               static_cast<long>(n));
    }
    return lval_err_detail(
        err_syntax, "%s Expected %ld arguments got %ld", c->called, least, static_cast<long>(n));
}

lval* builtin_arity_error(const builtin_core* c, lval** v, std::int32_t n) {
    drop(v, n);
    return builtin_arity_error(c, n);
}

const char* builtin_op_strname(int code) {
    const auto k = static_cast<unsigned>(code);
    const char* name = k < op_names().size() ? op_names()[k] : nullptr;
    return name != nullptr ? name : "UNKNOWN";
}

void lenv_add_builtin(lenv* env, const char* name, builtin_fn fn) {
    lval* k = lval_sym(name);
    lval* v = lval_builtin(fn, name);
    lenv_put(env, k, v);
    lval_delete(k);
    lval_delete(v);
}

void lenv_add_builtin_funcs(lenv* env) {
    for (const builtin_core& c : cores) {
        lenv_add_builtin(env, c.name, c.fn);
    }
}

// ---------------------------------------------------------------------------------------------
// The host functions: each hands its argument list to its core
// ---------------------------------------------------------------------------------------------

lval* builtin_op(lenv* env, lval* args, int code) {
    return operator_on_list(env, args, core_op, pure_op, code, arithmetic_arity);
}

lval* builtin_comp_num(lenv* env, lval* args, int code) {
    return operator_on_list(env, args, core_comp_num, pure_comp_num, code, comparison_arity);
}

lval* builtin_comp_value(lenv* env, lval* args, int code) {
    return operator_on_list(env, args, core_comp_value, pure_comp_value, code, comparison_arity);
}

lval* builtin_logical(lenv* env, lval* args, int code) {
    return operator_on_list(env, args, core_logical, pure_logical, code, logical_arity(code));
}

lval* builtin_envdef(lenv* env, lval* args, const char* name) {
    builtin_core c = declared("var");
    if (std::string_view{name} == "def") {
        c = declared("def");
    }
    c.called = name;
    return on_list(env, args, c);
}

lval* builtin_do_load(lenv* env, lval* args, bool once) {
    return on_list(env, args, once ? declared("loadonce") : declared("load"));
}

lval* builtin_load_script(lenv* env, lval* args) {
    builtin_core c = declared("load");
    c.code = load_script;
    return on_list(env, args, c);
}

lval* builtin_add(lenv* env, lval* args) {
    return builtin_op(env, args, op_add);
}
lval* builtin_sub(lenv* env, lval* args) {
    return builtin_op(env, args, op_sub);
}
lval* builtin_div(lenv* env, lval* args) {
    return builtin_op(env, args, op_div);
}
lval* builtin_mul(lenv* env, lval* args) {
    return builtin_op(env, args, op_mul);
}
lval* builtin_pow(lenv* env, lval* args) {
    return builtin_op(env, args, op_pow);
}
lval* builtin_comp_gt(lenv* env, lval* args) {
    return builtin_comp_num(env, args, op_gt);
}
lval* builtin_comp_lt(lenv* env, lval* args) {
    return builtin_comp_num(env, args, op_lt);
}
lval* builtin_comp_ge(lenv* env, lval* args) {
    return builtin_comp_num(env, args, op_ge);
}
lval* builtin_comp_le(lenv* env, lval* args) {
    return builtin_comp_num(env, args, op_le);
}
lval* builtin_comp_eq(lenv* env, lval* args) {
    return builtin_comp_value(env, args, op_eq);
}
lval* builtin_comp_neq(lenv* env, lval* args) {
    return builtin_comp_value(env, args, op_neq);
}
lval* builtin_logical_and(lenv* env, lval* args) {
    return builtin_logical(env, args, op_and);
}
lval* builtin_logical_or(lenv* env, lval* args) {
    return builtin_logical(env, args, op_or);
}
lval* builtin_logical_not(lenv* env, lval* args) {
    return builtin_logical(env, args, op_not);
}

lval* builtin_list(lenv*, lval* args) {
    args->kind = kind_q_expression; // the list itself, as it is
    return lval_detach(args);
}

lval* builtin_eval(lenv* env, lval* args) {
    return on_list(env, args, declared("eval"));
}
lval* builtin_join(lenv* env, lval* args) {
    return on_list(env, args, declared("join"));
}
lval* builtin_head(lenv* env, lval* args) {
    return on_list(env, args, declared("head"));
}
lval* builtin_tail(lenv* env, lval* args) {
    return on_list(env, args, declared("tail"));
}
lval* builtin_if(lenv* env, lval* args) {
    return on_list(env, args, declared("if"));
}
lval* builtin_print(lenv* env, lval* args) {
    return on_list(env, args, declared("print"));
}
lval* builtin_exit(lenv* env, lval* args) {
    return on_list(env, args, declared("exit"));
}
lval* builtin_error(lenv* env, lval* args) {
    return on_list(env, args, declared("error"));
}
lval* builtin_def(lenv* env, lval* args) {
    return builtin_envdef(env, args, "def");
}
lval* builtin_var(lenv* env, lval* args) {
    return builtin_envdef(env, args, "var");
}
lval* builtin_listenv(lenv* env, lval* args) {
    return on_list(env, args, declared("listenv"));
}
lval* builtin_lambda(lenv* env, lval* args) {
    return on_list(env, args, declared("lambda"));
}
lval* builtin_load(lenv* env, lval* args) {
    return builtin_do_load(env, args, false);
}
lval* builtin_loadonce(lenv* env, lval* args) {
    return builtin_do_load(env, args, true);
}
