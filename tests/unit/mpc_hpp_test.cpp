#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "mpc.hpp"

namespace {

TEST(CppLayer, ParseTextYieldsOwnedOutputOrErrorText) {
    const mpc::parser word{mpc_re("[a-z]+")};
    const auto good = mpc::parse_text(word.get(), "hello world");
    ASSERT_TRUE(good.ok());
    EXPECT_STREQ(good.value().get(), "hello");

    const auto bad = mpc::parse_text(word.get(), "42", "<words>");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              "<words>:1:1: error: expected one or more of one of "
              "'abcdefghijklmnopqrstuvwxyz' at '4'\n");
}

TEST(CppLayer, InputIsTakenByLengthNotByTerminator) {
    const mpc::parser digits{mpc_many1(mpcf_strfold, mpc_digit())};
    const std::string_view text = "12345";
    const auto r = mpc::parse_text(digits.get(), text.substr(0, 3));
    ASSERT_TRUE(r.ok());
    EXPECT_STREQ(r.value().get(), "123");
}

TEST(CppLayer, GrammarObjectCompilesParsesAndIteratesChildren) {
    const mpc::grammar g({"number", "sum"},
                         " number : /[0-9]+/ ;"
                         " sum    : <number> ('+' <number>)* ;");
    ASSERT_TRUE(g.ok()) << g.error();
    ASSERT_NE(g["sum"], nullptr);
    EXPECT_EQ(g["missing"], nullptr);

    const auto r = g.parse("sum", "1 + 2 + 3");
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<std::string> tags;
    for (const mpc_ast* c : mpc::children(r.value().get())) {
        tags.emplace_back(c->tag);
    }
    EXPECT_EQ(
        tags,
        (std::vector<std::string>{"number|regex", "char", "number|regex", "char", "number|regex"}));

    const auto missing = g.parse("nope", "1");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "no rule named nope\n");
}

TEST(CppLayer, GrammarThatDoesNotCompileReportsItsError) {
    const mpc::grammar g({"a"}, "a : 'x' ");
    EXPECT_FALSE(g.ok());
    EXPECT_EQ(g.error().rfind("<mpca_lang>:1:9: error: expected", 0), 0u) << g.error();
    const auto r = g.parse("a", "x");
    EXPECT_FALSE(r.ok()); // the rule stays undefined
    EXPECT_EQ(r.error(), "<input>: error: Parser Undefined!\n");
}

TEST(CppLayer, GrammarMovesOwnershipOfItsRules) {
    mpc::grammar a({"x"}, "x : \"hi\" ;");
    mpc::grammar b = std::move(a);
    EXPECT_TRUE(b.ok());
    EXPECT_TRUE(b.parse("x", "hi").ok());
    mpc::grammar c({"y"}, "y : \"yo\" ;");
    c = std::move(b); // c's own rule is released here, b's rule now belongs to c
    EXPECT_NE(c["x"], nullptr);
    EXPECT_EQ(c["y"], nullptr);
}

} // namespace
