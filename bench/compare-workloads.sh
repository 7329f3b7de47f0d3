#!/usr/bin/env bash
# Every parser ratio of the library against its peers, from one run, as a Markdown table:
# the realistic workloads of workloads_bench (a JSON grammar building trees against PEGTL's JSON
# parse tree, a configuration reader through mpc::grammar and mpc::fold against PEGTL actions, a
# tokenizer from combinators against a hand-written lexer), then the CSV pair and the nine-rule
# tree pair of compare-parsers.sh. Both sides of each pair are timed by turns in the same run
# and their medians compared; peak memory is the growth of the peak resident set over one read,
# each in a process of its own.
#
#   bench/compare-workloads.sh [--repetitions N] [--only LIST] [BUILD_DIR]
#
# --repetitions: timed runs of each side (default 5). --only: a comma-separated subset of json,
# toml, toml-large, tokens, csv, tree. BUILD_DIR is a configured build tree with benchmarks
# (default: build/release, configured with the release preset when missing); the programs are
# built in it first. PEGTL comes from Debian's tao-pegtl-dev, installed here when missing (as
# root or through sudo). Progress goes to standard error, the table to standard output.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
reps=5
only=json,toml,toml-large,tokens,csv,tree
build=

while [ $# -gt 0 ]; do
    case $1 in
    --repetitions) reps=${2:?}; shift 2 ;;
    --only) only=${2:?}; shift 2 ;;
    -h | --help)
        awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}"
        exit 0
        ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) build=$1; shift ;;
    esac
done
case $reps in '' | *[!0-9]* | 0) echo "--repetitions needs a positive number" >&2; exit 2 ;; esac
for part in ${only//,/ }; do
    case $part in
    json | toml | toml-large | tokens | csv | tree) ;;
    *) echo "--only: no part named $part" >&2; exit 2 ;;
    esac
done
wanted() { case ",$only," in *,"$1",*) return 0 ;; esac; return 1; }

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
if ! timeout 1800 cmake --build "$build" --target workloads_bench pegtl_bench reader_bench csv_bench >&2; then
    say "could not build the benchmarks (PEGTL headers missing?)"
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vorx-workloads.XXXXXX")
trap 'rm -rf "$work"' EXIT
wb=$build/bench/workloads_bench

# value FILE WORD...: the number after the words on the line that begins with them.
value() {
    local file=$1
    shift
    awk -v want="$*" '
        { line = $0 }
        index(line, want " ") == 1 { rest = substr(line, length(want) + 2); split(rest, f, " ");
                                     print f[1]; exit }' "$file"
}

# time_workload NAME: every reader's median time, after the readers' agreement check.
time_workload() {
    say "timing $1 ($reps repetitions)"
    timeout 7200 "$wb" time "$1" --repetitions "$reps" >"$work/$1.time" 2>"$work/stderr" || {
        say "workloads_bench time $1 failed: $(tail -c 600 "$work/stderr")"
        exit 1
    }
}

# memory_workload NAME READER...: each reader's peak, one process each.
memory_workload() {
    local name=$1 reader
    shift
    for reader in "$@"; do
        say "peak memory of $name with $reader"
        timeout 3600 "$wb" memory "$name" "$reader" >>"$work/$name.memory" 2>"$work/stderr" || {
            say "workloads_bench memory $name $reader failed: $(tail -c 600 "$work/stderr")"
            exit 1
        }
    done
}

# gbench BINARY FILTER OUT: one run of a Google Benchmark program, in JSON, appended to OUT.
gbench() {
    timeout 3600 "$1" --benchmark_filter="$2" --benchmark_format=json >"$work/gbench.json" \
        2>"$work/stderr" || { say "$(basename "$1") failed: $(head -c 300 "$work/stderr")"; exit 1; }
    cat "$work/gbench.json" >>"$3"
}

# field FILE BENCHMARK KEY: the value of KEY in every entry of BENCHMARK, one a line.
field() {
    awk -v want="\"$2\"," -v key="\"$3\":" '
        $1 == "\"name\":" { inside = ($2 == want) }
        inside && $1 == key { sub(/,$/, "", $2); print $2 }' "$1"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) exit;
    print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

rows=()
# row LABEL VORX PEER RATIO TARGET: a table row; TARGET is the highest ratio that meets it.
row() {
    local met
    met=$(awk -v r="$4" -v t="$5" 'BEGIN { print (r <= t) ? "met" : "not met" }')
    rows+=("| $1 | $2 | $3 | $(awk -v r="$4" 'BEGIN { printf "%.2fx", r }') | at most ${5}x | $met |")
}
ms() { awk -v t="$1" 'BEGIN { printf (t >= 1000) ? "%.2f s" : "%.1f ms", (t >= 1000) ? t / 1000 : t }'; }
mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }
mb() { awk -v b="$1" 'BEGIN { printf "%.1f MB", b / 1e6 }'; }
rate() { awk -v b="$1" -v t="$2" 'BEGIN { printf "%.1f MB/s", b / 1e6 / (t / 1000) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }

# times_row LABEL WORKLOAD READER PEER TARGET
times_row() {
    local bytes a b
    bytes=$(value "$work/$2.time" bytes "$2")
    a=$(value "$work/$2.time" median "$2" "$3")
    b=$(value "$work/$2.time" median "$2" "$4")
    row "$1" "$(ms "$a") ($(rate "$bytes" "$a"))" "$(ms "$b") ($(rate "$bytes" "$b"))" \
        "$(ratio "$a" "$b")" "$5"
}

# memory_row LABEL WORKLOAD READER PEER TARGET
memory_row() {
    local a b
    a=$(value "$work/$2.memory" peak "$2" "$3")
    b=$(value "$work/$2.memory" peak "$2" "$4")
    row "$1" "$(mib "$a")" "$(mib "$b")" "$(ratio "$a" "$b")" "$5"
}

notes=()
# fold_note WORKLOAD: what mpc::fold adds to the parse alone.
fold_note() {
    local t_all t_tree m_all m_tree
    t_all=$(value "$work/$1.time" median "$1" vorx)
    t_tree=$(value "$work/$1.time" median "$1" vorx-tree)
    m_all=$(value "$work/$1.memory" peak "$1" vorx)
    m_tree=$(value "$work/$1.memory" peak "$1" vorx-tree)
    notes+=("$(awk -v n="$1" -v ta="$t_all" -v tt="$t_tree" -v ma="$m_all" -v mt="$m_tree" 'BEGIN {
        printf "- %s: the parse alone (the tree, no fold) %.1f ms and %.1f MiB; the fold adds %.1f ms (%.0f%% of the read) and %.1f MiB (%.0f%% of the peak)",
            n, tt, mt / 1048576, ta - tt, 100 * (ta - tt) / ta, (ma - mt) / 1048576, 100 * (ma - mt) / ma }')")
}

if wanted json; then
    time_workload json
    memory_workload json vorx pegtl
    bytes=$(value "$work/json.time" bytes json)
    times_row "JSON tree, $(mb "$bytes"): time" json vorx pegtl 1.0
    memory_row "JSON tree: peak memory" json vorx pegtl 1.5
fi
for name in toml toml-large; do
    wanted $name || continue
    time_workload $name
    memory_workload $name vorx vorx-tree pegtl
    bytes=$(value "$work/$name.time" bytes $name)
    times_row "configuration reader, $(mb "$bytes"): time" $name vorx pegtl 2
    memory_row "configuration reader, $(mb "$bytes"): peak memory" $name vorx pegtl 3
    fold_note $name
done
if wanted tokens; then
    time_workload tokens
    bytes=$(value "$work/tokens.time" bytes tokens)
    times_row "tokenizer, $(mb "$bytes"), one parse; peer: hand-written lexer" tokens vorx lexer 3
    times_row "tokenizer, one \`mpc_parse_input\` per token; peer: the one parse" tokens vorx-stream vorx 2
    times_row "tokenizer, one \`mpc_program_parse_input\` per token; peer: the one parse" tokens vorx-stream-program vorx 2
fi

if wanted csv; then
    for ((k = 1; k <= reps; k++)); do
        say "CSV pair, run $k of $reps"
        if ((k % 2)); then
            gbench "$build/bench/csv_bench" 'BM_CsvCombinators$' "$work/csv.json"
            gbench "$build/bench/pegtl_bench" 'BM_PegtlCsv$' "$work/csv-peer.json"
        else
            gbench "$build/bench/pegtl_bench" 'BM_PegtlCsv$' "$work/csv-peer.json"
            gbench "$build/bench/csv_bench" 'BM_CsvCombinators$' "$work/csv.json"
        fi
    done
    for key in rows fields value_bytes; do
        if [ "$(field "$work/csv.json" BM_CsvCombinators $key | sort -u)" != \
            "$(field "$work/csv-peer.json" BM_PegtlCsv $key | sort -u)" ]; then
            say "the CSV parsers disagree on $key"
            exit 1
        fi
    done
    a=$(field "$work/csv.json" BM_CsvCombinators bytes_per_second | median)
    b=$(field "$work/csv-peer.json" BM_PegtlCsv bytes_per_second | median)
    row "CSV from combinators, 4 MiB: time" "$(mb "$a")/s" "$(mb "$b")/s" "$(ratio "$b" "$a")" 2
fi

if wanted tree; then
    for ((k = 1; k <= reps; k++)); do
        say "nine-rule tree pair, run $k of $reps"
        if ((k % 2)); then
            gbench "$build/bench/reader_bench" 'BM_ReaderParse10MiB$' "$work/tree.json"
            gbench "$build/bench/pegtl_bench" 'BM_PegtlParseTree10MiB$' "$work/tree-peer.json"
        else
            gbench "$build/bench/pegtl_bench" 'BM_PegtlParseTree10MiB$' "$work/tree-peer.json"
            gbench "$build/bench/reader_bench" 'BM_ReaderParse10MiB$' "$work/tree.json"
        fi
    done
    a=$(field "$work/tree.json" BM_ReaderParse10MiB bytes_per_second | median)
    b=$(field "$work/tree-peer.json" BM_PegtlParseTree10MiB bytes_per_second | median)
    row "nine-rule tree, 10 MiB: time (at least PEGTL's throughput)" "$(mb "$a")/s" "$(mb "$b")/s" \
        "$(ratio "$b" "$a")" 1.0
    for key in peak_rss tree_heap; do
        a=$(field "$work/tree.json" BM_ReaderParse10MiB $key | median)
        b=$(field "$work/tree-peer.json" BM_PegtlParseTree10MiB $key | median)
        label="nine-rule tree: peak memory"
        [ $key = tree_heap ] && label="nine-rule tree: the tree's heap"
        row "$label" "$(mib "$a")" "$(mib "$b")" "$(ratio "$a" "$b")" 1.0
    done
fi

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
echo "machine: $(nproc) cores, ${cpu:-unknown CPU}; load $(cut -d' ' -f1-3 /proc/loadavg);" \
    "median of $reps runs by turns"
echo "PEGTL: $(dpkg-query -W -f='${Version}' tao-pegtl-dev 2>/dev/null || echo '?');" \
    "vorx: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')"
echo
echo "| workload | vorx | peer | ratio | target | |"
echo "|---|---:|---:|---:|---|---|"
printf '%s\n' "${rows[@]}"
if [ ${#notes[@]} -gt 0 ]; then
    echo
    echo "What mpc::fold<T> adds to the configuration reader's parse:"
    printf '%s\n' "${notes[@]}"
fi
echo
echo "Ratios are vorx / peer: time, or memory; below 1 is better. The interpreter's reading"
echo "figures (loading 20,000 definitions against newlisp) are compare.sh's."
