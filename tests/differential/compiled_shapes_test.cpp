// The regex and grammar compilers read alternatives one after another and the optimiser walks
// with stacks of its own; what they make must be what they made when both went by a call per
// level. The fixture holds what that made of a few hundred generated patterns and grammars.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "capture.h"
#include "mpc.h"
#include "raii.h"

namespace {

std::string unescaped(const std::string& s) {
    std::string out;
    for (std::size_t k = 0; k < s.size(); k++) {
        if (s[k] != '\\' || k + 1 >= s.size()) {
            out += s[k];
            continue;
        }
        const char c = s[++k];
        if (c == 'n') {
            out += '\n';
        } else if (c == 'x' && k + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(k + 1, 2), nullptr, 16));
            k += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The lines of a compiled parser's shape, as the fixture writes them (escapes undone).
std::vector<std::string> shape_of(mpc_parser* p) {
    std::string printed = capture_stdout([&] { mpc_print(p); });
    printed.pop_back(); // the newline
    const std::string stats = capture_stdout([&] { mpc_stats(p); });
    std::vector<std::string> lines{printed, stats.substr(stats.rfind(' ') + 1)};
    lines.back().pop_back();
    if (p->type == MPC_TYPE_FAIL) {
        lines.push_back("fail " + std::string(p->data.fail.message));
    }
    return lines;
}

class fixture_reader {
  public:
    explicit fixture_reader(const char* path) : in_(path) {}
    [[nodiscard]] bool good() const {
        return in_.good();
    }
    // The next line, escapes undone; false at the end.
    bool next(std::string& line) {
        if (!peeked_.empty()) {
            line = std::move(peeked_);
            peeked_.clear();
            return true;
        }
        std::string raw;
        while (std::getline(in_, raw)) {
            if (raw.empty() || raw[0] != '#') {
                line = unescaped(raw);
                return true;
            }
        }
        return false;
    }
    // The shape recorded: a print line, a count and perhaps a failure.
    std::vector<std::string> shape() {
        std::vector<std::string> lines(2);
        next(lines[0]);
        next(lines[1]);
        std::string more;
        if (next(more)) {
            if (more.rfind("fail ", 0) == 0) {
                lines.push_back(more);
            } else {
                peeked_ = more;
            }
        }
        return lines;
    }

  private:
    std::ifstream in_;
    std::string peeked_;
};

TEST(CompiledShapes, AsTheyWereWhenReadByRecursion) {
    fixture_reader fixture(VORX_SHAPES);
    ASSERT_TRUE(fixture.good()) << VORX_SHAPES;
    int patterns = 0;
    int grammars = 0;
    std::string head;
    while (fixture.next(head)) {
        const std::size_t space = head.find(' ', head.find(' ') + 1);
        const int mode = std::atoi(head.c_str() + head.find(' ') + 1);
        const std::string text = head.substr(space + 1);
        SCOPED_TRACE(head.substr(0, 200));
        if (head.rfind("regex ", 0) == 0) {
            patterns++;
            const parser_ptr p{mpc_re_mode(text.c_str(), mode)};
            EXPECT_EQ(shape_of(p.get()), fixture.shape());
            continue;
        }
        ASSERT_EQ(head.rfind("grammar ", 0), 0U);
        grammars++;
        named_parsers g{"a", "b", "c", "expr", "value"};
        mpc_err* e = mpca_lang(mode, text.c_str(), g[0], g[1], g[2], g[3], g[4], nullptr);
        if (e != nullptr) {
            const err_ptr owned{e};
            const cstr_ptr rendered{mpc_err_string(e)};
            std::string expected;
            fixture.next(expected);
            EXPECT_EQ("error " + std::string(rendered.get()), expected);
            continue;
        }
        for (std::size_t k = 0; k < g.size(); k++) {
            SCOPED_TRACE(g[k]->name);
            EXPECT_EQ(shape_of(g[k]), fixture.shape());
        }
    }
    EXPECT_GT(patterns, 100);
    EXPECT_GT(grammars, 50);
}

} // namespace
