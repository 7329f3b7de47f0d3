#!/usr/bin/env bash
# Times vorx against other small Lisp interpreters on equivalent programs, each run as a whole
# process, and prints a table of median times and vorx/peer ratios.
#
#   bench/compare.sh [--runs N] [--timeout SECONDS] [--only NAMES] [--peers NAMES]
#                    [--no-install] [--no-hyperfine] [VORX]
#
# VORX is the interpreter binary (default: build/release/src/vorx, built with the release preset
# when missing). NAMES are comma-separated: programs startup,fib,list,strjoin,load,rebind,piped,deep,
# prelude,accum,prepend,defdeep,loop,msort,calls; peers tinyscheme,guile,newlisp,picolisp. Every output is checked against the expected result before
# anything is timed; a wrong or failed run shows as FAIL (and TIMEOUT past the time limit).
# Times come from hyperfine when it is there (or can be installed), else from a shell loop.
# Progress goes to standard error, the table to standard output.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
programs_dir=$here/programs

runs=5
limit=600
only=startup,fib,list,strjoin,load,rebind,piped,deep,prelude,accum,prepend,defdeep,loop,msort,calls
peers=tinyscheme,guile,newlisp,picolisp
install=1
hyperfine=1
vorx=

usage() {
    awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}"
    exit "${1:-0}"
}

while [ $# -gt 0 ]; do
    case $1 in
    --runs) runs=${2:?}; shift 2 ;;
    --timeout) limit=${2:?}; shift 2 ;;
    --only) only=${2:?}; shift 2 ;;
    --peers) peers=${2:?}; shift 2 ;;
    --no-install) install=0; shift ;;
    --no-hyperfine) hyperfine=0; shift ;;
    -h | --help) usage 0 ;;
    -*) echo "unknown option: $1" >&2; usage 2 >&2 ;;
    *) vorx=$1; shift ;;
    esac
done
case $runs in '' | *[!0-9]* | 0) echo "--runs needs a positive number" >&2; exit 2 ;; esac
case $limit in '' | *[!0-9]* | 0) echo "--timeout needs a positive number of seconds" >&2; exit 2 ;; esac

say() { printf '%s\n' "$*" >&2; }

# ---- the interpreter under test ------------------------------------------------------------

if [ -z "$vorx" ]; then
    vorx=$root/build/release/src/vorx
    if [ ! -x "$vorx" ]; then
        say "Building $vorx (release preset)"
        (cd "$root" && timeout 1800 cmake --preset release >/dev/null &&
            timeout 1800 cmake --build --preset release --target vorx) >&2 ||
            { say "could not build vorx"; exit 1; }
    fi
fi
[ -x "$vorx" ] || { say "not an executable: $vorx"; exit 1; }
vorx=$(cd "$(dirname "$vorx")" && pwd)/$(basename "$vorx")

# ---- peers ---------------------------------------------------------------------------------

apt_updated=0
# Installs a Debian package as root or through sudo without a password; fails quietly otherwise.
apt_install() {
    local pkg=$1 sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
            sudo=(sudo -n)
        else
            say "  cannot install $pkg: not root and no password-less sudo"
            return 1
        fi
    fi
    local apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive timeout 1200 apt-get
        -o DPkg::Lock::Timeout=120 -y -qq)
    "${apt[@]}" install --no-install-recommends "$pkg" >/dev/null 2>&1 && return 0
    if [ "$apt_updated" -eq 0 ]; then
        apt_updated=1
        "${apt[@]}" update >/dev/null 2>&1
        "${apt[@]}" install --no-install-recommends "$pkg" >/dev/null 2>&1 && return 0
    fi
    say "  apt-get could not install $pkg"
    return 1
}

# ensure COMMAND PACKAGE: the command is there, or is installed now.
ensure() {
    command -v "$1" >/dev/null && return 0
    [ "$install" -eq 1 ] || return 1
    say "Installing $2"
    apt_install "$2" && command -v "$1" >/dev/null
}

# Peer name -> command, Debian package, program file extension, how to run a program file.
peer_cmd() {
    case $1 in
    tinyscheme) echo tinyscheme ;;
    guile) echo guile ;;
    newlisp) echo newlisp ;;
    picolisp) echo picolisp ;;
    esac
}
peer_pkg() {
    case $1 in
    tinyscheme) echo tinyscheme ;;
    guile) echo guile-3.0 ;;
    newlisp) echo newlisp ;;
    picolisp) echo picolisp ;;
    esac
}
ext_of() {
    case $1 in
    vorx) echo vx ;;
    tinyscheme | guile) echo scm ;;
    newlisp) echo lsp ;;
    picolisp) echo l ;;
    esac
}
# The shell command that runs program $2 of implementation $1, from the work directory.
# Guile runs without auto-compilation so that every run interprets the same way and no compiled
# cache is written; newlisp gets a larger stack for the 2,000-deep recursion.
run_line() {
    local f
    f=$2.$(ext_of "$1")
    case $1 in
    vorx) printf '%q < %s' "$vorx" "$f" ;;
    tinyscheme) echo "tinyscheme $f < /dev/null" ;;
    guile) echo "guile --no-auto-compile $f < /dev/null" ;;
    newlisp) echo "newlisp -s 100000 $f < /dev/null" ;;
    picolisp) echo "picolisp $f < /dev/null" ;;
    esac
}

impls=(vorx)
IFS=, read -r -a wanted_peers <<<"$peers"
for p in "${wanted_peers[@]}"; do
    c=$(peer_cmd "$p")
    if [ -z "$c" ]; then
        say "unknown peer: $p"
        continue
    fi
    if ensure "$c" "$(peer_pkg "$p")"; then
        impls+=("$p")
    else
        say "Skipping $p: $c is not installed"
    fi
done
use_hyperfine=0
if [ "$hyperfine" -eq 0 ]; then
    :
elif ensure hyperfine hyperfine; then
    use_hyperfine=1
else
    say "hyperfine not available: timing with a shell loop"
fi

# ---- the programs --------------------------------------------------------------------------

IFS=, read -r -a names <<<"$only"
expected() {
    case $1 in
    startup) echo 1 ;;
    fib) echo 317811 ;;
    list) echo 100050000 ;;
    strjoin) printf 'x%.0s' $(seq 10000); echo ;;
    load | rebind | piped) echo 19999 ;;
    deep | defdeep) echo 100000 ;;
    prelude) echo 5000250000 ;;
    accum | prepend) echo 4999950000 ;;
    loop) echo 10000000 ;;
    msort) echo 100999 ;;
    calls) echo 1000000 ;;
    esac
}
for n in "${names[@]}"; do
    [ -n "$(expected "$n")" ] || { say "unknown program: $n"; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vorx-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$programs_dir"/* "$work"/
cp "$root/share/prelude.vx" "$work/prelude-lib.vx" # what vorx's prelude program loads

# The data file of the load program: 20,000 lines, each binding a name to a quoted list whose
# first item is the line's number. Each language gets the same data in its own notation.
gen_data() {
    awk -v fmt="$1" 'BEGIN { for (i = 0; i < 20000; i++) printf fmt, i, i }' >"$work/$2"
}
gen_data '(def {v%05d} {%d ab "cd" {1 2 3} 4 5})\n' load-data.vx
gen_data "(define v%05d '(%d ab \"cd\" (1 2 3) 4 5))\n" load-data.scm
gen_data "(define v%05d '(%d ab \"cd\" (1 2 3) 4 5))\n" load-data.lsp
gen_data "(setq v%05d '(%d ab \"cd\" (1 2 3) 4 5))\n" load-data.l
# rebind: the same data bound to one name, so that it needs little memory at any time (the only
# form of the data tinyscheme's heap can hold). piped: vorx reads the definitions at its prompt,
# one parse per line, from standard input; the peers load the file as in load.
gen_data '(def {v} {%d ab "cd" {1 2 3} 4 5})\n' rebind-data.vx
gen_data "(define v '(%d ab \"cd\" (1 2 3) 4 5))\n" rebind-data.scm
gen_data "(define v '(%d ab \"cd\" (1 2 3) 4 5))\n" rebind-data.lsp
gen_data "(setq v '(%d ab \"cd\" (1 2 3) 4 5))\n" rebind-data.l
{ cat "$work/load-data.vx"; echo 'eval (head v19999)'; } >"$work/piped.vx"

# The last non-empty line of an output, without the quotes vorx prints around a string; numbers
# are compared in the form "%g" gives them, which is how vorx prints every number.
normalise() {
    awk 'NF { last = $0 } END { print last }' "$1" | sed 's/^"\(.*\)"$/\1/' |
        awk '/^-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?$/ { printf "%g\n", $0; next } { print }'
}

# Median of the numbers on standard input.
median() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

now_ns() { date +%s%N; }

# time_runs COMMAND WARMUPS: prints the median wall time in seconds, or a word on failure.
time_runs() {
    local cmd="timeout $limit $1" warm=$2
    if [ "$use_hyperfine" -eq 1 ]; then
        local json=$work/hyperfine.json
        rm -f "$json"
        if ! (cd "$work" && hyperfine --style none --warmup "$warm" --runs "$runs" \
            --export-json "$json" "$cmd" >/dev/null 2>&1); then
            echo FAIL
            return
        fi
        sed -n 's/^ *"median": *\([-0-9.eE+]*\),*$/\1/p' "$json" | head -1
        return
    fi
    local i t0 t1 times=()
    for ((i = 0; i < warm + runs; i++)); do
        t0=$(now_ns)
        (cd "$work" && sh -c "$cmd" >/dev/null 2>&1) || { echo FAIL; return; }
        t1=$(now_ns)
        [ "$i" -ge "$warm" ] && times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print (b - a) / 1e9 }')")
    done
    printf '%s\n' "${times[@]}" | median
}

declare -A result
for n in "${names[@]}"; do
    want=$(printf '%s\n' "$(expected "$n")" >"$work/want" && normalise "$work/want")
    for impl in "${impls[@]}"; do
        line=$(run_line "$impl" "$n")
        say "$n / $impl: $line"
        # The check run doubles as the first warm-up.
        t0=$(now_ns)
        (cd "$work" && timeout "$limit" sh -c "$line" >"$work/out" 2>"$work/err")
        rc=$?
        t1=$(now_ns)
        if [ "$rc" -eq 124 ]; then
            say "  TIMEOUT after ${limit}s"
            result[$n,$impl]=TIMEOUT
            continue
        fi
        got=$(normalise "$work/out")
        if [ "$rc" -ne 0 ] || [ "$got" != "$want" ]; then
            say "  FAIL (status $rc): got '$(printf '%.60s' "$got")', want '$(printf '%.60s' "$want")'"
            [ -s "$work/err" ] && say "  stderr: $(head -c 300 "$work/err")"
            result[$n,$impl]=FAIL
            continue
        fi
        # Cheap commands get extra warm-ups; slow ones have had theirs.
        warm=$(((t1 - t0) < 2000000000 ? 2 : 0))
        t=$(time_runs "$line" "$warm")
        case $t in
        FAIL) say "  a timed run failed or passed ${limit}s" ;;
        *) say "  median $(awk -v t="$t" 'BEGIN { printf "%.4f", t }') s" ;;
        esac
        result[$n,$impl]=$t
    done
done

# ---- the table -----------------------------------------------------------------------------

is_time() { [[ $1 =~ ^[0-9] ]]; }
fmt_time() {
    if is_time "$1"; then
        awk -v t="$1" 'BEGIN { if (t < 1) printf "%.1f ms", t * 1000; else printf "%.2f s", t }'
    else
        printf '%s' "$1"
    fi
}
ratio() {
    if is_time "$1" && is_time "$2"; then
        awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.1fx", a / b; else printf "-" }'
    else
        printf -- '-'
    fi
}

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
echo "vorx: $vorx"
echo "machine: $(nproc) cores, ${cpu:-unknown CPU}; median of $runs runs after warm-up"
for impl in "${impls[@]:1}"; do
    echo "$impl: $(dpkg-query -W -f='${Version}' "$(peer_pkg "$impl")" 2>/dev/null || echo '?')"
done
echo
header="| program | vorx"
rule="|---|---:"
for impl in "${impls[@]:1}"; do
    header+=" | $impl"
    rule+="|---:"
done
for impl in "${impls[@]:1}"; do
    header+=" | vorx/$impl"
    rule+="|---:"
done
echo "$header |"
echo "$rule|"
for n in "${names[@]}"; do
    row="| $n | $(fmt_time "${result[$n,vorx]}")"
    for impl in "${impls[@]:1}"; do
        row+=" | $(fmt_time "${result[$n,$impl]}")"
    done
    for impl in "${impls[@]:1}"; do
        row+=" | $(ratio "${result[$n,vorx]}" "${result[$n,$impl]}")"
    done
    echo "$row |"
done
