// The interpreter's text copy and its memory: counting, the ceiling, sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "memory.h"

namespace {

// Copies made by vorx::strdup are counted memory, so they go back through mem_free; plain free or
// delete would bypass the count. unique_ptr does not call this for a null pointer.
struct free_text {
    void operator()(char* p) const noexcept {
        vorx::mem_free(p);
    }
};
using text_ptr = std::unique_ptr<char, free_text>;

// Null stands for "no text given" and stays distinct from a copy that ran short of memory, which
// is an empty text.
TEST(Strdup, NullGivesNull) {
    EXPECT_EQ(vorx::strdup(nullptr), nullptr);
}

// The last case holds a byte that is not valid UTF-8: the copy is made byte for byte, whatever the
// encoding.
TEST(Strdup, CopiesIntoOwnBuffer) {
    const char* cases[] = {"", "a", "hello world", "tab\tnew\nline", "\xc3\xa9\xff bytes"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        text_ptr copy{vorx::strdup(text)};
        // Stops the test here on null, since the comparison below reads through the pointer.
        ASSERT_NE(copy, nullptr);
        // This holds for the empty text as well: the owner will free the result, so it may not be
        // the caller's pointer.
        EXPECT_NE(copy.get(), text);
        EXPECT_STREQ(copy.get(), text);
    }
}

// The length is found by scanning for the first NUL, so 'c' and the second terminator, though
// inside the array, are not part of the copy.
TEST(Strdup, CopyStopsAtFirstNul) {
    const char text[] = {'a', 'b', '\0', 'c', '\0'};
    text_ptr copy{vorx::strdup(text)};
    EXPECT_EQ(std::string(copy.get()), "ab");
}

// Writes go both ways: changing the source's first letter must leave the copy's 'a', and changing
// the copy's second must leave the source's 'b'.
TEST(Strdup, CopyIsIndependentOfSource) {
    std::string source = "abc";
    text_ptr copy{vorx::strdup(source.c_str())};
    source[0] = 'x';
    copy.get()[1] = 'y';
    EXPECT_STREQ(copy.get(), "ayc");
    EXPECT_EQ(source, "xbc");
}

// ---------------------------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------------------------

// Each test starts with memory not exhausted and leaves the ceiling as it found it.
class Memory : public testing::Test {
  protected:
    // The count, the ceiling and the exhausted mark are shared by the whole process, so a mark
    // left by an earlier test is cleared before this one looks at it.
    void SetUp() override {
        vorx::mem_recover();
        saved_ = vorx::mem_ceiling();
    }
    // GoogleTest runs this even after a failed ASSERT in the test body, so a lowered ceiling does
    // not reach the tests that follow.
    void TearDown() override {
        vorx::mem_set_ceiling(saved_);
        vorx::mem_recover();
    }

    // A ceiling `room` bytes above what is counted now.
    static void leave_room(std::size_t room) {
        // The ceiling limits the total counted, not what one test adds, so the room is measured
        // from the current count, which need not be zero.
        vorx::mem_set_ceiling(vorx::mem_in_use() + room);
    }

  private:
    // SetUp overwrites this before the test body runs.
    std::size_t saved_ = SIZE_MAX;
};

constexpr std::size_t mib = std::size_t{1} << 20;

// While blocks are live the count is checked as a lower bound, which leaves room for bookkeeping
// beyond the bytes asked for. After freeing it must match the starting count exactly.
TEST_F(Memory, BlocksAreCountedUntilFreed) {
    const std::size_t before = vorx::mem_in_use();
    void* a = vorx::mem_alloc(1000);
    void* b = vorx::mem_calloc(10, 100);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // 1000 bytes from mem_alloc and 10 * 100 from mem_calloc.
    EXPECT_GE(vorx::mem_in_use(), before + 2000);
    // The last of the 1000 bytes, so the zeroing has to reach the end of the block.
    EXPECT_EQ(static_cast<unsigned char*>(b)[999], 0);

    // The grown block replaces its old share of the count: 100000 for it and 1000 for b make
    // 101000.
    a = vorx::mem_realloc(a, 100000);
    ASSERT_NE(a, nullptr);
    EXPECT_GE(vorx::mem_in_use(), before + 101000);
    vorx::mem_free(a);
    vorx::mem_free(b);
    EXPECT_EQ(vorx::mem_in_use(), before);

    // Disowning ends the counting without freeing, so the count is back at its start while c is
    // still allocated. The pointer must then be one that std::free accepts.
    void* c = vorx::mem_alloc(500);
    vorx::mem_disown(c); // handed to code that frees it
    EXPECT_EQ(vorx::mem_in_use(), before);
    std::free(c);
    EXPECT_FALSE(vorx::mem_exhausted());
}

// Size 40 comes twice in a row, so the second request follows the release of a record of that
// size; the count must be right whether or not that memory is reused. Records are released through
// the same mem_free as blocks.
TEST_F(Memory, RecordsAreCountedLikeBlocks) {
    const std::size_t before = vorx::mem_in_use();
    for (const std::size_t size : {std::size_t{24},
                                   std::size_t{40},
                                   std::size_t{40},
                                   std::size_t{56}}) { // the first of a size, then again
        void* r = vorx::mem_record(size);
        EXPECT_GE(vorx::mem_in_use(), before + size);
        vorx::mem_free(r);
        EXPECT_EQ(vorx::mem_in_use(), before) << size;
    }
}

// The ceiling is soft for a request that fits under it alone: the call succeeds and only the mark
// reports the excess. With room for 4 MiB, 3 and then 0.5 fit; growing the second to 2 makes 5,
// which is over.
TEST_F(Memory, GoingOverTheCeilingSucceedsButMarksMemoryExhausted) {
    leave_room(4 * mib);
    void* a = vorx::mem_alloc(3 * mib);
    EXPECT_FALSE(vorx::mem_exhausted());
    void* b = vorx::mem_alloc(mib / 2);
    b = vorx::mem_realloc(b, 2 * mib); // each fits under the ceiling, the two do not
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(vorx::mem_exhausted());
    vorx::mem_free(a);
    vorx::mem_free(b);
    // Called after both blocks are freed, when the count is under the ceiling again.
    vorx::mem_recover();
    EXPECT_FALSE(vorx::mem_exhausted());
}

// Unlike a total that creeps over, a single request larger than the whole ceiling is refused with
// null, and it too leaves memory marked exhausted.
TEST_F(Memory, ARequestLargerThanTheCeilingFails) {
    vorx::mem_set_ceiling(vorx::mem_in_use() + 64 * mib);
    // A live block for the realloc row to try to grow; the other rows ignore it.
    void* p = vorx::mem_alloc(16);
    struct request {
        const char* what;
        // A plain function pointer, which works because the lambdas below capture nothing.
        void* (*make)(void*);
    };
    // Both calloc rows depend on the product. Half the ceiling plus one, times 2, is just over the
    // ceiling. SIZE_MAX / 2 + 2, times 2, wraps round to 2, so an unchecked multiplication would
    // look like a tiny request and succeed.
    const request requests[] = {
        {"alloc",           [](void*) { return vorx::mem_alloc(vorx::mem_ceiling() + 1); }        },
        {"calloc",          [](void*) { return vorx::mem_calloc(vorx::mem_ceiling() / 2 + 1, 2); }},
        {"calloc wrapping", [](void*) { return vorx::mem_calloc(SIZE_MAX / 2 + 2, 2); }           },
        {"realloc",         [](void* q) { return vorx::mem_realloc(q, vorx::mem_ceiling() + 1); } },
    };
    for (const request& r : requests) {
        SCOPED_TRACE(r.what);
        // Clears the mark of the previous row, so that each row shows its own request setting it.
        vorx::mem_recover();
        EXPECT_EQ(r.make(p), nullptr);
        EXPECT_TRUE(vorx::mem_exhausted());
    }
    std::memset(p, 1, 16); // a failed realloc leaves the block as it was
    vorx::mem_free(p);
}

// A copy of 2 MiB is asked for with room for 1. The result is still a text that can be read and
// freed, so the mark is what tells a shortage from a source that was empty.
TEST_F(Memory, TextCopyShortOfMemoryIsEmptyNotNull) {
    const std::string big(2 * mib, 'x');
    vorx::mem_set_ceiling(vorx::mem_in_use() + mib);
    text_ptr copy{vorx::strdup(big.c_str())};
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy.get(), "");
    EXPECT_TRUE(vorx::mem_exhausted());
}

// Sizes past what a size_t holds are refused: on a 32-bit target, from 4G up.
constexpr bool wide = sizeof(std::size_t) == 8;

struct size_case {
    const char* text;
    bool valid;
    // Compared only when the text is valid. It has 64 bits on every target, so that the table can
    // spell sizes a 32-bit size_t cannot hold.
    std::uint64_t bytes;
};

// A size is decimal digits and at most one letter K, M, G or T, in either case; signs, spaces,
// fractions and longer suffixes are refused. The limit applies to the product: 16777215T is 2^64 -
// 2^40 and fits in 64 bits, 16777216T is 2^64 and does not, while 0T is zero and fits anywhere.
constexpr size_case size_cases[] = {
    {"0",                    true,  0                            },
    {"1",                    true,  1                            },
    {"1048576",              true,  1048576                      },
    {"4K",                   true,  4096                         },
    {"4k",                   true,  4096                         },
    {"16M",                  true,  16 * mib                     },
    {"2G",                   true,  std::uint64_t{2} << 30       },
    {"3G",                   true,  std::uint64_t{3} << 30       },
    {"4G",                   wide,  std::uint64_t{4} << 30       },
    {"4095M",                true,  std::uint64_t{4095} << 20    },
    {"4096M",                wide,  std::uint64_t{4096} << 20    },
    {"4294967295",           true,  4294967295                   },
    {"4294967296",           wide,  4294967296                   },
    {"0T",                   true,  0                            },
    {"1T",                   wide,  std::uint64_t{1} << 40       },
    {"3t",                   wide,  std::uint64_t{3} << 40       },
    {"18446744073709551615", wide,  UINT64_MAX                   },
    {"18446744073709551616", false, 0                            },
    {"16777216T",            false, 0                            },
    {"16777215T",            wide,  std::uint64_t{16777215} << 40},
    {"",                     false, 0                            },
    {"M",                    false, 0                            },
    {"-1",                   false, 0                            },
    {"+1",                   false, 0                            },
    {" 1",                   false, 0                            },
    {"1 ",                   false, 0                            },
    {"1.5G",                 false, 0                            },
    {"1KB",                  false, 0                            },
    {"1X",                   false, 0                            },
    {"0x10",                 false, 0                            },
};

TEST(MemParseSize, Table) {
    for (const size_case& c : size_cases) {
        SCOPED_TRACE(c.text);
        // An arbitrary starting value: a refused text must leave the output as it was.
        std::size_t bytes = 12345;
        EXPECT_EQ(vorx::mem_parse_size(c.text, &bytes), c.valid);
        EXPECT_EQ(std::uint64_t{bytes}, c.valid ? c.bytes : 12345);
    }
    std::size_t bytes = 0;
    EXPECT_FALSE(vorx::mem_parse_size(nullptr, &bytes));
}

// The default ceiling: the least of half of physical memory, half of what is available at start
// and three quarters of the address space left; a measure not given bounds nothing.
struct default_case {
    const char* name;
    // All in bytes, with `unknown` for a measure that could not be had.
    std::size_t physical, available, address_space_left;
    std::size_t ceiling;
};

// A gigabyte, or an eighth of one where size_t has 32 bits, so that a machine of 16 of them can
// be measured: the ceilings scale with the measures.
constexpr std::size_t gib = wide ? std::size_t{1} << 30 : std::size_t{1} << 27;
// The largest value loses every comparison for the least, so an unknown measure drops out. With
// all three unknown the ceiling is this value itself, not half of it.
constexpr std::size_t unknown = SIZE_MAX;

// On the idle machine half of 15 available is 7.5, below half of 16 physical. With 4 of address
// space left, three quarters is 3 and wins; with 8 left it is 6, and half of the 2 available wins
// with 1. The last two rows would come out near zero and are raised to mem_min_ceiling.
constexpr default_case default_cases[] = {
    {"idle machine",             16 * gib, 15 * gib, unknown, 7 * gib + gib / 2    },
    {"most memory in use",       16 * gib, 2 * gib,  unknown, gib                  },
    {"address space limit",      16 * gib, 15 * gib, 4 * gib, 3 * gib              },
    {"limit above availability", 16 * gib, 2 * gib,  8 * gib, gib                  },
    {"nothing known",            unknown,  unknown,  unknown, unknown              },
    {"availability not given",   16 * gib, unknown,  unknown, 8 * gib              },
    {"nearly nothing available", 16 * gib, mib,      unknown, vorx::mem_min_ceiling},
    {"no room left",             16 * gib, 15 * gib, 0,       vorx::mem_min_ceiling},
};

// The measures are passed in, so the results do not depend on the machine running the test.
TEST(MemDefaultCeiling, Table) {
    for (const default_case& c : default_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vorx::mem_default_ceiling(c.physical, c.available, c.address_space_left),
                  c.ceiling);
    }
}

} // namespace
