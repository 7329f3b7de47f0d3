// Annotated scripts fed to the real binary on standard input.
//
// Each tests/e2e/scripts/*.vx file is a session. Lines that are blank or begin with ';' are
// commentary and are not sent. Every other line is sent as typed and carries its expectations
// in its comment: "; expect: TEXT" for a line of standard output, "; error: TEXT" for an error,
// whose text goes to standard error and whose line break to standard output. A line may carry
// several, in the order the output comes. Trailing blanks are ignored on both sides (the exact
// output of print, which ends in a blank, is checked in the run table).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "run.h"
#include "texts.h"

namespace {

namespace fs = std::filesystem;

struct expected_line {
    int script_line;
    std::string text;
};

struct script {
    std::string input;
    std::vector<expected_line> out;
    std::string err;
    std::vector<int> unannotated; // sent lines without any expectation: a mistake in the script
};

std::string trim_right(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.pop_back();
    }
    return s;
}

// The next marker at or after `from`: its position and length, or npos.
std::pair<std::size_t, std::size_t> next_marker(const std::string& line, std::size_t from) {
    std::pair<std::size_t, std::size_t> best{std::string::npos, 0};
    for (std::string_view m : {std::string_view{"; expect: "}, std::string_view{"; error: "}}) {
        const std::size_t at = line.find(m, from);
        if (at < best.first) {
            best = {at, m.size()};
        }
    }
    return best;
}

script read_script(const fs::path& path) {
    script s;
    std::ifstream in(path);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == ';') {
            continue;
        }
        s.input += line + "\n";
        bool annotated = false;
        for (auto m = next_marker(line, 0); m.first != std::string::npos;) {
            const bool is_error = line.compare(m.first, m.second, "; error: ") == 0;
            const std::size_t start = m.first + m.second;
            const auto next = next_marker(line, start);
            const std::size_t end = next.first == std::string::npos ? line.size() : next.first;
            const std::string text = trim_right(line.substr(start, end - start));
            if (is_error) {
                s.err += text;
                s.out.push_back({number, ""});
            } else {
                s.out.push_back({number, text});
            }
            annotated = true;
            m = next;
        }
        if (!annotated) {
            s.unannotated.push_back(number);
        }
    }
    return s;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(trim_right(line));
    }
    return lines;
}

std::vector<std::string> script_names() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::path(VORX_TEST_DATA) / "scripts")) {
        if (entry.path().extension() == ".vx") {
            names.push_back(entry.path().stem().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

class Scripts : public testing::TestWithParam<std::string> {};

TEST_P(Scripts, Run) {
    const fs::path path = fs::path(VORX_TEST_DATA) / "scripts" / (GetParam() + ".vx");
    const script s = read_script(path);
    ASSERT_TRUE(s.unannotated.empty())
        << path << ": line " << s.unannotated.front() << " has no expectation";
    ASSERT_FALSE(s.out.empty()) << path << ": nothing to check";

    // Run in the top directory of the source tree, where a script can load share/prelude.vx.
    const run_result r = run_program(VORX_BIN, {}, s.input, VORX_TEST_DATA "/../..");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, s.err);

    const std::vector<std::string> got = lines_of(r.out);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), banner_line);
    for (std::size_t i = 0; i < s.out.size(); ++i) {
        SCOPED_TRACE(testing::Message() << path.filename() << ":" << s.out[i].script_line);
        ASSERT_LT(i + 1, got.size()) << "output ends early";
        EXPECT_EQ(got[i + 1], s.out[i].text);
    }
    EXPECT_EQ(got.size(), s.out.size() + 1) << "more output than expected";
}

INSTANTIATE_TEST_SUITE_P(Files,
                         Scripts,
                         testing::ValuesIn(script_names()),
                         [](const testing::TestParamInfo<std::string>& p) { return p.param; });

} // namespace
