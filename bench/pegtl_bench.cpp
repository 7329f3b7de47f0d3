// A comparison parser: the interpreter's nine-rule grammar written with PEGTL, building a parse
// tree of the same generated 10 MiB source that reader_bench parses (bytes per second and the
// parse's memory), plus plain recognition without a tree.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <string>
#include <tao/pegtl.hpp>
#include <tao/pegtl/contrib/parse_tree.hpp>

#include "bench_source.h"
#include "csv_source.h"

namespace {

namespace pg = tao::pegtl;

// The rules mirror the grammar text: each regular-expression and character literal skips the
// whitespace after it, and expr tries its alternatives in the same order.
struct blanks : pg::star<pg::space> {};
template <class Rule>
struct tok : pg::seq<Rule, blanks> {};

struct number : pg::seq<pg::opt<pg::one<'-'>>,
                        pg::plus<pg::digit>,
                        pg::opt<pg::one<'.'>, pg::plus<pg::digit>>> {};
struct ok : pg::string<'o', 'k'> {};
struct symbol
    : pg::plus<pg::sor<pg::alnum,
                       pg::one<'_', '+', '-', '*', '/', '\\', '=', '<', '>', '!', '&', '|'>>> {};
struct string_lit
    : pg::seq<pg::one<'"'>,
              pg::star<pg::sor<pg::seq<pg::one<'\\'>, pg::not_one<'\n'>>, pg::not_one<'"'>>>,
              pg::one<'"'>> {};
struct comment : pg::seq<pg::one<';'>, pg::star<pg::not_one<'\r', '?', '\n'>>> {};
struct open_paren : pg::one<'('> {};
struct close_paren : pg::one<')'> {};
struct open_brace : pg::one<'{'> {};
struct close_brace : pg::one<'}'> {};
struct expr;
struct s_expr : pg::seq<tok<open_paren>, pg::star<expr>, tok<close_paren>> {};
struct q_expr : pg::seq<tok<open_brace>, pg::star<expr>, tok<close_brace>> {};
struct expr
    : pg::sor<tok<number>, tok<ok>, tok<symbol>, tok<string_lit>, tok<comment>, s_expr, q_expr> {};
struct orbet : pg::seq<pg::bof, blanks, pg::plus<expr>, pg::eof> {};

// A node for every item and bracket, as the interpreter's reader gets one.
template <class Rule>
using selector = pg::parse_tree::selector<Rule,
                                          pg::parse_tree::store_content::on<number,
                                                                            ok,
                                                                            symbol,
                                                                            string_lit,
                                                                            comment,
                                                                            open_paren,
                                                                            close_paren,
                                                                            open_brace,
                                                                            close_brace,
                                                                            s_expr,
                                                                            q_expr>>;

const std::string& source() {
    static const std::string text = bench_source::generate();
    return text;
}

[[nodiscard]] std::unique_ptr<pg::parse_tree::node> parse_source() {
    pg::memory_input<> in(source().data(), source().size(), "<bench>");
    return pg::parse_tree::parse<orbet, selector>(in);
}

struct parse_memory {
    double peak_rss = 0;
    double tree_heap = 0;
    double nodes = 0;
};
parse_memory g_memory;

[[nodiscard]] long max_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

[[nodiscard]] double heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd);
}

[[nodiscard]] double count_nodes(const pg::parse_tree::node& n) {
    double count = 1;
    for (const auto& child : n.children) {
        count += count_nodes(*child);
    }
    return count;
}

// Measured once, on the first call of the tree benchmark, as in reader_bench.
void measure_parse_memory() {
    (void)source();
    const long rss_before = max_rss_kib();
    const double heap_before = heap_in_use();
    auto tree = parse_source();
    if (!tree) {
        return;
    }
    g_memory.tree_heap = heap_in_use() - heap_before;
    g_memory.nodes = count_nodes(*tree);
    tree.reset();
    g_memory.peak_rss = static_cast<double>(max_rss_kib() - rss_before) * 1024.0;
}

// Registered first, like the reader's tree benchmark, which measures memory the same way.
void BM_PegtlParseTree10MiB(benchmark::State& state) {
    static const bool measured = (measure_parse_memory(), true);
    benchmark::DoNotOptimize(measured);
    for (auto _ : state) {
        auto tree = parse_source();
        if (!tree) {
            state.SkipWithError("the source did not parse");
            break;
        }
        benchmark::DoNotOptimize(tree.get());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source().size()));
    using benchmark::Counter;
    state.counters["peak_rss"] = Counter(g_memory.peak_rss, Counter::kDefaults, Counter::kIs1024);
    state.counters["tree_heap"] = Counter(g_memory.tree_heap, Counter::kDefaults, Counter::kIs1024);
    state.counters["nodes"] = Counter(g_memory.nodes);
}
BENCHMARK(BM_PegtlParseTree10MiB)->Unit(benchmark::kMillisecond);

// Recognition alone: what the grammar costs without building anything.
void BM_PegtlMatch10MiB(benchmark::State& state) {
    for (auto _ : state) {
        pg::memory_input<> in(source().data(), source().size(), "<bench>");
        if (!pg::parse<orbet>(in)) {
            state.SkipWithError("the source did not parse");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source().size()));
}
BENCHMARK(BM_PegtlMatch10MiB)->Unit(benchmark::kMillisecond);

// The CSV of csv_bench: quoted fields with "" for a quote, plain fields, rows ended by a line
// break. Each field's value is made as text, as the combinators make it.
namespace csv {

struct quoted_char : pg::sor<pg::two<'"'>, pg::not_one<'"'>> {};
struct quoted : pg::seq<pg::one<'"'>, pg::star<quoted_char>, pg::one<'"'>> {};
struct plain : pg::star<pg::not_one<',', '"', '\n'>> {};
struct field : pg::sor<quoted, plain> {};
struct row : pg::seq<field, pg::star<pg::one<','>, field>, pg::one<'\n'>> {};
struct file : pg::seq<pg::star<row>, pg::eof> {};

// A row's fields count once the row is complete: the last attempt at a row, at the end of the
// text, matches an empty field before it fails.
struct state {
    csv_source::summary seen;
    csv_source::summary row;
    std::string value;
};

template <class Rule>
struct action : pg::nothing<Rule> {};

template <>
struct action<quoted_char> {
    template <class Input>
    static void apply(const Input& in, state& s) {
        s.value += in.size() == 2 ? '"' : *in.begin();
    }
};

template <>
struct action<plain> {
    template <class Input>
    static void apply(const Input& in, state& s) {
        s.value.assign(in.begin(), in.end());
    }
};

template <>
struct action<field> {
    template <class Input>
    static void apply(const Input&, state& s) {
        s.row.fields += 1;
        s.row.bytes += s.value.size();
        s.value.clear();
    }
};

template <>
struct action<row> {
    template <class Input>
    static void apply(const Input&, state& s) {
        s.seen.rows += 1;
        s.seen.fields += s.row.fields;
        s.seen.bytes += s.row.bytes;
        s.row = {};
    }
};

} // namespace csv

void BM_PegtlCsv(benchmark::State& state) {
    static const std::string text = csv_source::generate();
    csv_source::summary seen;
    for (auto _ : state) {
        pg::memory_input<> in(text.data(), text.size(), "<csv>");
        csv::state s;
        if (!pg::parse<csv::file, csv::action>(in, s)) {
            state.SkipWithError("the CSV did not parse");
            break;
        }
        seen = s.seen;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
    state.counters["rows"] = static_cast<double>(seen.rows);
    state.counters["fields"] = static_cast<double>(seen.fields);
    state.counters["value_bytes"] = static_cast<double>(seen.bytes);
}
BENCHMARK(BM_PegtlCsv)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
