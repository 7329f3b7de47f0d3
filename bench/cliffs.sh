#!/usr/bin/env bash
# How vorx's time and memory grow with the size of a program's work, where they once jumped: the
# prelude's list functions, lists built one item at a time, definitions deep in a recursion, loops
# written as tail calls, deep recursions.
#
#   bench/cliffs.sh [--runs N] [VORX]
#
# VORX is the interpreter binary (default: build/release/src/vorx). Each line gives the median wall
# time (hyperfine, or a shell loop when it is missing) or the peak resident set (GNU time) of whole
# runs at two sizes, and their ratio. Every run's result is checked first. Progress goes to
# standard error, the table (Markdown) to standard output.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
runs=5
vorx=

while [ $# -gt 0 ]; do
    case $1 in
    --runs) runs=${2:?}; shift 2 ;;
    -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) vorx=$1; shift ;;
    esac
done
vorx=${vorx:-$root/build/release/src/vorx}
[ -x "$vorx" ] || { echo "not an executable: $vorx (build the release preset first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) is needed for peak memory" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vorx-cliffs.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$root/share/prelude.vx" "$work/prelude-lib.vx"

# program NAME N [REPS]: the vorx program of a case at size N, on standard output.
program() {
    local n=$2
    case $1 in
    build | len | map | foldl) # N items, the function applied to them REPS times
        echo 'load "prelude-lib.vx"'
        echo 'def {r2} (\ {a b acc} {if (>= a b) {acc} {r2 (+ a 1) b (join acc (list a))}})'
        echo "def {l} (r2 0 $n {})"
        local pass
        case $1 in
        build) pass='0' ;;
        len) pass='len l' ;;
        map) pass='eval (head (map (\ {x} {+ x 1}) l))' ;;
        foldl) pass='foldl + 0 l' ;;
        esac
        echo "def {rep} (\\ {k} {if (== k 0) {$pass} {if (< ($pass) 0) {0} {rep (- k 1)}}})"
        echo "rep $(($3 - 1))"
        ;;
    accum)
        echo 'def {r2} (\ {a b acc} {if (>= a b) {acc} {r2 (+ a 1) b (join acc (list a))}})'
        echo "eval (head (r2 0 $n {}))"
        ;;
    prepend)
        echo 'def {range} (\ {a b} {if (>= a b) {{}} {join (list a) (range (+ a 1) b)}})'
        echo "eval (head (range 0 $n))"
        ;;
    deep) # the recursion the next one defines in
        echo 'def {d} (\ {n} {if (== n 0) {0} {if (== ok ok) {+ 1 (d (- n 1))} {0}}})'
        echo "d $n"
        ;;
    defdeep)
        echo 'def {d} (\ {n} {if (== n 0) {0} {if (== ok (def {x} n)) {+ 1 (d (- n 1))} {0}}})'
        echo "d $n"
        ;;
    loop)
        echo 'def {count} (\ {n acc} {if (== n 0) {acc} {count (- n 1) (+ acc 1)}})'
        echo "count $n 0"
        ;;
    esac
}

# The last line a run of `program NAME N [REPS]` prints.
result() {
    program "$1" "$2" "${3:-1}" >"$work/p.vx"
    (cd "$work" && "$vorx" <p.vx 2>&1 | tail -1)
}

# Median wall time of `program NAME N [REPS]`, in seconds.
seconds() {
    local f=$1-$2-${3:-1}.vx
    program "$1" "$2" "${3:-1}" >"$work/$f"
    if command -v hyperfine >/dev/null; then
        (cd "$work" && hyperfine --style none --warmup 1 --runs "$runs" \
            --export-json "$work/h.json" "$vorx < $f" >/dev/null 2>&1)
        sed -n 's/^ *"median": *\([-0-9.eE+]*\),*$/\1/p' "$work/h.json" | head -1
        return
    fi
    local i t0 t1
    for ((i = 0; i < runs; i++)); do
        t0=$(date +%s%N)
        (cd "$work" && "$vorx" <"$f" >/dev/null 2>&1)
        t1=$(date +%s%N)
        awk -v a="$t0" -v b="$t1" 'BEGIN { print (b - a) / 1e9 }'
    done | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# Peak resident set of a run of `program NAME N`, in MB.
megabytes() {
    program "$1" "$2" >"$work/m.vx"
    (cd "$work" && /usr/bin/time -f %M "$vorx" <m.vx 2>&1 >/dev/null | tail -1) |
        awk '{ printf "%.1f", $1 / 1024 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }
ms() { awk -v t="$1" 'BEGIN { printf "%.1f ms", t * 1000 }'; }

# check NAME N RESULT [REPS]
check() {
    local got
    got=$(result "$1" "$2" "${4:-1}")
    if [ "$got" != "$3" ]; then
        echo "$1 at $2 gave '$got', not '$3'" >&2
        exit 1
    fi
}

echo "vorx: $vorx"
echo
echo "| case | small | large | large / small |"
echo "|---|---:|---:|---:|"

# A pass of each of the prelude's functions over 10,000 and 100,000 items: runs of 100 and of 10
# passes, less the making of the list.
check len 10000 10000 100
check len 100000 100000 10
check foldl 100000 4.99995e+09 10
made_small=$(seconds build 10000)
made_large=$(seconds build 100000)
for f in len map foldl; do
    echo "prelude $f" >&2
    small=$(awk -v a="$(seconds "$f" 10000 100)" -v b="$made_small" 'BEGIN { print (a - b) / 100 }')
    large=$(awk -v a="$(seconds "$f" 100000 10)" -v b="$made_large" 'BEGIN { print (a - b) / 10 }')
    echo "| prelude \`$f\`, one pass over 10,000 / 100,000 items | $(ms "$small") | $(ms "$large") | $(ratio "$large" "$small") |"
done

for c in accum prepend; do
    echo "$c" >&2
    check "$c" 100000 0
    small=$(seconds "$c" 100000)
    large=$(seconds "$c" 1000000)
    echo "| list by \`$c\`, 100,000 / 1,000,000 items | $(ms "$small") | $(ms "$large") | $(ratio "$large" "$small") |"
    echo "| peak memory, list by \`$c\` of 100,000 | $(megabytes "$c" 100000) MB | | |"
done

check deep 100000 100000
check defdeep 100000 100000
plain=$(seconds deep 100000)
with_def=$(seconds defdeep 100000)
echo "| recursion 100,000 deep, without / with a def at every level | $(ms "$plain") | $(ms "$with_def") | $(ratio "$with_def" "$plain") |"

check loop 10000 10000
check loop 10000000 1e+07
echo "| peak memory, tail-call loop of 10,000 / 10,000,000 | $(megabytes loop 10000) MB | $(megabytes loop 10000000) MB | |"
