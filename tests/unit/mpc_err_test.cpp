// Error records: making, merging, rewriting, exporting and rendering them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "mpc_internal.h"
#include "raii.h"

namespace {

// Counts the pool blocks whose used flag is non-zero. Tests compare it with 0 after deleting a
// record, which shows that its pool pieces came back. Memory taken from the heap is not seen here.
int used_blocks(const mpc_input* i) {
    return static_cast<int>(
        std::count_if(std::begin(i->pool_used), std::end(i->pool_used), [](char u) { return u; }));
}

// A zero character is spelled out because it would sit invisibly inside the compared text.
std::string show_char(char c) {
    return c ? std::string("'") + c + "'" : "<nul>";
}

// Every field of a record (or "null") in one line, so whole records compare as texts.
std::string describe(const mpc_err* e) {
    if (!e) {
        return "null";
    }
    std::string s = std::to_string(e->state.pos) + ":" + std::to_string(e->state.row) + ":" +
                    std::to_string(e->state.col) + (e->state.at_end ? "$" : "") +
                    " file=" + e->filename;
    // A failure is printed only when the pointer is set, so an empty failure text still differs
    // from no failure at all.
    if (e->failure) {
        s += std::string(" failure=") + e->failure;
    }
    s += " expected=[";
    for (int k = 0; k < e->expected_count; k++) {
        s += (k ? "|" : "") + std::string(e->expected[k]);
    }
    // A count of 0 with a non-null array gets its own mark. Without it, such a record would print
    // the same as one whose array pointer is null.
    if (e->expected_count == 0 && e->expected) {
        s += "<array without texts>";
    }
    return s + "] received=" + show_char(e->received);
}

// Replaces a text owned by the input's allocator. The old text is released before the new one is
// copied, so the new text must not point into the old one.
void set_pool_text(mpc_input* i, char** slot, const char* text) {
    mpc_free(i, *slot);
    *slot = static_cast<char*>(mpc_malloc(i, std::strlen(text) + 1));
    std::strcpy(*slot, text);
}

// A record made by the input at a given position, as the engine makes them.
struct entry {
    // The defaults let a table row name only what matters to it. An entry that is neither absent
    // nor a failure needs at least one expected text, because make_entry reads the first one
    // without a check.
    long pos = 0;
    std::vector<std::string> expected = {};
    const char* failure = nullptr;
    long col = -1; // -1: same as pos
    const char* file = nullptr;
    char received = 0; // 0: the input's character at pos
    bool absent = false;
};

// Moves the input to the entry's position and leaves it there, so a caller that needs another
// state must set it again afterwards. The caller owns the returned record, which is null for an
// absent entry.
mpc_err* make_entry(mpc_input* i, const entry& d) {
    if (d.absent) {
        return nullptr;
    }
    i->state = {d.pos, 0, d.col < 0 ? d.pos : d.col, 0};
    mpc_err* e = d.failure ? mpc_err_fail(i, d.failure) : mpc_err_new(i, d.expected[0].c_str());
    // Without a failure, mpc_err_new has already stored text 0, so the loop starts at 1. With a
    // failure nothing is stored yet, so it starts at 0.
    for (std::size_t k = d.failure ? 0 : 1; k < d.expected.size(); k++) {
        mpc_err_add_expected(i, e, d.expected[k].c_str());
    }
    if (d.file) {
        set_pool_text(i, &e->filename, d.file);
    }
    // Overrides the character after the record is made. Since 0 means "not given", a row cannot
    // ask for a zero character this way.
    if (d.received) {
        e->received = d.received;
    }
    return e;
}

// The digit at each position equals the position itself, so a record made at position 4 shows
// received='4' and a wrong offset is easy to spot.
input_ptr digits_input() {
    return input_ptr{mpc_input_new_string("data.txt", "0123456789")};
}

// --- Making records ------------------------------------------------------------------------------

TEST(ErrMake, ExpectedErrorAtTheCurrentPosition) {
    input_ptr in = digits_input();
    // Row 1 and column 2 do not fit a one-line text at position 4. Finding them in the record
    // shows that they are taken from the state and not worked out from the text.
    in->state = {4, 1, 2, 0};
    mpc_err* e = mpc_err_new(in.get(), "letter");
    EXPECT_EQ(describe(e), "4:1:2 file=data.txt expected=[letter] received='4'");
    // The record holds its own copy of the filename, so deleting the record cannot release the
    // input's name.
    EXPECT_NE(e->filename, in->filename);
    EXPECT_EQ(mpc_mem_ptr(in.get(), e->filename), 1);
    EXPECT_EQ(mpc_mem_ptr(in.get(), e->expected), 1);
    EXPECT_EQ(mpc_mem_ptr(in.get(), e->expected[0]), 1);
    mpc_err_delete_internal(in.get(), e);
    EXPECT_EQ(used_blocks(in.get()), 0);

    // Position 10 is just past the last digit, so there is no character to report. The at_end flag
    // shows up as "$" in the description.
    in->state = {10, 0, 10, 1};
    e = mpc_err_new(in.get(), "x");
    EXPECT_EQ(describe(e), "10:0:10$ file=data.txt expected=[x] received=<nul>");
    mpc_err_delete_internal(in.get(), e);
}

TEST(ErrMake, FailureError) {
    input_ptr in = digits_input();
    in->state = {3, 0, 3, 0};
    mpc_err* e = mpc_err_fail(in.get(), "Unknown Error");
    // A failure record reports a space as received, although the input has '3' at this position.
    EXPECT_EQ(describe(e), "3:0:3 file=data.txt failure=Unknown Error expected=[] received=' '");
    EXPECT_EQ(e->expected, nullptr);
    mpc_err_delete_internal(in.get(), e);
    EXPECT_EQ(used_blocks(in.get()), 0);
    // Deleting a null record has to be harmless, because making or merging records can yield null.
    mpc_err_delete_internal(in.get(), nullptr);
}

// Suppression is a counter, not a switch: after two enables, one disable leaves the count at 1 and
// records are still refused. Only the second disable lets mpc_err_new return a record again.
TEST(ErrMake, NothingWhileSuppressed) {
    input_ptr in = digits_input();
    mpc_input_suppress_enable(in.get());
    mpc_input_suppress_enable(in.get());
    EXPECT_EQ(mpc_err_new(in.get(), "x"), nullptr);
    EXPECT_EQ(mpc_err_fail(in.get(), "f"), nullptr);
    EXPECT_EQ(used_blocks(in.get()), 0);
    mpc_input_suppress_disable(in.get());
    EXPECT_EQ(mpc_err_new(in.get(), "x"), nullptr) << "any non-zero count suppresses";
    mpc_input_suppress_disable(in.get());
    mpc_err* e = mpc_err_new(in.get(), "x");
    EXPECT_NE(e, nullptr);
    mpc_err_delete_internal(in.get(), e);
}

TEST(ErrMake, FileErrorLivesOnTheHeap) {
    // This record is made without an input, so an err_ptr owns it and mpc_err_delete_internal,
    // which needs an input, is not used.
    err_ptr e{mpc_err_file("data.txt", "Unable to open file!")};
    EXPECT_EQ(describe(e.get()),
              "0:0:0 file=data.txt failure=Unable to open file! expected=[] "
              "received=' '");
    cstr_ptr s{mpc_err_string(e.get())};
    EXPECT_STREQ(s.get(), "data.txt: error: Unable to open file!\n");
}

TEST(ErrMake, ExpectedTextsGrowOneAtATime) {
    input_ptr in = digits_input();
    mpc_err* e = mpc_err_new(in.get(), "a");
    // The second "a" is stored although the list already has one: adding does not look for
    // duplicates, while merging does. The lookups below match whole texts and respect case, so
    // "longer" and "B" are not found.
    for (const char* t : {"b", "a", "longer text"}) {
        const int before = e->expected_count;
        mpc_err_add_expected(in.get(), e, t);
        EXPECT_EQ(e->expected_count, before + 1);
    }
    EXPECT_EQ(describe(e), "0:0:0 file=data.txt expected=[a|b|a|longer text] received='0'");
    EXPECT_EQ(mpc_err_contains_expected(in.get(), e, "longer text"), 1);
    EXPECT_EQ(mpc_err_contains_expected(in.get(), e, "longer"), 0);
    EXPECT_EQ(mpc_err_contains_expected(in.get(), e, ""), 0);
    EXPECT_EQ(mpc_err_contains_expected(in.get(), e, "B"), 0);
    mpc_err_delete_internal(in.get(), e);
    EXPECT_EQ(used_blocks(in.get()), 0);
}

// --- Merging -------------------------------------------------------------------------------------

struct or_case {
    const char* name;
    // The order matters: it decides which failure wins, how the united texts are sorted, and which
    // entry supplies the state, the received character and the filename.
    std::vector<entry> entries;
    // The expected describe() text. For entries at 3, 5 and 5 with {a}, {b, c} and {c, d, b}, the
    // one at 3 drops out, and the others unite in order of first appearance to [b|c|d]. Once a
    // failure is met at the furthest position, later texts there are dropped too.
    const char* result;
};

// clang-format off
const or_case or_cases[] = {
    {"no entries", {}, "null"},
    {"only null entries",
     {{.absent = true}, {.absent = true}, {.absent = true}},
     "null"},
    {"one expected-error",
     {{.pos = 4, .expected = {"x", "y"}}},
     "4:0:4 file=data.txt expected=[x|y] received='4'"},
    {"one failure-error",
     {{.pos = 2, .failure = "boom"}},
     "2:0:2 file=data.txt failure=boom expected=[] received=' '"},
    {"furthest wins and unites without duplicates",
     {{.pos = 3, .expected = {"a"}},
      {.pos = 5, .expected = {"b", "c"}},
      {.pos = 5, .expected = {"c", "d", "b"}}},
     "5:0:5 file=data.txt expected=[b|c|d] received='5'"},
    {"failure first at the furthest position",
     {{.pos = 5, .failure = "F"},
      {.pos = 5, .expected = {"x"}},
      {.pos = 1, .expected = {"y"}}},
     "5:0:5 file=data.txt failure=F expected=[] received=' '"},
    {"expected texts, then a failure at the same position",
     {{.pos = 5, .expected = {"x"}, .received = 'p'},
      {.pos = 5, .failure = "F"},
      {.pos = 5, .expected = {"z"}}},
     "5:0:5 file=data.txt failure=F expected=[x] received='p'"},
    {"the first failure wins",
     {{.pos = 6, .failure = "F1"},
      {.pos = 6, .failure = "F2"}},
     "6:0:6 file=data.txt failure=F1 expected=[] received=' '"},
    {"a failure behind the furthest position is ignored",
     {{.pos = 2, .failure = "F"},
      {.pos = 4, .expected = {"x"}}},
     "4:0:4 file=data.txt expected=[x] received='4'"},
    {"the first entry at the furthest position gives the state",
     {{.pos = 3, .expected = {"a"}},
      {.pos = 6, .expected = {"b"}, .col = 9},
      {.pos = 6, .expected = {"c"}, .col = 7}},
     "6:0:9 file=data.txt expected=[b|c] received='6'"},
    {"received comes from the last contributing entry",
     {{.pos = 5, .expected = {"x"}, .received = 'p'},
      {.pos = 5, .expected = {"y"}, .received = 'q'},
      {.pos = 4, .expected = {"z"}, .received = 'r'}},
     "5:0:5 file=data.txt expected=[x|y] received='q'"},
    {"the filename comes from the last non-null entry",
     {{.pos = 7, .expected = {"x"}, .file = "a.txt"},
      {.pos = 2, .expected = {"y"}, .file = "b.txt"},
      {.absent = true}},
     "7:0:7 file=b.txt expected=[x] received='7'"},
    {"null entries are skipped",
     {{.absent = true},
      {.pos = 4, .expected = {"x"}},
      {.absent = true},
      {.pos = 4, .expected = {"y"}},
      {.absent = true}},
     "4:0:4 file=data.txt expected=[x|y] received='4'"},
};
// clang-format on

TEST(ErrOr, Table) {
    for (const auto& c : or_cases) {
        SCOPED_TRACE(c.name);
        // A fresh input for each row starts with no used blocks, so the count at the end speaks
        // for this row alone.
        input_ptr in = digits_input();
        std::vector<mpc_err*> xs;
        for (const entry& d : c.entries) {
            xs.push_back(make_entry(in.get(), d));
        }
        mpc_err* r = mpc_err_or(in.get(), xs.data(), static_cast<int>(xs.size()));
        EXPECT_EQ(describe(r), c.result);
        // Only the merged result is deleted here. The entries now belong to mpc_err_or, and
        // deleting them as well would free them twice. For rows without a real entry the result is
        // null.
        mpc_err_delete_internal(in.get(), r);
        EXPECT_EQ(used_blocks(in.get()), 0) << "every entry is consumed";
    }
}

// Feeds each result into the next merge, so ownership moves along with r and only the last record
// has to be deleted. A null on either side leaves the other record's contents as they were.
TEST(ErrOr, MergeTakesTwo) {
    input_ptr in = digits_input();
    mpc_input* i = in.get();
    EXPECT_EQ(mpc_err_merge(i, nullptr, nullptr), nullptr);

    mpc_err* r = mpc_err_merge(i, make_entry(i, {.pos = 2, .expected = {"a"}}), nullptr);
    EXPECT_EQ(describe(r), "2:0:2 file=data.txt expected=[a] received='2'");
    r = mpc_err_merge(i, nullptr, r);
    EXPECT_EQ(describe(r), "2:0:2 file=data.txt expected=[a] received='2'");
    // The new record brings "b" and "a" to a list that already has "a", so only "b" is appended
    // and the result is [a|b].
    r = mpc_err_merge(i,
                      r,
                      make_entry(i,
                                 {
                                     .pos = 2, .expected = {"b", "a"}
    }));
    EXPECT_EQ(describe(r), "2:0:2 file=data.txt expected=[a|b] received='2'");
    // Position 1 loses to position 2 even though it is the first argument: distance decides before
    // order does.
    r = mpc_err_merge(i, make_entry(i, {.pos = 1, .expected = {"z"}}), r);
    EXPECT_EQ(describe(r), "2:0:2 file=data.txt expected=[a|b] received='2'");

    // The seed every parse starts from loses to any real error, even one at position 0.
    i->state = mpc_state_invalid();
    // mpc_err_fail copies the current state, so the invalid state must be set before this call.
    mpc_err* seed = mpc_err_fail(i, "Unknown Error");
    r = mpc_err_merge(i, seed, r);
    EXPECT_EQ(describe(r), "2:0:2 file=data.txt expected=[a|b] received='2'");
    i->state = mpc_state_invalid();
    seed = mpc_err_fail(i, "Unknown Error");
    // This must come after the seed is made, because make_entry overwrites the input's state. The
    // seed has to rank below position 0: in a tie its failure would win and "q" would be lost.
    mpc_err* at0 = make_entry(i, {.pos = 0, .expected = {"q"}});
    mpc_err* r0 = mpc_err_merge(i, seed, at0);
    EXPECT_EQ(describe(r0), "0:0:0 file=data.txt expected=[q] received='0'");
    mpc_err_delete_internal(i, r);
    mpc_err_delete_internal(i, r0);
    EXPECT_EQ(used_blocks(i), 0);
}

// --- Rewriting for repetitions -------------------------------------------------------------------

enum class rewrite { many1, count, repeat };

// One rewrite of a record's expected list into a single text. The texts are joined with ", " and
// the last one with " or ", after a prefix that depends on the rewrite: {a, b, c} with count 3
// gives "3 of a, b or c". A single text gets no joiner.
struct repeat_case {
    std::vector<std::string> expected;
    const char* failure;
    rewrite how;
    // Printed as given, without a range check: -1 yields "-1 of x".
    int n;              // count only
    const char* prefix; // repeat only
    // Compared with what describe() prints between the brackets. For a failure record without
    // texts, "" means that nothing is printed there.
    const char* result;
};

const repeat_case repeat_cases[] = {
    {{"digit"},                                             nullptr, rewrite::many1,  0,  nullptr, "one or more of digit"          },
    {{"digit", "letter"},                                   nullptr, rewrite::many1,  0,  nullptr, "one or more of digit or letter"},
    {{"a", "b", "c"},                                       nullptr, rewrite::count,  3,  nullptr, "3 of a, b or c"                },
    {{"x"},                                                 nullptr, rewrite::count,  12, nullptr, "12 of x"                       },
    {{"x"},                                                 nullptr, rewrite::count,  -1, nullptr, "-1 of x"                       },
    {{"a", "b", "c", "d"},                                  nullptr, rewrite::repeat, 0,  "p: ",   "p: a, b, c or d"               },
    {{"a", "b"},                                            nullptr, rewrite::repeat, 0,  "",      "a or b"                        },
    {{"a"},                                                 nullptr, rewrite::repeat, 0,  "",      "a"                             },
    {{},                                                    "F",     rewrite::many1,  0,  nullptr, ""                              },
    {{},                                                    "F",     rewrite::count,  5,  nullptr, ""                              },
    {{"a text long enough that the joined result cannot fit in one block",
      "another text of a similar length, to be sure"},
     nullptr,                                                        rewrite::count,
     2,                                                                                   nullptr,
     "2 of a text long enough that the joined result cannot fit in one block or another text of "
     "a similar length, to be sure"                                                                                                },
};

TEST(ErrRepeat, Table) {
    for (const auto& c : repeat_cases) {
        SCOPED_TRACE(c.result);
        input_ptr in = digits_input();
        in->state = {3, 0, 3, 0};
        // Failure rows have an empty list, so expected[0] may be read only in the other branch.
        // The loop below starts at 1 and does nothing for them.
        mpc_err* e = c.failure ? mpc_err_fail(in.get(), c.failure)
                               : mpc_err_new(in.get(), c.expected[0].c_str());
        for (std::size_t k = 1; k < c.expected.size(); k++) {
            mpc_err_add_expected(in.get(), e, c.expected[k].c_str());
        }
        // Must be taken before the rewrite, which changes this very record.
        const std::string before = describe(e);
        mpc_err* r = nullptr;
        switch (c.how) {
        case rewrite::many1: r = mpc_err_many1(in.get(), e); break;
        case rewrite::count: r = mpc_err_count(in.get(), e, c.n); break;
        case rewrite::repeat: r = mpc_err_repeat(in.get(), e, c.prefix); break;
        }
        ASSERT_EQ(r, e) << "rewritten in place";
        // Only the expected list changes.
        EXPECT_EQ(describe(r),
                  before.substr(0, before.find(" expected=[")) + " expected=[" + c.result +
                      before.substr(before.find("] received=")));
        mpc_err_delete_internal(in.get(), r);
        EXPECT_EQ(used_blocks(in.get()), 0);
    }
}

// The three rewrites pass null through and take no blocks, so they can follow a step that produced
// no record.
TEST(ErrRepeat, NullStaysNull) {
    input_ptr in = digits_input();
    EXPECT_EQ(mpc_err_repeat(in.get(), nullptr, "p"), nullptr);
    EXPECT_EQ(mpc_err_many1(in.get(), nullptr), nullptr);
    EXPECT_EQ(mpc_err_count(in.get(), nullptr, 3), nullptr);
    EXPECT_EQ(used_blocks(in.get()), 0);
}

// --- Export --------------------------------------------------------------------------------------

TEST(ErrExport, EveryPartMovesToTheHeap) {
    input_ptr in = digits_input();
    mpc_input* i = in.get();
    // Merging texts with a failure at the same position fills filename, failure and expected
    // together, so the export has each kind of part to move. The temporary vector lives until the
    // full expression ends, which covers the call.
    mpc_err* e = mpc_err_or(i,
                            std::vector<mpc_err*>{
                                make_entry(i, {.pos = 5, .expected = {"a", "b"}}
                                 ),
                                make_entry(i, {.pos = 5, .failure = "F"        }
                                 )
    }
                                .data(),
                            2);
    // Guards the later check: if nothing were in the pool now, finding 0 used blocks after the
    // export would prove nothing.
    ASSERT_GT(used_blocks(i), 0);
    // Recorded first because the export takes over e, which must not be read afterwards.
    const std::string before = describe(e);
    err_ptr x{mpc_err_export(i, e)};
    EXPECT_EQ(used_blocks(i), 0) << "every block is handed back";
    for (void* p : {static_cast<void*>(x.get()),
                    static_cast<void*>(x->filename),
                    static_cast<void*>(x->failure),
                    static_cast<void*>(x->expected),
                    static_cast<void*>(x->expected[0]),
                    static_cast<void*>(x->expected[1])}) {
        // A result of 0 means the pointer lies outside the input's pool. This has to be asked
        // while the input still exists.
        EXPECT_EQ(mpc_mem_ptr(i, p), 0);
    }
    in.reset(); // the record no longer depends on the input
    EXPECT_EQ(describe(x.get()), before);
    cstr_ptr s{mpc_err_string(x.get())};
    EXPECT_STREQ(s.get(), "data.txt: error: F\n");
}

TEST(ErrExport, HeapPartsStayWhereTheyAre) {
    input_ptr in = digits_input();
    mpc_input* i = in.get();
    std::vector<void*> filler;
    // Takes as many blocks as the pool has, so that the record made next has to come from the
    // heap.
    for (int k = 0; k < mpc_pool_blocks; k++) {
        filler.push_back(mpc_malloc(i, 1));
    }
    mpc_err* e = mpc_err_new(i, "x");
    // The addresses are saved before the export. Equal addresses afterwards show that parts
    // already on the heap are kept and not copied.
    const std::vector<void*> parts = {e, e->filename, e->expected, e->expected[0]};
    err_ptr x{mpc_err_export(i, e)};
    EXPECT_EQ((std::vector<void*>{x.get(), x->filename, x->expected, x->expected[0]}), parts);
    EXPECT_EQ(x->failure, nullptr);
    // The fillers go back through the input they came from, while it is still alive.
    for (void* p : filler) {
        mpc_free(i, p);
    }
}

// --- Rendering -----------------------------------------------------------------------------------

char* heap_text(const char* s) {
    char* c = static_cast<char*>(std::malloc(std::strlen(s) + 1));
    std::strcpy(c, s);
    return c;
}

// A record on the heap, as the library hands them out.
mpc_err* heap_err(const char* file,
                  long row,
                  long col,
                  const std::vector<std::string>& expected,
                  const char* failure,
                  char received) {
    // malloc leaves the memory unset, so the fields are assigned one by one below. An empty list
    // gets a null array, and a missing failure stays null, which differs from an empty failure
    // text.
    auto* e = static_cast<mpc_err*>(std::malloc(sizeof(mpc_err)));
    e->state = {col, row, col, 0};
    e->filename = heap_text(file);
    e->failure = failure ? heap_text(failure) : nullptr;
    e->expected_count = static_cast<int>(expected.size());
    e->expected = expected.empty()
                      ? nullptr
                      : static_cast<char**>(std::malloc(sizeof(char*) * expected.size()));
    for (std::size_t k = 0; k < expected.size(); k++) {
        e->expected[k] = heap_text(expected[k].c_str());
    }
    e->received = received;
    return e;
}

// The text is copied into the returned string before cstr_ptr releases the buffer. The record
// itself stays with the caller.
std::string render(mpc_err* e) {
    cstr_ptr s{mpc_err_string(e)};
    return s.get();
}

struct render_case {
    // Row and column count from 0 here but are printed from 1: row 4 and column 17 appear as
    // "f:5:18".
    long row;
    long col;
    char received;
    // Any non-null failure, even an empty one, replaces the position and the expected list: ""
    // gives "f: error: \n".
    const char* failure;
    // If this is empty and there is no failure, a fixed placeholder text stands where the list
    // would be.
    std::vector<std::string> expected;
    const char* text;
};

const render_case render_cases[] = {
    {0, 0,  'x',  nullptr,      {"a"},                "f:1:1: error: expected a at 'x'\n"                      },
    {0, 0,  '\0', nullptr,      {"a", "b"},           "f:1:1: error: expected a or b at end of input\n"        },
    {4, 17, '\n', nullptr,      {"a", "b", "c"},      "f:5:18: error: expected a, b or c at newline\n"         },
    {9, 0,  '(',  nullptr,      {"a", "b", "c", "d"}, "f:10:1: error: expected a, b, c or d at '('\n"          },
    {2, 2,  'q',  nullptr,      {},                   "f:3:3: error: expected ERROR: NOTHING EXPECTED at 'q'\n"},
    {2, 2,  'q',  "went wrong", {"a", "b"},           "f: error: went wrong\n"                                 },
    {2, 2,  ' ',  "",           {},                   "f: error: \n"                                           },
};

TEST(ErrRender, Table) {
    for (const auto& c : render_cases) {
        SCOPED_TRACE(c.text);
        err_ptr e{heap_err("f", c.row, c.col, c.expected, c.failure, c.received)};
        EXPECT_EQ(render(e.get()), c.text);
    }
}

TEST(ErrRender, LayoutExamples) {
    err_ptr e{heap_err("data.txt", 0, 3, {"one or more of digit or letter"}, nullptr, ')')};
    EXPECT_EQ(render(e.get()),
              "data.txt:1:4: error: expected one or more of digit or letter at ')'\n");
    err_ptr f{mpc_err_file("data.txt", "Unable to open file!")};
    EXPECT_EQ(render(f.get()), "data.txt: error: Unable to open file!\n");
}

TEST(ErrRender, CharacterNames) {
    struct name_case {
        char c;
        const char* name;
    };
    // Characters without a name are put between quotes as the raw byte, including unprintable ones
    // and the quote itself. The last two rows have the high bit set, so they are negative where
    // char is signed.
    const name_case cases[] = {
        {'\0',   "end of input"   },
        {'\a',   "bell"           },
        {'\b',   "backspace"      },
        {'\t',   "tab"            },
        {'\n',   "newline"        },
        {'\v',   "vertical tab"   },
        {'\f',   "formfeed"       },
        {'\r',   "carriage return"},
        {' ',    "space"          },
        {'a',    "'a'"            },
        {'\'',   "'''"            },
        {'\x01', "'\x01'"         },
        {'\x1b', "'\x1b'"         },
        {'\x7f', "'\x7f'"         },
        {'\x80', "'\x80'"         },
        {'\xff', "'\xff'"         },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        err_ptr e{heap_err("f", 0, 0, {"x"}, nullptr, c.c)};
        EXPECT_EQ(render(e.get()), std::string("f:1:1: error: expected x at ") + c.name + "\n");
    }
}

TEST(ErrRender, CutAt1023Characters) {
    // Lengths of the full message around the limit, and far beyond it.
    for (const std::size_t full : {1022u, 1023u, 1024u, 1025u, 4000u}) {
        SCOPED_TRACE(full);
        {
            const std::string head = "f:1:1: error: expected ";
            const std::string tail = " at 'x'\n";
            // Pads the message to exactly the wanted length. Head and tail take 23 and 8
            // characters, so a full length of 1022 needs 991 times 'e'.
            const std::string text(full - head.size() - tail.size(), 'e');
            err_ptr e{heap_err("f", 0, 0, {text}, nullptr, 'x')};
            EXPECT_EQ(render(e.get()), (head + text + tail).substr(0, 1023));
        }
        {
            // The same lengths for the failure layout, with the filename as the long part: 1022
            // minus the 14 characters of the ending leaves a name of 1008.
            const std::string name(full - std::strlen(": error: boom\n"), 'n');
            err_ptr e{heap_err(name.c_str(), 0, 0, {}, "boom", ' ')};
            EXPECT_EQ(render(e.get()), (name + ": error: boom\n").substr(0, 1023));
        }
    }
}

TEST(ErrRender, LongListsLosePiecesThatNoLongerFit) {
    std::vector<std::string> items;
    std::string full = "f:7:3: error: expected ";
    for (int k = 0; k < 300; k++) {
        items.push_back("item" + std::to_string(k));
    }
    // Stops at 298 because the last two items are joined by " or " and are added after the loop.
    for (int k = 0; k < 298; k++) {
        full += items[static_cast<std::size_t>(k)] + ", ";
    }
    full += "item298 or item299 at newline\n";
    err_ptr e{heap_err("f", 6, 2, items, nullptr, '\n')};
    const std::string got = render(e.get());
    EXPECT_EQ(got.size(), 1023u);
    // The cut may fall inside an item. The head takes 23 characters, items 0 to 99 take 790 and
    // items 100 to 122 take 207, which makes 1020, so the text ends in "item122, ite".
    EXPECT_EQ(got, full.substr(0, 1023));
}

TEST(ErrPrint, WritesTheRenderedText) {
    err_ptr e{heap_err("in.vx", 1, 4, {"a", "b"}, nullptr, '}')};
    const std::string text = "in.vx:2:5: error: expected a or b at '}'\n";
    EXPECT_EQ(capture_stdout([&] { mpc_err_print(e.get()); }), text);

    FILE* f = std::tmpfile();
    mpc_err_print_to(e.get(), f);
    // A stream needs repositioning between writing and reading, and the text starts at the
    // beginning of the file.
    std::rewind(f);
    char buf[128] = {};
    // Reading one byte less than the zeroed buffer holds leaves a terminator for the string built
    // from it.
    EXPECT_EQ(std::fread(buf, 1, sizeof buf - 1, f), text.size());
    EXPECT_EQ(std::string(buf), text);
    std::fclose(f);
    EXPECT_EQ(capture_stderr([&] { mpc_err_print_to(e.get(), stderr); }), text);
}

} // namespace
