// The direct reader against the grammar: what it reads must be read by the grammar into identical
// values, and what it cannot prove it reads the same must be left to the grammar.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "capture.h"
#include "lang_grammar.h"
#include "lang_lexicon.h"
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

// ---- the lexicon: what the direct reader knows of the grammar, asked of its rules ----------

// Whether the rule matches the whole of the text, as one leaf.
bool rule_takes_all(mpc_parser* rule, const std::string& text) {
    mpc_result r;
    if (mpc_nparse("<t>", text.data(), text.size(), rule, &r) == 0) {
        mpc_err_delete(r.error);
        return false;
    }
    auto* tree = static_cast<mpc_ast*>(r.output);
    const bool whole = tree->child_count == 0 && text == tree->contents;
    mpc_ast_delete(tree);
    return whole;
}

// The values the grammar g reads the text into, or null where it refuses it.
lval* values_of(const compiled_grammar& g, const std::string& text) {
    mpc_result r;
    if (mpc_nparse("<t>", text.data(), text.size(), g.top, &r) == 0) {
        mpc_err_delete(r.error);
        return nullptr;
    }
    auto* tree = static_cast<mpc_ast*>(r.output);
    lval* v = parse(tree);
    mpc_ast_delete(tree);
    return v;
}

// Empty when the direct reader of lex declines the text or reads it as g does; else what
// differs.
std::string disagreement(lexicon& lex, const compiled_grammar& g, const std::string& text) {
    lval* direct = read_direct_with(lex, text.data(), text.size());
    if (direct == nullptr) {
        return "";
    }
    lval* grammar = values_of(g, text);
    std::string verdict;
    if (grammar == nullptr) {
        verdict = "the direct reader read a text the grammar refuses";
    } else if (!identical_values(direct, grammar)) {
        verdict = "the direct reader's values differ from the grammar's";
    }
    lval_delete(direct);
    lval_delete(grammar);
    return verdict;
}

// Every byte's facts, learnt by the lexicon, are what the rules say when asked in another way:
// a blank is what a Q-expression of it alone reads as empty; a digit, a symbol byte, what the
// number and symbol rules take alone; a comment stop, where the comment rule ends a comment in
// the middle; a sign, a symbol byte the grammar reads a number from when a digit follows.
TEST_F(DirectReader, LexiconFactsAreWhatTheRulesSay) {
    lexicon& lex = language_lexicon();
    const compiled_grammar& g = language_grammar;
    for (int c = 1; c < 256; ++c) {
        SCOPED_TRACE(c);
        const std::string byte(1, static_cast<char>(c));
        const lexicon::facts_t f = lex.facts(static_cast<unsigned char>(c));
        ASSERT_NE(f & lexicon::known, 0);

        lval* empty = values_of(g, "{" + byte + "}");
        const bool blank = empty != nullptr && empty->count == 1 &&
                           empty->items[0]->kind == kind_q_expression &&
                           empty->items[0]->count == 0;
        lval_delete(empty);
        EXPECT_EQ((f & lexicon::blank) != 0, blank);
        EXPECT_EQ((f & lexicon::digit) != 0, rule_takes_all(g.rules[rule_number], byte));
        EXPECT_EQ((f & lexicon::symbol) != 0, rule_takes_all(g.rules[rule_symbol], byte));
        EXPECT_EQ(lex.stops_comment(static_cast<unsigned char>(c)),
                  !rule_takes_all(g.rules[rule_comment], ";a" + byte + "b"));
        if ((f & lexicon::symbol) != 0) {
            lval* v = values_of(g, "{" + byte + "7}");
            const bool number = v != nullptr && v->count == 1 && v->items[0]->count == 1 &&
                                v->items[0]->items[0]->kind == kind_numeric;
            lval_delete(v);
            EXPECT_EQ(lex.signs(static_cast<unsigned char>(c), '7'), number);
        }
    }
}

// The language's facts, spelled out: what its grammar says of its bytes.
TEST_F(DirectReader, LanguageLexiconIsTheGrammars) {
    lexicon& lex = language_lexicon();
    std::string blanks;
    std::string digits;
    std::string stops;
    std::string signs;
    for (int c = 1; c < 256; ++c) {
        const auto b = static_cast<unsigned char>(c);
        const lexicon::facts_t f = lex.facts(b);
        blanks += (f & lexicon::blank) != 0 ? std::string(1, static_cast<char>(c)) : "";
        digits += (f & lexicon::digit) != 0 ? std::string(1, static_cast<char>(c)) : "";
        stops += lex.stops_comment(b) ? std::string(1, static_cast<char>(c)) : "";
        signs += (f & lexicon::symbol) != 0 && (f & lexicon::digit) == 0 && lex.signs(b, '0')
                     ? std::string(1, static_cast<char>(c))
                     : "";
    }
    EXPECT_EQ(blanks, "\t\n\v\f\r ");
    EXPECT_EQ(digits, "0123456789");
    EXPECT_EQ(stops, "\n\r?");
    EXPECT_EQ(signs, "-");
    EXPECT_EQ(lex.refusal(), nullptr);
}

// Setting the grammar up says nothing when the direct reader knows it.
TEST_F(DirectReader, SetUpQuietly) {
    cleanup_parsers();
    EXPECT_EQ(capture_stderr([] { setup_parsers(); }), "");
    EXPECT_TRUE(direct_reader_ready());
}

// A lexicon that has learnt nothing yet learns as it reads, and reads as one that knows every
// byte; so does one that meets its new bytes spread over one long list, which it learns all at
// once after a few tries.
TEST_F(DirectReader, LearningAsItReadsChangesNoReading) {
    std::string long_list = "(";
    for (int c = 1; c < 256; ++c) {
        if (language_lexicon().facts(static_cast<unsigned char>(c)) & lexicon::symbol) {
            long_list += std::string(2000, 'x') + static_cast<char>(c) + " ";
        }
    }
    long_list += ")";
    const std::vector<std::string> texts = {
        "(def {v00042} {42 ab \"cd\" {1 2 3} 4 5})\n(def {w} {-7.5 ok})",
        "  ; a comment\r\n(+ -1 2)\t",
        "x-5 -y 5-", // declined, and still after every byte it needs is learnt
        long_list,
    };
    for (const std::string& t : texts) {
        SCOPED_TRACE(t.substr(0, 60));
        lexicon fresh(language_grammar);
        lval* learning = read_direct_with(fresh, t.data(), t.size());
        lval* knowing = read_direct(t.data(), t.size());
        EXPECT_EQ(learning == nullptr, knowing == nullptr);
        EXPECT_TRUE(identical_values(learning, knowing));
        lval_delete(learning);
        lval_delete(knowing);
    }
}

// Grammars that differ from the language's: the direct reader follows what each one's rules
// say, or, where its structure is not the one the reader knows, takes no text at all. Nothing
// the reader knows is written down apart from the rules, so no change to them can leave it
// reading differently from the grammar.
struct variant_case {
    const char* what;
    std::string_view from; // a piece of the language's grammar
    std::string_view to;   // what it becomes
    bool ready;
    std::vector<std::string> taken;    // the direct reader reads them, as the variant does
    std::vector<std::string> declined; // it leaves them to the variant
};

const variant_case variant_cases[] = {
    {"symbols take a hash and not a caret",
     R"(&\|^]+/)",                                             R"(&\|#]+/)",
     true,                                                                                                        {"a#b", "(#)", "{x# #}"},
     {"a^b", "^"}                                                                                                                                            },
    {"comments stop at a bang too",
     R"(/;[^\r?\n]*/)",                                        R"(/;[^\r?!\n]*/)",
     true,                                                                                                        {"; a\n1", "(1 ; x\n)"},
     {"; a!b", "; a?"}                                                                                                                                       },
    {"numbers take a plus sign",
     R"(/-?[0-9]+)",                                           R"(/[-+]?[0-9]+)",
     true,                                                                                                        {"+5", "(+ 1 +2.5)", "-5 +x"},
     {"5+5"}                                                                                                                                                 },
    {"symbols come before numbers",
     R"(expr     : <number> | <ok> | <symbol>)",               R"(expr     : <ok> | <symbol> | <number>)",
     false,                                                                                                       {},
     {"1", "x"}                                                                                                                                              },
    {"comments begin with a hash",          R"(/;[^\r?\n]*/)", R"(/#[^\r?\n]*/)",                          false, {},                            {"1", "; a"}},
    {"ok is spelled yes",                   R"(/ok/)",         R"(/yes/)",                                 false, {},                            {"ok", "1"} },
};

void PrintTo(const variant_case& c, std::ostream* out) {
    *out << c.what;
}

class Drift : public testing::TestWithParam<variant_case> {};

TEST_P(Drift, TheDirectReaderFollowsTheRules) {
    const variant_case& c = GetParam();
    std::string text = grammar_text;
    const std::size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, c.from.size(), c.to);
    compiled_grammar g{};
    mpc_err* e = compile_grammar(text.c_str(), &g);
    ASSERT_EQ(e, nullptr);
    lexicon lex(g);
    EXPECT_EQ(lex.ready(), c.ready) << (lex.refusal() != nullptr ? lex.refusal() : "ready");
    for (const std::string& t : c.taken) {
        SCOPED_TRACE(t);
        lval* v = read_direct_with(lex, t.data(), t.size());
        EXPECT_NE(v, nullptr) << "declined";
        lval_delete(v);
        EXPECT_EQ(disagreement(lex, g, t), "");
    }
    for (const std::string& t : c.declined) {
        SCOPED_TRACE(t);
        lval* v = read_direct_with(lex, t.data(), t.size());
        EXPECT_EQ(v, nullptr);
        lval_delete(v);
    }
    // And on texts made of every piece the rules are made of.
    const std::vector<std::string> pieces = {"(",  ")", "{", "}",  " ", "\n", "\t", "\"", "\\",
                                             ";",  "?", "!", "ok", "o", "-",  "+",  ".",  "0",
                                             "12", "x", "#", "^",  "*", "=",  "ab", "y"};
    std::mt19937 random(20261226);
    for (int n = 0; n < 3000; ++n) {
        std::string t;
        const auto length = random() % 16;
        for (std::uint32_t k = 0; k < length; ++k) {
            t += pieces[random() % pieces.size()];
        }
        ASSERT_EQ(disagreement(lex, g, t), "") << "text: " << t;
    }
    release_grammar(&g);
}

INSTANTIATE_TEST_SUITE_P(Grammars,
                         Drift,
                         testing::ValuesIn(variant_cases),
                         [](const testing::TestParamInfo<variant_case>& p) {
                             std::string name;
                             for (const char ch : std::string_view{p.param.what}) {
                                 name +=
                                     std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
                             }
                             return name;
                         });

} // namespace
