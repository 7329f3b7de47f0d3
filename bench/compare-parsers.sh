#!/usr/bin/env bash
# Compares the interpreter's reader with the PEGTL parser of the same grammar on the same
# generated 10 MiB source: throughput (median of the repetitions), the reader/PEGTL ratio, and
# the memory each parse takes. Then the CSV pair: the same generated 4 MiB CSV read by parser
# combinators (csv_bench) and by PEGTL, both checked to report the same rows, fields and bytes.
#
#   bench/compare-parsers.sh [--repetitions N] [BUILD_DIR]
#
# BUILD_DIR is a configured build tree with benchmarks (default: build/release, configured with
# the release preset when missing); reader_bench, csv_bench and pegtl_bench are built in it first. PEGTL
# comes from Debian's tao-pegtl-dev, installed here when missing (as root or through sudo).
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
reps=3
build=

while [ $# -gt 0 ]; do
    case $1 in
    --repetitions) reps=${2:?}; shift 2 ;;
    -h | --help)
        awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}"
        exit 0
        ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) build=$1; shift ;;
    esac
done
case $reps in '' | *[!0-9]* | 0) echo "--repetitions needs a positive number" >&2; exit 2 ;; esac

say() { printf '%s\n' "$*" >&2; }

if [ ! -e /usr/include/tao/pegtl.hpp ]; then
    say "Installing tao-pegtl-dev"
    sudo=()
    [ "$(id -u)" -ne 0 ] && sudo -n true 2>/dev/null && sudo=(sudo -n)
    if [ "$(id -u)" -eq 0 ] || [ ${#sudo[@]} -gt 0 ]; then
        apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive timeout 1200 apt-get -y -qq)
        "${apt[@]}" install tao-pegtl-dev >/dev/null 2>&1 ||
            { "${apt[@]}" update >/dev/null 2>&1 && "${apt[@]}" install tao-pegtl-dev >/dev/null 2>&1; }
    fi
fi

if [ -z "$build" ]; then
    build=$root/build/release
    if [ ! -f "$build/CMakeCache.txt" ]; then
        (cd "$root" && timeout 1800 cmake --preset release >/dev/null) || { say "configure failed"; exit 1; }
    else
        # An existing tree may predate the PEGTL install: configure again so that it is found.
        timeout 600 cmake "$build" >/dev/null || { say "configure failed"; exit 1; }
    fi
fi
timeout 1800 cmake --build "$build" --target reader_bench csv_bench >&2 ||
    { say "could not build reader_bench and csv_bench"; exit 1; }
if ! timeout 1800 cmake --build "$build" --target pegtl_bench >&2; then
    say "pegtl_bench is not available (PEGTL headers missing?)"
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vorx-parsers.XXXXXX")
trap 'rm -rf "$work"' EXIT

# run BINARY FILTER OUT
run() {
    say "running $(basename "$1") ($2, $reps repetitions)"
    timeout 3600 "$1" --benchmark_filter="$2" --benchmark_repetitions="$reps" \
        --benchmark_report_aggregates_only=true --benchmark_format=json >"$3" 2>"$work/stderr" ||
        { say "$(basename "$1") failed: $(head -c 300 "$work/stderr")"; exit 1; }
}
run "$build/bench/reader_bench" 'BM_ReaderParse10MiB$' "$work/reader.json"
run "$build/bench/pegtl_bench" '10MiB$' "$work/pegtl.json"
run "$build/bench/csv_bench" 'BM_CsvCombinators$' "$work/csv.json"
run "$build/bench/pegtl_bench" 'BM_PegtlCsv$' "$work/pegtl-csv.json"

# field FILE BENCHMARK KEY: the value of KEY in the median entry of BENCHMARK (in its only entry
# when there was one repetition).
field() {
    local name=$2_median
    [ "$reps" -eq 1 ] && name=$2
    awk -v want="\"$name\"," -v key="\"$3\":" '
        $1 == "\"name\":" { inside = ($2 == want) }
        inside && $1 == key { sub(/,$/, "", $2); print $2; exit }' "$1"
}

reader=$(field "$work/reader.json" BM_ReaderParse10MiB bytes_per_second)
tree=$(field "$work/pegtl.json" BM_PegtlParseTree10MiB bytes_per_second)
match=$(field "$work/pegtl.json" BM_PegtlMatch10MiB bytes_per_second)
if [ -z "$reader" ] || [ -z "$tree" ] || [ -z "$match" ]; then
    say "could not read the results"
    exit 1
fi
mib() { awk -v b="$1" 'BEGIN { printf "%.2f MiB", b / 1048576 }'; }
count() { awk -v n="$1" 'BEGIN { printf "%.0f", n }'; }
mibs() { awk -v b="$1" 'BEGIN { printf "%.2f MiB/s", b / 1048576 }'; }

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
echo "machine: $(nproc) cores, ${cpu:-unknown CPU}; median of $reps repetitions"
echo "PEGTL: $(dpkg-query -W -f='${Version}' tao-pegtl-dev 2>/dev/null || echo '?')"
echo
echo "| parser (10 MiB source) | throughput | peak RSS growth | tree heap | nodes |"
echo "|---|---:|---:|---:|---:|"
echo "| vorx reader (mpc_parse, syntax tree) | $(mibs "$reader") |" \
    "$(mib "$(field "$work/reader.json" BM_ReaderParse10MiB peak_rss)") |" \
    "$(mib "$(field "$work/reader.json" BM_ReaderParse10MiB tree_heap)") |" \
    "$(count "$(field "$work/reader.json" BM_ReaderParse10MiB nodes)") |"
echo "| PEGTL parse tree | $(mibs "$tree") |" \
    "$(mib "$(field "$work/pegtl.json" BM_PegtlParseTree10MiB peak_rss)") |" \
    "$(mib "$(field "$work/pegtl.json" BM_PegtlParseTree10MiB tree_heap)") |" \
    "$(count "$(field "$work/pegtl.json" BM_PegtlParseTree10MiB nodes)") |"
echo "| PEGTL match only | $(mibs "$match") | - | - | - |"
echo
awk -v r="$reader" -v t="$tree" -v m="$match" 'BEGIN {
    printf "ratio vorx reader / PEGTL parse tree: %.3f\n", r / t
    printf "ratio vorx reader / PEGTL match only: %.3f\n", r / m }'

csv=$(field "$work/csv.json" BM_CsvCombinators bytes_per_second)
csv_peer=$(field "$work/pegtl-csv.json" BM_PegtlCsv bytes_per_second)
if [ -z "$csv" ] || [ -z "$csv_peer" ]; then
    say "could not read the CSV results"
    exit 1
fi
for key in rows fields value_bytes; do
    if [ "$(field "$work/csv.json" BM_CsvCombinators $key)" != \
        "$(field "$work/pegtl-csv.json" BM_PegtlCsv $key)" ]; then
        say "the CSV parsers disagree on $key"
        exit 1
    fi
done
echo
echo "| CSV parser (4 MiB, $(count "$(field "$work/csv.json" BM_CsvCombinators rows)") rows) | throughput |"
echo "|---|---:|"
echo "| parser combinators (csv_bench) | $(mibs "$csv") |"
echo "| PEGTL | $(mibs "$csv_peer") |"
echo
awk -v c="$csv" -v p="$csv_peer" 'BEGIN {
    printf "ratio PEGTL / combinators (time, combinators per PEGTL): %.3f\n", p / c }'
