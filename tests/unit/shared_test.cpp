// The interpreter's text copy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "shared.h"

namespace {

// Checks that vorx::strdup turns null into null and any other text into a separate buffer, ending
// at the first NUL. The copies are held in text_ptr, which releases them with std::free.
struct free_text {
    void operator()(char* p) const noexcept {
        std::free(p);
    }
};
using text_ptr = std::unique_ptr<char, free_text>;

TEST(Strdup, NullGivesNull) {
    EXPECT_EQ(vorx::strdup(nullptr), nullptr);
}

TEST(Strdup, CopiesIntoOwnBuffer) {
    const char* cases[] = {"", "a", "hello world", "tab\tnew\nline", "\xc3\xa9\xff bytes"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        text_ptr copy{vorx::strdup(text)};
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy.get(), text);
        EXPECT_STREQ(copy.get(), text);
    }
}

TEST(Strdup, CopyStopsAtFirstNul) {
    const char text[] = {'a', 'b', '\0', 'c', '\0'};
    text_ptr copy{vorx::strdup(text)};
    EXPECT_EQ(std::string(copy.get()), "ab");
}

// Each side changes a different character: the copy becomes "ayc" and the source "xbc". A shared
// buffer would show both changes, "xyc".
TEST(Strdup, CopyIsIndependentOfSource) {
    std::string source = "abc";
    text_ptr copy{vorx::strdup(source.c_str())};
    source[0] = 'x';
    copy.get()[1] = 'y';
    EXPECT_STREQ(copy.get(), "ayc");
    EXPECT_EQ(source, "xbc");
}

} // namespace
