// Every small regular expression over {a, b}, run on every string of length 0 to 4, must do what
// a direct reference matcher with the engine's semantics does: prefix match, the first
// alternative that succeeds wins, repetitions are greedy and never give back, a repetition stops
// after an iteration that consumed nothing, and a count that falls short or a sequence of two or
// more items that fails gives back what it consumed.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "mpc_internal.h"
#include "raii.h"

namespace {

struct regex;

// One item: an atom or a group, with at most one suffix.
struct item {
    char atom;                // 'a', 'b', '.', 's' for [ab], 'n' for [^a], 'g' for a group
    std::vector<regex> group; // the group's content (one element) when atom is 'g'
    char suffix;              // 0, '*', '+', '?', '2' for {2}, '0' for {0}
};

using sequence = std::vector<item>;

struct regex {
    std::vector<sequence> alternatives; // at least one
};

std::string text_of(const regex& r);

std::string text_of(const item& it) {
    std::string t;
    switch (it.atom) {
    case 's': t = "[ab]"; break;
    case 'n': t = "[^a]"; break;
    case 'g': t = "(" + text_of(it.group[0]) + ")"; break;
    default: t = std::string(1, it.atom); break;
    }
    switch (it.suffix) {
    case 0: break;
    case '2': t += "{2}"; break;
    case '0': t += "{0}"; break;
    default: t += it.suffix; break;
    }
    return t;
}

std::string text_of(const regex& r) {
    std::string t;
    for (std::size_t k = 0; k < r.alternatives.size(); k++) {
        if (k > 0) {
            t += '|';
        }
        for (const item& it : r.alternatives[k]) {
            t += text_of(it);
        }
    }
    return t;
}

// --- Enumeration by token count: an atom, a group, a suffix and a bar are one token each. ------

// The atoms and suffixes patterns are made of.
struct alphabet {
    std::vector<char> atoms;
    std::vector<char> suffixes;
};

const alphabet every_item{
    {'a', 'b', '.', 's', 'n'},
    {'*', '+', '?', '2', '0'}
};

std::vector<regex> regexes_of(const alphabet& abc, int n);

std::vector<item> unsuffixed_items_of(const alphabet& abc, int n) {
    std::vector<item> out;
    if (n == 1) {
        for (char a : abc.atoms) {
            out.push_back({a, {}, 0});
        }
    }
    if (n >= 1) {
        for (regex& r : regexes_of(abc, n - 1)) {
            out.push_back({'g', {r}, 0});
        }
    }
    return out;
}

std::vector<item> items_of(const alphabet& abc, int n) {
    std::vector<item> out = unsuffixed_items_of(abc, n);
    for (const item& base : unsuffixed_items_of(abc, n - 1)) {
        for (char s : abc.suffixes) {
            item it = base;
            it.suffix = s;
            out.push_back(it);
        }
    }
    return out;
}

std::vector<sequence> sequences_of(const alphabet& abc, int n) {
    if (n == 0) {
        return {sequence{}};
    }
    std::vector<sequence> out;
    for (int first = 1; first <= n; first++) {
        const std::vector<item> heads = items_of(abc, first);
        const std::vector<sequence> tails = sequences_of(abc, n - first);
        for (const item& h : heads) {
            for (const sequence& t : tails) {
                sequence s{h};
                s.insert(s.end(), t.begin(), t.end());
                out.push_back(s);
            }
        }
    }
    return out;
}

std::vector<regex> regexes_of(const alphabet& abc, int n) {
    std::vector<regex> out;
    for (sequence& s : sequences_of(abc, n)) {
        out.push_back({{s}});
    }
    for (int left = 0; left + 1 <= n; left++) {
        const std::vector<sequence> heads = sequences_of(abc, left);
        const std::vector<regex> rests = regexes_of(abc, n - left - 1);
        for (const sequence& h : heads) {
            for (const regex& rest : rests) {
                regex r{{h}};
                r.alternatives.insert(
                    r.alternatives.end(), rest.alternatives.begin(), rest.alternatives.end());
                out.push_back(r);
            }
        }
    }
    return out;
}

// Whether a count stands where a failure of it is not the end: in an alternative, or under a
// repetition or an option.
bool count_carried_on(const regex& r, bool inside);

bool count_carried_on(const item& it, bool inside) {
    if (it.suffix == '2' && inside) {
        return true;
    }
    const bool repeated = it.suffix == '*' || it.suffix == '+' || it.suffix == '?';
    return it.atom == 'g' && count_carried_on(it.group[0], inside || repeated);
}

bool count_carried_on(const regex& r, bool inside) {
    const bool alternatives = r.alternatives.size() > 1;
    for (const sequence& q : r.alternatives) {
        for (const item& it : q) {
            if (count_carried_on(it, inside || alternatives)) {
                return true;
            }
        }
    }
    return false;
}

// --- The reference matcher. A failure also reports where the input was left. --------------------

struct result {
    bool ok;
    std::size_t pos;
    std::string out;
};

result match(const regex& r, const std::string& s, std::size_t pos);

result match_atom(const item& it, const std::string& s, std::size_t pos) {
    if (it.atom == 'g') {
        return match(it.group[0], s, pos);
    }
    if (pos >= s.size()) {
        return {false, pos, ""};
    }
    const char c = s[pos];
    bool hit = false;
    switch (it.atom) {
    case '.': hit = c != '\n'; break;
    case 's': hit = c == 'a' || c == 'b'; break;
    case 'n': hit = c != 'a'; break;
    default: hit = c == it.atom; break;
    }
    return hit ? result{true, pos + 1, std::string(1, c)} : result{false, pos, ""};
}

result match_item(const item& it, const std::string& s, std::size_t pos) {
    switch (it.suffix) {
    case 0: return match_atom(it, s, pos);
    case '?': {
        result r = match_atom(it, s, pos);
        return r.ok ? r : result{true, r.pos, ""};
    }
    case '0': return {true, pos, ""};
    case '2': {
        result acc{true, pos, ""};
        for (int k = 0; k < 2; k++) {
            const result r = match_atom(it, s, acc.pos);
            if (!r.ok) {
                return {false, pos, ""};
            }
            acc.pos = r.pos;
            acc.out += r.out;
        }
        return acc;
    }
    default: { // '*' or '+'
        result acc{true, pos, ""};
        int n = 0;
        for (;;) {
            const result r = match_atom(it, s, acc.pos);
            if (!r.ok) {
                acc.pos = r.pos;
                break;
            }
            n++;
            acc.out += r.out;
            const bool advanced = r.pos != acc.pos;
            acc.pos = r.pos;
            if (!advanced) {
                break;
            }
        }
        if (it.suffix == '+' && n == 0) {
            return {false, acc.pos, ""};
        }
        return acc;
    }
    }
}

// An unsuffixed group of nothing but such groups compiles to the bare empty-text parser.
bool is_empty_group(const item& it) {
    if (it.atom != 'g' || it.suffix != 0 || it.group[0].alternatives.size() != 1) {
        return false;
    }
    for (const item& inner : it.group[0].alternatives[0]) {
        if (!is_empty_group(inner)) {
            return false;
        }
    }
    return true;
}

// A sequence is built from the empty text onwards and then flattened, which drops the empty
// groups it starts with; what remains is one item alone, or a sequence that rewinds on failure.
result match_sequence(const sequence& whole, const std::string& s, std::size_t pos) {
    std::size_t first = 0;
    while (first < whole.size() && is_empty_group(whole[first])) {
        first++;
    }
    const sequence q(whole.begin() + static_cast<std::ptrdiff_t>(first), whole.end());
    if (q.empty()) {
        return {true, pos, ""};
    }
    if (q.size() == 1) {
        return match_item(q[0], s, pos);
    }
    result acc{true, pos, ""};
    for (const item& it : q) {
        const result r = match_item(it, s, acc.pos);
        if (!r.ok) {
            return {false, pos, ""};
        }
        acc.pos = r.pos;
        acc.out += r.out;
    }
    return acc;
}

result match(const regex& r, const std::string& s, std::size_t pos) {
    for (const sequence& q : r.alternatives) {
        const result m = match_sequence(q, s, pos);
        if (m.ok) {
            return m;
        }
        pos = m.pos; // the next alternative starts where this one left the input
    }
    return {false, pos, ""};
}

// --- The comparison. ---------------------------------------------------------------------------

std::vector<std::string> inputs_up_to(std::size_t length) {
    std::vector<std::string> out{""};
    for (std::size_t k = 0; k < out.size(); k++) {
        if (out[k].size() < length) {
            out.push_back(out[k] + "a");
            out.push_back(out[k] + "b");
        }
    }
    return out;
}

result run_compiled(mpc_parser* p, const std::string& s) {
    const input_ptr in{mpc_input_new_string("<test>", s.c_str())};
    mpc_result r;
    if (mpc_parse_input(in.get(), p, &r) != 0) {
        const cstr_ptr out{static_cast<char*>(r.output)};
        return {true, static_cast<std::size_t>(in->state.pos), out.get()};
    }
    mpc_err_delete(r.error);
    return {false, 0, ""};
}

void expect_as_reference(const regex& r, const std::vector<std::string>& inputs) {
    const std::string pattern = text_of(r);
    const parser_ptr p{mpc_re(pattern.c_str())};
    ASSERT_NE(p->type, MPC_TYPE_FAIL) << pattern;
    for (const std::string& s : inputs) {
        const result want = match(r, s, 0);
        const result got = run_compiled(p.get(), s);
        ASSERT_EQ(got.ok, want.ok) << "pattern \"" << pattern << "\" input \"" << s << '"';
        if (want.ok) {
            ASSERT_EQ(got.out, want.out) << "pattern \"" << pattern << "\" input \"" << s << '"';
            ASSERT_EQ(got.pos, want.pos) << "pattern \"" << pattern << "\" input \"" << s << '"';
        }
    }
}

TEST(RegexVsReference, AllSmallPatternsOnAllShortInputs) {
    const std::vector<std::string> inputs = inputs_up_to(4);
    ASSERT_EQ(inputs.size(), 31u);
    std::size_t patterns = 0;
    for (int tokens = 0; tokens <= 4; tokens++) {
        for (const regex& r : regexes_of(every_item, tokens)) {
            expect_as_reference(r, inputs);
            if (HasFatalFailure()) {
                return;
            }
            patterns++;
        }
    }
    EXPECT_GT(patterns, 1000u);
}

// Longer patterns in which a count that falls short is followed by another alternative, another
// repetition or what comes after an option, on inputs long enough for a count to match and then
// fall short.
TEST(RegexVsReference, CountsInsideAlternativesAndRepetitions) {
    const alphabet abc{
        {'a',  'b'},
        { '*', '+', '?', '2'}
    };
    const std::vector<std::string> inputs = inputs_up_to(5);
    std::size_t patterns = 0;
    for (int tokens = 3; tokens <= 5; tokens++) {
        for (const regex& r : regexes_of(abc, tokens)) {
            if (!count_carried_on(r, false)) {
                continue;
            }
            expect_as_reference(r, inputs);
            if (HasFatalFailure()) {
                return;
            }
            patterns++;
        }
    }
    EXPECT_GT(patterns, 1000u);
}

} // namespace
