// The documentation's sessions, run: every example of the README's sections on the prelude and on
// the language's sharp edges, and of the manual's CAVEATS and EXAMPLES, goes to the real binary
// as shown, and what it prints is held to what the example shows.
//
// An example is a block of lines. A line that begins "vorx> " is sent (the rest of it); every
// other line is what the lines before it printed, as the prompt shows both outputs: an error's
// text goes to standard error and its line break to standard output, and a parse error (it names
// the input, "<stdin>:") goes to standard error whole. A "..." that ends the line of an error
// stands for the rest of its text. A first line "$ vorx ARGS" gives the command line, and the
// banner's line stands for the banner.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "run.h"
#include "texts.h"
#include "version.h"

namespace {

const std::string source_dir = std::string(VORX_TEST_DATA) + "/../..";
constexpr std::string_view prompt = "vorx> ";
constexpr std::string_view elided = "...";

struct example {
    std::string where; // file, section and the example's first line there
    std::vector<std::string> args;
    std::vector<std::string> lines;
};

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The lines of a section: from the heading to the next one (a line with the prefix given).
std::vector<std::string>::const_iterator section_end(const std::vector<std::string>& lines,
                                                     std::vector<std::string>::const_iterator from,
                                                     std::string_view next) {
    for (++from; from != lines.end() && !from->starts_with(next); ++from) {
    }
    return from;
}

// The manual's text as it reads: the escapes its examples use.
std::string unroff(const std::string& line) {
    std::string out;
    for (std::size_t k = 0; k < line.size(); ++k) {
        if (line[k] != '\\' || k + 1 == line.size()) {
            out += line[k];
            continue;
        }
        const char c = line[++k];
        if (c == 'e' || c == '\\') {
            out += '\\';
        } else if (c == '-') {
            out += '-';
        } else if (c == '&') {
        } else if (c == '(' && line.compare(k + 1, 2, "dq") == 0) {
            out += '"';
            k += 2;
        } else {
            out += '\\';
            out += c;
        }
    }
    return out;
}

// The blocks of a section that hold a session, each between an opening and a closing line.
void add_examples(std::vector<example>& all,
                  const std::string& file,
                  const std::string& heading,
                  std::string_view next_heading,
                  std::string_view open,
                  std::string_view close,
                  bool roff) {
    const std::vector<std::string> lines = lines_of(source_dir + "/" + file);
    auto at = std::find(lines.begin(), lines.end(), heading);
    if (at == lines.end()) {
        return;
    }
    const auto end = section_end(lines, at, next_heading);
    for (; at != end; ++at) {
        if (!at->starts_with(open)) {
            continue;
        }
        example e;
        e.where = file + ", " + heading + ", line " + std::to_string(at - lines.begin() + 2);
        for (++at; at != end && !at->starts_with(close); ++at) {
            e.lines.push_back(roff ? unroff(*at) : *at);
        }
        if (!e.lines.empty() && e.lines.front().starts_with("$ vorx")) {
            std::istringstream words(e.lines.front().substr(6));
            for (std::string w; words >> w;) {
                e.args.push_back(w);
            }
            e.lines.erase(e.lines.begin());
        }
        const bool session = std::any_of(
            e.lines.begin(), e.lines.end(), [](const auto& l) { return l.starts_with(prompt); });
        if (session) {
            all.push_back(e);
        }
        if (at == end) {
            break;
        }
    }
}

std::vector<example> examples() {
    std::vector<example> all;
    for (const char* heading : {"### The prelude", "### Sharp edges"}) {
        add_examples(all, "README.md", heading, "#", "```", "```", false);
    }
    for (const char* heading : {".SH CAVEATS", ".SH EXAMPLES"}) {
        add_examples(all, "doc/vorx.1", heading, ".SH", ".nf", ".fi", true);
    }
    return all;
}

[[nodiscard]] bool is_value_error(const std::string& line) {
    for (std::string_view code : {"Divide By Zero",
                                  "Invalid Operator",
                                  "Bad Number",
                                  "Unknown/Invalid Symbol",
                                  "Unknown/Other Error",
                                  "Syntax Error",
                                  "Runtime Error",
                                  "Unknown Error"}) {
        if (line.starts_with(code) && (line.size() == code.size() || line[code.size()] == ':')) {
            return true;
        }
    }
    return false;
}

std::string trim_right(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.pop_back();
    }
    return s;
}

// What stands for any text in the pattern of standard error: a byte no output holds.
constexpr char any_text = '\x01';

// An error's text as a pattern, its "..." standing for any text.
std::string error_pattern(const std::string& line) {
    if (line.ends_with(elided)) {
        return line.substr(0, line.size() - elided.size()) + any_text;
    }
    return line;
}

// Whether the text is the pattern, any_text matching any run of bytes.
[[nodiscard]] bool matches(std::string_view text, std::string_view pattern) {
    std::size_t t = 0;
    std::size_t p = 0;
    std::size_t star = std::string_view::npos; // the last any_text seen, and where it matched
    std::size_t from = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == any_text) {
            star = p++;
            from = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++from;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == any_text) {
        ++p;
    }
    return p == pattern.size();
}

// Failures name the case rather than dump its bytes.
void PrintTo(const example& c, std::ostream* out) {
    *out << c.where;
}

class DocExample : public testing::TestWithParam<example> {};

TEST_P(DocExample, PrintsWhatItShows) {
    const example& e = GetParam();
    std::string in;
    std::string out;
    std::string err_pattern;
    for (const std::string& line : e.lines) {
        if (line.starts_with(prompt)) {
            in += line.substr(prompt.size()) + "\n";
        } else if (line == banner_line) {
        } else if (line.starts_with("<stdin>:")) {
            err_pattern += error_pattern(line) + "\n";
        } else if (is_value_error(line)) {
            err_pattern += error_pattern(line);
            out += "\n";
        } else {
            out += trim_right(line) + "\n";
        }
    }
    const run_result r = run_program(VORX_BIN, e.args, in);
    std::string printed;
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, banner_line);
    for (; std::getline(lines, line);) {
        printed += trim_right(line) + "\n";
    }
    EXPECT_EQ(printed, out);
    EXPECT_TRUE(matches(r.err, err_pattern)) << r.err;
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Docs,
                         DocExample,
                         testing::ValuesIn(examples()),
                         [](const testing::TestParamInfo<example>& p) {
                             std::string name;
                             for (const char c : p.param.where) {
                                 if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
                                     name += c;
                                 } else if (!name.empty() && name.back() != '_') {
                                     name += '_';
                                 }
                             }
                             return name;
                         });

// A heading renamed, or a section emptied, would leave its examples unrun without this.
TEST(Docs, EverySectionHasItsExamples) {
    const std::vector<example> all = examples();
    for (const char* section :
         {"### The prelude", "### Sharp edges", ".SH CAVEATS", ".SH EXAMPLES"}) {
        EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const example& e) {
            return e.where.find(section) != std::string::npos;
        })) << section;
    }
}

// The version the manual's title and the README's sessions show is the one the program is built
// with: written once, in the project's CMakeLists.txt.
TEST(Docs, ShowTheVersionBuilt) {
    const std::string title_line = ".TH VORX 1 ";
    int titles = 0;
    for (const std::string& line : lines_of(source_dir + "/doc/vorx.1")) {
        if (line.starts_with(title_line)) {
            ++titles;
            EXPECT_NE(line.find(std::string("\"vorx ") + vorx_version + "\""), std::string::npos)
                << line;
        }
    }
    EXPECT_EQ(titles, 1);
    int banners = 0;
    for (const std::string& line : lines_of(source_dir + "/README.md")) {
        if (line.starts_with("vorx Version ")) {
            ++banners;
            EXPECT_EQ(line, banner_line);
        }
    }
    EXPECT_GT(banners, 0);
}

} // namespace
