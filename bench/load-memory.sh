#!/usr/bin/env bash
# Loads a generated source file of about 100 MB (definitions like compare.sh's load program,
# names in the order they sort) and prints vorx's peak resident set and the time it took.
#
#   bench/load-memory.sh [--megabytes N] [VORX]
#
# VORX is the interpreter binary (default: build/release/src/vorx, built with the release preset
# when missing). The peak comes from GNU time (Debian's package `time`, installed when missing by
# tools/install-deps.sh).
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
megabytes=100
vorx=

while [ $# -gt 0 ]; do
    case $1 in
    --megabytes) megabytes=${2:?}; shift 2 ;;
    -h | --help)
        awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}"
        exit 0
        ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) vorx=$1; shift ;;
    esac
done
case $megabytes in '' | *[!0-9]* | 0) echo "--megabytes needs a positive number" >&2; exit 2 ;; esac

say() { printf '%s\n' "$*" >&2; }

if [ ! -x /usr/bin/time ]; then
    "$root/tools/install-deps.sh" time >&2 || { say "GNU time is needed (/usr/bin/time)"; exit 1; }
fi
if [ -z "$vorx" ]; then
    vorx=$root/build/release/src/vorx
    if [ ! -x "$vorx" ]; then
        (cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target vorx >&2) ||
            { say "could not build $vorx"; exit 1; }
    fi
fi
[ -x "$vorx" ] || { say "not an executable: $vorx"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vorx-load-memory.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Whole lines up to the size asked for; the last one defined is the check.
bytes=$((megabytes * 1000 * 1000))
awk -v limit="$bytes" 'BEGIN {
    for (i = 0; ; i++) {
        line = sprintf("(def {v%07d} {%d ab \"cd\" {1 2 3} 4 5})\n", i, i)
        if (size + length(line) > limit) break
        printf "%s", line; size += length(line); last = i
    }
    printf "%d\n", last > "/dev/stderr"
}' >"$work/data.vx" 2>"$work/last"
last=$(cat "$work/last")
printf 'load "data.vx"\neval (head v%07d)\n' "$last" >"$work/program.vx"

say "loading $(stat -c %s "$work/data.vx") bytes ($((last + 1)) definitions)"
(cd "$work" && /usr/bin/time -f '%M %e' -o "$work/time" "$vorx" <program.vx >"$work/out") ||
    { say "vorx failed"; exit 1; }
# vorx prints every number as "%g" does.
if [ "$(awk 'NF { v = $0 } END { print v }' "$work/out")" != "$(awk -v n="$last" 'BEGIN { printf "%g", n }')" ]; then
    say "wrong result: $(tail -c 200 "$work/out")"
    exit 1
fi
read -r kib seconds <"$work/time"
printf 'peak resident set: %d KiB (%.2f GiB), %s s\n' "$kib" "$(awk -v k="$kib" 'BEGIN { print k / 1048576 }')" "$seconds"
