#!/usr/bin/env bash
# The library-only configuration on a machine where pkg-config finds no libedit: a project in C
# alone takes it in with add_subdirectory; then a shared build of it is installed, and C programs
# build against the installed copy through the CMake package and through pkg-config. The installed
# tool runs, and the shared library exports the interface only.
# Usage: library_only.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1 work=$2
run=$src/tests/examples/run.sh
data=$src/tests/examples
rm -rf "$work"
mkdir -p "$work/no-pkgconfig"
export PKG_CONFIG_LIBDIR=$work/no-pkgconfig PKG_CONFIG_PATH=
if pkg-config --exists libedit; then
    echo "pkg-config still finds libedit" >&2
    exit 1
fi
jobs=${JOBS:-4}

echo "== add_subdirectory, from C alone"
cmake -S "$src/tests/install/subproject" -B "$work/subproject" -G Ninja \
    -DVORX_SOURCE_DIR="$src" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/subproject" -j "$jobs" >/dev/null
"$run" 0 "$data/ini.out" "$data/ini.in" "$work/subproject/ini"

echo "== a shared build, installed"
cmake -S "$src" -B "$work/shared" -G Ninja -DVORX_MPC_ONLY=ON -DVORX_MPC_SHARED=ON \
    -DVORX_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/shared" -j "$jobs" >/dev/null
prefix=$work/prefix
cmake --install "$work/shared" --prefix "$prefix" >/dev/null
for f in bin/vorx-grammar include/vorx/mpc.h include/vorx/mpc.hpp lib/libvorx_mpc.so \
         lib/pkgconfig/vorx-mpc.pc lib/cmake/VorxMpc/VorxMpcConfig.cmake \
         share/man/man1/vorx-grammar.1; do
    test -e "$prefix/$f" || { echo "not installed: $f" >&2; exit 1; }
done
for f in bin/vorx share/vorx/prelude.vx share/man/man1/vorx.1 lib/libvorx_mpc.a; do
    test ! -e "$prefix/$f" || { echo "installed by a library-only build: $f" >&2; exit 1; }
done
# Only the C interface is exported: every symbol an mpc_, mpca_ or mpcf_ name.
others=$(nm -D --defined-only "$prefix/lib/libvorx_mpc.so" | awk '{ print $3 }' |
    grep -Ev '^(mpc_|mpca_|mpcf_)' || true)
if [ -n "$others" ]; then
    echo "the shared library exports more than its interface:" >&2
    echo "$others" | head -20 >&2
    exit 1
fi
printf ' word : /[a-z]+/ ;\n' >"$work/words.g"
test "$(printf 'abc' | "$prefix/bin/vorx-grammar" parse --json "$work/words.g" word -)" = \
    '{"tag": "regex", "contents": "abc", "row": 1, "col": 1, "pos": 0, "children": []}'

echo "== find_package(VorxMpc), from C alone"
cmake -S "$src/tests/install/c_only" -B "$work/c_only" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DEXAMPLES_DIR="$src/examples" >/dev/null
cmake --build "$work/c_only" >/dev/null
"$run" 0 "$data/ini.out" "$data/ini.in" "$work/c_only/ini"

echo "== pkg-config vorx-mpc, from C"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Wpedantic -Werror "$src/examples/ini.c" -o "$work/ini" \
    $(pkg-config --cflags --libs vorx-mpc)
LD_LIBRARY_PATH=$prefix/lib "$run" 0 "$data/ini.out" "$data/ini.in" "$work/ini"
rm -rf "$work"
echo "the library-only configuration builds and serves C programs without libedit"
