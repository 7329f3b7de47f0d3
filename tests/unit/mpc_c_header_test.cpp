// The public header seen from C: records laid out as in C++, and the API callable from C.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "mpc.h"
#include "mpc_layout.h"

extern "C" {
extern const std::size_t mpc_c_layout[];
extern const std::size_t mpc_c_layout_count;
int mpc_c_parse(const char* input, char** tree_tag);
int mpc_c_check(const char* grammar, char** first_message);
}

namespace {

#define AS_SIZE(record)          sizeof(record),
#define AS_OFFSET(record, field) offsetof(record, field),
// AS_SIZE and AS_OFFSET each end in a comma, so the list MPC_LAYOUT expands to is already a valid
// initializer and needs no separators. The C source expands the same list, which makes equal
// indices describe the same record or field.
const std::vector<std::size_t> cxx_layout = {MPC_LAYOUT(AS_SIZE, AS_OFFSET)};

TEST(CHeader, RecordsHaveTheSameLayoutInCAndCxx) {
    // The count must stop the test on a mismatch, because the loop indexes the C array by the size
    // of the C++ one.
    ASSERT_EQ(mpc_c_layout_count, cxx_layout.size());
    for (std::size_t k = 0; k < cxx_layout.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(mpc_c_layout[k], cxx_layout[k]);
    }
}

TEST(CHeader, FixedSizeKindsKeepTheirSize) {
    EXPECT_EQ(sizeof(mpc_kind), 1U);
    EXPECT_EQ(sizeof(mpc_ast_order), 4U);
}

TEST(CHeader, ACProgramParsesThroughTheGrammarLanguage) {
    char* tag = nullptr;
    EXPECT_EQ(mpc_c_parse("ab cd", &tag), 4); // two anchors around two words
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(std::string(tag), "word|regex");
    std::free(tag);
    EXPECT_EQ(mpc_c_parse("ab 12", &tag), -1);
}

TEST(CHeader, ACProgramChecksAGrammar) {
    char* message = nullptr;
    EXPECT_EQ(mpc_c_check("word : /[a-z]+/ ; words : <word>+ ;", &message), 0);
    EXPECT_EQ(message, nullptr);
    // The problems are <word>+, whose word may match nothing, and <wrd>, which names no rule;
    // column 27 is where <word>+ begins.
    EXPECT_EQ(mpc_c_check("word : /[a-z]*/ ; words : <word>+ <wrd> ;", &message), 2);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(std::string(message),
              "<mpca_lang>:1:27: error: rule 'words' repeats with '+' something that can match the "
              "empty text");
    std::free(message);
}

} // namespace
