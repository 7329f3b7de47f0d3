// CSV read with parser combinators: a field is quoted (with "" standing for a quote) or plain;
// a row is fields separated by commas and ended by a line break. Each field's value is made as
// text, and the rows are summarised as they are read. pegtl_bench reads the same text with
// PEGTL; bench/compare-parsers.sh puts the two side by side.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "csv_source.h"
#include "mpc.h"

namespace {

const std::string& source() {
    static const std::string text = csv_source::generate();
    return text;
}

// Folds the fields of a row into (fields, bytes), freeing their texts.
mpc_val* fold_row(int n, mpc_val** xs) {
    auto* s = static_cast<csv_source::summary*>(std::calloc(1, sizeof(csv_source::summary)));
    s->rows = 1;
    for (int k = 0; k < n; ++k) {
        if (xs[k] != nullptr) {
            s->fields += 1;
            s->bytes += std::strlen(static_cast<const char*>(xs[k]));
        }
        std::free(xs[k]);
    }
    return s;
}

mpc_val* fold_rows(int n, mpc_val** xs) {
    auto* total = static_cast<csv_source::summary*>(std::calloc(1, sizeof(csv_source::summary)));
    for (int k = 0; k < n; ++k) {
        const auto* s = static_cast<const csv_source::summary*>(xs[k]);
        total->rows += s->rows;
        total->fields += s->fields;
        total->bytes += s->bytes;
        std::free(xs[k]);
    }
    return total;
}

mpc_val* quote_text(mpc_val* x) {
    std::free(x);
    char* q = static_cast<char*>(std::malloc(2));
    q[0] = '"';
    q[1] = '\0';
    return q;
}

// (first field, the rest of the row's fields as one row summary, line break) -> the row's summary
mpc_val* fold_first_and_rest(int n, mpc_val** xs) {
    benchmark::DoNotOptimize(n);
    auto* rest = static_cast<csv_source::summary*>(xs[1]);
    rest->fields += 1;
    rest->bytes += std::strlen(static_cast<const char*>(xs[0]));
    std::free(xs[0]);
    std::free(xs[2]);
    return rest;
}

struct csv_grammar {
    mpc_parser* top = nullptr;

    csv_grammar() {
        mpc_parser* quoted_char =
            mpc_or(2, mpc_apply(mpc_string("\"\""), quote_text), mpc_noneof("\""));
        mpc_parser* quoted = mpc_and(3,
                                     mpcf_snd_free,
                                     mpc_char('"'),
                                     mpc_many(mpcf_strfold, quoted_char),
                                     mpc_char('"'),
                                     free,
                                     free);
        mpc_parser* plain = mpc_many(mpcf_strfold, mpc_noneof(",\"\n"));
        mpc_parser* field = mpc_or(2, quoted, plain);
        mpc_parser* next_field = mpc_and(2, mpcf_snd_free, mpc_char(','), mpc_copy(field), free);
        mpc_parser* row = mpc_and(3,
                                  fold_first_and_rest,
                                  field,
                                  mpc_many(fold_row, next_field),
                                  mpc_char('\n'),
                                  free,
                                  free);
        top = mpc_and(2, mpcf_fst_free, mpc_many(fold_rows, row), mpc_eoi(), free);
        mpc_optimise(top);
    }
    csv_grammar(const csv_grammar&) = delete;
    csv_grammar& operator=(const csv_grammar&) = delete;
    ~csv_grammar() {
        mpc_delete(top);
    }
};

void BM_CsvCombinators(benchmark::State& state) {
    const csv_grammar g;
    csv_source::summary seen;
    for (auto _ : state) {
        mpc_result r;
        if (mpc_parse("<csv>", source().c_str(), g.top, &r) == 0) {
            state.SkipWithError("the CSV did not parse");
            mpc_err_delete(r.error);
            break;
        }
        seen = *static_cast<csv_source::summary*>(r.output);
        std::free(r.output);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source().size()));
    state.counters["rows"] = static_cast<double>(seen.rows);
    state.counters["fields"] = static_cast<double>(seen.fields);
    state.counters["value_bytes"] = static_cast<double>(seen.bytes);
}
BENCHMARK(BM_CsvCombinators)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
