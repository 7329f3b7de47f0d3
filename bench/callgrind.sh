#!/usr/bin/env bash
# Counts the instructions (valgrind's callgrind) of the three runs a change to the interpreter or
# the library is held to: compare.sh's fib (fib 28, at the prompt), its load (a file of 20,000
# definitions) and csv_bench (one parse of its 4 MiB CSV), each a whole process. Counts, unlike
# times, repeat to the instruction on a busy machine, so two builds compare in one run.
#
#   bench/callgrind.sh [--keep DIR] [BUILD]...
#
# BUILD is a build directory holding src/vorx and bench/csv_bench (default: build/release). With
# several, each count is followed by its change from the first build's. --keep writes the
# callgrind files into DIR, for callgrind_annotate. Progress goes to standard error, the table
# (Markdown) to standard output.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
keep=
builds=()

while [ $# -gt 0 ]; do
    case $1 in
    --keep) keep=${2:?}; shift 2 ;;
    -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) builds+=("$(cd "$1" && pwd)"); shift ;;
    esac
done
[ ${#builds[@]} -gt 0 ] || builds=("$root/build/release")
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
for b in "${builds[@]}"; do
    for f in src/vorx bench/csv_bench; do
        [ -x "$b/$f" ] || { echo "not an executable: $b/$f" >&2; exit 1; }
    done
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vorx-callgrind.XXXXXX")
trap 'rm -rf "$work"' EXIT
[ -n "$keep" ] && mkdir -p "$keep"
cp "$here/programs/fib.vx" "$here/programs/load.vx" "$work/"
# The load program's data file, as compare.sh makes it.
awk -v fmt='(def {v%05d} {%d ab "cd" {1 2 3} 4 5})\n' \
    'BEGIN { for (i = 0; i < 20000; i++) printf fmt, i, i }' >"$work/load-data.vx"

# count NAME BUILD COMMAND...: the instructions of the command, run in the work directory with
# the program of NAME (if any) on standard input.
count() {
    local name=$1 build=$2 out
    shift 2
    out=$work/callgrind.$name.$(basename "$build")
    local in=/dev/null
    [ -f "$work/$name.vx" ] && in=$work/$name.vx
    printf '%s: %s\n' "$build" "$name" >&2
    (cd "$work" && valgrind --tool=callgrind --callgrind-out-file="$out" "$@" <"$in" >/dev/null 2>&1) ||
        { echo FAIL; return; }
    [ -n "$keep" ] && cp "$out" "$keep/"
    awk '/^summary:/ { print $2; exit }' "$out"
}

printf '| run |'
for b in "${builds[@]}"; do printf ' %s |' "${b#"$root"/}"; done
printf '\n|---|'
for _ in "${builds[@]}"; do printf -- '---:|'; done
printf '\n'
for name in fib load csv; do
    printf '| %s |' "$name"
    first=
    for b in "${builds[@]}"; do
        if [ "$name" = csv ]; then
            n=$(count "$name" "$b" "$b/bench/csv_bench" --benchmark_min_time=0)
        else
            n=$(count "$name" "$b" "$b/src/vorx")
        fi
        if [ -z "$first" ]; then
            first=$n
            printf ' %s |' "$n"
        else
            awk -v n="$n" -v f="$first" 'BEGIN { printf " %s (%+.2f%%) |", n, (n - f) * 100 / f }'
        fi
    done
    printf '\n'
done
