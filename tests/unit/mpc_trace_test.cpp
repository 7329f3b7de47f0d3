// The ready-made trace printer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "mpc.h"
#include "raii.h"

namespace {

using printer_ptr = std::unique_ptr<mpc_trace_printer, fn_deleter<&mpc_trace_printer_delete>>;
using program_ptr = std::unique_ptr<mpc_program, fn_deleter<&mpc_program_delete>>;

// number, list and value: lists of numbers and lists in square brackets.
class list_grammar : public ::testing::Test {
  protected:
    void SetUp() override {
        err_ptr e{mpca_lang(MPCA_FLAG_DEFAULT,
                            " number : /[0-9]+/ ;"
                            " list   : '[' <value>* ']' ;"
                            " value  : <number> | <list> ;",
                            rules[0],
                            rules[1],
                            rules[2],
                            nullptr)};
        ASSERT_EQ(e, nullptr);
    }

    // The trace of a parse of text with value, shown for the rules given (all when none), and
    // whether it parsed.
    std::string trace(const char* text,
                      std::vector<const char*> shown = {},
                      bool all = false,
                      mpc_program* g = nullptr) {
        const printer_ptr t{mpc_trace_printer_new(nullptr)};
        for (const char* r : shown) {
            EXPECT_EQ(mpc_trace_printer_show(t.get(), r), 1);
        }
        mpc_parse_options o{};
        o.trace = mpc_trace_print;
        o.trace_data = t.get();
        o.trace_all = all ? 1 : 0;
        const input_ptr in{mpc_input_new_string("<t>", text)};
        mpc_result r;
        const int ok = g != nullptr ? mpc_program_parse_input(g, in.get(), &o, &r)
                                    : mpc_parse_input_with(in.get(), rules[2], &o, &r);
        if (ok != 0) {
            mpc_ast_delete(static_cast<mpc_ast*>(r.output));
        } else {
            mpc_err_delete(r.error);
        }
        const cstr_ptr s{mpc_trace_printer_text(t.get())};
        return s ? s.get() : "(null)";
    }

    named_parsers rules{"number", "list", "value"};
};

// A failing parse reads as it would be written by hand: each rule where it was entered, what it
// ran inside, and how it ended; a rule that ran none on one line.
TEST_F(list_grammar, AFailingParseStepByStep) {
    EXPECT_EQ(trace("[1 [x]"),
              "value 1:1\n"
              "  number 1:1 failed\n"
              "  list 1:1\n"
              "    value 1:2\n"
              "      number 1:2 matched \"1 \"\n"
              "    value 1:2 matched \"1 \"\n"
              "    value 1:4\n"
              "      number 1:4 failed\n"
              "      list 1:4\n"
              "        value 1:5\n"
              "          number 1:5 failed\n"
              "          list 1:5 failed\n"
              "        value 1:5 failed\n"
              "      list 1:4 failed\n"
              "    value 1:4 failed\n"
              "  list 1:1 failed\n"
              "value 1:1 failed\n");
}

TEST_F(list_grammar, OnlyTheRulesAskedForAtLevelsOfTheirOwn) {
    EXPECT_EQ(trace("[1 [2]]", {"list"}),
              "list 1:1\n"
              "  list 1:4\n"
              "    list 1:6 failed\n"
              "  list 1:4 matched \"[2]\"\n"
              "  list 1:7 failed\n"
              "list 1:1 matched \"[1 [2]]\"\n");
    EXPECT_EQ(trace("[1]", {"number", "list"}),
              "number 1:1 failed\n"
              "list 1:1\n"
              "  number 1:2 matched \"1\"\n"
              "  number 1:3 failed\n"
              "  list 1:3 failed\n"
              "list 1:1 matched \"[1]\"\n");
    EXPECT_EQ(trace("[1]", {"nothing"}), "");
}

// Matched text shows escaped on one line, and long matches shortened with their length.
TEST_F(list_grammar, MatchedTextEscapedAndShortened) {
    const std::string numbers = "[1\t\n" + std::string(60, '9') + "]";
    EXPECT_EQ(trace(numbers.c_str(), {"list"}),
              "list 1:1\n"
              "  list 2:61 failed\n"
              "list 1:1 matched \"[1\\t\\n999999999999999999999999999999999999\"... (65 bytes)\n");
}

// How the named rules of a trace ended, one line each without indentation.
std::vector<std::string> named_outcomes(const std::string& trace) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < trace.size();) {
        const std::size_t end = trace.find('\n', at);
        const std::string line = trace.substr(at, end - at);
        const std::string bare = line.substr(line.find_first_not_of(' '));
        if (bare[0] != '[' &&
            (bare.find(" matched") != std::string::npos || bare.ends_with(" failed"))) {
            lines.push_back(bare);
        }
        at = end + 1;
    }
    return lines;
}

// Every parser, the anonymous ones by their kind; the named rules end as in a named trace.
TEST_F(list_grammar, EveryParserWhenAllAreTraced) {
    for (const char* text : {"1", "[1 [x]", "[]"}) {
        SCOPED_TRACE(text);
        const std::string all = trace(text, {}, true);
        EXPECT_EQ(named_outcomes(all), named_outcomes(trace(text)));
        EXPECT_GT(std::count(all.begin(), all.end(), '['), 10);
    }
    const std::string all = trace("1", {}, true);
    EXPECT_EQ(all.substr(0, all.rfind('\n', all.find("number 1:1\n")) + 1),
              "value 1:1\n"
              "  [and] 1:1\n"
              "    [state] 1:1 matched \"\"\n"
              "    [apply] 1:1\n"
              "      [apply_to] 1:1\n");
    EXPECT_NE(all.find("[expect] 1:1\n"), std::string::npos);
    // A filter names rules: nothing anonymous shows.
    EXPECT_EQ(trace("1", {"number"}, true), "number 1:1 matched \"1\"\n");
}

// A compiled program traces step for step as the parser does.
TEST_F(list_grammar, AProgramTracesAsItsParser) {
    const program_ptr g{mpc_compile(rules[2])};
    ASSERT_NE(g, nullptr);
    for (const char* text : {"[1 [x]", "[1 [2 3] []]", "", "]"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(trace(text, {}, false, g.get()), trace(text));
        EXPECT_EQ(trace(text, {}, true, g.get()), trace(text, {}, true));
    }
}

// A printer given a stream writes there what one without keeps as its text.
TEST_F(list_grammar, AStreamGetsTheSameText) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
        const printer_ptr t{mpc_trace_printer_new(f)};
        mpc_parse_options o{};
        o.trace = mpc_trace_print;
        o.trace_data = t.get();
        const input_ptr in{mpc_input_new_string("<t>", "[1 [x]")};
        mpc_result r;
        ASSERT_EQ(mpc_parse_input_with(in.get(), rules[2], &o, &r), 0);
        mpc_err_delete(r.error);
        const cstr_ptr none{mpc_trace_printer_text(t.get())};
        EXPECT_STREQ(none.get(), "");
    }
    std::rewind(f);
    std::string written;
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
        written.append(buf, n);
    }
    std::fclose(f);
    EXPECT_EQ(written, trace("[1 [x]"));
}

// Files and pipes keep no text to show: the position reached stands in its place.
TEST_F(list_grammar, FilesShowWhereAMatchEnded) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fputs("[1\n]", f);
    std::rewind(f);
    const printer_ptr t{mpc_trace_printer_new(nullptr)};
    ASSERT_EQ(mpc_trace_printer_show(t.get(), "list"), 1);
    mpc_parse_options o{};
    o.trace = mpc_trace_print;
    o.trace_data = t.get();
    const input_ptr in{mpc_input_new_file("<f>", f)};
    mpc_result r;
    ASSERT_EQ(mpc_parse_input_with(in.get(), rules[2], &o, &r), 1);
    mpc_ast_delete(static_cast<mpc_ast*>(r.output));
    std::fclose(f);
    const cstr_ptr s{mpc_trace_printer_text(t.get())};
    EXPECT_STREQ(s.get(),
                 "list 1:1\n"
                 "  list 2:1 failed\n"
                 "list 1:1 matched up to 2:2\n");
}

// One printer over several parses, one after another: each trace follows the last.
TEST_F(list_grammar, ParsesOneAfterAnother) {
    const printer_ptr t{mpc_trace_printer_new(nullptr)};
    ASSERT_EQ(mpc_trace_printer_show(t.get(), "number"), 1);
    mpc_parse_options o{};
    o.trace = mpc_trace_print;
    o.trace_data = t.get();
    const input_ptr in{mpc_input_new_string("<t>", "1 2")};
    for (int k = 0; k < 2; ++k) {
        mpc_result r;
        ASSERT_EQ(mpc_parse_input_with(in.get(), rules[2], &o, &r), 1);
        mpc_ast_delete(static_cast<mpc_ast*>(r.output));
    }
    const cstr_ptr s{mpc_trace_printer_text(t.get())};
    EXPECT_STREQ(s.get(), "number 1:1 matched \"1 \"\nnumber 1:3 matched \"2\"\n");
}

} // namespace
