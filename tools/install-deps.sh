#!/usr/bin/env bash
# Installs what building and testing vorx needs, on Debian, when something is missing.
set -euo pipefail

# The build and the tests; the make targets that need more name it (m32: g++-multilib; web:
# emscripten; web-test: chromium and nodejs).
packages=(cmake ninja-build g++ pkg-config libedit-dev libgtest-dev libbenchmark-dev graphviz googletest)
missing=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for p in "${packages[@]}" "$@"; do
    have "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
    sudo=()
elif command -v sudo >/dev/null; then
    sudo=(sudo)
else
    echo "Missing packages and no way to become root: ${missing[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
