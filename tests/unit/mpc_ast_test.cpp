/*
 * Exercises the syntax-tree half of the parser library from the bottom up: single nodes and their
 * tags, child lookup, comparison, printing and cursor walks, then the fold that joins sibling
 * results, then the parser combinators that call it. Small helpers build trees and turn them into
 * text, so that most checks compare one string and cover shape, tags and positions together. Two
 * tests work by comparison instead: the fold against a plain model of its rule, and a grammar
 * against a twin with a different destructor. Ownership matters throughout, because a fold
 * consumes its nodes, whereas printing and walking leave them with the caller.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "mpc_internal.h"
#include "raii.h"
#include "same_runs.h"
#include "trees.h"

namespace {

// Positions are stored from zero but printed from one, so a leaf left at the defaults shows up as
// 1:1 in the expected texts below.
mpc_ast* leaf(const char* tag, const char* contents, long pos = 0, long row = 0, long col = 0) {
    return mpc_ast_state(mpc_ast_new(tag, contents), {pos, row, col, 0});
}

// Captures standard output, since that is where mpc_ast_print writes. The tree stays with the
// caller and can be printed again.
std::string printed(mpc_ast* a) {
    return capture_stdout([&] { mpc_ast_print(a); });
}

// Lists a walk by contents, falling back to the tag where the contents are empty, which is how
// inner nodes made by mpc_ast_build get a readable name. A leaf tagged "t" holding "A1" is listed
// as "A1", its parent as "A".
std::vector<std::string> walk(mpc_ast* a, mpc_ast_order order) {
    std::vector<std::string> seen;
    mpc_ast_cursor* cur = mpc_ast_traverse_start(a, order);
    while (mpc_ast* n = mpc_ast_traverse_next(&cur)) {
        seen.emplace_back(n->contents[0] != '\0' ? n->contents : n->tag);
    }
    // A walk run to its end must leave the cursor null, and asking again must stay harmless;
    // callers that drain a walk therefore have nothing to free.
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(mpc_ast_traverse_next(&cur), nullptr);
    return seen;
}

void expect_fresh(const struct mpc_state& s) {
    EXPECT_EQ(s.pos, 0);
    EXPECT_EQ(s.row, 0);
    EXPECT_EQ(s.col, 0);
    EXPECT_EQ(s.at_end, 0);
}

// Hands over the nodes but not the array, which belongs to the by-value vector. After the call a
// test may use only the returned tree, as the elements may have been absorbed into it or freed.
mpc_val* run_fold(std::vector<mpc_ast*> xs) {
    return mpcf_fold_ast(static_cast<int>(xs.size()), reinterpret_cast<mpc_val**>(xs.data()));
}

} // namespace

TEST(AstNode, NewCopiesTextsAndStartsFresh) {
    char tag[] = "number";
    char contents[] = "42";
    ast_ptr a{mpc_ast_new(tag, contents)};
    // Overwriting both buffers after the call proves that the node holds its own copies; a stored
    // pointer would read back "Xumber" and "X2".
    tag[0] = 'X';
    contents[0] = 'X';
    EXPECT_STREQ(a->tag, "number");
    EXPECT_STREQ(a->contents, "42");
    expect_fresh(a->state);
    EXPECT_EQ(a->child_count, 0);
    EXPECT_EQ(a->children, nullptr);
}

TEST(AstNode, BuildAppendsChildrenInOrder) {
    // The third child has no contents, so it prints as its tag and a space without position or
    // quotes; that form tells inner and empty nodes from leaves in the expected texts.
    ast_ptr r{mpc_ast_build(3, "list|>", leaf("a", "1"), leaf("b", "2"), mpc_ast_build(0, "c"))};
    EXPECT_EQ(printed(r.get()), "list|> \n  a:1:1 '1'\n  b:1:1 '2'\n  c \n");
}

// One edit of a tag: the node starts with the tag in start, the editor chosen by op is called with
// arg, and the tag must then equal result.
struct tag_case {
    const char* start;
    const char* op; // "add", "root" or "set"
    const char* arg;
    const char* result;
};

// "add" puts arg and a '|' in front even when arg is empty, hence "|regex". "root" puts arg in
// front without its last character: "expr|>" gives "expr|" and so "expr|s_expr|>", while ">" and
// "" add nothing. "set" replaces the whole tag.
constexpr tag_case tag_cases[] = {
    {"regex",        "add",  "number", "number|regex"     },
    {"number|regex", "add",  "expr",   "expr|number|regex"},
    {"regex",        "add",  "",       "|regex"           },
    {"s_expr|>",     "root", "expr|>", "expr|s_expr|>"    },
    {"s_expr|>",     "root", ">",      "s_expr|>"         },
    {"s_expr|>",     "root", "",       "s_expr|>"         },
    {"expr|number",  "set",  "char",   "char"             },
    {"",             "set",  "string", "string"           },
};

TEST(AstNode, TagEditing) {
    for (const auto& c : tag_cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.start + " " + c.arg);
        ast_ptr a{mpc_ast_new(c.start, "x")};
        mpc_ast* r = nullptr;
        if (std::strcmp(c.op, "add") == 0) {
            r = mpc_ast_add_tag(a.get(), c.arg);
        } else if (std::strcmp(c.op, "root") == 0) {
            r = mpc_ast_add_root_tag(a.get(), c.arg);
        } else {
            r = mpc_ast_tag(a.get(), c.arg);
        }
        // The editors work in place and return the node they were given, which is what lets calls
        // be nested; the contents must come through untouched.
        EXPECT_EQ(r, a.get());
        EXPECT_STREQ(a->tag, c.result);
        EXPECT_STREQ(a->contents, "x");
    }
}

// A tag grows in its own block while it fits and moves when it does not; every edit, short or
// long, and one whose text is taken from the tag being edited, gives the same text.
TEST(AstNode, TagEditingWhatEverTheLength) {
    const std::string long_rule(300, 'r');
    ast_ptr a{mpc_ast_new("", "x")};
    std::string expected;
    // Each round adds 5 characters for "rule|" and 301 for the long rule, so the tag reaches 1224
    // after four rounds. Mixing short and long additions checks growth from several starting
    // sizes.
    for (int k = 0; k < 4; k++) {
        mpc_ast_add_tag(a.get(), "rule");
        expected = expected.empty() ? "rule|" : "rule|" + expected;
        mpc_ast_add_tag(a.get(), long_rule.c_str());
        expected = long_rule + "|" + expected;
        ASSERT_STREQ(a->tag, expected.c_str());
    }
    // Shrinking to a short tag and growing again checks that a tag already enlarged can still be
    // replaced in both directions.
    mpc_ast_tag(a.get(), "short");
    EXPECT_STREQ(a->tag, "short");
    mpc_ast_tag(a.get(), long_rule.c_str());
    EXPECT_STREQ(a->tag, long_rule.c_str());

    ast_ptr b{mpc_ast_new("expr|number", "1")};
    // From here the argument points into the tag being edited, so an editor that moved or
    // overwrote the text before reading its argument would produce garbage or read freed memory.
    mpc_ast_add_tag(b.get(), b->tag);
    EXPECT_STREQ(b->tag, "expr|number|expr|number");
    // The tag is now 23 characters long and offset 18 falls on the 'u' of the last "number", so
    // "umber" is put in front.
    mpc_ast_add_tag(b.get(), b->tag + 18);
    EXPECT_STREQ(b->tag, "umber|expr|number|expr|number");
    // In the 29-character tag offset 23 starts the last "number"; the root form drops its final
    // character, so "numbe" is joined straight onto "umber" with no '|' between them.
    mpc_ast_add_root_tag(b.get(), b->tag + 23);
    EXPECT_STREQ(b->tag, "numbeumber|expr|number|expr|number");
    // Source and destination overlap here: the tag is replaced by its own tail from offset 5,
    // which cuts "numbe" off again. The call after it sets the tag to itself, which must change
    // nothing.
    mpc_ast_tag(b.get(), b->tag + 5);
    EXPECT_STREQ(b->tag, "umber|expr|number|expr|number");
    mpc_ast_tag(b.get(), b->tag);
    EXPECT_STREQ(b->tag, "umber|expr|number|expr|number");
}

// An optional or empty match yields a null tree, so the editors must accept null and return it for
// a combinator to pass on. Deleting null is likewise a no-op.
TEST(AstNode, NullPassesThroughTheEditors) {
    EXPECT_EQ(mpc_ast_add_tag(nullptr, "x"), nullptr);
    EXPECT_EQ(mpc_ast_add_root_tag(nullptr, "x>"), nullptr);
    EXPECT_EQ(mpc_ast_add_root(nullptr), nullptr);
    EXPECT_EQ(mpc_ast_state(nullptr, {1, 2, 3, 0}), nullptr);
    mpc_ast_delete(nullptr);
}

// A leaf and a node with one child come back as the same pointer; from two children on, a new ">"
// node is put above. This is why the number of children decides whether mpca_root adds a level.
TEST(AstNode, AddRootWrapsOnlyNodesWithSeveralChildren) {
    ast_ptr l{leaf("a", "1", 4, 1, 2)};
    EXPECT_EQ(mpc_ast_add_root(l.get()), l.get());

    ast_ptr one{mpc_ast_build(1, "x|>", leaf("a", "1"))};
    EXPECT_EQ(mpc_ast_add_root(one.get()), one.get());

    // Held as a raw pointer because the wrapper becomes its owner; a second ast_ptr on it would
    // delete it twice.
    mpc_ast* two = mpc_ast_build(2, "y|>", leaf("a", "1"), leaf("b", "2"));
    two->state = {5, 1, 1, 0};
    ast_ptr r{mpc_ast_add_root(two)};
    ASSERT_NE(r.get(), two);
    ASSERT_EQ(r->child_count, 1);
    EXPECT_EQ(r->children[0], two);
    // The wrapper starts at position zero even though the node beneath it was given 5, 1, 1:
    // adding a root doesn't carry the position up.
    expect_fresh(r->state);
    EXPECT_EQ(printed(r.get()), "> \n  y|> \n    a:1:1 '1'\n    b:1:1 '2'\n");
}

TEST(AstNode, StateIsSetWhole) {
    ast_ptr a{mpc_ast_new("t", "c")};
    EXPECT_EQ(mpc_ast_state(a.get(), {7, 2, 3, 1}), a.get());
    EXPECT_EQ(a->state.pos, 7);
    EXPECT_EQ(a->state.row, 2);
    EXPECT_EQ(a->state.col, 3);
    EXPECT_EQ(a->state.at_end, 1);
}

// A tag matches as a whole, so "expr" doesn't find "expr|number|regex". The bound is the first
// index looked at: "char" from 2 skips index 1 and finds 3. A negative bound acts like 0, and one
// at or past the child count of 4 finds nothing.
TEST(AstLookup, WholeTagsFromTheLowerBound) {
    ast_ptr r{mpc_ast_build(4,
                            ">",
                            leaf("expr|number|regex", "1"),
                            leaf("char", "("),
                            leaf("number", "2"),
                            leaf("char", ")"))};
    struct lookup_case {
        const char* tag;
        int lb;
        int index;
    };
    constexpr lookup_case cases[] = {
        {"char",              0,  1 },
        {"char",              2,  3 },
        {"char",              4,  -1},
        {"char",              9,  -1},
        {"char",              -3, 1 },
        {"number",            0,  2 },
        {"expr|number|regex", 0,  0 },
        {"expr",              0,  -1},
        {"",                  0,  -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " from " + std::to_string(c.lb));
        EXPECT_EQ(mpc_ast_get_index_lb(r.get(), c.tag, c.lb), c.index);
        mpc_ast* child = mpc_ast_get_child_lb(r.get(), c.tag, c.lb);
        EXPECT_EQ(child, c.index < 0 ? nullptr : r->children[c.index]);
        // The calls without a bound must agree with the bounded ones started at 0, so they are
        // compared on those rows alone.
        if (c.lb == 0) {
            EXPECT_EQ(mpc_ast_get_index(r.get(), c.tag), c.index);
            EXPECT_EQ(mpc_ast_get_child(r.get(), c.tag), child);
        }
    }
    // The lookup covers children and not the node itself: a childless node tagged "x" doesn't find
    // "x".
    ast_ptr empty{mpc_ast_new("x", "")};
    EXPECT_EQ(mpc_ast_get_index(empty.get(), "x"), -1);
    EXPECT_EQ(mpc_ast_get_child(empty.get(), "x"), nullptr);
}

TEST(AstEq, ComparesTagsContentsAndShapeButNotPositions) {
    // Builds the same tree each time, with positions shifted by pos; make(0) and make(10) differ
    // in nothing else, so their equality shows that positions are ignored.
    auto make = [](long pos) {
        return mpc_ast_build(2,
                             "s|>",
                             leaf("n|regex", "1", pos, 0, pos),
                             mpc_ast_build(1, "q|>", leaf("c", "x", pos + 1, 3, 4)));
    };
    ast_ptr a{make(0)};
    ast_ptr b{make(10)};
    EXPECT_EQ(mpc_ast_eq(a.get(), b.get()), 1);
    EXPECT_EQ(mpc_ast_eq(a.get(), a.get()), 1);

    ast_ptr other_tag{make(0)};
    mpc_ast_tag(other_tag->children[1]->children[0], "d");
    EXPECT_EQ(mpc_ast_eq(a.get(), other_tag.get()), 0);

    ast_ptr other_contents{make(0)};
    // Swaps the text by hand: the old one is freed first and the new one comes from calloc,
    // because deleting the tree will pass it to free. One zeroed byte is an empty string.
    std::free(other_contents->children[0]->contents);
    other_contents->children[0]->contents = static_cast<char*>(std::calloc(1, 1));
    EXPECT_EQ(mpc_ast_eq(a.get(), other_contents.get()), 0);

    ast_ptr more{make(0)};
    // The extra child sits one level down, after equal ones. Comparing both ways round catches a
    // loop that runs over the children of one side and never notices that the other has more.
    mpc_ast_add_child(more->children[1], leaf("c", "y"));
    EXPECT_EQ(mpc_ast_eq(a.get(), more.get()), 0);
    EXPECT_EQ(mpc_ast_eq(more.get(), a.get()), 0);
}

TEST(AstPrint, LayoutOfATree) {
    ast_ptr r{mpc_ast_build(3,
                            ">",
                            leaf("regex", "", 0, 0, 0),
                            mpc_ast_build(3,
                                          "expr|s_expr|>",
                                          leaf("char", "(", 0, 0, 0),
                                          leaf("expr|symbol|regex", "+", 1, 0, 1),
                                          leaf("expr|number|regex", "12", 3, 1, 9)),
                            leaf("regex", "a b\n%s", 9, 99, 0))};
    const std::string expected = "> \n"
                                 "  regex \n"
                                 "  expr|s_expr|> \n"
                                 "    char:1:1 '('\n"
                                 "    expr|symbol|regex:1:2 '+'\n"
                                 "    expr|number|regex:2:10 '12'\n"
                                 "  regex:100:1 'a b\n%s'\n";
    EXPECT_EQ(printed(r.get()), expected);

    // Printing to a given stream must match the standard-output form byte for byte. The file is
    // rewound before reading because the position is left at the end of what was written.
    std::FILE* f = std::tmpfile();
    mpc_ast_print_to(r.get(), f);
    std::rewind(f);
    std::string to_stream;
    for (int c; (c = std::fgetc(f)) != EOF;) {
        to_stream.push_back(static_cast<char>(c));
    }
    std::fclose(f);
    EXPECT_EQ(to_stream, expected);
}

// A null child prints as a bare NULL line at the left edge whatever its depth, here two levels
// down, and printing goes on with the next sibling.
TEST(AstPrint, NullNodesPrintWithoutIndentation) {
    EXPECT_EQ(printed(nullptr), "NULL\n");
    ast_ptr r{mpc_ast_build(2, "r", mpc_ast_build(1, "s", nullptr), leaf("t", "v"))};
    EXPECT_EQ(printed(r.get()), "r \n  s \nNULL\n  t:1:1 'v'\n");
}

TEST(AstWalk, SingleLeafOnceInBothOrders) {
    ast_ptr a{leaf("t", "x")};
    EXPECT_EQ(walk(a.get(), pre_order), std::vector<std::string>{"x"});
    EXPECT_EQ(walk(a.get(), post_order), std::vector<std::string>{"x"});
}

// Pre-order lists a node before its children and post-order after them, so R comes first in one
// and last in the other. B has a leaf followed by a subtree, which makes the walk climb back and
// descend again below the same parent.
TEST(AstWalk, PreAndPostOrder) {
    // R(A(A1), B(B1, B2(B21)), C)
    ast_ptr r{mpc_ast_build(
        3,
        "R",
        mpc_ast_build(1, "A", leaf("t", "A1")),
        mpc_ast_build(2, "B", leaf("t", "B1"), mpc_ast_build(1, "B2", leaf("t", "B21"))),
        leaf("t", "C"))};
    EXPECT_EQ(walk(r.get(), pre_order),
              (std::vector<std::string>{"R", "A", "A1", "B", "B1", "B2", "B21", "C"}));
    EXPECT_EQ(walk(r.get(), post_order),
              (std::vector<std::string>{"A1", "A", "B1", "B21", "B2", "B", "C", "R"}));

    ast_ptr small{mpc_ast_build(2, "R", mpc_ast_build(1, "A", leaf("t", "A1")), leaf("t", "B"))};
    EXPECT_EQ(walk(small.get(), pre_order), (std::vector<std::string>{"R", "A", "A1", "B"}));
    EXPECT_EQ(walk(small.get(), post_order), (std::vector<std::string>{"A1", "A", "B", "R"}));
}

TEST(AstWalk, CursorFramesFollowThePath) {
    ast_ptr r{mpc_ast_build(2, "R", mpc_ast_build(1, "A", leaf("t", "A1")), leaf("t", "B"))};
    // A cursor is a chain of frames from the current node up to the start. Post-order starts by
    // descending along first children, so the chain is A1, A, R before anything has been returned.
    mpc_ast_cursor* cur = mpc_ast_traverse_start(r.get(), post_order);
    ASSERT_NE(cur, nullptr);
    EXPECT_STREQ(cur->node->contents, "A1");
    ASSERT_NE(cur->parent, nullptr);
    EXPECT_STREQ(cur->parent->node->tag, "A");
    ASSERT_NE(cur->parent->parent, nullptr);
    EXPECT_EQ(cur->parent->parent->node, r.get());
    EXPECT_EQ(cur->parent->parent->parent, nullptr);
    EXPECT_EQ(cur->order, post_order);
    EXPECT_EQ(cur->next_child, 0);
    mpc_ast_traverse_free(&cur);
    EXPECT_EQ(cur, nullptr);

    // Pre-order begins with a single frame on the starting node, since that node is the first to
    // be returned.
    cur = mpc_ast_traverse_start(r.get(), pre_order);
    EXPECT_EQ(cur->node, r.get());
    EXPECT_EQ(cur->parent, nullptr);
    EXPECT_EQ(mpc_ast_traverse_next(&cur), r.get());
    EXPECT_EQ(mpc_ast_traverse_next(&cur), r->children[0]);
    // Stopping half-way frees every remaining frame.
    mpc_ast_traverse_free(&cur);
    // After an early stop the cursor is null, just as after a finished walk, so a further next
    // returns null and a second free does nothing.
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(mpc_ast_traverse_next(&cur), nullptr);
    mpc_ast_traverse_free(&cur);
}

// Null children, which mpc_ast_build keeps, are passed over by the walks and the lookups.
TEST(AstWalk, NullChildrenArePassedOver) {
    ast_ptr r{mpc_ast_build(4,
                            "R",
                            nullptr,
                            mpc_ast_build(3, "A", nullptr, leaf("t", "A1"), nullptr),
                            nullptr,
                            leaf("t", "B"))};
    // The nulls stand first, between and last among the children, so skipping is needed both when
    // descending and when moving to a sibling. The order is the same as for the tree without them.
    EXPECT_EQ(walk(r.get(), pre_order), (std::vector<std::string>{"R", "A", "A1", "B"}));
    EXPECT_EQ(walk(r.get(), post_order), (std::vector<std::string>{"A1", "A", "B", "R"}));
    ast_ptr empty{mpc_ast_build(2, "E", nullptr, nullptr)};
    EXPECT_EQ(walk(empty.get(), pre_order), std::vector<std::string>{"E"});
    EXPECT_EQ(walk(empty.get(), post_order), std::vector<std::string>{"E"});
    // Skipped children still count in the index: the leaf tagged "t" is found at 3, its real place
    // in the array.
    EXPECT_EQ(mpc_ast_get_index(r.get(), "t"), 3);
    EXPECT_EQ(mpc_ast_get_child(r.get(), "A"), r->children[1]);
    EXPECT_EQ(mpc_ast_get_child_lb(empty.get(), "E", 0), nullptr);
}

TEST(AstWalk, UnknownOrderYieldsNothing) {
    ast_ptr r{mpc_ast_build(1, "R", leaf("t", "x"))};
    // An order value that is neither of the two still gives a cursor, but next returns null
    // without moving or freeing it. Ending the loop isn't enough in this case: the frames remain
    // until mpc_ast_traverse_free is called.
    mpc_ast_cursor* cur = mpc_ast_traverse_start(r.get(), static_cast<mpc_ast_order>(7));
    ASSERT_NE(cur, nullptr);
    mpc_ast_cursor* before = cur;
    EXPECT_EQ(mpc_ast_traverse_next(&cur), nullptr);
    EXPECT_EQ(cur, before);
    mpc_ast_traverse_free(&cur);
    EXPECT_EQ(cur, nullptr);
}

// A null tree gives a null cursor, the same state as a walk that has ended, so callers need no
// separate test for an empty tree.
TEST(AstWalk, NullStartIsAnEndedWalk) {
    mpc_ast_cursor* cur = mpc_ast_traverse_start(nullptr, pre_order);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(mpc_ast_traverse_next(&cur), nullptr);
}

// With at most two elements and at most one of them non-null, the fold returns that element
// itself, or null. The node keeps its "x|>" tag and its two children, unlike a group in a larger
// fold, and since it comes back whole the same node can be folded three times in a row.
TEST(FoldAst, SmallCountsMakeNoNode) {
    EXPECT_EQ(run_fold({}), nullptr);
    EXPECT_EQ(run_fold({nullptr}), nullptr);
    EXPECT_EQ(run_fold({nullptr, nullptr}), nullptr);

    mpc_ast* a = mpc_ast_build(2, "x|>", leaf("a", "1"), leaf("b", "2"));
    EXPECT_EQ(run_fold({a}), a);
    EXPECT_EQ(run_fold({a, nullptr}), a);
    EXPECT_EQ(run_fold({nullptr, a}), a);
    EXPECT_EQ(printed(a), "x|> \n  a:1:1 '1'\n  b:1:1 '2'\n");
    mpc_ast_delete(a);
}

TEST(FoldAst, AllNullGivesAnEmptyRoot) {
    // Three nulls, unlike two, do produce a node: the short cut stops at two elements, and from
    // there a ">" node is made even if nothing goes into it.
    ast_ptr r{static_cast<mpc_ast*>(run_fold({nullptr, nullptr, nullptr}))};
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->tag, ">");
    EXPECT_STREQ(r->contents, "");
    EXPECT_EQ(r->child_count, 0);
    expect_fresh(r->state);
}

TEST(FoldAst, FlattensGroupsAndUnwrapsRoots) {
    // Two kinds of element side by side: group has two children, which move up into the result
    // while its own node disappears; wrapper has one, which stays a node and takes the wrapper's
    // tag in front, "expr|" and "s_expr|>" giving "expr|s_expr|>".
    mpc_ast* group = mpc_ast_build(2, ">", leaf("x", "X", 2, 0, 2), leaf("y", "Y", 3, 0, 3));
    mpc_ast* wrapper = mpc_ast_build(
        1,
        "expr|>",
        mpc_ast_build(2, "s_expr|>", leaf("char", "(", 5, 0, 5), leaf("char", ")", 6, 0, 6)));
    // The childless "empty|>" node is kept as it stands, and the null is dropped. The result takes
    // the position of its first child, the leaf A at 1, 0, 1.
    ast_ptr r{static_cast<mpc_ast*>(run_fold({leaf("a", "A", 1, 0, 1),
                                              nullptr,
                                              group,
                                              wrapper,
                                              mpc_ast_new("empty|>", ""),
                                              leaf("b", "B", 8, 0, 8)}))};
    EXPECT_EQ(printed(r.get()),
              "> \n"
              "  a:1:2 'A'\n"
              "  x:1:3 'X'\n"
              "  y:1:4 'Y'\n"
              "  expr|s_expr|> \n"
              "    char:1:6 '('\n"
              "    char:1:7 ')'\n"
              "  empty|> \n"
              "  b:1:9 'B'\n");
    EXPECT_EQ(r->state.pos, 1);
    EXPECT_EQ(r->state.col, 1);
}

// A group made by an earlier fold leads or follows: either way the result is one fresh-looking
// group, at the position of its first child; a named group is flattened the same.
TEST(FoldAst, GroupsFirstLastAndNamed) {
    const auto pair = [](const char* tag) {
        mpc_ast* g = mpc_ast_build(2, tag, leaf("x", "X", 2, 0, 2), leaf("y", "Y", 3, 0, 3));
        g->state.pos = 99; // a group's own position never shows
        return g;
    };
    const char* const flat = "> \n  x:1:3 'X'\n  y:1:4 'Y'\n  b:1:9 'B'\n";
    // The unnamed and the named group must give the same text, so the group's tag is lost when its
    // children are spliced in.
    for (const char* tag : {">", "s|>"}) {
        SCOPED_TRACE(tag);
        ast_ptr first{static_cast<mpc_ast*>(run_fold({pair(tag), leaf("b", "B", 8, 0, 8)}))};
        EXPECT_EQ(printed(first.get()), flat);
        EXPECT_EQ(first->state.pos, 2);
        ast_ptr last{static_cast<mpc_ast*>(run_fold({leaf("b", "B", 8, 0, 8), pair(tag)}))};
        EXPECT_EQ(printed(last.get()), "> \n  b:1:9 'B'\n  x:1:3 'X'\n  y:1:4 'Y'\n");
        EXPECT_EQ(last->state.pos, 8);
        // The trailing null makes this three elements, which goes past the two-element short cut;
        // two groups of two leave four children directly under the root.
        ast_ptr both{static_cast<mpc_ast*>(run_fold({pair(tag), pair(">"), nullptr}))};
        EXPECT_EQ(both->child_count, 4);
        EXPECT_STREQ(both->tag, ">");
    }
}

// The root copies the first element's position, 4, although the second lies earlier at 0: order in
// the sequence decides, not the smallest position.
TEST(FoldAst, TwoNodesAreGrouped) {
    ast_ptr r{static_cast<mpc_ast*>(run_fold({leaf("a", "1", 4, 1, 0), leaf("b", "2")}))};
    EXPECT_EQ(printed(r.get()), "> \n  a:2:1 '1'\n  b:1:1 '2'\n");
    EXPECT_EQ(r->state.pos, 4);
}

// Every way the fold may take its new node and children array from the elements it is given
// (a group, a node it unwraps, any element whose array has room) must give what the plain
// rule gives: a fresh group, each element's children in turn, one-child nodes unwrapped with
// their tags in front. Every sequence of up to four element shapes is folded both ways.
namespace {

// The numeric values, 0 for none up to 7 for wide, appear in the failure message below: "shapes
// 05" means none followed by named_group.
enum shape { none, leaf_node, wrapper, built_group, folded_group, named_group, bare_one, wide };
constexpr shape all[] = {
    none, leaf_node, wrapper, built_group, folded_group, named_group, bare_one, wide};

// The same tree for the same shape and number, so that both folds get equal elements.
mpc_ast* make(shape s, long id) {
    // Text and position both encode the element and the leaf within it: leaf 1 of element 2 holds
    // "v2.1" at position 21. With k below 10 no two leaves of a sequence share a position, so a
    // misplaced or repeated child shows in the dump.
    const auto l = [id](const char* tag, long k) {
        return leaf(tag, ("v" + std::to_string(id) + "." + std::to_string(k)).c_str(), id * 10 + k);
    };
    switch (s) {
    case none: return nullptr;
    case leaf_node: return l("t", 0);
    case wrapper: {
        mpc_ast* inner = mpc_ast_build(2, "s|>", l("a", 1), l("b", 2));
        // The inner node gets an offset of 7 and its wrapper 8, so the dump reveals whose position
        // survives the unwrapping; by the plain rule it is the inner node's.
        inner->state.pos = id * 10 + 7;
        return mpc_ast_state(mpc_ast_build(1, "w|>", inner), {id * 10 + 8, 0, 0, 0});
    }
    case built_group: return mpc_ast_build(2, ">", l("c", 1), l("d", 2));
    case folded_group: { // an earlier fold's, with room to spare
        mpc_ast* xs[2] = {l("e", 1), l("f", 2)};
        return static_cast<mpc_ast*>(mpcf_fold_ast(2, reinterpret_cast<mpc_val**>(xs)));
    }
    case named_group: return mpc_ast_build(3, "n|>", l("g", 1), l("h", 2), l("i", 3));
    case bare_one: { // one child, no tag, some contents
        // Its contents should survive just when the fold returns the element itself, as beside a
        // single null. When it is unwrapped the empty tag adds nothing and the contents go with
        // the discarded node.
        mpc_ast* a = mpc_ast_build(1, "", l("j", 1));
        std::free(a->contents);
        a->contents = mpc_heap_text("kept?");
        return a;
    }
    case wide: {
        // Six children from an earlier fold give an element whose array is larger than those of
        // the other shapes, and which may also come after smaller ones.
        mpc_ast* xs[6] = {l("k", 1), l("k", 2), l("k", 3), l("k", 4), l("k", 5), l("k", 6)};
        return static_cast<mpc_ast*>(mpcf_fold_ast(6, reinterpret_cast<mpc_val**>(xs)));
    }
    }
    return nullptr;
}

// The rule itself, one child at a time.
mpc_ast* plain_fold(std::vector<mpc_ast*> xs) {
    // Serves as the reference, so it favours plain steps over reuse of memory. It expects at least
    // one element, takes ownership of the nodes and repeats the short cuts of the real fold for
    // one element or for two with a null.
    const std::size_t n = xs.size();
    if (n == 1 || (n == 2 && xs[1] == nullptr)) {
        return xs[0];
    }
    if (n == 2 && xs[0] == nullptr) {
        return xs[1];
    }
    mpc_ast* r = mpc_ast_new(">", "");
    for (mpc_ast* a : xs) {
        if (a == nullptr) {
            continue;
        }
        if (a->child_count == 0) {
            mpc_ast_add_child(r, a);
            continue;
        }
        if (a->child_count == 1) {
            // The child's position is left as it was; only the tag changes, with the wrapper's tag
            // put in front minus its last character.
            mpc_ast_add_child(r, mpc_ast_add_root_tag(a->children[0], a->tag));
        } else {
            for (int j = 0; j < a->child_count; j++) {
                mpc_ast_add_child(r, a->children[j]);
            }
        }
        // The children now belong to the new root, so the count is cleared before deletion;
        // otherwise mpc_ast_delete would free them along with the old node.
        a->child_count = 0;
        mpc_ast_delete(a);
    }
    if (r->child_count > 0) {
        // Done last because the first child is known only after nulls are skipped and groups
        // opened. With no children the root keeps its fresh position.
        r->state = r->children[0]->state;
    }
    return r;
}

// Everything a node holds, its position included, and its children's.
std::string dump(const mpc_ast* a) {
    if (a == nullptr) {
        return "null";
    }
    // The printed form omits the position of a node with empty contents, and it shows neither pos
    // nor at_end. Writing them out here makes a wrong group position visible.
    std::string s = std::string(a->tag) + "'" + a->contents + "'@" + std::to_string(a->state.pos) +
                    "," + std::to_string(a->state.row) + "," + std::to_string(a->state.col) + "," +
                    std::to_string(a->state.at_end) + "(";
    for (int k = 0; k < a->child_count; k++) {
        s += dump(a->children[k]) + " ";
    }
    return s + ")";
}

} // namespace

TEST(FoldAst, EveryWayOfReusingTheElementsGivesThePlainResult) {
    // Sequences of two, three and four shapes out of eight make 64 + 512 + 4096 = 4672 cases,
    // which cover each shape in each place next to each other shape.
    std::vector<std::vector<shape>> sequences;
    for (shape a : all) {
        for (shape b : all) {
            sequences.push_back({a, b});
            for (shape c : all) {
                sequences.push_back({a, b, c});
                for (shape d : all) {
                    sequences.push_back({a, b, c, d});
                }
            }
        }
    }
    for (const auto& seq : sequences) {
        std::vector<mpc_ast*> xs;
        std::vector<mpc_ast*> ys;
        std::string name;
        for (std::size_t k = 0; k < seq.size(); k++) {
            // Every element is made twice from the same shape and number because both folds
            // consume what they are given; sharing nodes between them would free them twice.
            xs.push_back(make(seq[k], static_cast<long>(k) + 1));
            ys.push_back(make(seq[k], static_cast<long>(k) + 1));
            name += std::to_string(seq[k]);
        }
        ast_ptr got{static_cast<mpc_ast*>(run_fold(xs))};
        ast_ptr want{plain_fold(ys)};
        ASSERT_EQ(dump(got.get()), dump(want.get())) << "shapes " << name;
    }
}

TEST(FoldAst, StrAstAndStateAst) {
    // The text is on the heap because the new node takes it over; the test doesn't free it
    // afterwards. The resulting leaf has an empty tag and a fresh position.
    char* text = static_cast<char*>(std::malloc(4));
    std::memcpy(text, "abc", 4);
    ast_ptr a{static_cast<mpc_ast*>(mpcf_str_ast(text))};
    EXPECT_STREQ(a->tag, "");
    EXPECT_STREQ(a->contents, "abc");
    expect_fresh(a->state);

    auto* s = static_cast<struct mpc_state*>(std::malloc(sizeof(struct mpc_state)));
    *s = {6, 1, 2, 0};
    // The position comes first and the node second, the order in which a sequence delivers them.
    // The fold copies the position into the node, returns that same node and disposes of the heap
    // record.
    mpc_val* xs[2] = {s, a.get()};
    EXPECT_EQ(mpcf_state_ast(2, xs), a.get());
    EXPECT_EQ(a->state.pos, 6);
    EXPECT_EQ(a->state.row, 1);
    EXPECT_EQ(a->state.col, 2);

    auto* s2 = static_cast<struct mpc_state*>(std::malloc(sizeof(struct mpc_state)));
    *s2 = {1, 1, 1, 0};
    // With no tree to receive it, the position is still consumed and the result is null, so an
    // optional part can be given a position without special handling.
    mpc_val* ys[2] = {s2, nullptr};
    EXPECT_EQ(mpcf_state_ast(2, ys), nullptr);
}

// The combinators' records, before any parse.
TEST(AstCombinators, RecordsTheyBuild) {
    named_parsers g{"x"}; // outlives every parser below that shares it
    mpc_parser* x = g[0];
    const char* tag = "number";

    parser_ptr t{mpca_tag(x, tag)};
    EXPECT_EQ(t->type, MPC_TYPE_APPLY_TO);
    EXPECT_EQ(t->data.apply_to.parser, x);
    // Comparing addresses, not text, pins this down: the caller's tag must stay valid as long as
    // the parser does. The literal used here does.
    EXPECT_EQ(t->data.apply_to.apply_data, tag); // stored, not copied
    parser_ptr at{mpca_add_tag(x, tag)};
    EXPECT_EQ(at->type, MPC_TYPE_APPLY_TO);
    EXPECT_EQ(at->data.apply_to.apply_data, tag);
    // Setting and adding a tag build the same kind of record around the same text; the function
    // stored in it is all that separates them.
    EXPECT_NE(at->data.apply_to.apply_to, t->data.apply_to.apply_to);

    parser_ptr root{mpca_root(x)};
    EXPECT_EQ(root->type, MPC_TYPE_APPLY);

    parser_ptr st{mpca_state(x)};
    ASSERT_EQ(st->type, MPC_TYPE_AND);
    EXPECT_EQ(st->data.and_.count, 2);
    EXPECT_EQ(st->data.and_.fold, mpcf_state_ast);
    // The position parser must run before x, so that it records where x begins. If x then fails,
    // the captured position is released with free, the sequence's one destructor.
    EXPECT_EQ(st->data.and_.parsers[0]->type, MPC_TYPE_STATE);
    EXPECT_EQ(st->data.and_.parsers[1], x);
    EXPECT_EQ(st->data.and_.dtors[0], static_cast<mpc_dtor_fn>(::free));

    parser_ptr no{mpca_not(x)};
    ASSERT_EQ(no->type, MPC_TYPE_NOT);
    EXPECT_EQ(no->data.not_.dtor, mpcf_ast_delete);
    parser_ptr maybe{mpca_maybe(x)};
    EXPECT_EQ(maybe->type, MPC_TYPE_MAYBE);

    parser_ptr many{mpca_many(x)};
    EXPECT_EQ(many->type, MPC_TYPE_MANY);
    EXPECT_EQ(many->data.repeat.fold, mpcf_fold_ast);
    parser_ptr many1{mpca_many1(x)};
    EXPECT_EQ(many1->type, MPC_TYPE_MANY1);
    EXPECT_EQ(many1->data.repeat.fold, mpcf_fold_ast);
    parser_ptr count{mpca_count(3, x)};
    EXPECT_EQ(count->type, MPC_TYPE_COUNT);
    EXPECT_EQ(count->data.repeat.count, 3);
    EXPECT_EQ(count->data.repeat.fold, mpcf_fold_ast);
    EXPECT_EQ(count->data.repeat.dtor, mpcf_ast_delete);

    // Unlike the named x, this parser has no owner of its own: it passes to alt and goes away with
    // it, so it needs no parser_ptr. The same holds for q and seq below.
    mpc_parser* p = mpc_pass();
    parser_ptr alt{mpca_or(3, x, p, x)};
    ASSERT_EQ(alt->type, MPC_TYPE_OR);
    ASSERT_EQ(alt->data.or_.count, 3);
    EXPECT_EQ(alt->data.or_.parsers[0], x);
    EXPECT_EQ(alt->data.or_.parsers[1], p);
    EXPECT_EQ(alt->data.or_.parsers[2], x);
    // Being neither retained nor named, the combinator will be deleted by whatever parser it is
    // later placed in.
    EXPECT_EQ(alt->retained, 0);
    EXPECT_EQ(alt->name, nullptr);

    mpc_parser* q = mpc_pass();
    parser_ptr seq{mpca_and(3, q, x, x)};
    ASSERT_EQ(seq->type, MPC_TYPE_AND);
    ASSERT_EQ(seq->data.and_.count, 3);
    EXPECT_EQ(seq->data.and_.fold, mpcf_fold_ast);
    EXPECT_EQ(seq->data.and_.parsers[0], q);
    EXPECT_EQ(seq->data.and_.parsers[1], x);
    EXPECT_EQ(seq->data.and_.dtors[0], mpcf_ast_delete);
    EXPECT_EQ(seq->data.and_.dtors[1], mpcf_ast_delete);

    // Short lists give the same records the general constructors give.
    parser_ptr ast_and0{mpca_and(0)};
    parser_ptr and0{mpc_and(0, mpcf_fold_ast)};
    parser_ptr ast_and1{mpca_and(1, mpc_pass())};
    parser_ptr and1{mpc_and(1, mpcf_fold_ast, mpc_pass())};
    for (const auto& [mine, general] : {
             std::pair{ast_and0.get(), and0.get()},
             std::pair{ast_and1.get(), and1.get()}
    }) {
        EXPECT_EQ(mine->data.and_.count, general->data.and_.count);
        // The arrays are separate allocations, so their addresses can't be compared; what has to
        // agree is whether each array exists at all for counts of 0 and 1.
        EXPECT_EQ(mine->data.and_.parsers == nullptr, general->data.and_.parsers == nullptr);
        EXPECT_EQ(mine->data.and_.dtors == nullptr, general->data.and_.dtors == nullptr);
    }
    parser_ptr ast_or0{mpca_or(0)};
    parser_ptr or0{mpc_or(0)};
    EXPECT_EQ(ast_or0->data.or_.count, 0);
    EXPECT_EQ(ast_or0->data.or_.parsers == nullptr, or0->data.or_.parsers == nullptr);

    // Deleting combinators that share x leaves it alone.
    t.reset();
    st.reset();
    alt.reset();
    seq.reset();
    EXPECT_STREQ(x->name, "x");
    EXPECT_EQ(x->type, MPC_TYPE_UNDEFINED);
}

// Parsing through the tree combinators.
namespace {

// A leaf tagged "char" holding one matched character, positioned where it began.
mpc_parser* char_leaf(char c) {
    // The position step is outermost because mpcf_str_ast makes a node at position zero; an 'a'
    // matched as the second character of a line ends up as char:1:2.
    return mpca_state(mpca_tag(mpc_apply(mpc_char(c), mpcf_str_ast), "char"));
}

struct parse_outcome {
    int ok;
    std::string text; // the printed tree, or the rendered error
};

// Reads the tree or the error according to the return value, and releases whichever it got. The
// parser stays with the caller and can be run on further inputs.
parse_outcome parse_with(mpc_parser* p, const char* input) {
    mpc_result r;
    const int ok = mpc_parse("in", input, p, &r);
    parse_outcome o{ok, {}};
    if (ok != 0) {
        o.text = printed(static_cast<mpc_ast*>(r.output));
        mpc_ast_delete(static_cast<mpc_ast*>(r.output));
    } else {
        cstr_ptr s{mpc_err_string(r.error)};
        o.text = s.get();
        mpc_err_delete(r.error);
    }
    return o;
}

} // namespace

TEST(AstParse, SequencesRepetitionsAndTags) {
    named_parsers g{"item", "list"};
    mpc_define(
        g[0],
        mpca_or(2, mpca_add_tag(char_leaf('a'), "item"), mpca_add_tag(char_leaf('b'), "item")));
    // Within a list the fold makes a ">" node with the brackets and items side by side, and
    // mpca_root puts another ">" above it, since there are always at least two children.
    mpc_define(g[1], mpca_root(mpca_and(3, char_leaf('('), mpca_many(g[0]), char_leaf(')'))));
    // Without '!' the optional part is null, so the list's root passes through unchanged, gains no
    // second root as it has one child, and becomes "top|>". With '!' the fold unwraps that root,
    // groups the list with the '!' leaf and then gets a new root, hence one level more in the
    // second case.
    parser_ptr top{
        mpca_total(mpca_add_tag(mpca_root(mpca_and(2, g[1], mpca_maybe(char_leaf('!')))), "top"))};

    struct parse_case {
        const char* input;
        int ok;
        const char* text;
    };
    // The second input checks that surrounding blanks are skipped yet still counted: a line break
    // and a space put '(' at 2:2. In the error cases the repetition could have gone on, so its 'a'
    // and 'b' are listed beside ')'.
    const parse_case cases[] = {
        {"(ab)",
         1,                "top|> \n"
         "  > \n"
         "    char:1:1 '('\n"
         "    item|char:1:2 'a'\n"
         "    item|char:1:3 'b'\n"
         "    char:1:4 ')'\n"                                              },
        {"\n (ba)! \n",
         1,                "top|> \n"
         "  > \n"
         "    > \n"
         "      char:2:2 '('\n"
         "      item|char:2:3 'b'\n"
         "      item|char:2:4 'a'\n"
         "      char:2:5 ')'\n"
         "    char:2:6 '!'\n"                                              },
        {"()",          1, "top|> \n  > \n    char:1:1 '('\n    char:1:2 ')'\n"       },
        {"(ac)",        0, "in:1:3: error: expected 'a', 'b' or ')' at 'c'\n"         },
        {"(a",          0, "in:1:3: error: expected 'a', 'b' or ')' at end of input\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const parse_outcome o = parse_with(top.get(), c.input);
        EXPECT_EQ(o.ok, c.ok);
        EXPECT_EQ(o.text, c.text);
    }
}

TEST(AstParse, FailuresDeleteWhatWasBuilt) {
    struct fail_case {
        const char* name;
        mpc_parser* parser;
        const char* input;
        int ok;
        const char* text;
    };
    // Under the leak checker these show that partial trees and captured states are released.
    const fail_case cases[] = {
        {"and",
         mpca_and(3,                                           char_leaf('a'),  char_leaf('b'), char_leaf('c')),
         "abx",                                                                                                                    0,
         "in:1:3: error: expected 'c' at 'x'\n"},
        {"count",
         mpca_count(3,                                            char_leaf('a')),
         "aab",              0,
         "in:1:3: error: expected 3 of 'a' at 'b'\n"                                                                                                   },
        {"count ok",
         mpca_count(2,                                         char_leaf('a')),
         "aab",                                                                                 1,
         "> \n  char:1:1 'a'\n  char:1:2 'a'\n"                                                                                  },
        {"not",
         mpca_and(2,                 mpca_not(char_leaf('a')), char_leaf('b')),
         "ab",                                                                                                0,
         "in:1:1: error: expected opposite at 'a'\n"                                                                                },
        {"not ok",                mpca_and(2, mpca_not(char_leaf('a')), char_leaf('b')),            "b",               1, "char:1:1 'b'\n" },
        {"many1",
         mpca_many1(char_leaf('a')),
         "b",                                                                0,
         "in:1:1: error: expected one or more of 'a' at 'b'\n"                                               },
        {"state",
         mpca_state(mpca_and(2,                                                 char_leaf('a'),                                                               char_leaf('b'))),
         "aa",                                                               0,
         "in:1:2: error: expected 'b' at 'a'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        parser_ptr p{c.parser};
        const parse_outcome o = parse_with(p.get(), c.input);
        EXPECT_EQ(o.ok, c.ok);
        EXPECT_EQ(o.text, c.text);
    }
}

// --- Positions folded into trees -----------------------------------------------------------------

namespace {

// Does what ::free does from a different address, so a sequence given this destructor differs in
// its record but not in what it releases.
void free_position(mpc_val* x) {
    std::free(x);
}

// A node given its position, as the grammars do (in_full: with a destructor of the caller's, so
// that the sequence runs as any other).
mpc_parser* positioned(mpc_parser* a, bool in_full) {
    // The position is parsed first and folded onto whatever a returns. With ::free this builds the
    // same kind of record as mpca_state.
    return mpc_and(2, mpcf_state_ast, mpc_state(), a, in_full ? free_position : ::free);
}

mpc_parser* bracket(char c, bool in_full) {
    return positioned(mpca_tag(mpc_apply(mpc_char(c), mpcf_str_ast), "char"), in_full);
}

// Words in brackets that nest, with two rules for '[' that differ only in their last character,
// so that the work grows with each '['.
mpc_parser* positioned_tree(mpc_parser* nest, bool in_full) {
    mpc_parser* word = positioned(
        mpca_tag(mpc_apply(mpc_many1(mpcf_strfold, mpc_range('a', 'z')), mpcf_str_ast), "word"),
        in_full);
    const auto between = [in_full](char open, mpc_parser* inner, char close) {
        return mpc_and(3,
                       mpcf_fold_ast,
                       bracket(open, in_full),
                       inner,
                       bracket(close, in_full),
                       mpcf_ast_delete,
                       mpcf_ast_delete);
    };
    // The 'y' rule is tried before the 'z' rule, so "[az" parses its inside twice, first failing
    // at 'z'. Nested, each level repeats the work below it: 8 brackets mean 256 passes over the
    // word, 16 mean 65536.
    mpc_define(nest,
               positioned(mpc_or(4,
                                 between('(', mpc_many(mpcf_fold_ast, nest), ')'),
                                 between('[', nest, 'y'),
                                 between('[', nest, 'z'),
                                 word),
                          in_full));
    // Requires the end of the input after the tree, so "(a)b" fails; the tree already built is
    // then released by mpcf_ast_delete.
    return mpc_and(2, mpcf_fst, nest, mpc_eoi(), mpcf_ast_delete);
}

// Gives one string per run, marked "ok" or "err", so that a success on one side can't compare
// equal to an error on the other.
std::string tree_outcome(mpc_parser* p, const std::string& in) {
    mpc_result r;
    if (mpc_parse("t", in.c_str(), p, &r) != 0) {
        ast_ptr a{static_cast<mpc_ast*>(r.output)};
        return "ok\n" + tree_with_positions(a.get());
    }
    char* e = mpc_err_string(r.error);
    std::string s = std::string("err ") + e;
    std::free(e);
    mpc_err_delete(r.error);
    return s;
}

} // namespace

TEST(FoldAst, PositionsAsTheSequenceRunInFullGivesThem) {
    std::vector<std::string> inputs = {"a",
                                       "(ab cd)",
                                       "(a(b)(c d))",
                                       "[ay",
                                       "[az",
                                       "[a",
                                       "(a",
                                       "",
                                       "((a)",
                                       "(a)b",
                                       "((((x))))",
                                       "(A)"};
    for (int n = 180; n < 260; n += 3) { // the depth bound falls among these
        const auto k = static_cast<std::size_t>(n);
        inputs.push_back(std::string(k, '(') + "ab" + std::string(k, ')'));
        // Empty brackets are valid because the inner repetition may match nothing, so this input
        // nests just as deep without containing a word.
        inputs.push_back(std::string(k, '(') + std::string(k, ')'));
        // One '[' outside the deep nesting, closed by 'z', makes the 'y' rule go through the whole
        // nest first, so a depth failure has to come out the same through an alternation.
        inputs.push_back("[" + std::string(k, '(') + "a" + std::string(k, ')') + "z");
    }
    for (const int n : {8, 12, 14, 16}) { // each '[' doubles the work
        inputs.push_back(std::string(static_cast<std::size_t>(n), '[') + "ab" +
                         std::string(static_cast<std::size_t>(n), 'z'));
    }
    // Both rules carry the same name, so that an error text that mentions it can't differ between
    // the two sides.
    mpc_parser* fast_nest = mpc_new("nest");
    mpc_parser* full_nest = mpc_new("nest");
    mpc_parser* fast = positioned_tree(fast_nest, false);
    mpc_parser* full = positioned_tree(full_nest, true);
    const bounds_reached reached = expect_same_runs(
        inputs,
        [&](const std::string& in) { return tree_outcome(fast, in); },
        [&](const std::string& in) { return tree_outcome(full, in); });
    // Confirms that the inputs really reached both limits. If a bound is raised, the ranges above
    // must grow with it, or the comparison no longer covers runs that are cut off.
    EXPECT_TRUE(reached.too_deep);
    EXPECT_TRUE(reached.work);
    EXPECT_EQ(tree_outcome(fast, "(a(b)c)"), // the inner group's children are spliced in
              "ok\n"
              "> '' 0:0:0\n"
              "  char '(' 0:0:0\n"
              "  word 'a' 1:0:1\n"
              "  char '(' 2:0:2\n"
              "  word 'b' 3:0:3\n"
              "  char ')' 4:0:4\n"
              "  word 'c' 5:0:5\n"
              "  char ')' 6:0:6\n");
    // The outer parsers go first while the rule they refer to still exists; undefining each rule
    // then drops its self-referring definition before the named parser itself is deleted.
    for (mpc_parser* q : {fast, full}) {
        mpc_delete(q);
    }
    for (mpc_parser* q : {fast_nest, full_nest}) {
        mpc_undefine(q);
        mpc_delete(q);
    }
}

namespace {

// Ends the parser list passed to mpca_lang. Giving it a parser pointer type means that it goes
// through the variable arguments at the same type as the entries before it.
constexpr mpc_parser* end_of_list = nullptr;

// Allocates with malloc because the texts are assigned to nodes, which release them with free.
char* heap_text(const char* s) {
    char* c = static_cast<char*>(std::malloc(std::strlen(s) + 1));
    std::strcpy(c, s);
    return c;
}

} // namespace

// A compact node's texts: edited in place while they fit, moved out when a tag outgrows its
// room, replaced by texts the caller assigns (which are then freed with the node), and taken or
// set through the calls made for it. The sanitizer builds show nothing is freed wrongly or lost.
TEST(CompactTrees, TextsLiveInTheNodeAndGoWithIt) {
    for (const bool compact : {true, false}) {
        SCOPED_TRACE(compact ? "compact" : "default");
        const auto make = [compact](const char* tag, const char* contents) {
            return compact ? mpc_ast_new_compact(tag, contents) : mpc_ast_new(tag, contents);
        };
        ast_ptr a{make("regex", "42")};
        EXPECT_STREQ(a->tag, "regex");
        EXPECT_STREQ(a->contents, "42");
        mpc_ast_add_tag(a.get(), "number");
        mpc_ast_add_tag(a.get(), "expr");
        EXPECT_STREQ(a->tag, "expr|number|regex");
        // Six more tags of "outer|" add 36 characters to the 17 of "expr|number|regex", 53 in all,
        // so the text has to leave the node's own room at some point during the loop.
        for (int k = 0; k < 6; ++k) { // well past the room a compact tag starts with
            mpc_ast_add_tag(a.get(), "outer");
        }
        EXPECT_STREQ(a->tag, "outer|outer|outer|outer|outer|outer|expr|number|regex");
        // Once the tag has moved out, it is replaced by a short one and then by one of 300
        // characters, so both directions are tried on a tag that no longer lies in the node.
        mpc_ast_tag(a.get(), "t");
        EXPECT_STREQ(a->tag, "t");
        mpc_ast_tag(a.get(), std::string(300, 'w').c_str());
        EXPECT_EQ(std::strlen(a->tag), 300U);

        ast_ptr b{make("leaf", "text")};
        // Texts of the caller's own, assigned over the node's: a plain node's own texts are the
        // caller's to free first, a compact node's are not.
        if (!compact) {
            std::free(b->tag);
            std::free(b->contents);
        }
        b->tag = heap_text("mine");
        b->contents = heap_text("my text");
        EXPECT_STREQ(b->tag, "mine");

        ast_ptr c{make("leaf", "text")};
        // Taking a text hands the caller a heap string to free, whether the node is compact or
        // not, and leaves an empty text behind. The node stays usable, as setting both texts
        // afterwards shows.
        const cstr_ptr tag{mpc_ast_take_tag(c.get())};
        const cstr_ptr contents{mpc_ast_take_contents(c.get())};
        EXPECT_STREQ(tag.get(), "leaf");
        EXPECT_STREQ(contents.get(), "text");
        EXPECT_STREQ(c->tag, "");
        EXPECT_STREQ(c->contents, "");
        mpc_ast_set_contents(c.get(), "longer than the text it had");
        EXPECT_STREQ(c->contents, "longer than the text it had");
        mpc_ast_tag(c.get(), "again");
        EXPECT_STREQ(c->tag, "again");

        // A node with a long tag from the start.
        ast_ptr d{make(std::string(400, 'q').c_str(), "x")};
        EXPECT_EQ(std::strlen(d->tag), 400U);
        EXPECT_STREQ(d->contents, "x");
    }
}

// The same grammar with and without compact trees: the same trees, printed the same; copies of
// compact trees compare equal to them; folds and roots of compact nodes are compact too (their
// texts stay where a caller's assigned text can replace them).
TEST(CompactTrees, GrammarsBuildTheSameTrees) {
    const char* rules = " num : /[0-9]+/ ; word : /[a-z]+/ ; list : '(' <item>* ')' ;"
                        " item : <num> | <word> | <list> ; top : /^/ <item>+ /$/ ; ";
    named_parsers plain{"num", "word", "list", "item", "top"};
    named_parsers compact{"num", "word", "list", "item", "top"};
    for (const auto& [flags, set] : {
             std::pair{MPCA_FLAG_DEFAULT,       &plain  },
             std::pair{MPCA_FLAG_COMPACT_TREES, &compact}
    }) {
        named_parsers& n = *set;
        // A null result means that the grammar was accepted; the flags are the one difference
        // between the two sets, so any difference in the trees comes from the compact form.
        ASSERT_EQ(mpca_lang(flags, rules, n[0], n[1], n[2], n[3], n[4], end_of_list), nullptr);
    }
    for (const char* text : {"1", "(a 1 (b (c)) 22) x", "((((x))))", "a b c", "()"}) {
        SCOPED_TRACE(text);
        mpc_result r;
        ASSERT_EQ(mpc_parse("<t>", text, plain[4], &r), 1);
        const ast_ptr p{static_cast<mpc_ast*>(r.output)};
        // The result variable can be reused because the first tree already belongs to p.
        ASSERT_EQ(mpc_parse("<t>", text, compact[4], &r), 1);
        ast_ptr c{static_cast<mpc_ast*>(r.output)};
        EXPECT_EQ(mpc_ast_eq(p.get(), c.get()), 1);
        EXPECT_EQ(tree_text(p.get()), tree_text(c.get()));
        const ast_ptr copy{mpc_ast_copy(c.get())};
        EXPECT_EQ(mpc_ast_eq(copy.get(), p.get()), 1);
        // Every text of the compact tree can be taken, and replaced by one of the caller's: the
        // empty text left in the node is the node's, not freed by the caller.
        mpc_ast_cursor* walk = mpc_ast_traverse_start(c.get(), pre_order);
        for (mpc_ast* a = mpc_ast_traverse_next(&walk); a != nullptr;
             a = mpc_ast_traverse_next(&walk)) {
            // The taken text is copied onto the heap and assigned back, so the tree reads the same
            // while each tag is now the caller's own. The taken one is freed at the end of the
            // turn.
            const cstr_ptr old{mpc_ast_take_tag(a)};
            a->tag = heap_text(old.get());
        }
        mpc_ast_traverse_free(&walk);
        EXPECT_EQ(tree_text(p.get()), tree_text(c.get()));
    }
}

// Hand-built tree parsers ask for compact leaves with mpcf_str_ast_compact.
TEST(CompactTrees, HandBuiltParsersMakeThemWithTheirOwnLeafFunction) {
    const parser_ptr plain{mpca_many(mpca_tag(mpc_apply(mpc_digit(), mpcf_str_ast), "d"))};
    const parser_ptr compact{
        mpca_many(mpca_tag(mpc_apply(mpc_digit(), mpcf_str_ast_compact), "d"))};
    // The empty input matches zero digits and gives a null tree, one digit gives the leaf itself
    // without a root, and longer inputs give a group, so the compact leaves pass through each
    // outcome of the fold.
    for (const char* text : {"", "1", "12", "123456"}) {
        SCOPED_TRACE(text);
        mpc_result r;
        ASSERT_EQ(mpc_parse("<t>", text, plain.get(), &r), 1);
        const ast_ptr p{static_cast<mpc_ast*>(r.output)};
        ASSERT_EQ(mpc_parse("<t>", text, compact.get(), &r), 1);
        const ast_ptr c{static_cast<mpc_ast*>(r.output)};
        // Both sides must agree on having no tree before the texts are compared, since tree_text
        // is called here for real trees alone.
        EXPECT_EQ(p == nullptr, c == nullptr);
        if (p && c) {
            EXPECT_EQ(tree_text(p.get()), tree_text(c.get()));
        }
    }
}
