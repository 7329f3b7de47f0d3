// Compiled parsers as a caller meets them: a program is a snapshot of the graph it was made from,
// parses inputs of every kind, takes options per parse, and the entry points that compile by
// themselves give what the parser gives. (tests/differential/program_test.cpp holds programs to
// the general engine over many grammars and inputs.)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "mpc.h"
#include "raii.h"
#include "trees.h"

namespace {

constexpr mpc_parser* end_of_list = nullptr;

struct program_deleter {
    void operator()(mpc_program* g) const noexcept {
        mpc_program_delete(g);
    }
};
using program_ptr = std::unique_ptr<mpc_program, program_deleter>;

std::string shown(int ok, const mpc_result& r) {
    if (ok != 0) {
        const cstr_ptr s{static_cast<char*>(r.output)};
        return std::string("ok ") + (s ? s.get() : "(null)");
    }
    const err_ptr e{r.error};
    const cstr_ptr s{mpc_err_string(e.get())};
    return std::string("error ") + s.get();
}

std::string run(mpc_program* g, const char* text) {
    mpc_result r;
    const int ok = mpc_program_parse(g, "<p>", text, &r);
    return shown(ok, r);
}

std::string run(mpc_parser* p, const char* text) {
    mpc_result r;
    const int ok = mpc_parse("<p>", text, p, &r);
    return shown(ok, r);
}

mpc_parser* words_of(char letter) {
    return mpc_many1(mpcf_strfold, mpc_char(letter));
}

TEST(Program, IsASnapshotOfTheGraphItWasMadeFrom) {
    mpc_parser* word = mpc_new("word");
    mpc_define(word, words_of('a'));
    parser_ptr line{mpc_and(2, mpcf_fst_free, word, mpc_eoi(), ::free)};
    const program_ptr before{mpc_compile(line.get())};
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(run(before.get(), "aaa"), "ok aaa");

    // Defined again: the parser sees the new definition, the program made before does not.
    mpc_undefine(word);
    mpc_define(word, words_of('b'));
    const program_ptr after{mpc_compile(line.get())};
    EXPECT_EQ(run(line.get(), "bb"), "ok bb");
    EXPECT_EQ(run(after.get(), "bb"), "ok bb");
    EXPECT_EQ(run(before.get(), "aaa"), "ok aaa");
    EXPECT_EQ(run(before.get(), "bb"),
              "error <p>:1:1: error: expected one or more of 'a' at 'b'\n");

    // Undefined: the parser fails as undefined, the programs parse as they were made.
    mpc_undefine(word);
    EXPECT_EQ(run(line.get(), "bb"), "error <p>: error: Parser Undefined!\n");
    EXPECT_EQ(run(after.get(), "bb"), "ok bb");

    // Freed altogether: both programs go on parsing as they were made.
    line.reset();
    mpc_delete(word);
    EXPECT_EQ(run(before.get(), "aaa"), "ok aaa");
    EXPECT_EQ(run(after.get(), "b"), "ok b");
    EXPECT_EQ(run(after.get(), "a"), "error <p>:1:1: error: expected one or more of 'b' at 'a'\n");
}

TEST(Program, GrammarRulesKeepTheirNamesInTheTreesAfterTheRulesAreFreed) {
    mpc_parser* num = mpc_new("num");
    mpc_parser* list = mpc_new("list");
    ASSERT_EQ(
        mpca_lang(
            MPCA_FLAG_DEFAULT, "num : /[0-9]+/ ; list : '(' <num>* ')' ;", num, list, end_of_list),
        nullptr);
    const program_ptr g{mpc_compile(list)};
    std::string before;
    {
        mpc_result r;
        ASSERT_EQ(mpc_parse("<p>", "(1 23)", list, &r), 1);
        const ast_ptr a{static_cast<mpc_ast*>(r.output)};
        before = tree_text(a.get());
    }
    mpc_cleanup(2, num, list);
    mpc_result r;
    ASSERT_EQ(mpc_program_parse(g.get(), "<p>", "(1 23)", &r), 1);
    const ast_ptr a{static_cast<mpc_ast*>(r.output)};
    EXPECT_EQ(tree_text(a.get()), before);
    EXPECT_NE(before.find("num|regex"), std::string::npos);
}

// Nested brackets, two levels of the graph each: n of them put the innermost 'x' at level 2n + 2.
mpc_parser* nest_of(mpc_parser* nest) {
    mpc_define(nest,
               mpc_or(2,
                      mpc_and(3, mpcf_strfold, mpc_char('('), nest, mpc_char(')'), ::free, ::free),
                      mpc_char('x')));
    return nest;
}

std::string nested(int n) {
    return std::string(static_cast<std::size_t>(n), '(') + "x" +
           std::string(static_cast<std::size_t>(n), ')');
}

// The depth bound is set per parse, the same way for the general engine and for programs; 0 or
// less is the default.
TEST(Program, TheDepthBoundIsSetPerParse) {
    mpc_parser* nest = nest_of(mpc_new("nest"));
    const program_ptr g{mpc_compile(nest)};
    const std::string depth_error = "error <p>: error: Maximum recursion depth exceeded!\n";
    const struct {
        int max_depth;
        int nesting;
        bool fits;
    } cases[] = {
        {20,   8,   true },
        {20,   9,   false},
        {0,    400, true },
        {0,    600, false},
        {-5,   600, false},
        {2000, 600, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.max_depth) + " " + std::to_string(c.nesting));
        const std::string text = nested(c.nesting);
        mpc_parse_options o{};
        o.max_depth = c.max_depth;
        for (const bool compiled : {false, true}) {
            const input_ptr i{mpc_input_new_string("<p>", text.c_str())};
            mpc_result r;
            const int ok = compiled ? mpc_program_parse_input(g.get(), i.get(), &o, &r)
                                    : mpc_parse_input_with(i.get(), nest, &o, &r);
            EXPECT_EQ(shown(ok, r), c.fits ? "ok " + text : depth_error);
        }
    }
    mpc_undefine(nest);
    mpc_delete(nest);
}

std::string from_file(mpc_program* g, const std::string& text, bool pipe) {
    FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    mpc_input* i = pipe ? mpc_input_new_pipe("<p>", f) : mpc_input_new_file("<p>", f);
    mpc_result r;
    const int ok = mpc_program_parse_input(g, i, nullptr, &r);
    mpc_input_delete(i);
    std::fclose(f);
    return shown(ok, r);
}

// Files and pipes, and the whole contents of a path, parse through a program as through its
// parser.
TEST(Program, ParsesEveryKindOfInput) {
    mpc_parser* nest = nest_of(mpc_new("nest"));
    parser_ptr p{mpc_and(2, mpcf_fst_free, nest, mpc_eoi(), ::free)};
    const program_ptr g{mpc_compile(p.get())};
    for (const char* text : {"((x))", "((x)", "(y)", "", "x)"}) {
        SCOPED_TRACE(text);
        const std::string expected = run(p.get(), text);
        EXPECT_EQ(run(g.get(), text), expected);
        EXPECT_EQ(from_file(g.get(), text, false), expected);
        EXPECT_EQ(from_file(g.get(), text, true), expected);
    }
    char path[] = "/tmp/mpc_program_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "(x)", 3), 3);
    close(fd);
    mpc_result r;
    int ok = mpc_program_parse_contents(g.get(), path, &r);
    EXPECT_EQ(shown(ok, r), "ok (x)");
    unlink(path);
    ok = mpc_program_parse_contents(g.get(), path, &r);
    EXPECT_EQ(shown(ok, r), "error " + std::string(path) + ": error: Unable to open file!\n");
    // A text with a NUL inside ends there, as for mpc_nparse.
    ok = mpc_program_nparse(g.get(), "<p>", "(x)\0junk", 8, &r);
    EXPECT_EQ(shown(ok, r), "ok (x)");
    p.reset();
    mpc_undefine(nest);
    mpc_delete(nest);
}

// A null parser compiles into a program that fails as the parser would.
TEST(Program, OfNothingFailsAsUndefined) {
    const program_ptr g{mpc_compile(nullptr)};
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(run(g.get(), "a"), "error <p>: error: Parser Undefined!\n");
    mpc_program_delete(nullptr);
}

// mpc_parse compiles large texts itself: the outcome is the parser's, small or large, on either
// side of where it begins to compile.
TEST(Program, LargeTextsParseAsSmallOnes) {
    mpc_parser* nest = nest_of(mpc_new("nest"));
    parser_ptr item{mpc_and(2, mpcf_fst_free, nest, mpc_many(mpcf_strfold, mpc_char(' ')), ::free)};
    parser_ptr all{
        mpc_and(2, mpcf_fst_free, mpc_many(mpcf_strfold, item.release()), mpc_eoi(), ::free)};
    for (const std::size_t items : {10U, 20000U, 40000U}) {
        std::string text;
        std::string matched;
        for (std::size_t k = 0; k < items; ++k) {
            text += "((x)) ";
            matched += "((x))";
        }
        EXPECT_EQ(run(all.get(), text.c_str()), "ok " + matched);
        text += "((y";
        const std::string bad = run(all.get(), text.c_str());
        EXPECT_NE(bad.find("expected '(' or 'x' at 'y'"), std::string::npos) << bad.substr(0, 200);
        const input_ptr i{mpc_input_new_string("<p>", text.c_str())};
        mpc_result r;
        EXPECT_EQ(shown(mpc_parse_input(i.get(), all.get(), &r), r), bad);
    }
    all.reset();
    mpc_undefine(nest);
    mpc_delete(nest);
}

} // namespace

namespace {

// Every step of a trace, as a line: event, name (or kind), depth, start and end.
void note_step(const mpc_trace_step* step, void* data) {
    auto& lines = *static_cast<std::string*>(data);
    static const char* const events[] = {"enter", "match", "fail"};
    lines += std::string(events[step->event]) + " " +
             (step->name != nullptr ? step->name : "#" + std::to_string(step->kind)) + " " +
             std::to_string(step->depth) + " " + std::to_string(step->start.pos) + "-" +
             std::to_string(step->end.pos);
    if (step->event == MPC_TRACE_MATCH && step->text != nullptr) {
        lines += " '" + std::string(step->text + step->start.pos, step->text + step->end.pos) + "'";
    }
    lines += "\n";
}

std::string trace_of(mpc_parser* p, mpc_program* g, const char* text, bool all) {
    std::string lines;
    mpc_parse_options o{};
    o.trace = note_step;
    o.trace_data = &lines;
    o.trace_all = all ? 1 : 0;
    const input_ptr i{mpc_input_new_string("<t>", text)};
    mpc_result r;
    const int ok = g != nullptr ? mpc_program_parse_input(g, i.get(), &o, &r)
                                : mpc_parse_input_with(i.get(), p, &o, &r);
    if (ok != 0) {
        mpc_ast_delete(static_cast<mpc_ast*>(r.output));
        lines += "ok\n";
    } else {
        const cstr_ptr e{mpc_err_string(r.error)};
        mpc_err_delete(r.error);
        lines += e.get();
    }
    return lines;
}

} // namespace

// A trace shows every named parser entered, matched or failed, in order, with where; a program's
// trace is the parser's, step for step (it passes nothing over while traced).
TEST(Program, TracesShowEveryStepAsTheParserTakesIt) {
    named_parsers n{"num", "list", "item"};
    ASSERT_EQ(mpca_lang(MPCA_FLAG_DEFAULT,
                        "num : /[0-9]+/ ; item : <num> | <list> ; list : '(' <item>* ')' ;",
                        n[0],
                        n[1],
                        n[2],
                        end_of_list),
              nullptr);
    const program_ptr g{mpc_compile(n[1])};
    EXPECT_EQ(trace_of(n[1], nullptr, "(1 (2))", false),
              "enter list 0 0-0\n"
              "enter item 5 1-1\n"
              "enter num 9 1-1\n"
              "match num 9 1-3 '1 '\n"
              "match item 5 1-3 '1 '\n"
              "enter item 5 3-3\n"
              "enter num 9 3-3\n"
              "fail num 9 3-3\n"
              "enter list 9 3-3\n"
              "enter item 14 4-4\n"
              "enter num 18 4-4\n"
              "match num 18 4-5 '2'\n"
              "match item 14 4-5 '2'\n"
              "enter item 14 5-5\n"
              "enter num 18 5-5\n"
              "fail num 18 5-5\n"
              "enter list 18 5-5\n"
              "fail list 18 5-5\n"
              "fail item 14 5-5\n"
              "match list 9 3-6 '(2)'\n"
              "match item 5 3-6 '(2)'\n"
              "enter item 5 6-6\n"
              "enter num 9 6-6\n"
              "fail num 9 6-6\n"
              "enter list 9 6-6\n"
              "fail list 9 6-6\n"
              "fail item 5 6-6\n"
              "match list 0 0-7 '(1 (2))'\n"
              "ok\n");
    for (const char* text : {"(1 (2))", "(1 (2", "", "((((3))))", "(a)"}) {
        for (const bool all : {false, true}) {
            SCOPED_TRACE(std::string(text) + (all ? " every parser" : ""));
            EXPECT_EQ(trace_of(n[1], g.get(), text, all), trace_of(n[1], nullptr, text, all));
        }
    }
}
