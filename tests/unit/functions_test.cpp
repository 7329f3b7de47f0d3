// The built-in registry and the built-ins called directly, including calls that evaluation
// never makes (empty argument lists, operator codes no built-in passes).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "capture.h"
#include "eval_internal.h"
#include "functions.h"
#include "lang.h"
#include "lenv.h"
#include "lval.h"
#include "lval_print.h"
#include "raii.h"

namespace {

using lval_ptr = std::unique_ptr<lval, fn_deleter<&lval_delete>>;
using lenv_ptr = std::unique_ptr<lenv, fn_deleter<&lenv_delete>>;

// Takes both outputs because errors print on standard error and other values on standard output.
// Whichever one is used, the text comes back whole. The value is only read here and stays with the
// caller.
std::string printed(const lval* v) {
    const captured c = capture_both([&] { lval_print(v); });
    return c.err + c.out;
}

// Puts freshly made values into an S-expression, the form in which a built-in takes its arguments.
// The list takes over the raw pointers, and the built-in called with it consumes the list, so a
// test frees just the result.
lval* args(std::initializer_list<lval*> items) {
    lval* v = lval_s_expr();
    for (lval* i : items) {
        lval_add(v, i);
    }
    return v;
}

// A Q-expression holds its items as an S-expression does, so changing the kind of a finished
// argument list is enough. Nothing is copied or evaluated.
lval* q(std::initializer_list<lval*> items) {
    lval* v = args(items);
    v->kind = kind_q_expression;
    return v;
}

// The environment is new for each test and starts with no bindings. Tests that look names up call
// lenv_add_builtin_funcs first; the others pass the environment straight to the host functions.
class Builtins : public testing::Test {
  protected:
    lenv_ptr env{lenv_new()};
};

// The registry is the table of declarations: every one is bound under its name, to a function
// value that carries that declaration, and the aliases (lambda and \\) share a host function
// and so compare equal.
TEST_F(Builtins, RegistryBindsEveryDeclarationUnderItsName) {
    lenv_add_builtin_funcs(env.get());
    const builtin_core* begin = builtin_cores_begin();
    const builtin_core* end = builtin_cores_end();
    // Both counts have to be changed when a built-in is added to the table or taken out. The
    // second shows that registration bound nothing besides the declarations.
    ASSERT_EQ(end - begin, 30);
    EXPECT_EQ(env->binding_count, 30u);
    for (const builtin_core* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->name);
        const symtab* s = lenv_search(env.get(), c->name);
        // Has to stop the test, as the lines below read through s.
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->value->kind, kind_function);
        EXPECT_EQ(s->value->fun->builtin, c->fn);
        // Compared with the lookup by function and not with c itself: two aliases have one host
        // function, so the lookup can give just one of their two declarations. The run and name
        // checks below hold for both, since each alias keeps its own name.
        EXPECT_EQ(s->value->fun->core, builtin_core_of(c->fn));
        EXPECT_EQ(s->value->fun->core->run, c->run);
        EXPECT_STREQ(s->value->fun->name, c->name);
        EXPECT_EQ(printed(s->value), std::string("<") + c->name + ">");
    }
    const symtab* lambda = lenv_search(env.get(), "lambda");
    const symtab* backslash = lenv_search(env.get(), "\\");
    ASSERT_NE(lambda, nullptr);
    ASSERT_NE(backslash, nullptr);
    // The two values differ in name, so this also shows that equality goes by the host function
    // and not by what the value is called.
    EXPECT_TRUE(lval_equal(lambda->value, backslash->value));
}

// A function value made for a host function carries that built-in's declaration, copies keep it,
// and a host function of someone else's has none.
TEST(BuiltinValues, CarryTheirDeclaration) {
    const lval_ptr add{lval_builtin(builtin_add, "+")};
    ASSERT_NE(add->fun->core, nullptr);
    EXPECT_EQ(add->fun->core->fn, builtin_add);
    EXPECT_EQ(add->fun->core->code, op_add);
    const lval_ptr copy{lval_copy(add.get())};
    EXPECT_EQ(copy->fun->core, add->fun->core);
    // A lambda without captures converts to a plain function pointer, which makes a host function
    // that the registry cannot know. It is not called here.
    const lval_ptr other{lval_builtin([](lenv*, lval* a) { return a; }, "mine")};
    EXPECT_EQ(other->fun->core, nullptr);
    const lval_ptr lambda{lval_lambda(lval_q_expr(), lval_s_expr())};
    EXPECT_EQ(lambda->fun->core, nullptr);
}

struct op_name_case {
    int code;
    const char* name;
};

// Used by both tests below. The last two rows are codes without an operator; the second test
// leaves them out by their name, so another such row must also say UNKNOWN.
constexpr op_name_case op_name_cases[] = {
    {op_add, "+"      },
    {op_sub, "-"      },
    {op_div, "/"      },
    {op_mul, "*"      },
    {op_pow, "^"      },
    {op_gt,  ">"      },
    {op_lt,  "<"      },
    {op_ge,  ">="     },
    {op_le,  "<="     },
    {op_eq,  "=="     },
    {op_neq, "!="     },
    {op_or,  "||"     },
    {op_and, "&&"     },
    {op_not, "!"      },
    {14,     "UNKNOWN"},
    {-1,     "UNKNOWN"},
};

TEST(OpStrname, Table) {
    for (const op_name_case& c : op_name_cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(builtin_op_strname(c.code), c.name);
    }
}

// Each operator's declaration carries its code and is called by its name in messages.
TEST(OpStrname, IsTheDeclaredOperatorsName) {
    for (const op_name_case& c : op_name_cases) {
        // No declaration stands behind these rows, and the search below would run to the end of
        // the table for them.
        if (std::string_view{c.name} == "UNKNOWN") {
            continue;
        }
        SCOPED_TRACE(c.name);
        const builtin_core* d = builtin_cores_begin();
        // The end is tested before d is read. The string_view makes this a comparison of text,
        // where two char pointers would be compared by address.
        while (d != builtin_cores_end() && std::string_view{d->name} != c.name) {
            ++d;
        }
        // Stops the test when the name was not found, because d is then one past the last
        // declaration and must not be read.
        ASSERT_NE(d, builtin_cores_end());
        EXPECT_EQ(d->code, c.code);
        EXPECT_STREQ(d->called, c.name);
    }
}

// Calls that evaluation never makes, and results not reachable from source text.
TEST_F(Builtins, DirectCalls) {
    lenv* e = env.get();
    // The result is a raw pointer that the loop below takes over. A null text marks the one case
    // whose expected output is built in the loop.
    struct call_case {
        const char* what;
        lval* result;
        const char* text;
    };
    // The built-ins run here, in row order, while the table is being filled; the loop afterwards
    // just prints and compares. A crash inside a built-in therefore comes before the first
    // SCOPED_TRACE. The power of 2, 3 and 2 is 64 because it is taken from the left: 2^3 is 8 and
    // 8^2 is 64, where grouping from the right would give 2^9, or 512. With one argument and an
    // unknown code, the argument comes back as it is.
    const call_case cases[] = {
        {"op with no arguments",
         builtin_op(e,                                        args({}),                                          op_add),
         "Syntax Error: + Expected 1 or more arguments got 0"},
        {"op with an unknown code",
         builtin_op(e,                         args({lval_num(2), lval_num(3)}),                                                                                           99),
         "Invalid Operator: expected operator got UNKNOWN"},
        {"op with an unknown code and one argument", builtin_op(e, args({lval_num(2)}),         99),                                                      "2"},
        {"comparison with an arithmetic code",
         builtin_comp_num(e,                                           args({lval_num(1), lval_num(2)}),                                                                                    op_add),
         "Invalid Operator: Invalid comparison got +"},
        {"logic with an arithmetic code",
         builtin_logical(e,args({lval_num(1), lval_num(2)}),                                                           op_mul),
         "Invalid Operator: Expected logical operator, got *"},
        {"comparison of values with another code",
         builtin_comp_value(e,                                  args({lval_num(1), lval_num(1)}),                  op_gt),
         "1"},
        {"power",          builtin_pow(e,                                args({lval_num(2), lval_num(3), lval_num(2)})),                "64"                                                 },
        {"power of a half",                                                 builtin_pow(e,                                           args({lval_num(2), lval_num(0.5)})),                                                                      "1.41421"                                                 },
        {"power type check",
         builtin_pow(e,                                 args({lval_num(2), lval_str("x")})),
         "Syntax Error: ^ Expected type Numeric got String"},
        {"join of nothing",
         builtin_join(e,                                args({})),
         "Syntax Error: join Expected 1 or more arguments got 0"                                                                               },
        {"def of nothing",
         builtin_def(e,                                 args({})),
         "Syntax Error: def Expected 1 or more arguments got 0"                                                                                                         },
        {"var of nothing",
         builtin_var(e,                                  args({})),
         "Syntax Error: var Expected 1 or more arguments got 0"                                                                                                         },
        {"list of nothing",                                                 builtin_list(e,                                  args({})),                                                                                          "{}"                                                                                                        },
        {"listenv of an empty environment",                                                 builtin_listenv(e,                                 args({})),                    "ok"},
        {"eval of nothing",
         builtin_eval(e,                 args({})),
         "Syntax Error: eval Expected 1 arguments got 0"},
        {"exit of nothing",
         builtin_exit(e,                                 args({})),
         "Syntax Error: exit Expected 1 arguments got 0"                                                                                                                        },
        {"load of nothing",
         builtin_loadonce(e,                                 args({})),
         "Syntax Error: load Expected 1 arguments got 0"                                                                                                        },
        {"lambda with a list as a parameter",
         builtin_lambda(e,                                 args({q({q({})}), q({})})),
         "Syntax Error: lambda args Expected type Symbol got Q-Expression"                                                                                                    },
        {"long error text",
         builtin_error(e,               args({lval_str(std::string(600, 'x').c_str())})),
         nullptr                                                                                     },
    };
    for (const call_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Owned before the checks, so the value is freed whichever branch follows.
        lval_ptr r{c.result};
        if (c.text != nullptr) {
            EXPECT_EQ(printed(r.get()), c.text);
        } else {
            // The message given was 600 characters long, and 510 of them are kept.
            EXPECT_EQ(printed(r.get()), "Runtime Error: " + std::string(510, 'x'));
        }
    }
}

struct exit_case {
    double x;
    int status;
};

// Halves round away from zero: 2.5 gives 3 and -0.5 gives -1. 0.49999999999999994 is the largest
// double below 0.5; adding 0.5 to it yields exactly 1.0, so rounding by floor(x + 0.5) would give
// 1 instead of 0. Results are held to -32768..32767: 32767.4 rounds to 32767 by itself, while
// 32767.5 rounds to 32768 and is clamped. Infinities go to the nearer end, and NaN, which no
// comparison would clamp, gives 0.
const exit_case exit_cases[] = {
    {2.5,                                      3     },
    {-2.5,                                     -3    },
    {2.4999,                                   2     },
    {0.49999999999999994,                      0     },
    {-0.5,                                     -1    },
    {32767.4,                                  32767 },
    {32767.5,                                  32767 },
    {-32768.5,                                 -32768},
    {1e300,                                    32767 },
    {std::numeric_limits<double>::infinity(),  32767 },
    {-std::numeric_limits<double>::infinity(), -32768},
    {std::numeric_limits<double>::quiet_NaN(), 0     },
};

TEST_F(Builtins, ExitRoundsAndClamps) {
    for (const exit_case& c : exit_cases) {
        SCOPED_TRACE(c.x);
        lval_ptr r{builtin_exit(env.get(), args({lval_num(c.x)}))};
        // Checked first because the exit code means something just for a value of this kind.
        ASSERT_EQ(r->kind, kind_exit);
        EXPECT_EQ(r->exit_code, c.status);
    }
}

TEST_F(Builtins, PrintWritesEachArgumentThenABlank) {
    lval* r = nullptr;
    // The capture returns the output alone, so the built-in's result leaves the lambda through r.
    std::string out = capture_stdout([&] { r = builtin_print(env.get(), args({})); });
    // Takes the first result over before r is assigned again below.
    lval_ptr none{r};
    EXPECT_EQ(out, "\n");
    EXPECT_EQ(r->kind, kind_ok);
    out = capture_stdout([&] {
        r = builtin_print(env.get(), args({lval_str("a\"b"), lval_num(-0.0), q({lval_ok()})}));
    });
    lval_ptr some{r};
    // Strings print quoted and escaped, and negative zero keeps its sign. A space follows each
    // argument, the last one too, and then the line ends.
    EXPECT_EQ(out, "\"a\\\"b\" -0 {ok} \n");
}

TEST_F(Builtins, LambdaTakesATrailingAmpersandAsRest) {
    // The parameters {x &} are split: x stays in the list and the last & moves to rest.
    lval_ptr variadic{builtin_lambda(env.get(), args({q({lval_sym("x"), lval_sym("&")}), q({})}))};
    ASSERT_EQ(variadic->kind, kind_function);
    ASSERT_NE(variadic->fun->rest, nullptr);
    EXPECT_STREQ(variadic->fun->rest->text, "&");
    EXPECT_EQ(printed(variadic->fun->params), "{x}");
    // The body was given as a Q-expression, which would evaluate to itself; it is kept as an
    // S-expression so that a call can run it.
    EXPECT_EQ(variadic->fun->body->kind, kind_s_expression);

    // An & in any place but the last is a parameter like the others, so both symbols stay and rest
    // is null.
    lval_ptr plain{builtin_lambda(env.get(), args({q({lval_sym("&"), lval_sym("x")}), q({})}))};
    EXPECT_EQ(plain->fun->rest, nullptr);
    EXPECT_EQ(printed(plain->fun->params), "{& x}");
}

TEST_F(Builtins, HeadKeepsOnlyTheFirstItem) {
    lval* list = lval_q_expr();
    for (int i = 0; i < 1000; ++i) {
        lval_add(list, lval_num(i));
    }
    lval_ptr r{builtin_head(env.get(), args({list}))};
    // The length is checked as well as the text: the other 999 items must be gone from the list
    // itself.
    ASSERT_EQ(r->count, 1);
    EXPECT_EQ(printed(r.get()), "{0}");
}

// An argument list of n items made by f(k), its array made at once (adding a million items one
// at a time costs a sanitizer build minutes by itself).
template <class F>
lval* long_args(int n, F f) {
    lval* v = lval_s_expr();
    v->items = static_cast<lval**>(std::malloc(sizeof(lval*) * static_cast<std::size_t>(n)));
    // The list's own count serves as the index, so at each step it covers just the slots already
    // filled, and f is given the position of the item it makes.
    for (v->count = 0; v->count < n; ++v->count) {
        v->items[v->count] = f(v->count);
    }
    return v;
}

TEST_F(Builtins, VeryManyArgumentsTakeLinearTime) {
    // A million arguments: reading them by popping the first again and again, or growing the
    // joined list once per argument, would take hours here.
    constexpr int n = 1'000'000;
    // The items alternate between 1 and 2, so the sum is 500000 * 1 + 500000 * 2 = 1500000, which
    // prints as 1.5e+06 with six significant digits.
    lval_ptr sum{builtin_add(env.get(), long_args(n, [](int k) { return lval_num(k % 2 + 1); }))};
    EXPECT_EQ(printed(sum.get()), "1.5e+06");
    lval_ptr joined{builtin_join(env.get(), long_args(n, [](int k) { return q({lval_num(k)}); }))};
    ASSERT_EQ(joined->kind, kind_q_expression);
    ASSERT_EQ(joined->count, n);
    for (int k = 0; k < n; ++k) {
        // Argument k was the list {k}, so item k must be k if the join kept the order. The ASSERT
        // ends the test at the first mismatch instead of reporting up to a million.
        ASSERT_EQ(joined->items[k]->number, k);
    }
}

TEST_F(Builtins, ListenvShowsOnlyItsOwnEnvironment) {
    lenv_add_builtin_funcs(env.get());
    lenv_ptr child{lenv_new()};
    // The parent link does not own: the fixture frees the outer environment itself, after this
    // child, a local of the test, is gone.
    child->parent = env.get();
    // These stay owned by the test, since lenv_put does not take over the name or the value it is
    // given.
    lval_ptr b{lval_sym("b")}, a{lval_sym("a")}, one{lval_num(1)}, s{lval_str("t\n")};
    lenv_put(child.get(), b.get(), one.get());
    lenv_put(child.get(), a.get(), s.get());
    lval* r = nullptr;
    const std::string out = capture_stdout([&] { r = builtin_listenv(child.get(), args({})); });
    lval_ptr owned{r};
    // b was bound first but a is listed first, so the order is not that of binding. The newline in
    // the string shows as an escape, and none of the parent's built-ins appear.
    EXPECT_EQ(out, "a: \"t\\n\"\nb: 1\n");
    EXPECT_EQ(r->kind, kind_ok);
}

// Adds what loading a file needs: the built-ins bound by name, the reader's grammar and a
// directory for the source files. The grammar is global state, so it is set up before each test
// and cleaned up after it.
class Loading : public Builtins {
  protected:
    void SetUp() override {
        lenv_add_builtin_funcs(env.get());
        setup_parsers();
        // An array and not a pointer to a literal, because mkdtemp writes the name it chose over
        // the X characters in place.
        char tmpl[] = "/tmp/vorx-functions-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        cleanup_parsers();
        std::filesystem::remove_all(dir_);
    }
    std::string write(const char* name, const std::string& text) {
        const std::string path = (dir_ / name).string();
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file, so it is complete before a test loads it.
        std::ofstream(path) << text;
        return path;
    }
    std::filesystem::path dir_;
};

TEST_F(Loading, LoadEvaluatesInTheCallingEnvironmentAndRecordsAtTheRoot) {
    const std::string path = write("v.vx", "(var {lv} 5)\n(print \"ran\")\n");
    lenv_ptr child{lenv_new()};
    child->parent = env.get();

    lval* r = nullptr;
    std::string out =
        capture_stdout([&] { r = builtin_load(child.get(), args({lval_str(path.c_str())})); });
    lval_ptr first{r};
    EXPECT_EQ(first->kind, kind_ok);
    EXPECT_EQ(out, "\"ran\" \n");
    // The name is found from the child; the next check rules out that it was bound at the root.
    EXPECT_NE(lenv_search(child.get(), "lv"), nullptr);
    EXPECT_EQ(lenv_search(env.get(), "lv"), nullptr);
    // The load was called with the child, yet the path is entered at the root, where loads from
    // other environments can find it.
    ASSERT_EQ(env->loaded_count, 1u);
    EXPECT_EQ(env->loaded_files[0], path);
    EXPECT_EQ(child->loaded_count, 0u);

    // Called with the root this time. The path entered through the child is found, so the file is
    // not run and prints nothing, whereas the plain load below runs it again.
    out = capture_stdout([&] { r = builtin_loadonce(env.get(), args({lval_str(path.c_str())})); });
    lval_ptr second{r};
    EXPECT_EQ(out, "");
    out = capture_stdout([&] { r = builtin_load(env.get(), args({lval_str(path.c_str())})); });
    lval_ptr third{r};
    EXPECT_EQ(out, "\"ran\" \n");
    EXPECT_EQ(env->loaded_count, 1u); // a path is entered once
}

TEST_F(Loading, FailedLoadIsNotRecorded) {
    const std::string path = write("bad.vx", "(+ 1\n");
    lval_ptr r{builtin_loadonce(env.get(), args({lval_str(path.c_str())}))};
    ASSERT_EQ(r->kind, kind_error);
    EXPECT_EQ(r->error_code, err_other);
    EXPECT_EQ(std::string(r->detail).rfind("Load: " + path + ":2:1: error: expected ", 0), 0u)
        << r->detail;
    // Without an entry, a later loadonce of the same path is not skipped.
    EXPECT_EQ(env->loaded_count, 0u);
}

} // namespace
