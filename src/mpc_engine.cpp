// The general parse engine: runs a parser graph over an input of any kind with backtracking, the
// depth and work bounds and an accumulated error; and the entry points that make an input, run
// it and hand back heap memory. It is the reference the compiled engine (mpc_program.cpp) is held
// to, and what file and pipe inputs, traces and small parses run.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mpc_run.h"

namespace {

using namespace mpc_impl;

[[gnu::always_inline]] inline int run(parse_run& r, mpc_parser* p, mpc_val** out, int depth);

// Once the work has run out every parser fails, including those that would turn the failure of
// a child into a success (not, maybe, repetitions), so that the whole parse fails.
[[nodiscard]] bool out_of_work(const parse_run& r) {
    return r.work.exhausted;
}

// Without backtracking nothing rewinds a child that failed after consuming input, so a construct
// that would carry on past that failure would silently drop what the child consumed.
[[nodiscard]] bool lost_input(const mpc_input* i, long before) {
    return i->backtrack <= 0 && i->state.pos != before;
}

// One of the input's matchers; a failed match makes no error of its own (the expectation around
// a primitive makes it).
template <class Matcher>
int match(parse_run& r, mpc_val** out, Matcher&& m) {
    char* o = nullptr;
    if (m(&o) != 0) {
        *out = o;
        return 1;
    }
    fail_none(r);
    return 0;
}

int fail(parse_run& r, const char* failure) {
    fail_failure(r, failure);
    return 0;
}

int run_expect(parse_run& r, const mpc_data_expect& d, mpc_val** out, int depth) {
    mpc_input_suppress_enable(r.in);
    const int ok = run(r, d.parser, out, depth + 1);
    mpc_input_suppress_disable(r.in);
    if (ok != 0) {
        return 1;
    }
    fail_expected(r, d.expected);
    return 0;
}

int run_not(parse_run& r, const mpc_data_not& d, mpc_val** out, int depth) {
    mpc_input* i = r.in;
    mpc_input_mark(i);
    mpc_input_suppress_enable(i);
    mpc_val* x = nullptr;
    if (run(r, d.parser, &x, depth + 1) != 0) {
        mpc_input_rewind(i);
        mpc_input_suppress_disable(i);
        call_dtor(i, d.dtor, x);
        fail_expected(r, opposite_text);
        return 0;
    }
    if (out_of_work(r)) {
        mpc_input_rewind(i);
        mpc_input_suppress_disable(i);
        return 0;
    }
    mpc_input_unmark(i);
    mpc_input_suppress_disable(i);
    *out = lifted(i, d.ctor);
    return 1;
}

int run_maybe(parse_run& r, const mpc_data_not& d, mpc_val** out, int depth) {
    const long before = r.in->state.pos;
    if (run(r, d.parser, out, depth + 1) != 0) {
        return 1;
    }
    if (lost_input(r.in, before) || out_of_work(r)) {
        return 0; // the child's error stands
    }
    merge_note(r);
    *out = lifted(r.in, d.ctor);
    return 1;
}

// Runs a repetition's child until it fails, handing each output to keep; an iteration that
// matches without moving on ends it, so a child that can match the empty text cannot loop. True
// when the last failure consumed what cannot be given back.
template <class Keep>
bool repeat_child(parse_run& r, const mpc_data_repeat& d, int depth, Keep&& keep) {
    for (;;) {
        const long before = r.in->state.pos;
        mpc_val* x = nullptr;
        if (run(r, d.parser, &x, depth + 1) == 0) {
            return lost_input(r.in, before);
        }
        keep(x);
        if (r.in->state.pos == before) {
            fail_none(r);
            return false;
        }
    }
}

// many and many1. Outputs kept so far can only be given up with a destructor; without one the
// repetition ends as it always has when its last item consumed what cannot be given back.
int run_many(parse_run& r, const mpc_data_repeat& d, mpc_val** out, int depth, bool at_least_one) {
    mpc_input* i = r.in;
    if (d.fold == &mpcf_strfold && (d.dtor == nullptr || d.dtor == &::free)) {
        joined_text joined;
        int n = 0;
        const bool lost = repeat_child(r, d, depth, [&](mpc_val* x) {
            joined.add(i, x);
            ++n;
        });
        if ((lost && (n == 0 || d.dtor != nullptr)) || out_of_work(r)) {
            joined.release(i);
            return 0;
        }
        if (at_least_one && n == 0) {
            prefix_note(r, "one or more of ");
            return 0;
        }
        merge_note(r);
        *out = joined.take(i);
        return 1;
    }
    outputs o;
    const bool lost = repeat_child(r, d, depth, [&](mpc_val* x) { o.push(i, x, d.dtor); });
    if ((lost && (o.n == 0 || d.dtor != nullptr)) || out_of_work(r)) {
        for (int k = 0; k < o.n; ++k) {
            call_dtor(i, d.dtor, o.items[k]);
        }
        o.release(i);
        return 0;
    }
    if (at_least_one && o.n == 0) {
        o.release(i);
        prefix_note(r, "one or more of ");
        return 0;
    }
    merge_note(r);
    *out = call_fold(i, d.fold, o.n, o.items);
    o.release(i);
    return 1;
}

// A count that falls short gives back what its repetitions consumed, as a sequence does; its
// error still lies where the failing repetition stopped. Without backtracking the mark does
// nothing, and the count commits to what it consumed.
int run_count(parse_run& r, const mpc_data_repeat& d, mpc_val** out, int depth) {
    mpc_input* i = r.in;
    outputs o;
    if (d.count <= preallocated_count_limit && !o.reserve(i, d.count)) {
        fail_none(r);
        return 0;
    }
    mpc_input_mark(i);
    while (o.n < d.count) {
        mpc_val* x = nullptr;
        if (run(r, d.parser, &x, depth + 1) == 0) {
            break;
        }
        o.push(i, x, d.dtor);
    }
    if (o.n >= d.count) {
        mpc_input_unmark(i);
        *out = call_fold(i, d.fold, o.n, o.items);
        o.release(i);
        return keep_unless_lost(r, d.fold, out) ? 1 : 0;
    }
    mpc_input_rewind(i);
    for (int k = 0; k < o.n; ++k) {
        call_dtor(i, d.dtor, o.items[k]);
    }
    o.release(i);
    count_note(r, d.count);
    return 0;
}

int run_or(parse_run& r, const mpc_data_or& d, mpc_val** out, int depth) {
    if (d.count <= 0) {
        *out = nullptr;
        return 1;
    }
    for (int k = 0; k < d.count; ++k) {
        const long before = r.in->state.pos;
        if (run(r, d.parsers[k], out, depth + 1) != 0) {
            return 1;
        }
        if (lost_input(r.in, before)) {
            return 0; // the alternative's error stands
        }
        merge_note(r);
    }
    fail_none(r); // every alternative's error is in the accumulated one already
    return 0;
}

int run_and(parse_run& r, const mpc_data_and& d, mpc_val** out, int depth) {
    if (d.count <= 0) {
        *out = nullptr;
        return 1;
    }
    mpc_input* i = r.in;
    outputs o;
    if (!o.reserve(i, d.count)) {
        fail_none(r);
        return 0;
    }
    mpc_input_mark(i);
    for (int k = 0; k < d.count; ++k) {
        mpc_val* x = nullptr;
        if (run(r, d.parsers[k], &x, depth + 1) == 0) {
            mpc_input_rewind(i);
            for (int j = 0; j < k; ++j) {
                call_dtor(i, d.dtors[j], o.items[j]);
            }
            o.release(i);
            return 0; // with the failing element's error
        }
        o.push(i, x, nullptr);
    }
    mpc_input_unmark(i);
    *out = call_fold(i, d.fold, d.count, o.items);
    o.release(i);
    return keep_unless_lost(r, d.fold, out) ? 1 : 0;
}

// check and check_with. The check is the caller's function, so it is given heap memory.
template <class Check>
int run_check(parse_run& r,
              mpc_parser* child,
              mpc_dtor_fn dtor,
              const char* message,
              mpc_val** out,
              int depth,
              Check&& check) {
    if (run(r, child, out, depth + 1) == 0) {
        return 0;
    }
    *out = exported(r.in, *out);
    if (lost_to_memory(r, *out)) {
        fail_none(r);
        return 0;
    }
    if (check(out) != 0) {
        return 1;
    }
    call_dtor(r.in, dtor, *out);
    return fail(r, message);
}

int run_parser(parse_run& r, mpc_parser* p, mpc_val** out, int depth);

// Out of line, so that the frames of the parsers that inline `run` stay small.
[[gnu::noinline]] int run_traced(parse_run& r, mpc_parser* p, mpc_val** out, int depth) {
    return traced(r, p->name, p->type, depth, [&] { return run_parser(r, p, out, depth); });
}

// Inlined where a parser runs its children, so that a parse without a trace pays one test for
// it, not a call.
[[gnu::always_inline]] inline int run(parse_run& r, mpc_parser* p, mpc_val** out, int depth) {
    if (__builtin_expect(r.trace != nullptr, 0) && p != nullptr) {
        return run_traced(r, p, out, depth);
    }
    return run_parser(r, p, out, depth);
}

int run_parser(parse_run& r, mpc_parser* p, mpc_val** out, int depth) {
    if (!take_work(r)) {
        return fail(r, work_exceeded_text);
    }
    if (depth >= r.max_depth || !stack_room(r, depth)) {
        note_too_deep(r);
        return fail(r, depth_exceeded_text);
    }
    if (p == nullptr) {
        return fail(r, undefined_text);
    }
    mpc_input* i = r.in;
    const mpc_pdata& d = p->data;
    switch (p->type) {
    case MPC_TYPE_UNDEFINED: return fail(r, undefined_text);
    case MPC_TYPE_PASS: *out = nullptr; return 1;
    case MPC_TYPE_FAIL: return fail(r, d.fail.message);
    case MPC_TYPE_LIFT: *out = lifted(i, d.lift.ctor); return 1;
    case MPC_TYPE_LIFT_VAL: *out = d.lift.value; return 1;
    case MPC_TYPE_EXPECT: return run_expect(r, d.expect, out, depth);
    case MPC_TYPE_ANCHOR:
        return match(r, out, [&](char** o) { return mpc_input_anchor(i, d.anchor.anchor, o); });
    case MPC_TYPE_STATE: *out = mpc_input_state_copy(i); return 1;
    case MPC_TYPE_ANY: return match(r, out, [&](char** o) { return mpc_input_any(i, o); });
    case MPC_TYPE_CHAR:
        return match(r, out, [&](char** o) { return mpc_input_char(i, d.char_.ch, o); });
    case MPC_TYPE_ONEOF:
        return match(r, out, [&](char** o) { return mpc_input_oneof(i, d.text.text, o); });
    case MPC_TYPE_NONEOF:
        return match(r, out, [&](char** o) { return mpc_input_noneof(i, d.text.text, o); });
    case MPC_TYPE_RANGE:
        return match(
            r, out, [&](char** o) { return mpc_input_range(i, d.range.lo, d.range.hi, o); });
    case MPC_TYPE_SATISFY:
        return match(r, out, [&](char** o) { return mpc_input_satisfy(i, d.satisfy.pred, o); });
    case MPC_TYPE_STRING:
        return match(r, out, [&](char** o) { return mpc_input_string(i, d.text.text, o); });
    case MPC_TYPE_APPLY:
        if (run(r, d.apply.parser, out, depth + 1) == 0) {
            return 0;
        }
        *out = call_apply(r, d.apply.apply, *out);
        return 1;
    case MPC_TYPE_APPLY_TO:
        if (run(r, d.apply_to.parser, out, depth + 1) == 0) {
            return 0;
        }
        *out = call_apply_to(r, d.apply_to.apply_to, *out, d.apply_to.apply_data);
        return 1;
    case MPC_TYPE_PREDICTIVE: {
        mpc_input_backtrack_disable(i);
        const int ok = run(r, d.predictive.parser, out, depth + 1);
        mpc_input_backtrack_enable(i);
        return ok;
    }
    case MPC_TYPE_NOT: return run_not(r, d.not_, out, depth);
    case MPC_TYPE_MAYBE: return run_maybe(r, d.not_, out, depth);
    case MPC_TYPE_MANY: return run_many(r, d.repeat, out, depth, false);
    case MPC_TYPE_MANY1: return run_many(r, d.repeat, out, depth, true);
    case MPC_TYPE_COUNT: return run_count(r, d.repeat, out, depth);
    case MPC_TYPE_OR: return run_or(r, d.or_, out, depth);
    case MPC_TYPE_AND: return run_and(r, d.and_, out, depth);
    case MPC_TYPE_CHECK:
        return run_check(
            r, d.check.parser, d.check.dtor, d.check.message, out, depth, [&](mpc_val** x) {
                return d.check.check == nullptr || d.check.check(x) != 0 ? 1 : 0;
            });
    case MPC_TYPE_CHECK_WITH:
        return run_check(r,
                         d.check_with.parser,
                         d.check_with.dtor,
                         d.check_with.message,
                         out,
                         depth,
                         [&](mpc_val** x) {
                             return d.check_with.check == nullptr ||
                                            d.check_with.check(x, d.check_with.check_data) != 0
                                        ? 1
                                        : 0;
                         });
    case MPC_TYPE_SOI: return match(r, out, [&](char** o) { return mpc_input_soi(i, o); });
    case MPC_TYPE_EOI: return match(r, out, [&](char** o) { return mpc_input_eoi(i, o); });
    }
    return fail(r, unknown_kind_text);
}

// Runs p over an input an entry point made, and deletes it; null means it could not be made.
int parse_made(const char* filename, mpc_input* i, mpc_parser* p, mpc_result* r) {
    if (i == nullptr) {
        r->error = mpc_err_out_of_memory(filename);
        return 0;
    }
    const int ok = mpc_parse_input(i, p, r);
    mpc_input_delete(i);
    return ok;
}

// A string of this many bytes or more is parsed with its parser compiled first: the program
// costs about as much to make as a parse of a few kilobytes.
constexpr std::size_t compile_above = 64 * 1024;

// A parse of a text in memory, compiled first when it is large enough to pay.
int parse_text(mpc_input* i, mpc_parser* p, std::size_t length, mpc_result* r) {
    if (length >= compile_above) {
        if (mpc_program* g = mpc_compile(p); g != nullptr) {
            const int ok = mpc_program_parse_input(g, i, nullptr, r);
            mpc_program_delete(g);
            return ok;
        }
    }
    return mpc_parse_input(i, p, r);
}

} // namespace

int mpc_impl::run_general(parse_run& r, mpc_parser* p, mpc_val** out) {
    return run(r, p, out, 0);
}

int mpc_parse_input_with(mpc_input* i,
                         mpc_parser* p,
                         const struct mpc_parse_options* o,
                         mpc_result* r) {
    mpc_require(r != nullptr, "r");
    if (i == nullptr) { // an input that could not be made
        r->error = mpc_err_out_of_memory("<input>");
        return 0;
    }
    parse_run run(i, o);
    mpc_val* out = nullptr;
    const int ok = run_general(run, p, &out);
    return hand_back(run, ok, out, r);
}

int mpc_parse_input(mpc_input* i, mpc_parser* p, mpc_result* r) {
    return mpc_parse_input_with(i, p, nullptr, r);
}

int mpc_parse(const char* filename, const char* string, mpc_parser* p, mpc_result* r) {
    mpc_require(r != nullptr, "r");
    if (string == nullptr) {
        return parse_made(filename, mpc_input_new_string(filename, string), p, r);
    }
    // The input lives only for this call, and nothing writes to its text, so it reads the
    // caller's text in place rather than a copy of it (for a large text a copy would double the
    // memory the parse starts with).
    mpc_input* i = mpc_input_borrow_string(filename, string);
    if (i == nullptr) {
        return parse_made(filename, i, p, r);
    }
    const int ok = parse_text(i, p, std::strlen(string), r);
    mpc_input_give_back(i);
    return ok;
}

int mpc_nparse(
    const char* filename, const char* string, std::size_t length, mpc_parser* p, mpc_result* r) {
    mpc_require(r != nullptr, "r");
    mpc_input* i = mpc_input_new_nstring(filename, string, length);
    if (i == nullptr) {
        return parse_made(filename, i, p, r);
    }
    const int ok = parse_text(i, p, std::strlen(i->string), r);
    mpc_input_delete(i);
    return ok;
}

int mpc_parse_file(const char* filename, FILE* file, mpc_parser* p, mpc_result* r) {
    mpc_require(file != nullptr, "file");
    mpc_require(r != nullptr, "r");
    return parse_made(filename, mpc_input_new_file(filename, file), p, r);
}

int mpc_parse_pipe(const char* filename, FILE* pipe, mpc_parser* p, mpc_result* r) {
    mpc_require(pipe != nullptr, "pipe");
    mpc_require(r != nullptr, "r");
    return parse_made(filename, mpc_input_new_pipe(filename, pipe), p, r);
}

namespace {

// Opens the file at filename and parses it with parse(input), or reports why it cannot be read.
template <class Parse>
int parse_file_at(const char* filename, mpc_result* r, Parse&& parse) {
    FILE* stream = nullptr;
    mpc_input* i = nullptr;
    bool ran_out = false;
    {
        const mpc_memory_watch watch;
        i = mpc_input_open_contents(filename, &stream);
        ran_out = watch.ran_out();
    }
    if (i == nullptr) {
        r->error = ran_out ? mpc_err_out_of_memory(filename)
                           : mpc_err_file(filename, "Unable to open file!");
        if (r->error == nullptr) {
            r->error = mpc_err_out_of_memory(filename);
        }
        return 0;
    }
    const int ok = parse(i);
    mpc_input_delete(i);
    if (stream != nullptr) {
        std::fclose(stream);
    }
    return ok;
}

} // namespace

int mpc_parse_contents(const char* filename, mpc_parser* p, mpc_result* r) {
    mpc_require(filename != nullptr, "filename");
    mpc_require(r != nullptr, "r");
    return parse_file_at(filename, r, [&](mpc_input* i) {
        return i->type == MPC_INPUT_STRING ? parse_text(i, p, std::strlen(i->string), r)
                                           : mpc_parse_input(i, p, r);
    });
}

int mpc_program_parse_contents(mpc_program* g, const char* filename, mpc_result* r) {
    mpc_require(g != nullptr, "g");
    mpc_require(filename != nullptr, "filename");
    mpc_require(r != nullptr, "r");
    return parse_file_at(
        filename, r, [&](mpc_input* i) { return mpc_program_parse_input(g, i, nullptr, r); });
}
