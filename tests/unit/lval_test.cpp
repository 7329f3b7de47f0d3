// Values: constructors, error details, names, list operations, copy, equality, printing and
// function application.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>

#include "capture.h"
#include "eval_internal.h"
#include "lenv.h"
#include "lval.h"
#include "lval_print.h"
#include "raii.h"
#include "small_stack.h"

namespace {

using lval_ptr = std::unique_ptr<lval, fn_deleter<&lval_delete>>;
using lenv_ptr = std::unique_ptr<lenv, fn_deleter<&lenv_delete>>;

// The list takes over the items, so nested values can be written as one expression and a single
// delete of the outermost list frees them all. The caller owns the result.
lval* list_of(lval_kind kind, std::initializer_list<lval*> items) {
    lval* list = lval_new(kind);
    for (lval* item : items) {
        lval_add(list, item);
    }
    return list;
}

// A list that prints in braces, such as {1 2}. Evaluation leaves it as data, so it also serves for
// parameter lists.
lval* q(std::initializer_list<lval*> items) {
    return list_of(kind_q_expression, items);
}

// A list that prints in parentheses, such as (+ x y), used for lambda bodies and for the argument
// lists of calls.
lval* s(std::initializer_list<lval*> items) {
    return list_of(kind_s_expression, items);
}

lval* sym(const char* text) {
    return lval_sym(text);
}

lval* num(double x) {
    return lval_num(x);
}

// Both streams are needed because error values print on standard error and the other kinds on
// standard output.
captured print(const lval* v) {
    return capture_both([&] { lval_print(v); });
}

// Standard output only, with a check that nothing went to standard error.
std::string out_of(const lval* v) {
    // EXPECT rather than ASSERT, since a fatal failure cannot be used in a function that returns a
    // value.
    const captured c = print(v);
    EXPECT_EQ(c.err, "");
    return c.out;
}

// Adds up its numeric arguments.
lval* builtin_sum(lenv*, lval* args) {
    // Reads number without looking at the kind, so it may be given numeric arguments only. An
    // empty list adds up to 0.
    double total = 0;
    for (std::int32_t k = 0; k < args->count; ++k) {
        total += args->items[k]->number;
    }
    // A host function owns its argument list: it must either delete it, as here, or pass it on in
    // its result. The total is complete by now, so no item is needed any more.
    lval_delete(args);
    return lval_num(total);
}

// Exists to have an address different from builtin_sum's, which the equality table needs for two
// builtins of the same name.
lval* builtin_other(lenv*, lval* args) {
    lval_delete(args);
    return lval_ok();
}

// Remembers what it was called with and hands the argument list back as its result.
lenv* seen_env = nullptr;
lval* builtin_echo(lenv* env, lval* args) {
    seen_env = env;
    // Returning the list moves its ownership to the caller, so it is not deleted here.
    return args;
}

lval* lambda_x_y_sum() {
    // lval_lambda takes over both lists. The result prints as (<lambda> {x y} (+ x y)).
    return lval_lambda(q({sym("x"), sym("y")}), s({sym("+"), sym("x"), sym("y")}));
}

lval* variadic_lambda() {
    lval* f = lval_lambda(q({sym("x")}), s({sym("&")}));
    // The constructor leaves rest null, so it is set by hand. The lambda owns this symbol from now
    // on. A call binds & to the list of arguments left over after x, and the body (&) returns that
    // list.
    f->fun->rest = sym("&");
    return f;
}

// ---- constructors ----------------------------------------------------------------------------

TEST(LvalNew, EveryFieldStartsZero) {
    // The loop steps through the kinds as plain integers, so it relies on their values being
    // consecutive from kind_error to kind_ok.
    for (int k = kind_error; k <= kind_ok; ++k) {
        SCOPED_TRACE(k);
        lval_ptr v{lval_new(static_cast<lval_kind>(k))};
        EXPECT_EQ(v->kind, k);
        EXPECT_EQ(v->detail, nullptr);
        EXPECT_EQ(v->count, 0);
        EXPECT_EQ(v->items, nullptr);
        EXPECT_EQ(v->fun, nullptr); // the widest member of the payload
    }
}

TEST(LvalConstructors, PayloadsAndOwnership) {
    std::string text = "name";
    lval_ptr symbol{lval_sym(text.c_str())};
    lval_ptr string{lval_str(text.c_str())};
    // Altering the source buffer shows that symbol and string both took a copy of the text.
    text[0] = 'X';
    EXPECT_EQ(symbol->kind, kind_symbol);
    EXPECT_STREQ(symbol->text, "name");
    EXPECT_EQ(string->kind, kind_string);
    EXPECT_STREQ(string->text, "name");

    lval_ptr number{lval_num(-2.5)};
    EXPECT_EQ(number->kind, kind_numeric);
    EXPECT_EQ(number->number, -2.5);

    lval_ptr exit{lval_exit(-7)};
    EXPECT_EQ(exit->kind, kind_exit);
    // A negative status is kept as given.
    EXPECT_EQ(exit->exit_code, -7);

    lval_ptr ok{lval_ok()};
    EXPECT_EQ(ok->kind, kind_ok);

    lval_ptr err{lval_err(err_runtime)};
    EXPECT_EQ(err->kind, kind_error);
    EXPECT_EQ(err->error_code, err_runtime);
    // The plain constructor gives no detail, and that is null rather than an empty string.
    EXPECT_EQ(err->detail, nullptr);

    lval_ptr s_list{lval_s_expr()};
    lval_ptr q_list{lval_q_expr()};
    EXPECT_EQ(s_list->kind, kind_s_expression);
    EXPECT_EQ(q_list->kind, kind_q_expression);
    // A list without items has a null array. Other tests here rely on the same rule after a pop, a
    // join, a slice and a copy.
    for (const lval* list : {s_list.get(), q_list.get()}) {
        EXPECT_EQ(list->count, 0);
        EXPECT_EQ(list->items, nullptr);
    }
}

TEST(LvalConstructors, Functions) {
    std::string name = "+";
    lval_ptr b{lval_builtin(builtin_sum, name.c_str())};
    // The builtin keeps its own copy of the name, so it must still read "+" after this write.
    name[0] = '-';
    ASSERT_EQ(b->kind, kind_function);
    EXPECT_EQ(b->fun->builtin, &builtin_sum);
    EXPECT_STREQ(b->fun->name, "+");
    EXPECT_EQ(b->fun->scope, nullptr);
    EXPECT_EQ(b->fun->params, nullptr);
    EXPECT_EQ(b->fun->body, nullptr);
    EXPECT_EQ(b->fun->rest, nullptr);

    // Plain pointers, because the lambda takes these two lists over as they are. The checks below
    // compare the pointers to show that nothing was copied.
    lval* params = q({sym("x")});
    lval* body = s({sym("x")});
    lval_ptr l{lval_lambda(params, body)};
    ASSERT_EQ(l->kind, kind_function);
    EXPECT_EQ(l->fun->name, nullptr);
    EXPECT_EQ(l->fun->builtin, nullptr);
    // A lambda has a scope from the start, but an empty one without a parent. The parent is set
    // when the lambda is called.
    ASSERT_NE(l->fun->scope, nullptr);
    EXPECT_EQ(l->fun->scope->binding_count, 0u);
    EXPECT_EQ(l->fun->scope->parent, nullptr);
    EXPECT_EQ(l->fun->params, params);
    EXPECT_EQ(l->fun->body, body);
    EXPECT_EQ(l->fun->rest, nullptr);
}

// ---- error details ---------------------------------------------------------------------------

TEST(LvalErrDetail, FormatsAndCutsAt510) {
    const std::string a510(510, 'a');
    const std::string a600(600, 'a');
    struct detail_case {
        std::string argument;
        // Points into a510, so the long strings above have to outlive the table.
        const char* expected; // null: no detail
    };
    // The cases sit on both sides of the limit: 510 characters are kept whole, while 511 and 600
    // are both cut to the first 510. An empty result gives no detail at all.
    const detail_case cases[] = {
        {"",         nullptr     },
        {"x",        "x"         },
        {a510,       a510.c_str()},
        {a510 + "b", a510.c_str()},
        {a600,       a510.c_str()},
    };
    for (const auto& c : cases) {
        // Traces the length, since printing 600 equal letters would tell a reader nothing.
        SCOPED_TRACE(c.argument.size());
        lval_ptr e{lval_err_detail(err_other, "%s", c.argument.c_str())};
        EXPECT_EQ(e->kind, kind_error);
        EXPECT_EQ(e->error_code, err_other);
        if (c.expected == nullptr) {
            EXPECT_EQ(e->detail, nullptr);
        } else {
            ASSERT_NE(e->detail, nullptr);
            EXPECT_EQ(std::string(e->detail), c.expected);
        }
    }
}

TEST(LvalErrDetail, PrintfStyleArguments) {
    // The format uses %ld, so the numbers must be passed as long. A plain int would not match what
    // the variable argument list is read as.
    lval_ptr e{lval_err_detail(err_syntax, "%s Expected %ld arguments got %ld", "head", 1L, 3L)};
    EXPECT_STREQ(e->detail, "head Expected 1 arguments got 3");
    // The cut applies to the whole formatted text, not to each argument.
    const std::string tail(505, 'z');
    // "abc: " takes 5 characters and the tail 505, which makes exactly 510. The exclamation mark
    // would be the 511th and is dropped.
    lval_ptr cut{lval_err_detail(err_syntax, "abc: %s!", tail.c_str())};
    EXPECT_EQ(std::string(cut->detail), "abc: " + tail);
}

// ---- names -----------------------------------------------------------------------------------

TEST(LvalStrName, Table) {
    struct name_case {
        // An int rather than the enumeration, so that values outside it can be tried too.
        int kind;
        const char* name;
    };
    // The numbers are written out instead of the enumerators, so renumbering the kinds would make
    // this table fail. 9 is the first value past the last kind. The extremes of int check that the
    // range is tested on both sides before any lookup by number.
    constexpr name_case cases[] = {
        {0,       "Error"       },
        {1,       "Numeric"     },
        {2,       "Symbol"      },
        {3,       "Function"    },
        {4,       "S-Expression"},
        {5,       "Q-Expression"},
        {6,       "Exit"        },
        {7,       "String"      },
        {8,       "Ok/Success"  },
        {9,       "UNKNOWN"     },
        {-1,      "UNKNOWN"     },
        {INT_MIN, "UNKNOWN"     },
        {INT_MAX, "UNKNOWN"     },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_STREQ(lval_str_name(c.kind), c.name);
    }
}

TEST(LvalErrName, Table) {
    struct name_case {
        int code;
        const char* name;
    };
    // Code 4 and a code outside the range have similar but different names: 4 is "Unknown/Other
    // Error", while 7, -1 and INT_MIN give "Unknown Error".
    constexpr name_case cases[] = {
        {0,       "Divide By Zero"        },
        {1,       "Invalid Operator"      },
        {2,       "Bad Number"            },
        {3,       "Unknown/Invalid Symbol"},
        {4,       "Unknown/Other Error"   },
        {5,       "Syntax Error"          },
        {6,       "Runtime Error"         },
        {7,       "Unknown Error"         },
        {-1,      "Unknown Error"         },
        {INT_MIN, "Unknown Error"         },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(lval_err_name(c.code), c.name);
    }
}

// ---- list operations -------------------------------------------------------------------------

TEST(LvalAdd, AppendsInOrderAndReturnsList) {
    lval_ptr list{lval_q_expr()};
    lval* item = num(1);
    // The returned pointer is the list itself, which is what allows the nested calls on the next
    // line.
    EXPECT_EQ(lval_add(list.get(), item), list.get());
    lval_add(lval_add(list.get(), num(2)), sym("c"));
    ASSERT_EQ(list->count, 3);
    // The very item passed in is stored, not a copy, so the caller must not delete it after
    // adding.
    EXPECT_EQ(list->items[0], item);
    EXPECT_EQ(out_of(list.get()), "{1 2 c}");
}

TEST(LvalPop, RemovesOneItemKeepingOrder) {
    struct pop_case {
        int index;
        const char* item;
        const char* rest;
    };
    constexpr pop_case cases[] = {
        {0, "1", "{2 3}"},
        {1, "2", "{1 3}"},
        {2, "3", "{1 2}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        // A new list for every row, because a pop changes the list it is given.
        lval_ptr list{q({num(1), num(2), num(3)})};
        // The popped item leaves the list and belongs to the caller. For index 1 of {1 2 3} that
        // is 2, and the items behind it close up to {1 3}.
        lval_ptr item{lval_pop(list.get(), c.index)};
        EXPECT_EQ(out_of(item.get()), c.item);
        EXPECT_EQ(list->count, 2);
        EXPECT_EQ(out_of(list.get()), c.rest);
    }
}

TEST(LvalPop, OnlyItemLeavesEmptyList) {
    lval_ptr list{s({sym("a")})};
    lval_ptr item{lval_pop(list.get(), 0)};
    EXPECT_STREQ(item->text, "a");
    EXPECT_EQ(list->count, 0);
    // Removing the last item must also reset the array pointer, which keeps the rule that an empty
    // list has a null array.
    EXPECT_EQ(list->items, nullptr);
    EXPECT_EQ(out_of(list.get()), "()");
}

TEST(LvalPop, IndexOutOfRangeGivesNullAndKeepsList) {
    lval_ptr list{q({num(1), num(2)})};
    // For a list of two, -1 is just below the valid range and 2 is just above it, being equal to
    // the count. Null and an unchanged list are the whole answer; no error value is made.
    for (int index : {-1, 2, 100}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(lval_pop(list.get(), index), nullptr);
        EXPECT_EQ(out_of(list.get()), "{1 2}");
    }
    lval_ptr empty{lval_q_expr()};
    EXPECT_EQ(lval_pop(empty.get(), 0), nullptr);
}

TEST(LvalTake, ReturnsItemAndDeletesList) {
    // The item taken is itself a list, so this also shows that deleting the outer list does not
    // reach into what was taken out of it.
    lval_ptr item{lval_take(q({num(1), s({num(2), num(3)}), num(4)}), 1)};
    EXPECT_EQ(out_of(item.get()), "(2 3)");
    EXPECT_EQ(lval_take(q({num(1)}), 5), nullptr); // the list is still deleted
}

TEST(LvalJoin, MovesItemsOfSecondIntoFirst) {
    struct join_case {
        // Functions that make the values, not the values themselves: a row allocates nothing until
        // the loop reaches it, and the join can consume what it gets.
        lval* (*a)();
        lval* (*b)();
        const char* joined;
    };
    // The rows cover an empty list on either side and on both. In the last row an empty list is an
    // item of the second list and must survive as one: (a) joined with ({} b) gives (a {} b).
    const join_case cases[] = {
        {+[] {
             return q({num(1), num(2)});
         },                    +[] {
             return q({num(3), num(4)});
         },                                      "{1 2 3 4}"},
        {+[] { return q({}); },         +[] { return q({num(1)}); }, "{1}"      },
        {+[] { return q({num(1)}); },   +[] { return q({}); },       "{1}"      },
        {+[] { return q({}); },         +[] { return q({}); },       "{}"       },
        {+[] { return s({sym("a")}); },
         +[] {
             return q({q({}), sym("b")});
         },                                                          "(a {} b)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.joined);
        lval* a = c.a();
        // The second list is used up by the join, so it has no owner here. The first one is
        // extended and returned, which is why joined takes over a.
        lval_ptr joined{lval_join(a, c.b())};
        EXPECT_EQ(joined.get(), a);
        EXPECT_EQ(out_of(joined.get()), c.joined);
        // The array is null exactly when the list is empty, so joining {} with {} must not leave
        // an allocation behind.
        EXPECT_EQ(joined->items == nullptr, joined->count == 0);
    }
}

// ---- copy ------------------------------------------------------------------------------------

struct make_case {
    const char* name;
    // Makes a fresh value on every call, which the caller then owns.
    lval* (*make)();
};

// All nine kinds appear at least once, with extra rows where the content differs in shape: with
// and without detail, builtin and lambda, empty and nested. A kind added later needs a row here to
// have its copy tested.
const make_case every_kind[] = {
    {"error",             +[] { return lval_err(err_bad_number); }                },
    {"error with detail", +[] { return lval_err_detail(err_syntax, "bad %d", 1); }},
    {"number",            +[] { return num(-0.25); }                              },
    {"symbol",            +[] { return sym("abc"); }                              },
    {"string",            +[] { return lval_str("a\"b"); }                        },
    {"builtin",           +[] { return lval_builtin(builtin_sum, "+"); }          },
    {"lambda",            lambda_x_y_sum                                          },
    {"variadic lambda",   variadic_lambda                                         },
    {"empty s",           +[] { return s({}); }                                   },
    {"nested q",
     +[] {
         return q({num(1), s({num(2), sym("x")}), q({}), lval_str("s")});
     }                                                                            },
    {"exit",              +[] { return lval_exit(3); }                            },
    {"ok",                lval_ok                                                 },
};

TEST(LvalCopy, EveryKindCopiesToEqualValue) {
    for (const auto& c : every_kind) {
        SCOPED_TRACE(c.name);
        lval_ptr original{c.make()};
        lval_ptr copy{lval_copy(original.get())};
        ASSERT_NE(copy.get(), original.get());
        EXPECT_EQ(copy->kind, original->kind);
        EXPECT_TRUE(lval_equal(copy.get(), original.get()));
        // Equality does not look at error details, so the printed forms are compared as well. They
        // bring in the detail and the name of a builtin.
        const captured a = print(original.get());
        const captured b = print(copy.get());
        EXPECT_EQ(a.out, b.out);
        EXPECT_EQ(a.err, b.err);
    }
    EXPECT_EQ(lval_copy(nullptr), nullptr);
}

TEST(LvalCopy, KeepsWhatEqualityIgnores) {
    // The exit status is neither compared by lval_equal nor printed, so it has to be read directly
    // from the copy.
    lval_ptr exit{lval_exit(3)};
    lval_ptr exit_copy{lval_copy(exit.get())};
    EXPECT_EQ(exit_copy->exit_code, 3);

    lval_ptr err{lval_err_detail(err_runtime, "why")};
    lval_ptr err_copy{lval_copy(err.get())};
    EXPECT_EQ(err_copy->error_code, err_runtime);
    // The detail must be a different pointer with the same text, since both values free their own.
    ASSERT_NE(err_copy->detail, err->detail);
    EXPECT_STREQ(err_copy->detail, "why");

    lval_ptr variadic{variadic_lambda()};
    lval_ptr variadic_copy{lval_copy(variadic.get())};
    // The rest symbol is ignored by equality and absent from the printed lambda, so a copy that
    // lost it would pass the test before this one.
    ASSERT_NE(variadic_copy->fun->rest, nullptr);
    EXPECT_NE(variadic_copy->fun->rest, variadic->fun->rest);
    EXPECT_STREQ(variadic_copy->fun->rest->text, "&");

    lval_ptr b{lval_builtin(builtin_sum, "+")};
    lval_ptr b_copy{lval_copy(b.get())};
    // The host function is plain code and the same pointer is kept, whereas the name is text that
    // the copy must own.
    EXPECT_EQ(b_copy->fun->builtin, &builtin_sum);
    EXPECT_NE(b_copy->fun->name, b->fun->name);
    EXPECT_STREQ(b_copy->fun->name, "+");

    lval_ptr empty{q({})};
    lval_ptr empty_copy{lval_copy(empty.get())};
    EXPECT_EQ(empty_copy->items, nullptr);
}

TEST(LvalCopy, ListCopyIsIndependent) {
    lval_ptr original{q({num(1), s({num(2), num(3)}), lval_str("text")})};
    lval_ptr copy{lval_copy(original.get())};
    // Four changes to the copy: a nested number, a string's text, a new item at the end and a
    // nested item removed. (2 3) becomes (9 3) and then (9). A copy that shared any of these with
    // the original would show the change there.
    copy->items[1]->items[0]->number = 9;
    copy->items[2]->text[0] = 'T';
    lval_add(copy.get(), num(4));
    lval_delete(lval_pop(copy->items[1], 1));
    EXPECT_EQ(out_of(original.get()), "{1 (2 3) \"text\"}");
    EXPECT_EQ(out_of(copy.get()), "{1 (9) \"Text\" 4}");
}

TEST(LvalCopy, LambdaCopyHasItsOwnScopeParamsAndBody) {
    lval_ptr original{lambda_x_y_sum()};
    lval_ptr x{sym("x")};
    lval_ptr one{num(1)};
    lval_ptr two{num(2)};
    // Binds x before copying, so the copy starts with its own x equal to 1, which is then replaced
    // by 2.
    lenv_put(original->fun->scope, x.get(), one.get());

    lval_ptr copy{lval_copy(original.get())};
    // Scope, parameters and body are each changed in the copy afterwards, so a part that was still
    // shared would show up in the original.
    ASSERT_NE(copy->fun->scope, original->fun->scope);
    EXPECT_EQ(copy->fun->scope->parent, nullptr);
    lenv_put(copy->fun->scope, x.get(), two.get());
    lval_add(copy->fun->params, sym("z"));
    lval_add(copy->fun->body, sym("z"));

    lval_ptr in_original{lenv_get(original->fun->scope, x.get())};
    lval_ptr in_copy{lenv_get(copy->fun->scope, x.get())};
    EXPECT_EQ(in_original->number, 1);
    EXPECT_EQ(in_copy->number, 2);
    // Bindings in the scope are not printed, so these two lines check the parameters and the body,
    // while the values of x above check the scope.
    EXPECT_EQ(out_of(original.get()), "(<lambda> {x y} (+ x y))");
    EXPECT_EQ(out_of(copy.get()), "(<lambda> {x y z} (+ x y z))");
}

// ---- equality --------------------------------------------------------------------------------

TEST(LvalEqual, Table) {
    struct eq_case {
        const char* name;
        lval* (*a)();
        lval* (*b)();
        // The expected result holds for both orders of the arguments.
        bool equal;
    };
    // Numbers are equal when they differ by at most 2^-52. 0.1+0.2 is about 5.6e-17 above 0.3,
    // well below that limit of about 2.2e-16; a difference of exactly 2^-52 still passes and 2^-51
    // does not. Infinity minus infinity is NaN, which is within no limit, so two infinities are
    // unequal. Error details, exit statuses, the names of builtins and a lambda's rest do not
    // count.
    const eq_case cases[] = {
        {"0.1+0.2 vs 0.3",                +[] { return num(0.1 + 0.2); }, +[] { return num(0.3); },       true },
        {"1 vs 1.0000001",                +[] { return num(1); },         +[] { return num(1.0000001); }, false},
        {"within 2^-52",                  +[] { return num(0); },         +[] { return num(0x1p-52); },   true },
        {"beyond 2^-52",                  +[] { return num(0); },         +[] { return num(0x1p-51); },   false},
        {"0 vs -0",                       +[] { return num(0.0); },       +[] { return num(-0.0); },      true },
        {"inf vs inf",                    +[] { return num(HUGE_VAL); },  +[] { return num(HUGE_VAL); },  false},
        {"-inf vs -inf",                  +[] { return num(-HUGE_VAL); }, +[] { return num(-HUGE_VAL); }, false},
        {"nan vs nan",
         +[] { return num(std::numeric_limits<double>::quiet_NaN()); },
         +[] { return num(std::numeric_limits<double>::quiet_NaN()); },
         false                                                                                                 },
        {"number vs string",              +[] { return num(1); },         +[] { return lval_str("1"); },  false},
        {"symbol vs string",              +[] { return sym("a"); },       +[] { return lval_str("a"); },  false},
        {"same symbols",                  +[] { return sym("abc"); },     +[] { return sym("abc"); },     true },
        {"symbol prefix",                 +[] { return sym("ab"); },      +[] { return sym("abc"); },     false},
        {"same strings",                  +[] { return lval_str(""); },   +[] { return lval_str(""); },   true },
        {"errors, details differ",
         +[] { return lval_err_detail(err_syntax, "one"); },
         +[] { return lval_err(err_syntax); },
         true                                                                                                  },
        {"errors, codes differ",
         +[] { return lval_err(err_syntax); },
         +[] { return lval_err(err_runtime); },
         false                                                                                                 },
        {"exits, statuses differ",
         +[] { return lval_exit(1); },
         +[] { return lval_exit(2); },
         true                                                                                                  },
        {"ok vs ok",                      lval_ok,                        lval_ok,                        true },
        {"ok vs exit",                    lval_ok,                        +[] { return lval_exit(0); },   false},
        {"same lists",
         +[] {
             return q({num(1), s({sym("x")})});
         },                                                               +[] {
             return q({num(1), s({sym("x")})});
         },                                                                                    true },
        {"q vs s",                        +[] { return q({num(1)}); },    +[] { return s({num(1)}); },    false},
        {"longer list",
         +[] { return q({num(1)}); },
         +[] {
             return q({num(1), num(2)});
         },                                                                                               false},
        {"inner item differs",
         +[] {
             // The outer lists agree in kind and length, so the difference is found only by going
             // down into the items.
             return q({s({num(1), num(2)})});
         },                                                               +[] {
             return q({s({num(1), num(3)})});
         },                                                                                    false},
        {"empty lists",                   +[] { return q({}); },          +[] { return q({}); },          true },
        {"builtins, one host, two names",
         +[] { return lval_builtin(builtin_sum, "lambda"); },
         +[] { return lval_builtin(builtin_sum, "\\"); },
         true                                                                                                  },
        {"builtins, two hosts",
         +[] { return lval_builtin(builtin_sum, "+"); },
         +[] { return lval_builtin(builtin_other, "+"); },
         false                                                                                                 },
        {"builtin vs lambda",
         +[] { return lval_builtin(builtin_sum, "+"); },
         lambda_x_y_sum,                                                                                  false},
        {"same lambdas",                  lambda_x_y_sum,                 lambda_x_y_sum,                 true },
        {"lambdas, rest ignored",
         +[] { return lval_lambda(q({sym("x")}), s({sym("&")})); },
         variadic_lambda,                                                                                 true },
        {"lambdas, bodies differ",
         lambda_x_y_sum,                                                  +[] {
             return lval_lambda(q({sym("x"), sym("y")}), s({sym("-"), sym("x"), sym("y")}));
         },                                                                       false},
        {"lambdas, params differ",
         lambda_x_y_sum,                                                  +[] {
             // The parameters have the same names in another order, and the bodies are alike.
             // Order matters, as it decides which argument goes to which name.
             return lval_lambda(q({sym("y"), sym("x")}), s({sym("+"), sym("x"), sym("y")}));
         },                                                                       false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lval_ptr a{c.a()};
        lval_ptr b{c.b()};
        EXPECT_EQ(lval_equal(a.get(), b.get()), c.equal);
        // Tried the other way round as well, so that a shorter list against a longer one, or a
        // builtin against a lambda, is handled from both sides.
        EXPECT_EQ(lval_equal(b.get(), a.get()), c.equal);
    }
}

TEST(LvalEqual, LambdasWithDifferentScopesAreEqual) {
    lval_ptr a{lambda_x_y_sum()};
    lval_ptr b{lambda_x_y_sum()};
    lval_ptr x{sym("x")};
    lval_ptr one{num(1)};
    // One scope has a binding and the other has none; the lambdas still count as equal because
    // just the parameters and the body are compared.
    lenv_put(a->fun->scope, x.get(), one.get());
    EXPECT_TRUE(lval_equal(a.get(), b.get()));
}

// ---- printing --------------------------------------------------------------------------------

TEST(LvalPrint, Table) {
    struct print_case {
        const char* name;
        lval* (*make)();
        // What must appear on standard output and, in the field below, on standard error. Most
        // rows expect one of the two to be empty.
        const char* out;
        const char* err;
    };
    // Numbers appear with six significant digits, so 1234567 becomes 1.23457e+06, and the sign of
    // a negative zero is kept. Strings are quoted, with special characters written as a backslash
    // and a letter or sign. Exit and ok print as bare words without their payload.
    const print_case cases[] = {
        {"integer",               +[] { return num(3); },                                    "3",                        ""                },
        {"large",                 +[] { return num(1234567); },                              "1.23457e+06",              ""                },
        {"half",                  +[] { return num(0.5); },                                  "0.5",                      ""                },
        {"negative zero",         +[] { return num(-0.0); },                                 "-0",                       ""                },
        {"negative",              +[] { return num(-2.25); },                                "-2.25",                    ""                },
        {"small",                 +[] { return num(0.00001); },                              "1e-05",                    ""                },
        {"infinity",              +[] { return num(-HUGE_VAL); },                            "-inf",                     ""                },
        {"symbol",                +[] { return sym("&&"); },                                 "&&",                       ""                },
        {"string",                +[] { return lval_str("hello"); },                         "\"hello\"",                ""                },
        {"empty string",          +[] { return lval_str(""); },                              "\"\"",                     ""                },
        {"newline and quote",     +[] { return lval_str("a\nb\"c"); },                       "\"a\\nb\\\"c\"",           ""                },
        {"apostrophe",            +[] { return lval_str("it's"); },                          "\"it\\'s\"",               ""                },
        {"every escape",
         +[] { return lval_str("\a\b\f\n\r\t\v\\'\""); },
         "\"\\a\\b\\f\\n\\r\\t\\v\\\\\\'\\\"\"",                                                                         ""                },
        {"empty s",               +[] { return s({}); },                                     "()",                       ""                },
        {"empty q",               +[] { return q({}); },                                     "{}",                       ""                },
        {"nested",
         +[] {
             return q({num(1), s({num(2), num(3)}), q({})});
         },                                                                                  "{1 (2 3) {}}",
         ""                                                                                                                                },
        {"list with string",
         +[] {
             return s({sym("print"), lval_str("x y")});
         },                                                                                  "(print \"x y\")",
         ""                                                                                                                                },
        {"builtin",               +[] { return lval_builtin(builtin_sum, "+"); },            "<+>",                      ""                },
        {"lambda",                lambda_x_y_sum,                                            "(<lambda> {x y} (+ x y))", ""                },
        {"lambda without params",
         +[] { return lval_lambda(q({}), s({})); },
         "(<lambda> {} ())",                                                                                             ""                },
        {"exit",                  +[] { return lval_exit(4); },                              "exit",                     ""                },
        {"ok",                    lval_ok,                                                   "ok",                       ""                },
        {"error",                 +[] { return lval_err(err_divide_by_zero); },              "",                         "Divide By Zero"  },
        {"error with detail",
         +[] {
             // The printed error is the name of the code, a colon and a space, then the formatted
             // detail. Without a detail the colon is left out too.
             return lval_err_detail(
                 err_syntax, "%s Expected type %s got %s", "head", "Q-Expression", "Numeric");
         },                                                                                  "",
         "Syntax Error: head Expected type Q-Expression got Numeric"                                                                       },
        {"empty detail",
         +[] { return lval_err_detail(err_runtime, "%s", ""); },
         "",                                                                                                             "Runtime Error"   },
        {"code 7",                +[] { return lval_err(static_cast<lval_error_code>(7)); }, "",                         "Unknown Error"   },
        {"code -1",
         +[] { return lval_err_detail(static_cast<lval_error_code>(-1), "d"); },
         "",                                                                                                             "Unknown Error: d"},
        {"error inside a list",
         +[] {
             // The error's text goes to standard error, but the list still writes its separators
             // to standard output. Nothing stands between them, hence the two spaces in "(1  2)".
             return s({num(1), lval_err(err_bad_number), num(2)});
         },                                                                                  "(1  2)",
         "Bad Number"                                                                                                                      },
        {"unknown kind",          +[] { return lval_new(static_cast<lval_kind>(42)); },      "",                         ""                },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lval_ptr v{c.make()};
        // Rows with a code or kind outside the enumeration come through here as well: an unknown
        // code prints "Unknown Error", and an unknown kind prints nothing on either stream.
        const captured got = print(v.get());
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, c.err);
    }
}

TEST(LvalPrint, PrintlnEndsTheLineOnStandardOutput) {
    lval_ptr number{num(12)};
    const captured a = capture_both([&] { lval_println(number.get()); });
    EXPECT_EQ(a.out, "12\n");
    EXPECT_EQ(a.err, "");

    lval_ptr err{lval_err(err_divide_by_zero)};
    // The two parts part ways for an error: the text goes to standard error and the line end to
    // standard output, so each stream on its own looks incomplete.
    const captured b = capture_both([&] { lval_println(err.get()); });
    EXPECT_EQ(b.out, "\n");
    EXPECT_EQ(b.err, "Divide By Zero");
}

TEST(LvalPrint, ExprPrintUsesGivenBrackets) {
    lval_ptr list{s({num(1), sym("a")})};
    // The brackets come from the arguments, not from the kind: this list would otherwise print in
    // parentheses.
    const captured c = capture_both([&] { lval_expr_print(list.get(), "[[", "]]"); });
    EXPECT_EQ(c.out, "[[1 a]]");
    EXPECT_EQ(c.err, "");
}

TEST(LvalPrint, PrintingAStringLeavesItUnchanged) {
    lval_ptr str{lval_str("a\tb")};
    const captured c = capture_both([&] { lval_print_str(str.get()); });
    EXPECT_EQ(c.out, "\"a\\tb\"");
    // The escapes are produced for the output alone. The value must still hold a real tab, or
    // printing it twice would escape it twice.
    EXPECT_STREQ(str->text, "a\tb");
}

// ---- function application --------------------------------------------------------------------

TEST(LvalCall, BuiltinGetsEnvironmentAndArguments) {
    lenv_ptr env{lenv_new()};
    lval_ptr f{lval_builtin(builtin_echo, "echo")};
    // A plain pointer, because lval_call takes the arguments over. Here they come back as the
    // result, which then owns them.
    lval* args = s({num(1), lval_str("two")});
    // Cleared first, so that a value left by an earlier call cannot make the check pass.
    seen_env = nullptr;
    lval_ptr result{lval_call(env.get(), f.get(), args)};
    EXPECT_EQ(seen_env, env.get());
    EXPECT_EQ(result.get(), args);
    EXPECT_EQ(out_of(result.get()), "(1 \"two\")");
}

TEST(LvalCall, NotAFunctionIsAnError) {
    lval_ptr f{num(1)};
    // No environment is needed for this failure, as the kind is checked before anything is looked
    // up. The argument list still passes to lval_call and is not freed by the test.
    lval_ptr result{lval_call(nullptr, f.get(), s({num(2)}))};
    const captured c = print(result.get());
    EXPECT_EQ(c.err, "Invalid Operator: First element is not Function got Numeric");
}

TEST(LvalCall, LambdaWithTooFewArguments) {
    struct few_case {
        // Values rather than makers: each list is built with the table and used up by the single
        // call of its row.
        lval* args;
        const char* err;
    };
    const few_case cases[] = {
        {s({num(1)}), "Syntax Error: lambda: insufficient arguments. Expected 2 got 1"},
        {s({}),       "Syntax Error: lambda: insufficient arguments. Expected 2 got 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        lenv_ptr env{lenv_new()};
        // A new lambda per row, so the check for an empty scope is not affected by the row before.
        lval_ptr f{lambda_x_y_sum()};
        lval_ptr result{lval_call(env.get(), f.get(), c.args)};
        const captured got = print(result.get());
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, c.err);
        EXPECT_EQ(f->fun->scope->binding_count, 0u); // nothing was bound
    }
}

// A global environment with + bound to the summing host function.
lenv_ptr global_with_sum() {
    lenv_ptr env{lenv_new()};
    lval_ptr name{sym("+")};
    lval_ptr fn{lval_builtin(builtin_sum, "+")};
    // lenv_put copies both name and function, so the local owners can free theirs on return.
    lenv_put(env.get(), name.get(), fn.get());
    return env;
}

TEST(LvalCall, LambdaBindsParametersAndEvaluatesBody) {
    struct call_case {
        const char* name;
        lval* (*make)();
        lval* (*args)();
        const char* result;
    };
    // With 3 and 4 for x and y the body (+ x y) gives 7, and a third argument changes nothing. The
    // variadic lambda called with 1, 2, 3 binds x to 1 and & to {2 3}; with 1 alone, & is the
    // empty list rather than unbound.
    const call_case cases[] = {
        {"two arguments",
         lambda_x_y_sum,                                            +[] {
             return s({num(3), num(4)});
         },                                                              "7"    },
        {"extra argument ignored",
         lambda_x_y_sum,                                            +[] {
             return s({num(3), num(4), num(100)});
         },                                                              "7"    },
        {"no parameters",
         +[] {
             return lval_lambda(q({}), s({sym("+"), num(1), num(2)}));
         },                                                         +[] { return s({num(9)}); },
         "3"                                                                                            },
        {"variadic, extras",
         variadic_lambda,                                           +[] {
             return s({num(1), num(2), num(3)});
         },                                                             "{2 3}"},
        {"variadic, none",         variadic_lambda,                 +[] { return s({num(1)}); }, "{}"   },
        {"body yields a list",
         +[] { return lval_lambda(q({sym("a")}), s({sym("a")})); },
         +[] {
             // The body (a) has a single element, so it evaluates to what a is bound to, the list
             // {5 b}. b is not bound anywhere and would give an error if the list were evaluated
             // again.
             return s({q({num(5), sym("b")})});
         },                                                                                      "{5 b}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new environment per row, declared before the lambda. The call leaves the lambda's
        // scope pointing at it, so it must be destroyed after the lambda.
        lenv_ptr env = global_with_sum();
        lval_ptr f{c.make()};
        lval_ptr result{lval_call(env.get(), f.get(), c.args())};
        const captured got = print(result.get());
        EXPECT_EQ(got.out, c.result);
        EXPECT_EQ(got.err, "");
        // The call links the lambda's scope to the caller's environment, and that link is still
        // there once the call has returned.
        EXPECT_EQ(f->fun->scope->parent, env.get());
    }
}

TEST(LvalCall, ParametersAreBoundInTheLambdasScope) {
    lenv_ptr env = global_with_sum();
    lval_ptr f{variadic_lambda()};
    lval_ptr result{lval_call(env.get(), f.get(), s({num(1), num(2)}))};
    // Called directly through lval_call, the lambda keeps the bindings of the call in its own
    // scope, where they can be read afterwards.
    lenv* scope = f->fun->scope;
    ASSERT_EQ(scope->binding_count, 2u);
    // Bindings are sorted by name: '&' is 38 and 'x' is 120, so the rest list comes first although
    // x was the first parameter.
    EXPECT_STREQ(scope->bindings[0]->name, "&");
    EXPECT_EQ(out_of(scope->bindings[0]->value), "{2}");
    EXPECT_STREQ(scope->bindings[1]->name, "x");
    EXPECT_EQ(out_of(scope->bindings[1]->value), "1");
    EXPECT_EQ(env->binding_count, 1u); // the caller's environment is untouched
}

TEST(LvalCall, FreeNamesResolveInTheCallersEnvironment) {
    // x is 1 globally, f is a lambda of y returning (+ x y), g is a lambda of x returning (f 10):
    // g 5 gives 15, because f finds x in g's call.
    lenv_ptr env = global_with_sum();
    lval_ptr x{sym("x")};
    lval_ptr one{num(1)};
    lenv_put(env.get(), x.get(), one.get());
    lval_ptr f_name{sym("f")};
    // x is free in f: it is neither a parameter nor bound in f's scope, so its value depends on
    // who calls.
    lval_ptr f{lval_lambda(q({sym("y")}), s({sym("+"), sym("x"), sym("y")}))};
    lenv_put(env.get(), f_name.get(), f.get());
    lval_ptr g{lval_lambda(q({sym("x")}), s({sym("f"), num(10)}))};

    lval_ptr result{lval_call(env.get(), g.get(), s({num(5)}))};
    // f sees the x of g's call, so the sum is 5 + 10. Taking x from the global environment would
    // give 1 + 10, that is 11.
    EXPECT_EQ(out_of(result.get()), "15");
    lval_ptr global_x{lenv_get(env.get(), x.get())};
    // g's parameter x lived in g's scope, so the global x must still be 1.
    EXPECT_EQ(global_x->number, 1);
}

// ---- sharing: a changed copy never shows in the original ---------------------------------------

TEST(Sharing, AListSharedIsCopiedBeforeItChanges) {
    lval_ptr original{q({num(1), q({num(2), num(3)}), lval_str("text")})};
    // lval_ref gives a second list value that uses the same item array. Both must be deleted, and
    // the array stays until neither needs it.
    lval_ptr shared{lval_ref(original.get())};
    EXPECT_EQ(shared->items, original->items); // no copy yet
    ASSERT_NE(shared->share, nullptr);
    // Both lists point at one shared record. A null share, as seen further down, means the array
    // belongs to a single list.
    EXPECT_EQ(shared->share, original->share);

    // The first change gives this list an array of its own, and the original keeps the old one.
    // Adding 4 and removing the 1 turns {1 {2 3} "text"} into {{2 3} "text" 4}.
    lval_add(shared.get(), num(4));
    lval_delete(lval_pop(shared.get(), 0));
    EXPECT_EQ(shared->share, nullptr); // its own now
    EXPECT_EQ(out_of(original.get()), "{1 {2 3} \"text\"}");
    EXPECT_EQ(out_of(shared.get()), "{{2 3} \"text\" 4}");

    // An item taken out to be changed is the changer's own as well.
    lval_own(shared->items[0]);
    lval_delete(lval_pop(shared->items[0], 0));
    // The text is written without taking ownership first, which works because a string's text is
    // not shared between values.
    shared->items[1]->text[0] = 'T';
    EXPECT_EQ(out_of(original.get()), "{1 {2 3} \"text\"}");
    EXPECT_EQ(out_of(shared.get()), "{{3} \"Text\" 4}");
}

TEST(Sharing, SlicesShareTheirItemsAndJoinsCopyThem) {
    lval_ptr original{q({num(1), num(2), num(3)})};
    // Starts at index 1 and takes 2 items. No items are copied: the slice's array pointer is
    // simply one further along in the original's array.
    lval_ptr tail{lval_slice(original.get(), 1, 2)};
    EXPECT_EQ(tail->items, original->items + 1);
    EXPECT_EQ(out_of(tail.get()), "{2 3}");
    // lval_join uses up its arguments, so it is given references and the two lists stay with their
    // owners.
    lval_ptr joined{lval_join(lval_ref(tail.get()), lval_ref(original.get()))};
    EXPECT_EQ(out_of(joined.get()), "{2 3 1 2 3}");
    // This write goes straight into an item without lval_own, so the join must have made copies of
    // both lists' items. Otherwise the 2 would change in the tail and in the original.
    joined->items[0]->number = 9; // the join's own items
    EXPECT_EQ(out_of(original.get()), "{1 2 3}");
    EXPECT_EQ(out_of(tail.get()), "{2 3}");
    original.reset(); // the slice keeps what it sees alive
    EXPECT_EQ(out_of(tail.get()), "{2 3}");
    // Starting at the end with no items is allowed. An empty slice has nothing to keep alive, so
    // it holds neither an array nor a share.
    lval_ptr empty{lval_slice(tail.get(), 2, 0)};
    EXPECT_EQ(empty->items, nullptr);
    EXPECT_EQ(empty->share, nullptr);
}

// Room made in x (lval_list_room) filled with the numbers given, front first.
void grow(lval* x, std::initializer_list<double> front, std::initializer_list<double> back) {
    const auto f = static_cast<std::int32_t>(front.size());
    const auto b = static_cast<std::int32_t>(back.size());
    // On failure this ends grow alone, before any slot is written.
    ASSERT_TRUE(lval_list_room(x, f, b));
    std::int32_t k = 0;
    for (const double n : front) {
        // The new front slots come first in the list, so they are filled from index 0. No slot may
        // be read before it has been given a value.
        x->items[k++] = num(n);
    }
    // The count already includes the new slots. For {1 2} with one slot added at the back it is 3,
    // so filling starts at index 2.
    k = x->count - b;
    for (const double n : back) {
        x->items[k++] = num(n);
    }
}

TEST(Sharing, AListGrowsInPlaceOnlyWhereNoOtherListSees) {
    lval_ptr original{q({num(1), num(2)})}; // built by lval_add: room for more after its items
    lval_ptr longer{lval_ref(original.get())};
    grow(longer.get(), {}, {3});
    EXPECT_EQ(longer->items, original->items); // in place
    // original still sees just its two items, but longer has put a 3 in the slot right after them.
    // Writing 4 there would change what longer sees.
    lval_ptr other{lval_ref(original.get())};
    grow(other.get(), {}, {4}); // the slot after 2 is taken: a copy
    EXPECT_NE(other->items, original->items);
    EXPECT_EQ(out_of(original.get()), "{1 2}");
    EXPECT_EQ(out_of(longer.get()), "{1 2 3}");
    EXPECT_EQ(out_of(other.get()), "{1 2 4}");

    // Before the items: a copy with room in front first, then in place.
    lval_ptr front{lval_ref(longer.get())};
    grow(front.get(), {0}, {});
    lval_ptr further{lval_ref(front.get())};
    grow(further.get(), {-2, -1}, {});
    // In place, two more slots were taken in front of the same array, so further starts two items
    // before front, and the item at its index 2 is front's 0.
    EXPECT_EQ(further->items + 2, front->items);
    lval_ptr again{lval_ref(front.get())};
    grow(again.get(), {9}, {}); // the slot before 0 is taken
    EXPECT_EQ(out_of(front.get()), "{0 1 2 3}");
    EXPECT_EQ(out_of(further.get()), "{-2 -1 0 1 2 3}");
    EXPECT_EQ(out_of(again.get()), "{9 0 1 2 3}");

    // Room taken back before it was filled leaves the list as it was, still able to grow.
    lval_ptr both{lval_ref(further.get())};
    // The five new slots are empty until filled, so the list must not be printed or copied in this
    // state. The way back is lval_list_unroom with the same two numbers.
    ASSERT_TRUE(lval_list_room(both.get(), 2, 3));
    lval_list_unroom(both.get(), 2, 3);
    EXPECT_EQ(out_of(both.get()), "{-2 -1 0 1 2 3}");
    // Growing at both ends at once: from six items to eight, with -3 in front and 4 behind.
    grow(both.get(), {-3}, {4});
    EXPECT_EQ(out_of(both.get()), "{-3 -2 -1 0 1 2 3 4}");

    // Each holder goes on seeing its own, whatever the others let go of first.
    original.reset();
    front.reset();
    EXPECT_EQ(out_of(longer.get()), "{1 2 3}");
    EXPECT_EQ(out_of(further.get()), "{-2 -1 0 1 2 3}");
    lval_detach(both.get()); // its own array, without the slots the others see
    EXPECT_EQ(both->share, nullptr);
    EXPECT_EQ(out_of(both.get()), "{-3 -2 -1 0 1 2 3 4}");
    // Detaching both must not take anything away from a list that was copied out earlier.
    EXPECT_EQ(out_of(again.get()), "{9 0 1 2 3}");
}

TEST(Sharing, AChainOfListsAMillionDeepIsDeletedInConstantStack) {
    lval* chain = q({});
    for (int k = 0; k < 1000000; ++k) {
        // Each new list holds a number and the whole chain so far, so the nesting is one level per
        // step. A delete that called itself for every level would need a million stack frames.
        chain = q({num(k), chain});
    }
    // Refers to the outermost list alone. Deleting chain next must then free that one list value
    // and leave the items in place.
    lval_ptr shared{lval_ref(chain)};
    lval_delete(chain); // the items stay with the list that shares them
    EXPECT_EQ(shared->count, 2);
    // The outermost list was made last, with k equal to 999999.
    EXPECT_EQ(shared->items[0]->number, 999999);
    shared.reset(); // on the test's own stack, of a few megabytes
}

// Values nested far deeper than a small thread's stack would hold a call per level: lists
// nested first, last and in the middle of their lists, lambdas nested in bodies, and closures
// each holding the one before in its scope.
TEST(DeepValues, AreCopiedComparedDetachedPrintedAndDeletedInConstantStack) {
    constexpr int depth = 100000;
    struct shape {
        const char* name;
        // Puts the value so far inside a new one, taking it over, and returns the new outermost
        // value. Some shapes do not use k.
        lval* (*wrap)(lval* inner, int k);
        // Just the beginning is compared, as the whole text has at least one character per level
        // for all shapes but the closure.
        std::string printed_start;
    };
    // The shapes differ in where the nested value sits, so a solution that handles just the last
    // item without recursion would fail on the first two. Lambdas go through the body and closures
    // through a binding in the scope.
    const shape shapes[] = {
        {"first",
         [](lval* x,            int k) {
             return q({x, num(k)});
         },                                                      "{{{{"                    },
        {"middle",
         [](lval* x,            int) {
             return s({sym("a"), x, lval_str("b")});
         },                                                      "(a (a (a "               },
        {"last",    [](lval* x, int) { return q({x}); },                             "{{{{"                    },
        {"lambda",
         [](lval* x,            int) { return lval_lambda(q({sym("x")}), q({x})); },
         "(<lambda> {x} {(<lambda> {x} {"                                                                      },
        {"closure",
         [](lval* x,            int) {
             lval* f = lambda_x_y_sum();
             lval_ptr name{sym("f")};
             // Hands the value over without copying it. Copying the growing chain at every step
             // would make building it quadratic in the depth.
             lenv_put_owned(f->fun->scope, name.get(), x);
             return f;
         },                                                      "(<lambda> {x y} (+ x y))"},
    };
    for (const shape& sh : shapes) {
        SCOPED_TRACE(sh.name);
        // The innermost value is the number 0, and no shape puts another number on the path down
        // to it, so the walk below can stop at the first number.
        lval* v = num(0);
        for (int k = 0; k < depth; ++k) {
            v = sh.wrap(v, k);
        }
        lval_ptr original{v};
        std::string printed;
        bool same = false;
        bool differs = false;
        // The work runs on a small stack, where a call per level would overflow. Results are
        // carried out in local variables and checked after it has finished.
        ASSERT_TRUE(on_small_stack([&] {
            lval_ptr copy{lval_copy(original.get())};
            same = lval_equal(copy.get(), original.get()) != 0;
            lval_ptr shared{lval_ref(original.get())};
            // Gives shared a full set of values of its own at all levels, again without recursion.
            // The copy taken next is made from that result.
            lval_detach(shared.get());
            lval_ptr changed{lval_copy(shared.get())};
            lval* innermost = changed.get();
            // Follows the nested value down: the second item of (a x "b"), the first item of a
            // list in braces, the first binding of a closure's scope or the first item of a
            // lambda's body.
            while (innermost->kind != kind_numeric) {
                innermost = innermost->kind != kind_function
                                ? innermost->items[innermost->kind == kind_s_expression ? 1 : 0]
                                : (innermost->fun->scope->binding_count > 0
                                       ? innermost->fun->scope->bindings[0]->value
                                       : innermost->fun->body->items[0]);
            }
            // The change is at the very bottom, so lval_equal can notice it only by getting
            // through all the levels.
            innermost->number = 1;
            differs = lval_equal(changed.get(), original.get()) == 0;
            printed = capture_stdout([&] { lval_print(copy.get()); });
        }));
        EXPECT_TRUE(same);
        EXPECT_EQ(differs, std::string(sh.name) != "closure"); // a scope is not compared
        EXPECT_EQ(printed.substr(0, sh.printed_start.size()), sh.printed_start);
        if (std::string(sh.name) != "closure") {
            // Proof that printing reached far down and did not stop early. A closure is left out
            // because its scope, where the nesting is, is not printed.
            EXPECT_GT(printed.size(), std::size_t{depth});
        }
        // Deleting the original gets the small stack too. Left to the end of the loop body, it
        // would run on the test's larger one.
        ASSERT_TRUE(on_small_stack([&] { original.reset(); }));
    }
}

TEST(Sharing, AStringCopyHasItsOwnText) {
    lval_ptr original{lval_str("abc")};
    lval_ptr shared{lval_ref(original.get())};
    // Unlike lists, a string gets its own text at once from lval_ref, so its characters can be
    // changed without asking for ownership.
    ASSERT_NE(shared->text, original->text);
    shared->text[0] = 'X';
    EXPECT_STREQ(original->text, "abc");
}

TEST(Sharing, ALambdaSharedKeepsItsScopeWhenTheCopyIsCalled) {
    lenv_ptr env{lenv_new()};
    lval_ptr original{lambda_x_y_sum()};
    lval_ptr one{num(1)};
    lval_ptr z{sym("z")};
    // A binding made before sharing, so the scope has content that the copy must bring along.
    lenv_put(original->fun->scope, z.get(), one.get());
    lval_ptr shared{lval_ref(original.get())};
    EXPECT_EQ(shared->fun, original->fun);
    lval_ptr plus{sym("+")};
    lval_ptr sum{lval_builtin(builtin_sum, "+")};
    lenv_put(env.get(), plus.get(), sum.get());
    // Calling binds parameters in the lambda's scope, which is a change. The lambda therefore
    // stops sharing first and then works on a scope of its own.
    lval_ptr result{lval_call(env.get(), shared.get(), s({num(3), num(4)}))};
    EXPECT_EQ(out_of(result.get()), "7");
    // The call bound x and y in the copy's scope, not in the original's.
    EXPECT_NE(shared->fun, original->fun);
    // z came along with the copied scope, and x and y were added by the call, which makes three.
    // The original still has z alone.
    EXPECT_EQ(shared->fun->scope->binding_count, 3u);
    EXPECT_EQ(original->fun->scope->binding_count, 1u);
    EXPECT_EQ(original->fun->scope->parent, nullptr);
}

TEST(Sharing, AnEnvironmentCopyChangesApartFromItsOriginal) {
    lenv_ptr original{lenv_new()};
    lval_ptr x{sym("x")};
    lval_ptr list{q({num(1), num(2)})};
    // The binding shares its items with list, so three holders see the same items once the
    // environment has been copied.
    lenv_put_owned(original.get(), x.get(), lval_ref(list.get()));
    lenv_ptr copy{lenv_copy(original.get())};
    // lenv_search gives the binding itself, not a copy as lenv_get does, so a change through this
    // pointer is a change in the environment.
    lval* in_copy = lenv_search(copy.get(), "x")->value;
    // Must come before the change. The list may still share its items with the original
    // environment and with list, and lval_own gives it items of its own.
    lval_own(in_copy);
    lval_add(in_copy, num(3));
    lval_ptr y{sym("y")};
    lval_ptr five{num(5)};
    lenv_put(copy.get(), y.get(), five.get());
    EXPECT_EQ(out_of(lenv_search(original.get(), "x")->value), "{1 2}");
    EXPECT_EQ(out_of(in_copy), "{1 2 3}");
    EXPECT_EQ(lenv_search(original.get(), "y"), nullptr);
    EXPECT_EQ(out_of(list.get()), "{1 2}");
}

TEST(Sharing, WhatLeavesEvaluationSharesNothing) {
    lval_ptr inner{q({num(2)})};
    // A shared list inside a list that is shared in turn, so detaching has to work on both levels.
    lval_ptr v{q({lval_ref(inner.get()), lval_str("s")})};
    lval_ptr shared{lval_ref(v.get())};
    lval_detach(shared.get());
    EXPECT_EQ(shared->share, nullptr);
    // The nested list must be detached as well. Detaching just the outer array would leave the
    // inner items in common with inner and v.
    EXPECT_EQ(shared->items[0]->share, nullptr);
    EXPECT_NE(shared->items, v->items);
    // Written directly, two levels down. Both v and inner must go on showing 2.
    shared->items[0]->items[0]->number = 7;
    EXPECT_EQ(out_of(v.get()), "{{2} \"s\"}");
    EXPECT_EQ(out_of(inner.get()), "{2}");
}

} // namespace
