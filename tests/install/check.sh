#!/usr/bin/env bash
# Installs a build into a temporary prefix, then builds the examples against the installed copy
# twice, as outside projects would: through the CMake package and through pkg-config.
# Usage: check.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
run=$src/tests/examples/run.sh
data=$src/tests/examples
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
for f in bin/vorx include/vorx/mpc.h include/vorx/mpc.hpp lib/libvorx_mpc.a \
         lib/pkgconfig/vorx-mpc.pc lib/cmake/VorxMpc/VorxMpcConfig.cmake share/man/man1/vorx.1 \
         share/vorx/prelude.vx; do
    test -e "$tmp/prefix/$f" || { echo "not installed: $f" >&2; exit 1; }
done
printf '(+ 1 2)\n' | "$tmp/prefix/bin/vorx" | grep -qx 3
printf 'sum (map (\\ {x} {* x x}) {1 2 3})\n' | "$tmp/prefix/bin/vorx" "$tmp/prefix/share/vorx/prelude.vx" |
    grep -qx 14

echo "== find_package(VorxMpc)"
cmake -S "$src/examples" -B "$tmp/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/cmake" >/dev/null
"$tmp/cmake/tour" >/dev/null
"$run" 0 "$data/calc.out" "$data/calc.in" "$tmp/cmake/calc"
"$run" 0 "$data/tokenize.out" "$data/tokenize.in" "$tmp/cmake/tokenize"
"$run" 0 "$data/grep.out" "$data/grep.in" "$tmp/cmake/grep" '[a-z]+-[a-z]+|beta'

echo "== pkg-config vorx-mpc"
export PKG_CONFIG_PATH=$tmp/prefix/lib/pkgconfig
# shellcheck disable=SC2046
c++ "$src/examples/calc.cpp" -o "$tmp/calc" $(pkg-config --cflags --libs vorx-mpc)
"$run" 0 "$data/calc.out" "$data/calc.in" "$tmp/calc"
echo "installed copy works with both methods"
