// Running out of memory: every allocation the library makes may fail, and then a parse, a grammar
// compilation or a rendering fails with "Out of memory!" (or succeeds without the memory it did
// not get), frees everything it made, and never crashes.
//
// Failures are injected by this binary's own malloc, which stands in front of the C library's and
// fails the n-th allocation of a scenario (or every one from the n-th on); it also counts the
// blocks live, so that a path that leaks shows. The sanitizer build brings its own allocator, so
// there the tests are skipped; an address-space limit (RLIMIT_AS) cannot be used under it either.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fixtures.h"
#include "mpc.h"

#if defined(__SANITIZE_ADDRESS__)

TEST(OutOfMemory, NeedsThePlainAllocator) {
    GTEST_SKIP() << "the sanitizer's allocator stands in front of the one these tests replace";
}

#else

extern "C" {
void* __libc_malloc(std::size_t n);
void* __libc_calloc(std::size_t n, std::size_t m);
void* __libc_realloc(void* p, std::size_t n);
void __libc_free(void* p);
}

namespace {

// The injector. Only allocations made while it is armed are counted and may fail.
struct injector {
    bool armed = false;
    bool fail_all_after = false; // from the n-th on, or the n-th alone
    long count = 0;              // allocations made while armed
    long fail_at = -1;           // -1: none fails
    long failed = 0;
    long live = 0; // blocks allocated minus blocks freed while armed
};
injector inj;

bool refuse() {
    if (!inj.armed) {
        return false;
    }
    const long k = inj.count++;
    const bool no =
        inj.fail_at >= 0 && (k == inj.fail_at || (inj.fail_all_after && k > inj.fail_at));
    inj.failed += no ? 1 : 0;
    return no;
}

} // namespace

extern "C" {

void* malloc(std::size_t n) {
    if (refuse()) {
        return nullptr;
    }
    void* p = __libc_malloc(n);
    inj.live += inj.armed && p != nullptr ? 1 : 0;
    return p;
}

void* calloc(std::size_t n, std::size_t m) {
    if (refuse()) {
        return nullptr;
    }
    void* p = __libc_calloc(n, m);
    inj.live += inj.armed && p != nullptr ? 1 : 0;
    return p;
}

void* realloc(void* p, std::size_t n) {
    if (p == nullptr) {
        return malloc(n);
    }
    if (n == 0) {
        free(p);
        return nullptr;
    }
    if (refuse()) {
        return nullptr;
    }
    return __libc_realloc(p, n);
}

void free(void* p) {
    if (p != nullptr && inj.armed) {
        inj.live--;
    }
    __libc_free(p);
}

} // extern "C"

namespace {

// What one run of a scenario came to, kept without allocating.
struct outcome {
    int ok = 0;             // 1 when the scenario's last step succeeded
    char message[256] = {}; // the failure text of an error, or the output
};

void keep(outcome& o, const char* text) {
    std::snprintf(o.message, sizeof o.message, "%s", text != nullptr ? text : "(null)");
}

void keep_error(outcome& o, mpc_err* e) {
    keep(o, e->failure != nullptr ? e->failure : "(expected)");
    mpc_err_delete(e);
}

using scenario = void (*)(outcome&);

// A grammar compiled, a text parsed into a tree, the tree rendered, everything freed.
void grammar_and_parse(outcome& o) {
    mpc_parser* number = mpc_new("number");
    mpc_parser* expr = mpc_new("expr");
    mpc_parser* list = mpc_new("list");
    if (number == nullptr || expr == nullptr || list == nullptr) { // as a caller checks
        keep(o, "Out of memory!");
        mpc_cleanup(3, number, expr, list);
        return;
    }
    mpc_err* e = mpca_lang(MPCA_FLAG_DEFAULT,
                           " number : /-?[0-9]+/ ;"
                           " expr : <number> | '(' <list> ')' ;"
                           " list : <expr>* ;",
                           number,
                           expr,
                           list,
                           nullptr);
    if (e != nullptr) {
        keep_error(o, e);
    } else {
        mpc_result r;
        if (mpc_parse("<test>", "(1 (2 -3) ((4)) 5 6 7 8 9 10 11 12)", expr, &r) != 0) {
            auto* tree = static_cast<mpc_ast*>(r.output);
            mpc_ast* copy = mpc_ast_copy(tree);
            // A copy or comparison without the memory for it is not a wrong answer.
            o.ok = copy != nullptr && mpc_ast_eq(tree, copy) == 1 ? 1 : 0;
            keep(o, o.ok ? "tree" : "Out of memory!");
            mpc_ast_delete(copy);
            mpc_ast_delete(tree);
        } else {
            char* s = mpc_err_string(r.error);
            std::free(s);
            keep_error(o, r.error);
        }
    }
    mpc_cleanup(3, number, expr, list);
}

// A grammar checked against the parsers passed and on its own, with a problem of every kind
// found, and the lists freed.
void grammar_check(outcome& o) {
    const char* text =
        " a : <b> 'x' | <d> /[/ <5> ; b : <a>? ('y'?)* /(z?)+/ ; b : <a> ; e : 'q' ;";
    mpc_parser* a = mpc_new("a");
    mpc_parser* b = mpc_new("b");
    mpc_parser* c = mpc_new("c");
    mpca_problems* found = nullptr;
    if (a != nullptr && b != nullptr && c != nullptr) {
        found = mpca_check(MPCA_FLAG_DEFAULT, text, a, b, c, nullptr);
    }
    mpca_problems* own = mpca_check_own(MPCA_FLAG_DEFAULT, text);
    if (found == nullptr || own == nullptr) {
        keep(o, "Out of memory!");
    } else {
        char counts[32];
        std::snprintf(counts, sizeof counts, "%d and %d problems", found->count, own->count);
        keep(o, counts);
        o.ok = 1;
    }
    mpca_problems_delete(found);
    mpca_problems_delete(own);
    mpc_cleanup(3, a, b, c);
}

// Combinators built by hand over texts: folds, repetitions, optional parts, and an error.
void combinators(outcome& o) {
    mpc_parser* p = hand_built_words();
    // A constructor that ran out of memory returns null, which its container, taking it for a
    // child, runs as an undefined parser.
    const bool built_whole = inj.failed == 0;
    mpc_result r;
    const char* text = "abc -def ghij;; a b c d e f g h i j aa bb cc dd ee ff gg hh ii jj !";
    if (mpc_parse("<test>", text, p, &r) != 0) {
        keep(o, static_cast<char*>(r.output));
        std::free(r.output);
        o.ok = 1;
    } else {
        char* s = mpc_err_string(r.error);
        if (s != nullptr && std::strstr(s, "expected") != nullptr) {
            keep(o, "(expected)");
            mpc_err_delete(r.error);
            std::free(s);
        } else {
            std::free(s);
            keep_error(o, r.error);
        }
        if (!built_whole && std::strcmp(o.message, "Parser Undefined!") == 0) {
            keep(o, "Out of memory!");
        }
    }
    mpc_delete(p);
}

// A regular expression compiled and run, its error rendered when it fails.
void regex(outcome& o) {
    mpc_parser* re = mpc_re("([a-z]+ [0-9]+;)*x");
    mpc_result r;
    if (mpc_parse("<re>", "ab 12;cd 345;ef 6;x", re, &r) != 0) {
        keep(o, static_cast<char*>(r.output));
        std::free(r.output);
        o.ok = 1;
    } else {
        keep_error(o, r.error);
    }
    mpc_delete(re);
}

// A file read whole by mpc_parse_contents, with the library's common parsers.
std::string contents_path;

void contents(outcome& o) {
    mpc_parser* p = mpc_total(mpc_many(mpcf_strfold, mpc_tok(mpc_digits())), ::free);
    const bool built_whole = inj.failed == 0; // as in combinators
    mpc_result r;
    if (mpc_parse_contents(contents_path.c_str(), p, &r) != 0) {
        keep(o, static_cast<char*>(r.output));
        std::free(r.output);
        o.ok = 1;
    } else {
        keep_error(o, r.error);
    }
    if (!built_whole && std::strcmp(o.message, "123456") != 0) {
        keep(o, "Out of memory!");
    }
    mpc_delete(p);
}

// A parser graph copied, optimised, printed (to nowhere) and counted, then run; a tree walked in
// both orders. Walks without the memory for their stacks stop; nothing may crash or leak.
void walks(outcome& o) {
    mpc_parser* p = mpc_char('a');
    for (int k = 0; k < 30; k++) {
        switch (k % 3) {
        case 0: p = mpc_or(2, mpc_char('b'), p); break;
        case 1: p = mpc_and(2, mpcf_strfold, mpc_lift(mpcf_ctor_str), p, ::free); break;
        default: p = mpc_or(2, p, mpc_char('c')); break;
        }
    }
    const bool built_whole = inj.failed == 0; // as in combinators
    mpc_parser* copy = mpc_copy(p);
    mpc_delete(p);
    if (!built_whole || copy == nullptr) {
        keep(o, "Out of memory!");
        mpc_delete(copy);
        return;
    }
    mpc_optimise(copy);
    std::fflush(stdout);
    const int out = dup(STDOUT_FILENO);
    const int nowhere = open("/dev/null", O_WRONLY);
    dup2(nowhere, STDOUT_FILENO);
    mpc_print(copy);
    mpc_stats(copy);
    std::fflush(stdout);
    dup2(out, STDOUT_FILENO);
    close(nowhere);
    close(out);
    mpc_result r;
    if (mpc_parse("<walks>", "a", copy, &r) != 0) {
        keep(o, static_cast<char*>(r.output));
        std::free(r.output);
        o.ok = 1;
    } else {
        keep_error(o, r.error);
    }
    mpc_delete(copy);

    mpc_ast* tree = mpc_ast_build(3,
                                  "r",
                                  mpc_ast_new("t", "x"),
                                  mpc_ast_build(2, "s", mpc_ast_new("t", "y"), nullptr),
                                  nullptr);
    for (const mpc_ast_order order : {pre_order, post_order}) {
        int seen = 0;
        mpc_ast_cursor* cursor = mpc_ast_traverse_start(tree, order);
        while (mpc_ast_traverse_next(&cursor) != nullptr) {
            seen++;
        }
        if (seen != 4) { // the tree or a frame of the walk could not be had
            keep(o, "Out of memory!");
        }
    }
    mpc_ast_delete(tree);
}

// A tree built by hand: whole, or none at all.
void built(outcome& o) {
    mpc_ast* inner = mpc_ast_build(1, "s", mpc_ast_new("v", "z"));
    mpc_ast* x = mpc_ast_new("t", "x");
    mpc_ast* y = mpc_ast_new("u", "y");
    if (inner == nullptr || x == nullptr || y == nullptr) {
        mpc_ast_delete(inner);
        mpc_ast_delete(x);
        mpc_ast_delete(y);
        keep(o, "Out of memory!");
        return;
    }
    mpc_ast* tree = mpc_ast_build(3, "r", x, y, inner);
    if (tree == nullptr) {
        keep(o, "Out of memory!");
        return;
    }
    const bool whole = tree->child_count == 3 && tree->children[2]->child_count == 1;
    keep(o, whole ? "whole" : "part of it");
    mpc_ast_delete(tree);
}

// A tree printed as JSON and as DOT into texts, and a parse traced into a text: each whole, or
// "Out of memory!".
void printers(outcome& o) {
    mpc_ast* tree =
        mpc_ast_build(2, "r|>", mpc_ast_new("t|regex", "x\"y"), mpc_ast_new("u|char", "\xe9"));
    if (tree == nullptr || tree->child_count != 2 || tree->children[0] == nullptr ||
        tree->children[1] == nullptr) {
        keep(o, "Out of memory!");
        mpc_ast_delete(tree);
        return;
    }
    char* json = mpc_ast_to_json(tree);
    char* dot = mpc_ast_to_dot(tree);
    mpc_ast_delete(tree);
    const bool printed = json != nullptr && dot != nullptr;
    const bool right =
        printed &&
        std::strcmp(json,
                    "{\"tag\": \"r|>\", \"contents\": \"\", \"row\": 1, \"col\": 1, \"pos\": 0, "
                    "\"children\": [\n"
                    "  {\"tag\": \"t|regex\", \"contents\": \"x\\\"y\", \"row\": 1, \"col\": 1, "
                    "\"pos\": 0, \"children\": []},\n"
                    "  {\"tag\": \"u|char\", \"contents\": \"\\udce9\", \"row\": 1, \"col\": 1, "
                    "\"pos\": 0, \"children\": []}\n"
                    "]}\n") == 0 &&
        std::strstr(dot, "n2 [label=\"u|char\\n\\\"\\\\xe9\\\"\\n1:1\"];\n}\n") != nullptr;
    std::free(json);
    std::free(dot);
    if (!printed) {
        keep(o, "Out of memory!");
        return;
    }
    if (!right) {
        keep(o, "printed wrong");
        return;
    }

    mpc_parser* word = mpc_new("word");
    mpc_define(word, mpc_many1(mpcf_strfold, mpc_oneof("ab")));
    const bool built_whole = inj.failed == 0; // as in combinators
    mpc_trace_printer* t = mpc_trace_printer_new(nullptr);
    if (t == nullptr || mpc_trace_printer_show(t, "word") == 0 || !built_whole) {
        keep(o, "Out of memory!");
        mpc_trace_printer_delete(t);
        mpc_delete(word);
        return;
    }
    mpc_parse_options options{};
    options.trace = mpc_trace_print;
    options.trace_data = t;
    mpc_input* in = mpc_input_new_string("<trace>", "abba");
    mpc_result r;
    if (in == nullptr) {
        keep(o, "Out of memory!");
    } else if (mpc_parse_input_with(in, word, &options, &r) != 0) {
        std::free(r.output);
        char* text = mpc_trace_printer_text(t);
        keep(o,
             text == nullptr                                         ? "Out of memory!"
             : std::strcmp(text, "word 1:1 matched \"abba\"\n") == 0 ? "printed"
                                                                     : text);
        o.ok = text != nullptr ? 1 : 0;
        std::free(text);
    } else {
        keep_error(o, r.error);
    }
    mpc_input_delete(in);
    mpc_trace_printer_delete(t);
    mpc_delete(word);
}

// Runs s once to count its allocations, then once for every allocation with that one failing
// (alone, or with all that follow): each run must end with "Out of memory!", or with what the
// full run gave, and leave no block behind.
void sweep(scenario s, const char* expected_ok, bool all_after) {
    outcome full;
    inj = {};
    inj.armed = true;
    s(full);
    inj.armed = false;
    const long total = inj.count;
    ASSERT_EQ(inj.live, 0) << "the scenario itself leaks";
    ASSERT_STREQ(full.message, expected_ok);
    ASSERT_GT(total, 0);
    long out_of_memory = 0;
    for (long n = 0; n < total; ++n) {
        outcome o;
        inj = {};
        inj.fail_at = n;
        inj.fail_all_after = all_after;
        inj.armed = true;
        s(o);
        inj.armed = false;
        const bool is_oom = std::strcmp(o.message, "Out of memory!") == 0;
        out_of_memory += is_oom ? 1 : 0;
        EXPECT_TRUE(is_oom || std::strcmp(o.message, expected_ok) == 0)
            << "allocation " << n << " of " << total << " refused: " << o.message;
        EXPECT_EQ(inj.live, 0) << "allocation " << n << " of " << total << " refused: leaks";
        if (testing::Test::HasFailure() && std::getenv("SWEEP_ALL") == nullptr) {
            return; // the first failing allocation says enough (SWEEP_ALL=1 shows every one)
        }
    }
    EXPECT_GT(out_of_memory, 0);
}

struct sweep_case {
    const char* name;
    scenario run;
    const char* result;
};

const sweep_case sweeps[] = {
    {"grammar and parse",  grammar_and_parse, "tree"               },
    {"grammar check",      grammar_check,     "9 and 7 problems"   },
    {"combinators",        combinators,       "(expected)"         },
    {"regular expression", regex,             "ab 12;cd 345;ef 6;x"},
    {"file contents",      contents,          "123456"             },
    {"walks",              walks,             "a"                  },
    {"trees built",        built,             "whole"              },
    {"printers",           printers,          "printed"            },
};

// The file of the contents scenario, made before any allocation is counted.
class contents_file : public testing::Environment {
  public:
    void SetUp() override {
        char name[] = "/tmp/mpc_memory_test_XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        const char text[] = " 12 3 45 6\n";
        ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
        close(fd);
        contents_path = name;
    }
    void TearDown() override {
        unlink(contents_path.c_str());
    }
};
const testing::Environment* const contents_environment =
    testing::AddGlobalTestEnvironment(new contents_file);

TEST(OutOfMemory, EveryAllocationMayFailFromThereOn) {
    for (const auto& c : sweeps) {
        SCOPED_TRACE(c.name);
        sweep(c.run, c.result, true);
    }
}

TEST(OutOfMemory, OneAllocationFailsAndTheRestSucceed) {
    for (const auto& c : sweeps) {
        SCOPED_TRACE(c.name);
        sweep(c.run, c.result, false);
    }
}

mpc_val* to_quote(mpc_val* x) {
    std::free(x);
    return strdup("\"");
}

// Allocations a parse of a quoted text of n characters makes, with its output checked.
long allocations_for_quoted(mpc_parser* quoted, std::size_t n) {
    const std::string body = "a\"\"b" + std::string(n, 'x'); // one escape, then plain
    const std::string text = "\"" + body + "\"";
    inj = {};
    inj.armed = true;
    mpc_result r;
    const int ok = mpc_parse("<test>", text.c_str(), quoted, &r);
    inj.armed = false;
    EXPECT_EQ(inj.live, ok != 0 ? 1 : 0); // nothing but the output
    EXPECT_EQ(ok, 1);
    if (ok != 0) {
        EXPECT_EQ(static_cast<char*>(r.output), "a\"b" + std::string(n, 'x'));
        std::free(r.output);
    } else {
        mpc_err_delete(r.error);
    }
    return inj.count;
}

// A repetition whose items are not one character class each (here an escape or any other
// character) holds its text in one growing block: a text ten times longer takes a few more
// allocations, not one more for every character. Both texts are long enough for the parser to be
// compiled first, which takes its own allocations.
TEST(Allocations, GrowWithTheTextNotWithItsCharacters) {
    mpc_parser* item = mpc_or(2, mpc_apply(mpc_string("\"\""), to_quote), mpc_noneof("\""));
    mpc_parser* quoted = mpc_and(3,
                                 mpcf_snd_free,
                                 mpc_char('"'),
                                 mpc_many(mpcf_strfold, item),
                                 mpc_char('"'),
                                 ::free,
                                 ::free);
    allocations_for_quoted(quoted, 1000000); // the input kept for the thread grows to its size
    const long small = allocations_for_quoted(quoted, 100000);
    const long large = allocations_for_quoted(quoted, 1000000);
    EXPECT_LT(large, small + 100) << small << " allocations for 100,000 characters";
    mpc_delete(quoted);
}

// The real thing: a process under an address-space limit, parsing into trees far larger than it.
// Runs in a child, whose exit status says how it went.
int under_address_limit(std::size_t limit, int (*body)()) {
    const pid_t pid = fork();
    if (pid == 0) {
        rlimit r{limit, limit};
        if (setrlimit(RLIMIT_AS, &r) != 0) {
            _exit(90);
        }
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
        return 100 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

constexpr std::size_t mib = 1024 * 1024;

// 0 when the parse fails with "Out of memory!" and a small parse still works afterwards.
int parse_too_big_a_tree() {
    mpc_parser* leaf = mpca_many(mpca_tag(mpc_apply(mpc_any(), mpcf_str_ast), "c"));
    // About 150 bytes of tree a character with 8-byte pointers, half as much with 4-byte ones.
    const std::size_t n = 8 * mib * (8 / sizeof(void*));
    char* text = static_cast<char*>(std::malloc(n + 1));
    if (text == nullptr) {
        return 91;
    }
    std::memset(text, 'x', n);
    text[n] = '\0';
    mpc_result r;
    if (mpc_parse("<big>", text, leaf, &r) != 0) {
        return 2;
    }
    const bool oom =
        r.error->failure != nullptr && std::strcmp(r.error->failure, "Out of memory!") == 0;
    mpc_err_delete(r.error);
    std::free(text);
    if (!oom) {
        return 3;
    }
    if (mpc_parse("<small>", "abc", leaf, &r) == 0) {
        return 4;
    }
    mpc_ast_delete(static_cast<mpc_ast*>(r.output));
    mpc_delete(leaf);
    return 0;
}

// 0 when copying a text larger than what is left fails with "Out of memory!".
int copy_too_big_a_text() {
    const std::size_t n = 400 * mib;
    char* text = static_cast<char*>(std::malloc(n + 1));
    if (text == nullptr) {
        return 91;
    }
    std::memset(text, 'x', n);
    text[n] = '\0';
    mpc_parser* any = mpc_any();
    mpc_result r;
    if (mpc_nparse("<big>", text, n, any, &r) != 0) {
        return 2;
    }
    const bool oom =
        r.error->failure != nullptr && std::strcmp(r.error->failure, "Out of memory!") == 0;
    mpc_err_delete(r.error);
    mpc_delete(any);
    std::free(text);
    return oom ? 0 : 3;
}

TEST(OutOfMemory, UnderAnAddressSpaceLimit) {
    EXPECT_EQ(under_address_limit(768 * mib, parse_too_big_a_tree), 0);
    EXPECT_EQ(under_address_limit(640 * mib, copy_too_big_a_text), 0);
}

} // namespace

#endif
