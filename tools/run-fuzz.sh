#!/usr/bin/env bash
# Runs every fuzz target for the given number of seconds (default 60), each on a working copy of
# its seed corpus, in parallel. Fails when any target finds a crash, leak or timeout.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bin=build/fuzz/fuzz
work=build/fuzz/work
mkdir -p "$work" fuzz/artifacts

pids=()
for name in reader regex grammar eval; do
    mkdir -p "$work/$name"
    cp -n fuzz/corpus/$name/* "$work/$name/" 2>/dev/null || true
    "$bin/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
        -max_len=4096 -close_fd_mask=3 -print_final_stats=1 \
        -artifact_prefix="fuzz/artifacts/$name-" "$work/$name" fuzz/corpus/$name \
        >"$work/$name.log" 2>&1 &
    pids+=($!)
done

status=0
k=0
for name in reader regex grammar eval; do
    if wait "${pids[$k]}"; then
        result=clean
    else
        result=FAILED
        status=1
    fi
    execs=$(grep -m1 'stat::number_of_executed_units' "$work/$name.log" | awk '{print $2}')
    echo "fuzz_$name: $result after ${seconds}s, ${execs:-?} executions"
    [ "$result" = clean ] || tail -n 40 "$work/$name.log"
    k=$((k + 1))
done
exit $status
