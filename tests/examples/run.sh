#!/usr/bin/env bash
# Runs an example with a file on standard input and compares its standard output and exit status.
# Usage: run.sh STATUS EXPECTED_OUTPUT INPUT PROGRAM [ARGS...]
set -u
want_status=$1 expected=$2 input=$3
shift 3
actual=$("$@" <"$input" 2>/dev/null)
status=$?
if ! diff -u "$expected" <(printf '%s\n' "$actual"); then
    echo "output differs for: $*" >&2
    exit 1
fi
if [ "$status" -ne "$want_status" ]; then
    echo "exit status $status, expected $want_status, for: $*" >&2
    exit 1
fi
