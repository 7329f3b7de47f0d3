#!/usr/bin/env bash
# Installs a build into a temporary prefix, then builds the examples against the installed copy
# as outside projects would: through the CMake package (from C++ and from C alone) and through
# pkg-config (C++17, C++23 and C11).
# Usage: check.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
run=$src/tests/examples/run.sh
data=$src/tests/examples
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
for f in bin/vorx bin/vorx-grammar include/vorx/mpc.h include/vorx/mpc.hpp \
         lib/pkgconfig/vorx-mpc.pc lib/cmake/VorxMpc/VorxMpcConfig.cmake share/man/man1/vorx.1 \
         share/man/man1/vorx-grammar.1 share/vorx/prelude.vx; do
    test -e "$tmp/prefix/$f" || { echo "not installed: $f" >&2; exit 1; }
done
# The library is an archive, or a shared library in a build with VORX_MPC_SHARED.
test -e "$tmp/prefix/lib/libvorx_mpc.a" || test -e "$tmp/prefix/lib/libvorx_mpc.so" ||
    { echo "not installed: lib/libvorx_mpc.a or .so" >&2; exit 1; }
export LD_LIBRARY_PATH=$tmp/prefix/lib
printf '(+ 1 2)\n' | "$tmp/prefix/bin/vorx" | grep -qx 3
printf 'sum (map (\\ {x} {* x x}) {1 2 3})\n' | "$tmp/prefix/bin/vorx" "$tmp/prefix/share/vorx/prelude.vx" |
    grep -qx 14
# --prelude finds the copy installed beside the binary, not the build tree's.
printf '(def {installed_here} 14)\n' >>"$tmp/prefix/share/vorx/prelude.vx"
printf 'installed_here\n' | "$tmp/prefix/bin/vorx" --prelude | grep -qx 14

echo "== find_package(VorxMpc)"
cmake -S "$src/examples" -B "$tmp/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/cmake" >/dev/null
"$tmp/cmake/tour" >/dev/null
"$run" 0 "$data/calc.out" "$data/calc.in" "$tmp/cmake/calc"
"$run" 0 "$data/tokenize.out" "$data/tokenize.in" "$tmp/cmake/tokenize"
"$run" 0 "$data/grep.out" "$data/grep.in" "$tmp/cmake/grep" '[a-z]+-[a-z]+|beta'
"$run" 0 "$data/ini.out" "$data/ini.in" "$tmp/cmake/ini"

echo "== find_package(VorxMpc) from a project in C alone"
cmake -S "$src/tests/install/c_only" -B "$tmp/c_only" -G Ninja -DCMAKE_PREFIX_PATH="$tmp/prefix" \
    -DEXAMPLES_DIR="$src/examples" >/dev/null
cmake --build "$tmp/c_only" >/dev/null
"$run" 0 "$data/ini.out" "$data/ini.in" "$tmp/c_only/ini"

echo "== pkg-config vorx-mpc"
export PKG_CONFIG_PATH=$tmp/prefix/lib/pkgconfig
if pkg-config --cflags vorx-mpc | grep -q -- '-std='; then
    echo "pkg-config imposes a language standard: $(pkg-config --cflags vorx-mpc)" >&2
    exit 1
fi
# The C++ layer works from C++17 on; the C header from C11 on.
for std in c++17 c++23; do
    # shellcheck disable=SC2046
    c++ -std=$std "$src/examples/calc.cpp" -o "$tmp/calc" $(pkg-config --cflags --libs vorx-mpc)
    "$run" 0 "$data/calc.out" "$data/calc.in" "$tmp/calc"
done
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Wpedantic -Werror "$src/examples/ini.c" -o "$tmp/ini" \
    $(pkg-config --cflags --libs vorx-mpc)
"$run" 0 "$data/ini.out" "$data/ini.in" "$tmp/ini"
echo "installed copy works with both methods"
