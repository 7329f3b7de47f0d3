#!/usr/bin/env bash
# What a feature of the library costs a parse that does not use it. Builds the library twice,
# optimised as the release preset builds it: from the sources as they are, and with the feature's
# test taken out; then runs bench/trace_bench against both, with no trace attached: the
# instructions of one parse (callgrind) and the median time of a parse, the two builds timed by
# turns. Prints a Markdown table; progress goes to standard error.
#
#   bench/feature-cost.sh [--feature trace|checks] [--engine general|program|both] [--rounds N]
#
# trace:  the test both engines make for a trace at each parser (the default)
# checks: the null-argument checks of the interface's functions
# --rounds N: turns of timing, each of 21 parses per build (default 5)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
feature=trace engines="general program" rounds=5
usage() {
    awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}"
    exit "${1:-0}"
}
while [ $# -gt 0 ]; do
    case $1 in
    --feature) feature=${2:?}; shift 2 ;;
    --engine) engines=${2:?}; [ "$engines" = both ] && engines="general program"; shift 2 ;;
    --rounds) rounds=${2:?}; shift 2 ;;
    -h | --help) usage 0 ;;
    *) echo "unknown argument: $1" >&2; usage 2 >&2 ;;
    esac
done
case $feature in trace | checks) ;; *) echo "no feature named $feature" >&2; exit 2 ;; esac
command -v valgrind >/dev/null || { echo "valgrind is needed (Debian: valgrind)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Replaces one exact line-part in a copied source, failing loudly when it is not there once.
take_out() {
    local file=$1 from=$2 to=$3
    [ "$(grep -cF -- "$from" "$file")" = 1 ] ||
        { echo "feature-cost.sh: '$from' is not in $(basename "$file") once; update the script" >&2; exit 1; }
    FROM=$from TO=$to perl -0pi -e 's/\Q$ENV{FROM}\E/$ENV{TO}/' "$file"
}

build() {
    local dir=$1
    mkdir -p "$dir/obj"
    ls "$dir/src"/mpc_*.cpp "$root/bench/trace_bench.cpp" |
        xargs -P "$(nproc)" -I{} sh -c \
            'g++ -std=c++20 -O3 -DNDEBUG -I"$1/src" -c "$2" -o "$1/obj/$(basename "$2" .cpp).o"' \
            _ "$dir" {}
    g++ -o "$dir/trace_bench" "$dir"/obj/*.o
}

echo "building the library as it is and without the $feature test" >&2
for v in with without; do
    mkdir -p "$tmp/$v"
    cp -r "$root/src" "$tmp/$v/src"
done
w=$tmp/without/src
if [ "$feature" = trace ]; then
    take_out "$w/mpc_engine.cpp" 'if (__builtin_expect(r.trace != nullptr, 0) && p != nullptr) {' 'if (false) {'
    take_out "$w/mpc_program_run.cpp" 'if (__builtin_expect(c.r.trace != nullptr, 0)) {' 'if (false) {'
    take_out "$w/mpc_program_run.cpp" 'i->type == MPC_INPUT_STRING && run.trace == nullptr;' 'i->type == MPC_INPUT_STRING;'
else
    take_out "$w/mpc_internal.h" 'if (!ok) [[unlikely]] {' 'if (false) {'
fi
build "$tmp/with" & build "$tmp/without" & wait

instructions() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null --toggle-collect='*parse_once*' \
        "$1" once "$2" 2>&1 >/dev/null | awk '/Collected :/ { print $NF }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '| engine | instructions, as it is | without the %s test | ratio | time (ms), as it is | without | ratio |\n' "$feature"
printf '|---|---|---|---|---|---|---|\n'
for engine in $engines; do
    echo "$engine: callgrind" >&2
    iw=$(instructions "$tmp/with/trace_bench" "$engine")
    io=$(instructions "$tmp/without/trace_bench" "$engine")
    echo "$engine: $rounds rounds of timing by turns" >&2
    : >"$tmp/tw"; : >"$tmp/to"
    for _ in $(seq "$rounds"); do
        "$tmp/with/trace_bench" time "$engine" >>"$tmp/tw"
        "$tmp/without/trace_bench" time "$engine" >>"$tmp/to"
    done
    tw=$(median <"$tmp/tw") to=$(median <"$tmp/to")
    awk -v e="$engine" -v iw="$iw" -v io="$io" -v tw="$tw" -v to="$to" 'BEGIN {
        printf "| %s | %d | %d | %.4f | %.2f | %.2f | %.3f |\n", e, iw, io, iw / io, tw / 1e6, to / 1e6, tw / to }'
done
