// The reader (grammar set-up, text to tree, tree to values) and evaluation on values directly.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "capture.h"
#include "eval_internal.h"
#include "functions.h"
#include "lang.h"
#include "lenv.h"
#include "lval.h"
#include "lval_print.h"
#include "memory.h"
#include "mpc_internal.h"
#include "raii.h"

namespace {

using lval_ptr = std::unique_ptr<lval, fn_deleter<&lval_delete>>;
using lenv_ptr = std::unique_ptr<lenv, fn_deleter<&lenv_delete>>;

std::string printed(const lval* v) {
    const captured c = capture_both([&] { lval_print(v); });
    return c.err + c.out; // errors print on standard error
}

// A program in a file of its own under /tmp, removed with this.
class program_file {
  public:
    explicit program_file(const std::string& text) {
        const int fd = ::mkstemp(path_);
        if (fd >= 0) {
            written_ = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            ::close(fd);
        }
    }
    program_file(const program_file&) = delete;
    program_file& operator=(const program_file&) = delete;
    ~program_file() {
        ::unlink(path_);
    }
    [[nodiscard]] bool written() const {
        return written_;
    }
    [[nodiscard]] const char* path() const {
        return path_;
    }

  private:
    char path_[32] = "/tmp/lang_test_program_XXXXXX";
    bool written_ = false;
};

class Reader : public testing::Test {
  protected:
    void SetUp() override {
        setup_parsers();
    }
    void TearDown() override {
        cleanup_parsers();
    }

    // The value a line reads as, printed, or "<no tree>" when it does not parse.
    static std::string read(const char* text) {
        mpc_ast* tree = nullptr;
        (void)capture_stderr([&] { tree = read_tree(text); }); // keeps parse errors off the log
        if (tree == nullptr) {
            return "<no tree>";
        }
        ast_ptr owned{tree};
        lval_ptr v{parse(tree)};
        return v ? printed(v.get()) : "<null>";
    }
};

TEST_F(Reader, GrammarBetweenSetupAndCleanup) {
    const compiled_grammar& g = language_grammar;
    ASSERT_EQ(g.rule_count, 9u);
    const char* names[] = {
        "number", "ok", "symbol", "string", "comment", "q_expr", "s_expr", "expr", "orbet"};
    for (std::uint64_t i = 0; i < g.rule_count; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(g.rules[i], nullptr);
        EXPECT_STREQ(g.rules[i]->name, names[i]);
    }
    EXPECT_EQ(g.top, g.rules[rule_orbet]);
    EXPECT_NE(g.program, nullptr);

    cleanup_parsers();
    for (mpc_parser* rule : g.rules) {
        EXPECT_EQ(rule, nullptr);
    }
    EXPECT_EQ(g.rule_count, 0u);
    EXPECT_EQ(g.top, nullptr);
    EXPECT_EQ(g.program, nullptr);
    setup_parsers(); // for TearDown; also shows that the grammar can be set up again
    EXPECT_EQ(g.rule_count, 9u);
}

struct read_case {
    const char* text;
    const char* value;
};

constexpr read_case read_cases[] = {
    {"+ 1 2",               "(+ 1 2)"              },
    {"(+ 1 2)",             "((+ 1 2))"            },
    {"-5",                  "(-5)"                 },
    {"- 5",                 "(- 5)"                },
    {"5-3",                 "(5 -3)"               },
    {"okay",                "(ok ay)"              },
    {"1.5 0.25 -0.5",       "(1.5 0.25 -0.5)"      },
    {"007",                 "(7)"                  },
    {"; just a comment",    "()"                   },
    {"{} ( )",              "({} ())"              },
    {"{1 {2 (3 x)} \"s\"}", "({1 {2 (3 x)} \"s\"})"},
    {"(a\n b) ; two\n c",   "((a b) c)"            },
    {"\"a\\nb\" \"\"",      "(\"a\\nb\" \"\")"     },
    {"\"\\\\\" \"\\q\"",    "(\"\\\\\" \"\\\\q\")" },
    {"\"multi\nline\"",     "(\"multi\\nline\")"   },
    {"a_b \\ || <= !&",     "(a_b \\ || <= !&)"    },
    {"^ 2 x^y ^^",          "(^ 2 x^y ^^)"         },
    {"{2^3} -1^",           "({2 ^3} -1 ^)"        }, // a number is tried first
    {"x;c?",                "<no tree>"            },
};

TEST_F(Reader, LinesToValues) {
    for (const read_case& c : read_cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read(c.text), c.value);
    }
}

TEST_F(Reader, StringLiteralIsUnescaped) {
    ast_ptr tree{read_tree("\"\\t\\n\"")};
    ASSERT_TRUE(tree);
    lval_ptr v{parse(tree.get())};
    ASSERT_EQ(v->count, 1);
    ASSERT_EQ(v->items[0]->kind, kind_string);
    EXPECT_STREQ(v->items[0]->text, "\t\n");
}

TEST_F(Reader, OutOfRangeNumberIsAnErrorValue) {
    const std::string text(400, '9');
    ast_ptr tree{read_tree(text.c_str())};
    ASSERT_TRUE(tree);
    lval_ptr v{parse(tree.get())};
    ASSERT_EQ(v->count, 1);
    const lval* e = v->items[0];
    ASSERT_EQ(e->kind, kind_error);
    EXPECT_EQ(e->error_code, err_bad_number);
    EXPECT_STREQ(e->detail, std::strerror(ERANGE));
}

TEST_F(Reader, ParseErrorsPrintAndGiveNoTree) {
    for (const char* text : {"", "(", ")", "#", "1.", "{1 2"}) {
        SCOPED_TRACE(text);
        mpc_ast dummy{};
        mpc_ast* tree = &dummy;
        const std::string err = capture_stderr([&] { tree = read_tree(text); });
        EXPECT_EQ(tree, nullptr);
        EXPECT_EQ(err.rfind("<stdin>:1:", 0), 0u) << err;
        EXPECT_EQ(err.back(), '\n');
    }
}

// Trees made by hand reach the cases the grammar never produces.
TEST(Parse, HandMadeTrees) {
    ast_ptr unknown{mpc_ast_new("expr|mystery|regex", "x")};
    EXPECT_EQ(parse(unknown.get()), nullptr);

    ast_ptr q{mpc_ast_build(6,
                            "expr|q_expr|>",
                            mpc_ast_new("char", "{"),
                            mpc_ast_new("expr|number|regex", "12"),
                            mpc_ast_new("expr|comment|regex", "; gone"),
                            mpc_ast_new("regex", ""),
                            mpc_ast_new("expr|mystery|regex", "dropped"),
                            mpc_ast_new("char", "}"))};
    lval_ptr v{parse(q.get())};
    ASSERT_TRUE(v);
    EXPECT_EQ(v->kind, kind_q_expression);
    EXPECT_EQ(printed(v.get()), "{12}");

    ast_ptr root{mpc_ast_build(1, ">", mpc_ast_new("expr|string|regex", "\"\""))};
    lval_ptr r{parse(root.get())};
    EXPECT_EQ(r->kind, kind_s_expression);
    EXPECT_EQ(printed(r.get()), "(\"\")");
}

// A tag is read by the words in it, in a fixed order, whatever else it holds; the grammar's own
// tags are only the commonest of them.
TEST(Parse, TagsAreReadByTheWordsInThem) {
    ast_ptr root{mpc_ast_build(12,
                               ">",
                               mpc_ast_new("number", "5"),
                               mpc_ast_new("symbol|number", "7"),
                               mpc_ast_new("okay", "z"),
                               mpc_ast_new("a|symbol", "sym"),
                               mpc_ast_new("string", "\"s\""),
                               mpc_ast_new("comment|number", "9"),
                               mpc_ast_build(1, "x|q_expr|s_expr", mpc_ast_new("number", "1")),
                               mpc_ast_build(1, "q_expr", mpc_ast_new("expr|number|regex ", "2")),
                               mpc_ast_build(1, "s_expr>", mpc_ast_new("Number", "3")),
                               mpc_ast_new("regex", ""),
                               mpc_ast_new("regexp", "y"),
                               mpc_ast_new("expr|symbol|regex", "last"))};
    lval_ptr v{parse(root.get())};
    ASSERT_TRUE(v);
    EXPECT_EQ(printed(v.get()), "(5 7 ok sym \"s\" (1) {2} () last)");

    ast_ptr commented{mpc_ast_new("comment|number", "9")};
    lval_ptr alone{parse(commented.get())};
    ASSERT_TRUE(alone);
    EXPECT_EQ(printed(alone.get()), "9");
    for (const char* tag : {">>", "char", "regex", "expr|comment|regex"}) {
        SCOPED_TRACE(tag);
        ast_ptr a{mpc_ast_new(tag, "x")};
        EXPECT_EQ(parse(a.get()), nullptr);
    }
}

// ---------------------------------------------------------------------------------------------
// Evaluation
// ---------------------------------------------------------------------------------------------

class Eval : public testing::Test {
  protected:
    void SetUp() override {
        lenv_add_builtin_funcs(env.get());
    }

    lval* global(const char* name) {
        lval_ptr s{lval_sym(name)};
        return lenv_get(env.get(), s.get());
    }

    static lval* s_expr(std::initializer_list<lval*> items) {
        lval* v = lval_s_expr();
        for (lval* i : items) {
            lval_add(v, i);
        }
        return v;
    }

    lenv_ptr env{lenv_new()};
};

TEST_F(Eval, SelfEvaluatingValuesComeBackUnchanged) {
    for (lval* v : {lval_num(1),
                    lval_str("s"),
                    lval_q_expr(),
                    lval_ok(),
                    lval_exit(2),
                    lval_err(err_other),
                    lval_builtin(builtin_add, "+")}) {
        SCOPED_TRACE(lval_str_name(v->kind));
        lval* r = eval(env.get(), v);
        EXPECT_EQ(r, v);
        lval_delete(r);
    }
}

TEST_F(Eval, SymbolsAreLookedUp) {
    lval_ptr plus{eval(env.get(), lval_sym("+"))};
    EXPECT_EQ(printed(plus.get()), "<+>");
    lval_ptr missing{eval(env.get(), lval_sym("nope"))};
    EXPECT_EQ(printed(missing.get()), "Unknown/Invalid Symbol: Unbound Symbol 'nope'");
}

TEST_F(Eval, ListsOfNoneOrOneItem) {
    lval* empty = lval_s_expr();
    lval_ptr r{eval(env.get(), empty)};
    EXPECT_EQ(r.get(), empty);
    EXPECT_EQ(r->kind, kind_s_expression);

    lval_ptr f{eval(env.get(), s_expr({lval_sym("head")}))};
    EXPECT_EQ(printed(f.get()), "<head>");
}

TEST_F(Eval, FirstItemMustBeAFunction) {
    lval_ptr r{eval(env.get(), s_expr({lval_str("f"), lval_num(1)}))};
    EXPECT_EQ(printed(r.get()), "Invalid Operator: First element is not Function got String");
}

TEST_F(Eval, EveryItemRunsBeforeTheScan) {
    // (+ 1 (error "e") (print "p") (exit 4)): print runs, the error wins by position.
    lval* line = s_expr({lval_sym("+"),
                         lval_num(1),
                         s_expr({lval_sym("error"), lval_str("e")}),
                         s_expr({lval_sym("print"), lval_str("p")}),
                         s_expr({lval_sym("exit"), lval_num(4)})});
    lval* r = nullptr;
    const std::string out = capture_stdout([&] { r = eval(env.get(), line); });
    lval_ptr owned{r};
    EXPECT_EQ(out, "\"p\" \n");
    EXPECT_EQ(printed(r), "Runtime Error: e");
}

TEST_F(Eval, ExitBeforeErrorKeepsItsStatus) {
    lval_ptr r{eval(env.get(), s_expr({lval_exit(-3), lval_err(err_runtime)}))};
    ASSERT_EQ(r->kind, kind_exit);
    EXPECT_EQ(r->exit_code, -3);
}

TEST_F(Eval, AppliesBuiltinsAndLambdas) {
    lval_ptr sum{eval(env.get(), s_expr({lval_sym("+"), lval_num(1), lval_num(2)}))};
    EXPECT_EQ(printed(sum.get()), "3");

    // ((\ {a b} {* a b}) 3 4)
    lval* params = lval_add(lval_add(lval_q_expr(), lval_sym("a")), lval_sym("b"));
    lval* body =
        lval_add(lval_add(lval_add(lval_q_expr(), lval_sym("*")), lval_sym("a")), lval_sym("b"));
    lval* lambda = s_expr({lval_sym("\\"), params, body});
    lval_ptr product{eval(env.get(), s_expr({lambda, lval_num(3), lval_num(4)}))};
    EXPECT_EQ(printed(product.get()), "12");
    lval_ptr a{global("a")}; // parameters stay in the call's own environment
    EXPECT_EQ(a->kind, kind_error);
}

// Runs f on a thread with a stack of the given size.
template <class F>
void on_stack(std::size_t size, F f) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, size), 0);
    pthread_t thread;
    auto call = [](void* p) -> void* {
        (*static_cast<F*>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, call, &f), 0);
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
}

// Runs f on a thread with a stack as large as the shell's.
template <class F>
void on_big_stack(F f) {
    on_stack(std::size_t{1} << 30, f);
}

lval* nested(int depth, lval* inner) {
    for (int i = 0; i < depth; ++i) {
        inner = lval_add(lval_s_expr(), inner);
    }
    return inner;
}

// (+ 0 (+ 0 ... inner)): nested evaluations, each waiting for the one inside it.
lval* nested_sums(int depth, lval* inner) {
    for (int i = 0; i < depth; ++i) {
        lval* sum = lval_add(lval_add(lval_s_expr(), lval_sym("+")), lval_num(0));
        inner = lval_add(sum, inner);
    }
    return inner;
}

const std::string calls_error = "Runtime Error: Maximum call depth of 20000000 exceeded";

// The calls in progress are bounded in number: the bound is reached here by starting from
// close to it, which is what that many nested calls would do.
TEST_F(Eval, CallBoundGivesAnErrorAndResets) {
    // ((\ {x} {(\ {y} {y}) x}) 5): two calls, one inside the other.
    const auto two_calls = [] {
        lval* inner = s_expr({lval_sym("\\"),
                              lval_add(lval_q_expr(), lval_sym("y")),
                              lval_add(lval_q_expr(), lval_sym("y"))});
        lval* body = lval_add(lval_add(lval_q_expr(), inner), lval_sym("x"));
        lval* outer = s_expr({lval_sym("\\"), lval_add(lval_q_expr(), lval_sym("x")), body});
        return s_expr({outer, lval_num(5)});
    };
    interp& st = vx();
    st.calls = max_call_depth - 2;
    lval_ptr ok{eval(env.get(), two_calls())};
    EXPECT_EQ(printed(ok.get()), "5");
    st.calls = max_call_depth - 1;
    lval_ptr deep{eval(env.get(), two_calls())};
    EXPECT_EQ(printed(deep.get()), calls_error);
    EXPECT_EQ(st.calls, max_call_depth - 1); // every call counted is counted off again
    st.calls = 0;
    EXPECT_FALSE(eval_is_aborted());
    lval_ptr after{eval(env.get(), s_expr({lval_sym("+"), lval_num(1), lval_num(2)}))};
    EXPECT_EQ(printed(after.get()), "3");
}

// Lists nested in lists take no stack, however deep; evaluations waiting for the ones inside
// them stop where the stack of the thread they run on ends, with the calls counted so far.
TEST_F(Eval, StackBoundGivesAnErrorAndResets) {
    on_stack(std::size_t{16} << 20, [&] {
        lval_ptr lists{eval(env.get(), nested(1000000, lval_num(1)))};
        EXPECT_EQ(printed(lists.get()), "1");

        lval_ptr sums{eval(env.get(), nested_sums(1000000, lval_num(1)))};
        EXPECT_EQ(printed(sums.get()), "Runtime Error: Stack exhausted at call depth 0");
        EXPECT_FALSE(eval_is_aborted());

        // (def {f} (\ {n} {+ 1 (f n)})) (f 0): a runaway, counted in calls.
        lval* body = lval_add(lval_add(lval_add(lval_q_expr(), lval_sym("+")), lval_num(1)),
                              s_expr({lval_sym("f"), lval_sym("n")}));
        lval* f = s_expr({lval_sym("\\"), lval_add(lval_q_expr(), lval_sym("n")), body});
        lval_ptr defined{
            eval(env.get(), s_expr({lval_sym("def"), lval_add(lval_q_expr(), lval_sym("f")), f}))};
        lval_ptr runaway{eval(env.get(), s_expr({lval_sym("f"), lval_num(0)}))};
        const std::string text = printed(runaway.get());
        const std::string prefix = "Runtime Error: Stack exhausted at call depth ";
        ASSERT_EQ(text.substr(0, prefix.size()), prefix);
        EXPECT_GT(std::stol(text.substr(prefix.size())), 1000);
        EXPECT_EQ(vx().calls, 0);
        EXPECT_FALSE(eval_is_aborted());

        lval_ptr after{eval(env.get(), s_expr({lval_sym("+"), lval_num(1), lval_num(2)}))};
        EXPECT_EQ(printed(after.get()), "3");
    });
}

TEST_F(Eval, AbortSkipsTheRestOfTheWorkInFlight) {
    on_stack(std::size_t{16} << 20, [&] {
        // (print (too deep) (print "not run")): the second print is not run once the bound
        // has been hit, nor is the outer one.
        lval* line = s_expr({lval_sym("print"),
                             nested_sums(1000000, lval_num(1)),
                             s_expr({lval_sym("print"), lval_str("not run")})});
        lval* r = nullptr;
        const std::string out = capture_stdout([&] { r = eval(env.get(), line); });
        lval_ptr owned{r};
        EXPECT_EQ(out, "");
        EXPECT_EQ(r->kind, kind_error);
    });
}

// ---------------------------------------------------------------------------------------------
// The host's step budget
// ---------------------------------------------------------------------------------------------

constexpr const char* exhausted = "Runtime Error: Evaluation step budget exhausted";

class Budget : public Reader {
  protected:
    void SetUp() override {
        Reader::SetUp();
        lenv_add_builtin_funcs(env.get());
    }
    void TearDown() override {
        eval_set_step_budget(0);
        Reader::TearDown();
    }

    // Evaluates a line as the shell does: what it printed, then the result printed.
    std::string run(const std::string& line) {
        mpc_ast* tree = read_tree(line.c_str());
        EXPECT_NE(tree, nullptr) << line;
        if (tree == nullptr) {
            return "<no tree>";
        }
        ast_ptr owned{tree};
        lval* v = parse(tree);
        lval* r = nullptr;
        const captured c = capture_both([&] { r = eval(env.get(), v); });
        lval_ptr result{r};
        return c.err + c.out + printed(r);
    }

    lenv_ptr env{lenv_new()};
};

// Without a budget the evaluator takes shortcuts (a pure condition or argument applied without a
// level of its own, a branch taken up in place); at the call bound they must stop where the
// general path, which a budget takes, does: the same output, the same result, the same error.
// The calls below are entered by setting their count, which is what that many nested calls
// would do, at a fraction of the time.
TEST_F(Budget, ShortcutsStopAtTheDepthBoundWhereTheGeneralPathDoes) {
    (void)run("def {f} (\\ {a} {if (< a 1) {print \"low\"} {print \"high\"}})");
    const char* programs[] = {
        "f (- 2 1)",
        "f (- 1 \"x\")",
        "if (< 1 \"x\") {print 1} {print 2}",
        "if (< 1 2) {print 1} {print 2}",
        "print (- 1 1)",
    };
    interp& st = vx();
    for (const char* program : programs) {
        ast_ptr tree{read_tree(program)};
        ASSERT_TRUE(tree) << program;
        lval_ptr line{parse(tree.get())};
        for (int spare = 0; spare <= 6; ++spare) {
            SCOPED_TRACE(std::string(program) + ", calls to spare: " + std::to_string(spare));
            std::string seen[2];
            for (int budgeted = 0; budgeted < 2; ++budgeted) {
                eval_set_step_budget(budgeted != 0 ? std::uint64_t{1} << 40 : 0);
                st.calls = max_call_depth - spare;
                lval* r = nullptr;
                const captured c =
                    capture_both([&] { r = eval(env.get(), lval_copy(line.get())); });
                lval_ptr result{r};
                EXPECT_EQ(st.calls, max_call_depth - spare);
                st.calls = 0; // as the outermost evaluation would leave it
                seen[budgeted] = c.err + c.out + printed(r);
            }
            eval_set_step_budget(0);
            EXPECT_EQ(seen[0], seen[1]);
        }
    }
}

TEST_F(Budget, EachCaseRunsOnExactlyItsStepsAndNoFewer) {
    const std::string text = "\"" + std::string(130, 'a') + "\"";
    run("def {x s} 5 " + text);
    run("def {f} (\\ {y} {x})");
    const struct {
        std::string line;
        std::uint64_t steps;
        std::string result;
    } cases[] = {
        {"+ 1 2",            4,  "3"                                            },
        {"(+ 1 2)",          5,  "3"                                            },
        {"nope",             2,  "Unknown/Invalid Symbol: Unbound Symbol 'nope'"},
 // A copy out of an environment pays for its records past the first and for every 64
  // bytes of text.
        {"{1 2 3}",          2,  "{1 2 3}"                                      },
        {"s",                4,  text                                           },
        {"f",                6,  "(<lambda> {y} (x))"                           },
 // A call pays for the copy of the body it evaluates; x is found one environment up.
        {"((\\ {y} {y}) 7)", 12, "7"                                            },
        {"f 0",              13, "5"                                            },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        eval_set_step_budget(c.steps);
        EXPECT_EQ(run(c.line), c.result);
        eval_set_step_budget(c.steps - 1);
        EXPECT_EQ(run(c.line), exhausted);
        EXPECT_FALSE(eval_is_aborted());
    }
}

TEST_F(Budget, StaysSpentUntilTheHostSetsAnother) {
    eval_set_step_budget(3);
    EXPECT_EQ(run("+ 1 2"), exhausted);
    EXPECT_EQ(run("5"), exhausted);
    eval_set_step_budget(0);
    EXPECT_EQ(run("+ 1 2"), "3");
    eval_set_step_budget(4);
    EXPECT_EQ(run("+ 1 2"), "3");
    EXPECT_EQ(run("5"), exhausted);
}

TEST_F(Budget, RunningOutUnwindsALoadInsteadOfGoingOn) {
    const program_file file("(def {loop} (\\ {n} {loop (+ n 1)}))\n(loop 0)\n(print \"after\")\n");
    ASSERT_TRUE(file.written());
    eval_set_step_budget(20000);
    // Neither "after" nor the error of the expression after the runaway is printed.
    EXPECT_EQ(run(std::string("load \"") + file.path() + "\""), exhausted);
    EXPECT_FALSE(eval_is_aborted());
}

TEST_F(Budget, BoundsARunawayLongBeforeTheDepthBound) {
    // Without counting the environments each lookup passes, the recursion would reach the
    // depth bound on a tenth of these steps, in time quadratic in the depth.
    run("def {loop} (\\ {n} {loop (+ n 1)})");
    on_big_stack([&] {
        eval_set_step_budget(1000000);
        EXPECT_EQ(run("loop 0"), exhausted);
    });
}

TEST_F(Budget, BoundsTheMemoryOfADoublingList) {
    run("def {x} {1}");
    eval_set_step_budget(1000000);
    int doublings = 0;
    while (doublings < 40 && run("def {x} (join x x)") == "ok") {
        ++doublings;
    }
    EXPECT_EQ(run("def {x} (join x x)"), exhausted);
    // Each doubling pays for the two copies it makes, so the list never outgrows the budget.
    EXPECT_EQ(doublings, 18);
    eval_set_step_budget(0);
    lval_ptr sym{lval_sym("x")};
    lval_ptr x{lenv_get(env.get(), sym.get())};
    EXPECT_EQ(x->count, 1 << 18);
}

// ---------------------------------------------------------------------------------------------
// Running out of memory
// ---------------------------------------------------------------------------------------------

constexpr const char* out_of_memory = "Runtime Error: Out of memory";

// On both paths of evaluation: the fast one, and the one a step budget (here never reached)
// sends it down.
class OutOfMemory : public Budget, public testing::WithParamInterface<std::uint64_t> {
  protected:
    void SetUp() override {
        Budget::SetUp();
        saved_ = vorx::mem_ceiling();
        eval_set_step_budget(GetParam());
    }
    void TearDown() override {
        vorx::mem_set_ceiling(saved_);
        vorx::mem_recover();
        Budget::TearDown();
    }

    static void leave_room(std::size_t room) {
        vorx::mem_set_ceiling(vorx::mem_in_use() + room);
    }

  private:
    std::size_t saved_ = SIZE_MAX;
};

TEST_P(OutOfMemory, ARunawayEndsWithTheErrorAndGivesItsMemoryBack) {
    run("def {x} 42");
    run("def {grow} (\\ {l} {grow (join l l)})");
    const std::size_t before = vorx::mem_in_use();
    leave_room(std::size_t{16} << 20);
    EXPECT_EQ(run("grow {1 2 3 4}"), out_of_memory);
    EXPECT_FALSE(vorx::mem_exhausted());
    EXPECT_FALSE(eval_is_aborted());
    EXPECT_LT(vorx::mem_in_use(), before + (std::size_t{1} << 20));
    EXPECT_EQ(run("x"), "42");
    EXPECT_EQ(run("+ x 1"), "43");
    EXPECT_EQ(run("grow {1}"), out_of_memory); // and again
}

TEST_P(OutOfMemory, ADefinitionThatRunsOutBindsNothing) {
    std::string items;
    for (int k = 0; k < 10000; ++k) {
        items += " 7";
    }
    run("def {l} {" + items + "}");
    leave_room(std::size_t{64} << 10); // less than a list of l's items twice over takes
    // (l itself is shared, not copied, so binding it needs no memory to speak of.)
    EXPECT_EQ(run("def {m} (join l l)"), out_of_memory);
    EXPECT_EQ(run("m"), "Unknown/Invalid Symbol: Unbound Symbol 'm'");
    vorx::mem_set_ceiling(SIZE_MAX);
    lval_ptr sym{lval_sym("l")};
    lval_ptr l{lenv_get(env.get(), sym.get())};
    EXPECT_EQ(l->count, 10000);
}

TEST_P(OutOfMemory, NothingIsAppliedOnceMemoryHasRunOut) {
    // The print would see a list cut short by the join that ran out.
    std::string items;
    for (int k = 0; k < 10000; ++k) {
        items += " 7";
    }
    run("def {l} {" + items + "}");
    leave_room(std::size_t{64} << 10);
    EXPECT_EQ(run("print (head {1}) (join l l)"), out_of_memory);
}

INSTANTIATE_TEST_SUITE_P(Paths,
                         OutOfMemory,
                         testing::Values(std::uint64_t{0}, std::uint64_t{1} << 50),
                         [](const testing::TestParamInfo<std::uint64_t>& p) {
                             return std::string(p.param == 0 ? "fast" : "budgeted");
                         });

// ---------------------------------------------------------------------------------------------
// Interrupts (Ctrl-C at the terminal), on both paths of evaluation
// ---------------------------------------------------------------------------------------------

constexpr const char* interrupted = "Runtime Error: Interrupted";

// (stop x) asks for the interrupt, as the SIGINT handler does, and returns ok.
lval* builtin_stop([[maybe_unused]] lenv* e, lval* args) {
    eval_interrupt();
    lval_delete(args);
    return lval_ok();
}

class Interrupt : public Budget, public testing::WithParamInterface<std::uint64_t> {
  protected:
    void SetUp() override {
        Budget::SetUp();
        lenv_add_builtin(env.get(), "stop", builtin_stop);
        eval_set_step_budget(GetParam());
    }
    void TearDown() override {
        eval_clear_interrupt();
        Budget::TearDown();
    }
};

TEST_P(Interrupt, StopsEveryEvaluationUntilCleared) {
    eval_interrupt();
    EXPECT_EQ(run("+ 1 2"), interrupted);
    EXPECT_TRUE(eval_is_aborted()); // so that a load in progress stops, too
    EXPECT_EQ(run("5"), interrupted);
    eval_clear_interrupt();
    // Nothing is left of it: an interrupt at the top level must not leave the unwinding on.
    EXPECT_FALSE(eval_is_aborted());
    EXPECT_EQ(run("+ 1 2"), "3");
    EXPECT_EQ(run("def {f} (\\ {n} {if (== n 0) {0} {f (- n 1)}})"), "ok");
    EXPECT_EQ(run("f 100"), "0");
}

TEST_P(Interrupt, EndsTheEvaluationWhereItArrives) {
    // What ran before stays done; nothing after it runs, and the line's result is the error.
    EXPECT_EQ(run("(print 1) (def {a} 1) (stop 0) (print 2) (def {b} 2)"),
              "1 \n" + std::string(interrupted));
    eval_clear_interrupt();
    EXPECT_EQ(run("list a"), "{1}");
    EXPECT_EQ(run("b"), "Unknown/Invalid Symbol: Unbound Symbol 'b'");
}

TEST_P(Interrupt, ArrivingAtTheLastStepStillEndsIt) {
    EXPECT_EQ(run("stop 0"), interrupted);
    eval_clear_interrupt();
    EXPECT_EQ(run("(\\ {x} {stop x}) 1"), interrupted);
}

TEST_P(Interrupt, EndsALoad) {
    const program_file file("(def {a} 1)\n(stop 0)\n(def {b} 2)\n(print \"after\")\n");
    ASSERT_TRUE(file.written());
    EXPECT_EQ(run(std::string("load \"") + file.path() + "\""), interrupted);
    eval_clear_interrupt();
    EXPECT_EQ(run("list a"), "{1}");
    EXPECT_EQ(run("b"), "Unknown/Invalid Symbol: Unbound Symbol 'b'");
}

// A file named on the command line is loaded by the host, outside eval: a request that comes
// once the stopped expression has given its value (here, stop's own) still gives the error.
TEST_P(Interrupt, EndsALoadTheHostRuns) {
    const program_file file("(def {a} 1)\n(stop 0)\n(def {b} 2)\n");
    ASSERT_TRUE(file.written());
    lval* args = lval_add(lval_s_expr(), lval_str(file.path()));
    lval_ptr loaded{builtin_load(env.get(), args)};
    EXPECT_EQ(printed(loaded.get()), "ok"); // the load stopped, with stop's own value
    const lval_ptr handed_on{eval_unless_interrupted(loaded.release())};
    EXPECT_EQ(printed(handed_on.get()), interrupted);
    eval_clear_interrupt();
    EXPECT_EQ(run("list a"), "{1}");
    EXPECT_EQ(run("b"), "Unknown/Invalid Symbol: Unbound Symbol 'b'");
}

INSTANTIATE_TEST_SUITE_P(Paths,
                         Interrupt,
                         testing::Values(std::uint64_t{0}, std::uint64_t{1} << 40),
                         [](const testing::TestParamInfo<std::uint64_t>& p) {
                             return p.param == 0 ? std::string("fast") : std::string("budgeted");
                         });

// ---------------------------------------------------------------------------------------------
// A host without signals or a stack of its own to see (a browser's worker): its poll, and its
// bound on the levels of evaluation, on both paths
// ---------------------------------------------------------------------------------------------

int polls = 0;
int interrupt_at_poll = 0; // the poll that asks for the interrupt, 0 for none

void count_poll() {
    if (++polls == interrupt_at_poll) {
        eval_interrupt();
    }
}

const std::string stack_error_prefix = "Runtime Error: Stack exhausted at call depth ";

class HostHooks : public Budget, public testing::WithParamInterface<std::uint64_t> {
  protected:
    void SetUp() override {
        Budget::SetUp();
        eval_set_step_budget(GetParam());
        polls = 0;
        interrupt_at_poll = 0;
        EXPECT_EQ(run(countdown), "ok");
    }
    void TearDown() override {
        eval_set_poll(nullptr, 0);
        eval_set_level_limit(0);
        eval_clear_interrupt();
        Budget::TearDown();
    }

    // (+ 0 (+ 0 ... 1)), depth sums deep, evaluated and printed.
    std::string sums(int depth) {
        const lval_ptr r{eval(env.get(), nested_sums(depth, lval_num(1)))};
        return printed(r.get());
    }

    // Counts down in calls that take their caller's place: as long as it runs, no deeper.
    static constexpr const char* countdown = "def {f} (\\ {n} {if (== n 0) {0} {f (- n 1)}})";
};

TEST_P(HostHooks, PollComesOnceEveryGivenLevels) {
    eval_set_poll(count_poll, 1);
    EXPECT_EQ(run("f 1000"), "0");
    const int levels = polls;
    EXPECT_GT(levels, 1000); // at least a level for each call
    for (const std::uint32_t every : {2U, 7U, 4096U}) {
        SCOPED_TRACE(every);
        eval_set_poll(count_poll, every); // the countdown starts afresh
        polls = 0;
        EXPECT_EQ(run("f 1000"), "0");
        EXPECT_EQ(polls, levels / static_cast<int>(every));
    }
    // Either a null poll or 0 levels ends the calls.
    const struct {
        void (*poll)();
        std::uint32_t every;
    } off[] = {
        {count_poll, 0},
        {nullptr,    1},
    };
    for (const auto& o : off) {
        eval_set_poll(o.poll, o.every);
        polls = 0;
        EXPECT_EQ(run("f 1000"), "0");
        EXPECT_EQ(polls, 0);
    }
}

TEST_P(HostHooks, APollThatInterruptsStopsTheEvaluationAndTheSessionGoesOn) {
    eval_set_poll(count_poll, 16);
    interrupt_at_poll = 50;
    EXPECT_EQ(run("f 1000000"), interrupted);
    EXPECT_EQ(polls, 50); // stopped at that poll: no level was entered after it
    EXPECT_TRUE(eval_is_aborted());
    eval_clear_interrupt();
    EXPECT_FALSE(eval_is_aborted());
    EXPECT_EQ(run("f 1000"), "0");
    EXPECT_GT(polls, 50);
}

TEST_P(HostHooks, LevelBoundEndsDeepEvaluationsAsTheStackDoes) {
    on_big_stack([&] {
        eval_set_level_limit(500);
        EXPECT_EQ(sums(100), "1");
        EXPECT_EQ(sums(1000), "Runtime Error: Stack exhausted at call depth 0");
        EXPECT_FALSE(eval_is_aborted());
        EXPECT_EQ(run("+ 1 2"), "3");

        // A runaway in calls that wait for the ones inside them, stopped with its calls counted.
        EXPECT_EQ(run("def {g} (\\ {n} {+ 1 (g n)})"), "ok");
        const std::string text = run("g 0");
        ASSERT_EQ(text.substr(0, stack_error_prefix.size()), stack_error_prefix);
        const long calls = std::stol(text.substr(stack_error_prefix.size()));
        EXPECT_GT(calls, 10);
        EXPECT_LT(calls, 500);
        EXPECT_EQ(vx().calls, 0);
        // Calls that take their caller's place go no deeper, however many, where no step is
        // counted (the budgeted path evaluates each body inside its caller's).
        if (GetParam() == 0) {
            EXPECT_EQ(run("f 100000"), "0");
        }

        // Deeper bounds let deeper evaluations through; none or less than 1 is no bound.
        eval_set_level_limit(5000);
        EXPECT_EQ(sums(1000), "1");
        for (const std::int32_t none : {0, -1}) {
            eval_set_level_limit(none);
            EXPECT_EQ(sums(100000), "1");
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Paths,
                         HostHooks,
                         testing::Values(std::uint64_t{0}, std::uint64_t{1} << 40),
                         [](const testing::TestParamInfo<std::uint64_t>& p) {
                             return p.param == 0 ? std::string("fast") : std::string("budgeted");
                         });

} // namespace
