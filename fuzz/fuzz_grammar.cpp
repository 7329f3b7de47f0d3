// Fuzzes the grammar language: the first byte picks the flags, the bytes after it up to the
// first NUL are a grammar over five named parsers, the rest is an input parsed with two of them;
// the trees and parsers are printed and everything is freed after. Every parse runs twice, once
// with the general engine and once with the parser compiled: the tree or the error must be the
// same; and the grammar is compiled twice, making compact trees and default ones, which must
// print alike. With the amplify bit in the first byte, the three bytes after it repeat parts of the
// grammar (amplify.h): rules of many alternatives, long sequences, deep groups.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "amplify.h"
#include "mpc.h"

namespace {

constexpr std::size_t max_input = 1 << 20;
// Amplified grammars, most of them short. Past the long limit the engine's errors of alternatives
// that all fail at one place would take most of the time.
constexpr std::size_t short_grammar = 4096;
constexpr std::size_t long_grammar = 1 << 14;

FILE* sink = nullptr; // printing is exercised, not looked at

// The printed tree or the rendered error.
std::string outcome(mpc_parser* p, const std::string& input, bool compiled) {
    mpc_result r;
    char* text = nullptr;
    std::size_t length = 0;
    FILE* f = open_memstream(&text, &length);
    mpc_input* in = mpc_input_new_nstring("<fuzz>", input.data(), input.size());
    mpc_program* g = compiled ? mpc_compile(p) : nullptr;
    if (in == nullptr || (compiled && g == nullptr)) {
        std::abort();
    }
    // A depth bound that the sanitizers' stack frames keep well inside the thread's stack, so
    // that only the bound, never the stack, stops a deep parse, the same way in both engines.
    mpc_parse_options options{};
    options.max_depth = 300;
    const int ok = compiled ? mpc_program_parse_input(g, in, &options, &r)
                            : mpc_parse_input_with(in, p, &options, &r);
    if (ok != 0) {
        std::fputs("ok\n", f);
        mpc_ast_print_to(static_cast<mpc_ast*>(r.output), f);
        mpc_ast_delete(static_cast<mpc_ast*>(r.output));
    } else {
        mpc_err_print_to(r.error, f);
        std::fprintf(f, "at %ld\n", r.error->state.pos);
        mpc_err_delete(r.error);
    }
    std::fprintf(f, "input at %ld\n", in->state.pos);
    mpc_program_delete(g);
    mpc_input_delete(in);
    std::fclose(f);
    std::string s(text, length);
    std::free(text);
    return s;
}

// The outcome, held the same from both engines.
std::string parse_with(mpc_parser* p, const std::string& input) {
    const std::string general = outcome(p, input, false);
    const std::string compiled = outcome(p, input, true);
    // Where the work bound stops a parse depends on how each engine counts its work.
    const auto stopped = [](const std::string& s) {
        return s.find("Maximum parse work exceeded!") != std::string::npos;
    };
    if (general != compiled && !stopped(general) && !stopped(compiled)) {
        std::fprintf(stderr,
                     "compiled parse differs:\n%s\ngeneral:\n%s\n",
                     compiled.c_str(),
                     general.c_str());
        std::abort();
    }
    std::fputs(general.c_str(), sink);
    return general;
}

// The outcomes of rules a and expr of the grammar under the flags; empty when it does not
// compile.
std::string lang_outcomes(int flags, const std::string& grammar, const std::string& input) {
    mpc_parser* a = mpc_new("a");
    mpc_parser* b = mpc_new("b");
    mpc_parser* c = mpc_new("c");
    mpc_parser* expr = mpc_new("expr");
    mpc_parser* value = mpc_new("value");
    std::string seen;
    mpc_err* err = mpca_lang(flags, grammar.c_str(), a, b, c, expr, value, nullptr);
    if (err != nullptr) {
        mpc_err_print_to(err, sink);
        mpc_err_delete(err);
    } else {
        FILE* const saved = stdout;
        stdout = sink;
        mpc_print(a);
        mpc_stats(a);
        stdout = saved;
        seen = parse_with(a, input) + parse_with(expr, input);
    }
    mpc_cleanup(5, a, b, c, expr, value);
    return seen;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sink = std::fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > max_input) {
        return 0;
    }
    const int lang_flags = data[0] & 3;
    const int grammar_flags = (data[0] >> 2) & 3;
    const std::size_t n = amplify_count(data, size);
    const std::size_t skip = amplify_skip(data, size);
    const std::string bytes(reinterpret_cast<const char*>(data) + skip, size - skip);
    const std::size_t cut = bytes.find('\0');
    std::string grammar = bytes.substr(0, cut);
    if (n > 0) {
        grammar = amplified(grammar, n, amplify_limit(data, short_grammar, long_grammar));
    }
    const std::string input = cut == std::string::npos ? std::string() : bytes.substr(cut + 1);

    // Compact trees hold the same tags and texts as the default ones.
    const std::string plain = lang_outcomes(lang_flags, grammar, input);
    if (const std::string compact =
            lang_outcomes(lang_flags | MPCA_FLAG_COMPACT_TREES, grammar, input);
        compact != plain) {
        std::fprintf(
            stderr, "compact trees differ:\n%s\ndefault:\n%s\n", compact.c_str(), plain.c_str());
        std::abort();
    }

    // The single-expression form over the same text.
    mpc_parser* x = mpc_new("x");
    mpc_parser* g = mpca_grammar(grammar_flags, grammar.c_str(), x, nullptr);
    parse_with(g, input);
    mpc_delete(g);
    mpc_delete(x);
    return 0;
}
