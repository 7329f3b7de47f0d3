// Fuzzes the regular-expression compiler: the first byte picks the mode bits, the bytes up to the
// first newline are the pattern, the rest is the input. Every mode is compiled and run. With the
// amplify bit in the first byte, the three bytes after it repeat parts of the pattern (amplify.h):
// long patterns, many alternatives and deep groups; long ones are compiled in the one mode asked
// for. A copy of
// the compiled parser, optimised once more, must print as the parser does, with the same node
// count.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "amplify.h"
#include "mpc.h"

namespace {

constexpr std::size_t max_input = 1 << 20;
// Amplified patterns: most of them short, some as long as those that once overflowed the stack of
// the sanitizer builds.
constexpr std::size_t short_pattern = 8192;
constexpr std::size_t long_pattern = 100000;
// Longer patterns are compiled in the one mode asked for: each takes a while.
constexpr std::size_t every_mode_up_to = 4096;

// What mpc_print and mpc_stats write for p.
std::string printed(mpc_parser* p) {
    char* text = nullptr;
    std::size_t length = 0;
    FILE* out = open_memstream(&text, &length);
    FILE* const saved = stdout;
    stdout = out;
    mpc_print(p);
    mpc_stats(p);
    std::fflush(stdout);
    stdout = saved;
    std::fclose(out);
    std::string s(text, length);
    std::free(text);
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > max_input) {
        return 0;
    }
    const std::size_t n = amplify_count(data, size);
    const std::size_t skip = amplify_skip(data, size);
    const std::string bytes(reinterpret_cast<const char*>(data) + skip, size - skip);
    const std::size_t cut = bytes.find('\n');
    std::string pattern = bytes.substr(0, cut);
    if (n > 0) {
        pattern = amplified(pattern, n, amplify_limit(data, short_pattern, long_pattern));
    }
    const std::string input = cut == std::string::npos ? std::string() : bytes.substr(cut + 1);
    const int first_mode = data[0] & 3;
    const int modes = pattern.size() <= every_mode_up_to ? 4 : 1;
    for (int k = 0; k < modes; ++k) {
        mpc_parser* re = mpc_re_mode(pattern.c_str(), (first_mode + k) & 3);
        mpc_result r;
        if (mpc_nparse("<fuzz>", input.data(), input.size(), re, &r)) {
            std::free(r.output);
        } else {
            char* text = mpc_err_string(r.error);
            std::free(text);
            mpc_err_delete(r.error);
        }
        mpc_parser* copy = mpc_copy(re);
        mpc_optimise(copy);
        if (printed(copy) != printed(re)) {
            std::fprintf(
                stderr, "optimising again changed the parser of \"%s\"\n", pattern.c_str());
            std::abort();
        }
        mpc_delete(copy);
        mpc_delete(re);
    }
    return 0;
}
