// What a parse costs with and without a trace attached (bench/feature-cost.sh runs it against a
// build of the library without the trace hook, or without the null-argument checks).
//
//   trace_bench once ENGINE           one parse, in parse_once(), for callgrind to count
//   trace_bench time ENGINE [RUNS]    the median time of RUNS parses (default 21), in ns
//   trace_bench traced ENGINE [RUNS]  the same with the trace printer attached, writing to
//                                     /dev/null
//
// ENGINE is general (the engine over parser records, mpc_parse_input_with) or program (a
// compiled program, mpc_program_parse_input). The input is about 1 MiB of JSON-like text made
// from a fixed seed, read with a grammar of seven rules into a tree.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "mpc.h"

namespace {

constexpr const char* grammar = R"(
    value   : <object> | <array> | <string> | <number> | <literal> ;
    object  : '{' (<member> (',' <member>)*)? '}' ;
    member  : <string> ':' <value> ;
    array   : '[' (<value> (',' <value>)*)? ']' ;
    string  : /"([^"\\]|\\.)*"/ ;
    number  : /-?[0-9]+(\.[0-9]+)?/ ;
    literal : "true" | "false" | "null" ;
)";
constexpr int rule_count = 7;
constexpr std::size_t input_bytes = std::size_t{1} << 20;

// splitmix64: the same text on every platform.
struct rng {
    std::uint64_t state = 30;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) {
        return static_cast<std::size_t>(next() % n);
    }
};

void value(std::string& out, rng& r, int depth) {
    const std::size_t kind = depth > 6 ? 2 + r.below(3) : r.below(5);
    if (kind == 0 || kind == 1) {
        const bool object = kind == 0;
        out += object ? "{" : "[";
        const std::size_t n = r.below(6);
        for (std::size_t k = 0; k < n; ++k) {
            out += k > 0 ? ", " : "";
            if (object) {
                out += "\"key" + std::to_string(r.below(100)) + "\": ";
            }
            value(out, r, depth + 1);
        }
        out += object ? "}" : "]";
    } else if (kind == 2) {
        out += "\"text with \\\"escapes\\\" " + std::to_string(r.below(1000)) + "\"";
    } else if (kind == 3) {
        out += std::to_string(r.below(100000)) + (r.below(2) != 0 ? ".25" : "");
    } else {
        static constexpr const char* literals[] = {"true", "false", "null"};
        out += literals[r.below(3)];
    }
}

std::string make_input() {
    std::string out = "[";
    rng r;
    while (out.size() < input_bytes) {
        out += out.size() > 1 ? ",\n " : "";
        value(out, r, 0);
    }
    return out + "]";
}

struct setup {
    std::string text = make_input();
    mpc_parser* rules[rule_count] = {};
    mpc_program* program = nullptr;
    bool use_program = false;

    explicit setup(bool compiled) : use_program(compiled) {
        const char* names[rule_count] = {
            "value", "object", "member", "array", "string", "number", "literal"};
        for (int k = 0; k < rule_count; ++k) {
            rules[k] = mpc_new(names[k]);
        }
        mpc_err* e = mpca_lang(MPCA_FLAG_DEFAULT,
                               grammar,
                               rules[0],
                               rules[1],
                               rules[2],
                               rules[3],
                               rules[4],
                               rules[5],
                               rules[6],
                               nullptr);
        if (e != nullptr) {
            mpc_err_print_to(e, stderr);
            std::exit(2);
        }
        program = compiled ? mpc_compile(rules[0]) : nullptr;
    }
    setup(const setup&) = delete;
    setup& operator=(const setup&) = delete;
    ~setup() {
        mpc_program_delete(program);
        for (mpc_parser* p : rules) {
            mpc_undefine(p);
        }
        for (mpc_parser* p : rules) {
            mpc_delete(p);
        }
    }
};

// One parse of the whole input, its tree freed; the nodes it had (0 when it failed). Not
// inlined, so that callgrind can count it alone (--toggle-collect=*parse_once*).
[[gnu::noinline]] long parse_once(const setup& s, const mpc_parse_options* o) {
    mpc_input* in = mpc_input_new_nstring("<bench>", s.text.data(), s.text.size());
    mpc_result r;
    const int ok = s.use_program ? mpc_program_parse_input(s.program, in, o, &r)
                                 : mpc_parse_input_with(in, s.rules[0], o, &r);
    mpc_input_delete(in);
    if (ok == 0) {
        mpc_err_print_to(r.error, stderr);
        mpc_err_delete(r.error);
        return 0;
    }
    auto* tree = static_cast<mpc_ast*>(r.output);
    long nodes = 0;
    mpc_ast_cursor* walk = mpc_ast_traverse_start(tree, pre_order);
    while (mpc_ast_traverse_next(&walk) != nullptr) {
        ++nodes;
    }
    mpc_ast_traverse_free(&walk);
    mpc_ast_delete(tree);
    return nodes;
}

int usage() {
    std::fputs("usage: trace_bench once|time|traced general|program [RUNS]\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return usage();
    }
    const std::string_view mode = argv[1];
    const std::string_view engine = argv[2];
    if ((mode != "once" && mode != "time" && mode != "traced") ||
        (engine != "general" && engine != "program")) {
        return usage();
    }
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 21;
    const setup s(engine == "program");
    mpc_parse_options o{};
    std::FILE* sink = nullptr;
    mpc_trace_printer* printer = nullptr;
    if (mode == "traced") {
        sink = std::fopen("/dev/null", "w");
        printer = mpc_trace_printer_new(sink);
        o.trace = mpc_trace_print;
        o.trace_data = printer;
    }
    if (mode == "once") {
        const long nodes = parse_once(s, &o);
        std::printf("%ld nodes\n", nodes);
        return nodes > 0 ? 0 : 1;
    }
    std::vector<double> times;
    long nodes = 0;
    for (int k = 0; k < runs; ++k) {
        const auto start = std::chrono::steady_clock::now();
        nodes = parse_once(s, &o);
        const auto stop = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::nano>(stop - start).count());
    }
    mpc_trace_printer_delete(printer);
    if (sink != nullptr) {
        std::fclose(sink);
    }
    std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
    std::printf("%.0f\n", times[static_cast<std::size_t>(runs / 2)]);
    return nodes > 0 ? 0 : 1;
}
