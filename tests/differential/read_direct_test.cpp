// The direct reader against the grammar: what it reads must be read by the grammar into identical
// values, and what it cannot prove it reads the same must be left to the grammar.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "read_direct_compare.h"

namespace {

class DirectReader : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        setup_parsers();
    }
    static void TearDownTestSuite() {
        cleanup_parsers();
    }
};

std::string nested(int levels, const std::string& inside) {
    return std::string(static_cast<std::size_t>(levels), '(') + inside +
           std::string(static_cast<std::size_t>(levels), ')');
}

TEST_F(DirectReader, IsOnForTheLanguagesGrammar) {
    EXPECT_TRUE(direct_reader_ready());
}

// The symbol characters taken from the grammar text are those the compiled symbol rule takes.
TEST_F(DirectReader, SymbolCharactersAreTheSymbolRules) {
    mpc_parser* symbol = language_grammar.rules[rule_symbol];
    for (int c = 1; c < 256; ++c) {
        const char text[2] = {static_cast<char>(c), '\0'};
        mpc_result r;
        const bool taken = mpc_parse("<t>", text, symbol, &r) != 0;
        if (taken) {
            mpc_ast_delete(static_cast<mpc_ast*>(r.output));
        } else {
            mpc_err_delete(r.error);
        }
        EXPECT_EQ(direct_symbol_char(static_cast<unsigned char>(c)), taken) << "character " << c;
    }
}

TEST_F(DirectReader, ReadsWhatTheGrammarReadsTheSame) {
    const std::vector<std::string> texts = {
        "(+ 1 2)",
        "(def {v00042} {42 ab \"cd\" {1 2 3} 4 5})",
        "  \t\f\v\r\n1\n",
        "-5 - -x x- 3.25 0.5 007 -0 ok",
        "\"\" \"a\\\"b\" \"\\\\\" \"\\n\\t\" \"line\nbreak\" \"\\q\"",
        "; only a comment",
        "(a) ; trailing\r\n{b}",
        "()(){}{}",
        "(\\ {x & xs} {head xs})",
        std::string("\"\xc3\xa9\xff\" ; \xe2\x82\xac"),
        std::string(400, '9'),              // too large: an error value, read the same
        "0." + std::string(400, '0') + "1", // too small: the same
        nested(48, "x"),                    // the deepest it takes
        "{" + nested(40, "{1 {2 \"3\"}}") + "}",
    };
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        lval* v = read_direct(t.data(), t.size());
        EXPECT_NE(v, nullptr) << "declined";
        lval_delete(v);
        EXPECT_EQ(direct_reader_disagreement(t.data(), t.size()), "");
    }
}

// Texts the grammar reads in some other way than they look, fails on, or bounds: all its own.
TEST_F(DirectReader, LeavesEverythingElseToTheGrammar) {
    const std::vector<std::string> texts = {
        "",
        "   \n",
        "12abc", // a number, then a symbol
        "1.",    // a number, then a stray dot
        "1.5.3",
        "5-3",  // two numbers
        "okay", // ok, then a symbol
        "ok5",
        "; what?", // the comment stops at '?'
        "(+ 1 2",
        "(+ 1 2))",
        "(a}",
        "\"unterminated",
        "\"ends in a backslash\\",
        "a\"b\"",
        "a;b",
        "#",
        "[1]",
        std::string("x\0y", 3),
        nested(49, "x"),
        nested(200, "x"), // the grammar's recursion bound
    };
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        lval* v = read_direct(t.data(), t.size());
        EXPECT_EQ(v, nullptr);
        lval_delete(v);
    }
}

// Random texts from the pieces the rules are made of, so that tokens meet in every way.
TEST_F(DirectReader, AgreesWithTheGrammarOnGeneratedTexts) {
    const std::vector<std::string> pieces = {
        "(", ")", "{", "}", " ", "\n", "\t", "\r", "\f",  "\v",   "\"",   "\\",   ";",    "?", "ok",
        "o", "k", "-", ".", "0", "1",  "9",  "12", "3.5", "x",    "ab",   "+",    "*",    "/", "=",
        "<", "&", "|", "!", "_", "^",  "#",  "'",  "[",   "\xc3", "\xa9", "\xff", "\x01", "e", "E"};
    std::mt19937 random(20261224);
    int read = 0;
    for (int n = 0; n < 20000; ++n) {
        std::string t;
        const auto length = random() % 24;
        for (std::uint32_t k = 0; k < length; ++k) {
            t += pieces[random() % pieces.size()];
        }
        const std::string verdict = direct_reader_disagreement(t.data(), t.size());
        ASSERT_EQ(verdict, "") << "text: " << t;
        lval* v = read_direct(t.data(), t.size());
        read += v != nullptr ? 1 : 0;
        lval_delete(v);
    }
    EXPECT_GT(read, 1000); // the comparison is not vacuous
}

// Numbers read directly come out as strtod makes them, to the bit, errors included.
TEST_F(DirectReader, NumbersAsStrtodReadsThem) {
    std::mt19937 random(7);
    std::vector<std::string> texts = {"0",
                                      "-0",
                                      "0.0",
                                      "-0.0",
                                      "007",
                                      "9007199254740993",
                                      "999999999999999",
                                      "0.1",
                                      "0.3",
                                      "123456789.012345",
                                      "1." + std::string(30, '1'),
                                      std::string(400, '9'),
                                      "0." + std::string(400, '0') + "1"};
    for (int n = 0; n < 20000; ++n) {
        std::string t = random() % 3 == 0 ? "-" : "";
        const auto whole = 1 + random() % 18;
        for (std::uint32_t k = 0; k < whole; ++k) {
            t += static_cast<char>('0' + random() % 10);
        }
        if (random() % 2 == 0) {
            t += '.';
            const auto fraction = 1 + random() % 16;
            for (std::uint32_t k = 0; k < fraction; ++k) {
                t += static_cast<char>('0' + random() % 10);
            }
        }
        texts.push_back(t);
    }
    for (const std::string& t : texts) {
        lval* v = read_direct(t.data(), t.size());
        ASSERT_NE(v, nullptr) << t;
        ASSERT_EQ(v->count, 1) << t;
        errno = 0;
        const double x = std::strtod(t.c_str(), nullptr);
        const lval* got = v->items[0];
        if (errno != 0) {
            EXPECT_EQ(got->kind, kind_error) << t;
        } else {
            ASSERT_EQ(got->kind, kind_numeric) << t;
            EXPECT_EQ(std::memcmp(&got->number, &x, sizeof x), 0) << t;
        }
        lval_delete(v);
    }
}

} // namespace
