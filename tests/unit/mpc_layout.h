/* The size of every record of mpc.h and the offset of each field, as one list that a C and a C++
 * translation unit both expand, so the test sees the two languages lay the records out alike. */
#pragma once

/* Expands to one SIZE call per type and one FIELD call per listed member, using whichever two
   macros the includer passes in. Nothing separates the calls, so each passed macro must supply its
   own comma or semicolon: with SIZE(t) as "sizeof(t)," and FIELD(t, f) as "offsetof(t, f)," the
   list becomes the body of an array initialiser. Row order fixes each value's position, so two
   expansions can be compared index by index only if both use this same list. A type with a SIZE
   row alone, such as mpc_result, yields no offsets. The types must be complete where the macro is
   expanded, because this header includes nothing itself. */
#define MPC_LAYOUT(SIZE, FIELD)                                                                    \
    SIZE(struct mpc_state)                                                                         \
    FIELD(struct mpc_state, pos)                                                                   \
    FIELD(struct mpc_state, row)                                                                   \
    FIELD(struct mpc_state, col)                                                                   \
    FIELD(struct mpc_state, at_end)                                                                \
    SIZE(mpc_input)                                                                                \
    FIELD(mpc_input, type)                                                                         \
    FIELD(mpc_input, filename)                                                                     \
    FIELD(mpc_input, state)                                                                        \
    FIELD(mpc_input, string)                                                                       \
    FIELD(mpc_input, buffer)                                                                       \
    FIELD(mpc_input, file)                                                                         \
    FIELD(mpc_input, suppress)                                                                     \
    FIELD(mpc_input, backtrack)                                                                    \
    FIELD(mpc_input, mark_capacity)                                                                \
    FIELD(mpc_input, mark_count)                                                                   \
    FIELD(mpc_input, marks)                                                                        \
    FIELD(mpc_input, mark_lasts)                                                                   \
    FIELD(mpc_input, last)                                                                         \
    FIELD(mpc_input, pool_next)                                                                    \
    FIELD(mpc_input, pool_used)                                                                    \
    FIELD(mpc_input, pool)                                                                         \
    SIZE(mpc_err)                                                                                  \
    FIELD(mpc_err, state)                                                                          \
    FIELD(mpc_err, expected_count)                                                                 \
    FIELD(mpc_err, filename)                                                                       \
    FIELD(mpc_err, failure)                                                                        \
    FIELD(mpc_err, expected)                                                                       \
    FIELD(mpc_err, received)                                                                       \
    SIZE(mpc_result)                                                                               \
    SIZE(mpc_parser)                                                                               \
    FIELD(mpc_parser, name)                                                                        \
    FIELD(mpc_parser, data)                                                                        \
    FIELD(mpc_parser, type)                                                                        \
    FIELD(mpc_parser, retained)                                                                    \
    SIZE(mpc_pdata)                                                                                \
    SIZE(mpc_data_fail)                                                                            \
    SIZE(mpc_data_lift)                                                                            \
    FIELD(mpc_data_lift, value)                                                                    \
    SIZE(mpc_data_expect)                                                                          \
    FIELD(mpc_data_expect, expected)                                                               \
    SIZE(mpc_data_anchor)                                                                          \
    SIZE(mpc_data_char)                                                                            \
    SIZE(mpc_data_range)                                                                           \
    FIELD(mpc_data_range, hi)                                                                      \
    SIZE(mpc_data_text)                                                                            \
    SIZE(mpc_data_satisfy)                                                                         \
    SIZE(mpc_data_apply)                                                                           \
    FIELD(mpc_data_apply, apply)                                                                   \
    SIZE(mpc_data_apply_to)                                                                        \
    FIELD(mpc_data_apply_to, apply_to)                                                             \
    FIELD(mpc_data_apply_to, apply_data)                                                           \
    SIZE(mpc_data_predictive)                                                                      \
    SIZE(mpc_data_not)                                                                             \
    FIELD(mpc_data_not, dtor)                                                                      \
    FIELD(mpc_data_not, ctor)                                                                      \
    SIZE(mpc_data_repeat)                                                                          \
    FIELD(mpc_data_repeat, fold)                                                                   \
    FIELD(mpc_data_repeat, parser)                                                                 \
    FIELD(mpc_data_repeat, dtor)                                                                   \
    SIZE(mpc_data_or)                                                                              \
    FIELD(mpc_data_or, parsers)                                                                    \
    SIZE(mpc_data_and)                                                                             \
    FIELD(mpc_data_and, fold)                                                                      \
    FIELD(mpc_data_and, parsers)                                                                   \
    FIELD(mpc_data_and, dtors)                                                                     \
    SIZE(mpc_data_check)                                                                           \
    FIELD(mpc_data_check, dtor)                                                                    \
    FIELD(mpc_data_check, check)                                                                   \
    FIELD(mpc_data_check, message)                                                                 \
    SIZE(mpc_data_check_with)                                                                      \
    FIELD(mpc_data_check_with, check)                                                              \
    FIELD(mpc_data_check_with, check_data)                                                         \
    FIELD(mpc_data_check_with, message)                                                            \
    SIZE(mpc_ast)                                                                                  \
    FIELD(mpc_ast, tag)                                                                            \
    FIELD(mpc_ast, contents)                                                                       \
    FIELD(mpc_ast, state)                                                                          \
    FIELD(mpc_ast, child_count)                                                                    \
    FIELD(mpc_ast, children)                                                                       \
    SIZE(mpc_ast_cursor)                                                                           \
    FIELD(mpc_ast_cursor, node)                                                                    \
    FIELD(mpc_ast_cursor, parent)                                                                  \
    FIELD(mpc_ast_cursor, next_child)                                                              \
    FIELD(mpc_ast_cursor, order)                                                                   \
    SIZE(mpca_context)                                                                             \
    FIELD(mpca_context, pending)                                                                   \
    FIELD(mpca_context, taken_count)                                                               \
    FIELD(mpca_context, taken)                                                                     \
    FIELD(mpca_context, flags)                                                                     \
    SIZE(mpc_kind)                                                                                 \
    SIZE(mpc_ast_order)                                                                            \
    SIZE(mpca_problem)                                                                             \
    FIELD(mpca_problem, kind)                                                                      \
    FIELD(mpca_problem, rule)                                                                      \
    FIELD(mpca_problem, row)                                                                       \
    FIELD(mpca_problem, col)                                                                       \
    FIELD(mpca_problem, message)                                                                   \
    SIZE(mpca_problems)                                                                            \
    FIELD(mpca_problems, count)                                                                    \
    FIELD(mpca_problems, problems)
