// The ready-made trace printer: the steps of a parse as an indented text, one line a step, with
// a rule entered and left at once written as one line.
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "mpc_internal.h"
#include "mpc_out.h"

namespace {

// Matched text longer than this is shortened, with its length in bytes after it.
constexpr std::size_t matched_limit = 40;

constexpr std::array<std::string_view, 29> kind_names = {
    "undefined", "pass",       "fail",       "lift",   "lift_val", "expect",  "anchor", "state",
    "any",       "char",       "oneof",      "noneof", "range",    "satisfy", "string", "apply",
    "apply_to",  "predictive", "not",        "maybe",  "many",     "many1",   "count",  "or",
    "and",       "check",      "check_with", "soi",    "eoi"};
static_assert(kind_names.size() == MPC_TYPE_EOI + 1);

struct entry {
    const char* name;
    int kind;
    int depth;
    struct mpc_state start;
};

} // namespace

struct mpc_trace_printer {
    mpc_impl::text_out out;
    char** rules = nullptr; // shown only these when rule_count > 0
    int rule_count = 0;
    int level = 0; // rules entered and shown, not yet left
    bool pending = false;
    entry entered{}; // an entry not yet written: it may be left at once, on the same line

    explicit mpc_trace_printer(FILE* f) : out(f) {}
    mpc_trace_printer() = default;
};

namespace {

[[nodiscard]] bool wanted(const mpc_trace_printer& t, const char* name) {
    if (t.rule_count == 0) {
        return true;
    }
    if (name == nullptr) {
        return false; // a filter names rules; an anonymous parser is none of them
    }
    for (int k = 0; k < t.rule_count; ++k) {
        if (std::strcmp(t.rules[k], name) == 0) {
            return true;
        }
    }
    return false;
}

void put_name(mpc_impl::text_out& out, const char* name, int kind) {
    if (name != nullptr) {
        out.put(name);
        return;
    }
    const auto k = static_cast<unsigned>(kind);
    out.put('[');
    out.put(k < kind_names.size() ? kind_names[k] : std::string_view("unknown"));
    out.put(']');
}

void put_position(mpc_impl::text_out& out, const struct mpc_state& s) {
    out.put_number(s.row + 1);
    out.put(':');
    out.put_number(s.col + 1);
}

// "rule row:col", indented by the level.
void put_head(mpc_trace_printer& t, const entry& e) {
    t.out.put_spaces(2 * static_cast<std::size_t>(t.level));
    put_name(t.out, e.name, e.kind);
    t.out.put(' ');
    put_position(t.out, e.start);
}

// How a rule was left: " matched" and the text, or " failed".
void put_outcome(mpc_trace_printer& t, const struct mpc_trace_step* step) {
    if (step->event != MPC_TRACE_MATCH) {
        t.out.put(" failed\n");
        return;
    }
    if (step->text == nullptr || step->end.pos < step->start.pos) {
        t.out.put(" matched up to ");
        put_position(t.out, step->end);
        t.out.put('\n');
        return;
    }
    const std::string_view text(step->text + step->start.pos,
                                static_cast<std::size_t>(step->end.pos - step->start.pos));
    t.out.put(" matched \"");
    const bool shortened = mpc_impl::visible_text(
        text, matched_limit, [&t](std::string_view piece) { t.out.put(piece); });
    t.out.put('"');
    if (shortened) {
        t.out.put("... (");
        t.out.put_number(static_cast<long>(text.size()));
        t.out.put(" bytes)");
    }
    t.out.put('\n');
}

void flush_entered(mpc_trace_printer& t) {
    if (!t.pending) {
        return;
    }
    put_head(t, t.entered);
    t.out.put('\n');
    t.pending = false;
    ++t.level;
}

} // namespace

mpc_trace_printer* mpc_trace_printer_new(FILE* f) {
    void* block = mpc_heap_malloc(sizeof(mpc_trace_printer));
    if (block == nullptr) {
        return nullptr;
    }
    return f != nullptr ? new (block) mpc_trace_printer(f) : new (block) mpc_trace_printer();
}

void mpc_trace_printer_delete(mpc_trace_printer* t) {
    if (t == nullptr) {
        return;
    }
    for (int k = 0; k < t->rule_count; ++k) {
        std::free(t->rules[k]);
    }
    std::free(t->rules);
    t->~mpc_trace_printer();
    std::free(t);
}

int mpc_trace_printer_show(mpc_trace_printer* t, const char* rule) {
    mpc_require(t != nullptr, "t");
    mpc_require(rule != nullptr, "rule");
    char* copy = mpc_heap_text(rule);
    if (copy == nullptr) {
        return 0;
    }
    auto* grown = static_cast<char**>(
        mpc_heap_realloc(t->rules, sizeof(char*) * (static_cast<std::size_t>(t->rule_count) + 1)));
    if (grown == nullptr) {
        std::free(copy);
        return 0;
    }
    t->rules = grown;
    t->rules[t->rule_count++] = copy;
    return 1;
}

char* mpc_trace_printer_text(const mpc_trace_printer* t) {
    mpc_require(t != nullptr, "t");
    if (t->out.to_stream()) {
        return mpc_heap_text("");
    }
    return t->out.copy();
}

void mpc_trace_print(const struct mpc_trace_step* step, void* printer) {
    mpc_require(step != nullptr, "step");
    mpc_require(printer != nullptr, "printer");
    auto& t = *static_cast<mpc_trace_printer*>(printer);
    if (!wanted(t, step->name)) {
        return;
    }
    if (step->event == MPC_TRACE_ENTER) {
        flush_entered(t);
        t.entered = {step->name, step->kind, step->depth, step->start};
        t.pending = true;
        return;
    }
    // Steps nest: a rule's end comes before the end of any rule it runs inside, so the entry
    // waiting is this rule's own when there is one.
    if (t.pending && t.entered.depth == step->depth && t.entered.name == step->name) {
        put_head(t, t.entered);
        t.pending = false;
    } else {
        flush_entered(t);
        t.level = t.level > 0 ? t.level - 1 : 0;
        put_head(t, {step->name, step->kind, step->depth, step->start});
    }
    put_outcome(t, step);
}
