// The bounds of a parse: the recursion depth and the work a parse may do. Hitting either must
// give a clean failure that frees everything the parse made (the sanitizer build checks the
// freeing), and the work bound must leave long linear parses alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "mpc.h"
#include "raii.h"

namespace {

// Parses text with p; the printed tree, or "error: " and the error text.
std::string outcome(mpc_parser* p, const std::string& text) {
    mpc_result r;
    if (mpc_nparse("<test>", text.data(), text.size(), p, &r) == 0) {
        err_ptr e{r.error};
        cstr_ptr s{mpc_err_string(e.get())};
        return std::string("error: ") + s.get();
    }
    ast_ptr tree{static_cast<mpc_ast*>(r.output)};
    return "tree";
}

std::string repeated(const std::string& s, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) {
        out += s;
    }
    return out;
}

TEST(DepthBound, FailingAtEveryDepthFreesTheTokensMade) {
    // Somewhere in these nestings the bound falls on the blank after a literal that matched, so
    // the literal's text, short (a pool block) or long (heap memory), must be given up. The
    // chains of rules b to h shift where the bound falls by every amount.
    for (const std::string& literal : {std::string("w"), "w" + std::string(100, 'x')}) {
        SCOPED_TRACE(literal.size());
        named_parsers rules{"a", "b", "c", "d", "e", "f", "g", "h"};
        const std::string grammar = "a : \"(\" <a> \")\" | \"" + literal +
                                    "\" ; b : <a> ; c : <b> ; d : <c> ; e : <d> ; f : <e> ;"
                                    " g : <f> ; h : <g> ;";
        ASSERT_EQ(mpca_lang(MPCA_FLAG_DEFAULT,
                            grammar.c_str(),
                            rules[0],
                            rules[1],
                            rules[2],
                            rules[3],
                            rules[4],
                            rules[5],
                            rules[6],
                            rules[7],
                            nullptr),
                  nullptr);
        for (std::size_t start = 0; start < rules.size(); ++start) {
            EXPECT_EQ(outcome(rules[start], "(" + literal + ")"), "tree");
            for (int n = 185; n < 215; ++n) { // where the bound falls near the literal
                const std::string text = repeated("(", n) + literal + repeated(")", n);
                const std::string result = outcome(rules[start], text);
                if (result != "tree") {
                    EXPECT_EQ(result.rfind("error: <test>:", 0), 0u) << result;
                }
            }
        }
    }
}

constexpr const char* work_exceeded = "error: <test>: error: Maximum parse work exceeded!\n";

TEST(WorkBound, BacktrackingThatWouldTakeExponentialTimeFails) {
    named_parsers rules{"a", "c", "twice"};
    ASSERT_EQ(mpca_lang(MPCA_FLAG_DEFAULT,
                        "a : <c>? ; c : (<a> | \"z\"){2} ;"
                        "twice : 'x' <twice> 'y' | 'x' <twice> 'z' | 'x' ;",
                        rules[0],
                        rules[1],
                        rules[2],
                        nullptr),
              nullptr);
    EXPECT_EQ(outcome(rules[2], "xxy"), "tree");
    const struct {
        mpc_parser* p;
        std::string text;
    } cases[] = {
        {rules[0],        "xyyz"}, // left recursion, retried at every level
        { rules[2], std::string(40,   'x')}, // both alternatives parse the whole rest again
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(outcome(c.p, c.text), work_exceeded);
    }
}

TEST(WorkBound, NothingTurnsTheFailureIntoASuccess) {
    // Each of these succeeds when its child fails for an ordinary reason.
    named_parsers rules{"twice", "maybe", "many", "not"};
    ASSERT_EQ(mpca_lang(MPCA_FLAG_DEFAULT,
                        "twice : 'x' <twice> 'y' | 'x' <twice> 'z' | 'x' ;"
                        "maybe : <twice>? ; many : <twice>* ; not : <twice>! ;",
                        rules[0],
                        rules[1],
                        rules[2],
                        rules[3],
                        nullptr),
              nullptr);
    const std::string exponential(40, 'x');
    for (std::size_t k = 1; k < rules.size(); ++k) {
        SCOPED_TRACE(rules[k]->name);
        EXPECT_EQ(outcome(rules[k], "a"), "tree");
        EXPECT_EQ(outcome(rules[k], exponential), work_exceeded);
    }
    // A repetition of texts gives up the texts it has (the sanitizer build checks the freeing).
    named_parsers t{"t"};
    mpc_define(t[0],
               mpc_or(3,
                      mpc_and(3, mpcf_strfold, mpc_char('x'), t[0], mpc_char('y'), ::free, ::free),
                      mpc_and(3, mpcf_strfold, mpc_char('x'), t[0], mpc_char('z'), ::free, ::free),
                      mpc_char('x')));
    parser_ptr texts{mpc_many(mpcf_strfold, mpc_or(2, mpc_char('w'), t[0]))};
    mpc_result r;
    ASSERT_EQ(mpc_parse("<test>", ("ww" + exponential).c_str(), texts.get(), &r), 0);
    err_ptr e{r.error};
}

TEST(WorkBound, GrowsWithTheInputSoLongLinearParsesSucceed) {
    // Far more steps than the fixed allowance, but a few per byte.
    named_parsers rules{"xs"};
    ASSERT_EQ(mpca_lang(MPCA_FLAG_DEFAULT, "xs : ('y' | 'x')* ;", rules[0], nullptr), nullptr);
    EXPECT_EQ(outcome(rules[0], std::string(300'000, 'x')), "tree");
}

} // namespace
