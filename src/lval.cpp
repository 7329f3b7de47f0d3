// Values of the language: construction, list operations, copy, deletion, equality, the names of
// kinds and error codes, and function application.
#include "lval.h"

#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "eval_internal.h"
#include "lang.h"
#include "lenv.h"
#include "shared.h"

namespace {

constexpr std::array<std::string_view, 9> kind_names = {"Error",
                                                        "Numeric",
                                                        "Symbol",
                                                        "Function",
                                                        "S-Expression",
                                                        "Q-Expression",
                                                        "Exit",
                                                        "String",
                                                        "Ok/Success"};
static_assert(kind_names.size() == kind_ok + 1);

constexpr std::array<std::string_view, 7> error_names = {"Divide By Zero",
                                                         "Invalid Operator",
                                                         "Bad Number",
                                                         "Unknown/Invalid Symbol",
                                                         "Unknown/Other Error",
                                                         "Syntax Error",
                                                         "Runtime Error"};
static_assert(error_names.size() == err_runtime + 1);

// 511 bytes including the terminator leave room for 510 characters of detail.
inline constexpr std::size_t detail_buffer_size = 512;
inline constexpr std::size_t detail_limit = 511;

// Two numbers closer than this are the same number.
inline constexpr double number_tolerance = 0x1p-52;

[[nodiscard]] lval_func* func_new() {
    auto* f = static_cast<lval_func*>(func_blocks.take());
    std::memset(f, 0, sizeof(lval_func));
    return f;
}

[[nodiscard]] lval_func* func_copy(const lval_func* f) {
    if (f == nullptr) {
        return nullptr;
    }
    lval_func* copy = func_new();
    copy->name = vorx::strdup(f->name);
    copy->builtin = f->builtin;
    if (f->builtin != nullptr) {
        return copy;
    }
    copy->scope = f->scope != nullptr ? lenv_copy(f->scope) : nullptr;
    copy->body = lval_copy(f->body);
    copy->params = lval_copy(f->params);
    copy->rest = lval_copy(f->rest);
    return copy;
}

void func_delete(lval_func* f) {
    if (f == nullptr) {
        return;
    }
    vorx::mem_free(f->name);
    lenv_delete(f->scope); // all null for a built-in
    lval_delete(f->params);
    lval_delete(f->body);
    lval_delete(f->rest);
    func_blocks.give(f);
}

[[nodiscard]] bool func_equal(const lval_func* a, const lval_func* b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    if (a->builtin != nullptr || b->builtin != nullptr) {
        return a->builtin == b->builtin;
    }
    return lval_equal(a->params, b->params) && lval_equal(a->body, b->body);
}

[[nodiscard]] bool text_equal(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return std::strcmp(a, b) == 0;
}

[[nodiscard]] bool items_equal(const lval* a, const lval* b) {
    if (a->count != b->count) {
        return false;
    }
    for (std::int32_t k = 0; k < a->count; ++k) {
        if (!lval_equal(a->items[k], b->items[k])) {
            return false;
        }
    }
    return true;
}

} // namespace

lval* lval_new(lval_kind kind) {
    auto* v = static_cast<lval*>(lval_blocks.take());
    std::memset(v, 0, sizeof(lval)); // every field zero or null
    v->kind = kind;
    return v;
}

lval* lval_num(double x) {
    lval* v = lval_new(kind_numeric);
    v->number = x;
    return v;
}

lval* lval_sym(const char* s) {
    lval* v = lval_new(kind_symbol);
    v->text = vorx::strdup(s);
    return v;
}

lval* lval_str(const char* s) {
    lval* v = lval_new(kind_string);
    v->text = vorx::strdup(s);
    return v;
}

lval* lval_s_expr() {
    return lval_new(kind_s_expression);
}

lval* lval_q_expr() {
    return lval_new(kind_q_expression);
}

lval* lval_builtin(builtin_fn fn, const char* name) {
    lval* v = lval_new(kind_function);
    v->fun = func_new();
    v->fun->builtin = fn;
    v->fun->name = vorx::strdup(name);
    return v;
}

lval* lval_lambda(lval* params, lval* body) {
    lval* v = lval_new(kind_function);
    v->fun = func_new();
    v->fun->scope = lenv_new();
    v->fun->params = params;
    v->fun->body = body;
    return v;
}

lval* lval_exit(std::int16_t status) {
    lval* v = lval_new(kind_exit);
    v->exit_code = status;
    return v;
}

lval* lval_ok() {
    return lval_new(kind_ok);
}

lval* lval_err(lval_error_code code) {
    lval* v = lval_new(kind_error);
    v->error_code = code;
    return v;
}

lval* lval_err_detail(lval_error_code code, const char* fmt, ...) {
    lval* v = lval_err(code);
    auto* buffer = static_cast<char*>(vorx::mem_calloc(detail_buffer_size, 1));
    if (buffer == nullptr) {
        return v; // out of memory: the error stands without its detail
    }
    std::va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, detail_limit, fmt, args);
    va_end(args);
    const std::size_t length = std::strlen(buffer);
    if (length == 0) {
        vorx::mem_free(buffer);
        return v;
    }
    auto* shrunk = static_cast<char*>(vorx::mem_realloc(buffer, length + 1));
    v->detail = shrunk != nullptr ? shrunk : buffer;
    return v;
}

lval* lval_add(lval* list, lval* item) {
    if (list == nullptr || item == nullptr) {
        return list; // a list never holds a null item
    }
    const std::int32_t count = list->count + 1;
    auto* items = static_cast<lval**>(
        vorx::mem_realloc(list->items, sizeof(lval*) * static_cast<std::size_t>(count)));
    if (items == nullptr) {
        lval_delete(item); // out of memory: the list stays as it was
        return list;
    }
    list->items = items;
    list->items[count - 1] = item;
    list->count = count;
    return list;
}

lval* lval_pop(lval* list, int i) {
    if (list == nullptr || i < 0 || i >= list->count) {
        return nullptr; // nothing at that index; the list is left as it is
    }
    lval* item = list->items[i];
    lval** rest = nullptr;
    if (list->count >= 2) {
        rest = static_cast<lval**>(
            vorx::mem_alloc(sizeof(lval*) * static_cast<std::size_t>(list->count - 1)));
        if (rest == nullptr) { // out of memory: close the gap in place
            std::memmove(list->items + i,
                         list->items + i + 1,
                         sizeof(lval*) * static_cast<std::size_t>(list->count - 1 - i));
            --list->count;
            return item;
        }
        std::int32_t to = 0;
        for (std::int32_t from = 0; from < list->count; ++from) {
            if (from != i) {
                rest[to++] = list->items[from];
            }
        }
    }
    --list->count;
    vorx::mem_free(list->items);
    list->items = rest;
    return item;
}

lval* lval_take(lval* list, int i) {
    lval* item = lval_pop(list, i);
    lval_delete(list);
    return item;
}

lval* lval_join(lval* a, lval* b) {
    if (b == nullptr) {
        return a;
    }
    if (a == nullptr) {
        lval_delete(b);
        return nullptr;
    }
    if (b->count > 0) {
        const std::int32_t count = a->count + b->count;
        auto* items = static_cast<lval**>(
            vorx::mem_realloc(a->items, sizeof(lval*) * static_cast<std::size_t>(count)));
        if (items == nullptr) {
            lval_delete(b); // out of memory: a stays as it was
            return a;
        }
        a->items = items;
        std::memcpy(
            a->items + a->count, b->items, sizeof(lval*) * static_cast<std::size_t>(b->count));
        a->count = count;
        vorx::mem_free(b->items);
        b->items = nullptr;
        b->count = 0;
    }
    lval_delete(b);
    return a;
}

namespace {

[[nodiscard]] bool owns_nothing(const lval* v) {
    return v->kind == kind_numeric || v->kind == kind_ok || v->kind == kind_exit;
}

} // namespace

lval* lval_copy(const lval* v) {
    if (v == nullptr) {
        return nullptr;
    }
    if (v->kind == kind_numeric) {
        return lval_copy_quick(v);
    }
    lval* copy = lval_new(v->kind);
    switch (v->kind) {
    case kind_error:
        copy->error_code = v->error_code;
        copy->detail = vorx::strdup(v->detail);
        break;
    case kind_numeric: copy->number = v->number; break;
    case kind_symbol:
    case kind_string: copy->text = vorx::strdup(v->text); break;
    case kind_function: copy->fun = func_copy(v->fun); break;
    case kind_s_expression:
    case kind_q_expression:
        if (v->count > 0) {
            copy->items = static_cast<lval**>(
                vorx::mem_alloc(sizeof(lval*) * static_cast<std::size_t>(v->count)));
            // Once memory has run out the copy stops short: the evaluation that wants it is
            // ending, and the rest would only take more.
            std::int32_t k = 0;
            for (; copy->items != nullptr && k < v->count && !vorx::mem_exhausted(); ++k) {
                copy->items[k] = lval_copy_quick(v->items[k]);
            }
            copy->count = k;
            if (k == 0) {
                vorx::mem_free(copy->items);
                copy->items = nullptr;
            }
        }
        break;
    case kind_exit: copy->exit_code = v->exit_code; break;
    case kind_ok: break;
    }
    return copy;
}

void lval_delete(lval* v) {
    if (v == nullptr) {
        return;
    }
    switch (v->kind) {
    case kind_error: vorx::mem_free(v->detail); break;
    case kind_symbol:
    case kind_string: vorx::mem_free(v->text); break;
    case kind_function: func_delete(v->fun); break;
    case kind_s_expression:
    case kind_q_expression:
        for (std::int32_t k = 0; k < v->count; ++k) {
            lval* item = v->items[k];
            if (item != nullptr && owns_nothing(item)) {
                lval_blocks.give(item);
            } else {
                lval_delete(item);
            }
        }
        vorx::mem_free(v->items);
        break;
    case kind_numeric:
    case kind_exit:
    case kind_ok: break;
    }
    lval_blocks.give(v);
}

bool lval_equal(const lval* a, const lval* b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    if (a->kind != b->kind) {
        return false;
    }
    switch (a->kind) {
    case kind_error: return a->error_code == b->error_code;
    case kind_numeric:
        // A NaN difference (NaN operands, or two infinities) fails the comparison.
        return std::fabs(a->number - b->number) <= number_tolerance;
    case kind_symbol:
    case kind_string: return text_equal(a->text, b->text);
    case kind_function: return func_equal(a->fun, b->fun);
    case kind_s_expression:
    case kind_q_expression: return items_equal(a, b);
    case kind_exit:
    case kind_ok: return true;
    }
    return false; // a kind outside the table
}

const char* lval_str_name(int kind) {
    const auto k = static_cast<unsigned>(kind); // negative kinds fall out of range too
    return k < kind_names.size() ? kind_names[k].data() : "UNKNOWN";
}

const char* lval_err_name(int code) {
    const auto c = static_cast<unsigned>(code);
    return c < error_names.size() ? error_names[c].data() : "Unknown Error";
}

lval* lval_call(lenv* env, lval* f, lval* args) {
    if (f == nullptr || f->kind != kind_function || f->fun == nullptr) {
        lval_delete(args);
        return lval_err_detail(err_invalid_operator,
                               "First element is not %s got %s",
                               "Function",
                               f != nullptr ? lval_str_name(f->kind) : "nothing");
    }
    lval_func* fn = f->fun;
    if (fn->builtin != nullptr) {
        return fn->builtin(env, args);
    }
    const long param_count = fn->params != nullptr ? fn->params->count : 0;
    const long arg_count = args != nullptr ? args->count : 0;
    if (param_count > arg_count) {
        lval_delete(args);
        return lval_err_detail(err_syntax,
                               "lambda: insufficient arguments. Expected %ld got %ld",
                               param_count,
                               arg_count);
    }
    if (fn->scope == nullptr) {
        fn->scope = lenv_new();
    }
    for (long k = 0; k < param_count; ++k) {
        lenv_put(fn->scope, fn->params->items[k], args->items[k]);
    }
    if (fn->rest != nullptr) {
        lval* extra = lval_q_expr();
        for (long k = param_count; k < arg_count; ++k) {
            lval_add(extra, lval_copy(args->items[k]));
        }
        lenv_put(fn->scope, fn->rest, extra);
        lval_delete(extra);
    }
    lval_delete(args);
    fn->scope->parent = env; // names are resolved where the call happens
    return eval(fn->scope, lval_add(lval_s_expr(), lval_copy(fn->body)));
}
